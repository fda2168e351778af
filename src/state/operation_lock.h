// The cross-process operation lock: at most one state-changing operation
// at a time, across processes and threads.
#pragma once

#include <filesystem>
#include <functional>

#include "core/error.h"

namespace cv {

// "another Cindervale Player operation is already running", compared by identity.
const Error& errOperationLocked();

using OperationWork = std::function<Status(const std::filesystem::path& dataDir)>;

// Resolves the data folder and runs `work` under the lock.
Status withOperationLock(const OperationWork& work);
// Creates `dataDir`, takes the lock in it, runs `work`, releases on every way out.
Status withOperationLockAt(const std::filesystem::path& dataDir, const OperationWork& work);

}  // namespace cv
