// The cross-process operation lock: at most one state-changing operation
// at a time, across processes and threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.h"

namespace cv {

// "another Cindervale Player operation is already running", compared by identity.
const Error& errOperationLocked();

using OperationWork = std::function<Status(const std::filesystem::path& dataDir)>;

// Resolves the data folder and runs `work` under the lock.
Status withOperationLock(const OperationWork& work);
// Creates `dataDir`, takes the lock in it, runs `work`, releases on every way out.
Status withOperationLockAt(const std::filesystem::path& dataDir, const OperationWork& work);

// A held operation lock. Releasing removes the lock file, then closes the
// guard file (which drops its byte lock); destruction releases too.
class OperationLockRelease {
 public:
  OperationLockRelease();
  ~OperationLockRelease();
  OperationLockRelease(OperationLockRelease&&) noexcept;
  OperationLockRelease& operator=(OperationLockRelease&&) noexcept;
  OperationLockRelease(const OperationLockRelease&) = delete;
  OperationLockRelease& operator=(const OperationLockRelease&) = delete;

  void operator()();

  struct State;
  explicit OperationLockRelease(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Takes the guard file (`lockPath` + ".guard") and creates the lock file
// holding this process's ID.
Result<OperationLockRelease> acquireOperationLock(const std::filesystem::path& lockPath);

// Whether an existing lock file may be removed: it is gone, names a process
// that is not alive, or holds no positive ID and is older than 10 minutes.
bool staleOperationLock(const std::filesystem::path& lockPath);

}  // namespace cv
