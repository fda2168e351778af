// The serve command's start-up: the port, crash recovery, the local server.
#pragma once

#include <ostream>
#include <string>

#include "core/error.h"

namespace cv::app {

struct ServeOptions {
  std::string api;
  std::string gameDir;
  int port = 8789;
  bool open = true;
};

inline constexpr int kDefaultPort = 8789;

// Whether a Cindervale Player answers at the page link: GET <link>/api/status
// within 1.5 seconds, status 200, and a JSON object (read through 64 KiB)
// whose launcherVersion is a non-empty text.
bool existingLauncher(const std::string& pageLink);

// The serve command after its flags were parsed: runs the local interface
// until it is closed from the page.
Status runServe(const ServeOptions& options, std::ostream& out);

}  // namespace cv::app
