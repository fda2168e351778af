// The JSON record codec.
//
// A record type lists its fields once, in a static `jsonFields()` table:
//
//   struct Pair {
//     std::string name;
//     int64_t size = 0;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(cv::json::field("name", &Pair::name),
//                              cv::json::field("size", &Pair::size, cv::json::OmitEmpty));
//     }
//   };
//
// The table drives decoding (keys matched ignoring letter case, exact match
// first; unknown keys ignored or refused; a wrong JSON type or a fraction for
// an integer fails the read; null leaves a field as it was) and encoding (table
// order, omit-when-empty, <>& escaped as \u003c \u003e \u0026, compact or
// two-space indent).
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/enum_names.h"
#include "core/error.h"
#include "core/text.h"

namespace cv::json {

using Value = nlohmann::ordered_json;  // keeps document order of keys

enum FieldFlags : unsigned { None = 0, OmitEmpty = 1 };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned flags = None) {
  return Field<R, M>{key, member, flags};
}

// A list that remembers whether it was present: an absent list is written as
// null, a present empty one as []. Anything pushed into it makes it present.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  bool present = false;
  bool isNull() const { return this->empty() && !present; }
};

template <class T>
concept Record = requires {
  T::jsonFields();
};

// ---- Encoding ------------------------------------------------------------

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  std::string take() { return std::move(out_); }

  void string(std::string_view s);
  void raw(std::string_view s) { out_ += s; }
  void integer(int64_t v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }
  void number(double v);

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // Before each member or element.
  void key(std::string_view k);
  void element();

 private:
  void open(char c);
  void close(char c);
  void newline();
  bool indent_;
  std::string out_;
  std::vector<int> counts_;  // items written per open container
};

// Decoding failures carry the path of the offending member in their text.
struct DecodeOptions {
  bool refuseUnknown = false;
};

template <class T, class Enable = void>
struct Codec;

template <class T>
void encodeValue(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}
template <class T>
Status decodeValue(const Value& j, T& out, const DecodeOptions& o, const std::string& path) {
  return Codec<T>::decode(j, out, o, path);
}
template <class T>
bool isEmptyValue(const T& v) {
  return Codec<T>::empty(v);
}

Error typeError(const Value& j, std::string_view want, const std::string& path);

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.string(v); }
  static Status decode(const Value& j, std::string& out, const DecodeOptions&, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return fail(typeError(j, "string", path));
    out = j.get_ref<const std::string&>();
    return {};
  }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void encode(Writer& w, I v) { w.integer(static_cast<int64_t>(v)); }
  static Status decode(const Value& j, I& out, const DecodeOptions&, const std::string& path) {
    if (j.is_null()) return {};
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      auto v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          (std::is_signed_v<I> && v > static_cast<int64_t>(std::numeric_limits<I>::max()))) {
        return fail(typeError(j, "integer in range", path));
      }
      out = static_cast<I>(v);
      return {};
    }
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return fail(typeError(j, "integer in range", path));
      }
      out = static_cast<I>(v);
      return {};
    }
    return fail(typeError(j, "integer", path));
  }
  static bool empty(I v) { return v == 0; }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static Status decode(const Value& j, bool& out, const DecodeOptions&, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return fail(typeError(j, "boolean", path));
    out = j.get<bool>();
    return {};
  }
  static bool empty(bool v) { return !v; }
};

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) { w.number(v); }
  static Status decode(const Value& j, double& out, const DecodeOptions&, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_number()) return fail(typeError(j, "number", path));
    out = j.get<double>();
    return {};
  }
  static bool empty(double v) { return v == 0; }
};

