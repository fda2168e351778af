// The files of the browser page, compiled into the program.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cv::webui {

// Keyed by their path below the page folder ("web/index.html").
const std::map<std::string, std::string_view>& embeddedFiles();

}  // namespace cv::webui
