/*
 * Exercises recovery after a switch of managed mods that stopped partway. The fixture activates
 * one set cleanly and records the resulting tree. A test then starts another switch with a hook
 * that throws at a chosen change, which leaves the journal and half-done folders on disk. Recovery
 * runs with a configuration loaded from disk again, and the result must be either the recorded
 * tree or the complete new set. The tests pin down how the side is chosen: the saved configuration
 * decides first, the ledger decides when the configuration matches neither side, and a journal
 * that matches nothing is refused.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace cv::test {
namespace {

// Thrown from the mutation hook: the switch stops dead, as in a crash.
struct Crash {};

class RecoveryTest : public ::testing::Test {
 protected:
  // The order matters: the player's folder and both blueprints exist before the first switch, and
  // that switch runs without a hook so that it completes. A failed assertion here keeps gtest from
  // running the test body.
  void SetUp() override {
    world.saveConfigWith(std::nullopt);
    world.addPlayerMod("D");
    bp1 = world.blueprint1();
    bp2 = world.blueprint2();
    ASSERT_TRUE(
        switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), config, bp1).has_value());
    // Taken with bp1 active and nothing pending, so this is the state that each rollback is
    // compared with.
    oldSnapshot = world.snapshot();
  }

  // Runs the switch to `next` and stops it before the first mutation that
  // `where` picks.
  void crashSwitch(const std::optional<ActiveState>& next,
                   const std::function<bool(std::string_view, const fs::path&)>& where) {
    // An empty Status lets the change go ahead. Throwing instead of returning an error matters: an
    // error would start the switch's own rollback, and no unfinished journal would be left to
    // recover.
    const Mutator hook([&](std::string_view op, const fs::path& p) -> Status {
      if (where(op, p)) throw Crash{};
      return {};
    });
    // A local copy read from disk. Whatever the interrupted switch changed in memory is lost with
    // it, as it would be when a process dies.
    Config c = world.loadedConfig();
    // This also fails when `where` matches nothing, because the switch then completes without
    // throwing.
    EXPECT_THROW((void)switchManagedMods(Context::background(), hook, world.data(), world.game(), c, next), Crash);
  }

  // Matches the file two levels below C, such as Mods/C/Config/items.xml: its parent is Config and
  // the parent of that is C. By then A has left Mods and C is partly there.
  static bool copyingC(std::string_view op, const fs::path& p) {
    return op == "copy" && p.filename() == "items.xml" && p.parent_path().parent_path().filename() == "C";
  }
  // Matches an entry directly inside the rollback folder, not the folder itself. The configuration
  // has been saved by this point, so the switch counts as committed.
  static bool cleaningUp(std::string_view op, const fs::path& p) {
    return op == "remove" && p.parent_path().filename().string().starts_with(kRollbackPrefix);
  }
  // Stops just before the configuration is saved, when the ledger already names the new set.
  static bool committing(std::string_view op, const fs::path&) { return op == "save-config"; }

  // Loads the configuration again, so recovery sees what is on disk and nothing remembered by the
  // test.
  Status recover(const Mutator& mutator = Mutator()) {
    Config c = world.loadedConfig();
    return recoverActivation(mutator, world.data(), world.game(), c);
  }

  // Checks that the configuration, the ledger and the folders agree on `n`, and that neither the
  // journal nor a rollback folder remains.
  void expectNewState(const ActiveState& n) {
    EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, n));
    EXPECT_TRUE(activeStateEqual(*readActiveLedger(world.game()), n));
    for (const auto& f : n.folders) {
      EXPECT_EQ(snapshotTree(world.mods() / f), snapshotTree(fs::path(n.stagePath) / "Mods" / f)) << f;
    }
    EXPECT_FALSE(fs::exists(activationJournalPath(world.data())));
    // Comparing the full set of names also catches leftovers. For bp2 it must be exactly B, C, D
    // and the ledger, so a remaining A or rollback folder fails the test.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(world.mods())) names.insert(e.path().filename().string());
    std::set<std::string> want(n.folders.begin(), n.folders.end());
    want.insert({"D", kActiveLedgerName});
    EXPECT_EQ(names, want);
    EXPECT_EQ(readText(world.mods() / "D" / "notes.txt"), "mine");
  }

  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A failed
  // read gives an empty journal.
  ActivationJournal journal() {
    auto j = readActivationJournal(world.data());
    EXPECT_TRUE(j.has_value());
    return j ? *j : ActivationJournal{};
  }

  // Members are initialised in the order of declaration: `world` needs the path of `tmp`, and
  // `config` needs `world`.
  TempDir tmp;
  ActivationWorld world{tmp.path()};
  Config config = world.config();
  ActiveState bp1, bp2;
  std::map<std::string, std::string> oldSnapshot;
};

TEST_F(RecoveryTest, CrashWhileCopyingIsRolledBack) {
  crashSwitch(bp2, copyingC);
  // These two checks prove that the crash came in mid-switch. Otherwise a stop before the first
  // change would pass as a rollback.
  ASSERT_TRUE(fs::exists(world.mods() / "C"));
  ASSERT_FALSE(fs::exists(world.mods() / "A"));
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot) << describeDiff(oldSnapshot, world.snapshot());
}

// The saved configuration already names bp2, so recovery must go forward and finish the cleanup
// instead of restoring bp1.
TEST_F(RecoveryTest, CrashAfterTheCommitIsFinished) {
  crashSwitch(bp2, cleaningUp);
  ASSERT_TRUE(fs::exists(activationJournalPath(world.data())));
  ASSERT_TRUE(recover().has_value());
  expectNewState(bp2);
}

// The ledger names the new side and the configuration the old one. The configuration wins, because
// saving it is what commits a switch.
TEST_F(RecoveryTest, CrashAfterTheLedgerButBeforeTheCommitIsRolledBack) {
  crashSwitch(bp2, committing);
  ASSERT_TRUE(activeStateEqual(*readActiveLedger(world.game()), bp2));
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot) << describeDiff(oldSnapshot, world.snapshot());
}

TEST_F(RecoveryTest, JournalGameDirWrittenDifferentlyIsTheSameInstallation) {
  crashSwitch(bp2, copyingC);
  ActivationJournal j = journal();
  // A path such as /a/game becomes /A/GAME/ here. Recovery has to accept it as the same folder
  // despite the case and the trailing slash.
  j.gameDir = world.game().string() + "/";
  std::string upper = j.gameDir;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  j.gameDir = upper;
  fs::remove(activationJournalPath(world.data()));
  ASSERT_TRUE(writeActivationJournal(Mutator(), world.data(), j).has_value());
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot) << describeDiff(oldSnapshot, world.snapshot());
}

TEST_F(RecoveryTest, BadJournalsTouchNothing) {
  crashSwitch(bp2, copyingC);
  ActivationJournal good = journal();
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string want;
  };
  // Returns a closure to run later. `change` is captured by value because the parameter is gone
  // once `rewrite` returns. Each run starts from a new copy of `good`, so changes from different
  // cases do not add up.
  auto rewrite = [&](std::function<void(ActivationJournal&)> change) {
    return [&, change] {
      ActivationJournal j = good;
      change(j);
      fs::remove(activationJournalPath(world.data()));
      ASSERT_TRUE(writeActivationJournal(Mutator(), world.data(), j).has_value());
    };
  };
  // In the invalid next state, B is appended to B and C, which gives a duplicate. The oversized
  // file has 131073 bytes, one more than 128 KiB.
  std::vector<Case> cases = {
      {"version 2", rewrite([](ActivationJournal& j) { j.version = 2; }),
       "local managed-mod recovery record is invalid"},
      {"rollback name outside the rule", rewrite([](ActivationJournal& j) { j.backupName = "../../outside"; }),
       "local managed-mod recovery record is invalid"},
      {"invalid next state", rewrite([&](ActivationJournal& j) { j.next->folders.push_back("B"); }),
       "local active-mod record contains an invalid or duplicate folder"},
      {"other installation", rewrite([](ActivationJournal& j) { j.gameDir = "/elsewhere/7dtd"; }),
       "a managed-mod switch is awaiting recovery in a different 7 Days to Die installation"},
      {"not JSON", [&] { writeText(activationJournalPath(world.data()), "{\"version\":"); },
       "read managed-mod recovery record: "},
      {"too large", [&] { writeText(activationJournalPath(world.data()), std::string(131073, ' ')); },
       "read managed-mod recovery record: managed-mod recovery record is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    // Taken after the bad journal is written, so the comparison covers just what recovery does.
    auto before = world.snapshot();
    auto st = recover();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_EQ(world.snapshot(), before) << describeDiff(before, world.snapshot());
  }
  // With the good journal back, recovery completes the rollback.
  fs::remove(activationJournalPath(world.data()));
  ASSERT_TRUE(writeActivationJournal(Mutator(), world.data(), good).has_value());
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot) << describeDiff(oldSnapshot, world.snapshot());
}

TEST_F(RecoveryTest, DecidesByTheLedgerWhenTheConfigurationMatchesNeither) {
  crashSwitch(bp2, committing);
  // Shares its fingerprint with bp2 but lists only C, so it equals neither side as long as the
  // comparison looks at the folders too.
  ActiveState other = world.state(kFingerprint2, {"C"});
  world.saveConfigWith(other);
  ASSERT_TRUE(recover().has_value());
  expectNewState(bp2);

  // The same with a ledger that matches neither side: refused, nothing changed.
  crashSwitch(bp1, committing);
  // Must come after the crash: crashSwitch reads the saved configuration to learn which set is
  // active.
  world.saveConfigWith(other);
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), other).has_value());
  auto before = world.snapshot();
  auto st = recover();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "the local managed-mod recovery record does not match the saved launcher state or game ledger");
  EXPECT_EQ(world.snapshot(), before);
}

TEST_F(RecoveryTest, ConfigurationSetToTheOldSideByTheLedgerIsRolledBack) {
  crashSwitch(bp2, copyingC);
  // The configuration names neither side; the ledger (deleted in the switch)
  // is put back to the old side by hand.
  ActiveState other = world.state(kFingerprint2, {"C"});
  world.saveConfigWith(other);
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), bp1).has_value());
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot) << describeDiff(oldSnapshot, world.snapshot());
}

TEST_F(RecoveryTest, FailedRollbackKeepsEverythingForTheNextRecovery) {
  crashSwitch(bp2, copyingC);
  Error locked("file is locked");
  const Mutator hook([&](std::string_view op, const fs::path& p) -> Status {
    // Blocks A on its way back from the rollback folder. The earlier crash used a different hook,
    // so A was moved away normally.
    if (op == "rename" && p.filename() == "A") return fail(locked);
    return {};
  });
  auto st = recover(hook);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(locked));
  EXPECT_EQ(st.error().message(), "file is locked");
  // Rollback puts the folders back before it writes the ledger, so a failed move leaves the ledger
  // absent and A still in the rollback folder for the next attempt.
  EXPECT_FALSE(fs::exists(activeLedgerPath(world.game())));
  EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, bp1));
  ActivationJournal j = journal();
  EXPECT_TRUE(fs::exists(world.mods() / j.backupName / "A"));
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot) << describeDiff(oldSnapshot, world.snapshot());
}

TEST_F(RecoveryTest, RollbackRunTwiceEqualsOnce) {
  crashSwitch(bp2, copyingC);
  ActivationJournal j = journal();
  Config c = world.loadedConfig();
  ASSERT_TRUE(rollbackActivation(Mutator(), world.data(), world.game(), c, j).has_value());
  auto once = world.snapshot();
  EXPECT_EQ(once, oldSnapshot) << describeDiff(oldSnapshot, once);
  // The second run finds the folders already back in place and must accept that, since recovery
  // may have to repeat a rollback from the same journal.
  ASSERT_TRUE(rollbackActivation(Mutator(), world.data(), world.game(), c, j).has_value());
  EXPECT_EQ(world.snapshot(), once);
  EXPECT_TRUE(activeStateEqual(c.active, bp1));
}

TEST_F(RecoveryTest, MissingConfigurationTrustsTheLedger) {
  // The ledger already names the new side: the switch is completed.
  crashSwitch(bp2, committing);
  fs::remove(world.data() / "config.json");
  // Deleting the file loses the game folder too, so it is set by hand. `c` is passed directly, not
  // through recover(), so that the test can inspect the active set that recovery puts into it.
  Config c = world.loadedConfig();
  c.gameDir = world.game().string();
  ASSERT_TRUE(recoverActivation(Mutator(), world.data(), world.game(), c).has_value());
  EXPECT_TRUE(activeStateEqual(c.active, bp2));
  expectNewState(bp2);

  // The ledger does not name it yet: a switch to nothing is finished (the
  // loaded configuration has no active set, like the journal's next side).
  crashSwitch(std::nullopt, [](std::string_view op, const fs::path&) { return op == "flush"; });
  fs::remove(world.data() / "config.json");
  c = world.loadedConfig();
  c.gameDir = world.game().string();
  ASSERT_TRUE(recoverActivation(Mutator(), world.data(), world.game(), c).has_value());
  EXPECT_FALSE(c.active.has_value());
  EXPECT_FALSE(fs::exists(world.mods() / "B"));
  EXPECT_FALSE(fs::exists(world.mods() / "C"));
  EXPECT_FALSE(fs::exists(activationJournalPath(world.data())));
  EXPECT_FALSE(fs::exists(activeLedgerPath(world.game())));
  EXPECT_EQ(readText(world.mods() / "D" / "notes.txt"), "mine");
}

// Without a journal there is no switch to finish or undo. The deleted ledger has to be rebuilt
// from the active set in the saved configuration.
TEST_F(RecoveryTest, NoJournalOnlyReconcilesTheLedger) {
  fs::remove(activeLedgerPath(world.game()));
  Config c = world.loadedConfig();
  ASSERT_TRUE(recoverActivation(Mutator(), world.data(), world.game(), c).has_value());
  EXPECT_EQ(world.snapshot(), oldSnapshot);
}

}  // namespace
}  // namespace cv::test
