/*
 * Builds the local mod list and the status record around it. buildLauncherStatus loads the
 * configuration, detects the installation and hands its path and the active set to scanLocalMods,
 * which calls readModInfo for each folder it accepts. readModInfo feeds the file to expat in
 * chunks, and two static handlers fill a reader on its stack, so calls share no state.
 */
#include "game/local_mods.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include <expat.h>

#include "core/safe_paths.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "state/config.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace cv {

namespace {

namespace fs = std::filesystem;

constexpr size_t kReadChunk = 64 << 10;

// The part of an XML name after its namespace prefix ("x:value" -> "value").
std::string_view localName(std::string_view name) {
  // Splits at the first colon. A name with nothing on one side of it stays whole: ":value" and
  // "value:" come back unchanged.
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

// The user data of both handlers. It carries the parser as well as the result, because a handler
// needs the parser to stop it.
struct ModInfoReader {
  XML_Parser parser = nullptr;
  ModInfo info;

  // XML_FALSE makes the stop final, so XML_Parse returns an error and the read loop ends. A
  // declaration without an encoding passes a null pointer and reading goes on.
  static void XMLCALL declaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    auto* self = static_cast<ModInfoReader*>(data);
    // Only UTF-8 text is read; another declared encoding ends the reading.
    if (encoding && !equalFoldASCII(encoding, "utf-8")) XML_StopParser(self->parser, XML_FALSE);
  }

  static void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<ModInfoReader*>(data);
    std::string_view value;
    // expat passes names and values alternately in one null-terminated array, hence the step of
    // two. The first match ends the search even if its value is empty.
    for (const XML_Char** a = attrs; a && a[0]; a += 2) {
      if (equalFoldASCII(localName(a[0]), "value")) {
        value = trimSpace(a[1]);
        break;
      }
    }
    // An empty value must not erase an earlier one: version "1.2" followed by a version element
    // with value "" stays "1.2".
    if (value.empty()) return;
    std::string key = toLowerASCII(localName(name));
    if (key == "name") {
      self->info.name = value;
    } else if (key == "version") {
      self->info.version = value;
    } else if (key == "author") {
      self->info.author = value;
    }
  }
};

}  // namespace

ModInfo readModInfo(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  ModInfoReader reader;
  // The document is read as UTF-8 whatever it declares; the declaration
  // handler stops at any other declared encoding.
  reader.parser = XML_ParserCreate("UTF-8");
  if (!reader.parser) return {};
  XML_SetUserData(reader.parser, &reader);
  XML_SetXmlDeclHandler(reader.parser, &ModInfoReader::declaration);
  XML_SetStartElementHandler(reader.parser, &ModInfoReader::startElement);
  std::string buf(kReadChunk, '\0');
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    // A short read marks the end. A file of exactly 65536 bytes fills the first read, so a second
    // read of 0 bytes tells expat that the document is complete.
    bool last = got < static_cast<std::streamsize>(buf.size());
    if (in.bad()) break;
    if (XML_Parse(reader.parser, buf.data(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      break;  // malformed, or stopped by a handler: keep what was read
    }
    if (last) break;
  }
  XML_ParserFree(reader.parser);
  return reader.info;
}

Result<std::vector<LocalMod>> scanLocalMods(const fs::path& gameDir, const std::optional<ActiveState>& active) {
  fs::path modsDir = gameDir / "Mods";
  std::set<std::string, std::less<>> managed;
  if (active) managed.insert(active->folders.begin(), active->folders.end());

  std::vector<LocalMod> list;
  auto entries = platform::listFolder(modsDir);
  if (!entries) {
    if (isNotExist(entries.error())) return list;
    return fail(entries.error());
  }
  for (const auto& entry : *entries) {
    std::string folder = pathText(entry.name);
    // The entry itself must be a folder; a link to one is not followed.
    if (entry.type != fs::file_type::directory || !safeFolder(folder)) continue;
    LocalMod mod;
    mod.folder = folder;
    // The folder name stands in until ModInfo.xml gives a non-empty name, so a folder without that
    // file is still listed.
    mod.name = folder;
    mod.managed = managed.contains(folder);
    ModInfo info = readModInfo(modsDir / entry.name / "ModInfo.xml");
    if (!info.name.empty()) mod.name = std::move(info.name);
    mod.version = std::move(info.version);
    mod.author = std::move(info.author);
    list.push_back(std::move(mod));
  }
  std::sort(list.begin(), list.end(),
            [](const LocalMod& a, const LocalMod& b) { return toLowerASCII(a.name) < toLowerASCII(b.name); });
  return list;
}

Result<LauncherStatus> buildLauncherStatus(const fs::path& dataDir, std::string_view api) {
  auto config = loadConfig(dataDir);
  if (!config) return fail(config.error());

  // These fields are set before detection, so the early returns below still carry them.
  LauncherStatus st;
  st.scannedAt = formatRFC3339(Time::now()).value_or("");
  st.launcherVersion = kProgramVersion;
  // The origin as the service client uses it: trimmed, no trailing slash.
  std::string_view origin = trimSpace(api);
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  st.apiUrl = origin;
  st.configuredGameDir = config->gameDir;
  st.active = config->active;

  auto install = detectGameInstall(config->gameDir);
  if (!install) {
    st.gameError = install.error().message();
    return st;
  }
  st.game = *install;
  auto mods = scanLocalMods(pathFromText(install->path), config->active);
  if (!mods) {
    // The installation is already in the record here, so game and gameError are both set.
    st.gameError = "7 Days to Die was found, but its Mods folder could not be read: " + mods.error().message();
    return st;
  }
  // Counts before the move on the next line empties the list.
  for (const auto& m : *mods) ++(m.managed ? st.managedModCount : st.personalModCount);
  st.mods = std::move(*mods);
  return st;
}

}  // namespace cv
