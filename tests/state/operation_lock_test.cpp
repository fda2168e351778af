/*
 * Exercises the lock that lets one operation at a time work on a data folder, within one thread,
 * between two threads and against a separate lock_holder process. The lock file holds the owner's
 * process ID and exists only while the work runs. Many tests plant or leave behind such a file and
 * check whether the next attempt replaces it or is refused: an ended owner makes it stale, a live
 * one blocks, and text without a usable ID is judged by the file's age. The data folder does not
 * exist at first, so tests that plant a file create the folder themselves.
 */
#include "state/operation_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "helpers/game_child.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::TempDir;

std::string ownPidLine() { return std::to_string(getpid()) + "\n"; }

// The ID of a process that has ended and was collected.
pid_t deadPid() {
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test program.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st = 0;
  // Collecting the child frees its ID. Without this it would stay a zombie and still occupy an
  // entry in the process table.
  waitpid(pid, &st, 0);
  return pid;
}

Status succeed(const fs::path&) { return {}; }

// The members are initialised in the order they are declared, and each path builds on the one
// before, so the order matters. The extra "nested" level makes the lock create missing parent
// folders too.
class OperationLockTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "nested" / "CindervalePlayer";
  fs::path lockFile = data / "operation.lock";
};

TEST_F(OperationLockTest, RunsWorkWithItsIDRecordedAndCleansUp) {
  std::string seen;
  fs::path passed;
  // The file has to be read from inside the work, because it is gone once the call returns.
  auto st = withOperationLockAt(data, [&](const fs::path& d) -> Status {
    passed = d;
    seen = test::readText(d / "operation.lock");
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(passed, data);
  EXPECT_EQ(seen, ownPidLine());
  EXPECT_FALSE(fs::exists(lockFile));
  // Only the lock file is removed on release; the guard file stays, readable and writable by its
  // owner alone.
  ASSERT_TRUE(fs::exists(data / "operation.lock.guard"));
  EXPECT_EQ(fs::status(lockFile.string() + ".guard").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OperationLockTest, ReturnsTheWorkErrorAfterRelease) {
  Error workErr("the work failed");
  auto st = withOperationLockAt(data, [&](const fs::path&) -> Status { return fail(workErr); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(workErr));
  EXPECT_FALSE(fs::exists(lockFile));
  // A second run shows that the lock itself was released, not just that its file was deleted.
  EXPECT_TRUE(withOperationLockAt(data, succeed));
}

// The exception must reach the caller unchanged, with the lock released on the way out.
TEST_F(OperationLockTest, ReleasesWhenTheWorkThrows) {
  EXPECT_THROW((void)withOperationLockAt(data, [](const fs::path&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(lockFile));
  EXPECT_TRUE(withOperationLockAt(data, succeed));
}

TEST_F(OperationLockTest, DataFolderThatCannotBeCreatedFailsBeforeTheWork) {
  // A regular file in the place of a parent folder makes creating the data folder fail.
  test::writeText(dir / "file", "x");
  bool ran = false;
  auto st = withOperationLockAt(dir / "file" / "sub", [&](const fs::path&) -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
}

TEST_F(OperationLockTest, TwoThreadsAtOnceExactlyOneRuns) {
  std::atomic<int> returned{0};
  std::atomic<int> ready{0};
  // Each thread writes only its own slot, and the slots are read after both joins, so they need no
  // mutex.
  Status results[2];
  auto attempt = [&](int i) {
    // Both threads count themselves in and spin until the other has arrived, so the two attempts
    // start nearly together.
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    results[i] = withOperationLockAt(data, [&](const fs::path&) -> Status {
      // Hold the lock until the other thread has given up (or a generous
      // limit passes, which the assertions below then report).
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (returned.load() < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      return {};
    });
    // The refused thread gets here first, and its count is what lets the winner's work end. The
    // winner cannot count itself until its own call has returned.
    returned++;
  };
  std::thread a(attempt, 0), b(attempt, 1);
  a.join();
  b.join();
  // A failure of any other kind adds to neither counter, so the checks for one success and one
  // refusal would catch it.
  int ok = 0, busy = 0;
  for (auto& r : results) {
    if (r) {
      ++ok;
    } else if (r.error().is(errOperationLocked())) {
      ++busy;
      EXPECT_EQ(r.error().message(), "another Cindervale Player operation is already running");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, 1);
  EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(OperationLockTest, ASecondProcessHoldingTheLockBlocksAndThenReleases) {
  Child holder(test::helperProgram("lock_holder"), "lock_holder", {data.string()});
  // The helper prints this line once it holds the lock, so reading it is what makes the following
  // checks free of a race.
  ASSERT_EQ(holder.readLine(), "locked") << "lock_holder must be built beside the tests";
  EXPECT_EQ(test::readText(lockFile), std::to_string(holder.pid()) + "\n");

  auto st = withOperationLockAt(data, succeed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errOperationLocked()));
  EXPECT_EQ(errorKind(st.error()), ErrorKind::operationLocked);

  // And the other way round: our operation blocks the helper.
  holder.closeInput();
  // Closing its input tells the helper to finish. Waiting for its exit must come before the check
  // that the lock file is gone.
  EXPECT_EQ(holder.reap(), 0);
  EXPECT_FALSE(fs::exists(lockFile));
  auto inner = withOperationLockAt(data, [&](const fs::path&) -> Status {
    Child second(test::helperProgram("lock_holder"), "lock_holder", {data.string()});
    EXPECT_EQ(second.readLine(), "busy");
    EXPECT_EQ(second.reap(), 3);
    return {};
  });
  EXPECT_TRUE(inner);
}

TEST_F(OperationLockTest, AKilledHolderLeavesAStaleFileThatTheNextOperationReplaces) {
  Child holder(test::helperProgram("lock_holder"), "lock_holder", {data.string()});
  ASSERT_EQ(holder.readLine(), "locked");
  // SIGKILL cannot be caught, so the holder has no chance to delete its lock file. The wait that
  // follows lasts at most 2000 times 5 ms, about 10 seconds.
  holder.killHard();
  // Not collected yet: the holder is a zombie, which counts as ended.
  for (int i = 0; i < 2000 && platform::processAlive(holder.pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::exists(lockFile));
  std::string during;
  auto st = withOperationLockAt(data, [&](const fs::path&) -> Status {
    during = test::readText(lockFile);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(during, ownPidLine());
  // The holder is collected only here, so it was still a zombie while the new operation ran. Death
  // by signal is reported as 128 plus the signal number: 128 + 9 = 137.
  EXPECT_EQ(holder.reap(), 128 + SIGKILL);
}

TEST_F(OperationLockTest, LockFileOfAnEndedProcessIsReplaced) {
  fs::create_directories(data);
  // The file is brand new, so it is the ended owner, not its age, that makes it replaceable.
  test::writeText(lockFile, std::to_string(deadPid()) + "\n");
  std::string during;
  auto st = withOperationLockAt(data, [&](const fs::path&) -> Status {
    during = test::readText(lockFile);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(during, ownPidLine());
}

TEST_F(OperationLockTest, LockFileOfALiveProcessBlocksEveryAttempt) {
  fs::create_directories(data);
  // This very process stands for an unrelated live process with a reused ID.
  test::writeText(lockFile, "  " + std::to_string(getpid()) + "\r\n");
  // Trying twice shows that a refused attempt does not remove the file. The spaces and the CR LF
  // around the number are ignored when it is read.
  for (int i = 0; i < 2; ++i) {
    auto st = withOperationLockAt(data, succeed);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errOperationLocked()));
  }
  EXPECT_TRUE(fs::exists(lockFile));
}

// Zero, negative numbers and digits followed by letters do not count as IDs, just like plain text
// or an empty file. Such a file blocks at 5 or 9 minutes and is replaced at 11, which leaves a new
// owner time to finish writing its ID.
TEST_F(OperationLockTest, LockFileWithoutAnIDIsStaleOnlyAfterTenMinutes) {
  struct Case {
    std::string content;
    int ageMinutes;
    bool proceeds;
  };
  const Case cases[] = {
      {"not-a-pid\n", 5, false}, {"not-a-pid\n", 11, true}, {"", 5, false},      {"", 11, true},
      {"0\n", 5, false},         {"-42\n", 11, true},       {"12abc", 9, false},
  };
  fs::create_directories(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "content " << c.content << " age " << c.ageMinutes);
    test::writeText(lockFile, c.content);
    // Writing the file sets its time to now, so the age has to be set back afterwards.
    fs::last_write_time(lockFile, fs::file_time_type::clock::now() - std::chrono::minutes(c.ageMinutes));
    EXPECT_EQ(staleOperationLock(lockFile), c.proceeds);
    auto st = withOperationLockAt(data, succeed);
    if (c.proceeds) {
      EXPECT_TRUE(st);
      EXPECT_FALSE(fs::exists(lockFile));
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(errOperationLocked()));
      // A refused attempt leaves the planted file, so it is removed here and the next case starts
      // without one.
      fs::remove(lockFile);
    }
  }
}

// The no-break space, ideographic space, em space and next-line character are trimmed around the
// number. The zero-width space U+200B is not white space in Unicode, so the last case has no
// readable ID and, being fresh, is not stale.
TEST_F(OperationLockTest, ProcessNumberIsReadWithUnicodeWhiteSpaceAround) {
  fs::create_directories(data);
  struct Case {
    std::string content;
    bool stale;
  };
  // A fresh file: only a readable number of an ended process makes it stale.
  const Case cases[] = {
      {"\u00a0" + std::to_string(deadPid()) + "\u3000\n", true},
      {"\u2003" + std::to_string(deadPid()) + "\u0085", true},
      {"\u00a0" + std::to_string(getpid()) + "\u00a0", false},
      {"\u200b" + std::to_string(deadPid()), false},
  };
  for (const auto& c : cases) {
    test::writeText(lockFile, c.content);
    EXPECT_EQ(staleOperationLock(lockFile), c.stale) << c.content;
  }
}

TEST(ProcessAlive, KnowsLiveEndedAndInvalidIDs) {
  EXPECT_TRUE(platform::processAlive(getpid()));
  EXPECT_TRUE(platform::processAlive(1));  // exists, even where signalling it is not allowed
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so passing
  // these on unchecked could make them look alive.
  EXPECT_FALSE(platform::processAlive(0));
  EXPECT_FALSE(platform::processAlive(-1));
  EXPECT_FALSE(platform::processAlive(deadPid()));
  // The low 32 bits of 2^40 are all zero, so cutting this value down to a 32-bit pid_t would turn
  // it into 0 instead of rejecting it.
  EXPECT_FALSE(platform::processAlive(int64_t{1} << 40));
}

// With no file there is no owner to wait for, so this counts as stale rather than as an error.
TEST(OperationLock, MissingLockFileIsStale) {
  TempDir dir;
  EXPECT_TRUE(staleOperationLock(dir / "operation.lock"));
}

}  // namespace
}  // namespace cv
