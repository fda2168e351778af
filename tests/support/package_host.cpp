/*
 * Serves one package over a route of the fake service, whole or by byte range, and spoils answers
 * on demand. serve() copies the content pointer, the digest and the next fault under mu_, then
 * builds its answer from those copies and logs the request. Bodies are produced by callbacks that
 * run after serve() has returned, so they hold the content by shared pointer and replaceContent()
 * can swap it during a transfer. The route captures this, so the host must outlive its requests.
 */
#include "support/package_host.h"

#include <thread>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "core/sha256.h"
#include "platform/file.h"

namespace cv::test {

struct PackageHost::Content {
  std::string memory;
  mutable platform::File file;  // open when the content is a file
  int64_t size = 0;
  std::string sha256;

  // Copies `len` bytes at `offset` into `out`.
  void read(int64_t offset, size_t len, char* out) const {
    // The caller keeps offset + len within size; serve() does so by cutting the range to the
    // package's end first.
    if (!file.isOpen()) {
      std::copy_n(memory.data() + offset, len, out);
      return;
    }
    size_t done = 0;
    // readAt may deliver less than asked, so the loop continues from where it stopped. Zero bytes
    // before len is reached counts as a failure, as the loop would otherwise never end.
    while (done < len) {
      auto n = file.readAt(out + done, len - done, offset + static_cast<int64_t>(done));
      if (!n || *n == 0) throw std::runtime_error("package host: read failed");
      done += *n;
    }
  }
};

PackageFault PackageFault::httpStatus(int status, std::optional<std::string> retryAfter) {
  PackageFault f;
  f.kind = Kind::Status;
  f.status = status;
  f.retryAfter = std::move(retryAfter);
  return f;
}

PackageHost::PackageHost(FakeService& service, std::string path, std::string content)
    : service_(service), path_(std::move(path)) {
  auto c = std::make_shared<Content>();
  // Size and digest are taken before the string is moved away.
  c->size = static_cast<int64_t>(content.size());
  c->sha256 = sha256Hex(content);
  c->memory = std::move(content);
  content_ = std::move(c);
  // Registering the route comes last, because a request may arrive at once and serve() needs
  // content_.
  install();
}

PackageHost::PackageHost(FakeService& service, std::string path, const std::filesystem::path& file)
    : service_(service), path_(std::move(path)) {
  auto c = std::make_shared<Content>();
  auto opened = platform::File::openRead(file);
  if (!opened) throw std::runtime_error("package host: " + opened.error().message());
  c->file = std::move(*opened);
  // The file is hashed in pieces of 1 MiB, with c->size as the read offset, so it ends up as the
  // file's length. The file stays open and is read again for each body; it must not change, since
  // the digest is computed only here.
  Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = c->file.readAt(buf.data(), buf.size(), c->size);
    if (!n) throw std::runtime_error("package host: read failed");
    if (*n == 0) break;
    h.update(buf.data(), *n);
    c->size += static_cast<int64_t>(*n);
  }
  c->sha256 = h.finishHex();
  content_ = std::move(c);
  install();
}

void PackageHost::install() {
  service_.route("GET", path_, [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
}

std::string PackageHost::packageSHA256() const {
  std::lock_guard lk(mu_);
  return content_->sha256;
}

int64_t PackageHost::size() const {
  std::lock_guard lk(mu_);
  return content_->size;
}

void PackageHost::pushFault(const PackageFault& fault, int times) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < times; ++i) faults_.push_back(fault);
}

void PackageHost::corruptChunk(int64_t chunkSize, int64_t index, int times) {
  std::lock_guard lk(mu_);
  corrupt_.push_back({chunkSize, index, times});
}

void PackageHost::replaceContent(std::string content) {
  auto c = std::make_shared<Content>();
  c->size = static_cast<int64_t>(content.size());
  c->sha256 = sha256Hex(content);
  c->memory = std::move(content);
  // Hashing is done before the lock is taken, so requests wait only for the pointer swap.
  std::lock_guard lk(mu_);
  content_ = std::move(c);
}

void PackageHost::setPace(size_t pieceBytes, std::chrono::milliseconds pause) {
  std::lock_guard lk(mu_);
  pacePiece_ = pieceBytes;
  pacePause_ = pause;
}

