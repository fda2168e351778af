// The commands that change the game's Mods folder from the command line.
#include <optional>

#include "activation/mutation.h"
#include "activation/records.h"
#include "activation/switch.h"
#include "app/app.h"
#include "app/flags.h"
#include "app/progress_line.h"
#include "core/context.h"
#include "core/text.h"
#include "game/detect.h"
#include "game/process.h"
#include "platform/terminal.h"
#include "prepare/pipeline.h"
#include "state/config.h"
#include "state/operation_lock.h"
#include "platform/utf8.h"

namespace cv::app {

namespace fs = std::filesystem;

// Checks the flags and both slugs before the operation lock is taken, so a bad command line ends
// without loading the configuration. The preparation then runs inside the lock callback, and its
// status comes back through `st`.
Status connectCommand(const std::vector<std::string>& args, Io io) {
  FlagSet flags("connect", io.err);
  std::string api, tenant, server, gameDir;
  bool noLaunch = false;
  flags.stringFlag("api", &api, kDefaultServiceOrigin, "Cindervale API URL");
  flags.stringFlag("tenant", &tenant, "", "Tenant slug shown in the server browser");
  flags.stringFlag("server", &server, "", "Server slug shown in the server browser");
  flags.stringFlag("game-dir", &gameDir, "", "7 Days to Die game directory");
  flags.boolFlag("no-launch", &noLaunch, false, "Prepare and activate only; do not open Steam");
  if (auto st = flags.parse(args); !st) return st;
  if (!validSlug(tenant) || !validSlug(server)) return fail("-tenant and -server are required");

  // Ctrl-C stops the preparation through its context; every verified chunk
  // stays for the next attempt. A second Ctrl-C ends the program at once.
  const Context ctx = Context::background().withCancel();
  // The watch is a local, so it covers the whole operation below. Its handler holds its own copy
  // of the context and cancels through that; the same cancellation is read back by ctx.done() at
  // the end.
  platform::InterruptWatch interrupt([ctx] { ctx.cancel(); });

  // Without a terminal on standard error `terminal` stays empty: `out` is then plain standard
  // output and `progress` is null. With one, the operation's lines must go through
  // terminal->out(), which erases the progress line before it writes.
  std::optional<TerminalProgress> terminal;
  if (io.errIsTerminal) terminal.emplace(io.out, io.err, [] { return platform::standardErrorColumns(); });
  std::ostream& out = terminal ? terminal->out() : io.out;
  const ProgressFunc progress = terminal ? terminal->progress() : nullptr;

  Status st = withOperationLock([&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    // A directory given on the command line replaces the configured one before the preparation
    // sees the configuration.
    if (!gameDir.empty()) {
      if (auto st = setConfiguredGameDir(*config, gameDir); !st) return st;
    }
    PrepareOptions options;
    options.progress = progress;
    options.say = [&out](std::string_view line) { out << line << '\n' << std::flush; };
    options.noLaunch = noLaunch;
    return connectWithProgressAndProviderResolver(ctx, options, dataDir, *config, api, tenant, server);
  });
  // Stops the redraw thread and erases the line before the command returns, so that a message
  // printed afterwards starts on a clean line. `out` may refer into this object and must not be
  // used from here on.
  terminal.reset();
  // An operation that succeeded although Ctrl-C was pressed still counts as a success; only a
  // failure gets the "interrupted" wrapping.
  if (!st && ctx.done()) return fail(st.error().wrap("interrupted"));
  return st;
}

Status deactivateCommand(const std::vector<std::string>& args, Io io) {
  FlagSet flags("deactivate", io.err);
  std::string gameDir;
  flags.stringFlag("game-dir", &gameDir, "", "7 Days to Die game directory");
  if (auto st = flags.parse(args); !st) return st;

  // Ctrl-C stops the switch until its journal is written; from there on it
  // finishes (or rolls back) before the command ends.
  const Context ctx = Context::background().withCancel();
  platform::InterruptWatch interrupt([ctx] { ctx.cancel(); });

  // Reading the active record, the checks and the switch share one lock, so the record cannot be
  // changed by another holder of that lock in between.
  Status st = withOperationLock([&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    if (!gameDir.empty()) {
      if (auto st = setConfiguredGameDir(*config, gameDir); !st) return st;
    }
    // Nothing active is a success, and it is decided before the game is looked for, so the command
    // also works here when no installation can be found.
    if (!config->active) {
      io.out << "No Cindervale-managed player mods are active.\n";
      return {};
    }
    auto install = detectGameInstall(config->gameDir);
    if (!install) return fail(install.error());
    if (gameRunning()) return fail(errGameRunning());
    // The nullopt gives the switch no set to put in place of the active one, which makes it a
    // plain removal.
    if (auto st = switchManagedMods(ctx, Mutator(), dataDir, pathFromText(install->path), *config, std::nullopt); !st) {
      return st;
    }
    io.out << "Removed Cindervale-managed player mods. Your other Mods folders were left alone.\n";
    return {};
  });
  if (!st && ctx.done()) return fail(st.error().wrap("interrupted"));
  return st;
}

}  // namespace cv::app
