// A server update: only the artifacts whose pins changed are downloaded, the
// others are copied from the server's previous stage and checked file by
// file, and the previous stage goes once the new one is active.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "core/json.h"
#include "core/sha256.h"
#include "prepare/pipeline.h"
#include "prepare/stage_record.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// Parentheses matter here: they give 64 copies of the digit, while braces would give a string of
// two characters. Each value serves as a blueprint fingerprint and as the name of its stage
// folder.
const std::string kOldPrint(64, '1');
const std::string kNewPrint(64, '2');
const std::string kOtherPrint(64, '3');

// One player's computer: a game installation, a data folder and the service
// with its packages.
class UpdateWorld {
 public:
  // Each world gets its own root, so its data folder and stages start out empty; the appData
  // folder may be shared between worlds.
  UpdateWorld(const fs::path& root, const fs::path& appData)
      : root_(root), game_(test::makeGameInstall(root, appData)) {
    config.gameDir = game_.gameDir.string();
  }

  // Hosts a package of one mod folder; its artifact pins it.
  ClientArtifact package(const std::string& key, const std::string& folder, char identity) {
    test::PackageSpec recipe;
    // Only the first letter of the key enters the ID. C1 and C2 both become UpdateModuleCCCCC, so
    // C2 counts as a new version of C1, told apart by identity and folder.
    recipe.canonicalID = "UpdateModule" + std::string(5, key[0]);
    recipe.displayName = "Mod " + key;
    recipe.sha256 = std::string(64, identity);
    recipe.folders = {folder};
    const std::string bytes = test::packageZip(recipe).build();
    const std::string path = "/p/" + key + ".zip";
    // The host must outlive every connect that may fetch the package, so the map owns it. Using a
    // key again replaces its host.
    hosts[key] = std::make_unique<test::PackageHost>(svc, path, bytes);
    return test::packageArtifact(bytes, recipe, 4096, path);
  }

  // The artifacts keep the order given here, and with it their item numbers in the reports and
  // their positions in the stage record.
  ServerManifest manifest(const std::string& serverSlug, const std::string& fingerprint,
                          std::vector<ClientArtifact> artifacts) const {
    ServerManifest m;
    m.server = {"tenant", serverSlug, "Update", "", "10.0.0.1:26900"};
    m.blueprint.name = "Set";
    m.blueprint.testedGameVersion = "2.0";
    m.blueprint.testedGameBuildID = "18221413";
    m.blueprint.manifestFingerprint = fingerprint;
    m.clientArtifacts.assign(artifacts.begin(), artifacts.end());
    return m;
  }

  Status connect(const ServerManifest& m, const Context& ctx = Context::background(), ProgressFunc progress = {}) {
    // The reply is set again before each connect, so the same server address can serve a new
    // blueprint. An update is therefore just a second call with the same slug and another
    // fingerprint.
    svc.reply("/api/player-servers/tenant/" + m.server.serverSlug, 200, json::encode(m));
    PrepareOptions o;
    o.noLaunch = true;
    o.progress = std::move(progress);
    // config is shared by all connects of this world; it carries the active state from one call to
    // the next.
    return connectWithProgressAndProviderResolver(ctx, o, data(), config, svc.url(), "tenant", m.server.serverSlug);
  }

  // The packages that received a request since the last call.
  std::set<std::string> downloaded() {
    // Each call also moves the baseline. A host with one request is listed once; on the next call
    // 1 > 1 fails and it is left out. Call it after each connect whose downloads should not be
    // counted with the next one.
    std::set<std::string> out;
    for (const auto& [key, host] : hosts) {
      if (host->requestCount() > seen_[key]) out.insert(key);
      seen_[key] = host->requestCount();
    }
    return out;
  }

  std::set<std::string> stages() const {
    // The iterator throws if the staged folder does not exist, so this needs an earlier connect
    // that created it.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data() / "staged")) out.insert(e.path().filename().string());
    return out;
  }

  fs::path data() const { return root_ / "data"; }
  fs::path stage(const std::string& print) const { return data() / "staged" / print; }
  const test::GameFixture& game() const { return game_; }

