/*
 * Turns page requests into background work and keeps the records that the page polls. A connect
 * claims the single operation under its locks, then a detached thread prepares the mods, reports
 * progress into the record and, on success, may start a watch that unloads the mods after play.
 * The owner's archive transfer follows the same pattern with its own record and lock. These
 * workers are counted in work_ and run on children of workContext_, so closing can cancel them and
 * wait for the count to reach zero.
 */
#include "webui/local_ui.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "activation/mutation.h"
#include "activation/records.h"
#include "activation/switch.h"
#include "core/text.h"
#include "owner/nexus_import.h"
#include "provider/nexus_api.h"
#include "provider/nexus_download.h"
#include "game/detect.h"
#include "game/process.h"
#include "prepare/pipeline.h"
#include "provider/nexus_api.h"
#include "provider/resolve.h"
#include "state/config.h"
#include "platform/utf8.h"

namespace cv::webui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelledMessage =
    "Preparation cancelled safely. Verified partial downloads were kept so a retry can resume.";

}  // namespace

const Error& errClosing() {
  // One object serves the whole run. C++ makes the first construction of a local static thread
  // safe, so handlers and workers may call this at the same time.
  static const Error e("Cindervale Player is closing safely");
  return e;
}

void WorkGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WorkGroup::done() {
  std::lock_guard lock(mu_);
  // The notification is sent with mu_ still held, so a waiter cannot return, and the owner cannot
  // destroy zero_, before it has gone out.
  if (--count_ == 0) zero_.notify_all();
}

void WorkGroup::wait() {
  std::unique_lock lock(mu_);
  // The predicate makes a wait on an idle group return at once and sends spurious wakeups back to
  // sleep.
  zero_.wait(lock, [&] { return count_ == 0; });
}

// The probe, clock and API base start with their real values. The root of all worker contexts is
// made here, so one cancel on it reaches each context derived later.
LocalUI::LocalUI(fs::path rootDir, std::string apiOrigin, std::function<void()> shutdown)
    : root(std::move(rootDir)),
      api(std::move(apiOrigin)),
      gameRunning([] { return cv::gameRunning(); }),
      clock([] { return Time::now(); }),
      nexusAPIBase(kNexusAPIBase),
      shutdown_(std::move(shutdown)),
      workContext_(Context::background().withCancel()) {}

// Detached workers use this object through a bare pointer, so close must drain them before any
// member goes away.
LocalUI::~LocalUI() {
  close();
  std::vector<std::thread> closers;
  {
    // The threads are moved out under the lock and joined after it is released, so a join that
    // takes long does not hold closersMu_.
    std::lock_guard lock(closersMu_);
    closers.swap(closers_);
  }
  for (auto& t : closers) t.join();
}

// ---- Closing ---------------------------------------------------------------

void LocalUI::beginClose() {
  // The flag and the cancel share workMu_ with the code that starts workers. A start therefore
  // either registers before this point and is cancelled here, or sees closing_ and is refused.
  std::lock_guard lock(workMu_);
  closing_ = true;
  workContext_.cancel();
}

Context LocalUI::requestContext() {
  std::lock_guard lock(workMu_);
  return workContext_.withCancel();
}

// The order matters: once beginClose returns no new worker can register, so the count can only
// fall while waiting. Calling it again is harmless, but a worker counted in work_ must not call
// it, as it would wait for itself.
void LocalUI::close() {
  beginClose();
  stopGameWatch();
  work_.wait();
}

bool LocalUI::isClosing() {
  std::lock_guard lock(workMu_);
  return closing_;
}

void LocalUI::shutdownOnce() {
  // A second caller blocks until the first has finished the action, then skips it. An empty
  // shutdown_ is allowed and does nothing.
  std::call_once(shutdownOnce_, [&] {
    if (shutdown_) shutdown_();
  });
}

// New work is refused by the time this returns, while the slow drain happens on another thread, so
// a request handler can still send its answer. That thread is kept in closers_ and not counted in
// work_, because close would otherwise wait for its own thread.
void LocalUI::quit() {
  beginClose();
  std::lock_guard lock(closersMu_);
  closers_.emplace_back([this] {
    close();
    shutdownOnce();
  });
}

// ---- Player operation --------------------------------------------------------

