/*
 * Serialises operations with two files: a guard whose first byte is locked, and a lock file naming
 * the owner's process. Acquiring takes the guard first and then creates the lock file exclusively,
 * clearing a stale one if needed. Both belong to a movable object that lets go when called or
 * destroyed, and the wrappers keep that object alive while the work runs.
 */
#include "state/operation_lock.h"

#include <chrono>
#include <string>
#include <system_error>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "state/config.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr auto kStaleWithoutID = std::chrono::seconds(600);

// Takes byte 0 of the open guard file without waiting.
Status lockOperationGuard(const platform::GuardFile& guard, const fs::path& guardPath) {
  auto locked = platform::tryLockFirstByte(guard, guardPath);
  if (!locked) return fail(locked.error().wrap("lock player operation guard"));
  if (!*locked) return fail(errOperationLocked());
  return {};
}

}  // namespace

struct OperationLockRelease::State {
  fs::path lockPath;
  platform::GuardFile guard;
};

OperationLockRelease::OperationLockRelease() = default;
OperationLockRelease::OperationLockRelease(std::unique_ptr<State> state) : state_(std::move(state)) {}
OperationLockRelease::~OperationLockRelease() { (*this)(); }
OperationLockRelease::OperationLockRelease(OperationLockRelease&&) noexcept = default;
OperationLockRelease& OperationLockRelease::operator=(OperationLockRelease&& other) noexcept {
  // Without this check, assigning an object to itself would release the lock it holds.
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

void OperationLockRelease::operator()() {
  // An empty state means nothing is held, so a second call, or destruction after a move, does
  // nothing.
  if (!state_) return;
  // The lock file goes first, so that the next holder of the guard never
  // meets the file of this operation.
  (void)platform::removePath(state_->lockPath);
  state_->guard.close();
  state_.reset();
}

const Error& errOperationLocked() {
  static const Error err =
      kindError(ErrorKind::operationLocked, "another Cindervale Player operation is already running");
  return err;
}

bool staleOperationLock(const fs::path& lockPath) {
  auto text = platform::readFile(lockPath);
  // A file that has vanished counts as stale; one that exists but cannot be read counts as held.
  if (!text) return isNotExist(text.error());
  if (auto pid = parseInt64(trimSpace(*text), true); pid && *pid > 0) return !platform::processAlive(*pid);
  std::error_code ec;
  auto modified = fs::last_write_time(lockPath, ec);
  if (ec) return false;
  auto age = std::chrono::file_clock::now() - modified;
  // With no usable ID, a file modified 601 seconds ago is stale and one modified 500 seconds ago
  // is not. A time in the future gives a negative age, so that file stays.
  return age > kStaleWithoutID;
}

Result<OperationLockRelease> acquireOperationLock(const fs::path& lockPath) {
  fs::path guardPath = lockPath;
  guardPath += ".guard";
  auto guard = platform::openGuardFile(guardPath);
  if (!guard) return fail(guard.error());
  if (auto st = lockOperationGuard(*guard, guardPath); !st) return fail(st.error());

  const std::string content = std::to_string(platform::ownProcessID()) + "\n";
  // The first attempt may run into a leftover file; once that is removed, the second can create a
  // new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = platform::createFileExclusive(lockPath, content, 0600);
    if (created) {
      auto state = std::make_unique<OperationLockRelease::State>();
      state->lockPath = lockPath;
      // The guard moves into the state so that its byte lock lasts as long as the returned object.
      state->guard = std::move(*guard);
      return OperationLockRelease(std::move(state));
    }
    if (!isExist(created.error())) return fail(created.error());
    if (!staleOperationLock(lockPath)) return fail(errOperationLocked());
    if (auto removed = platform::removePath(lockPath); !removed && !isNotExist(removed.error())) {
      return fail(removed.error());
    }
  }
  return fail("operation lock could not be acquired");
}

Status withOperationLockAt(const fs::path& dataDir, const OperationWork& work) {
  if (auto st = platform::makeDirs(dataDir, 0755); !st) return st;
  auto release = acquireOperationLock(dataDir / "operation.lock");
  if (!release) return fail(release.error());
  // `release` lets go on every way out, an exception included.
  return work(dataDir);
}

Status withOperationLock(const OperationWork& work) {
  auto dir = dataRoot();
  if (!dir) return fail(dir.error());
  return withOperationLockAt(*dir, work);
}

}  // namespace cv