void PackageHost::claimDigest(std::string digest) {
  std::lock_guard lk(mu_);
  // The claim stays in force across replaceContent(), while packageSHA256() goes on reporting the
  // digest of the real bytes.
  claimedDigest_ = std::move(digest);
}

std::vector<PackageRequest> PackageHost::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t PackageHost::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

size_t PackageHost::pendingFaults() const {
  std::lock_guard lk(mu_);
  return faults_.size();
}

namespace {

// "bytes=a-b" with a ≤ b, or "bytes=a-" to the end (as delivery hosts
// answer it); nothing else is part of the contract.
bool parseRange(const std::string& h, int64_t& a, int64_t& b) {
  std::string_view v(h);
  // Suffix ranges such as "bytes=-5" fail because no digits stand before the dash, and lists such
  // as "bytes=0-1,4-5" fail because text is left over after the second number.
  if (!v.starts_with("bytes=")) return false;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  if (dash + 1 == v.size()) {
    auto p = std::from_chars(v.data(), v.data() + dash, a);
    // The open end is cut to the last byte in serve(): "bytes=100-" on 1000 bytes becomes 100 to
    // 999.
    b = INT64_MAX;
    return p.ec == std::errc() && p.ptr == v.data() + dash && a >= 0;
  }
  auto p1 = std::from_chars(v.data(), v.data() + dash, a);
  auto p2 = std::from_chars(v.data() + dash + 1, v.data() + v.size(), b);
  return p1.ec == std::errc() && p1.ptr == v.data() + dash && p2.ec == std::errc() && p2.ptr == v.data() + v.size() &&
         a >= 0 && a <= b;
}

}  // namespace

