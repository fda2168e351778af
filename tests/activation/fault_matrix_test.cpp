// Every file-system change of a switch, made to fail in turn: the switch
// reports the error and the old state comes back exactly, or, past the commit
// point, the new state stands and the next recovery finishes it.
#include <gtest/gtest.h>

#include "fixture.h"

namespace cv::test {
namespace {

// One scenario's world, restored to its starting state before every run.
class ScenarioWorld {
 public:
  // Setup runs before the copy, so the template already holds what the scenario activated, and
  // start_ describes the same tree that restore brings back.
  explicit ScenarioWorld(const Scenario& s) : world_(tmp_.path() / "w") {
    world_.saveConfigWith(std::nullopt);
    world_.addPlayerMod("D");
    next_ = s.setup(world_);
    fs::copy(world_.root(), tmp_.path() / "template", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    start_ = world_.snapshot();
  }

  // Returns void because ASSERT_EQ needs it; a mismatch ends only this function and marks the test
  // failed, while the caller goes on.
  void restore() {
    fs::remove_all(world_.root());
    fs::copy(tmp_.path() / "template", world_.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(world_.snapshot(), start_);
  }

  Status runSwitch(Config& c, const Mutator& mutator = Mutator()) {
    return switchManagedMods(Context::background(), mutator, world_.data(), world_.game(), c, next_);
  }

  const ActivationWorld& world() const { return world_; }
  const std::optional<ActiveState>& next() const { return next_; }
  const std::map<std::string, std::string>& start() const { return start_; }

 private:
  // Must stay ahead of world_: members are built in declaration order, and the world's root is a
  // path inside this folder.
  TempDir tmp_;
  ActivationWorld world_;
  std::optional<ActiveState> next_;
  std::map<std::string, std::string> start_;
};

struct CleanRun {
  std::vector<Mutation> mutations;
  size_t commit = 0;  // 1-based index of the configuration save
  std::map<std::string, std::string> end;
};

// Starts from the restored state, records each mutation while letting it pass, and keeps the index
// of the configuration save and the final tree. Both tests measure their failing runs against
// these values.
CleanRun cleanRun(ScenarioWorld& sw) {
  CleanRun run;
  sw.restore();
  Config c = sw.world().loadedConfig();
  run.mutations = recordMutations([&](const Mutator& m) { EXPECT_TRUE(sw.runSwitch(c, m).has_value()); });
  for (size_t i = 0; i < run.mutations.size(); ++i) {
    if (run.mutations[i].op == "save-config") {
      EXPECT_EQ(run.commit, 0u) << "one save in a clean switch";
      run.commit = i + 1;
    }
  }
  EXPECT_GT(run.commit, 0u);
  run.end = sw.world().snapshot();
  return run;
}

TEST(FaultMatrix, EachSingleFailureIsUndoneOrFinished) {
  for (const auto& scenario : switchScenarios()) {
    SCOPED_TRACE(scenario.name);
    ScenarioWorld sw(scenario);
    CleanRun clean = cleanRun(sw);
    // The switch's deletion of the old ledger is best effort (the new ledger
    // replaces it): the first deletion of the ledger in the run.
    const fs::path ledger = activeLedgerPath(sw.world().game());
    // Counted from 1 like k, so 0 means that no ledger deletion was recorded and can never equal
    // k.
    size_t ledgerDelete = 0;
    for (size_t i = 0; i < clean.mutations.size() && ledgerDelete == 0; ++i) {
      if (clean.mutations[i].op == "remove" && clean.mutations[i].path == ledger) ledgerDelete = i + 1;
    }

    for (size_t k = 1; k <= clean.mutations.size(); ++k) {
      const Mutation& m = clean.mutations[k - 1];
      SCOPED_TRACE(
          fmt::format("failure at mutation {} of {}: {} {}", k, clean.mutations.size(), m.op, m.path.string()));
      sw.restore();
      Error injected(fmt::format("injected failure {}", k));
      size_t calls = 0;
      Config c = sw.world().loadedConfig();
      Status st;
      {
        const Mutator hook([&](std::string_view, const fs::path&) -> Status {
          // Only the call numbered k fails. With k = 3, calls 1 and 2 pass, call 3 fails and later
          // ones pass again, so the rollback itself can work.
          return ++calls == k ? Status(fail(injected)) : Status();
        });
        st = sw.runSwitch(c, hook);
      }
      if (k == ledgerDelete) {
        ASSERT_TRUE(st.has_value()) << st.error().message();
        EXPECT_EQ(sw.world().snapshot(), clean.end);
        continue;
      }
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().is(injected)) << st.error().message();
      // A failed save leaves the old configuration, so k == commit still belongs to the old side.
      // With commit = 5, failures 1 to 5 must roll back and failures from 6 on must keep the new
      // state.
      if (k <= clean.commit) {
        EXPECT_EQ(st.error().message().find("automatic rollback failed"), std::string::npos) << st.error().message();
        EXPECT_EQ(sw.world().snapshot(), sw.start()) << describeDiff(sw.start(), sw.world().snapshot());
        EXPECT_TRUE(activeStateEqual(c.active, sw.world().loadedConfig().active));
      } else {
        EXPECT_TRUE(
            st.error().message().starts_with("managed mods were activated, but transaction cleanup must be retried: "))
            << st.error().message();
        EXPECT_TRUE(activeStateEqual(c.active, sw.next()));
        Config fresh = sw.world().loadedConfig();
        // Recovery gets a configuration read from disk and a mutator without a hook, as a new
        // start would, and must reach the tree of the clean run.
        auto rec = recoverActivation(Mutator(), sw.world().data(), sw.world().game(), fresh);
        ASSERT_TRUE(rec.has_value()) << rec.error().message();
        EXPECT_EQ(sw.world().snapshot(), clean.end) << describeDiff(clean.end, sw.world().snapshot());
      }
    }
  }
}

TEST(FaultMatrix, FailedRollbacksAreFinishedByTheNextRecovery) {
  for (const auto& scenario : switchScenarios()) {
    SCOPED_TRACE(scenario.name);
    ScenarioWorld sw(scenario);
    CleanRun clean = cleanRun(sw);

    for (size_t k = 1; k <= clean.mutations.size(); ++k) {
      const Mutation& m = clean.mutations[k - 1];
      SCOPED_TRACE(
          fmt::format("every mutation from {} of {} fails: {} {}", k, clean.mutations.size(), m.op, m.path.string()));
      sw.restore();
      Error injected("disk went away");
      size_t calls = 0;
      {
        const Mutator hook([&](std::string_view, const fs::path&) -> Status {
          // Every call from k on fails, those of the rollback included, so the switch may leave a
          // half-changed tree behind.
          return ++calls >= k ? Status(fail(injected)) : Status();
        });
        Config c = sw.world().loadedConfig();
        auto st = sw.runSwitch(c, hook);
        // The ledger deletion needs no exception here: when it is the first to fail, the changes
        // after it fail too, so the switch still has to report an error.
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().is(injected));
      }
      Config fresh = sw.world().loadedConfig();
      auto rec = recoverActivation(Mutator(), sw.world().data(), sw.world().game(), fresh);
      ASSERT_TRUE(rec.has_value()) << rec.error().message();
      // The saved configuration decides the direction: without a successful save recovery goes
      // back to the start, after it recovery completes the new state.
      const auto& want = k <= clean.commit ? sw.start() : clean.end;
      EXPECT_EQ(sw.world().snapshot(), want) << describeDiff(want, sw.world().snapshot());
    }
  }
}

}  // namespace
}  // namespace cv::test
