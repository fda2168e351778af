/*
 * Computes SHA-256 digests, through the system on Windows and OpenSSL elsewhere, either directly
 * or on a worker thread. The background hasher queues data, marks and rollbacks in one list, and
 * the worker carries them out in that order. The mutex guards the queue, its byte count and the
 * spare buffers. The digest states are used by the worker without the lock, so finishHex() touches
 * them only once the queue is empty and the worker idle.
 */
#include "core/sha256.h"

#ifdef _WIN32
#include "platform/sha256.h"
#else
#include <openssl/evp.h>
#endif

#include <new>
#include <stdexcept>

namespace cv {

#ifdef _WIN32
// Windows: the system's SHA-256 (CNG), which uses the CPU's SHA instructions.
struct Sha256::Impl {
  platform::SystemSha256 hash;
};

Sha256::Sha256(const Sha256& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

void Sha256::update(const void* data, size_t size) {
  // An empty update returns early, so its data pointer is never used.
  if (size == 0) return;
  impl_->hash.update(data, size);
}

std::array<uint8_t, 32> Sha256::finish() { return impl_->hash.finish(); }

void Sha256::reset() { impl_->hash.reset(); }
#else
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::bad_alloc();
    init();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void init() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 initialisation failed");
  }
};

Sha256::Sha256(const Sha256& other) : impl_(std::make_unique<Impl>()) { *this = other; }

Sha256& Sha256::operator=(const Sha256& other) {
  if (this == &other) return *this;
  // An object that was moved from has no Impl and needs a new one before it can receive a state.
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (EVP_MD_CTX_copy_ex(impl_->ctx, other.impl_->ctx) != 1) throw std::runtime_error("SHA-256 copy failed");
  return *this;
}

void Sha256::update(const void* data, size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("SHA-256 finalisation failed");
  }
  // Finalising ends the context's message. Starting it again here lets the object hash another
  // one; a second finish() right away gives the digest of empty input.
  impl_->init();
  return out;
}

void Sha256::reset() { impl_->init(); }
#endif

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because destroying the Impl needs its complete type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

std::string Sha256::finishHex() {
  auto d = finish();
  return hexLower(d.data(), d.size());
}

std::string hexLower(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// The thread may run before the constructor returns, so the members it uses must be initialised
// before worker_.
BackgroundSha256::BackgroundSha256(size_t backlog) : backlog_(backlog), worker_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep. Items still queued are dropped.
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void BackgroundSha256::push(Op op, std::string data) {
  std::unique_lock lk(mu_);
  // The limit is tested before the new bytes are added: with a backlog of 100 and 99 bytes queued,
  // a push of 50 goes through and the next one waits. The backlog must be above 0, or every push
  // would wait forever.
  cv_.wait(lk, [&] { return queuedBytes_ < backlog_; });
  queuedBytes_ += data.size();
  queue_.push_back(Item{op, std::move(data)});
  lk.unlock();
  cv_.notify_all();
}

void BackgroundSha256::update(std::string_view data) {
  if (!data.empty()) push(Op::Data, std::string(data));
}

void BackgroundSha256::updateMoved(std::string&& data) {
  if (!data.empty()) push(Op::Data, std::move(data));
}

// A reused buffer still holds its old bytes and length, so the caller must overwrite or clear it.
std::string BackgroundSha256::spareBuffer() {
  std::lock_guard lk(mu_);
  if (spares_.empty()) return {};
  std::string s = std::move(spares_.back());
  spares_.pop_back();
  return s;
}

void BackgroundSha256::mark() { push(Op::Mark, {}); }

void BackgroundSha256::rollback() { push(Op::Rollback, {}); }

std::string BackgroundSha256::finishHex() {
  std::unique_lock lk(mu_);
  // An empty queue is not enough: the last item may have been taken but not yet hashed.
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  // A later rollback without a new mark then returns to the start of the next message.
  marked_.reset();
  return hash_.finishHex();
}

void BackgroundSha256::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;  // the digest is no longer wanted
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Hashing runs unlocked, so callers can go on queueing meanwhile.
    lk.unlock();
    switch (item.op) {
      case Op::Data:
        hash_.update(item.data);
        break;
      case Op::Mark:
        marked_ = hash_;
        break;
      case Op::Rollback:
        // The mark stays, so several rollbacks can return to it.
        hash_ = marked_;
        break;
    }
    lk.lock();
    busy_ = false;
    // Subtracted only after hashing, so the bytes in work count towards the backlog, and before
    // the buffer is moved away, while its size is still known.
    queuedBytes_ -= item.data.size();
    // A few hashed buffers stay for reuse.
    if (item.op == Op::Data && spares_.size() < 4) spares_.push_back(std::move(item.data));
    cv_.notify_all();
  }
}

}  // namespace cv
