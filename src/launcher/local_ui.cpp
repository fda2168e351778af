/*
 * Runs the player's and the owner's long operations on detached threads while the calls that start
 * them return at once. Each such thread owns a unit of `work`, and close() waits on `work`, which
 * is what makes detaching possible. A connect runs the pipeline under the operation lock, then
 * launchGameWatch records the success and may start a watch thread. The generation number from the
 * start of an operation travels with its thread and tags its later reports.
 */
#include "launcher/local_ui.h"

#include "activation/mutation.h"
#include "activation/switch.h"
#include "core/text.h"
#include "game/detect.h"
#include "game/process.h"
#include "platform/utf8.h"
#include "prepare/pipeline.h"
#include "provider/nexus_hosts.h"
#include "state/config.h"
#include "launcher/game_watch.h"

namespace cv::webui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelledMessage =
    "Preparation cancelled safely. Verified partial downloads were kept so a retry can resume.";

}  // namespace

// cv::gameRunning must be qualified: the plain name would find the member being initialised. As a
// std::function the member can be replaced by another test.
LocalUI::LocalUI(fs::path rootDir, std::string apiOrigin, std::function<void()> shutdown)
    : root(std::move(rootDir)),
      api(std::move(apiOrigin)),
      gameRunning([] { return cv::gameRunning(); }),
      shutdown_(std::move(shutdown)) {}

// Waits for the work first, then joins the threads quit() started; destroying a joinable thread
// would end the program. The list is swapped out so that no join happens with the mutex held. The
// shutdown callback runs on one of these threads, so it must not destroy this object: the thread
// would join itself.
LocalUI::~LocalUI() {
  close();
  std::vector<std::thread> closers;
  {
    std::lock_guard lock(closersMu_);
    closers.swap(closers_);
  }
  for (auto& t : closers) t.join();
}

// ---- Closing ---------------------------------------------------------------

void LocalUI::beginClose() { work.beginClose(); }

// New work is refused first, so the set of units can only shrink. The watch is stopped before the
// wait because its thread keeps its unit until the watch returns.
void LocalUI::close() {
  beginClose();
  operation.stopWatch();
  work.wait();
}

bool LocalUI::isClosing() { return work.closing(); }

// Several quit() calls may each reach this point; the callback runs once, and an empty one is
// skipped.
void LocalUI::shutdownOnce() {
  std::call_once(shutdownOnce_, [&] {
    if (shutdown_) shutdown_();
  });
}

// Refuses new work before returning, but leaves the waiting to a thread, as close() blocks until
// running work has ended.
void LocalUI::quit() {
  beginClose();
  std::lock_guard lock(closersMu_);
  closers_.emplace_back([this] {
    close();
    shutdownOnce();
  });
}

// ---- Player operation --------------------------------------------------------

Status LocalUI::withOperationLock(const OperationWork& locked) {
  // The unit lives until the function returns, so closing also waits for the locked work.
  // runConnect takes the lock directly because its thread already owns a unit.
  auto unit = work.enter();
  if (!unit) return fail(errClosing());
  return withOperationLockAt(root, locked);
}

ConnectOutcome LocalUI::connect(const std::string& tenant, const std::string& server, const std::string& gameDir) {
  if (!validSlug(tenant) || !validSlug(server)) return {.status = 400, .error = "select a server from this launcher"};
  auto unit = work.enter();
  if (!unit) return {.status = 503, .error = errClosing().message()};
  // Started only after the unit is held, so a closing launcher refuses with 503 before any
  // operation is recorded.
  auto started = operation.start(tenant, server, unit->context());
  if (!started) return {.status = 400, .error = errOperationLocked().message()};
  std::string folder(trimSpace(gameDir));
  // The texts are captured by copy, since the caller's references may be gone once connect()
  // returns. The unit moves into the thread and is released when runConnect is done.
  std::thread([this, unit = std::move(*unit), tenant, server, folder, generation = started->generation] {
    runConnect(unit.context(), tenant, server, folder, generation);
  }).detach();
  return {.status = 202, .record = started->status};
}

