// The system's handle for an open file, as the platform layer stores it.
#pragma once

namespace cv::platform {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE; nullptr when closed
inline constexpr NativeHandle kInvalidHandle = nullptr;
#else
using NativeHandle = int;  // file descriptor
inline constexpr NativeHandle kInvalidHandle = -1;
#endif

}  // namespace cv::platform
