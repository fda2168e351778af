/*
 * Polls a process test and the stored configuration in three phases: wait for the start, follow
 * the running game, then unload under the operation lock. The configuration decides whether the
 * watch still has a job, so it is loaded afresh at each check and once more under the lock. Only
 * the unloading step takes the lock, and a game found running there leads back to the second
 * phase.
 */
#include "launcher/game_watch.h"

#include "activation/mutation.h"
#include "activation/switch.h"
#include "game/detect.h"
#include "platform/utf8.h"
#include "state/config.h"
#include "state/operation_lock.h"

namespace cv::webui {

namespace fs = std::filesystem;

namespace {

// A configuration that cannot be loaded counts as changed, which ends the watch without a report
// while it waits.
bool activeStillExpected(const fs::path& root, const ActiveState& set) {
  auto config = loadConfig(root);
  if (!config) return false;
  return activeStateEqual(config->active, set);
}

}  // namespace

void watchGameAndDeactivate(const Context& ctx, const GameWatchSettings& settings, const ActiveState& set,
                            const GameWatchReport& report) {
  const auto& gameRunning = settings.gameRunning;
  auto expected = [&] { return activeStillExpected(settings.root, set); };
  auto wait = [&] { return ctx.sleep(settings.poll).has_value(); };

  // Phase 1: waiting for the game to start.
  auto deadline = std::chrono::steady_clock::now() + settings.grace;
  // The grace period limits only the silence, not the wait: with the defaults, the first check
  // after 300 seconds reports once and polling every 2 seconds goes on.
  bool noticeGiven = false;
  while (!gameRunning()) {
    if (!expected()) return;
    if (!noticeGiven && std::chrono::steady_clock::now() > deadline) {
      report(OperationState::Succeeded, Stage::Ready,
             "Steam is taking longer than expected. The verified mods remain ready, and Cindervale is "
             "still watching for 7 Days to Die so it can unload them after play.");
      noticeGiven = true;
    }
    if (!wait()) return;
  }

  // `reported` becomes true on every `continue`, so the playing status is given once however often
  // the game restarts.
  for (bool reported = false;; reported = true) {
    // Phase 2: the game runs (the record says so already on a return here).
    if (!expected()) return;
    if (!reported) {
      report(OperationState::Succeeded, Stage::Playing,
             "7 Days to Die is running. Cindervale will unload this server's managed mods when the "
             "game closes.");
    }
    while (gameRunning()) {
      if (!wait()) return;
    }

    // Phase 3: unloading. A game that runs again by the time the lock is
    // held sends the watch back to phase 2: the mods stay until it closes.
    bool unloaded = false;
    // Declared inside the outer loop so that each return to phase 2 starts with it false.
    bool runningAgain = false;
    Status st;
    for (;;) {
      if (ctx.done()) return;
      st = withOperationLockAt(settings.root, [&](const fs::path& dataDir) -> Status {
        auto config = loadConfig(dataDir);
        if (!config) return fail(config.error());
        // The set may have changed between the last poll and the lock. Success with `unloaded`
        // still false then ends the watch without a report.
        if (!activeStateEqual(config->active, set)) return {};
        auto install = detectGameInstall(config->gameDir);
        if (!install) return fail(install.error());
        if (gameRunning()) {
          runningAgain = true;
          return {};
        }
        // The background context keeps the end of `ctx` from interrupting a switch halfway. The
        // empty optional asks for no active set.
        if (auto sw = switchManagedMods(Context::background(), Mutator(), dataDir, pathFromText(install->path), *config,
                                        std::nullopt);
            !sw) {
          return sw;
        }
        unloaded = true;
        return {};
      });
      // A lock held elsewhere is tried again after one poll interval; other errors leave the loop
      // at once.
      if (!st && errorKind(st.error()) == ErrorKind::operationLocked && expected()) {
        if (!wait()) return;
        continue;
      }
      break;
    }
    if (st && runningAgain) continue;
    if (!st) {
      report(OperationState::Failed, Stage::CleanupFailed,
             "7 Days to Die closed, but automatic managed-mod cleanup needs attention: " + st.error().message());
    } else if (unloaded) {
      report(OperationState::Succeeded, Stage::Cleaned,
             "7 Days to Die closed. Cindervale-managed server mods were automatically unloaded; "
             "personal mods were untouched.");
    }
    return;
  }
}

}  // namespace cv::webui
