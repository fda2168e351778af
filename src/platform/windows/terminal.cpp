/*
 * Answers questions about the console behind standard error and turns the first Ctrl+C or
 * Ctrl+Break into a callback. The console's handler only sets an event; a thread owned by
 * InterruptWatch waits for it and runs the callback. The handler reaches the watch through
 * globals, so it serves one watch at a time.
 */
#include "platform/terminal.h"

#include <atomic>
#include <thread>

#include "platform/windows/win.h"

namespace cv::platform {

// GetConsoleMode fails for a pipe or file, which is the test here.
bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int standardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  // Both edges are inclusive: 0 to 119 makes 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {

// The event of the active watch, for the console's handler thread.
std::atomic<HANDLE> interruptEvent{nullptr};
std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  HANDLE ev = interruptEvent.load();
  // The second interrupt takes the usual way: the process ends.
  if (!ev || interrupted.exchange(true)) return FALSE;
  SetEvent(ev);
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {
  HANDLE wake = nullptr;  // set by an interrupt
  HANDLE quit = nullptr;  // set when the watch ends
  bool installed = false;
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  impl_->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl_->wake || !impl_->quit) return;
  // The flag and event are set before the handler is installed, so the first interrupt finds them
  // ready.
  interrupted.store(false);
  interruptEvent.store(impl_->wake);
  impl_->thread = std::thread([wake = impl_->wake, quit = impl_->quit, fn = std::move(onInterrupt)] {
    HANDLE both[2] = {wake, quit};
    // If both events are set, the lower index wins, so an interrupt just before the end still runs
    // the callback.
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 && fn) fn();
  });
  impl_->installed = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
}

InterruptWatch::~InterruptWatch() {
  if (impl_->installed) SetConsoleCtrlHandler(onConsoleControl, FALSE);
  interruptEvent.store(nullptr);
  // The join waits for a running callback, so the callback must not destroy the watch. The events
  // are closed only after the thread has stopped waiting on them.
  if (impl_->thread.joinable()) {
    SetEvent(impl_->quit);
    impl_->thread.join();
  }
  if (impl_->wake) CloseHandle(impl_->wake);
  if (impl_->quit) CloseHandle(impl_->quit);
}

}  // namespace cv::platform
