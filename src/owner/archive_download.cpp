/*
 * Downloads one archive of a known size into a partial file and renames it when complete.
 * downloadNexusArchive settles what an earlier run left, then repeats attempts that measure the
 * partial, ask for links and let downloadNexusRange append. The partial's length on disk is the
 * resume state, between attempts as well as between runs. In downloadNexusRange the sink's
 * callbacks stop a transfer with one fixed error, so the real reason is kept in locals and sorted
 * out after send returns.
 */
#include "owner/archive_download.h"

#include <optional>

#include "core/http_headers.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "provider/nexus_api.h"
#include "provider/nexus_download.h"
#include "provider/resolve.h"
#include "transfer/retry.h"

namespace cv::owner {

namespace fs = std::filesystem;

namespace {

// The partial file's length; 0 when it is missing (a partial that is not a
// regular file is removed before the first attempt).
Result<int64_t> partialSize(const fs::path& partial) {
  auto size = platform::regularFileSize(partial);
  if (!size) {
    if (isNotExist(size.error())) return int64_t{0};
    return fail(size.error());
  }
  return size->value_or(0);
}

// A failure of the archive's attempts as the owner reads it; other errors
// pass unchanged.
Error nexusTransferError(const Error& e) {
  const TransferFailure* f = e.as<TransferFailure>();
  if (f == nullptr || f->what != TransferFailure::What::Unavailable || e.cause() == nullptr) return e;
  return withText(fmt::format("Nexus archive download could not resume after {} attempts: ", f->count), *e.cause());
}

// The rename comes last, so finalPath never names a half-downloaded file. The directory sync after
// it is best effort: its result is dropped because the archive is already in place.
Status finishPartial(const fs::path& partial, const fs::path& finalPath) {
  if (auto st = platform::renamePath(partial, finalPath); !st) {
    return fail(withText("could not finish the private Nexus archive: ", st.error()));
  }
  (void)platform::syncDir(finalPath.parent_path());
  return {};
}

}  // namespace

const HttpClient& nexusArchiveClient() {
  static HttpClient client{HttpClientOptions{
      // The policy decides; the client's own count is only a backstop.
      .maxRedirects = kNexusArchiveMaxRedirects + 1,
      .checkRedirect = [](const RedirectHop& hop) -> Status {
        // A via of five entries passes, one of six is refused.
        if (hop.via.size() > static_cast<size_t>(kNexusArchiveMaxRedirects)) {
          return fail("too many Nexus archive redirects");
        }
        // Tested on every hop, so one refused host in the middle ends the chain even if the last
        // one would pass.
        if (!trustedNexusDownloadURL(hop.next.url)) {
          return fail("Nexus archive redirected outside its trusted delivery network");
        }
        return {};
      },
  }};
  return client;
}

Status downloadNexusRange(const Context& ctx, const HttpClient& client, const std::string& url, const fs::path& partial,
                          int64_t offset, int64_t size, const ByteProgress& progress) {
  HttpRequest req;
  req.url = url;
  // Offsets and lengths here count stored bytes; a compressed reply would make them count
  // something else.
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("User-Agent", programUserAgent());
  // An offset of 1000 sends "bytes=1000-", everything from byte 1000 to the end.
  if (offset > 0) req.headers.set("Range", fmt::format("bytes={}-", offset));

  // Where the reply's bytes begin in the file. It falls back to 0 when the server ignores the
  // range, and remaining is worked out from it.
  int64_t start = offset;
  int64_t remaining = 0;
  int64_t copied = 0;
  bool answered = false;
  std::optional<Error> failure;  // a refusal decided on the reply
  std::optional<Error> writeError;
  platform::File file;
  std::optional<NexusProgressReader> counter;

  HttpSink sink;
  sink.onResponse = [&](const HttpResponse& r) -> Status {
    answered = true;
    if (offset > 0 && r.status == 200) {
      // The server ignored the range: the whole file comes again.
      if (auto st = platform::truncatePath(partial, 0); !st && !isNotExist(st.error())) {
        failure = withText("could not restart a provider download that ignored resume: ", st.error());
        return fail(errTransferStopped());
      }
      start = 0;
    } else if (offset > 0 && r.status != 206) {
      failure = Error(fmt::format("Nexus resume returned {} instead of partial content", r.statusLine));
      return fail(errTransferStopped());
    } else if (offset == 0 && r.status != 200 && r.status != 206) {
      failure = Error(fmt::format("Nexus archive delivery returned {}", r.statusLine));
      return fail(errTransferStopped());
    }
    if (r.status == 206) {
      auto header = r.headers.get("Content-Range");
      auto range = header ? parseContentRange(*header) : Result<ContentRange>(fail("no Content-Range"));
      // With a size of 1000 and a start of 400, "bytes 400-999/1000" passes, while another start
      // or total is refused. An end before 999 passes here; the length check below catches it when
      // the reply announces its length.
      if (!range || range->start != start || range->end < range->start || range->total != size) {
        failure = Error("Nexus delivery returned a mismatched resume range");
        return fail(errTransferStopped());
      }
    }
    remaining = size - start;
    // Stopping before the file is opened is how the code after send recognises that nothing was
    // left to read, which counts as success.
    if (remaining < 1) return fail(errTransferStopped());
    // A reply that announces no length goes on and is judged by the bytes that arrive.
    if (r.contentLength > 0 && r.contentLength != remaining) {
      failure = Error(fmt::format("Nexus delivery announced {} bytes; the indexed file needs {} remaining bytes",
                                  r.contentLength, remaining));
      return fail(errTransferStopped());
    }
    auto f = platform::File::openWrite(partial, 0600, start == 0);
    if (!f) {
      failure = withText("could not open the private Nexus partial archive: ", f.error());
      return fail(errTransferStopped());
    }
    file = std::move(*f);
    // It has no source to read from: onData feeds it through add.
    counter.emplace(nullptr, size, start, progress);
    return {};
  };
  sink.onData = [&](std::string_view data) -> Status {
    const std::string_view take = replyPiece(data, remaining, copied);
    if (auto st = file.writeAll(take); !st) {
      writeError = st.error();
      return fail(errTransferStopped());
    }
    // Counts what was written, not what arrived, since replyPiece may return less than data. A
    // shortened piece ends the transfer below.
    copied += static_cast<int64_t>(take.size());
    counter->add(take.size());
    if (take.size() < data.size()) return fail(errTransferStopped());
    return {};
  };

  auto sent = client.send(ctx, req, sink);
  // A refusal comes before send's own result, which carries just the fixed stop error.
  if (failure) {
    if (file.isOpen()) (void)file.close();
    return fail(*failure);
  }
  if (!answered) {
    if (!sent) return fail(withText("Nexus archive connection failed: ", sent.error()));
    return fail(Error("Nexus archive connection failed: no reply"));
  }
  if (!file.isOpen()) return {};  // nothing was left to read

  std::optional<Error> copyError = writeError;
  // The stop error is the sink's own signal, so it is not a failure of the connection. A write
  // error found earlier keeps its place.
  if (!copyError && !sent && !sent.error().is(errTransferStopped())) copyError = sent.error();
  // Flushed and closed before any copy error is returned, so that the bytes which did arrive can
  // serve the next attempt.
  const auto flushed = file.syncData();
  const auto closed = file.close();
  if (copyError)
    return fail(withText(fmt::format("Nexus archive transfer paused after {} bytes: ", start + copied), *copyError));
  if (!flushed) return fail(withText("downloaded Nexus bytes could not be flushed safely: ", flushed.error()));
  if (!closed) return fail(withText("downloaded Nexus archive could not be closed safely: ", closed.error()));
  // Surplus bytes put the whole reply in doubt, so the file is cut back to where this reply began,
  // not to size. A resume from 400 goes back to 400.
  if (copied > remaining) {
    (void)platform::truncatePath(partial, start);
    return fail(Error("Nexus delivered more bytes than the indexed provider file"));
  }
  // The counter reports at intervals, so this call gives the final length.
  if (progress) progress(start + copied);
  return {};
}

Status downloadNexusArchive(const Context& ctx, const Seams& seams, const HttpClient& client, const fs::path& partial,
                            const fs::path& finalPath, int64_t size, const NexusLinkResolver& resolve,
                            const NexusDownloadProgress& progress) {
  if (size < 1 || size > kNexusArchiveMaxSize)
    return fail(Error("the Nexus provider file has no safe exact byte size"));
  auto report = [&](int64_t done, int attempt, const std::string& message) {
    if (progress) progress(done, size, attempt, message);
  };
  {
    auto type = platform::entryType(partial);
    if (!type) return fail(type.error());
    auto have = partialSize(partial);
    if (!have) return fail(have.error());
    // A partial that is too long or not a regular file is removed and the download starts at 0.
    // One of exactly the right length is renamed without any connection, and a shorter one is
    // resumed. Length alone decides; the content is not read here.
    if (*have > size || (*type != fs::file_type::regular && *type != fs::file_type::not_found)) {
      if (auto st = platform::removePath(partial); !st && !isNotExist(st.error())) {
        return fail(withText("could not reset an oversized partial Nexus archive: ", st.error()));
      }
    } else if (*have == size) {
      return finishPartial(partial, finalPath);
    }
  }

  // Every attempt asks for fresh links and takes the next one in turn; every
  // failure but a needed authorization is retried.
  int attempt = 0;
  RetryPolicy retry;
  retry.attempts = kNexusArchiveAttempts;
  retry.wait = [](const TransientFailure&, int n) {
    return retryBackoff(n, std::chrono::seconds(1), std::chrono::seconds(8));
  };
  // retryAttempts takes a link to start from, but the attempt below ignores that argument and
  // picks its own from resolve.
  std::string noLink;
  auto st = retryAttempts(
      ctx, seams, retry, noLink,
      [&](Clock::duration wait) {
        auto current = partialSize(partial);
        report(current ? *current : 0, attempt,
               fmt::format("The provider connection paused. Resuming automatically in {}…", formatWait(wait)));
      },
      [&](const std::string&, TransientFailure& failure) -> std::optional<Status> {
        // A returned Status ends the retries, whether good or bad. Returning nullopt, with
        // failure.error set, asks for another attempt.
        ++attempt;
        auto have = partialSize(partial);
        if (!have) return fail(have.error());
        // The last attempt may have written the final byte and still reported an error, such as a
        // failed flush.
        if (*have == size) return Status{};
        auto links = resolve(ctx);
        if (!links) {
          if (links.error().as<NexusAuthorizationRequired>() != nullptr) return fail(links.error());
          failure.error = links.error();
          return std::nullopt;
        }
        if (links->empty()) {
          failure.error = Error("Nexus did not issue a download location");
          return std::nullopt;
        }
        report(*have, attempt,
               fmt::format("Downloading provider bytes · connection {} of {}", attempt, kNexusArchiveAttempts));
        // With three links, attempts 1 to 4 take links 0, 1, 2 and 0. The list is fetched anew
        // each time, so the turn follows its current length.
        const std::string& link = (*links)[static_cast<size_t>(attempt - 1) % links->size()];
        auto got = downloadNexusRange(ctx, client, link, partial, *have, size, [&](int64_t done) {
          report(done, attempt, "Downloading the exact Nexus provider archive…");
        });
        // Completion is judged by the length on disk. After a failed range the 0 is a mere filler,
        // as got is tested again below.
        auto now = got ? partialSize(partial) : Result<int64_t>(0);
        if (!now) return fail(now.error());
        if (got && *now == size) return Status{};
        failure.error =
            got ? Error("Nexus delivery ended before the exact provider byte size was reached") : got.error();
        return std::nullopt;
      });
  if (!st) return fail(nexusTransferError(st.error()));
  return finishPartial(partial, finalPath);
}

}  // namespace cv::owner
