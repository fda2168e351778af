/*
 * Checks the shape of an incoming nxm link and registers the running program as the handler of
 * that scheme for the current user. Registration starts from the program's absolute path: on
 * Windows it goes into registry strings, elsewhere into a desktop entry that is then made the
 * default through xdg-mime or by editing mimeapps.list. Building text is kept apart from writing
 * it: nxmRegistryEntries, nxmDesktopEntry and withDefaultNXMHandler only return values, while
 * setRegistryString and replaceFile store them.
 */
#include "owner/nxm_handler.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include <boost/url.hpp>

#include "core/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf8.h"
#include "provider/nexus_hosts.h"

namespace cv::owner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotSevenDaysLink = "Cindervale accepts only Nexus 7 Days to Die nxm:// links";
constexpr std::string_view kNotOneFile = "the Nexus handoff link does not identify one 7 Days to Die mod file";
constexpr std::string_view kNoAuthorization = "the Nexus handoff link has no one-time download authorization";

// A base-10 integer as the standard parsers read it (an optional sign, then
// digits only), with their error texts.
Result<int64_t> parseBase10(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Reached for empty text and for a lone sign such as "+".
  if (digits.empty()) return failf("parsing {}: invalid syntax", quote(s));
  for (char c : digits) {
    if (c < '0' || c > '9') return failf("parsing {}: invalid syntax", quote(s));
  }
  // The magnitude is read unsigned because that of the lowest int64_t, 9223372036854775808, does
  // not fit the signed type.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // The limit is one higher for negative numbers: "-9223372036854775808" passes, the same digits
  // without the sign are out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || v > limit) {
    return failf("parsing {}: value out of range", quote(s));
  }
  // Subtracting from zero wraps in unsigned arithmetic, which reaches the lowest value without the
  // overflow that negating a signed number would cause.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The first value of the query key `name`, or "" when it is absent.
std::string firstQueryValue(const boost::urls::url_view& u, std::string_view name) {
  for (auto param : u.params()) {
    // The first match decides even when it carries no value: "key&key=abc" gives "".
    if (param.key == name) return param.has_value ? param.value : std::string();
  }
  return {};
}

}  // namespace

Status validateIncomingNXMShape(std::string_view link) {
  auto u = boost::urls::parse_uri(trimSpace(link));
  // The whole authority must be the game: no user information, no port.
  if (!u || !equalFoldASCII(u->scheme(), "nxm") || !u->has_authority() || u->has_userinfo() || u->has_port() ||
      !equalFoldASCII(u->encoded_host(), "7daystodie")) {
    return fail(std::string(kNotSevenDaysLink));
  }
  // The expected path is mods/12/files/34, which makes four segments with the numbers at positions
  // 1 and 3.
  const std::vector<std::string> segments = pathSegments(u->path());
  if (segments.size() != 4 || !equalFoldASCII(segments[0], "mods") || !equalFoldASCII(segments[2], "files")) {
    return fail(std::string(kNotOneFile));
  }
  // Only the success of the parse matters; the number itself is dropped, here and for the file
  // below.
  if (auto project = parseBase10(segments[1]); !project) {
    return fail(project.error().wrap("invalid Nexus project in handoff"));
  }
  if (auto file = parseBase10(segments[3]); !file) {
    return fail(file.error().wrap("invalid Nexus file in handoff"));
  }
  // A parameter that is present but empty counts as missing, so "key=&expires=5" is refused.
  if (firstQueryValue(*u, "key").empty() || firstQueryValue(*u, "expires").empty()) {
    return fail(std::string(kNoAuthorization));
  }
  return {};
}

// ---- Windows ---------------------------------------------------------------------

std::vector<NXMRegistryEntry> nxmRegistryEntries(std::string_view programPath) {
  // The quotes keep a path with spaces together as one argument when Windows splits the command
  // line.
  const std::string quoted = "\"" + std::string(programPath) + "\"";
  // The empty "URL Protocol" value is what tells Windows that the key describes a URL scheme. In
  // the last entry Windows puts the clicked link in place of %1.
  return {
      {R"(Software\Classes\nxm)", "", "URL: Nexus Mods Protocol"},
      {R"(Software\Classes\nxm)", "URL Protocol", ""},
      {R"(Software\Classes\nxm\DefaultIcon)", "", quoted + ",0"},
      {R"(Software\Classes\nxm\shell\open\command)", "", quoted + R"( nxm "%1")"},
  };
}

