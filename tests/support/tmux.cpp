/*
 * Drives a program in a detached tmux session by running the tmux client once for each action. The
 * constructor writes a shell script that starts the program and records its exit code in a file,
 * then opens a session named "t" on a socket inside `workDir`. Screen reads and keys go through
 * tmux(), while waitForExit() only watches for the exit file. Each pane needs a `workDir` of its
 * own, since socket, script and exit file have fixed names there.
 */
#include "support/tmux.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

namespace cv::test {

namespace {

const char* kTmux = "/usr/bin/tmux";

}  // namespace

bool tmuxAvailable() { return std::filesystem::exists(kTmux); }

TmuxPane::TmuxPane(const std::filesystem::path& workDir, const std::string& program,
                   const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int columns,
                   int rows, std::optional<std::filesystem::path> stderrFile)
    : socket_(workDir / "tmux.sock"), exitFile_(workDir / "tmux-exit") {
  std::filesystem::create_directories(workDir);
  // A file left from an earlier run in the same directory would make waitForExit() return that
  // run's code at once.
  std::filesystem::remove(exitFile_);
  // "env -i" drops what tmux and the shell have set, TERM included, so a program that needs a
  // terminal type must get it through `env`.
  std::string command = "env -i";
  for (const auto& [k, v] : env) command += " " + shellQuote(k + "=" + v);
  command += " " + shellQuote(program);
  for (const auto& a : args) command += " " + shellQuote(a);
  if (stderrFile) command += " 2>" + shellQuote(stderrFile->string());
  // The script writes the exit code to a ".tmp" file and then renames it, so the exit file never
  // appears empty or half written. The final sleep keeps the pane, and with it the last screen,
  // for up to ten minutes after the program ends.
  const std::filesystem::path script = workDir / "tmux-run.sh";
  // Ctrl-C reaches the program; the shell only waits for it (a handler, not
  // an ignored signal, so the program starts with the usual action).
  writeText(script, "#!/bin/sh\ntrap : INT\n" + command + "\necho $? > " + shellQuote(exitFile_.string() + ".tmp") +
                        "\nmv " + shellQuote(exitFile_.string() + ".tmp") + " " + shellQuote(exitFile_.string()) +
                        "\nexec sleep 600\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  tmuxEnv_["PATH"] = "/usr/bin:/bin";
  tmuxEnv_["HOME"] = workDir.string();
  tmuxEnv_["LANG"] = "C.UTF-8";
  tmuxEnv_["TERM"] = "xterm";
  // "-f /dev/null" keeps the user's tmux settings out, and "-d" lets the session start without a
  // terminal attached.
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-s", "t",
        script.string()});
}

TmuxPane::~TmuxPane() {
  // kill-server fails when the server is already gone, and an exception leaving a destructor would
  // end the test process.
  try {
    tmux({"kill-server"});
  } catch (...) {
  }
}

// `args` must not be empty: its first element is the tmux command, which the error text names. The
// "-S" socket separates this server from others of the same user.
std::string TmuxPane::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"-u", "-S", socket_.string()};
  all.insert(all.end(), args.begin(), args.end());
  ProcessResult r = runProcess(kTmux, all, tmuxEnv_);
  if (r.exitCode != 0) throw std::runtime_error("tmux " + args[0] + " failed: " + r.err);
  return r.out;
}

std::vector<std::string> TmuxPane::screen() const {
  std::string text = tmux({"capture-pane", "-p", "-t", "t"});
  std::vector<std::string> rows;
  size_t start = 0;
  // Empty rows between others are kept, so an index into the result is the row's position on the
  // screen.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(start, end - start);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
    start = end + 1;
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

void TmuxPane::sendKey(const std::string& key) const { tmux({"send-keys", "-t", "t", key}); }

// `found` runs on a fresh capture about every 50 ms. A failing tmux call throws out of here
// instead of counting as "not found".
std::optional<std::vector<std::string>> TmuxPane::waitForScreen(
    const std::function<bool(const std::vector<std::string>&)>& found, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto rows = screen();
    if (found(rows)) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<int> TmuxPane::waitForExit(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Existence is enough, as the rename delivers the file whole. stoi() stops at the newline
    // written by echo; a program killed by Ctrl-C gives the shell's 128 + 2 = 130.
    if (std::filesystem::exists(exitFile_)) return std::stoi(readText(exitFile_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace cv::test