Status LocalUI::withOperationLock(const OperationWork& work) {
  {
    // The closing check and the registration happen under one lock, but workMu_ is released before
    // the operation lock is taken, since the work may last long and beginClose needs workMu_.
    std::lock_guard lock(workMu_);
    if (closing_) return fail(errClosing());
    work_.add();
  }
  Status st = withOperationLockAt(root, work);
  work_.done();
  return st;
}

OperationStatus LocalUI::currentOperation() {
  OperationStatus copy;
  {
    std::shared_lock lock(operationMu_);
    copy = operation_;
  }
  // An empty state means that nothing has been recorded yet. The idle answer is built on the side
  // and operation_ stays empty.
  if (copy.state.empty()) {
    OperationStatus idle;
    idle.state = "idle";
    idle.stage = Stage::Idle;
    idle.message = "No preparation is running.";
    return idle;
  }
  return copy;
}

// The number given out by the latest connect. A watch started with an older number is refused by
// startGameWatchLocked.
uint64_t LocalUI::generation() {
  std::shared_lock lock(operationMu_);
  return operationGeneration_;
}

// Only checks and claims the operation; the preparation runs in runConnect on its own thread. A
// refusal leaves the record and the generation untouched: 400 for a bad slug or a running
// operation, 503 while closing.
ConnectOutcome LocalUI::connect(const std::string& tenant, const std::string& server, const std::string& gameDir) {
  ConnectOutcome out;
  if (!validSlug(tenant) || !validSlug(server)) {
    out.status = 400;
    out.error = "select a server from this launcher";
    return out;
  }
  std::optional<Context> ctx;
  uint64_t generation = 0;
  {
    // Held until work_.add below, so close cannot see a zero count between the closing check and
    // the registration.
    std::lock_guard work(workMu_);
    if (closing_) {
      out.status = 503;
      out.error = errClosing().message();
      return out;
    }
    {
      std::unique_lock op(operationMu_);
      if (operation_.state == "running") {
        out.status = 400;
        out.error = errOperationLocked().message();
        return out;
      }
      Time now = Time::now();
      // Raising the number makes a game watch left from an earlier connect harmless to the new
      // record: with generation 4 now current, a watch that carries 3 can no longer write its
      // messages.
      generation = ++operationGeneration_;
      ctx = workContext_.withCancel();
      // Starting from an empty record drops byte counts, item names and authorization fields of
      // the previous run. The retry fields are then set so the page can repeat this same request.
      operation_ = OperationStatus{};
      operation_.state = "running";
      operation_.stage = Stage::Starting;
      operation_.message = "Starting verified mod preparation…";
      operation_.startedUtc = now;
      operation_.updatedUtc = now;
      operation_.retryTenant = tenant;
      operation_.retryServer = server;
      operationStop_ = ctx;
      out.record = operation_;
    }
    work_.add();
  }
  // A folder of blanks becomes empty, which runConnect takes as "keep the configured game folder".
  std::string folder(trimSpace(gameDir));
  // All arguments are captured by value because the caller's strings may be gone before the thread
  // reads them. work_.done comes last: after it the destructor may proceed, so nothing may touch
  // this object.
  std::thread([this, ctx = *ctx, tenant, server, folder, generation] {
    runConnect(ctx, tenant, server, folder, generation);
    ctx.cancel();
    work_.done();
  }).detach();
  out.status = 202;
  return out;
}

// A true result means the stop was requested, not that the operation has ended. Work that finishes
// before it notices the cancel still ends as succeeded or failed.
bool LocalUI::cancelOperation() {
  std::optional<Context> stop;
  {
    std::unique_lock lock(operationMu_);
    if (operation_.state == "running" && cancellableStage(operation_.stage) && operationStop_) {
      // The stage changes before the cancel is sent, so progress reports that arrive in between
      // can no longer replace the stopping message.
      operation_.stage = Stage::Cancelling;
      operation_.message = "Stopping safely after the current file step…";
      operation_.updatedUtc = Time::now();
      stop = operationStop_;
    }
  }
  if (!stop) return false;
  stop->cancel();
  return true;
}

void LocalUI::setOperationProgress(const std::string& state, const ProgressUpdate& update) {
  std::unique_lock lock(operationMu_);
  setOperationProgressLocked(state, update);
}

