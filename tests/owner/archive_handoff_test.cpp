/*
 * Exercises what happens to a provider archive once it is on disk: its digest, size and format are
 * checked, it is streamed to the service, and the resulting job is polled until the service
 * decides. Damaged 7z samples are made by editing a real archive with the byte helpers and, where
 * the edit touches a sealed field, recomputing the start-header CRC so that a later check is the
 * one that fails. The upload yields a job id, which polling takes together with the ticket. The
 * route handlers share their replies and captured requests with the test body under a mutex.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <mutex>

#include "core/sha256.h"
#include "owner/archive_handoff.h"
#include "support/fake_service.h"
#include "support/provider_archives.h"
#include "support/raw_reply_server.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv::owner {
namespace {

const Context ctx = Context::background();

// Writes the low byte first, as 7z does: 0x01020304 is stored as 04 03 02 01. The string must
// already reach at + 4, since nothing is appended.
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Starts at the highest byte and shifts down to the lowest, undoing put64. The cast to unsigned
// char matters because a byte of 0x80 or more could otherwise be sign-extended and overwrite the
// bits above it.
uint64_t get64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The start-header CRC over bytes 12 to 31, written back.
void sealStartHeader(std::string& b) {
  // The 20 bytes hold the next header's offset, size and CRC. Call this after the last edit to
  // them, or the stored value is stale and the start-header check fails first.
  put32(b, 8, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(b.data() + 12), 20)));
}

// Each case damages one property of an otherwise plausible file and expects the message for that
// property. The later parts cover a wrong size, a missing file and cancellation.
TEST(NexusArchiveVerification, DigestSizeAndTheEnvelopeOfEachFormat) {
  test::TempDir dir;
  test::writeSevenZip(dir / "real.7z", {{"Mods/A/ModInfo.xml", "<xml/>"}, {"Mods/A/Config/blocks.xml", "<b/>"}});
  const std::string sevenZip = test::readBinary(dir / "real.7z");
  const uint64_t nextOffset = get64(sevenZip, 12);
  const uint64_t nextSize = get64(sevenZip, 20);
  // The next header must end exactly at the end of the file. The samples below rely on it, since
  // one byte more in the size field then points outside.
  ASSERT_EQ(32 + nextOffset + nextSize, sevenZip.size());

  std::string startFlipped = sevenZip;
  // Byte 13 lies in the range covered by the CRC and is left unsealed on purpose.
  startFlipped[13] = static_cast<char>(startFlipped[13] ^ 1);
  std::string pastEnd = sevenZip;
  // The header would now end one byte beyond the file. Resealing makes the bounds check, not the
  // CRC, refuse it.
  put64(pastEnd, 20, nextSize + 1);
  sealStartHeader(pastEnd);
  std::string noNext = sevenZip;
  put64(noNext, 20, 0);
  sealStartHeader(noNext);
  std::string hugeNext = sevenZip + std::string(64, '\0');
  // The claimed size is 67,108,865 bytes, one more than 64 MiB and far beyond the end of this
  // small file even with the 64 bytes added.
  put64(hugeNext, 20, (uint64_t{64} << 20) + 1);
  sealStartHeader(hugeNext);
  std::string nextFlipped = sevenZip;
  // Damages the first byte of the next header itself. It lies outside bytes 12 to 31, so the start
  // header stays valid and no resealing is needed.
  nextFlipped[32 + nextOffset] = static_cast<char>(nextFlipped[32 + nextOffset] ^ 1);
  std::string notSeven = sevenZip;
  notSeven[0] = 'X';

  const std::string rar5 = test::rar5Archive({{"Mods/A/ModInfo.xml", "<xml/>"}});
  const std::string rar4 = test::rar4Archive({{"Mods/A/ModInfo.xml", "<xml/>"}});
  // The explicit length keeps the final zero byte, which a plain C string would lose. The seventh
  // byte is 2, where RAR4 has 0 and RAR5 has 1.
  const std::string rarLike = std::string("\x52\x61\x72\x21\x1A\x07\x02\x00", 8) + "padding";

  const std::string shortSize = "downloaded Nexus archive is ";
  // The name matters as much as the bytes, because its extension selects the format check: valid
  // RAR5 bytes named mod.tar are refused. The error is compared as a prefix, since some messages
  // go on with details.
  struct Case {
    std::string name, bytes, error;  // error empty: passes
  } cases[] = {
      {"mod.zip", test::ZipBuilder().dir("Mods/").file("Mods/empty.txt", "").build(), ""},
      {"MOD.ZIP", test::ZipBuilder().file("ModInfo.xml", "<xml/>").build(), ""},
      {"dirs.zip", test::ZipBuilder().dir("Mods/").dir("Mods/A/").build(), "downloaded Nexus ZIP contains no files"},
      {"junk.zip", std::string(200, 'j'), "downloaded Nexus file is not a readable ZIP archive: "},
      {"mod.7z", sevenZip, ""},
      {"start.7z", startFlipped, "downloaded Nexus 7z start header failed its CRC check"},
      {"past.7z", pastEnd, "downloaded Nexus 7z next header is missing or outside the archive"},
      {"none.7z", noNext, "downloaded Nexus 7z next header is missing or outside the archive"},
      {"huge.7z", hugeNext, "downloaded Nexus 7z next header is missing or outside the archive"},
      {"next.7z", nextFlipped, "downloaded Nexus 7z next header failed its CRC check"},
      {"sig.7z", notSeven, "downloaded Nexus file does not have a 7z signature"},
      {"tiny.7z", sevenZip.substr(0, 31), "downloaded Nexus 7z archive is too short"},
      {"mod5.rar", rar5, ""},
      {"mod4.Rar", rar4, ""},
      {"bad.rar", rarLike, "downloaded Nexus file does not have a RAR4 or RAR5 signature"},
      {"eight.rar", rar5.substr(0, 8), "downloaded Nexus RAR archive is too short"},
      {"mod.tar", rar5, "downloaded Nexus file is not a supported ZIP, 7z, or RAR archive"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    test::writeBinary(path, c.bytes);
    int64_t last = -1;
    // The indexed size is the real one here, so the size check passes and the format decides.
    auto r = verifyNexusArchive(ctx, path, static_cast<int64_t>(c.bytes.size()), [&](int64_t n) { last = n; });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, sha256Hex(c.bytes)) << c.name;
      // A passing file must report its full length last. The starting value of -1 would show that
      // no report came at all.
      EXPECT_EQ(last, static_cast<int64_t>(c.bytes.size())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
    }
  }

  // The size is checked before the format: one byte short of the index.
  test::writeBinary(dir / "short.zip", "xyz");
  auto shortOne = verifyNexusArchive(ctx, dir / "short.zip", 4, nullptr);
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().message(), "downloaded Nexus archive is 3 bytes; the provider indexed 4");
  auto missing = verifyNexusArchive(ctx, dir / "gone.zip", 4, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("downloaded Nexus archive could not be opened: "));

  // A cancelled transfer stops the pass.
  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  // This file passed in the loop above and still lies in the directory, so cancellation is the
  // only reason for it to fail.
  auto stopped = verifyNexusArchive(cancelled, dir / "mod.7z", static_cast<int64_t>(sevenZip.size()), nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errCanceled()));
}

// Feeds the reader from memory in small pieces, so that many reads fall within one reporting
// interval.
TEST(NexusArchiveVerification, ProgressIsThrottledButEndsAtTheTotal) {
  std::vector<int64_t> reports;
  std::string data(5 << 20, 'x');
  size_t at = 0;
  NexusProgressReader reader(
      [&](char* buf, size_t size) -> Result<size_t> {
        // Gives at most 4096 bytes a call, making 1,280 reads of the 5 MiB, and then 0 to signal
        // the end.
        size_t n = std::min<size_t>(size, std::min<size_t>(4096, data.size() - at));
        std::copy_n(data.data() + at, n, buf);
        at += n;
        return n;
      },
      static_cast<int64_t>(data.size()) + 100, 100, [&](int64_t n) { reports.push_back(n); });
  char buf[65536];
  while (*reader.read(buf, sizeof buf) > 0) {
  }
  // About 1,300 reads in well under 200 ms: only the last one reports.
  ASSERT_FALSE(reports.empty());
  // The exact count depends on the clock, so a few reports are allowed for a slow machine.
  EXPECT_LE(reports.size(), 3u);
  // The reader was started at 100 bytes done, which count towards the total: 5,242,880 + 100 =
  // 5,242,980.
  EXPECT_EQ(reports.back(), static_cast<int64_t>(data.size()) + 100);
}

// A filled-in permit whose name and size vary by test. The ids agree with each other, and the
// space in the game version makes the upload path encode it.
NexusArchivePermit permit(std::string fileName, int64_t size) {
  NexusArchivePermit p;
  p.ticket = "cvt_" + std::string(60, 'T');
  p.canonicalID = "CvNexus2380f678A";
  p.projectID = 2380;
  p.fileID = 678;
  p.fileName = std::move(fileName);
  p.sizeBytes = size;
  p.gameVersion = "3.0 beta";
  return p;
}

// Sends one archive to a fake service and compares what arrived with what was on disk, then swaps
// the service's answer to go through the ways an upload can fail.
TEST(NexusArchiveHandOff, UploadStreamsTheArchiveWithFourHeadersOfItsOwn) {
  test::TempDir dir;
  test::FakeService service;
  const std::string bytes(3 << 20, 'z');
  // The name holds a literal %41, which would turn into A if it were sent without escaping. The
  // upper-case extension must still give the ZIP content type.
  test::writeBinary(dir / "Mod Pack %41.ZIP", bytes);
  // Guards the reply and the captured request, which the server's handler thread and the test body
  // both touch.
  std::mutex mu;
  std::string received;
  httplib::Headers headers;
  std::string query;
  int status = 202;
  std::string reply = R"({"job":{"id":"0123456789abcdef0123456789abcdef"}})";
  service.route("POST", "/api/mods/CvNexus2380f678A/browser-relay",
                [&](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lk(mu);
                  received = req.body;
                  headers = req.headers;
                  // An upload without a game version has no query, which is recorded as an empty
                  // string.
                  query = req.params.empty() ? "" : req.get_param_value("gameVersion");
                  res.status = status;
                  res.set_content(reply, "application/json");
                });
  std::vector<int64_t> progress;
  auto upload = [&](const NexusArchivePermit& p) {
    return uploadNexusArchive(
        ctx, service.url(), dir / "Mod Pack %41.ZIP", [&](int64_t n) { progress.push_back(n); }, p);
  };
  auto job = upload(permit("Mod Pack %41.ZIP", static_cast<int64_t>(bytes.size())));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(query, "3.0 beta");
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) {
    // The test server's HTTP library adds these four to the received headers itself, so they say
    // nothing about what the client sent.
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") names.push_back(k);
  }
  // Sorting makes the comparison independent of the order in which the headers are stored.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "X-Cindervale-Action",
                                             "X-Cindervale-Archive-Ticket", "X-Cindervale-File-Name"}));
  // A declared length shows that the body was not sent in chunks.
  EXPECT_EQ(headers.find("Content-Length")->second, std::to_string(bytes.size()));
  EXPECT_EQ(headers.find("Content-Type")->second, "application/zip");
  EXPECT_EQ(headers.find("X-Cindervale-Action")->second, "import-browser-relay");
  // The test server decodes header values once: "%41" arrived as "%2541".
  EXPECT_EQ(headers.find("X-Cindervale-File-Name")->second, "Mod Pack %41.ZIP");
  EXPECT_EQ(headers.find("X-Cindervale-Archive-Ticket")->second, "cvt_" + std::string(60, 'T'));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(nexusArchiveContentType("a.7z"), "application/x-7z-compressed");
  EXPECT_EQ(nexusArchiveContentType("a.RAR"), "application/vnd.rar");
  auto noVersion = permit("Mod Pack %41.ZIP", static_cast<int64_t>(bytes.size()));
  // A blank version counts as none, so the path ends without a query.
  noVersion.gameVersion = " ";
  EXPECT_EQ(nexusArchiveUploadPath(noVersion), "/api/mods/CvNexus2380f678A/browser-relay");

  // Refusals: the service's words, an invalid job, a redirect, the origin rule.
  auto error = [&](int s, std::string body) {
    {
      // The lock must be released before the upload starts. The handler takes the same mutex, and
      // holding it here would leave the request waiting for ever.
      std::lock_guard lk(mu);
      status = s;
      reply = std::move(body);
    }
    auto r = upload(permit("Mod Pack %41.ZIP", static_cast<int64_t>(bytes.size())));
    return r ? std::string("<ok>") : r.error().message();
  };
  // The job is valid, but only status 202 means accepted.
  EXPECT_EQ(error(200, R"({"job":{"id":"0123456789abcdef0123456789abcdef"}})"),
            "Cindervale archive upload was not accepted (200)");
  // The service's own words are used, with the surrounding spaces trimmed.
  EXPECT_EQ(error(413, R"({"error":" archive too large "})"), "archive too large");
  // This id has 31 hex digits where 32 are required.
  EXPECT_EQ(error(202, R"({"job":{"id":"0123456789abcdef0123456789abcde"}})"),
            "Cindervale returned an invalid archive preparation job");
  EXPECT_EQ(error(202, "[]"), "Cindervale returned an invalid archive preparation job");
  // One byte over 1 MiB is enough to be refused, even though the body is only spaces.
  EXPECT_EQ(error(202, std::string((1 << 20) + 1, ' ')),
            "Cindervale archive upload response exceeded the local safety limit");
  service.route("POST", "/api/mods/CvNexus2380f678A/browser-relay",
                [&](const httplib::Request&, httplib::Response& res) {
                  res.status = 307;
                  res.set_header("Location", "/elsewhere");
                });
  // The route now answers with the redirect, so the status and body passed here have no effect.
  auto redirected = error(202, "");
  EXPECT_TRUE(redirected.starts_with("Cindervale archive upload failed: ")) << redirected;
  EXPECT_TRUE(redirected.ends_with("Cindervale archive upload does not follow redirects")) << redirected;
  // A reply that breaks off after its headers is reported as such.
  test::writeBinary(dir / "small.zip", "0123456789");
  // The headers promise 200 bytes, but the connection closes after the seven of the unfinished
  // JSON.
  test::RawReplyServer dropped(
      "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 200\r\nConnection: close\r\n\r\n"
      "{\"job\":");
  auto broken = uploadNexusArchive(ctx, dropped.url(), dir / "small.zip", nullptr, permit("small.zip", 10));
  ASSERT_FALSE(broken);
  const std::string brokenText = broken.error().message();
  EXPECT_TRUE(brokenText.starts_with("Cindervale archive upload reply could not be read: Post \"" + dropped.url() +
                                     "/api/mods/CvNexus2380f678A/browser-relay\": unexpected EOF"))
      << brokenText;
  // A broken connection must not be mistaken for the oversized reply tested above.
  EXPECT_EQ(brokenText.find("exceeded the local safety limit"), std::string::npos) << brokenText;
  // The permit's size does not match the file, yet the address is what gets reported, so that
  // check comes first.
  EXPECT_EQ(uploadNexusArchive(ctx, "http://cindervale.example", dir / "Mod Pack %41.ZIP", nullptr,
                               permit("Mod Pack %41.ZIP", 1))
                .error()
                .message(),
            "the configured Cindervale address must use HTTPS");
}

// Plays scripted status replies to the polling loop and checks the messages, the pauses and the
// final result for each script.
TEST(NexusArchiveHandOff, QuarantinePollingReportsUntilTheServiceDecides) {
  test::FakeService service;
  const std::string job = "0123456789abcdef0123456789abcdef";
  std::mutex mu;
  std::vector<std::pair<int, std::string>> answers;
  std::vector<std::string> tickets;
  service.route("GET", "/api/mods/companion/archive-jobs/" + job,
                [&](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lk(mu);
                  tickets.push_back(req.get_header_value("X-Cindervale-Archive-Ticket"));
                  // Replies are used up from the front until one is left, and that one repeats for
                  // any further poll. The list must therefore never be empty when a request
                  // arrives.
                  auto [status, body] = answers.size() > 1 ? answers.front() : answers.back();
                  if (answers.size() > 1) answers.erase(answers.begin());
                  res.status = status;
                  res.set_content(body, "application/json");
                });
  std::vector<Clock::duration> waits;
  Seams seams;
  // Records the pause and returns success at once without looking at the context.
  seams.wait = [&](const Context&, Clock::duration d) -> Status {
    waits.push_back(d);
    return {};
  };
  auto run = [&](std::vector<std::pair<int, std::string>> replies, std::vector<std::string>* messages = nullptr) {
    {
      std::lock_guard lk(mu);
      answers = std::move(replies);
    }
    // Cleared for each run, so the recorded pauses belong to the latest script only.
    waits.clear();
    auto st = waitForCompanionPreparation(ctx, seams, service.url(), "cvt_secret", job,
                                          [&](const std::string& stage, const std::string& message) {
                                            if (messages) messages->push_back(stage + ": " + message);
                                          });
    return st ? std::string("<ok>") : st.error().message();
  };
  std::vector<std::string> messages;
  EXPECT_EQ(run({{200, R"({"state":"queued","stage":"queued"})"},
                 {200, R"({"state":"inspecting","stage":"paths"})"},
                 {200, R"({"state":"succeeded","stage":"ready"})"}},
                &messages),
            "<ok>");
  // The final succeeded state ends the loop without a message of its own.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"queued: Archive is secured and waiting for the isolated inspection worker…",
                                      "paths: Inspecting archive paths, manifests, hashes, and staging safety…"}));
  // One pause follows each undecided reply: two here, and none after the deciding one.
  EXPECT_EQ(waits, (std::vector<Clock::duration>{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)}));
  EXPECT_EQ(tickets.back(), "cvt_secret");

  // An error made of spaces counts as missing, so the general wording takes its place.
  EXPECT_EQ(run({{200, R"({"state":"rejected","error":"  "})"}}),
            "Cindervale rejected the provider archive during quarantine");
  EXPECT_EQ(run({{200, R"({"state":"failed","error":"ModInfo.xml is missing"})"}}), "ModInfo.xml is missing");
  EXPECT_EQ(run({{404, R"({})"}}), "Cindervale archive inspection status could not be read (404)");
  // The state must be a string; a number makes the whole status invalid.
  EXPECT_EQ(run({{200, R"({"state":7})"}}), "Cindervale returned an invalid archive inspection status");
  // Covers the last run alone: an invalid status ends polling at once and is not retried.
  EXPECT_TRUE(waits.empty());

  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  // The wait seam ignores the context, so the cancellation has to be noticed by the polling call
  // or its request.
  EXPECT_TRUE(
      waitForCompanionPreparation(cancelled, seams, service.url(), "t", job, nullptr).error().is(errCanceled()));
}

}  // namespace
}  // namespace cv::owner
