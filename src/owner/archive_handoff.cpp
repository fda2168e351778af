/*
 * Checks a downloaded archive, posts it to the service and follows the resulting job to its end.
 * verifyNexusArchive hashes the file, compares its length and then picks a format check by
 * extension. uploadNexusArchive streams the file under the permit's ticket and returns a job id,
 * which waitForCompanionPreparation polls with a ticket of its own argument. These steps do not
 * call one another, so their order is up to the caller. NexusProgressReader counts bytes for both
 * hashing and upload: with a source it wraps the reads, without one it is fed through add.
 */
#include "owner/archive_handoff.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include <boost/url.hpp>

#include "core/http.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "owner/pairing.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "provider/rar_headers.h"
#include "service/archive_support.h"
#include "service/catalog.h"
#include "transfer/file_hash.h"

namespace cv::owner {

namespace fs = std::filesystem;

namespace {

// The extension of the path's last element, from its last ".", lower-cased.
std::string lowerExtension(std::string_view name) {
  // Cutting at the last separator first keeps a dot in a folder name out of the result:
  // "mods.v2/File.7Z" gives ".7z" and "mods.v2/File" gives nothing.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return toLowerASCII(name.substr(dot));
}

// Read byte by byte, so neither the buffer's alignment nor the machine's byte order matters. The
// bytes 01 02 00 00 give 513.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

const Error& errEarlyEOF() {
  static const Error e("unexpected EOF");
  return e;
}

// Reads until `size` bytes are in or the file ends; the count read.
Result<size_t> readFull(platform::File& file, unsigned char* buf, size_t size, int64_t offset) {
  // readAt may return less than was asked, hence the loop. A short count at the end of the file is
  // not an error here; the caller has to compare it with size.
  size_t got = 0;
  while (got < size) {
    auto n = file.readAt(buf + got, size - got, offset + static_cast<int64_t>(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The archive's service copy: a plain client that refuses every redirect and
// has no overall time limit (archives of up to 20 GiB).
const HttpClient& uploadClient() {
  // Following a redirect would need the body a second time, but uploadNexusArchive's source reads
  // the file forward just once.
  static HttpClient client{HttpClientOptions{.refuseRedirects = "Cindervale archive upload does not follow redirects"}};
  return client;
}

struct UploadJob {
  std::string id;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("id", &UploadJob::id)); }
};

// Matches a reply of the form {"job": {"id": "…"}}.
struct UploadReply {
  UploadJob job;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("job", &UploadReply::job)); }
};

// The state steers the polling loop, the stage is passed to the report callback, and the error
// becomes the failure text when it is not blank.
struct PreparationStatus {
  std::string state;
  std::string stage;
  std::string error;
  static constexpr auto jsonFields() {
    using P = PreparationStatus;
    return std::make_tuple(json::field("state", &P::state), json::field("stage", &P::stage),
                           json::field("error", &P::error));
  }
};

}  // namespace

// ---- Progress ----------------------------------------------------------------

NexusProgressReader::NexusProgressReader(Source reader, int64_t total, int64_t done, ByteProgress progress)
    : reader_(std::move(reader)), total_(total), done_(done), progress_(std::move(progress)), last_(Clock::now()) {}

void NexusProgressReader::add(size_t n) {
  // The empty read at the end of a source lands here and causes no report.
  if (n == 0) return;
  done_ += static_cast<int64_t>(n);
  const auto now = Clock::now();
  // last_ starts at construction, so the first report also waits one interval. Reaching the total
  // reports at once; otherwise the last bytes could go unreported when they arrive soon after
  // another report.
  if (now - last_ >= kNexusProgressInterval || done_ >= total_) {
    if (progress_) progress_(done_);
    last_ = now;
  }
}

Result<size_t> NexusProgressReader::read(char* buf, size_t size) {
  auto n = reader_(buf, size);
  if (n) add(*n);
  return n;
}

// ---- Verification --------------------------------------------------------------

Result<std::string> verifyNexusArchive(const Context& ctx, const fs::path& archive, int64_t expectedSize,
                                       const ByteProgress& progress) {
  auto file = platform::File::openRead(archive);
  if (!file) return fail(withText("downloaded Nexus archive could not be opened: ", file.error()));
  // Made without a source, because hashFile does the reading and this object just counts.
  NexusProgressReader reader(nullptr, expectedSize, 0, progress);
  // A cancelled transfer stops between reads rather than after 20 GiB.
  auto hash = hashFile(*file, 0, kHashToEnd, {.ctx = &ctx, .onRead = [&](size_t n) { reader.add(n); }});
  if (!hash) {
    // A cancel is passed on unchanged, without the hashing text, so it does not read as a damaged
    // file.
    if (auto ce = ctx.err(); ce && hash.error().is(*ce)) return fail(hash.error());
    return fail(withText("downloaded Nexus archive could not be hashed: ", hash.error()));
  }
  if (auto st = file->close(); !st) return fail(withText("downloaded Nexus archive could not be closed: ", st.error()));
  // Compared before the format checks, because the 7z check takes expectedSize as the file's real
  // length when it tests its bounds.
  if (hash->bytes != expectedSize) {
    return failf("downloaded Nexus archive is {} bytes; the provider indexed {}", hash->bytes, expectedSize);
  }
  // The extension alone picks the check, so a RAR file named .zip is refused by the ZIP check
  // instead of being recognised as RAR.
  const std::string ext = lowerExtension(pathText(archive.filename()));
  if (ext == ".7z") {
    if (auto st = verifySevenZipEnvelope(ctx, archive, expectedSize); !st) return fail(st.error());
  } else if (ext == ".rar") {
    if (auto st = verifyRAREnvelope(ctx, archive, expectedSize); !st) return fail(st.error());
  } else if (ext == ".zip") {
    if (auto st = verifyZipEnvelope(ctx, archive); !st) return fail(st.error());
  } else {
    return fail(Error("downloaded Nexus file is not a supported ZIP, 7z, or RAR archive"));
  }
  return std::move(hash->hex);
}

Status verifyRAREnvelope(const Context& ctx, const fs::path& archive, int64_t size) {
  if (auto st = ctx.check(); !st) return st;
  // The longer signature, that of RAR5, takes 8 bytes, so 9 asks for at least one byte after it.
  if (size < 9) return fail(Error("downloaded Nexus RAR archive is too short"));
  auto file = platform::File::openRead(archive);
  if (!file) return fail(withText("downloaded Nexus RAR archive could not be reopened: ", file.error()));
  std::array<unsigned char, 8> head{};
  auto n = readFull(*file, head.data(), head.size(), 0);
  (void)file->close();
  if (!n) return fail(withText("downloaded Nexus RAR header could not be read: ", n.error()));
  // The view covers just the bytes read, so the zero filling of head never takes part in the
  // match. This looks at the signature and at nothing behind it.
  if (rarSignatureVersion(std::string_view(reinterpret_cast<const char*>(head.data()), *n)) != 0) return {};
  return fail(Error("downloaded Nexus file does not have a RAR4 or RAR5 signature"));
}

Status verifySevenZipEnvelope(const Context& ctx, const fs::path& archive, int64_t size) {
  static constexpr std::array<unsigned char, 6> kSignature{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  // The first 32 bytes hold the signature at 0, a CRC of bytes 12 to 31 at 8, the next header's
  // offset at 12, its size at 20 and its CRC at 28. That offset counts from byte 32, not from the
  // start of the file.
  if (size < 32) return fail(Error("downloaded Nexus 7z archive is too short"));
  auto file = platform::File::openRead(archive);
  if (!file) return fail(withText("downloaded Nexus 7z archive could not be reopened: ", file.error()));
  std::array<unsigned char, 32> head{};
  auto n = readFull(*file, head.data(), head.size(), 0);
  // readFull reports a short file by its count alone, so it is turned into an error before the
  // fields are read.
  if (n && *n < head.size()) n = fail(errEarlyEOF());
  if (!n) return fail(withText("downloaded Nexus 7z header could not be read: ", n.error()));
  if (std::memcmp(head.data(), kSignature.data(), kSignature.size()) != 0) {
    return fail(Error("downloaded Nexus file does not have a 7z signature"));
  }
  // Checked before the offset and the size are used, since it covers both of them and the next
  // header's CRC.
  if (crc32(0L, head.data() + 12, 20) != le32(head.data() + 8)) {
    return fail(Error("downloaded Nexus 7z start header failed its CRC check"));
  }
  const uint64_t nextOffset = le64(head.data() + 12);
  const uint64_t nextSize = le64(head.data() + 20);
  // With a total of 1000, an offset of 900 and a next header of 68 bytes end exactly at the end of
  // the file and fit; 69 bytes do not. The minimum of 32 tested above keeps total - 32 from
  // wrapping around.
  const uint64_t total = static_cast<uint64_t>(size);
  // nextOffset <= total - 32 keeps the sum below from overflowing.
  if (nextSize == 0 || nextSize > static_cast<uint64_t>(kSevenZipNextHeaderMax) || nextOffset > total - 32 ||
      nextOffset + nextSize + 32 > total) {
    return fail(Error("downloaded Nexus 7z next header is missing or outside the archive"));
  }
  // For a null buffer zlib returns the starting value; each chunk then carries the running CRC on.
  uLong crc = crc32(0L, Z_NULL, 0);
  // Reading in chunks keeps memory use independent of the size the header declares, and lets a
  // cancel take effect between reads.
  std::vector<unsigned char> chunk(kSevenZipChunk);
  int64_t at = static_cast<int64_t>(32 + nextOffset);
  uint64_t left = nextSize;
  while (left > 0) {
    if (auto st = ctx.check(); !st) return st;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    auto got = file->readAt(chunk.data(), want, at);
    if (!got) return fail(withText("downloaded Nexus 7z next header could not be read: ", got.error()));
    // Without this, a file that shrank in the meantime would leave the loop running forever, as
    // left would never reach 0.
    if (*got == 0) return fail(Error("downloaded Nexus 7z next header ended early"));
    crc = crc32(crc, chunk.data(), static_cast<uInt>(*got));
    at += static_cast<int64_t>(*got);
    left -= *got;
  }
  (void)file->close();
  if (static_cast<uint32_t>(crc) != le32(head.data() + 28)) {
    return fail(Error("downloaded Nexus 7z next header failed its CRC check"));
  }
  return {};
}

Status verifyZipEnvelope(const Context& ctx, const fs::path& archive) {
  // Frees the reader on every way out of the function, the early returns included.
  struct Reader {
    ::archive* a = archive_read_new();
    ~Reader() {
      if (a != nullptr) archive_read_free(a);
    }
  } r;
  auto notZip = [](const Error& cause) {
    return fail(withText("downloaded Nexus file is not a readable ZIP archive: ", cause));
  };
  if (r.a == nullptr) return notZip(Error("cannot allocate an archive reader"));
  // The seekable reader takes the entries from the central directory.
  archive_read_support_format_zip_seekable(r.a);
  if (openArchiveFile(r.a, archive) != ARCHIVE_OK) return notZip(archiveError(r.a, "cannot open"));
  for (;;) {
    if (auto st = ctx.check(); !st) return st;
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; a mere warning still delivers an entry that can be
    // looked at.
    if (rc < ARCHIVE_WARN) return notZip(archiveError(r.a, "cannot read the archive directory"));
    const char* name = archive_entry_pathname(e);
    // A folder may be marked by its trailing slash alone, so the type is not enough. The name can
    // be null, and such an entry counts as a file unless its type says folder.
    const bool folder =
        archive_entry_filetype(e) == AE_IFDIR || (name != nullptr && std::string_view(name).ends_with('/'));
    // One file is enough. This shows that the directory can be read up to that entry, not that the
    // contents unpack.
    if (!folder) return {};
  }
  return fail(Error("downloaded Nexus ZIP contains no files"));
}

// ---- Hand-off ----------------------------------------------------------------------

std::string nexusArchiveContentType(std::string_view fileName) {
  const std::string ext = lowerExtension(fileName);
  if (ext == ".7z") return "application/x-7z-compressed";
  if (ext == ".rar") return "application/vnd.rar";
  // Anything other than .7z and .rar is sent as ZIP, a name without an extension too.
  return "application/zip";
}

std::string nexusArchiveUploadPath(const NexusArchivePermit& permit) {
  std::string path = "/api/mods/" + escapePathSegment(permit.canonicalID) + "/browser-relay";
  // A blank version is left out of the query. Trimming serves just this test, and the value is
  // sent as it stands: "1.6 beta" becomes "1.6+beta", while a real plus sign becomes %2B, so the
  // two stay distinct.
  if (!trimSpace(permit.gameVersion).empty()) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    path += "?gameVersion=" + boost::urls::encode(permit.gameVersion, boost::urls::unreserved_chars, opts);
  }
  return path;
}

Result<std::string> uploadNexusArchive(const Context& ctx, std::string_view origin, const fs::path& archive,
                                       const ByteProgress& progress, const NexusArchivePermit& permit) {
  auto file = platform::File::openRead(archive);
  if (!file) return fail(withText("verified Nexus archive could not be reopened for upload: ", file.error()));
  auto url = trustedServiceTarget(origin, nexusArchiveUploadPath(permit));
  if (!url) return fail(url.error());
  file->adviseSequential();

  // Progress counts the bytes handed over for sending, not bytes the service has confirmed.
  NexusProgressReader reader([&](char* buf, size_t size) { return file->read(buf, size); }, permit.sizeBytes, 0,
                             progress);
  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers.set("Content-Type", nexusArchiveContentType(permit.fileName));
  req.headers.set("X-Cindervale-Action", "import-browser-relay");
  // Escaped because a header value cannot carry every character that a file name may hold.
  req.headers.set("X-Cindervale-File-Name", escapePathSegment(permit.fileName));
  req.headers.set(kArchiveTicketHeader, permit.ticket);
  req.bodySource = [&](char* buf, size_t size) { return reader.read(buf, size); };
  // The length comes from the permit and not from the file, so the file must hold exactly that
  // many bytes.
  req.bodyLength = permit.sizeBytes;

  static const Error overLimit("Cindervale archive upload response exceeded the local safety limit");
  bool answered = false;
  LimitedBody body;
  auto sent = sendAndRead(
      uploadClient(), ctx, req,
      [&](const HttpResponse&) {
        answered = true;
        return kUploadReplyLimit;
      },
      body);
  (void)file->close();
  // The order separates three cases: no reply at all, a reply over the limit, and a reply that
  // broke off. Testing the limit before the broken reply gives an oversized one its own message
  // even if sending failed too.
  if (!sent && !answered) return fail(withText("Cindervale archive upload failed: ", sent.error()));
  if (body.truncated) return fail(overLimit);
  // The reply began and then broke off (a dropped connection, a cancel).
  if (!sent) return fail(withText("Cindervale archive upload reply could not be read: ", sent.error()));
  // 202 means that the job was taken on, not that the archive passed; that is learned by polling.
  if (sent->status != 202) {
    return fail(serviceProblem(sent->status, body.data, "Cindervale archive upload was not accepted"));
  }
  UploadReply reply;
  // A reply that parses but has an id of another length is refused too, so a missing id does not
  // go on to the polling step.
  if (auto st = json::decodeFirst(body.data, reply); !st || reply.job.id.size() != kArchiveJobIDLength) {
    return fail(Error("Cindervale returned an invalid archive preparation job"));
  }
  return reply.job.id;
}

Status waitForCompanionPreparation(const Context& ctx, const Seams& seams, std::string_view origin,
                                   std::string_view ticket, std::string_view jobID,
                                   const std::function<void(const std::string&, const std::string&)>& report) {
  const std::string path = "/api/mods/companion/archive-jobs/" + escapePathSegment(jobID);
  HttpHeaders headers;
  headers.set(kArchiveTicketHeader, std::string(ticket));
  // There is no limit on the number of rounds. The loop ends on a final state, a cancel, a failed
  // wait or the first status request that fails, which is not retried.
  for (;;) {
    if (auto st = ctx.check(); !st) return st;
    auto reply = ownerServiceRequest(ctx, origin, "GET", path, headers, "");
    if (!reply) return fail(reply.error());
    if (reply->status != 200) {
      return fail(serviceProblem(reply->status, reply->body, "Cindervale archive inspection status could not be read"));
    }
    PreparationStatus status;
    if (auto st = json::decodeFirst(reply->body, status); !st) {
      return fail(Error("Cindervale returned an invalid archive inspection status"));
    }
    if (status.state == "succeeded") return {};
    if (status.state == "failed" || status.state == "rejected") {
      // An error text of nothing but spaces would give the owner no reason, so the fixed text
      // below takes its place.
      if (!trimSpace(status.error).empty()) return fail(Error(status.error));
      return fail(Error("Cindervale rejected the provider archive during quarantine"));
    }
    // Any other state, an unknown one included, counts as still in progress and is asked for again
    // after the pause.
    if (report) {
      report(status.stage, status.state == "queued"
                               ? "Archive is secured and waiting for the isolated inspection worker…"
                               : "Inspecting archive paths, manifests, hashes, and staging safety…");
    }
    if (auto st = seams.waitFor(ctx, kPreparationPollInterval); !st) return st;
  }
}

}  // namespace cv::owner
