#include "core/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace cv {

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

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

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
  impl_->init();
  return out;
}

std::string Sha256::finishHex() {
  auto d = finish();
  return hexLower(d.data(), d.size());
}

void Sha256::reset() { impl_->init(); }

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

}  // namespace cv

namespace cv {

namespace {
// Unhashed data allowed in flight before `update` waits.
constexpr size_t kBackgroundHashBacklog = 32u << 20;
}  // namespace

BackgroundSha256::BackgroundSha256() : worker_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void BackgroundSha256::update(std::string_view data) {
  if (data.empty()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queuedBytes_ < kBackgroundHashBacklog; });
  queue_.emplace_back(data);
  queuedBytes_ += data.size();
  lk.unlock();
  cv_.notify_all();
}

std::string BackgroundSha256::finishHex() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  return hash_.finishHex();
}

void BackgroundSha256::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;  // the digest is no longer wanted
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lk.unlock();
    hash_.update(piece);
    lk.lock();
    busy_ = false;
    queuedBytes_ -= piece.size();
    cv_.notify_all();
  }
}

}  // namespace cv