// The caller must hold operationMu_ exclusively. The mutex is not recursive, so code that already
// holds it calls this form instead of setOperationProgress.
void LocalUI::setOperationProgressLocked(const std::string& state, const ProgressUpdate& u) {
  OperationStatus& op = operation_;
  // Applies just to "running" reports; a final state passes through and ends the cancelling stage.
  if (state == "running" && op.stage == Stage::Cancelling) {
    // A cancellation in progress stays visible; only the byte counts move.
    op.bytesDone = u.bytesDone;
    op.bytesTotal = u.bytesTotal;
    op.overallBytesDone = u.overallBytesDone;
    op.overallBytesTotal = u.overallBytesTotal;
    op.updatedUtc = Time::now();
    return;
  }
  // Any state but "running" ends the operation, so cancelOperation finds nothing to stop
  // afterwards.
  if (state != "running") operationStop_.reset();
  op.state = state;
  op.stage = u.stage;
  op.message = u.message;
  op.bytesDone = u.bytesDone;
  op.bytesTotal = u.bytesTotal;
  op.overallBytesDone = u.overallBytesDone;
  op.overallBytesTotal = u.overallBytesTotal;
  op.itemName = u.itemName;
  op.itemIndex = u.itemIndex;
  op.itemCount = u.itemCount;
  // Running again means that an earlier request for provider access is settled, so its details
  // must not linger on the page.
  if (state == "running") {
    op.authorizationKind.clear();
    op.authorizationPage.clear();
    op.authorizationBy.clear();
    op.authorizationMod = 0;
    op.authorizationFile = 0;
  }
  op.updatedUtc = Time::now();
}

// Byte counts, item and retry fields keep their last values, so the page can still show how far
// the run came and offer to repeat it.
void LocalUI::setOperationCancelled(const std::string& message) {
  std::unique_lock lock(operationMu_);
  operation_.state = "cancelled";
  operation_.stage = Stage::Cancelled;
  operation_.message = message;
  operation_.updatedUtc = Time::now();
  // A finished operation has nothing left to cancel.
  operationStop_.reset();
}

void LocalUI::setProviderAuthorization(const PlayerProviderAccess& access) {
  const std::string message = playerProviderAccessError(access).message();
  std::unique_lock lock(operationMu_);
  operation_.state = "authorization_required";
  operation_.stage = Stage::Authorize;
  operation_.message = message;
  operation_.authorizationKind = access.kind;
  operation_.authorizationPage = access.providerPage;
  operation_.authorizationBy = "Nexus Mods";
  operation_.authorizationMod = access.projectID;
  operation_.authorizationFile = access.fileID;
  operation_.updatedUtc = Time::now();
  // A finished operation has nothing left to cancel.
  operationStop_.reset();
}

// Does the work of one connect and turns its result into exactly one of four endings: cancelled,
// authorization required, failed, or finishConnect. Runs on the thread that connect started, which
// is already counted in work_.
void LocalUI::runConnect(const Context& ctx, const std::string& tenant, const std::string& server,
                         const std::string& gameDir, uint64_t generation) {
  std::optional<ActiveState> active;
  // The pipeline's progress lines belong to the command line; here the
  // progress callback carries everything the page shows.
  ProgressFunc progress = [this](const ProgressUpdate& u) { setOperationProgress("running", u); };
  // Each operation has its own seams: the real wait, which ends with this
  // operation's context, a client of its own and no mutation hook. The page
  // shows the reports; no lines are printed.
  PrepareOptions options;
  options.progress = progress;
  options.providerResolver = [this](const Context& c, std::string_view base, const ClientArtifact& artifact) {
    return resolvePlayerProviderURL(c, base, artifact);
  };
  options.seams.providerClient = providerClient;
  // Takes the lock directly instead of through withOperationLock, because connect has already done
  // the closing check and the registration.
  Status st = withOperationLockAt(root, [&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    if (!gameDir.empty()) {
      if (auto set = setConfiguredGameDir(*config, gameDir); !set) return set;
    }
    auto done = connectWithProgressAndProviderResolver(ctx, options, dataDir, *config, api, tenant, server);
    if (!done) return done;
    // Copied out so the set is still at hand after the lock is released. It stays empty when the
    // server needs no client mods, and finishConnect picks its message by that.
    if (config->active) active = *config->active;
    return {};
  });
  if (!st) {
    // Cancellation and missing access are expected endings with their own page states, so they are
    // sorted out before everything else is reported as a failure.
    if (errorKind(st.error()) == ErrorKind::cancelled) {
      setOperationCancelled(kCancelledMessage);
    } else if (const auto* access = st.error().as<PlayerProviderAccess>()) {
      setProviderAuthorization(*access);
    } else {
      // A fresh update also sets the byte and item counts back to zero in the record.
      ProgressUpdate failed;
      failed.stage = Stage::Failed;
      failed.message = st.error().message();
      setOperationProgress("failed", failed);
    }
    return;
  }
  finishConnect(active, generation);
}

