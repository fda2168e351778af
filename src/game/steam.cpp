// Steam's installation folders, its library list and the game's app manifest.
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "game/detect.h"
#include "game/paths_internal.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace cv {

namespace {

using platform::RegistryHive;

// The flags ignore letter case and let ^ match at each line start, so an entry is found wherever
// it is nested. The static is compiled once, on first use.
const RE2& libraryPattern() {
  static const RE2 re(R"re((?im)^\s*"path"\s+"([^"\r\n]+)")re");
  return re;
}

const RE2& buildPattern() {
  static const RE2 re(R"re((?im)^\s*"buildid"\s+"([^"\r\n]+)")re");
  return re;
}

const RE2& environmentPattern() {
  static const RE2 re(R"re(%([^%]+)%)re");
  return re;
}

// The folder part of a file path; slash and backslash both separate.
std::string folderOf(std::string_view file) {
  // A separator at position 0 is kept, so "/steam" gives "/", while "C:\Steam\steam.exe" gives
  // "C:\Steam".
  size_t pos = file.find_last_of("/\\");
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return std::string(1, file[0]);
  return std::string(file.substr(0, pos));
}

// Undoes the escaping in the library list: each pair becomes one, so "D:\\Games" turns into
// "D:\Games". A single backslash is kept.
std::string replaceDoubledBackslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

}  // namespace

// One pass from left to right: inserted values are not searched again, and an unset variable stays
// in the text with its percent signs. With A set to "x", "%A%B%" becomes "xB%", as the second
// percent sign is already used up.
std::string expandWindowsEnvironment(std::string_view text) {
  const RE2& re = environmentPattern();
  std::string out;
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups point into the buffer of `text`, so subtracting pointers gives offsets in it.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    std::string name(groups[1].data(), groups[1].size());
    if (auto value = platform::getEnv(name.c_str())) {
      out += *value;
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Emptiness is tested after expansion, so a value that expands to nothing counts as absent too.
std::optional<std::string> readSteamRegistryString(RegistryHive hive, std::string_view subkey, std::string_view name) {
  auto value = platform::readRegistryString(hive, subkey, name);
  if (!value) return std::nullopt;
  std::string text(trimSpace(value->text));
  if (value->expand) text = expandWindowsEnvironment(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// The registry is reached only through `read`. The order of the calls is the order of the result,
// with the current user's entries ahead of the machine's. SteamExe names a file, so only its
// folder part is taken.
std::vector<std::string> steamRegistryRoots(const SteamRegistryReader& read) {
  std::vector<std::string> roots;
  if (auto v = read(RegistryHive::currentUser, R"(Software\Valve\Steam)", "SteamPath")) roots.push_back(*v);
  if (auto v = read(RegistryHive::currentUser, R"(Software\Valve\Steam)", "SteamExe")) {
    roots.push_back(folderOf(*v));
  }
  if (auto v = read(RegistryHive::localMachine, R"(SOFTWARE\WOW6432Node\Valve\Steam)", "InstallPath")) {
    roots.push_back(*v);
  }
  if (auto v = read(RegistryHive::localMachine, R"(SOFTWARE\Valve\Steam)", "InstallPath")) roots.push_back(*v);
  return uniqueSteamRoots(roots);
}

// Keeps the input order, and the first spelling of a folder wins: on Windows "C:\Steam" followed
// by "c:\steam" leaves the first.
std::vector<std::string> uniqueSteamRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : roots) {
    std::string_view s = raw;
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    s = trimSpace(s);
    // "." is what folderOf returns for a program path without a folder; it would mean the current
    // directory, not a Steam folder.
    if (s.empty() || s == ".") continue;
    std::string cleaned = cleanFolderPath(s);
    if (seen.insert(detail::folderKey(cleaned)).second) out.push_back(std::move(cleaned));
  }
  return out;
}

// Collects candidates, likeliest overlaps included; nothing here tests that a folder exists, so
// callers must expect some that do not.
std::vector<std::string> systemSteamRoots() {
  std::vector<std::string> roots;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    std::string value = platform::getEnvOr(var);
    if (!trimSpace(value).empty()) roots.push_back(joinFolderPath(value, {"Steam"}));
  }
#ifdef _WIN32
  roots.push_back(R"(C:\Program Files (x86)\Steam)");
  roots.push_back(R"(C:\Program Files\Steam)");
  roots.push_back(R"(C:\Steam)");
#endif
  for (auto& r : steamRegistryRoots(readSteamRegistryString)) roots.push_back(std::move(r));
#ifndef _WIN32
  std::string home = platform::getEnvOr("HOME");
  std::string dataHome = platform::getEnvOr("XDG_DATA_HOME");
  if (!home.empty()) {
    roots.push_back(joinFolderPath(home, {".steam", "steam"}));
    roots.push_back(joinFolderPath(home, {".steam", "root"}));
  }
  // A set XDG_DATA_HOME replaces the ~/.local/share default; the two are not both tried.
  if (!dataHome.empty()) {
    roots.push_back(joinFolderPath(dataHome, {"Steam"}));
  } else if (!home.empty()) {
    roots.push_back(joinFolderPath(home, {".local", "share", "Steam"}));
  }
  if (!home.empty()) {
    roots.push_back(joinFolderPath(home, {".steam", "debian-installation"}));
    roots.push_back(joinFolderPath(home, {".var", "app", "com.valvesoftware.Steam", "data", "Steam"}));
    roots.push_back(joinFolderPath(home, {".var", "app", "com.valvesoftware.Steam", ".local", "share", "Steam"}));
    roots.push_back(joinFolderPath(home, {"snap", "steam", "common", ".local", "share", "Steam"}));
  }
#endif
  return uniqueSteamRoots(roots);
}

// An unreadable list gives no paths. The root itself appears only if the file names it.
std::vector<std::string> steamLibraryPaths(std::string_view steamRoot) {
  auto text = platform::readFile(pathFromText(joinFolderPath(steamRoot, {"steamapps", "libraryfolders.vdf"})));
  if (!text) return {};
  const RE2& re = libraryPattern();
  std::vector<std::string> out;
  re2::StringPiece input(*text);
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text->size() && re.Match(input, pos, text->size(), RE2::UNANCHORED, groups, 2)) {
    std::string value = replaceDoubledBackslashes(std::string_view(groups[1].data(), groups[1].size()));
    std::string_view trimmed = trimSpace(value);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    size_t end = static_cast<size_t>(groups[0].data() - text->data()) + groups[0].size();
    // Continues behind the match; the other branch guarantees progress, so the loop ends.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

std::string steamBuildID(std::string_view gameDir) {
  // Two levels up from the game folder: "steamapps/common/Game" leads to "steamapps", where the
  // manifest lies beside "common".
  std::string steamapps = detail::parentFolder(detail::parentFolder(gameDir));
  auto text = platform::readFile(pathFromText(joinFolderPath(steamapps, {"appmanifest_251570.acf"})));
  if (!text) return "";
  std::string build;
  if (!RE2::PartialMatch(*text, buildPattern(), &build)) return "";
  return std::string(trimSpace(build));
}

}  // namespace cv
