// Detection of the game installation: folder, Steam build, game version.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace cv {

struct GameInstall {
  std::string path;
  std::string detectionSource;
  std::string executablePath;
  std::string executableModified;
  std::string steamBuild;
  std::string gameVersion;
  std::string modsPath;

  static constexpr auto jsonFields() {
    using json::field;
    using G = GameInstall;
    return std::make_tuple(field("path", &G::path), field("detectionSource", &G::detectionSource),
                           field("executablePath", &G::executablePath),
                           field("executableModifiedUtc", &G::executableModified),
                           field("steamBuild", &G::steamBuild, json::OmitEmpty),
                           field("gameVersion", &G::gameVersion, json::OmitEmpty),
                           field("modsPath", &G::modsPath));
  }
};

// The installation found from the preferred folder (blank: none), the
// environment and the Steam libraries, or "7 Days to Die was not detected.
// Set its installation folder below to continue".
Result<GameInstall> detectGameInstall(std::string_view preferred);

}  // namespace cv
