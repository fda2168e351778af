// Commands whose features are not part of this build yet. Each parses its
// flag set, so flag errors and -h behave as they will, then reports that the
// feature is missing.
#include "app/app.h"
#include "app/flags.h"
#include "state/config.h"

namespace cv::app {

Status serveCommand(const std::vector<std::string>& args, Io io) {
  FlagSet fs("serve", io.err);
  std::string api, gameDir;
  int64_t port = 0;
  bool open = true;
  fs.stringFlag("api", &api, kDefaultServiceOrigin, "Cindervale API URL");
  fs.stringFlag("game-dir", &gameDir, "", "7 Days to Die game directory");
  fs.intFlag("port", &port, 8789, "Loopback UI port");
  fs.boolFlag("open", &open, true, "Open the launcher in the default browser");
  if (auto st = fs.parse(args); !st) return st;
  return fail("the local web interface is not available in this build; use the servers command");
}

Status nxmCommand(const std::vector<std::string>&, Io) {
  return fail("nxm links are not supported in this build");
}

}  // namespace cv::app
