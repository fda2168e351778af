#include "core/json.h"

#include <cmath>
#include <sstream>

namespace cv::json {

namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, n));
    }
    i += n;
  }
  out_ += '"';
}

void Writer::integer(int64_t v) { out_ += std::to_string(v); }

void Writer::number(double v) {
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
  out_.append(counts_.size() * 2, ' ');
}

void Writer::open(char c) {
  out_ += c;
  counts_.push_back(0);
}

void Writer::close(char c) {
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_ += c;
}

void Writer::element() {
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) newline();
}

void Writer::key(std::string_view k) {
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

std::string_view jsonTypeName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::null:
      return "null";
    default:
      return "value";
  }
}

Error typeError(const Value& j, std::string_view want, const std::string& path) {
  std::string what(jsonTypeName(j));
  if (j.is_number()) what = "number " + j.dump();
  if (path.empty()) return Error(fmt::format("json: cannot decode {} into {}", what, want));
  return Error(fmt::format("json: cannot decode {} into field {} of type {}", what, path, want));
}

bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (std::tolower(x) != std::tolower(y) || x >= 0x80 || y >= 0x80) return false;
  }
  return true;
}

namespace {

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
