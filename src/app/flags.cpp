/*
 * Parses command-line flags in the style of Go's flag package. Registration writes the default
 * into the caller's variable and keeps a pointer to it, so that variable must outlive parsing.
 * FlagSet::parse looks up each flag and hands its text to set, which converts it by kind and
 * stores it. Bad input goes through failf, which prints the message and the usage and returns an
 * invalid-input error.
 */
#include "app/flags.h"

#include <charconv>
#include <optional>

#include "core/text.h"

namespace cv::app {

const Error& errHelp() {
  static const Error e("flag: help requested");
  return e;
}

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string def, std::string help) {
  *target = def;
  // An empty default leaves defText empty, so printDefaults shows none; 0 and false are treated
  // the same way below.
  flags_[name] = Flag{Kind::String, target, std::move(help), def.empty() ? "" : quote(def)};
}

void FlagSet::intFlag(const std::string& name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, std::move(help), def == 0 ? "" : std::to_string(def)};
}

void FlagSet::boolFlag(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::Bool, target, std::move(help), def ? "true" : ""};
}

void FlagSet::printDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::String) line += " string";
    if (f.kind == Kind::Int) line += " int";
    line += "\n    \t" + f.help;
    if (!f.defText.empty()) line += " (default " + f.defText + ")";
    err_ << line << "\n";
  }
}

Status FlagSet::failf(std::string message) {
  err_ << message << "\n";
  err_ << "Usage of " << name_ << ":\n";
  printDefaults();
  return fail(kindError(ErrorKind::invalidInput, std::move(message)));
}

namespace {

std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Integers as Go's strconv.ParseInt with base 0: optional sign, 0x/0o/0b or
// a leading 0 for octal, underscores between digits.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone 0 stays decimal, while 010 is read in base 8 as 8, and 08 fails because 8 is no octal
  // digit.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowercases the letter, so 0X1F is read like 0x1F.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // 1_000 gives 1000, while _1, 1_ and 1__0 are refused.
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops at the first character that is no digit, so without the end check 12x would
  // pass as 12.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further: -9223372036854775808 is accepted, and subtracting in
    // unsigned arithmetic avoids signed overflow.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// The kind selects the cast, so it must match the type the target points to. A value that fails to
// convert leaves the target unchanged.
Status FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return {};
    case Kind::Int: {
      auto v = parseInt(value);
      if (!v) return failf("invalid value " + quote(value) + " for flag -" + name + ": parse error");
      *static_cast<int64_t*>(f.target) = *v;
      return {};
    }
    case Kind::Bool: {
      auto v = parseBool(value);
      if (!v) return failf("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      *static_cast<bool*>(f.target) = *v;
      return {};
    }
  }
  return {};
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone dash counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + a);
    ++i;
    bool hasValue = false;
    std::string value;
    // Split at the first =, so -api=a=b gives a=b, and -api= gives an empty value instead of
    // taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        err_ << "Usage of " << name_ << ":\n";
        printDefaults();
        return fail(errHelp());
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A bool flag does not consume the next argument: after -x, a separate false would end the
    // flags, so it must be written -x=false.
    if (f.kind == Kind::Bool) {
      if (auto st = set(name, f, hasValue ? value : "true"); !st) return st;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failf("flag needs an argument: -" + name);
      // Taken as it stands, even with a leading dash: -tenant -server makes -server the value of
      // tenant.
      value = args[i++];
    }
    if (auto st = set(name, f, value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

}  // namespace cv::app
