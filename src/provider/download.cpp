#include "provider/download.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/http.h"
#include "core/http_headers.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "platform/fs.h"
#include "provider/access_error.h"
#include "provider/client.h"
#include "provider/evidence.h"
#include "provider/resolve.h"
#include "core/capacity.h"
#include "service/package_download.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTransientBodyDiscard = 4096;
constexpr int64_t kWritebackStep = 1 << 20;
constexpr size_t kDigestBacklog = 16u << 20;

void reportBytes(const ProgressFunc& progress, Stage stage, std::string message, int64_t done, int64_t total) {
  if (!progress) return;
  ProgressUpdate u;
  u.stage = stage;
  u.message = std::move(message);
  u.bytesDone = done;
  u.bytesTotal = total;
  progress(u);
}

bool transientProviderStatus(int status) {
  switch (status) {
    case 401:
    case 403:
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

Error withText(std::string prefix, const Error& cause) { return Error::withCause(prefix + cause.message(), cause); }

const Error& stopTransfer() {
  static const Error e("transfer stopped by the provider download");
  return e;
}

// The chunk digest of the range that starts at `start`.
const std::string& chunkDigest(const ClientArtifact& a, int64_t start) {
  return a.sourceChunks[static_cast<size_t>(sourceChunkMap(a).chunkAt(start))];
}

// A 200 answer to the first range: the whole archive from one body, checked
// chunk by chunk as it streams into the partial file.
class WholeArchiveReceiver {
 public:
  WholeArchiveReceiver(const fs::path& partial, const ProgressFunc& progress, const ClientArtifact& a)
      : partial_(partial), a_(a) {
    writer_.total = a.sourceSize;
    writer_.name = a.displayName;
    writer_.progress = progress;
    writer_.writer = [this](std::string_view d) -> DownloadWriteResult {
      if (auto st = file_.writeAll(d); !st) return {0, st.error()};
      hash_.update(d);
      return {d.size(), std::nullopt};
    };
  }

  // Step 1 and 2: the declared length, then the partial file.
  Status begin(const HttpResponse& r) {
    if (r.contentLength >= 1 && r.contentLength != a_.sourceSize) {
      return fail("provider ignored Range and returned a different archive size");
    }
    auto f = platform::File::openWrite(partial_, 0600, true);
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    return {};
  }

  // Step 3 and 4 for one piece of the body; an error stops the copy.
  Status feed(std::string_view data) {
    while (!data.empty()) {
      if (writer_.written >= a_.sourceSize) {
        chunkFailure_ = Error("provider returned bytes beyond the approved archive size");
        return fail(*chunkFailure_);
      }
      const ChunkMap map = sourceChunkMap(a_);
      const int64_t chunk = map.chunkAt(writer_.written);
      const int64_t chunkStart = map.chunkStart(chunk);
      const int64_t chunkEnd = map.chunkEnd(chunk);
      const auto take = static_cast<size_t>(std::min<int64_t>(chunkEnd - writer_.written, data.size()));
      auto w = writer_.write(data.substr(0, take));
      if (w.error) {
        copyError_ = *w.error;
        return fail(*copyError_);
      }
      data.remove_prefix(take);
      if (writer_.written == chunkEnd && !equalFoldASCII(hash_.finishHex(), chunkDigest(a_, chunkStart))) {
        chunkFailure_ = Error(fmt::format("provider full response failed immutable chunk {}", chunk + 1));
        return fail(*chunkFailure_);
      }
    }
    return {};
  }

  // Steps 4 to 6 once the body has ended (`transfer` is how it ended).
  Status finish(const Status& transfer) {
    std::optional<Error> failure = chunkFailure_;
    if (!failure && (copyError_ || !transfer || writer_.written < a_.sourceSize)) {
      failure = Error("provider's full response ended before the approved archive size");
    }
    std::vector<Error> closing;
    if (file_.isOpen()) {
      if (auto st = file_.syncData(); !st) closing.push_back(st.error());
      if (auto st = file_.close(); !st) closing.push_back(st.error());
    }
    if (failure) return fail(*failure);
    if (!closing.empty()) return fail(closing.size() == 1 ? closing.front() : Error::join(std::move(closing)));
    if (writer_.written != a_.sourceSize)
      return fail(kindError(ErrorKind::integrity, "provider full response did not match the approved archive size"));
    return {};
  }

 private:
  const fs::path& partial_;
  const ClientArtifact& a_;
  platform::File file_;
  Sha256 hash_;
  DownloadProgressWriter writer_;
  std::optional<Error> chunkFailure_;
  std::optional<Error> copyError_;
};

// How one request for a range ended.
struct Reply {
  enum Kind {
    Failed,     // transport error, refused link or transient status: try again
    Ranged,     // the range arrived (its checks decide)
    WholeDone,  // 200 at the start: the whole archive arrived and verified
    Restart,    // 200 for a later range: start again from 0
    Final,      // the call ends with `error`
  } kind = Failed;
  std::optional<Error> error;
  // A whole-file answer failed: its partial file goes.
  bool discardPartial = false;
};

class ProviderFetcher {
 public:
  ProviderFetcher(const Context& ctx, const HttpClient& client, const fs::path& partial, const ProgressFunc& progress,
                  const ClientArtifact& a)
      : ctx_(ctx), client_(client), partial_(partial), progress_(progress), a_(a) {}

  // One GET of [s, e] from `link`. For a range that arrived, its outcome
  // (first failure wins) is in `rangeFailure`.
  Reply get(const std::string& link, int64_t s, int64_t e, std::optional<Error>& rangeFailure);

 private:
  const Context& ctx_;
  const HttpClient& client_;
  const fs::path& partial_;
  const ProgressFunc& progress_;
  const ClientArtifact& a_;
};

Reply ProviderFetcher::get(const std::string& link, int64_t s, int64_t e, std::optional<Error>& rangeFailure) {
  enum class Mode { None, Transient, Rejected, Restart, Whole, WholeFailed, Range, OpenFailed };
  const int64_t expected = e - s + 1;
  HttpRequest req;
  req.method = "GET";
  req.url = link;
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("Range", fmt::format("bytes={}-{}", s, e));
  req.headers.set("User-Agent", providerUserAgent());

  Mode mode = Mode::None;
  int status = 0;
  size_t discarded = 0;
  std::optional<Error> openError, copyError, wholeError;
  platform::File file;
  BackgroundSha256 streamed(kDigestBacklog);
  WholeArchiveReceiver whole(partial_, progress_, a_);
  int64_t copied = 0, kicked = 0;
  DownloadProgressWriter writer;
  writer.total = a_.sourceSize;
  writer.written = writer.lastSent = s;
  writer.name = a_.displayName;
  writer.progress = progress_;
  writer.writer = [&](std::string_view d) -> DownloadWriteResult {
    if (auto st = file.writeAll(d); !st) return {0, st.error()};
    streamed.update(d);
    return {d.size(), std::nullopt};
  };

  HttpSink sink;
  sink.onResponse = [&](const HttpResponse& r) -> Status {
    status = r.status;
    if (transientProviderStatus(r.status)) {
      mode = Mode::Transient;
      return {};
    }
    if (r.status == 200) {
      if (s > 0) {
        mode = Mode::Restart;
        return fail(stopTransfer());
      }
      if (auto st = whole.begin(r); !st) {
        mode = Mode::WholeFailed;
        wholeError = st.error();
        return fail(stopTransfer());
      }
      mode = Mode::Whole;
      return {};
    }
    bool accepted = r.status == 206 && r.contentLength == expected;
    if (accepted) {
      auto cr = r.headers.get("Content-Range");
      auto range = cr ? parseContentRange(*cr) : Result<ContentRange>(fail("no Content-Range"));
      accepted = range && range->start == s && range->end == e && range->total == a_.sourceSize;
    }
    if (!accepted) {
      mode = Mode::Rejected;
      return fail(stopTransfer());
    }
    auto f = platform::File::openWrite(partial_, 0600, s == 0);
    if (!f) {
      mode = Mode::OpenFailed;
      openError = f.error();
      return fail(stopTransfer());
    }
    file = std::move(*f);
    mode = Mode::Range;
    return {};
  };
  sink.onData = [&](std::string_view data) -> Status {
    if (auto ce = ctx_.err()) return fail(*ce);
    switch (mode) {
      case Mode::Transient:
        discarded += data.size();
        return discarded >= kTransientBodyDiscard ? fail(stopTransfer()) : Status{};
      case Mode::Whole:
        if (auto st = whole.feed(data); !st) return fail(stopTransfer());
        return {};
      case Mode::Range: {
        // One byte more than the range may pass, so that a long body shows.
        const int64_t room = expected + 1 - copied;
        const std::string_view take = data.substr(0, static_cast<size_t>(std::min<int64_t>(room, data.size())));
        auto w = writer.write(take);
        copied += static_cast<int64_t>(w.written);
        if (w.error) {
          copyError = *w.error;
          return fail(stopTransfer());
        }
        if (copied - kicked >= kWritebackStep) {
          file.startWriteback(s + kicked, copied - kicked);
          kicked = copied;
        }
        if (take.size() < data.size()) return fail(stopTransfer());
        return {};
      }
      default:
        return fail(stopTransfer());
    }
  };

  auto sent = client_.send(ctx_, req, sink);
  Status transfer = sent ? Status{} : Status(fail(sent.error()));
  const bool ours = !sent && sent.error().is(stopTransfer());
  if (auto ce = ctx_.err()) {
    if (file.isOpen()) (void)file.close();
    if (mode == Mode::Whole) (void)whole.finish(fail(*ce));
    return {Reply::Final, *ce};
  }

  switch (mode) {
    case Mode::None:
      return {Reply::Failed, sent ? Error("the provider sent no reply") : sent.error()};
    case Mode::Transient:
      return {Reply::Failed, kindError(ErrorKind::upstream, fmt::format("provider returned HTTP {}", status))};
    case Mode::Rejected:
      return {Reply::Final, Error("the original provider returned an invalid immutable download range")};
    case Mode::OpenFailed:
      return {Reply::Final, *openError};
    case Mode::Restart:
      return {Reply::Restart, std::nullopt};
    case Mode::WholeFailed:
      return {Reply::Final, *wholeError, true};
    case Mode::Whole: {
      auto st = whole.finish(ours ? Status{} : transfer);
      if (!st) return {Reply::Final, st.error(), true};
      return {Reply::WholeDone, std::nullopt};
    }
    case Mode::Range:
      break;
  }

  // The range's outcome, first failure wins.
  std::optional<Error> failure = copyError;
  if (!failure && !sent && !ours) failure = sent.error();
  if (auto st = file.syncData(); !st && !failure) failure = st.error();
  if (auto st = file.close(); !st && !failure) failure = st.error();
  if (!failure && (copied != expected || writer.written != e + 1)) {
    failure = Error(fmt::format("range stopped at {} of {} bytes", copied, expected));
  }
  const std::string& want = chunkDigest(a_, s);
  if (!failure) {
    const std::string streamedDigest = streamed.finishHex();
    auto onDisk = fileRangeSHA256(partial_, s, expected);
    if (!onDisk) {
      failure = onDisk.error();
    } else if (!equalFoldASCII(streamedDigest, want)) {
      failure = kindError(ErrorKind::integrity, "provider range did not match the approved source checksum");
    } else if (!equalFoldASCII(*onDisk, want)) {
      failure = kindError(ErrorKind::integrity, "provider range changed while it was saved to disk");
    }
  }
  rangeFailure = failure;
  return {Reply::Ranged, std::nullopt};
}

Status removeIfPresent(const fs::path& p) {
  auto st = platform::removePath(p);
  if (!st && !isNotExist(st.error())) return st;
  return {};
}

}  // namespace

std::string providerArchiveFileName(const ClientArtifact& a) {
  return toLowerASCII(a.sourceSHA) + "." + providerArchiveFormat(a.archiveFormat);
}

Status validateProviderArchiveIdentity(const fs::path& path, const ClientArtifact& a) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return fail(systemError("stat", pathText(path), ec));
  const auto size = status.type() == fs::file_type::regular ? fs::file_size(path, ec) : 0;
  if (ec) return fail(systemError("stat", pathText(path), ec));
  if (status.type() != fs::file_type::regular || static_cast<int64_t>(size) != a.sourceSize) {
    return fail(kindError(ErrorKind::integrity, "provider archive size does not match the approved source identity"));
  }
  auto digest = fileSHA256(path);
  if (!digest) return fail(digest.error());
  if (!equalFoldASCII(*digest, a.sourceSHA))
    return fail(kindError(ErrorKind::integrity, "provider archive bytes do not match the approved source identity"));
  return {};
}

