/*
 * Writes JSON text piece by piece and parses JSON text through nlohmann, turning its exceptions
 * into failed Results. The writer appends to one string and keeps a stack with an item count for
 * each open container; that stack decides commas, line breaks and indentation. Inside a container,
 * key() or element() must therefore come before each value, and every begin call needs its
 * matching end call.
 */
#include "core/json.h"

#include <cmath>
#include <sstream>

#include "core/text.h"

namespace cv::json {

void Writer::string(std::string_view s) {
  // The ASCII characters with an escape of their own, and its letters; the
  // other controls and <>& go as \u00XX.
  static constexpr std::string_view kEscaped = "\"\\\n\r\t", kLetters = "\"\\nrt";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8CharLength(s, i, cp);
    // A length of 0 marks a byte that starts no valid character. It is replaced and the scan moves
    // on by just one byte, so valid text right after it is kept.
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    // The two tables are read in parallel: a line feed is at index 2 of kEscaped, and index 2 of
    // kLetters is 'n'.
    if (auto k = kEscaped.find(s[i]); n == 1 && k != std::string_view::npos) {
      out_ += '\\';
      out_ += kLetters[k];
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      // U+2028 and U+2029 break JavaScript string literals.
      out_ += fmt::format("\\u{:04x}", cp);
    } else {
      out_.append(s.substr(i, n));
    }
    i += n;
  }
  out_ += '"';
}

void Writer::integer(int64_t v) { out_ += std::to_string(v); }

void Writer::number(double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // "-0" would read back as the integer 0: negative zero keeps a fraction.
  if (v == 0 && std::signbit(v)) {
    out_ += "-0.0";
    return;
  }
  out_ += fmt::format("{}", v);
}

void Writer::newline() {
  out_ += '\n';
  // The stack's size is the depth: inside two open containers a line starts with four spaces.
  out_.append(counts_.size() * 2, ' ');
}

void Writer::open(char c) {
  out_ += c;
  counts_.push_back(0);
}

void Writer::close(char c) {
  int n = counts_.back();
  // The count is popped before the line break, so the bracket is indented like the line that
  // opened the container. An empty container stays on one line, as "{}".
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_ += c;
}

void Writer::element() {
  // The count is tested before it is raised, so the first item sees 0 and gets no comma. A
  // container must be open, since back() needs an entry.
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) newline();
}

void Writer::key(std::string_view k) {
  // This already writes the comma and line break, so a caller must not call element() for an
  // object member as well.
  element();
  string(k);
  out_ += indent_ ? ": " : ":";
}

void Codec<Value>::encode(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      w.beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        encode(w, it.value());
      }
      w.endObject();
      break;
    case Value::value_t::array:
      w.beginArray();
      for (const auto& e : v) {
        w.element();
        encode(w, e);
      }
      w.endArray();
      break;
    case Value::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.integer(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      // Values above 9223372036854775807 do not fit the int64_t that integer() takes, so the
      // digits are written directly.
      w.raw(std::to_string(v.get<uint64_t>()));
      break;
    case Value::value_t::number_float:
      w.number(v.get<double>());
      break;
    default:
      w.null();
      break;
  }
}

// A number is quoted with its value, for example "json: cannot decode number 1.5 into field size
// of type integer". An empty path stands for the outermost value.
Error typeError(const Value& j, std::string_view want, const std::string& path) {
  std::string what = j.is_number() ? "number " + j.dump() : j.is_boolean() ? "bool" : j.type_name();
  if (path.empty()) return Error(fmt::format("json: cannot decode {} into {}", what, want));
  return Error(fmt::format("json: cannot decode {} into field {} of type {}", what, path, want));
}

namespace {

// Lets a stream read the text in place, without a copy. The text must outlive the buffer; the
// const_cast only satisfies setg, as the characters are just read.
struct MemoryBuf : std::streambuf {
  explicit MemoryBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

Error parseError(const nlohmann::ordered_json::parse_error& e, size_t size) {
  // nlohmann counts the byte after the last one read; reaching past the end
  // means the input stopped inside the value.
  if (e.byte >= size + 1 || std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  std::string_view msg = e.what();
  auto pos = msg.find("parse error");
  // Drops the bracketed exception name that nlohmann puts before "parse error".
  if (pos != std::string_view::npos) msg = msg.substr(pos);
  return Error(fmt::format("invalid JSON: {}", msg));
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

// Stream extraction stops after one value, where Value::parse in parseWhole demands the end of the
// text.
Result<Value> parseFirst(std::string_view text) {
  if (onlySpace(text)) return fail(Error("unexpected end of JSON input"));
  MemoryBuf buf(text);
  std::istream in(&buf);
  Value v;
  try {
    in >> v;
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return fail(parseError(e, text.size()));
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("invalid JSON: {}", e.what())));
  }
  return v;
}

Result<Value> parseWhole(std::string_view text) {
  if (onlySpace(text)) return fail(Error("unexpected end of JSON input"));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return fail(parseError(e, text.size()));
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("invalid JSON: {}", e.what())));
  }
}

}  // namespace cv::json
