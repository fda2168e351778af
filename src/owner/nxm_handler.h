// Nexus Mods "Download with Manager" links (nxm://): the shape check of a
// link handed to this program, and the per-user registration of this
// program as the handler of the nxm scheme (registry entries on Windows, a
// desktop entry made the default handler on Linux).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cv::owner {

inline constexpr std::string_view kNXMHandlerRegistered =
    "Cindervale Player is now the per-user handler for Nexus Download with Manager links.";

// The link (trimmed) is an nxm:// link for 7 Days to Die naming one mod file
// ("mods", project, "files", file) with a one-time `key` and `expires`. The
// IDs are only checked to be base-10 integers; the receiving instance checks
// the authorization itself.
Status validateIncomingNXMShape(std::string_view link);

// ---- Windows ---------------------------------------------------------------------

struct NXMRegistryEntry {
  std::string key;   // under HKEY_CURRENT_USER
  std::string name;  // empty: the key's default value
  std::string data;
};

// The four per-user entries that make Windows start `programPath` as
// `"<program>" nxm "<link>"`, in the order they are written.
std::vector<NXMRegistryEntry> nxmRegistryEntries(std::string_view programPath);

// One REG_SZ value under HKEY_CURRENT_USER, with the handler's error texts.
Status setRegistryString(std::string_view key, std::string_view name, std::string_view data);

// ---- Linux -----------------------------------------------------------------------

inline constexpr std::string_view kNXMDesktopFile = "cindervale-player-nxm.desktop";
inline constexpr std::string_view kNXMMimeType = "x-scheme-handler/nxm";

// Where the per-user desktop entry and the default-application list live:
// $XDG_DATA_HOME/applications and $XDG_CONFIG_HOME/mimeapps.list, each
// variable used only when it holds an absolute path, else under $HOME
// (.local/share and .config).
struct NXMDesktopPaths {
  std::filesystem::path applications;
  std::filesystem::path mimeappsList;
};
Result<NXMDesktopPaths> nxmDesktopPaths();

// The desktop entry that starts `programPath` with the word nxm and the link
// (`Exec="<program>" nxm %u`, the path quoted and escaped for the Exec key)
// for the nxm scheme. A path with control characters cannot be written into
// one and is refused.
Result<std::string> nxmDesktopEntry(std::string_view programPath);

// `mimeapps` (the text of a mimeapps.list, possibly empty) with the nxm
// scheme's default application set to `desktopFile` in its
// [Default Applications] group; every other line is kept.
std::string withDefaultNXMHandler(std::string_view mimeapps, std::string_view desktopFile);

// ---- Both ------------------------------------------------------------------------

// Registers the running program as this user's nxm:// handler and returns
// the confirmation text.
Result<std::string> registerNXMProtocolHandler();

}  // namespace cv::owner
