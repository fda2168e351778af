// Streaming SHA-256 and the hexadecimal form of digests.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  // A copy carries the state: both continue from the data fed so far.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything fed so far; the hasher starts afresh after it.
  std::array<uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finishHex();
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SHA-256 computed on a worker thread, so that hashing overlaps with the
// work that feeds it (receiving and writing a download). `update` waits only
// when more than `backlog` bytes are still unhashed.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(size_t backlog = size_t{32} << 20);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Copies `data`.
  void update(std::string_view data);
  // Takes `data` over without copying it.
  void updateMoved(std::string&& data);
  // A buffer that was fed with updateMoved() and is hashed, to be filled
  // again (its memory is already in use: no fresh pages); empty if none.
  std::string spareBuffer();
  // Remembers the state after everything fed so far ...
  void mark();
  // ... and returns to it: the data fed since the last mark() no longer
  // counts (without a mark, nothing counts).
  void rollback();
  // Waits for everything fed so far; the digest as 64 lower-case hex digits.
  std::string finishHex();

 private:
  enum class Op { Data, Mark, Rollback };
  struct Item {
    Op op;
    std::string data;
  };
  void push(Op op, std::string data);
  void run();
  const size_t backlog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::vector<std::string> spares_;
  size_t queuedBytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  Sha256 hash_;
  Sha256 marked_;
  std::thread worker_;
};

// Lower-case hexadecimal digits of `data`.
std::string hexLower(const void* data, size_t size);
// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace cv