Status setRegistryString(std::string_view key, std::string_view name, std::string_view data) {
  auto st = platform::writeUserRegistryString(key, name, data);
  if (st) return {};
  // The failure detail only chooses between the two texts; an error without it gets the saving
  // text. Both wrap the cause, so it is not lost.
  const auto* step = st.error().as<platform::RegistryWriteFailure>();
  if (step && step->creatingKey) {
    return fail(st.error().wrap("Windows could not create the per-user Nexus handler key"));
  }
  return fail(st.error().wrap("Windows could not save the per-user Nexus handler"));
}

// ---- Linux -----------------------------------------------------------------------

namespace {

// The variable's value when it is an absolute path.
std::optional<fs::path> absoluteEnvPath(const char* name) {
  auto value = platform::getEnv(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  // A relative value is treated like an unset one, so nxmDesktopPaths falls back to the folder
  // under HOME.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

#ifndef _WIN32
// Writes `data` to a partial file beside `target` and moves it into place.
// A symbolic link at `target` (a managed dotfile) keeps pointing where it
// did: the file it names is replaced instead.
Status replaceFile(fs::path target, std::string_view data, unsigned mode) {
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it and report the file
  // behind it.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return fail(systemError("resolve", pathText(target), ec));
    target = resolved;
  }
  // Built after the link is resolved, so the partial file lies in the same folder as the file it
  // replaces and the move does not have to cross file systems.
  fs::path partial = target;
  partial += ".partial";
  // The data goes to the partial file first, so a failed write leaves the target as it was.
  if (auto st = platform::writeFileSynced(partial, data, mode); !st) {
    (void)platform::removePath(partial);
    return st;
  }
  if (auto st = platform::renamePath(partial, target); !st) {
    (void)platform::removePath(partial);
    return st;
  }
  return {};
}

constexpr auto kToolWait = std::chrono::seconds(10);
#endif

// The Exec key's text for one argument: in double quotes with `"`, `` ` ``,
// `$` and `\` escaped by a backslash, then every backslash doubled (the
// key's own escaping) and every `%` doubled (field codes).
std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass must follow the first, because it also doubles the backslashes added there.
  // The path /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; one backslash in the path ends up
  // as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<NXMDesktopPaths> nxmDesktopPaths() {
  auto home = absoluteEnvPath("HOME");
  auto data = absoluteEnvPath("XDG_DATA_HOME");
  auto config = absoluteEnvPath("XDG_CONFIG_HOME");
  // HOME is needed only when at least one of the two variables is unusable. The dereferences of
  // home below rely on this check.
  if ((!data || !config) && !home) return fail("HOME does not name this user's home folder");
  NXMDesktopPaths out;
  out.applications = (data ? *data : *home / ".local" / "share") / "applications";
  out.mimeappsList = (config ? *config : *home / ".config") / "mimeapps.list";
  return out;
}

Result<std::string> nxmDesktopEntry(std::string_view programPath) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative numbers below
  // 0x20. A line feed in the path would otherwise start a new line of the entry.
  for (unsigned char c : programPath) {
    if (c < 0x20 || c == 0x7f) {
      return failf("the program path {} cannot be written into a desktop entry", quote(programPath));
    }
  }
  // The %u stays outside execArgument, which would double its percent sign and turn the field code
  // into plain text.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Cindervale Player\n"
         "Comment=Hands Nexus Mods Download with Manager links to the running Cindervale Player\n"
         "Exec=" +
         execArgument(programPath) +
         " nxm %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" +
         std::string(kNXMMimeType) + ";\n";
}

