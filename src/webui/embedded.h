// The files of the browser page, compiled into the program.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cv::webui {

struct EmbeddedFile {
  std::string_view content;
  // A strong entity tag, quotes included, derived from the content when the
  // program was built.
  std::string_view etag;
};

// Keyed by their path below the page folder ("web/index.html").
const std::map<std::string, EmbeddedFile>& embeddedFiles();

}  // namespace cv::webui
