/*
 * Tests the switch between sets of managed mods from start to end, along with the copying and size
 * counting it relies on. Each test builds a throwaway world with stages, a game folder and a saved
 * configuration, runs a switch and compares trees before and after. The journal is the dividing
 * line: a failure before it must leave everything untouched, and a later one must roll back or
 * leave the journal for recovery. Hooks passed to the switch see each change before it happens,
 * which lets a test fail, cancel or record at an exact step.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "fixture.h"
#include "core/timefmt.h"
#include "core/capacity.h"
#include "prepare/pipeline.h"

namespace cv::test {
namespace {

// Starts with the player's folder D in Mods and no managed set active, so a test that needs an
// earlier set has to switch to it first.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.saveConfigWith(std::nullopt);
    world.addPlayerMod("D");
  }

  // Passes the member `config`, which a successful switch updates. Successive calls therefore
  // chain: each one starts from the set that the previous call left active.
  Status switchTo(const std::optional<ActiveState>& next, const Mutator& mutator = Mutator()) {
    return switchManagedMods(Context::background(), mutator, world.data(), world.game(), config, next);
  }

  // The files the game folder holds for `folder`, copied from `fp`'s stage.
  void expectCopiedFrom(const std::string& fp, const std::string& folder) {
    // Compares whole trees, so a missing, extra or altered file in the copy fails the check.
    EXPECT_EQ(snapshotTree(world.mods() / folder), snapshotTree(world.stage(fp) / "Mods" / folder)) << folder;
  }

  // A finished or fully rolled back switch leaves neither a journal nor a rollback folder. Mods
  // itself must exist, because the directory iterator throws otherwise.
  void expectNoTransactionLeft() {
    EXPECT_FALSE(fs::exists(activationJournalPath(world.data())));
    for (const auto& e : fs::directory_iterator(world.mods())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kRollbackPrefix)) << e.path();
    }
  }

  TempDir tmp;
  ActivationWorld world{tmp.path()};
  Config config = world.config();
};

// A cancellation counts until the journal is written: before it the game
// folder and the configuration stay as they were; after it the switch
// finishes, or rolls back when a later step fails, and never reports the
// cancellation.
TEST_F(SwitchTest, ACancellationStopsTheSwitchOnlyBeforeItsJournal) {
  ActiveState bp1 = world.blueprint1();
  ActiveState bp2 = world.blueprint2();
  ASSERT_TRUE(switchTo(bp1).has_value());
  const auto journal = activationJournalPath(world.data());

  {
    // The context is cancelled before the call, so the switch has to notice it before writing its
    // journal. Both the tree and the active set in memory must stay the same.
    const auto before = world.snapshot();
    const Context cancelled = Context::background().withCancel();
    cancelled.cancel();
    auto st = switchManagedMods(cancelled, Mutator(), world.data(), world.game(), config, bp2);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(errCanceled()));
    EXPECT_EQ(world.snapshot(), before) << describeDiff(before, world.snapshot());
    EXPECT_TRUE(activeStateEqual(config.active, bp1));
  }

  struct Case {
    const char* name;
    const char* failOp;  // the change that fails after the journal, or none
  };
  // Both cases start from bp1. The first one succeeds and therefore switches back at its end; the
  // second is rolled back to bp1 by the switch itself.
  for (const Case& tc : {Case{"finishes", nullptr}, Case{"rolls back", "copy"}}) {
    SCOPED_TRACE(tc.name);
    const auto before = world.snapshot();
    const Context ctx = Context::background().withCancel();
    bool cancelledAtJournal = false;
    const Mutator cancelAtJournal([&](std::string_view op, const fs::path& p) -> Status {
      // The hook runs before the change it is told about, so the cancellation lands as the journal
      // is about to be written, too late to stop the switch.
      if (op == "write" && p == journal) {
        ctx.cancel();
        cancelledAtJournal = true;
      }
      // The hook stays in place during the rollback and goes on failing copies. The rollback still
      // succeeds because it moves the old folders back instead of copying them.
      if (tc.failOp != nullptr && op == tc.failOp) return fail("disk went away");
      return {};
    });
    auto st = switchManagedMods(ctx, cancelAtJournal, world.data(), world.game(), config, bp2);
    // Guards the test itself: if the journal write were never matched, nothing would be cancelled
    // and the checks below would prove nothing about cancellation.
    EXPECT_TRUE(cancelledAtJournal);
    expectNoTransactionLeft();
    if (tc.failOp == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, bp2));
      expectCopiedFrom(kFingerprint2, bp2.folders.front());
      // Back to the first set for the next case.
      ASSERT_TRUE(switchTo(bp1).has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      // The caller must learn the real cause, the failed copy, although the context is cancelled
      // by now as well.
      EXPECT_FALSE(st.error().is(errCanceled())) << st.error().message();
      EXPECT_EQ(world.snapshot(), before) << describeDiff(before, world.snapshot());
      EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, bp1));
    }
  }
}

TEST_F(SwitchTest, ActivatesSwitchesAndDeactivates) {
  // Kept for the end of the test, to show that three switches in a row leave the player's own
  // folder as it was.
  auto player = snapshotTree(world.mods() / "D");
  ActiveState bp1 = world.blueprint1();
  ActiveState bp2 = world.blueprint2();

  ASSERT_TRUE(switchTo(bp1).has_value());
  expectCopiedFrom(kFingerprint1, "A");
  expectCopiedFrom(kFingerprint1, "B");
  // The active set is held in three places: the configuration in memory, the one on disk and the
  // ledger in the game folder. After a switch all three have to agree.
  EXPECT_TRUE(activeStateEqual(config.active, bp1));
  EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, bp1));
  EXPECT_TRUE(activeStateEqual(*readActiveLedger(world.game()), bp1));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((world.mods() / "A" / "ModInfo.xml").c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner and read
  // for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  expectNoTransactionLeft();

  // A,B -> B,C: A goes, B is replaced by the new copy, C arrives.
  ASSERT_TRUE(switchTo(bp2).has_value());
  EXPECT_FALSE(fs::exists(world.mods() / "A"));
  expectCopiedFrom(kFingerprint2, "B");
  expectCopiedFrom(kFingerprint2, "C");
  EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, bp2));
  EXPECT_TRUE(activeStateEqual(*readActiveLedger(world.game()), bp2));
  expectNoTransactionLeft();

  // Deactivation removes the managed folders, the ledger and `active`.
  ASSERT_TRUE(switchTo(std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(world.mods() / "B"));
  EXPECT_FALSE(fs::exists(world.mods() / "C"));
  EXPECT_FALSE(fs::exists(activeLedgerPath(world.game())));
  EXPECT_FALSE(config.active.has_value());
  EXPECT_FALSE(world.loadedConfig().active.has_value());
  expectNoTransactionLeft();

  EXPECT_EQ(snapshotTree(world.mods() / "D"), player);
  // Comparing all names also shows a ledger or rollback folder left behind, which separate checks
  // for B and C would miss.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(world.mods())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"D"});
  // The stages stay for later switches.
  EXPECT_TRUE(fs::exists(world.stage(kFingerprint1) / "Mods" / "A" / "ModInfo.xml"));
}

TEST_F(SwitchTest, CreatesMissingModsFolder) {
  // This removes D as well. The switch has to create Mods before it can place anything in it.
  fs::remove_all(world.mods());
  ASSERT_TRUE(switchTo(world.blueprint1()).has_value());
  expectCopiedFrom(kFingerprint1, "A");
}

TEST_F(SwitchTest, ActivateBuildsTheStateFromTheManifest) {
  // Called for the stage it builds; the returned state is not used, because this test gets its
  // state from the manifest.
  world.blueprint1();
  ServerManifest m;
  m.server.tenantSlug = "ember-hold";
  m.server.serverSlug = "north-pve";
  m.blueprint.manifestFingerprint = std::string(64, 'A');
  // Taken before activation as a lower bound for the recorded time. The check below allows
  // equality, since both values are compared in seconds and activation can fall within the same
  // one.
  Time before = Time::now();
  ASSERT_TRUE(activate(Context::background(), Mutator(), world.data(), world.game(), config,
                       activeStateFor(m, world.stage(kFingerprint1), {"A", "B"}, true))
                  .has_value());
  ASSERT_TRUE(config.active.has_value());
  const ActiveState& a = *config.active;
  EXPECT_EQ(a.manifestFingerprint, kFingerprint1);
  EXPECT_EQ(a.stagePath, world.stage(kFingerprint1).string());
  EXPECT_EQ((std::vector<std::string>(a.folders.begin(), a.folders.end())), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(a.autoDeactivate);
  ASSERT_TRUE(a.activatedAtUtc.ends_with("Z")) << a.activatedAtUtc;
  auto t = parseRFC3339(a.activatedAtUtc);
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(t->unixSeconds, before.unixSeconds);
  EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, config.active));
}

// C belongs to blueprint 2 alone, so spoiling it leaves the active blueprint 1 valid and affects
// just the switch under test.
fs::path stageC(const ActivationWorld& w) { return w.stage(kFingerprint2) / "Mods" / "C"; }

// Blueprint 1 is active; `prepare` spoils the world, and the switch to
// blueprint 2 must fail with `want` and leave everything exactly as it was.
void expectRefusedBeforeTheJournal(const std::function<void(const ActivationWorld&)>& prepare, const std::string& want,
                                   bool onlyBelow99GiB = false) {
  // Each call builds its own world, so one case's damage cannot reach the next.
  TempDir tmp;
  ActivationWorld w(tmp.path());
  w.saveConfigWith(std::nullopt);
  w.addPlayerMod("D");
  Config config = w.config();
  ActiveState bp1 = w.blueprint1();
  ASSERT_TRUE(switchManagedMods(Context::background(), Mutator(), w.data(), w.game(), config, bp1).has_value());
  // Has to come before `prepare`, which edits the stage that this call creates.
  ActiveState bp2 = w.blueprint2();
  prepare(w);
  if (onlyBelow99GiB) {
    auto avail = availableDiskBytes(w.game());
    ASSERT_TRUE(avail.has_value());
    // The switch needs the size of the mods plus the reserve. With 99 GiB (106300440576 bytes) and
    // the reserve available it would succeed, so the case ends here without a failure.
    if (*avail >= (99LL << 30) + kDiskReserveBytes) return;  // this volume is too large to show it
  }
  // Taken after `prepare`, so the spoiled world is the baseline and only changes made by the
  // switch count.
  auto before = w.snapshot();
  auto st = switchManagedMods(Context::background(), Mutator(), w.data(), w.game(), config, bp2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(want)) << st.error().message();
  EXPECT_EQ(w.snapshot(), before) << describeDiff(before, w.snapshot());
  EXPECT_TRUE(activeStateEqual(config.active, bp1));
}

// Failures before the journal leave everything exactly as it was.
TEST(SwitchRefusals, ChangeNothingBeforeTheJournal) {
  struct Case {
    const char* name;
    std::function<void(const ActivationWorld&)> prepare;
    std::string want;
    bool onlyBelow99GiB = false;
  };
  // The player's C is not in the active set, so replacing it would destroy the player's files. A
  // fifo cannot be copied like a file, since opening one for reading normally blocks until
  // something opens it for writing. The sparse file reports 99 GiB without occupying that space,
  // which is enough for the space check.
  std::vector<Case> cases = {
      {"player folder with a managed name",
       [](const ActivationWorld& w) { writeText(w.mods() / "C" / "ModInfo.xml", "<ModInfo player=\"C\"/>"); },
       "C already exists in Mods and is not managed by Cindervale Player"},
#ifndef _WIN32
      {"fifo in the stage", [&](const ActivationWorld& w) { ::mkfifo((stageC(w) / "pipe").c_str(), 0644); },
       "staged mod contains an unsafe file type"},
#endif
      {"stage without ModInfo.xml", [&](const ActivationWorld& w) { fs::remove(stageC(w) / "ModInfo.xml"); },
       "verified package cache is missing ModInfo.xml for C"},
      {"too little space",
       // A sparse file of 99 GiB counts with its full size.
       [&](const ActivationWorld& w) { makeSparseFile(stageC(w) / "huge.bin", 99LL << 30); },
       "not enough disk space to activate these verified client mods", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedBeforeTheJournal(c.prepare, c.want, c.onlyBelow99GiB);
  }

  // An invalid next state.
  TempDir tmp;
  ActivationWorld w(tmp.path());
  w.saveConfigWith(std::nullopt);
  Config config = w.config();
  ActiveState bad = w.blueprint2();
  // The state keeps the fingerprint of blueprint 2 but points to the stage of blueprint 1. A stage
  // path has to belong to its own fingerprint, even when the folder it names lies in the cache.
  bad.stagePath = w.stage(kFingerprint1).string();
  auto before = w.snapshot();
  auto st = switchManagedMods(Context::background(), Mutator(), w.data(), w.game(), config, bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "local active-mod record points outside the verified package cache");
  EXPECT_EQ(w.snapshot(), before);
}

TEST(SwitchRefusals, ASymlinkInTheStageChangesNothing) {
  if (!canCreateSymlinks()) GTEST_SKIP() << kNoSymlinks;
#ifdef _WIN32
  const fs::path outside = L"C:\\Windows\\win.ini";
#else
  // An absolute target outside the stage that normally exists, so the refusal is due to the link
  // itself and not to a missing target.
  const fs::path outside = "/etc/passwd";
#endif
  expectRefusedBeforeTheJournal(
      [&](const ActivationWorld& w) { createSymlink(outside, stageC(w) / "Config" / "link.xml"); },
      "staged mod contains a symlink");
}

// A player who deleted a managed folder by hand can still deactivate and
// connect again.
TEST_F(SwitchTest, PlayerDeletedManagedFolder) {
  ActiveState bp1 = world.blueprint1();
  ActiveState bp2 = world.blueprint2();
  ASSERT_TRUE(switchTo(bp1).has_value());
  // The configuration and the ledger still list A, so the switch must accept that there is no A to
  // move away.
  fs::remove_all(world.mods() / "A");

  // Loaded from disk, as after a restart, so the switch relies on the saved record of bp1 and not
  // on the memory of the first call.
  Config fresh = world.loadedConfig();
  ASSERT_TRUE(switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), fresh, bp2).has_value());
  expectCopiedFrom(kFingerprint2, "B");
  expectCopiedFrom(kFingerprint2, "C");
  expectNoTransactionLeft();

  ASSERT_TRUE(switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), fresh, bp1).has_value());
  // The same situation for a deactivation: B is listed as active but gone. It still has to end
  // with no active set, and bp1 must then activate again in full.
  fs::remove_all(world.mods() / "B");
  fresh = world.loadedConfig();
  ASSERT_TRUE(
      switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), fresh, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(world.mods() / "A"));
  EXPECT_FALSE(world.loadedConfig().active.has_value());
  expectNoTransactionLeft();
  ASSERT_TRUE(switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), fresh, bp1).has_value());
  expectCopiedFrom(kFingerprint1, "A");
  expectCopiedFrom(kFingerprint1, "B");
}

// A copy that fails halfway through C ends with the old state.
TEST_F(SwitchTest, CopyFailureHalfwayRollsBack) {
  ActiveState bp1 = world.blueprint1();
  ActiveState bp2 = world.blueprint2();
  ASSERT_TRUE(switchTo(bp1).has_value());
  auto before = world.snapshot();
  // Kept as an object so that is() can recognise this very error after the switch has put its own
  // text in front of it.
  Error injected("device full");
  {
    const Mutator hook([&](std::string_view op, const fs::path& p) -> Status {
      // Fails on a file in a subfolder of C, when the old folders have been moved away and C has
      // been started, so the rollback has both kinds of work to do.
      if (op == "copy" && p.filename() == "items.xml" && p.parent_path().parent_path().filename() == "C") {
        return fail(injected);
      }
      return {};
    });
    auto st = switchTo(bp2, hook);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(injected));
    EXPECT_EQ(st.error().message(), "activate C: device full");
  }
  EXPECT_EQ(world.snapshot(), before) << describeDiff(before, world.snapshot());
  // The configuration in memory must not run ahead of the disk: after a rollback it still names
  // bp1.
  EXPECT_TRUE(activeStateEqual(config.active, bp1));
}

TEST_F(SwitchTest, RollbackFailureIsReportedAndRetriedByTheNextRecovery) {
  ActiveState bp1 = world.blueprint1();
  ActiveState bp2 = world.blueprint2();
  ASSERT_TRUE(switchTo(bp1).has_value());
  auto before = world.snapshot();
  Error copyFailed("copy failed");
  Error moveFailed("file is locked");
  {
    const Mutator hook([&](std::string_view op, const fs::path& p) -> Status {
      if (op == "copy" && p.filename() == "ModInfo.xml" && p.parent_path().filename() == "C") return fail(copyFailed);
      // Matches a rename whose path lies inside the rollback folder, which is A on its way back to
      // Mods. Moving A out of Mods in the first place does not match, so the switch gets as far as
      // the failing copy.
      if (op == "rename" && p.parent_path().filename().string().starts_with(kRollbackPrefix) && p.filename() == "A") {
        return fail(moveFailed);
      }
      return {};
    });
    auto st = switchTo(bp2, hook);
    ASSERT_FALSE(st.has_value());
    // Both causes stay recognisable in the combined error. The message puts the failed copy first
    // and the failed rollback on a line of its own.
    EXPECT_TRUE(st.error().is(copyFailed));
    EXPECT_TRUE(st.error().is(moveFailed));
    EXPECT_EQ(st.error().message(),
              "activate C: copy failed\nautomatic rollback failed and will be retried on the next launch: file is "
              "locked");
  }
  // The journal stays; the next recovery finishes the rollback.
  EXPECT_TRUE(fs::exists(activationJournalPath(world.data())));
  Config fresh = world.loadedConfig();
  // Runs without the hook, so the move that was blocked now succeeds and the recorded tree
  // returns.
  ASSERT_TRUE(recoverActivation(Mutator(), world.data(), world.game(), fresh).has_value());
  EXPECT_EQ(world.snapshot(), before) << describeDiff(before, world.snapshot());
}

TEST_F(SwitchTest, CleanupFailureKeepsTheSwitch) {
  ActiveState bp1 = world.blueprint1();
  Error injected("busy");
  {
    const Mutator hook([&](std::string_view op, const fs::path& p) -> Status {
      // Matches the removal of the rollback folder itself, which comes after the configuration has
      // been saved.
      if (op == "remove" && p.filename().string().starts_with(kRollbackPrefix)) return fail(injected);
      return {};
    });
    auto st = switchTo(bp1, hook);
    // An error here does not mean that the switch was undone. The new set is active, and only the
    // leftovers wait for the next recovery, so a caller has to look at the active set as well.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "managed mods were activated, but transaction cleanup must be retried: busy");
  }
  EXPECT_TRUE(activeStateEqual(config.active, bp1));
  EXPECT_TRUE(fs::exists(activationJournalPath(world.data())));
  Config fresh = world.loadedConfig();
  ASSERT_TRUE(recoverActivation(Mutator(), world.data(), world.game(), fresh).has_value());
  // Recovery goes forward in this case: it clears the leftovers and keeps the new copies.
  expectNoTransactionLeft();
  expectCopiedFrom(kFingerprint1, "A");
}

TEST_F(SwitchTest, JournalOfAnotherInstallationBlocks) {
  ActiveState bp1 = world.blueprint1();
  // The version and the rollback name are well formed, so the game folder is the one thing that
  // can make this journal block the switch.
  ActivationJournal j{1, "/some/other/game", ".cindervale-player-rollback-1-2", std::nullopt, bp1};
  ASSERT_TRUE(writeActivationJournal(Mutator(), world.data(), j).has_value());
  auto before = world.snapshot();
  auto st = switchTo(bp1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "a managed-mod switch is awaiting recovery in a different 7 Days to Die installation");
  // The kind is checked besides the text, so this state can be told apart without comparing
  // messages.
  EXPECT_EQ(errorKind(st.error()), ErrorKind::awaitingRecovery);
  EXPECT_EQ(world.snapshot(), before);
}

TEST_F(SwitchTest, StagedSelectionBytes) {
  world.stageFolder(kFingerprint1, "A");
  writeText(world.stage(kFingerprint1) / "Mods" / "A" / "big.bin", std::string(1000, 'x'));
  // An empty folder must not add to the total, which counts file sizes only.
  fs::create_directories(world.stage(kFingerprint1) / "Mods" / "A" / "empty");
  world.stageFolder(kFingerprint1, "B");
  auto bytes = stagedSelectionBytes(Context::background(), world.stage(kFingerprint1), {"A", "B"});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // Summed from the disk independently, so the test does not depend on the sizes of the files that
  // the fixture writes.
  int64_t want = 0;
  for (const auto& e : fs::recursive_directory_iterator(world.stage(kFingerprint1) / "Mods")) {
    if (e.is_regular_file()) want += static_cast<int64_t>(e.file_size());
  }
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(*stagedSelectionBytes(Context::background(), world.stage(kFingerprint1), {}), 0);

  // One invalid name refuses the whole selection, even though A alone would be accepted.
  auto bad = stagedSelectionBytes(Context::background(), world.stage(kFingerprint1), {"A", "../x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "verified package has an invalid mod folder");

  auto missing = stagedSelectionBytes(Context::background(), world.stage(kFingerprint1), {"Z"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotExist(missing.error()));

  // Sparse files count with their size: past 100 GiB is refused.
  fs::path huge = world.stage(kFingerprint1) / "Mods" / "B" / "huge.bin";
  // B now holds 100 GiB by itself, so the other files push the selection over the limit.
  makeSparseFile(huge, 100LL << 30);
  auto over = stagedSelectionBytes(Context::background(), world.stage(kFingerprint1), {"A", "B"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "verified client mods exceed the expanded local safety limit");
  // Fills the selection up to exactly 100 GiB, which is still allowed. If the other files had 1300
  // bytes, this one would get 107374182400 - 1300 = 107374181100.
  makeSparseFile(huge, (100LL << 30) - *bytes);
  auto exact = stagedSelectionBytes(Context::background(), world.stage(kFingerprint1), {"A", "B"});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, 100LL << 30);
}

TEST_F(SwitchTest, CopyTree) {
  world.stageFolder(kFingerprint1, "A");
  fs::path src = world.stage(kFingerprint1) / "Mods" / "A";
  // The parent folder "copy" is not created here, so copyTree has to make it.
  fs::path dst = tmp.path() / "copy" / "A";
  ASSERT_TRUE(copyTree(Mutator(), src, dst).has_value());
  EXPECT_EQ(snapshotTree(dst), snapshotTree(src));

  // Existing files are never overwritten.
  writeText(dst / "Config" / "items.xml", "player's");
  // With ModInfo.xml gone from the target, it cannot be the file that the second copy collides
  // with. The player's items.xml must survive the failed attempt.
  fs::remove(dst / "ModInfo.xml");
  auto again = copyTree(Mutator(), src, dst);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(isExist(again.error())) << again.error().message();
  EXPECT_EQ(readText(dst / "Config" / "items.xml"), "player's");

  // A source that is a plain file gets its own message, while a source that does not exist keeps
  // the not-found error, which isNotExist recognises.
  auto notDir = copyTree(Mutator(), src / "ModInfo.xml", tmp.path() / "x");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "staged mod source is not a directory");
  auto missing = copyTree(Mutator(), src / "nothing", tmp.path() / "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST_F(SwitchTest, CopyTreeRefusesSymlinks) {
  if (!canCreateSymlinks()) GTEST_SKIP() << kNoSymlinks;
  world.stageFolder(kFingerprint1, "A");
  fs::path src = world.stage(kFingerprint1) / "Mods" / "A";
  // The target is relative and stays inside the same mod, so this shows that links are refused
  // wherever they point.
  createSymlink("ModInfo.xml", src / "alias.xml");
  auto link = copyTree(Mutator(), src, tmp.path() / "copy2");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "staged mod contains a symlink");
}

// Two switches running at the same time each answer only to their own hook:
// one fails every change and is rolled back, the other goes through.
TEST(SwitchSeams, TwoSwitchesAtOnceKeepTheirOwnHooks) {
  TempDir tmpA, tmpB;
  ActivationWorld a{tmpA.path()}, b{tmpB.path()};
  a.saveConfigWith(std::nullopt);
  b.saveConfigWith(std::nullopt);
  const ActiveState nextA = a.blueprint1();
  const ActiveState nextB = b.blueprint1();
  const auto beforeA = a.snapshot();

  // Both switches are inside their first change before either goes on.
  std::latch bothStarted(2);
  const Error injected("disk went away");
  // Each list is written by one thread alone and read after both joins, so neither needs a lock.
  std::vector<fs::path> seenA, seenB;
  const Mutator failing([&](std::string_view, const fs::path& p) -> Status {
    // The empty list marks the first call. Arriving again later would take the latch below zero,
    // which is undefined behaviour.
    if (seenA.empty()) bothStarted.arrive_and_wait();
    seenA.push_back(p);
    return fail(injected);
  });
  const Mutator recording([&](std::string_view, const fs::path& p) -> Status {
    if (seenB.empty()) bothStarted.arrive_and_wait();
    seenB.push_back(p);
    return {};
  });
  Status stA, stB;
  // Each thread has its own Config, and the results are written to variables that outlive the
  // threads.
  std::thread ta([&] {
    Config c = a.config();
    stA = switchManagedMods(Context::background(), failing, a.data(), a.game(), c, nextA);
  });
  std::thread tb([&] {
    Config c = b.config();
    stB = switchManagedMods(Context::background(), recording, b.data(), b.game(), c, nextB);
  });
  ta.join();
  tb.join();

  ASSERT_FALSE(stA.has_value());
  EXPECT_TRUE(stA.error().is(injected));
  EXPECT_EQ(a.snapshot(), beforeA) << describeDiff(beforeA, a.snapshot());
  ASSERT_TRUE(stB.has_value()) << stB.error().message();
  EXPECT_TRUE(activeStateEqual(b.loadedConfig().active, nextB));
  // A hook shared between the switches would show up here as a path from the other world's folder.
  for (const auto& p : seenA) EXPECT_TRUE(isInside(p, tmpA.path())) << p;
  for (const auto& p : seenB) EXPECT_TRUE(isInside(p, tmpB.path())) << p;
  EXPECT_FALSE(seenB.empty());
}

}  // namespace
}  // namespace cv::test