// A raw JSON value passes through unchanged.
template <>
struct Codec<Value> {
  static void encode(Writer& w, const Value& v);
  static Status decode(const Value& j, Value& out, const DecodeOptions&, const std::string&) {
    out = j;
    return {};
  }
  static bool empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) {
      w.element();
      encodeValue(w, e);
    }
    w.endArray();
  }
  static Status decode(const Value& j, std::vector<T>& out, const DecodeOptions& o, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_array()) return fail(typeError(j, "array", path));
    std::vector<T> tmp;
    tmp.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      auto st = decodeValue(j[i], tmp[i], o, path + "[" + std::to_string(i) + "]");
      if (!st) return st;
    }
    out = std::move(tmp);
    return {};
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<List<T>> {
  static void encode(Writer& w, const List<T>& v) {
    if (v.isNull()) {
      w.null();
      return;
    }
    Codec<std::vector<T>>::encode(w, v);
  }
  static Status decode(const Value& j, List<T>& out, const DecodeOptions& o, const std::string& path) {
    if (j.is_null()) return {};
    auto st = Codec<std::vector<T>>::decode(j, out, o, path);
    if (st) out.present = true;
    return st;
  }
  static bool empty(const List<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void encode(Writer& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeValue(w, e);
    }
    w.endObject();
  }
  static Status decode(const Value& j, std::map<std::string, T>& out, const DecodeOptions& o, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail(typeError(j, "object", path));
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto st = decodeValue(it.value(), out[it.key()], o, path + "." + it.key());
      if (!st) return st;
    }
    return {};
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// An optional value: absent is null (or left out with OmitEmpty).
template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.null();
      return;
    }
    encodeValue(w, *v);
  }
  static Status decode(const Value& j, std::optional<T>& out, const DecodeOptions& o, const std::string& path) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T tmp{};
    auto st = decodeValue(j, tmp, o, path);
    if (!st) return st;
    out = std::move(tmp);
    return {};
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <TextEnum E>
struct Codec<E> {
  static void encode(Writer& w, E v) { w.string(EnumText<E>::name(v)); }
  static Status decode(const Value& j, E& out, const DecodeOptions&, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return fail(typeError(j, "string", path));
    auto v = EnumText<E>::named(j.get_ref<const std::string&>());
    if (!v) return failf("{}: unknown {} \"{}\"", path, EnumText<E>::what, j.get_ref<const std::string&>());
    out = *v;
    return {};
  }
  static bool empty(E v) { return v == E{}; }
};

template <Record R>
struct Codec<R> {
  static void encode(Writer& w, const R& r) {
    w.beginObject();
    std::apply([&](const auto&... f) { (encodeField(w, r, f), ...); }, R::jsonFields());
    w.endObject();
  }

  static Status decode(const Value& j, R& out, const DecodeOptions& o, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail(typeError(j, "object", path));
    constexpr auto fields = R::jsonFields();
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      // Exact match first, then a match ignoring letter case.
      bool matched = false;
      Status st;
      auto tryField = [&](const auto& f, bool exact) {
        if (matched) return;
        if (exact ? f.key == k : equalFoldASCII(f.key, k)) {
          matched = true;
          st = decodeValue(it.value(), out.*(f.member), o,
                           path.empty() ? std::string(f.key) : path + "." + std::string(f.key));
        }
      };
      std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
      std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
      if (!st) return st;
      if (!matched && o.refuseUnknown) {
        return fail(Error(fmt::format("json: unknown field \"{}\"", k)));
      }
    }
    return {};
  }

  static bool empty(const R&) { return false; }

 private:
  template <class F>
  static void encodeField(Writer& w, const R& r, const F& f) {
    const auto& v = r.*(f.member);
    if ((f.flags & OmitEmpty) && isEmptyValue(v)) return;
    w.key(f.key);
    encodeValue(w, v);
  }
};

// Encodes a value. Indented output uses two spaces per level. Files get no
// trailing line break; API answers add one themselves.
template <class T>
std::string encode(const T& v, bool indent = false) {
  Writer w(indent);
  encodeValue(w, v);
  return w.take();
}

// Parses the first JSON value of `text`; bytes after it are ignored. A text
// that ends before the value does fails with "unexpected end of JSON input".
Result<Value> parseFirst(std::string_view text);
// Parses the whole text as one JSON value; trailing non-space bytes fail.
Result<Value> parseWhole(std::string_view text);

template <class T>
Status decode(const Value& j, T& out, DecodeOptions o = {}) {
  return decodeValue(j, out, o, "");
}

// Decodes the first JSON value of `text` into `out`; `out` is changed only
// when the whole read succeeds.
template <class T>
Status decodeFirst(std::string_view text, T& out, DecodeOptions o = {}) {
  auto v = parseFirst(text);
  if (!v) return fail(v.error());
  T tmp{};
  auto st = decode(*v, tmp, o);
  if (!st) return st;
  out = std::move(tmp);
  return {};
}

template <class T>
Status decodeWhole(std::string_view text, T& out, DecodeOptions o = {}) {
  auto v = parseWhole(text);
  if (!v) return fail(v.error());
  T tmp{};
  auto st = decode(*v, tmp, o);
  if (!st) return st;
  out = std::move(tmp);
  return {};
}

}  // namespace cv::json