// Records the success and starts the watch in one step under both locks, so no new connect can
// slip in between and have its record mixed with this one.
void LocalUI::finishConnect(const std::optional<ActiveState>& active, uint64_t generation) {
  std::lock_guard work(workMu_);
  std::unique_lock op(operationMu_);
  if (closing_ || generation != operationGeneration_) return;
  ProgressUpdate ready;
  ready.stage = Stage::Ready;
  ready.message = active ? "Verified player mods are active and Steam was asked to join the server."
                         : "No client mods are required. Steam was asked to join the server.";
  setOperationProgressLocked("succeeded", ready);
  startGameWatchLocked(active, generation);
}

// ---- Game watch ----------------------------------------------------------------

void LocalUI::startGameWatch(const std::optional<ActiveState>& set, uint64_t generation) {
  std::lock_guard work(workMu_);
  std::unique_lock op(operationMu_);
  startGameWatchLocked(set, generation);
}

// The caller holds workMu_ and operationMu_, which keeps closing_ and the generation steady from
// the check to work_.add.
void LocalUI::startGameWatchLocked(const std::optional<ActiveState>& set, uint64_t generation) {
  if (closing_ || generation != operationGeneration_) return;
  std::lock_guard lock(lifecycleMu_);
  // The old watch is stopped even when no new one follows, because the set it was guarding is no
  // longer the latest.
  if (lifecycleStop_) {
    lifecycleStop_->cancel();
    lifecycleStop_.reset();
  }
  // Without an active set, or with automatic unloading turned off for it, there is nothing to
  // watch.
  if (!set || !set->autoDeactivate) return;
  Context ctx = workContext_.withCancel();
  lifecycleStop_ = ctx;
  work_.add();
  std::thread([this, ctx, copy = *set, generation] {
    watchGameAndDeactivate(ctx, copy, generation);
    ctx.cancel();
    work_.done();
  }).detach();
}

void LocalUI::stopGameWatch() {
  std::lock_guard lock(lifecycleMu_);
  if (lifecycleStop_) {
    lifecycleStop_->cancel();
    lifecycleStop_.reset();
  }
}

// Reads the saved config afresh on each call, so a switch or deactivation made elsewhere ends the
// watch. A config that cannot be loaded counts as no longer expected.
bool LocalUI::activeStillExpected(const ActiveState& set) {
  auto config = loadConfig(root);
  if (!config) return false;
  return activeStateEqual(config->active, set);
}

// False means that the context was cancelled during the wait, and the watch must end without
// unloading anything.
bool LocalUI::waitLifecycle(const Context& ctx) { return ctx.sleep(lifecyclePoll).has_value(); }

// Lets the watch write to the shared record only while that record still belongs to its server.
// Otherwise the message is dropped and the watch itself goes on.
void LocalUI::setGameWatchOperation(const ActiveState& set, uint64_t generation, const std::string& state, Stage stage,
                                    const std::string& message) {
  std::unique_lock lock(operationMu_);
  if (generation != operationGeneration_) return;
  const std::string& current = operation_.state;
  // A running, failed, cancelled or authorization record tells the player something more important
  // than the watch does, so it is kept.
  if (!(current.empty() || current == "idle" || current == "succeeded")) return;
  // A record without a retry server comes from a watch started with no connect before it, and has
  // no server to compare.
  if (!operation_.retryTenant.empty() &&
      (operation_.retryTenant != set.tenantSlug || operation_.retryServer != set.serverSlug)) {
    return;
  }
  ProgressUpdate u;
  u.stage = stage;
  u.message = message;
  setOperationProgressLocked(state, u);
}

