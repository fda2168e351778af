// The game watch after a successful preparation: waits for 7 Days to Die to
// start, follows it while it runs and unloads the watched set of managed
// mods once it has closed. It reports through the caller's callback and
// holds no lock while it polls.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "service/progress.h"
#include "state/active_state.h"
#include "launcher/operation_record.h"

namespace cv::webui {

struct GameWatchSettings {
  std::filesystem::path root;         // the data folder
  std::function<bool()> gameRunning;  // the process test
  std::chrono::steady_clock::duration poll = std::chrono::seconds(2);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(300);
};

// One status of the watch for the operation record.
using GameWatchReport = std::function<void(OperationState state, Stage stage, const std::string& message)>;

// Runs until the mods are unloaded, the configuration no longer holds `set`,
// or `ctx` ends.
void watchGameAndDeactivate(const Context& ctx, const GameWatchSettings& settings, const ActiveState& set,
                            const GameWatchReport& report);

}  // namespace cv::webui
