#include <gtest/gtest.h>

#include <chrono>

#include "owner/archive_transfer.h"
#include "platform/utf8.h"
#include "support/fake_service.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv::owner {
namespace {

namespace fs = std::filesystem;

// A complete archive already at the final path: the transfer skips the
// download and goes straight to verification, which decides its fate.
TEST(NexusArchiveWorker, OnlyAFinishedCheckThatFailsDeletesTheCompleteArchive) {
  const std::string zip = test::ZipBuilder().file("Mods/A/ModInfo.xml", "<xml/>").build();
  struct Case {
    const char* name;
    std::string bytes;
    bool cancelled;
    bool kept;
    const char* state;
  };
  const std::vector<Case> cases = {
      // A cancel (or closing the program) during "verifying" is no mismatch.
      {"cancelled while verifying", zip, true, true, "cancelled"},
      {"cancelled even when the bytes are wrong", std::string(zip.size(), 'x'), true, true, "cancelled"},
      // A check that ran to the end and found the bytes wrong deletes them.
      {"not an archive", std::string(zip.size(), 'x'), false, false, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    NexusArchiveJob job;
    job.dataDir = data.path();
    job.origin = "http://127.0.0.1:9";  // never reached: nothing gets past verification here
    job.projectID = 7;
    job.permit.fileID = 9;
    job.permit.fileName = "mod.zip";
    job.permit.sizeBytes = static_cast<int64_t>(c.bytes.size());
    const fs::path archive = nexusArchiveCacheDir(data.path(), 7, 9) / "mod.zip";
    fs::create_directories(archive.parent_path());
    test::writeText(archive, c.bytes);

    Context ctx = Context::background().withCancel();
    if (c.cancelled) ctx.cancel();
    NexusArchiveStatus status = startingNexusArchiveStatus();
    runNexusArchive(ctx, Seams{}, job, [&](const NexusArchiveEvent& e) { applyNexusArchiveEvent(status, e); });

    EXPECT_EQ(nexusArchiveStateName(status.state), c.state);
    EXPECT_EQ(nexusArchiveStageName(status.stage), "verifying");
    EXPECT_EQ(fs::exists(archive), c.kept);
    if (c.kept) {
      EXPECT_EQ(test::readText(archive), c.bytes);
    }
  }
}

// The permit's file name is UTF-8 text; the cached archive is the file of
// that name, and its extension picks the check of the archive's structure.
TEST(NexusArchiveWorker, ANonAsciiFileNameNamesTheCachedArchive) {
  const std::string name = "R\xC3\xBCstung \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\x89.zip";
  const std::string zip = test::ZipBuilder().file("Mods/A/ModInfo.xml", "<xml/>").build();
  test::TempDir data;
  NexusArchiveJob job;
  job.dataDir = data.path();
  job.origin = "http://127.0.0.1:9";  // the upload after the check finds nobody
  job.projectID = 7;
  job.permit.fileID = 9;
  job.permit.fileName = name;
  job.permit.sizeBytes = static_cast<int64_t>(zip.size());
  const fs::path archive = nexusArchiveCacheDir(data.path(), 7, 9) / pathFromText(name);
  fs::create_directories(archive.parent_path());
  test::writeText(archive, zip);

  NexusArchiveStatus status = startingNexusArchiveStatus();
  runNexusArchive(Context::background(), Seams{}, job,
                  [&](const NexusArchiveEvent& e) { applyNexusArchiveEvent(status, e); });

  // Verified without a download (nothing listens for links), then the upload failed.
  EXPECT_EQ(nexusArchiveStateName(status.state), "failed");
  EXPECT_EQ(nexusArchiveStageName(status.stage), "uploading") << status.message;
  EXPECT_EQ(status.archiveSha256.size(), 64u);
  EXPECT_TRUE(fs::exists(archive));
}

// A link request that fails in transport quotes its URL; with a one-time
// website authorization that URL's query holds the key.
TEST(NexusArchiveWorker, AFailedLinkRequestKeepsTheSecretsOutOfEveryMessage) {
  std::string closed;
  {
    test::FakeService gone;
    closed = gone.url();
  }
  test::TempDir data;
  NexusArchiveJob job;
  job.dataDir = data.path();
  job.origin = "http://127.0.0.1:9";
  job.apiBase = closed + "/v1";
  job.apiKey = "owner-nexus-key-" + std::string(40, 'K');
  job.projectID = 2380;
  job.permit.fileID = 678;
  job.permit.fileName = "Mod Pack.7z";
  job.permit.sizeBytes = 4096;
  job.permit.ticket = "cvt_" + std::string(60, 'T');
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  job.authorization = NexusDownloadAuthorization{"Wk9aJ2x-OneTimeKey", now + 3600};

  Seams seams;
  int waits = 0;
  seams.wait = [&](const Context& c, Clock::duration) -> Status {
    ++waits;
    return c.check();
  };
  NexusArchiveStatus status = startingNexusArchiveStatus();
  std::string everything;
  runNexusArchive(Context::background(), seams, job, [&](const NexusArchiveEvent& e) {
    applyNexusArchiveEvent(status, e);
    everything += status.message + "\n" + status.providerPage + "\n";
  });

  EXPECT_EQ(waits, 7);
  EXPECT_EQ(nexusArchiveStateName(status.state), "failed");
  const std::string want =
      "Nexus archive download could not resume after 8 attempts: Nexus download authorization "
      "failed: Get \"" +
      closed + "/v1/games/7daystodie/mods/2380/files/678/download_link\": ";
  EXPECT_TRUE(status.message.starts_with(want)) << status.message;
  for (const std::string& secret : {job.authorization->key, std::string("expires="), job.apiKey, job.permit.ticket}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << everything;
  }
}

}  // namespace
}  // namespace cv::owner