void LocalUI::runConnect(const Context& ctx, const std::string& tenant, const std::string& server,
                         const std::string& gameDir, uint64_t generation) {
  // Filled under the lock and used after its release, to choose the final message and the set to
  // watch.
  std::optional<ActiveState> active;
  // The pipeline's progress lines belong to the command line; here the
  // progress callback carries everything the page shows.
  // Each operation has its own seams: the real wait, which ends with this
  // operation's context, a client of its own and no mutation hook. The page
  // shows the reports; no lines are printed.
  PrepareOptions options;
  options.progress = [this](const ProgressUpdate& u) {
    operation.report({.event = OperationEvent::Progress, .update = u});
  };
  options.providerResolver = [this](const Context& c, std::string_view base, const ClientArtifact& artifact) {
    return playerNexus.resolve(c, base, artifact);
  };
  options.seams.providerClient = providerClient;
  Status st = withOperationLockAt(root, [&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    // An empty folder leaves the configured one as it is.
    if (!gameDir.empty()) {
      if (auto set = setConfiguredGameDir(*config, gameDir); !set) return set;
    }
    auto done = connectWithProgressAndProviderResolver(ctx, options, dataDir, *config, api, tenant, server);
    if (!done) return done;
    if (config->active) active = *config->active;
    return {};
  });
  if (!st) {
    // Missing provider access is told apart from failure by the error's payload, so the page can
    // ask for authorization. All three outcomes return without starting a watch.
    if (errorKind(st.error()) == ErrorKind::cancelled) {
      operation.report({.event = OperationEvent::Cancelled, .message = kCancelledMessage});
    } else if (const auto* access = st.error().as<PlayerProviderAccess>()) {
      operation.report({.event = OperationEvent::Authorize,
                        .access = *access,
                        .message = playerProviderAccessError(*access).message()});
    } else {
      operation.report(
          {.event = OperationEvent::Fail, .update = {.stage = Stage::Failed, .message = st.error().message()}});
    }
    return;
  }
  OperationChange ready{.event = OperationEvent::Succeed, .generation = generation};
  ready.update.stage = Stage::Ready;
  ready.update.message = active ? "Verified player mods are active and Steam was asked to join the server."
                                : "No client mods are required. Steam was asked to join the server.";
  // Success is not reported here but handed on, so that it and the new watch are recorded in one
  // call.
  launchGameWatch(active, generation, ready);
}

// ---- Game watch ----------------------------------------------------------------

void LocalUI::startGameWatch(const std::optional<ActiveState>& set, uint64_t generation) {
  launchGameWatch(set, generation, std::nullopt);
}

// With `succeeded` it completes a connect; without it, it only replaces the watch. The operation
// is updated even when no watch is wanted, and a false answer from it means no thread is started.
void LocalUI::launchGameWatch(const std::optional<ActiveState>& set, uint64_t generation,
                              const std::optional<OperationChange>& succeeded) {
  // Nothing changes once the launcher is closing.
  auto unit = work.enter();
  if (!unit) return;
  const bool watch = set && set->autoDeactivate;
  const Context& scope = unit->context();
  const bool current =
      succeeded ? operation.succeed(*succeeded, scope, watch) : operation.replaceWatch(generation, scope, watch);
  if (!current || !watch) return;
  GameWatchSettings settings{root, gameRunning, lifecyclePoll, lifecycleGrace};
  // The set is copied because the caller's may not outlive this call. The thread asks its own unit
  // for the context instead of using `scope`, which came from the unit before the move.
  std::thread([this, unit = std::move(*unit), settings = std::move(settings), copy = *set, generation] {
    const Context& ctx = unit.context();
    watchGameAndDeactivate(ctx, settings, copy, [&](OperationState state, Stage stage, const std::string& message) {
      OperationChange c{.event = OperationEvent::Watch,
                        .watchState = state,
                        .tenant = copy.tenantSlug,
                        .server = copy.serverSlug,
                        .generation = generation};
      c.update.stage = stage;
      c.update.message = message;
      operation.report(c);
    });
  }).detach();
}

// With no active set it succeeds before looking for the game, so it works even without an
// installation. The process test runs under the lock, right before the switch, to keep the gap
// between them short.
Status LocalUI::deactivate() {
  Status st = withOperationLock([&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    if (!config->active) return {};
    auto install = detectGameInstall(config->gameDir);
    if (!install) return fail(install.error());
    if (gameRunning()) return fail(errGameRunning());
    return switchManagedMods(Context::background(), Mutator(), dataDir, pathFromText(install->path), *config,
                             std::nullopt);
  });
  // Stopped only on success: after a failure the mods may still be loaded and the watch keeps its
  // job.
  if (st) operation.stopWatch();
  return st;
}

// ---- Owner archive transfer --------------------------------------------------

Result<owner::NexusArchiveStatus> LocalUI::beginNexusArchive(int64_t projectID, int64_t fileID,
                                                             const std::string& nxmURL) {
  auto unit = work.enter();
  if (!unit) return fail(errClosing());
  auto started = ownerSession.startTransfer(projectID, fileID, nxmURL, unit->context());
  if (!started) return fail(started.error());
  // Only the job is moved out; the status and generation of `started` are still read below. The
  // thread gets its own copy of the seams.
  owner::NexusArchiveJob job = std::move(started->job);
  job.dataDir = root;
  job.origin = api;
  job.apiBase = std::string(kNexusAPIBase);
  std::thread([this, unit = std::move(*unit), job = std::move(job), seams = nexusArchiveSeams,
               generation = started->generation] {
    owner::runNexusArchive(unit.context(), seams, job, [this, generation](const owner::NexusArchiveEvent& event) {
      ownerSession.updateTransfer(generation, event);
    });
  }).detach();
  return started->status;
}

}  // namespace cv::webui
