/*
 * Inspects processes through /proc and starts programs with a time limit. Small helpers read /proc
 * entries, and listing and liveness checks build on them; a process may end between two reads, so
 * a detail that cannot be read is left empty instead of failing the list. A started program is
 * waited for up to the timeout and otherwise left running, with a background thread to collect it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>

#include "platform/process.h"

// Handed to the spawn call so that the child gets this process's environment.
extern char** environ;

namespace cv::platform {

namespace {

// Reads at most `limit` bytes of a small /proc file; nullopt when unreadable.
std::optional<std::string> readProcFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Accepts a name only if all of it is a positive number, which skips /proc entries such as self or
// meminfo.
bool parsePid(const char* name, int64_t& pid) {
  std::string_view s(name);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && p == s.data() + s.size() && pid > 0;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits up to `timeout` for `pid`; true with its status when it ended.
bool waitWithin(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef SYS_pidfd_open
  // A process descriptor becomes readable when the process ends, so poll can wait without repeated
  // checks. Where it cannot be had, the loop further down takes over.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // poll takes a negative time as waiting forever, so a passed deadline becomes 0.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pidfd);
    // Collects the process if it has ended; WNOHANG returns 0 while it still runs, which gives
    // false.
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w < 0 && errno == EINTR) continue;
      return w == pid;
    }
  }
#endif
  // Without process descriptors: look again at short, growing intervals.
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno != EINTR) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    // The pauses grow as 2, 4, 8, 16, 32 and then 50 ms, so short programs are noticed quickly and
    // long ones cost little.
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::string> runningProgramPath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long path without an error, so a completely filled buffer is treated as too
  // long.
  if (static_cast<size_t>(n) >= buf.size()) return fail(systemError("readlink", "/proc/self/exe", ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int64_t ownProcessID() { return static_cast<int64_t>(::getpid()); }

bool processAlive(int64_t pid) {
  // 0 and negative numbers address process groups in kill(2), and larger ones would not survive
  // the cast.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // kill(2) also reaches a zombie: a process that has ended and was not yet
  // collected by its parent. Its state letter in /proc says so.
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat", 1024);
  // kill has already found the process, so an unreadable or odd stat file does not count against
  // it.
  if (!stat) return true;
  // The command name stands in parentheses and may contain some itself: in 42 (a) b) S 1 only the
  // last one ends the name, and the state follows after a space.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

Result<std::vector<ProcessImage>> listProcesses() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fail(systemError("open", "/proc", errno));
  std::vector<ProcessImage> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // which.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) break;
    int64_t pid = 0;
    if (!parsePid(ent->d_name, pid)) continue;
    std::string base = std::string("/proc/") + ent->d_name;
    ProcessImage img;
    img.pid = pid;
    img.executable = readLink(base + "/exe");
    // Arguments are separated by NUL bytes, so the first one ends at the first NUL, or at the end
    // of what was read.
    if (auto cmd = readProcFile(base + "/cmdline", PATH_MAX + 1)) {
      img.firstArgument = cmd->substr(0, cmd->find('\0'));
    }
    out.push_back(std::move(img));
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return fail(systemError("read", "/proc", e));
  return out;
}

Result<ProgramRun> runProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) {
  // Owns the writable strings that argv points into, so it must not change once the pointers are
  // taken. The program's name comes first, as argv[0].
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing and its output is dropped, while its error output still goes where
  // ours goes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals carry over into a started program, so the child gets an empty mask
  // and the default SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) return fail(systemError("start", program, rc));

  int status = 0;
  if (waitWithin(pid, timeout, status)) return ProgramRun{true, exitCodeOf(status)};
  // Still running (a handler that stays in the foreground): collect it
  // whenever it ends so that it does not linger as a zombie.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // The 0 is no exit code here; the first field says that the program has not ended.
  return ProgramRun{false, 0};
}

}  // namespace cv::platform
