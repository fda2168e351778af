// Package hosting on the fake service: serves one package file the way the
// real service does (one byte range per request, 206 with the exact
// Content-Range and length, the package digest as strong ETag, If-Match
// checked with 412 on a mismatch) and injects faults per request.
#pragma once

#include <cstdint>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace cv::test {

struct PackageFault {
  enum class Kind {
    None,          // answered normally (to place a fault on a later request)
    Status,        // a bare status answer (503, 429, ...), optionally with Retry-After
    ShortBody,     // declares the exact length, ends cleanly one byte early
    LongBody,      // declares the exact length, carries one byte more
    WholeFile200,  // ignores the range: 200 with the whole file
    NoETag,
    WeakETag,      // W/"<value>"
    ContentRange,  // the given Content-Range text instead of the right one
    DropMidBody,   // closes the connection half-way through the body
    Corrupt,       // right headers, one byte of the body flipped
  };
  Kind kind = Kind::Status;
  int status = 503;
  std::optional<std::string> retryAfter;
  std::string value;

  static PackageFault httpStatus(int status, std::optional<std::string> retryAfter = std::nullopt);
  static PackageFault none() { return {Kind::None}; }
  static PackageFault shortBody() { return {Kind::ShortBody}; }
  static PackageFault longBody() { return {Kind::LongBody}; }
  static PackageFault wholeFile200() { return {Kind::WholeFile200}; }
  static PackageFault noETag() { return {Kind::NoETag}; }
  static PackageFault weakETag(std::string digest) { return {Kind::WeakETag, 0, std::nullopt, std::move(digest)}; }
  static PackageFault contentRange(std::string header) {
    return {Kind::ContentRange, 0, std::nullopt, std::move(header)};
  }
  static PackageFault dropMidBody() { return {Kind::DropMidBody}; }
  static PackageFault corrupt() { return {Kind::Corrupt}; }
};

// What the host saw and answered, per request.
struct PackageRequest {
  std::string range;
  std::string ifMatch;
  std::string acceptEncoding;
  int status = 0;
};

class PackageHost {
 public:
  // Serves `content` from memory at `path` (an absolute path on the service).
  PackageHost(FakeService& service, std::string path, std::string content);
  // Serves a file from disk, for packages too large for memory.
  PackageHost(FakeService& service, std::string path, const std::filesystem::path& file);
  PackageHost(const PackageHost&) = delete;
  PackageHost& operator=(const PackageHost&) = delete;

  std::string url() const { return service_.url() + path_; }
  const std::string& path() const { return path_; }
  std::string packageSHA256() const;
  int64_t size() const;

  // The next requests get these faults, one per request, in order.
  void pushFault(const PackageFault& fault, int times = 1);
  // Chunk `index` (chunks of `chunkSize` bytes) arrives with a flipped byte
  // on its next `times` deliveries.
  void corruptChunk(int64_t chunkSize, int64_t index, int times);
  // A changed package at the same place: requests pinned to the old digest
  // now get 412.
  void replaceContent(std::string content);
  // Tags and checks the package as if its digest were `digest`: a service
  // whose pin names other bytes than it serves.
  void claimDigest(std::string digest);

  // Bodies go out in pieces of `pieceBytes` with `pause` before each piece
  // (a slow connection); zero pieces: as fast as possible.
  void setPace(size_t pieceBytes, std::chrono::milliseconds pause);

  std::vector<PackageRequest> requests() const;
  size_t requestCount() const;
  size_t pendingFaults() const;

 private:
  struct Content;
  void install();
  void serve(const httplib::Request& req, httplib::Response& res);

  FakeService& service_;
  std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<const Content> content_;
  std::optional<std::string> claimedDigest_;
  std::deque<PackageFault> faults_;
  struct CorruptRule {
    int64_t chunkSize, index;
    int remaining;
  };
  std::vector<CorruptRule> corrupt_;
  std::vector<PackageRequest> requests_;
  size_t pacePiece_ = 0;
  std::chrono::milliseconds pacePause_{0};
};

}  // namespace cv::test
