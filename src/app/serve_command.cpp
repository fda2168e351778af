// The serve command: the local web interface.
#include "app/app.h"
#include "app/flags.h"
#include "state/config.h"
#include "app/serve.h"

namespace cv::app {

Status serveCommand(const std::vector<std::string>& args, Io io) {
  FlagSet fs("serve", io.err);
  std::string api, gameDir;
  int64_t port = 0;
  bool open = true;
  fs.stringFlag("api", &api, kDefaultServiceOrigin, "Cindervale API URL");
  fs.stringFlag("game-dir", &gameDir, "", "7 Days to Die game directory");
  // The default equals kDefaultPort, so giving 8789 explicitly allows the fallback ports too.
  fs.intFlag("port", &port, 8789, "Loopback UI port");
  fs.boolFlag("open", &open, true, "Open the launcher in the default browser");
  if (auto st = fs.parse(args); !st) return st;
  // Checked while still 64 bits wide: 4294976085 would otherwise become 8789 in the cast to a
  // 32-bit int.
  if (port < 1024 || port > 65535) return fail("-port must be between 1024 and 65535");
  return runServe(ServeOptions{api, gameDir, static_cast<int>(port), open}, io.out);
}

}  // namespace cv::app