Result<int64_t> verifiedProviderResumeOffset(const Context& ctx, const fs::path& partial, const ProgressFunc& progress,
                                             const ClientArtifact& a) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  std::error_code ec;
  const auto status = fs::symlink_status(partial, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return int64_t{0};
    return fail(systemError("stat", pathText(partial), ec));
  }
  if (status.type() == fs::file_type::not_found) return int64_t{0};
  int64_t n = 0;
  if (status.type() == fs::file_type::regular) {
    auto size = platform::fileSizeAt(partial);
    if (!size) return fail(size.error());
    n = *size;
  }
  if (status.type() != fs::file_type::regular || n <= 0 || n > a.sourceSize || n > kMaxProviderSourceBytes) {
    if (auto st = platform::removePath(partial); !st) return fail(st.error());
    return int64_t{0};
  }
  return verifiedSavedChunks(
      ctx, partial, n,
      {.chunks = sourceChunkMap(a),
       .digests = a.sourceChunks,
       .displayName = a.displayName,
       .damagedMessage = "A damaged provider range was removed; resuming from the last verified byte…"},
      progress);
}

Result<fs::path> ensureProviderArchiveWithProgress(const Context& ctx, const Seams& seams, const fs::path& dataDir,
                                                   std::string_view baseURL, const ProgressFunc& progress,
                                                   const ProviderResolver& resolver, const ClientArtifact& a) {
  if (!validProviderArtifact(a)) return fail("approved provider archive has invalid immutable source evidence");
  if (auto st = ctx.check(); !st) return fail(st.error());
  const fs::path dir = dataDir / kProviderCacheFolder;
  if (auto st = platform::makeDirs(dir, 0700); !st) return fail(st.error());
  const fs::path finalPath = dir / providerArchiveFileName(a);

  if (validateProviderArchiveIdentity(finalPath, a)) {
    reportBytes(progress, Stage::Cached, fmt::format("Using the verified provider copy of {}.", a.displayName), 0, 0);
    return finalPath;
  }
  (void)platform::removePath(finalPath);

  fs::path partial = finalPath;
  partial += ".partial";
  auto resumed = verifiedProviderResumeOffset(ctx, partial, progress, a);
  if (!resumed) return fail(resumed.error());
  int64_t s = *resumed;

  reportBytes(
      progress, Stage::CheckingDownloadSpace,
      fmt::format("Checking space to download the remaining {} of {}…", playerBytes(a.sourceSize - s), a.displayName),
      s, a.sourceSize);
  if (auto st = requirePlayerCapacity(dir, a.sourceSize - s, "download this provider mod"); !st) {
    return fail(st.error());
  }

  std::unique_ptr<HttpClient> client = seams.providerClient ? seams.providerClient() : newProviderHTTPClient();
  const ProviderResolver resolve = resolver ? resolver : ProviderResolver(resolveProviderDownloadURL);
  ProviderFetcher fetcher(ctx, *client, partial, progress, a);
  std::string link;
  std::map<int64_t, int> repairs;
  const ChunkMap chunks = sourceChunkMap(a);

  while (s < a.sourceSize) {
    const int64_t e = chunks.chunkEnd(chunks.chunkAt(s)) - 1;
    std::optional<Error> rangeFailure;
    Reply reply;
    for (int attempt = 0; attempt < kProviderRequestAttempts; ++attempt) {
      if (auto st = ctx.check(); !st) return fail(st.error());
      std::optional<Error> failure;
      if (link.empty()) {
        auto resolved = resolve(ctx, baseURL, a);
        if (!resolved) {
          if (resolved.error().as<PlayerProviderAccess>() != nullptr) return fail(resolved.error());
          if (auto ce = ctx.err()) return fail(*ce);
          failure = resolved.error();
        } else {
          link = *resolved;
        }
      }
      if (!failure) {
        reply = fetcher.get(link, s, e, rangeFailure);
        if (reply.kind != Reply::Failed) break;
        failure = reply.error;
      }
      if (attempt == kProviderRequestAttempts - 1) {
        return fail(withText(
            "the original provider stayed unavailable; the verified partial download is safe to resume: ", *failure));
      }
      const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(2LL << attempt), kProviderMaxWait);
      reportBytes(progress, Stage::Downloading,
                  fmt::format("{} is pacing this download. Retrying in {}…", a.provider, formatWait(wait)), s,
                  a.sourceSize);
      if (auto st = seams.waitFor(ctx, wait); !st) return fail(st.error());
      link.clear();
    }

    switch (reply.kind) {
      case Reply::Final:
        if (reply.discardPartial) {
          (void)removeIfPresent(partial);
        } else if (ctx.done()) {
          // A cancelled range leaves the verified prefix only.
          (void)platform::truncatePath(partial, s);
        }
        return fail(*reply.error);
      case Reply::WholeDone:
        s = a.sourceSize;
        continue;
      case Reply::Restart:
        if (auto st = platform::truncatePath(partial, 0); !st) {
          return fail(withText("provider ignored resume and the partial file could not be reset: ", st.error()));
        }
        s = 0;
        continue;
      case Reply::Ranged:
      case Reply::Failed:
        break;
    }
    if (!rangeFailure) {
      s = e + 1;
      continue;
    }
    if (auto st = platform::truncatePath(partial, s); !st) {
      return fail(withText("could not roll back a failed provider range: ", st.error()));
    }
    const int count = ++repairs[s];
    if (count >= kProviderRangeRepairs) {
      return fail(withText(fmt::format("provider range at {} failed integrity checks three times; the verified "
                                       "partial is safe to resume: ",
                                       s),
                           *rangeFailure));
    }
    reportBytes(progress, Stage::Downloading,
                fmt::format("A provider range failed verification. Repairing it automatically ({} of 3)…", count), s,
                a.sourceSize);
  }

  reportBytes(progress, Stage::Verifying, fmt::format("Verifying the exact provider archive for {}…", a.displayName),
              a.sourceSize, a.sourceSize);
  if (auto st = validateProviderArchiveIdentity(partial, a); !st) {
    (void)platform::removePath(partial);
    return fail(st.error());
  }
  if (auto st = platform::renamePath(partial, finalPath); !st) return fail(st.error());
  (void)platform::syncDir(dir);
  return finalPath;
}

}  // namespace cv
