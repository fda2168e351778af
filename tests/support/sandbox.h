// Temporary folders, a sandboxed environment and a way to run the real
// program binary in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv::test {

// `s` as one word for /bin/sh, in single quotes.
std::string shellQuote(const std::string& s);

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

void writeText(const fs::path& path, const std::string& text);
std::string readText(const fs::path& path);

// Whether this system can make symbolic links: not on Windows without the
// privilege or Developer Mode, nor under Wine, which accepts the call and
// makes nothing. Tests that need one skip with kNoSymlinks otherwise.
bool canCreateSymlinks();
inline constexpr const char* kNoSymlinks =
    "this system cannot create symbolic links (Wine, or Windows without the privilege or Developer Mode)";
// Makes `link` a symbolic link to `target`; throws where it cannot.
void createSymlink(const fs::path& target, const fs::path& link, bool toFolder = false);

#ifdef _WIN32
// Whether this Windows program runs under Wine.
bool runningUnderWine();
#endif

// A file of `size` bytes that takes (almost) no disk space.
void makeSparseFile(const fs::path& path, long long size);

struct ProcessResult {
  int exitCode = -1;  // or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly the environment `env`; waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input = "");

// A sandbox for one run of the program: every per-user location points into
// a temporary folder, and a fake xdg-open that records its argument comes
// first on PATH.
class Sandbox {
 public:
  Sandbox();
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path dataDir() const { return dir_.path() / "localappdata" / "CindervalePlayer"; }
  // The file the fake xdg-open appends its arguments to (one line per call).
  fs::path openedLog() const { return dir_.path() / "opened.log"; }
  // Its content. On Windows the handler starts on its own after the program
  // handed the link over, so this waits up to 10 seconds for a first line.
  std::string openedLinks() const;
  std::map<std::string, std::string>& env() { return env_; }

  ProcessResult run(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// The program binary under test.
std::string playerBinary();
// A file of real public data kept in tests/data.
fs::path dataPath(const std::string& rel);

// `bytes` incompressible bytes (xorshift32 from `seed`, which must not be
// 0), the same for the same seed.
std::string noise(size_t bytes, uint32_t seed = 2463534242u);

}  // namespace cv::test