void LocalUI::watchGameAndDeactivate(const Context& ctx, const ActiveState& set, uint64_t generation) {
  // Phase 1: waiting for the game to start.
  auto deadline = std::chrono::steady_clock::now() + lifecycleGrace;
  bool noticeGiven = false;
  while (!gameRunning()) {
    if (!activeStillExpected(set)) return;
    // With the default times of 2 and 300 seconds this comes after roughly 150 polls, and once.
    // Passing the deadline does not end the watch.
    if (!noticeGiven && std::chrono::steady_clock::now() > deadline) {
      setGameWatchOperation(set, generation, "succeeded", Stage::Ready,
                            "Steam is taking longer than expected. The verified mods remain ready, and Cindervale is "
                            "still watching for 7 Days to Die so it can unload them after play.");
      noticeGiven = true;
    }
    if (!waitLifecycle(ctx)) return;
  }

  // Each turn is one stretch of play. The step sets reported, so a game that restarts just before
  // unloading does not write the playing message a second time.
  for (bool reported = false;; reported = true) {
    // Phase 2: the game runs (the record says so already on a return here).
    if (!activeStillExpected(set)) return;
    if (!reported) {
      setGameWatchOperation(set, generation, "succeeded", Stage::Playing,
                            "7 Days to Die is running. Cindervale will unload this server's managed mods when the "
                            "game closes.");
    }
    while (gameRunning()) {
      if (!waitLifecycle(ctx)) return;
    }

    // Phase 3: unloading. A game that runs again by the time the lock is
    // held sends the watch back to phase 2: the mods stay until it closes.
    bool unloaded = false;
    // Declared inside the loop so that each turn starts with it false; a leftover true would send
    // a finished unload back to waiting.
    bool runningAgain = false;
    Status st;
    // Repeats only while another operation holds the lock. A success or any other error leaves at
    // the break below.
    for (;;) {
      if (ctx.done()) return;
      st = withOperationLockAt(root, [&](const fs::path& dataDir) -> Status {
        auto config = loadConfig(dataDir);
        if (!config) return fail(config.error());
        // The earlier check was made without the lock, so the set may have changed since.
        // Returning success with unloaded still false ends the watch silently.
        if (!activeStateEqual(config->active, set)) return {};
        auto install = detectGameInstall(config->gameDir);
        if (!install) return fail(install.error());
        // Checked as late as possible, right before the files change, because waiting for the lock
        // may have given the player time to start the game again.
        if (gameRunning()) {
          runningAgain = true;
          return {};
        }
        // The background context keeps a stop or a close from interrupting the switch halfway;
        // close waits for it through work_ instead. The empty target means that no set follows the
        // removed one.
        if (auto sw = switchManagedMods(Context::background(), Mutator(), dataDir, pathFromText(install->path), *config,
                                        std::nullopt);
            !sw) {
          return sw;
        }
        unloaded = true;
        return {};
      });
      if (!st && errorKind(st.error()) == ErrorKind::operationLocked && activeStillExpected(set)) {
        if (!waitLifecycle(ctx)) return;
        continue;
      }
      break;
    }
    if (st && runningAgain) continue;
    if (!st) {
      setGameWatchOperation(
          set, generation, "failed", Stage::CleanupFailed,
          "7 Days to Die closed, but automatic managed-mod cleanup needs attention: " + st.error().message());
    } else if (unloaded) {
      setGameWatchOperation(set, generation, "succeeded", Stage::Cleaned,
                            "7 Days to Die closed. Cindervale-managed server mods were automatically unloaded; "
                            "personal mods were untouched.");
    }
    return;
  }
}

// With nothing active this succeeds without touching any file. While the game runs it refuses,
// since the mods may be in use.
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
  // The watch is stopped only after a success. After a refusal the mods are still in place, and
  // the watch must remain to unload them later.
  if (st) stopGameWatch();
  return st;
}

// ---- Player Nexus access ----------------------------------------------------------

void LocalUI::acceptPlayerNexusKey(const std::string& apiKey) {
  Time now = clock();
  PlayerNexusAccess next;
  next.apiKey = apiKey;
  next.expiresAt = Time{now.unixSeconds + kPlayerNexusKeyHours * 3600, now.nanos};
  std::unique_lock lock(playerNexusMu_);
  playerNexus_ = std::move(next);
}

bool LocalUI::addPlayerNexusAuthorization(int64_t projectID, int64_t fileID,
                                          const NexusDownloadAuthorization& authorization) {
  Time now = clock();
  std::unique_lock lock(playerNexusMu_);
  if (!playerNexus_.active(now)) return false;
  // Keyed by project and file together, so a second authorization for the same file takes the
  // place of the first.
  playerNexus_.authorizations[playerNexusAuthorizationKey(projectID, fileID)] = authorization;
  return true;
}

