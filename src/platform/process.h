// Processes: liveness, the list of running programs, and starting a helper
// program without a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cv::platform {

// True when the process exists and has not ended (a zombie has ended).
// Zero and negative IDs are never alive.
bool processAlive(int64_t pid);

// The current process's ID.
int64_t ownProcessID();

// The file of the running program, as the system names it (an absolute path
// on Linux and Windows).
Result<std::string> runningProgramPath();

// One running process: its executable file (empty when it cannot be read)
// and the first argument of its command line (empty when unreadable).
struct ProcessImage {
  int64_t pid = 0;
  std::string executable;
  std::string firstArgument;
};

// Every process that can be seen; an error when the process list itself
// cannot be read.
Result<std::vector<ProcessImage>> listProcesses();

// The outcome of a started program: its exit code (128 + signal when a
// signal ended it), or nothing when it still ran after the wait.
struct ProgramRun {
  bool finished = false;
  int exitCode = 0;
};

// Starts `program` (looked up on PATH) with `args` as separate arguments, no
// shell, standard input and output on the null device, and waits at most
// `timeout` for it. A program still running then is left to finish on its
// own (and is reaped in the background). A start failure is an error.
Result<ProgramRun> runProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout);

#ifdef _WIN32
// Hands `target` (a link or a file) to its default handler with the verb
// "open" (ShellExecuteW). The value is the shell's answer: above 32 is
// success, anything else is its error code.
Result<intptr_t> shellOpen(std::string_view target);
#endif

}  // namespace cv::platform
