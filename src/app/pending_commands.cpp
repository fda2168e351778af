// Commands whose features are not part of this build yet. Each parses its
// flag set, so flag errors and -h behave as they will, then reports that the
// feature is missing.
#include "app/app.h"
#include "app/flags.h"
#include "state/config.h"

namespace cv::app {

Status nxmCommand(const std::vector<std::string>&, Io) {
  return fail("nxm links are not supported in this build");
}

}  // namespace cv::app
