/*
 * Computes SHA-256 with the system's CNG library. All objects share one algorithm provider, while
 * each owns a hash handle in hash_ that collects the data given to update. finish returns the
 * digest and leaves the handle ready for the next message. Failures throw, except in reset.
 */
#include "platform/sha256.h"

#include "platform/windows/win.h"

#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace cv::platform {

namespace {

// The provider is opened once and stays open for the process.
BCRYPT_ALG_HANDLE provider() {
  // A static local is initialised once even when threads race here. If opening throws, it stays
  // uninitialised and the next call tries again.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      throw std::runtime_error("SHA-256 initialisation failed");
    }
    return h;
  }();
  return alg;
}

void* newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  // A reusable hash starts afresh after each finish.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &h, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
    throw std::bad_alloc();
  }
  return h;
}

}  // namespace

SystemSha256::SystemSha256() : hash_(newHash()) {}

SystemSha256::~SystemSha256() {
  if (hash_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
}

// Duplicates the running state, so both objects continue independently from the data fed so far.
SystemSha256::SystemSha256(const SystemSha256& other) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(BCryptDuplicateHash(static_cast<BCRYPT_HASH_HANDLE>(other.hash_), &h, nullptr, 0, 0))) {
    throw std::runtime_error("SHA-256 copy failed");
  }
  hash_ = h;
}

void SystemSha256::update(const void* data, size_t size) {
  // BCryptHashData takes a non-const pointer but only reads. Its length is 32-bit, hence the
  // pieces of at most 1 GiB.
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(hash_), p, n, 0))) {
      throw std::runtime_error("SHA-256 update failed");
    }
    p += n;
    size -= n;
  }
}

std::array<uint8_t, 32> SystemSha256::finish() {
  std::array<uint8_t, 32> out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), out.data(), 32, 0))) {
    throw std::runtime_error("SHA-256 finalisation failed");
  }
  return out;
}

void SystemSha256::reset() {
  // Finishing a reusable hash discards what was fed.
  std::array<uint8_t, 32> ignored{};
  BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), ignored.data(), 32, 0);
}

}  // namespace cv::platform
