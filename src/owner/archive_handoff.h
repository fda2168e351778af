// The owner's hand-off of a Nexus archive to the service: a shallow local
// check (SHA-256 over every byte, the exact size, the format's outer
// envelope), the streamed upload with the secret archive ticket, and the
// wait for the service's quarantine inspection. Nothing is extracted here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/seams.h"
#include "owner/archive_state.h"

namespace cv::owner {

inline constexpr std::chrono::milliseconds kNexusProgressInterval{200};
inline constexpr int64_t kSevenZipNextHeaderMax = 64 << 20;
inline constexpr size_t kSevenZipChunk = 128 << 10;
inline constexpr int64_t kUploadReplyLimit = 1 << 20;
inline constexpr size_t kArchiveJobIDLength = 32;
inline constexpr std::chrono::milliseconds kPreparationPollInterval{1500};

inline constexpr const char* kArchiveTicketHeader = "X-Cindervale-Archive-Ticket";

// Called with a byte count (bytes done so far).
using ByteProgress = std::function<void(int64_t)>;

// A reading wrapper that reports how far a stream has come: after every read
// that returned bytes, `done` grows, and the callback hears of it when 200 ms
// have passed since the last report (or since the reader was made) or when
// `done` has reached `total`.
class NexusProgressReader {
 public:
  using Source = std::function<Result<size_t>(char* buf, size_t size)>;
  NexusProgressReader(Source reader, int64_t total, int64_t done, ByteProgress progress);

  Result<size_t> read(char* buf, size_t size);
  // Counts bytes that arrived some other way (a body pushed by the client).
  void add(size_t n);
  int64_t done() const { return done_; }

 private:
  Source reader_;
  int64_t total_;
  int64_t done_;
  ByteProgress progress_;
  Clock::time_point last_;
};

// Reads the archive once into a SHA-256 (1 MiB buffer, progress through
// `progress`), checks its exact size and the envelope of its format (by the
// extension, in any case) and returns the digest as 64 lower-case hex digits.
Result<std::string> verifyNexusArchive(const Context& ctx, const std::filesystem::path& archive, int64_t expectedSize,
                                       const ByteProgress& progress);
// The RAR 1.5-4.x or RAR 5 signature at the start of an archive of at least
// 9 bytes.
Status verifyRAREnvelope(const Context& ctx, const std::filesystem::path& archive, int64_t size);
// The 7z signature header: signature, start-header CRC, a next header of 1
// byte to 64 MiB inside the archive, and the next header's CRC.
Status verifySevenZipEnvelope(const Context& ctx, const std::filesystem::path& archive, int64_t size);
// A readable ZIP directory with at least one entry that is not a folder.
Status verifyZipEnvelope(const Context& ctx, const std::filesystem::path& archive);

// The upload's content type by the name's extension (in any case).
std::string nexusArchiveContentType(std::string_view fileName);
// "/api/mods/<canonical ID>/browser-relay", with "?gameVersion=..." when the
// permit's game version is not blank.
std::string nexusArchiveUploadPath(const NexusArchivePermit& permit);

// Streams the verified archive to the service with the permit's ticket
// (exact length, four headers of its own, no redirects, no overall time
// limit) and returns the service's preparation job ID.
Result<std::string> uploadNexusArchive(const Context& ctx, std::string_view origin,
                                       const std::filesystem::path& archive, const ByteProgress& progress,
                                       const NexusArchivePermit& permit);

// Polls the service's inspection of the job every 1.5 seconds (through
// `seams`) until it succeeds (success) or fails (its error). Each poll that
// is still under way reports the service's stage and a message.
Status waitForCompanionPreparation(
    const Context& ctx, const Seams& seams, std::string_view origin, std::string_view ticket, std::string_view jobID,
    const std::function<void(const std::string& stage, const std::string& message)>& report);

}  // namespace cv::owner