void PackageHost::serve(const httplib::Request& req, httplib::Response& res) {
  // This host answers ranges itself, byte for byte; keep the server library
  // from slicing the body a second time.
  const_cast<httplib::Request&>(req).ranges.clear();

  std::optional<PackageFault> fault;
  std::string digest;
  std::shared_ptr<const Content> content;
  PackageRequest seen{req.get_header_value("Range"), req.get_header_value("If-Match"),
                      req.get_header_value("Accept-Encoding"), 0};
  bool corruptThis = false;
  int64_t a = 0, b = 0;
  bool ranged = false;
  {
    std::lock_guard lk(mu_);
    content = content_;
    digest = claimedDigest_.value_or(content->sha256);
    // Each request uses up one fault, even if it then ends in 412 or 416 and the fault never
    // shows.
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.pop_front();
    }
    ranged = req.has_header("Range") && parseRange(seen.range, a, b);
    // A bare status answer carries no package bytes, so it does not use up a corruption rule.
    if (ranged && !(fault && fault->kind == PackageFault::Kind::Status)) {
      for (auto& rule : corrupt_) {
        // Only the start of the range is compared: chunkSize 1000 and index 3 match a request from
        // byte 3000, wherever it ends.
        if (rule.remaining > 0 && a == rule.index * rule.chunkSize) {
          --rule.remaining;
          corruptThis = true;
        }
      }
    }
  }
  // finish takes mu_ itself, so it must be called with the lock released. It logs the status
  // before the body goes out, so requests() does not tell whether a transfer completed.
  auto finish = [&](int status) {
    res.status = status;
    seen.status = status;
    std::lock_guard lk(mu_);
    requests_.push_back(seen);
  };
  using K = PackageFault::Kind;

  if (fault && fault->kind == K::Status) {
    if (fault->retryAfter) res.set_header("Retry-After", *fault->retryAfter);
    res.set_content("the package service is busy", "text/plain");
    return finish(fault->status);
  }
  const std::string strongTag = "\"" + digest + "\"";
  if (req.has_header("If-Match")) {
    const std::string im = req.get_header_value("If-Match");
    // The comparison is exact, so a weak tag or a list of tags gets 412 even if it contains the
    // digest.
    if (im != "*" && im != strongTag) {
      res.set_content("the package changed", "text/plain");
      return finish(412);
    }
  }
  const int64_t total = content->size;

  auto setTag = [&] {
    if (fault && fault->kind == K::NoETag) return;
    if (fault && fault->kind == K::WeakETag) {
      res.set_header("ETag", "W/\"" + fault->value + "\"");
      return;
    }
    res.set_header("ETag", strongTag);
  };
  size_t piece = 256 * 1024;
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lk(mu_);
    // Without a pace, pieces are 256 KiB and a stored pause is ignored.
    if (pacePiece_ > 0) {
      piece = pacePiece_;
      pause = pacePause_;
    }
  }
  // Everything is captured by value because the provider runs after serve() has returned. It may
  // write less than len, and the library then calls again with a larger off: 600 KiB go out as
  // 256, 256 and 88.
  auto provide = [content, piece, pause](int64_t offset, int64_t length, bool flip) {
    return [content, offset, length, flip, piece, pause](size_t off, size_t len, httplib::DataSink& sink) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      std::string buf(std::min<size_t>(len, piece), '\0');
      content->read(offset + static_cast<int64_t>(off), buf.size(), buf.data());
      // off counts from the start of the body, so only the first byte of the first piece changes.
      // XOR with a nonzero value guarantees that it differs.
      if (flip && off == 0) buf[0] = static_cast<char>(buf[0] ^ 0x5a);
      (void)length;
      return sink.write(buf.data(), buf.size());
    };
  };

  if (!ranged || (fault && fault->kind == K::WholeFile200)) {
    // A Range header that parseRange() refused gets 416, while a request without one gets the
    // whole package. Body faults and corruption rules have no effect on whole answers.
    if (req.has_header("Range") && !ranged && !(fault && fault->kind == K::WholeFile200)) {
      res.set_header("Content-Range", fmt::format("bytes */{}", total));
      return finish(416);
    }
    setTag();
    res.set_content_provider(static_cast<size_t>(total), "application/zip", provide(0, total, false));
    return finish(200);
  }
  if (a >= total) {
    res.set_header("Content-Range", fmt::format("bytes */{}", total));
    return finish(416);
  }
  // The end is cut to the package: "bytes=900-1999" of 1000 bytes gives b = 999, len = 100 and
  // "bytes 900-999/1000".
  b = std::min(b, total - 1);
  const int64_t len = b - a + 1;
  setTag();
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Range",
                 fault && fault->kind == K::ContentRange ? fault->value : fmt::format("bytes {}-{}/{}", a, b, total));
  const bool flip = corruptThis || (fault && fault->kind == K::Corrupt);

  if (fault && (fault->kind == K::ShortBody || fault->kind == K::LongBody)) {
    // Chunked framing lets the body differ from the declared length while
    // the exchange itself ends cleanly.
    const int64_t send = fault->kind == K::ShortBody ? len - 1 : len + 1;
    // Reading stops at len even for the long body, whose extra byte is appended instead, as the
    // range may end at the package's last byte. A len of 100 sends 99 or 101 bytes.
    std::string body(static_cast<size_t>(std::min(send, len)), '\0');
    content->read(a, body.size(), body.data());
    if (send > len) body.push_back('Z');
    res.set_header("Content-Length", std::to_string(len));
    res.set_chunked_content_provider("application/zip", [body](size_t off, httplib::DataSink& sink) {
      if (off < body.size()) {
        sink.write(body.data() + off, body.size() - off);
      } else {
        sink.done();
      }
      return true;
    });
    return finish(206);
  }
  if (fault && fault->kind == K::DropMidBody) {
    const int64_t half = len / 2;
    res.set_content_provider(static_cast<size_t>(len), "application/zip",
                             [content, a, half](size_t off, size_t, httplib::DataSink& sink) {
                               // The first call sends half and the second returns false: of 100
                               // bytes, 50 arrive. With a len of 1, half is 0 and the connection
                               // drops before any body byte.
                               if (static_cast<int64_t>(off) >= half) return false;  // drops the connection
                               std::string buf(static_cast<size_t>(half), '\0');
                               content->read(a, buf.size(), buf.data());
                               return sink.write(buf.data(), buf.size());
                             });
    return finish(206);
  }
  res.set_content_provider(static_cast<size_t>(len), "application/zip", provide(a, len, flip));
  finish(206);
}

}  // namespace cv::test
