// SHA-256 from the system's own cryptography (Windows CNG), used where the
// program is not linked with OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cv::platform {

#ifdef _WIN32
class SystemSha256 {
 public:
  SystemSha256();
  ~SystemSha256();
  SystemSha256(const SystemSha256& other);  // carries the state
  SystemSha256& operator=(const SystemSha256&) = delete;

  void update(const void* data, size_t size);
  // The digest; the hash starts afresh after it.
  std::array<uint8_t, 32> finish();
  void reset();

 private:
  void* hash_ = nullptr;  // BCRYPT_HASH_HANDLE
};
#endif

}  // namespace cv::platform