// Asks for a fresh link using whatever access the player has at this moment. The error for missing
// access travels back through the pipeline to runConnect, which turns it into the authorization
// state.
Result<std::string> LocalUI::resolvePlayerProviderURL(const Context& ctx, std::string_view base,
                                                      const ClientArtifact& artifact) {
  if (!nexusLocalDelivery(artifact)) return resolveProviderDownloadURL(ctx, base, artifact);
  auto file = nexusLocalFile(artifact);
  if (!file) return fail(file.error());
  std::optional<PlayerNexusGrant> grant;
  {
    Time now = clock();
    std::shared_lock lock(playerNexusMu_);
    // The grant is copied out under the lock and used after it, so a slow request to Nexus does
    // not block the player from entering a key.
    grant = playerNexusGrant(playerNexus_, *file, now);
  }
  if (!grant) return fail(playerProviderAccessError({"key", file->page, file->projectID, file->fileID}));
  return requestPlayerNexusLink(ctx, nexusAPIClient(), nexusAPIBase, *file, *grant, kProgramVersion);
}

// ---- Owner companion ------------------------------------------------------------

owner::OwnerPairingState LocalUI::ownerPairing() {
  std::shared_lock lock(pairingMu_);
  return pairing_;
}

void LocalUI::setOwnerPairing(owner::OwnerPairingState next) {
  std::unique_lock lock(pairingMu_);
  pairing_ = std::move(next);
}

// Comparing and storing under one exclusive lock closes the gap that separate calls to
// ownerPairing and setOwnerPairing would leave for another pairing to start.
bool LocalUI::storeOwnerPairingIf(const std::string& pairID, owner::OwnerPairingState next) {
  std::unique_lock lock(pairingMu_);
  if (pairing_.pairID != pairID) return false;
  pairing_ = std::move(next);
  return true;
}

void LocalUI::clearOwnerPair() {
  std::unique_lock lock(pairingMu_);
  pairing_ = {};
}

owner::NexusCredentialState LocalUI::nexusCredentials() {
  std::shared_lock lock(nexusMu_);
  return nexus_;
}

// The two locks are taken one after the other, not nested. The new credentials are stored even
// during a transfer, which is unaffected because its job holds its own copy of the key, file and
// permit.
void LocalUI::rememberNexusCredentials(const std::string& apiKey, const owner::NexusLookupResponse& response) {
  owner::NexusCredentialState next;
  next.apiKey = apiKey;
  next.projectID = response.project.projectId;
  next.files = owner::indexNexusFiles(response);
  next.expiresAt = Time::fromSystem(std::chrono::system_clock::now() + owner::kNexusCredentialLifetime);
  {
    std::unique_lock lock(nexusMu_);
    nexus_ = std::move(next);
  }
  std::unique_lock lock(archiveMu_);
  // A running transfer keeps its record and permit, since clearing them would hide it from the
  // page and from cancelNexusArchive.
  if (archiveOp_.state == "running") return;
  archive_ = {};
  archiveOp_ = owner::idleNexusArchiveStatus();
}

owner::NexusArchiveStatus LocalUI::nexusArchiveStatus() {
  std::shared_lock lock(archiveMu_);
  return archiveOp_;
}

owner::NexusArchivePermit LocalUI::nexusArchivePermit() {
  std::shared_lock lock(archiveMu_);
  return archive_;
}

// ---- Owner archive transfer --------------------------------------------------

Result<std::string> LocalUI::captureNexusArchivePermit(const std::string& body) {
  auto relay = owner::readNexusImportReply(body, Time::now());
  if (!relay) return fail(relay.error());
  const std::optional<owner::NexusArchivePermit>& permit = relay->permit;
  if (!permit) return std::move(relay->body);
  if (!owner::nexusPermitMatchesLookup(*permit, nexusCredentials(), Time::now())) {
    return fail(Error("Cindervale archive capability did not match the locally selected Nexus file"));
  }
  std::unique_lock lock(archiveMu_);
  // During a transfer the new permit is dropped, yet the reply is still returned.
  if (archiveOp_.state != "running") {
    archive_ = *permit;
    archiveOp_ = owner::readyNexusArchiveStatus();
    archiveOp_.fileName = archive_.fileName;
    archiveOp_.bytesTotal = archive_.sizeBytes;
    archiveOp_.canonicalId = archive_.canonicalID;
    archiveOp_.updatedUtc = Time::now();
  }
  return std::move(relay->body);
}

