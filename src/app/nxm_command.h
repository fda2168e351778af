// The nxm command: the short-lived process the system starts for a Nexus
// "Download with Manager" link hands the link to the running Cindervale
// Player and shows its owner view.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cv::app {

inline constexpr int kNXMFirstPort = 8789;
inline constexpr int kNXMLastPort = 8799;

struct NXMHandOff {
  // Where running instances are looked for, in this order.
  std::vector<int> ports;
  // The limit of the hand-off request to one instance.
  std::chrono::milliseconds postTimeout{5000};
  // Opens a page in the browser (openURL); its failure is ignored.
  std::function<Status(std::string_view url)> open;
};

// The loopback ports 8789 to 8799, the 5-second hand-off and openURL.
NXMHandOff defaultNXMHandOff();

// Checks the one link in `args` and posts it to the first running instance
// that takes the request; that instance's page is then opened at its Nexus
// view. A refusal of that instance ends the hand-off with its reason.
Status handOffNXMLink(const std::vector<std::string>& args, const NXMHandOff& options);

}  // namespace cv::app
