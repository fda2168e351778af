// A real terminal for tests: one tmux pane on a private tmux server that
// runs a command, whose screen a test reads and to which it sends keys.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv::test {

class TmuxPane {
 public:
  // Runs `program` with `args` and exactly `env` in a new pane of `columns` x
  // `rows` cells. With `stderrFile` standard error goes to that file instead
  // of the pane. The pane stays open after the program ends.
  TmuxPane(const std::filesystem::path& workDir, const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, int columns, int rows,
           std::optional<std::filesystem::path> stderrFile = std::nullopt);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // The visible screen, one string per row, trailing blanks and trailing
  // empty rows removed.
  std::vector<std::string> screen() const;
  // Sends a key as tmux names it ("C-c").
  void sendKey(const std::string& key) const;
  // Polls the screen until `found` accepts it or `timeout` passes; the last
  // screen seen when found.
  std::optional<std::vector<std::string>> waitForScreen(
      const std::function<bool(const std::vector<std::string>&)>& found,
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until the program ended; its exit code, or nothing on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;

  std::filesystem::path socket_;
  std::filesystem::path exitFile_;
  std::map<std::string, std::string> tmuxEnv_;
};

// True when a tmux program is there to run.
bool tmuxAvailable();

}  // namespace cv::test
