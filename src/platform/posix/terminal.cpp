/*
 * Answers questions about standard error and turns SIGINT into a callback on an ordinary thread.
 * The signal handler only restores the default action and writes one byte to a pipe; the watch's
 * thread blocks reading that pipe and runs the callback. The pipe's write end is shared through
 * one global, so a second live watch would replace the first one's.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace cv::platform {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int standardErrorColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

namespace {

// The write end of the active watch's pipe, for the signal handler.
std::atomic<int> interruptPipe{-1};

// Runs in signal context, so it keeps to async-signal-safe calls and puts errno back for the code
// it interrupted.
void onInterruptSignal(int) {
  const int saved = errno;
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  ::sigaction(SIGINT, &usual, nullptr);
  const int fd = interruptPipe.load();
  if (fd >= 0) {
    const char byte = 'i';
    ssize_t n = ::write(fd, &byte, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

struct InterruptWatch::Impl {
  int readFd = -1;
  int writeFd = -1;
  bool installed = false;
  struct sigaction previous {};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  struct sigaction current {};
  // Returning early leaves no thread and both descriptors at -1, which the destructor skips.
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The handler must never block on a full pipe.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  impl_->readFd = fds[0];
  impl_->writeFd = fds[1];
  impl_->thread = std::thread([fd = fds[0], fn = std::move(onInterrupt)] {
    bool called = false;
    for (;;) {
      char byte = 0;
      ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      if (byte == 'i' && !called) {
        called = true;
        if (fn) fn();
      }
    }
  });
  // Set before the handler is installed, so that the first signal already finds the pipe.
  interruptPipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = onInterruptSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  impl_->installed = ::sigaction(SIGINT, &action, &impl_->previous) == 0;
}

InterruptWatch::~InterruptWatch() {
  // The order matters: the signal action goes back first, then the thread is told to quit and
  // joined, and the descriptors close last, so the thread never reads a closed one.
  if (impl_->installed) ::sigaction(SIGINT, &impl_->previous, nullptr);
  interruptPipe.store(-1);
  if (impl_->thread.joinable()) {
    const char byte = 'q';
    ssize_t n;
    do {
      n = ::write(impl_->writeFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    impl_->thread.join();
  }
  if (impl_->readFd >= 0) ::close(impl_->readFd);
  if (impl_->writeFd >= 0) ::close(impl_->writeFd);
}

}  // namespace cv::platform
