/*
 * Checks the path from a server's manifest to active player mods: the game check, the artifact
 * rules, downloading and staging, reuse of a finished stage, and activation. The first tests call
 * single steps directly with small manifests. The later ones run the whole operation against a
 * fake service and a sandboxed game install, with launching turned off. A stage is built under the
 * blueprint's fingerprint plus ".partial" and ends up under the fingerprint itself, and the tests
 * look at both names. Progress reports serve both as results to check and as the point at which a
 * run is cancelled.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "prepare/pipeline.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A preparation that stops after activation and reports to `progress`.
PrepareOptions noLaunchOptions(ProgressFunc progress) {
  PrepareOptions o;
  o.progress = std::move(progress);
  o.noLaunch = true;
  return o;
}

// The path is the same for every case, so only the version and the build vary.
GameInstall install(std::string version, std::string build) {
  GameInstall g;
  g.path = "/games/7dtd";
  g.gameVersion = std::move(version);
  g.steamBuild = std::move(build);
  return g;
}

TEST(RequireGameCompatibility, FirstMatchingRowDecides) {
  // The blueprint's own values are examined for blanks, then the installed version, then the
  // installed build. Versions are compared without regard to letter case, and the blueprint's
  // values are trimmed, including Unicode blanks such as U+00A0 and U+3000. The installed build is
  // not trimmed: " 1" differs from "1", which is why that message shows two spaces.
  struct Case {
    std::string testedVersion, testedBuild, version, build, error;
  } cases[] = {
      {"", "1", "2.0", "1",
       "this server blueprint is still awaiting exact 7 Days to Die version and Steam-build verification"},
      {"2.0", "  ", "2.0", "1",
       "this server blueprint is still awaiting exact 7 Days to Die version and Steam-build verification"},
      {"2.0", "1", " ", "1",
       "Cindervale could not confirm your installed 7 Days to Die version yet; run the unmodded game once, close it, "
       "and "
       "refresh the launcher"},
      {"2.0", "1", "2.1", "1", "this server requires 7 Days to Die 2.0, but your installed game is 2.1"},
      {"2.0", "1", "2.0", "",
       "Cindervale could not confirm your installed Steam build; verify 7 Days to Die in Steam, then refresh the "
       "launcher"},
      {"2.0", "1", "2.0", " 1",
       "this server was verified on Steam build 1, but your installed game is build  1; update or select the matching "
       "7 "
       "Days to Die branch first"},
      {" Alpha 16.4 ", " 18221413 ", "alpha 16.4", "18221413", ""},
      {"\u00a0Alpha 16.4\u3000",
       "\u2003"
       "18221413\u00a0",
       "alpha 16.4", "18221413", ""},
      {"2.0\u00a0", "\u00a0", "2.0", "1",
       "this server blueprint is still awaiting exact 7 Days to Die version and Steam-build verification"},
      {"2.0", "1", "\u3000", "1",
       "Cindervale could not confirm your installed 7 Days to Die version yet; run the unmodded game once, close it, "
       "and "
       "refresh the launcher"},
  };
  for (const auto& c : cases) {
    auto st = requireGameCompatibility(c.testedVersion, c.testedBuild, install(c.version, c.build));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.testedVersion << "/" << c.version;
      EXPECT_EQ(st.error().message(), c.error);
      // Each refusal carries the same kind, so callers can recognise it without reading the text.
      EXPECT_EQ(errorKind(st.error()), ErrorKind::incompatibleGame);
    }
  }
}

// A valid artifact from which other tests change single fields. Its numbers depend on each other:
// 10 bytes in chunks of 4 need three hashes, for 4, 4 and 2 bytes. Changing the size or the chunk
// size without the list makes it invalid. The package digest is in capitals to show that either
// case is accepted.
ClientArtifact goodPackage() {
  ClientArtifact a;
  a.canonicalID = "AbcdefGhijklmnop";
  a.sha256 = std::string(64, 'a');
  a.packageSHA = std::string(64, 'B');
  a.sizeBytes = 10;
  a.packageChunkSize = 4;
  a.packageChunks = {std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
  a.packageURL = "/packages/x.zip";
  return a;
}

TEST(ValidClientArtifact, PackageRules) {
  EXPECT_TRUE(validClientArtifact(goodPackage()));
  // 53687091201 is 50 GiB plus one byte. IDs of 16 and 64 letters or digits pass, while 15
  // characters or a hyphen do not. Removing one hash leaves two where the 10 bytes need three.
  struct Case {
    const char* what;
    std::function<void(ClientArtifact&)> change;
    bool valid;
  } cases[] = {
      {"explicit package mode in capitals", [](auto& a) { a.deliveryMode = " PACKAGE "; }, true},
      {"64-character id", [](auto& a) { a.canonicalID = std::string(64, 'x'); }, true},
      {"15-character id", [](auto& a) { a.canonicalID = std::string(15, 'x'); }, false},
      {"id with a hyphen", [](auto& a) { a.canonicalID = "abcdefgh-ijklmnop"; }, false},
      {"bad identity digest", [](auto& a) { a.sha256 = "xyz"; }, false},
      {"bad package digest", [](auto& a) { a.packageSHA = std::string(63, 'a'); }, false},
      {"zero size", [](auto& a) { a.sizeBytes = 0; }, false},
      {"size over 50 GiB", [](auto& a) { a.sizeBytes = 53687091201; }, false},
      {"chunk count off", [](auto& a) { a.packageChunks.pop_back(); }, false},
      {"no url", [](auto& a) { a.packageURL.clear(); }, false},
      {"unknown mode", [](auto& a) { a.deliveryMode = "torrent"; }, false},
      {"provider without evidence", [](auto& a) { a.deliveryMode = "provider"; }, false},
  };
  for (const auto& c : cases) {
    // Starts from a fresh artifact each time, so one row's change cannot affect the next.
    ClientArtifact a = goodPackage();
    c.change(a);
    EXPECT_EQ(validClientArtifact(a), c.valid) << c.what;
  }
  EXPECT_EQ(normalizedDeliveryMode(" Provider\t"), "provider");
  // An unknown mode is normalized to "package", yet the table above refuses "torrent". Validation
  // therefore cannot rely on the normalized value alone.
  EXPECT_EQ(normalizedDeliveryMode("providers"), "package");
  EXPECT_EQ(normalizedDeliveryMode(""), "package");
}

// The artifacts are identical copies, which is enough for the count and pin checks. Tests that
// download pass 0 and add artifacts with real bytes behind them.
ServerManifest manifestWith(size_t artifacts, std::string fingerprint = std::string(64, 'a')) {
  ServerManifest m;
  m.server.tenantSlug = "tenant";
  m.server.serverSlug = "server";
  m.blueprint.manifestFingerprint = std::move(fingerprint);
  for (size_t i = 0; i < artifacts; ++i) m.clientArtifacts.push_back(goodPackage());
  return m;
}

TEST(EnsureStaged, RefusesBadManifestsBeforeAnyDownload) {
  TempDir data;
  test::FakeService svc;
  // The number of artifacts must be at least 1 and at most 200, so 201 and 0 are both refused. A
  // fingerprint needs 64 characters and all of them hex, so 63 letters "a" fail and so do 64
  // letters "g".
  struct Case {
    ServerManifest m;
    std::string error;
  } cases[] = {
      {manifestWith(1, std::string(63, 'a')), "server sent an invalid blueprint fingerprint"},
      {manifestWith(1, std::string(64, 'g')), "server sent an invalid blueprint fingerprint"},
      {manifestWith(201), "server sent an invalid number of pinned player artifacts"},
      {manifestWith(0), "server sent an invalid number of pinned player artifacts"},
  };
  for (auto& c : cases) {
    auto r = ensureStagedWithProviderResolver(Context::background(), {}, data.path(), svc.url(), c.m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The second artifact is the bad one, so a check that stopped after the first would let this
  // manifest through.
  ServerManifest invalid = manifestWith(2);
  invalid.clientArtifacts[1].packageURL.clear();
  EXPECT_EQ(
      ensureStagedWithProviderResolver(Context::background(), {}, data.path(), svc.url(), invalid).error().message(),
      "server sent an invalid pinned player artifact");

  // Three artifacts of 50 GiB each pass one by one but not together.
  ServerManifest huge = manifestWith(3);
  // Size, chunk size and hash count have to agree for the artifacts to be valid one by one:
  // 53687091200 bytes in chunks of 536870912 make exactly 100. Together they come to 150 GiB,
  // which only the check of the sum can refuse.
  for (auto& a : huge.clientArtifacts) {
    a.sizeBytes = 53687091200;
    a.packageChunkSize = 536870912;
    a.packageChunks.assign(100, std::string(64, 'c'));
  }
  EXPECT_EQ(ensureStagedWithProviderResolver(Context::background(), {}, data.path(), svc.url(), huge).error().message(),
            "the verified blueprint exceeds the 100 GiB player-package safety limit");
  // Holds for all the refusals above: nothing was requested and no staging folder was made.
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(fs::exists(data.path() / "staged"));
}

TEST(StagedFolders, ReuseRulesAndFolderChecks) {
  TempDir data;
  ServerManifest m = manifestWith(1);
  fs::path stage = data.path() / "stage";
  // Beta is written before Alpha, so the sorted result expected below cannot come from the order
  // of creation. The loose file must not be listed as a mod folder.
  test::writeText(stage / "Mods" / "Beta" / "ModInfo.xml", "<xml/>");
  test::writeText(stage / "Mods" / "Alpha" / "ModInfo.xml", "<xml/>");
  test::writeText(stage / "Mods" / "loose-file.txt", "x");
  fs::create_directories(stage / "Mods" / "a..b");  // unsafe names are ignored

  auto missing = cachedStagedFolders(stage, m);
  ASSERT_FALSE(missing);  // no manifest.json: rebuild
  test::writeText(stage / "manifest.json", "{not json");
  EXPECT_FALSE(cachedStagedFolders(stage, m));

  // The stage is reusable only with the manifest it was built from beside it. An absent or
  // unreadable one is an error that tells the caller to rebuild.
  ASSERT_TRUE(writeJSONAtomic(stage / "manifest.json", m));
  auto folders = cachedStagedFolders(stage, m);
  ASSERT_TRUE(folders) << folders.error().message();
  EXPECT_EQ(*folders, (std::vector<std::string>{"Alpha", "Beta"}));

  // The files on disk stay the same and only the wanted manifest changes. A different server or
  // fingerprint means another blueprint, while a different count, digest or delivery mode means
  // different pins.
  struct Case {
    std::function<void(ServerManifest&)> change;
    std::string error;
  } cases[] = {
      {[](auto& x) { x.server.serverSlug = "other"; }, "cached stage belongs to another blueprint"},
      {[](auto& x) { x.blueprint.manifestFingerprint = std::string(64, 'b'); },
       "cached stage belongs to another blueprint"},
      {[](auto& x) { x.clientArtifacts.push_back(goodPackage()); }, "cached stage has different artifact pins"},
      {[](auto& x) { x.clientArtifacts[0].sha256 = std::string(64, 'c'); }, "cached stage has different artifact pins"},
      {[](auto& x) { x.clientArtifacts[0].deliveryMode = "provider"; }, "cached stage has different artifact pins"},
  };
  for (const auto& c : cases) {
    ServerManifest current = m;
    c.change(current);
    auto r = cachedStagedFolders(stage, current);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Letter case of the pins does not matter.
  ServerManifest upper = m;
  upper.blueprint.manifestFingerprint = std::string(64, 'A');
  upper.clientArtifacts[0].sha256 = std::string(64, 'A');
  EXPECT_TRUE(cachedStagedFolders(stage, upper));

  // From here on the stage itself is damaged, so these checks have to come after those that reuse
  // it.
  fs::remove(stage / "Mods" / "Beta" / "ModInfo.xml");
  EXPECT_EQ(stagedFolders(stage, m).error().message(), "staged mod Beta has no ModInfo.xml");
  fs::remove_all(stage / "Mods");
  fs::create_directories(stage / "Mods");
  EXPECT_EQ(stagedFolders(stage, m).error().message(), "the verified blueprint has no staged client mod folders");
  // The folder is still empty, but a manifest without artifacts expects no mods, so this is not an
  // error.
  EXPECT_TRUE(stagedFolders(stage, manifestWith(0)));
}

// A chain of folders under `at` whose full path passes the system's path
// limit: a removal by full paths cannot reach its deepest entries (as deep
// mod trees are out of reach on Windows without the long-path form).
class TooDeepTree {
 public:
  // Each folder is made and opened relative to its parent's descriptor, so the full path is never
  // handed to the system and its length limit does not apply. Only the current level stays open,
  // and the loop ends early if an open fails.
  explicit TooDeepTree(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; fd >= 0 && i < kDepth; ++i) {
      EXPECT_EQ(::mkdirat(fd, kName.c_str(), 0755), 0);
      const int next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  // Opens each level from the top, then removes folders from the deepest up, since a folder must
  // be empty before it can go. The list holds up to 25 descriptors: the starting folder and 24
  // levels. If an open fails, the descent stops there and only the levels that were reached are
  // removed. The starting folder itself stays for its owner to delete.
  ~TooDeepTree() {
    std::vector<int> fds{::open(at_.c_str(), O_RDONLY | O_DIRECTORY)};
    while (fds.back() >= 0 && static_cast<int>(fds.size()) <= kDepth) {
      fds.push_back(::openat(fds.back(), kName.c_str(), O_RDONLY | O_DIRECTORY));
    }
    for (size_t i = fds.size() - 1; i > 0; --i) {
      if (fds[i] >= 0) ::close(fds[i]);
      if (fds[i - 1] >= 0) ::unlinkat(fds[i - 1], kName.c_str(), AT_REMOVEDIR);
    }
    if (fds[0] >= 0) ::close(fds[0]);
  }

 private:
  // 24 levels of 200 characters and a slash each come to 4824 bytes, past Linux's path limit of
  // 4096. A single name stays below the limit of 255, so each folder can still be created.
  static constexpr int kDepth = 24;
  inline static const std::string kName = std::string(200, 'd');
  fs::path at_;
};

// A stage tree that cannot be deleted is reported, not passed over: an old
// stage under construction before anything is downloaded, a previous stage
// before the new one takes its place.
TEST(EnsureStaged, AStageTreeThatCannotBeRemovedIsReported) {
  const std::string fingerprint(64, 'f');
  struct Case {
    const char* name;
    // The name decides when the tree gets in the way. The ".partial" folder has to be cleared
    // before building, so nothing is requested; the finished name matters only when the new stage
    // is moved in, after the download.
    std::string leftover;
    std::string error;
    bool downloads;
  } cases[] = {
      {"unfinished stage", fingerprint + ".partial", "remove the unfinished stage: ", false},
      {"previous stage", fingerprint, "replace the previous stage: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    test::FakeService svc;
    test::PackageSpec recipe;
    recipe.folders = {"Fresh"};
    const std::string bytes = test::packageZip(recipe).build();
    test::PackageHost host(svc, "/p/fresh.zip", bytes);
    ServerManifest m = manifestWith(0, fingerprint);
    m.clientArtifacts.push_back(test::packageArtifact(bytes, recipe, 4096, "/p/fresh.zip"));
    const fs::path staged = data.path() / "staged";
    // Must be declared after the temporary folder: locals are destroyed in reverse order, so the
    // deep tree is taken down before the sandbox is deleted. It holds no manifest.json, so it
    // cannot be reused as a finished stage.
    TooDeepTree deep(staged / c.leftover / "Mods" / "Old");

    auto r = ensureStagedWithProviderResolver(Context::background(), {}, data.path(), svc.url(), m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // The system error is taken out of the wrapped one. Its code shows that the deep tree caused
    // the failure, not some other fault during the build.
    const auto* cause = r.error().as<SystemError>();
    ASSERT_NE(cause, nullptr) << r.error().message();
    EXPECT_EQ(cause->code, std::errc::filename_too_long);
    EXPECT_EQ(host.requestCount() > 0, c.downloads);
    // The tree that could not go stays for the next build to retry.
    EXPECT_TRUE(fs::exists(staged / c.leftover / "Mods" / "Old"));
  }
}

// The whole operation in this process, for its progress reports.
class PipelineProgress : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every one gets a sandbox and a game install of its
  // own.
  void SetUp() override {
    env.userFoldersIn(dir.path());
    game = test::makeGameInstall(dir.path(), dir.path() / "appdata");
  }

  test::ScopedEnv env;
  TempDir dir;
  test::GameFixture game;
};

TEST_F(PipelineProgress, ReportsEveryStageWithItemAndOverallFields) {
  test::FakeService svc;
  // Held by pointer so that a growing vector does not move a host, and kept until the end of the
  // test because downloads need them.
  std::vector<std::unique_ptr<test::PackageHost>> hosts;
  ServerManifest m = manifestWith(0, std::string(64, 'd'));
  m.server.connectAddress = "10.0.0.1:26900";
  m.server.name = "Progress";
  m.blueprint.name = "Set";
  // The version and build have to match those of the sandboxed install, or the run would stop at
  // the game check.
  m.blueprint.testedGameVersion = "2.0";
  m.blueprint.testedGameBuildID = "18221413";
  for (int i = 0; i < 2; ++i) {
    test::PackageSpec recipe;
    recipe.canonicalID = "ProgressModule000" + std::to_string(i);
    recipe.displayName = "Mod " + std::to_string(i);
    recipe.folders = {"Folder" + std::to_string(i)};
    std::string bytes = test::packageZip(recipe).build();
    std::string path = "/p/" + std::to_string(i) + ".zip";
    hosts.push_back(std::make_unique<test::PackageHost>(svc, path, bytes));
    m.clientArtifacts.push_back(test::packageArtifact(bytes, recipe, 4096, path));
  }
  // Encodes the manifest as it stands now, so it must follow the loop that adds the artifacts.
  svc.reply("/api/player-servers/tenant/server", 200, json::encode(m));
  const int64_t size0 = m.clientArtifacts[0].sizeBytes, size1 = m.clientArtifacts[1].sizeBytes;
  const int64_t total = size0 + size1;

  Config config;
  config.gameDir = game.gameDir.string();
  std::vector<ProgressUpdate> reports;
  const ProgressFunc collect = [&](const ProgressUpdate& u) { reports.push_back(u); };
  // Clears the reports but keeps the same configuration and data folder, so a second call finds
  // the stage left by the first.
  auto run = [&] {
    reports.clear();
    return connectWithProgressAndProviderResolver(Context::background(), noLaunchOptions(collect), dir.path() / "data",
                                                  config, svc.url(), "tenant", "server");
  };
  auto st = run();
  ASSERT_TRUE(st) << st.error().message();

  std::vector<std::string> stages;
  // Reports that repeat the previous stage are folded into one, so the number of reports within a
  // stage does not matter.
  for (const auto& r : reports) {
    std::string name(stageName(r.stage));
    if (stages.empty() || stages.back() != name) stages.push_back(name);
  }
  // Four stages are compared at the front and three at the back. At least eight guarantees that
  // the two ranges do not overlap and that something lies between them.
  ASSERT_GE(stages.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 4),
            (std::vector<std::string>{"checking_game", "checking_server", "preparing", "package"}));
  EXPECT_EQ(std::vector<std::string>(stages.end() - 3, stages.end()),
            (std::vector<std::string>{"checking_activation_space", "activating", "ready"}));
  EXPECT_EQ(reports.back().message, "Verified player mods are active. Steam was not started.");
  // Indexes the unfolded list, so it also requires that the first two stages report once each.
  EXPECT_EQ(reports[2].message, "Preparing Set for 7DTD 2.0…");

  bool sawSecondExtract = false;
  for (const auto& r : reports) {
    if (r.stage == Stage::Package || r.stage == Stage::Extracting || r.stage == Stage::CheckingExtractSpace ||
        r.stage == Stage::Downloading) {
      EXPECT_EQ(r.itemCount, 2) << stageName(r.stage);
      EXPECT_EQ(r.overallBytesTotal, total) << stageName(r.stage);
      // The item index counts from 1 and the display names from 0, so item 2 is "Mod 1".
      EXPECT_EQ(r.itemName, "Mod " + std::to_string(r.itemIndex - 1));
      EXPECT_EQ(r.bytesTotal, r.itemIndex == 1 ? size0 : size1) << stageName(r.stage);
      EXPECT_LE(r.overallBytesDone, total);
    }
    // By the time the second package is extracted both have been downloaded, so the overall count
    // is already at the total. Extraction adds no bytes to it.
    if (r.stage == Stage::Extracting && r.itemIndex == 2) {
      sawSecondExtract = true;
      EXPECT_EQ(r.message, "Extracting and checking Mod 1…");
      EXPECT_EQ(r.overallBytesDone, total);
      EXPECT_EQ(r.bytesDone, size1);
    }
    // At the start of the second package only the first one counts as done.
    if (r.stage == Stage::Package && r.itemIndex == 2) {
      EXPECT_EQ(r.message, "Preparing Mod 1 (2 of 2)…");
      EXPECT_EQ(r.overallBytesDone, size0);
    }
  }
  EXPECT_TRUE(sawSecondExtract);

  // The second run is served from the stage.
  ASSERT_TRUE(run());
  bool cached = false;
  for (const auto& r : reports) cached |= r.stage == Stage::Cached;
  EXPECT_TRUE(cached);
  EXPECT_EQ(reports.back().stage, Stage::Ready);

  // A cancelled context stops before anything happens.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // This call does not go through run(), so the reports of the previous run have to be cleared
  // here for the check on an empty list to mean anything.
  reports.clear();
  auto stopped = connectWithProgressAndProviderResolver(cancelled, noLaunchOptions(collect), dir.path() / "data",
                                                        config, svc.url(), "tenant", "server");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errCanceled()));
  EXPECT_TRUE(reports.empty());
}

// Cancelled while the second package is being extracted: the stage under
// construction is gone, no stage is left for the blueprint, both verified
// packages stay for the next attempt and the game's Mods folder is untouched.
TEST_F(PipelineProgress, CancellingDuringExtractionLeavesNoStage) {
  test::FakeService svc;
  std::vector<std::unique_ptr<test::PackageHost>> hosts;
  const std::string fingerprint(64, 'e');
  ServerManifest m = manifestWith(0, fingerprint);
  m.server.connectAddress = "10.0.0.1:26900";
  m.blueprint.testedGameVersion = "2.0";
  m.blueprint.testedGameBuildID = "18221413";
  for (int i = 0; i < 2; ++i) {
    test::PackageSpec recipe;
    recipe.canonicalID = "CancelModule0000" + std::to_string(i);
    recipe.displayName = "Mod " + std::to_string(i);
    recipe.folders = {"Folder" + std::to_string(i)};
    std::string bytes = test::packageZip(recipe).build();
    std::string path = "/c/" + std::to_string(i) + ".zip";
    hosts.push_back(std::make_unique<test::PackageHost>(svc, path, bytes));
    m.clientArtifacts.push_back(test::packageArtifact(bytes, recipe, 4096, path));
  }
  svc.reply("/api/player-servers/tenant/server", 200, json::encode(m));
  Config config;
  config.gameDir = game.gameDir.string();
  // Taken before the run, as the reference for showing that the Mods folder did not change.
  const auto modsBefore = test::snapshotTree(game.gameDir / "Mods");

  // The callback cancels the same context the run was given, from inside a progress report. The
  // cancellation therefore always lands at the second package's extraction and does not depend on
  // timing.
  const Context ctx = Context::background().withCancel();
  const ProgressFunc cancelAtSecondExtract = [&](const ProgressUpdate& u) {
    if (u.stage == Stage::Extracting && u.itemIndex == 2) ctx.cancel();
  };
  const fs::path data = dir.path() / "data";
  auto st = connectWithProgressAndProviderResolver(ctx, noLaunchOptions(cancelAtSecondExtract), data, config, svc.url(),
                                                   "tenant", "server");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
  EXPECT_FALSE(fs::exists(data / "staged" / fingerprint));
  EXPECT_FALSE(fs::exists(data / "staged" / (fingerprint + ".partial")));
  // Downloads are kept under their digest, apart from the stage, so a cancelled build does not
  // take them along.
  for (const auto& a : m.clientArtifacts) {
    EXPECT_TRUE(fs::exists(data / "packages" / (a.sha256 + ".zip"))) << a.displayName;
  }
  EXPECT_EQ(test::snapshotTree(game.gameDir / "Mods"), modsBefore);
  EXPECT_FALSE(config.active);
}

TEST_F(PipelineProgress, ConnectAddressRule) {
  test::FakeService svc;
  // The manifest lists no artifacts. Staging would refuse that, so the accepted rows also show
  // that a run without player mods completes without it.
  ServerManifest m = manifestWith(0, std::string(64, 'd'));
  m.blueprint.testedGameVersion = "2.0";
  m.blueprint.testedGameBuildID = "18221413";
  Config config;
  config.gameDir = game.gameDir.string();
  // A length of 255 passes and 256 does not, and two characters are too few. Slashes, backslashes
  // and line breaks are refused wherever they stand.
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {{"192.0.2.10:26900", true},     {"ab", false},          {std::string(255, 'h'), true},
               {std::string(256, 'h'), false}, {"host/path:1", false}, {"host\\x:1", false},
               {"host\r\n:1", false}};
  for (const auto& c : cases) {
    m.server.connectAddress = c.address;
    // Registered anew in each round, because the reply holds the manifest text as it was when
    // encoded.
    svc.reply("/api/player-servers/tenant/server", 200, json::encode(m));
    // Passing no progress function is allowed, so the run must cope with an empty one.
    auto st = connectWithProgressAndProviderResolver(Context::background(), noLaunchOptions(nullptr),
                                                     dir.path() / "data", config, svc.url(), "tenant", "server");
    if (c.ok) {
      EXPECT_TRUE(st) << c.address << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.address;
      EXPECT_EQ(st.error().message(), "the selected server has an invalid connect address");
    }
  }
}

}  // namespace
}  // namespace cv