std::string withDefaultNXMHandler(std::string_view mimeapps, std::string_view desktopFile) {
  const std::string entry = std::string(kNXMMimeType) + "=" + std::string(desktopFile) + ";";
  std::vector<std::string> lines;
  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines.
  for (size_t start = 0; start < mimeapps.size();) {
    size_t nl = mimeapps.find('\n', start);
    size_t end = nl == std::string_view::npos ? mimeapps.size() : nl;
    lines.emplace_back(mimeapps.substr(start, end - start));
    start = end + 1;
  }
  auto isGroup = [](std::string_view line) {
    line = trimASCIISpace(line);
    return !line.empty() && line.front() == '[';
  };
  // inDefaults tells whether the current line belongs to the defaults group; set tells whether the
  // new entry has been written, which keeps it to one even if the group appears twice.
  bool inDefaults = false;
  bool set = false;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (isGroup(line)) {
      // Leaving the defaults group without the entry: it goes at its end.
      if (inDefaults && !set) {
        while (!out.empty() && trimASCIISpace(out.back()).empty()) out.pop_back();
        // The entry closes the group, and the empty line after it separates it from the next
        // header.
        out.push_back(entry);
        out.emplace_back();
        set = true;
      }
      inDefaults = trimASCIISpace(line) == "[Default Applications]";
      out.push_back(line);
      continue;
    }
    if (inDefaults) {
      size_t eq = line.find('=');
      // The first line for the scheme is replaced where it stands and later ones in the group are
      // dropped. The same key in another group is kept.
      if (eq != std::string::npos && trimASCIISpace(std::string_view(line).substr(0, eq)) == kNXMMimeType) {
        if (!set) out.push_back(entry);
        set = true;
        continue;
      }
    }
    out.push_back(line);
  }
  // Still unset here means that the text ended inside the defaults group, or that it has no such
  // group. In the second case a header is added first, so empty input gives just the header and
  // the entry.
  if (!set) {
    if (!inDefaults) {
      while (!out.empty() && trimASCIISpace(out.back()).empty()) out.pop_back();
      if (!out.empty()) out.emplace_back();
      out.emplace_back("[Default Applications]");
    }
    out.push_back(entry);
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

namespace {

#ifndef _WIN32
// Makes the desktop entry the default application of the nxm scheme: through
// xdg-mime when it is there and succeeds, else in the user's mimeapps.list.
Status setDefaultNXMHandler(const NXMDesktopPaths& paths) {
  auto run =
      platform::runProgram("xdg-mime", {"default", std::string(kNXMDesktopFile), std::string(kNXMMimeType)}, kToolWait);
  // The tool must have started, finished and returned 0; otherwise the list is edited directly.
  if (run && run->finished && run->exitCode == 0) return {};
  std::string current;
  std::error_code ec;
  if (fs::exists(paths.mimeappsList, ec)) {
    auto text = platform::readFile(paths.mimeappsList, 1 << 20);
    // Going on with empty text after a failed read would replace the user's other defaults, so the
    // attempt ends here.
    if (!text) return fail(text.error());
    current = std::move(*text);
  }
  if (auto st = platform::makeDirs(paths.mimeappsList.parent_path(), 0700); !st) return st;
  return replaceFile(paths.mimeappsList, withDefaultNXMHandler(current, kNXMDesktopFile), 0644);
}

// The entry file is written before it is made the default, so the default names a file that
// exists. If the last step fails the file stays, and a later attempt replaces it.
Result<std::string> registerDesktopHandler(const std::string& program) {
  auto paths = nxmDesktopPaths();
  if (!paths) return fail(paths.error().wrap("could not save the per-user Nexus handler"));
  auto entry = nxmDesktopEntry(program);
  if (!entry) return fail(entry.error().wrap("could not save the per-user Nexus handler"));
  if (auto st = platform::makeDirs(paths->applications, 0700); !st) {
    return fail(st.error().wrap("could not save the per-user Nexus handler"));
  }
  if (auto st = replaceFile(paths->applications / kNXMDesktopFile, *entry, 0644); !st) {
    return fail(st.error().wrap("could not save the per-user Nexus handler"));
  }
  if (auto st = setDefaultNXMHandler(*paths); !st) {
    return fail(st.error().wrap("could not make Cindervale Player the default Nexus link handler"));
  }
  // Menus and launchers read the cache of the folder; without the tool they
  // read the folder itself.
  (void)platform::runProgram("update-desktop-database", {pathText(paths->applications)}, kToolWait);
  return std::string(kNXMHandlerRegistered);
}
#endif

}  // namespace

Result<std::string> registerNXMProtocolHandler() {
  auto located = platform::runningProgramPath();
  if (!located) return fail(located.error().wrap("could not locate Cindervale Player"));
  std::error_code ec;
  // The handler will be started from some other working folder, where a relative path would not
  // lead to this program.
  fs::path absolute = fs::absolute(pathFromText(*located), ec);
  if (ec) {
    return fail(systemError("abs", *located, ec).wrap("could not normalize the Cindervale Player path"));
  }
  const std::string program = pathText(absolute);
#ifdef _WIN32
  // Writing stops at the first failure; entries already written stay.
  for (const auto& e : nxmRegistryEntries(program)) {
    if (auto st = setRegistryString(e.key, e.name, e.data); !st) return fail(st.error());
  }
  return std::string(kNXMHandlerRegistered);
#else
  return registerDesktopHandler(program);
#endif
}

}  // namespace cv::owner