  test::FakeService svc;
  // Declared after svc, so the hosts are destroyed before the service they were set up on.
  std::map<std::string, std::unique_ptr<test::PackageHost>> hosts;
  Config config;

 private:
  fs::path root_;
  test::GameFixture game_;
  // Request counts at the last call of downloaded(); a key not seen before starts at zero.
  std::map<std::string, size_t> seen_;
};

class StageReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    env.userFoldersIn(dir.path());
  }

  test::ScopedEnv env;
  test::TempDir dir;
};

TEST_F(StageReuse, AnUpdateDownloadsOnlyWhatChanged) {
  struct Case {
    const char* name;
    // Runs between the first connect and the update.
    std::function<void(UpdateWorld&)> before;
    // The exact set expected from the update. C2 is in every row because its pin is new; A or B
    // joins it only where the old stage can't supply that artifact.
    std::set<std::string> downloads;
    // Both flags default to false, so a row names them only when it leaves the plain path.
    bool cancel = false;
    bool otherServer = false;
  } cases[] = {
      {"one mod changed", [](UpdateWorld&) {}, {"C2"}},
      {"a staged file damaged on disk",
       [](UpdateWorld& w) {
         // Flipping one bit keeps the size, so only the digest can reveal the damage. One bad file
         // costs its own artifact a download, while B is still copied.
         const fs::path file = w.stage(kOldPrint) / "Mods/Alpha/Config/blocks.xml";
         std::string text = test::readText(file);
         text[3] ^= 1;  // same size, other bytes
         test::writeText(file, text);
       },
       {"A", "C2"}},
      {"a staged file missing",
       [](UpdateWorld& w) { fs::remove(w.stage(kOldPrint) / "Mods/Beta/Config/blocks.xml"); },
       {"B", "C2"}},
      {"a stage without the record",
       [](UpdateWorld& w) { fs::remove(w.stage(kOldPrint) / std::string(kStageRecordName)); },
       {"A", "B", "C2"}},
      {"the update cancelled", [](UpdateWorld&) {}, {"C2"}, true},
      {"another server's stage", [](UpdateWorld&) {}, {"C2"}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a fresh root, so no stage from an earlier case can be reused by
    // accident.
    UpdateWorld w(dir.path() / std::to_string(++n), dir.path() / "appdata");
    const ClientArtifact a = w.package("A", "Alpha", 'a');
    const ClientArtifact b = w.package("B", "Beta", 'b');
    const ClientArtifact c1 = w.package("C1", "Gamma", 'c');
    // C2 is hosted from the start but not in the first manifest, so the check of the first connect
    // also shows that nothing beyond the manifest is fetched.
    const ClientArtifact c2 = w.package("C2", "Gamma2", 'd');
    ASSERT_TRUE(w.connect(w.manifest("server", kOldPrint, {a, b, c1})));
    EXPECT_EQ(w.downloaded(), (std::set<std::string>{"A", "B", "C1"}));
    if (c.otherServer) {
      const ClientArtifact d = w.package("D", "Delta", 'e');
      ASSERT_TRUE(w.connect(w.manifest("other", kOtherPrint, {d})));
      // Preparing another server keeps the first one's stage.
      EXPECT_EQ(w.stages(), (std::set<std::string>{kOldPrint, kOtherPrint}));
      (void)w.downloaded();
    }
    c.before(w);
    // Taken after the case's own change and just before the update, as the state a cancelled
    // update must leave behind.
    const auto modsBefore = test::snapshotTree(w.game().modsDir);
    const std::optional<ActiveState> activeBefore = w.config.active;

    const Context ctx = Context::background().withCancel();
    std::vector<ProgressUpdate> reports;
    bool oldStageAtSwitch = false;
    auto st = w.connect(w.manifest("server", kNewPrint, {a, b, c2}), ctx, [&](const ProgressUpdate& u) {
      reports.push_back(u);
      // Looks at the disk at the moment of the switch: the old stage must still be there when
      // activation is reported, and its removal is checked after the connect.
      if (u.stage == Stage::Activating) oldStageAtSwitch = fs::exists(w.stage(kOldPrint));
      // Item 3 is C2, so the cancel comes after its download and after the items for A and B. That
      // is why this row still expects C2 among the downloads.
      if (c.cancel && u.stage == Stage::Extracting && u.itemIndex == 3) ctx.cancel();
    });
    EXPECT_EQ(w.downloaded(), c.downloads);

    if (c.cancel) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
      // A cancelled update must leave no trace: same game files, same active state, and no folder
      // for the unfinished stage.
      EXPECT_EQ(test::snapshotTree(w.game().modsDir), modsBefore);
      EXPECT_EQ(w.config.active, activeBefore);
      EXPECT_EQ(w.stages(), (std::set<std::string>{kOldPrint}));
      // The old stage still serves its blueprint without a download.
      ASSERT_TRUE(w.connect(w.manifest("server", kOldPrint, {a, b, c1})));
      EXPECT_TRUE(w.downloaded().empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(oldStageAtSwitch);
    // The game holds exactly the new set, byte for byte as packaged.
    const auto mods = test::snapshotTree(w.game().modsDir);
    std::set<std::string> folders;
    for (const auto& [path, text] : mods) {
      // "Alpha/Config/blocks.xml" counts as Alpha. A loose file without a slash counts under its
      // full name, so it would break the comparison too. Names starting with a dot are passed
      // over.
      if (!path.starts_with(".")) folders.insert(path.substr(0, path.find('/')));
    }
    EXPECT_EQ(folders, (std::set<std::string>{"Alpha", "Beta", "Gamma2"}));
    EXPECT_EQ(mods.at("Alpha/ModInfo.xml"), test::modInfoXML("Alpha"));
    EXPECT_EQ(mods.at("Alpha/Config/blocks.xml"), test::readText(w.stage(kNewPrint) / "Mods/Alpha/Config/blocks.xml"));
    EXPECT_EQ(mods.at("Beta/ModInfo.xml"), test::modInfoXML("Beta"));
    // Equality with the stage alone can't tell whether the stage holds the right text; the marker
    // ties the file to the package it came from.
    EXPECT_NE(mods.at("Alpha/Config/blocks.xml").find("<!-- Alpha -->"), std::string::npos);
    EXPECT_NE(mods.at("Beta/Config/blocks.xml").find("<!-- Beta -->"), std::string::npos);
    // One stage per server: the old one went, another server's stays.
    const std::set<std::string> kept =
        c.otherServer ? std::set<std::string>{kNewPrint, kOtherPrint} : std::set<std::string>{kNewPrint};
    EXPECT_EQ(w.stages(), kept);
    // Reused items are reported as cached, their bytes counted as done.
    for (const auto& r : reports) {
      if (r.stage != Stage::Cached) continue;
      // Item numbers follow the manifest {a, b, c2}. C2 is among the downloads of every row, so a
      // cached report for it always fails the next check.
      const std::string key = r.itemIndex == 1 ? "A" : r.itemIndex == 2 ? "B" : "C2";
      EXPECT_FALSE(c.downloads.contains(key)) << key;
      EXPECT_EQ(r.bytesDone, r.bytesTotal);
    }
    // The new stage's record lets the next update reuse all three.
    auto record = readStageRecord(w.stage(kNewPrint));
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_EQ(record->artifacts.size(), 3u);
    // Index 2 is C2 by manifest order. Its two files are expected to be recorded under the new
    // folder, not under Gamma of the version it replaced.
    EXPECT_EQ(record->artifacts[2].folders, (std::vector<std::string>{"Gamma2"}));
    EXPECT_EQ(record->artifacts[2].files.size(), 2u);
  }
}

// A record is followed only where it describes files inside a mod folder of
// the stage, each with a digest; anything else copies nothing, and a copy
// that does not match leaves nothing behind.
TEST(CopyRecordedArtifact, OnlyExactMatchesAreCopied) {
  test::TempDir dir;
  // This folder plays the previous stage, and each case gets an empty building folder as the new
  // one.
  const fs::path source = dir / "source";
  test::writeText(source / "Mods/Mod/ModInfo.xml", "<xml/>");
  test::writeText(source / "Mods/Mod/Config/a.xml", "abc");
  // From source/Mods/Mod three steps up lead to this file. It exists and its recorded size and
  // digest match, so only the check of the path itself can refuse it.
  test::writeText(dir / "outside.txt", "secret");
  // The sizes are byte counts: "<xml/>" has 6 bytes and "abc" has 3.
  const StagedFile info{"Mods/Mod/ModInfo.xml", 6, sha256Hex("<xml/>")};
  const StagedFile config{"Mods/Mod/Config/a.xml", 3, sha256Hex("abc")};
  // Many failing rows start with the valid info entry, so there can be a good copy to undo when
  // the second entry fails. The row with size 2 carries the digest of "ab", so reading just the
  // recorded length would match; the real size must be compared as well.
  struct Case {
    const char* name;
    std::vector<StagedFile> files;
    bool copies;
  } cases[] = {
      {"exact", {info, config}, true},
      {"a path out of the stage", {info, {"Mods/Mod/../../../outside.txt", 6, sha256Hex("secret")}}, false},
      {"a path not under a mod folder", {{"Mods/loose.txt", 3, sha256Hex("abc")}}, false},
      {"a path with a backslash", {{"Mods\\Mod\\ModInfo.xml", 6, sha256Hex("<xml/>")}}, false},
      {"no digest", {info, {"Mods/Mod/Config/a.xml", 3, "abc"}}, false},
      {"a negative size", {info, {"Mods/Mod/Config/a.xml", -1, sha256Hex("abc")}}, false},
      {"a size that differs", {info, {"Mods/Mod/Config/a.xml", 2, sha256Hex("ab")}}, false},
      {"a digest that differs", {info, {"Mods/Mod/Config/a.xml", 3, sha256Hex("abd")}}, false},
      {"a file that is missing", {info, {"Mods/Mod/Config/b.xml", 3, sha256Hex("abc")}}, false},
      {"nothing recorded", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path building = dir / ("building" + std::to_string(++n));
    fs::create_directories(building / "Mods");
    StageRecordArtifact recorded;
    recorded.files.assign(c.files.begin(), c.files.end());
    std::vector<std::string> ops;
    // The hook records each operation it is told about and lets it go on by returning success.
    const MutationHook hook = [&](std::string_view op, const fs::path&) -> Status {
      ops.emplace_back(op);
      return {};
    };
    auto copied = copyRecordedArtifact(Context::background(), hook, source, building, recorded);
    // A record that can't be followed is no error: the call succeeds with an empty optional. That
    // lets the caller fall back to a download, as the update cases above expect.
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->has_value(), c.copies);
    if (c.copies) {
      EXPECT_EQ(test::snapshotTree(building / "Mods"), test::snapshotTree(source / "Mods"));
      // One "copy" per file, so the hook is asked before or after each of them and not once for
      // the whole artifact.
      EXPECT_EQ(ops, (std::vector<std::string>{"copy", "copy"}));
    } else {
      // What was copied before the mismatch is gone again, folders included.
      EXPECT_TRUE(fs::is_empty(building / "Mods"));
    }
  }
  // The file outside the stage must survive all cases unchanged, including the one whose path
  // leads to it.
  EXPECT_EQ(test::readText(dir / "outside.txt"), "secret");

  // A cancelled context stops the copy with its own error.
  const Context cancelled = Context::background().withCancel();
  // Cancelled before the call, with a record that would otherwise copy in full, so the cancel is
  // the only reason to stop.
  cancelled.cancel();
  StageRecordArtifact recorded;
  recorded.files.assign({info, config});
  fs::create_directories(dir / "cancelled" / "Mods");
  // An empty hook is allowed here. The outcome must be an error, unlike a mismatch, so that a
  // cancel is not taken for a stage that needs a download.
  auto stopped = copyRecordedArtifact(cancelled, {}, source, dir / "cancelled", recorded);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errCanceled()));
}

}  // namespace
}  // namespace cv
