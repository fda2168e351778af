// Activation of a staged selection into an empty Mods folder, against
// `cp -r` of the same folders followed by `sync` (the switch flushes, so the
// reference does too). Also measures the two ways of making the copied files
// durable: one syncfs of the file system, or fdatasync of every file.
//
//   bench_activation_switch <work dir> [total bytes] [files] [runs]
//
// Prints key=value lines; the shell script turns them into the report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "activation/mutation.h"
#include "activation/switch.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "state/config.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFingerprint(64, 'c');
constexpr int kFilesPerFolder = 100;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string list(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + std::to_string(x).substr(0, 5);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_activation_switch: %s\n", what.c_str());
  std::exit(1);
}

// The stage: folders of kFilesPerFolder files (one of them ModInfo.xml) with
// incompressible content, `total` bytes in `files` files.
std::vector<std::string> buildStage(const fs::path& stage, int64_t total, int files) {
  std::vector<std::string> folders;
  std::mt19937_64 rng(42);
  const int64_t perFile = total / files;
  std::string block(static_cast<size_t>(perFile), '\0');
  for (int i = 0; i < files; ++i) {
    const int folder = i / kFilesPerFolder;
    const std::string name = "BenchMod" + std::to_string(1000 + folder);
    const fs::path dir = stage / "Mods" / name;
    if (i % kFilesPerFolder == 0) {
      fs::create_directories(dir / "Resources");
      folders.push_back(name);
    }
    for (size_t j = 0; j + 8 <= block.size(); j += 8) {
      uint64_t r = rng();
      std::memcpy(block.data() + j, &r, 8);
    }
    fs::path file =
        i % kFilesPerFolder == 0 ? dir / "ModInfo.xml" : dir / "Resources" / ("asset" + std::to_string(i) + ".bin");
    std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return folders;
}

// Every run writes into a new game folder that is deleted (and the deletion
// flushed) right after it. Keeping the copies would let the page cache grow
// into memory that this virtual machine has never touched, and first touches
// of guest memory cost several times the copy itself; deleting frees the
// same pages for the next run. The order of the two tools alternates, since
// ext4 also makes file creation right after a deletion a little slower.
fs::path freshGame(const fs::path& work, const std::string& name) {
  fs::path game = work / name;
  fs::create_directories(game / "Mods");
  return game;
}

void dropCopy(const fs::path& game) {
  fs::remove_all(game);
  if (!cv::platform::syncFileSystem(game.parent_path())) die("sync failed");
}

// Wall time of one run, split at the flush: the copy phase (work that ends
// in the page cache) and the flush with everything after it.
struct Timing {
  double total = 0;
  double copy = 0;
};

Timing runSwitch(const fs::path& data, const fs::path& game, const cv::ActiveState& next) {
  fs::remove(data / "config.json");
  cv::Config config{"https://cindervale.example", game.string(), std::nullopt};
  Clock::time_point flushAt{}, firstCreate{};
  const cv::Mutator timing([&](std::string_view op, const fs::path&) -> cv::Status {
    if (op == "flush") flushAt = Clock::now();
    if (op == "create" && firstCreate == Clock::time_point{}) firstCreate = Clock::now();
    return {};
  });
  auto start = Clock::now();
  auto st = cv::switchManagedMods(cv::Context::background(), timing, data, game, config, next);
  auto end = Clock::now();
  if (!st) die("switch: " + st.error().message());
  if (std::getenv("ACTIVATION_BENCH_TRACE")) {
    std::fprintf(stderr, "switch: prepare %.3f s, copy %.3f s, flush and commit %.3f s\n", seconds(start, firstCreate),
                 seconds(firstCreate, flushAt), seconds(flushAt, end));
  }
  // The next run starts from no active set again.
  fs::remove(data / "config.json");
  dropCopy(game);
  return {seconds(start, end), seconds(start, flushAt)};
}

Timing runReference(const fs::path& stage, const fs::path& game) {
#ifdef _WIN32
  // The standard library's copy; Windows has no command that flushes a
  // whole volume for an ordinary user.
  auto start = Clock::now();
  // (Into a new folder: MinGW's copy refuses to merge into an existing one.)
  fs::copy(stage / "Mods", game / "Mods" / "copy", fs::copy_options::recursive);
  auto end = Clock::now();
  dropCopy(game);
  return {seconds(start, end), seconds(start, end)};
#else
  std::string cmd = "cp -r '" + (stage / "Mods").string() + "/.' '" + (game / "Mods").string() + "/'";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("cp failed");
  auto copied = Clock::now();
  if (std::system("sync") != 0) die("sync failed");
  auto end = Clock::now();
  dropCopy(game);
  return {seconds(start, end), seconds(start, copied)};
#endif
}

// Copies every file of the stage with the kernel copy; `perFile` flushes each
// file with fdatasync, otherwise one syncfs runs at the end.
double runFlushVariant(const fs::path& stage, const fs::path& game, bool perFile) {
  auto start = Clock::now();
  for (auto it = fs::recursive_directory_iterator(stage / "Mods"); it != fs::recursive_directory_iterator(); ++it) {
    fs::path target = game / "Mods" / fs::relative(it->path(), stage / "Mods");
    if (it->is_directory()) {
      fs::create_directories(target);
      continue;
    }
    auto in = cv::platform::File::openRead(it->path());
    auto out = cv::platform::File::createExclusive(target, 0644);
    if (!in || !out) die("open failed");
    if (!out->copyDataFrom(*in)) die("copy failed");
    if (perFile && !out->syncData()) die("fdatasync failed");
    if (!out->close()) die("close failed");
  }
  if (!perFile && !cv::platform::syncFileSystem(game / "Mods")) die("syncfs failed");
  auto end = Clock::now();
  dropCopy(game);
  return seconds(start, end);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_activation_switch <work dir> [total bytes] [files] [runs]");
  const fs::path work = argv[1];
  const int64_t total = argc > 2 ? std::atoll(argv[2]) : 2LL << 30;
  const int files = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;

  const fs::path data = work / "data";
  const fs::path stage = data / "staged" / kFingerprint;
  auto folders = buildStage(stage, total, files);
  if (!cv::platform::syncFileSystem(work)) die("sync failed");

  cv::ActiveState next;
  next.tenantSlug = "bench-tenant";
  next.serverSlug = "bench-server";
  next.manifestFingerprint = kFingerprint;
  next.stagePath = stage.string();
  next.folders.assign(folders.begin(), folders.end());
  next.folders.present = true;

  auto bytes = cv::stagedSelectionBytes(cv::Context::background(), stage, folders);
  if (!bytes) die(bytes.error().message());

  std::vector<double> ours, reference, oursCopy, referenceCopy;
  auto add = [](std::vector<double>& total, std::vector<double>& copy, Timing t) {
    total.push_back(t.total);
    copy.push_back(t.copy);
  };
  // One unmeasured run of each first: it pays for the first touches of the
  // memory that the page cache will use.
  runSwitch(data, freshGame(work, "warmup-switch"), next);
  runReference(stage, freshGame(work, "warmup-cp"));
  for (int r = 0; r < runs; ++r) {
    // Alternate the order so neither side always runs on a warmer system.
    fs::path a = freshGame(work, "game-switch-" + std::to_string(r));
    fs::path b = freshGame(work, "game-cp-" + std::to_string(r));
    if (r % 2 == 0) {
      add(ours, oursCopy, runSwitch(data, a, next));
      add(reference, referenceCopy, runReference(stage, b));
    } else {
      add(reference, referenceCopy, runReference(stage, b));
      add(ours, oursCopy, runSwitch(data, a, next));
    }
  }
  // The flush choice, on a smaller selection with the same number of files
  // (the cost of a per-file flush grows with the number of files).
  const fs::path small = work / "small-stage";
  buildStage(small, std::min<int64_t>(total, 512LL << 20), files);
  if (!cv::platform::syncFileSystem(work)) die("sync failed");
  std::vector<double> syncfs, fdatasync;
  for (int r = 0; r < runs; ++r) {
    syncfs.push_back(runFlushVariant(small, freshGame(work, "flush-syncfs-" + std::to_string(r)), false));
    fdatasync.push_back(runFlushVariant(small, freshGame(work, "flush-fdatasync-" + std::to_string(r)), true));
  }

  std::printf("selection_bytes=%lld\nselection_files=%d\nselection_folders=%zu\nruns=%d\n",
              static_cast<long long>(*bytes), files, folders.size(), runs);
  std::printf("switch_median_s=%.3f\nreference_median_s=%.3f\nratio=%.3f\n", median(ours), median(reference),
              median(reference) / median(ours));
  std::printf("switch_copy_median_s=%.3f\nreference_copy_median_s=%.3f\ncopy_ratio=%.3f\n", median(oursCopy),
              median(referenceCopy), median(referenceCopy) / median(oursCopy));
  std::printf("switch_runs_s=%s\nreference_runs_s=%s\n", list(ours).c_str(), list(reference).c_str());
  std::printf("flush_selection_bytes=%lld\n", static_cast<long long>(std::min<int64_t>(total, 512LL << 20)));
  std::printf("copy_syncfs_median_s=%.3f\ncopy_fdatasync_median_s=%.3f\n", median(syncfs), median(fdatasync));
  return 0;
}
