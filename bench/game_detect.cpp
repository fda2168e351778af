// Cost of one game detection: with typical logs (three 300 KiB logs, the
// newest naming the version near its start) and with the worst case the
// detection allows (12 logs of 4 MiB, none naming a version).
//
// Usage: bench_game_detect WORK_DIR
// Prints key=value lines; bench/game_detect.sh compares the worst case with
// grep over the same files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/detect.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Lines in the style of the game's client log.
const char* const kLines[] = {
    "2025-02-23T19:16:03 12.345 INF [MODS] Loading mod: 0_TFP_Harmony from Mods/0_TFP_Harmony\n",
    "2025-02-23T19:16:03 12.402 INF [EOS] Platform compatibility check passed for build WindowsPlayer\n",
    "2025-02-23T19:16:04 13.001 WRN [XML] Item 'gunHandgunT1Pistol' version attribute ignored\n",
    "Platform assembly: C:\\Steam\\steamapps\\common\\7 Days To Die\\7DaysToDie_Data\\Managed\\System.dll\n",
    "2025-02-23T19:16:05 14.220 INF Created player with id=171 at (-1203.5, 61.0, 834.2)\n",
    "2025-02-23T19:16:06 15.090 INF Chunk loading took 12 ms for 64 chunks (compat mode off)\n",
    "2025-02-23T19:16:07 16.555 INF GamePref.ServerVersion: Compatibility layer: none\n",
    "\n",
    "2025-02-23T19:16:08 17.010 ERR [NET] Connection to 192.0.2.44:26900 timed out after 5000 ms\n",
};

// Returns exactly `bytes` bytes of log text, with the version lines, if wanted, ahead of all the
// filler.
std::string logText(size_t bytes, bool withVersion) {
  std::string out;
  // The extra 200 bytes leave room for the last line, which may run past the size before the cut.
  out.reserve(bytes + 200);
  if (withVersion) {
    out += "Mono path[0] = 'C:/Steam/steamapps/common/7 Days To Die/7DaysToDie_Data/Managed'\n";
    out +=
        "2025-02-23T19:15:52 0.031 INF Version: V 1.1 (b14) Compatibility Version: V 1.1, Build: "
        "WindowsPlayer 64 Bit\n";
  }
  // Mixes the nine lines: i = 0 to 5 picks 0, 7, 5, 4, 2, 0. The i / 3 term shifts the pattern, so
  // it repeats after 27 lines rather than nine.
  for (size_t i = 0; out.size() < bytes; ++i) out += kLines[(i * 7 + i / 3) % std::size(kLines)];
  // Cuts the overshoot, so the text can end in the middle of a line.
  out.resize(bytes);
  return out;
}

// The temporary stream closes at the end of its statement, so a caller can set the file's time
// straight afterwards without a later write changing it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Figures {
  double medianMs, minMs;
  std::string version;
};

// `runs` must be at least 1, since the median and the minimum are read from the sorted times. A
// failed detection ends the whole program, so no partial figures are printed.
Figures measure(const std::string& game, int runs) {
  std::vector<double> ms;
  std::string version;
  (void)cv::detectGameInstall(game);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto got = cv::detectGameInstall(game);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!got) {
      std::fprintf(stderr, "detection failed: %s\n", got.error().message().c_str());
      std::exit(1);
    }
    // Kept from the last run for main to check; the files do not change between runs.
    version = got->gameVersion;
  }
  std::sort(ms.begin(), ms.end());
  // With 15 runs the median is the eighth smallest time; with 300 it is ms[150], the upper of the
  // two middle ones.
  return {ms[ms.size() / 2], ms.front(), version};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_game_detect WORK_DIR\n");
    return 2;
  }
  fs::path work = argv[1];
  // Nothing of the real user may take part.
  setenv("HOME", (work / "home").c_str(), 1);
  // APPDATA is not in this list because it is set before each measurement below.
  for (const char* v :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "USERPROFILE", "ProgramFiles(x86)", "ProgramFiles", "CV_PLAYER_GAME_DIR"}) {
    unsetenv(v);
  }
  fs::path game = work / "game";
  write(game / "7DaysToDie.exe", "binary");

  // One base time for both sets, so the ages of the logs do not depend on how long writing them
  // takes.
  auto now = fs::file_time_type::clock::now();
  fs::path typical = work / "typical" / "7DaysToDie" / "logs";
  for (int i = 0; i < 3; ++i) {
    // Name and file time agree on the order: i = 0 is 2025-02-23 and newest, i = 2 is 2025-02-21
    // and two hours older.
    fs::path f = typical / ("output_log_client__2025-02-2" + std::to_string(3 - i) + "__19-15-52.txt");
    write(f, logText(300 * 1024, true));
    fs::last_write_time(f, now - std::chrono::hours(i));
  }
  fs::path worst = work / "worst" / "7DaysToDie" / "logs";
  for (int i = 0; i < 12; ++i) {
    // Here names and file times run in opposite directions: i = 0 is 2025-01-10 with the latest
    // time, i = 11 is 2025-01-21 and eleven hours older.
    fs::path f = worst / ("output_log_client__2025-01-" + std::to_string(10 + i) + "__19-15-52.txt");
    write(f, logText(4 * 1024 * 1024, false));
    fs::last_write_time(f, now - std::chrono::hours(i));
  }

  // The game folder is the same in both cases; this variable selects which set of logs is
  // measured.
  setenv("APPDATA", (work / "typical").c_str(), 1);
  Figures t = measure(game.string(), 300);
  setenv("APPDATA", (work / "worst").c_str(), 1);
  // Fewer runs than above, as this set holds 12 * 4 = 48 MiB of logs.
  Figures w = measure(game.string(), 15);
  // Guards the meaning of the figures: the typical logs must yield their version and the worst
  // ones none, or the times belong to some other case.
  if (t.version != "1.1" || !w.version.empty()) {
    std::fprintf(stderr, "unexpected versions: typical %s, worst %s\n", t.version.c_str(), w.version.c_str());
    return 1;
  }
  std::printf("typical_median_ms=%.3f\ntypical_min_ms=%.3f\n", t.medianMs, t.minMs);
  std::printf("worst_median_ms=%.3f\nworst_min_ms=%.3f\n", w.medianMs, w.minMs);
  std::printf("worst_logs=%s\n", worst.c_str());
  return 0;
}