// All refusals come before the first write to the record, so a failed start leaves the previous
// status and permit as they were.
Result<owner::NexusArchiveStatus> LocalUI::beginNexusArchive(int64_t projectID, int64_t fileID,
                                                             const std::string& nxmURL) {
  // Held to the end, so closing cannot begin between the check and work_.add.
  std::lock_guard work(workMu_);
  if (closing_) return fail(errClosing());
  // A private copy, taken with nexusMu_ already released before archiveMu_ is locked. The iterator
  // found below points into this copy and stays valid until the return.
  const owner::NexusCredentialState lookup = nexusCredentials();
  auto file = lookup.files.find(fileID);

  std::unique_lock lock(archiveMu_);
  const owner::NexusArchivePermit permit = archive_;
  const Time now = Time::now();
  if (archiveOp_.state == "running") return fail(Error("another Nexus archive transfer is already running"));
  // An expiry equal to now still counts as valid here and for the permit below; one moment later
  // is refused.
  if (lookup.apiKey.empty() || lookup.expiresAt < now) {
    return fail(Error("the local Nexus credential expired; inspect the provider files again"));
  }
  // The missing-file test must stay first, because the later parts read through the iterator.
  // Project, file, name and size must all agree: a permit for 500 bytes does not fit a lookup
  // entry of 501.
  if (file == lookup.files.end() || projectID != lookup.projectID || projectID != permit.projectID ||
      fileID != permit.fileID || file->second.fileName != permit.fileName ||
      file->second.sizeBytes != permit.sizeBytes || permit.expiresAt < now) {
    return fail(
        Error("index this exact Nexus file through the approved owner connection before acquiring its archive"));
  }
  std::optional<NexusDownloadAuthorization> authorization;
  if (!trimSpace(nxmURL).empty()) {
    auto parsed = parseNXMDownloadAuthorization(nxmURL, projectID, fileID, now);
    if (!parsed) return fail(parsed.error());
    authorization = *parsed;
  }

  Context ctx = workContext_.withCancel();
  archiveStop_ = ctx;
  archiveOp_ = owner::startingNexusArchiveStatus();
  archiveOp_.fileName = permit.fileName;
  archiveOp_.bytesTotal = permit.sizeBytes;
  archiveOp_.canonicalId = permit.canonicalID;
  archiveOp_.providerPage = file->second.downloadPageUri;
  archiveOp_.startedUtc = now;
  archiveOp_.updatedUtc = now;

  // The job carries copies of all it needs, so the worker reads neither the credential record nor
  // the permit while it runs.
  owner::NexusArchiveJob job;
  job.dataDir = root;
  job.origin = api;
  job.apiBase = std::string(kNexusAPIBase);
  job.apiKey = lookup.apiKey;
  job.projectID = lookup.projectID;
  job.file = file->second;
  job.permit = permit;
  job.authorization = authorization;
  work_.add();
  std::thread([this, ctx, job = std::move(job), seams = nexusArchiveSeams] {
    owner::runNexusArchive(ctx, seams, job,
                           [this](const owner::NexusArchiveChange& change) { updateNexusArchive(change); });
    ctx.cancel();
    work_.done();
  }).detach();
  // Copied while archiveMu_ is still held, so the caller sees the starting record even if the
  // worker already has an update waiting.
  return archiveOp_;
}

void LocalUI::updateNexusArchive(const owner::NexusArchiveChange& change) {
  std::unique_lock lock(archiveMu_);
  // The change runs with archiveMu_ held, so it must be quick and must not call back into methods
  // that take that lock.
  change(archiveOp_);
  archiveOp_.updatedUtc = Time::now();
  if (archiveOp_.state != "running") archiveStop_.reset();
}

// The record stays "running" until the worker reports its end, so a repeated call before then also
// returns true.
bool LocalUI::cancelNexusArchive() {
  std::optional<Context> stop;
  {
    std::shared_lock lock(archiveMu_);
    if (archiveOp_.state == "running") stop = archiveStop_;
  }
  if (!stop) return false;
  stop->cancel();
  return true;
}

}  // namespace cv::webui
