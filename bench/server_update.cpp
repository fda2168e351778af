// A server update of one mod out of four: the set is prepared cold (nothing
// on this computer), then the server's owner replaces one package and the
// player connects again. Measures the bytes the update downloads (goal:
// exactly the changed package), its wall time against the cold connect
// (goal <= 0.35x) and against fetching just the changed package with
// curl + sync (goal <= 1.5x), and a warm connect of the same set (the switch
// into the game alone). Each round runs in a fresh sandbox.
//
//   bench_server_update [MiB per package] [rounds]
//
// Prints key=value lines (one set per round) for bench/update.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "timing.h"
#include "core/json.h"
#include "prepare/pipeline.h"
#include "service/records.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using namespace cv;
using Clock = std::chrono::steady_clock;
using test::shellQuote;

namespace {

constexpr int kPackages = 4;
constexpr int kFilesPerPackage = 16;

using bench::seconds;
using bench::timeCommand;

// Bytes the host delivered: the lengths of the ranges it answered with 206.
int64_t servedBytes(const test::PackageHost& host) {
  int64_t sum = 0;
  for (const auto& r : host.requests()) {
    long long first = 0, last = -1;
    if (r.status == 206 && std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &first, &last) == 2) sum += last - first + 1;
    if (r.status == 200) sum += host.size();
  }
  return sum;
}

// A package of one mod folder with incompressible data from `seed`.
ClientArtifact writePackage(const fs::path& file, const std::string& id, uint64_t seed, int64_t bytes,
                            const std::string& url) {
  test::PackageSpec recipe;
  recipe.canonicalID = id;
  recipe.displayName = id;
  recipe.sha256 = test::chunkDigests(id + std::to_string(seed), 64)[0];
  recipe.folders = {id};
  const int64_t fileBytes = bytes / kFilesPerPackage;
  test::ZipFileWriter zip(file);
  zip.add("cindervale-modset.lock.json", test::packageLockJSON(recipe.canonicalID, recipe.sha256, recipe.folders));
  zip.add("Mods/" + id + "/ModInfo.xml", test::modInfoXML(id));
  std::mt19937_64 rng(seed);
  for (int f = 0; f < kFilesPerPackage; ++f) {
    zip.addGenerated("Mods/" + id + "/Data/blob" + std::to_string(f) + ".bin", static_cast<uint64_t>(fileBytes),
                     [&](char* buf, size_t n, uint64_t) {
                       for (size_t i = 0; i + 8 <= n; i += 8) {
                         uint64_t v = rng();
                         std::memcpy(buf + i, &v, 8);
                       }
                       for (size_t i = n - n % 8; i < n; ++i) buf[i] = static_cast<char>(rng());
                     });
  }
  zip.finish();
  return test::packageArtifactForFile(file, recipe, 8 * 1024 * 1024, url);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t packageMiB = argc > 1 ? std::atoll(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  test::TempDir work;
  test::FakeService svc;
  std::vector<std::unique_ptr<test::PackageHost>> hosts;
  std::vector<ClientArtifact> artifacts;
  std::fprintf(stderr, "generating %d packages of %lld MiB and one changed package...\n", kPackages,
               static_cast<long long>(packageMiB));
  for (int p = 0; p <= kPackages; ++p) {
    // Package 4 is the new version of package 3.
    const std::string id = "UpdateBenchMod0" + std::to_string(p == kPackages ? kPackages - 1 : p);
    const std::string url = "/packages/" + std::to_string(p) + ".zip";
    const fs::path file = work.path() / (std::to_string(p) + ".zip");
    artifacts.push_back(writePackage(file, id, static_cast<uint64_t>(p) + 1, packageMiB << 20, url));
    hosts.push_back(std::make_unique<test::PackageHost>(svc, url, file));
  }
  auto publish = [&](char fingerprint, int last) {
    ServerManifest m;
    m.server = {"bench", "update", "Bench", "", "127.0.0.1:26900"};
    m.blueprint = {"bench", "Bench", "2.0", "2.0", "18221413", std::string(64, fingerprint)};
    for (int p = 0; p < kPackages - 1; ++p) m.clientArtifacts.push_back(artifacts[static_cast<size_t>(p)]);
    m.clientArtifacts.push_back(artifacts[static_cast<size_t>(last)]);
    svc.reply("/api/player-servers/bench/update", 200, json::encode(m));
  };
  auto served = [&] {
    int64_t sum = 0;
    for (const auto& h : hosts) sum += servedBytes(*h);
    return sum;
  };

  timeCommand("sync");
  for (int round = 0; round < rounds; ++round) {
    test::Sandbox sb;
    auto game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"]);
    sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
    const std::vector<std::string> args{"connect", "-api", svc.url(), "-tenant", "bench", "-server", "update",
                                        "-no-launch"};
    publish('a', kPackages - 1);
    const int64_t before = served();
    auto start = Clock::now();
    auto cold = sb.run(args);
    const double coldSeconds = seconds(Clock::now() - start);
    if (cold.exitCode != 0) {
      std::fprintf(stderr, "cold connect failed: %s\n", cold.err.c_str());
      return 1;
    }
    const int64_t coldBytes = served() - before;
    timeCommand("sync");

    publish('b', kPackages);
    start = Clock::now();
    auto update = sb.run(args);
    const double updateSeconds = seconds(Clock::now() - start);
    if (update.exitCode != 0) {
      std::fprintf(stderr, "update connect failed: %s\n", update.err.c_str());
      return 1;
    }
    const int64_t updateBytes = served() - before - coldBytes;
    int stages = 0;
    for (const auto& e : fs::directory_iterator(sb.dataDir() / "staged")) stages += e.is_directory() ? 1 : 0;
    timeCommand("sync");

    // Where the update's time goes: a warm connect of the same set (stage
    // reused, nothing downloaded) is the switch into the game alone.
    if (sb.run({"deactivate"}).exitCode != 0) return 1;
    timeCommand("sync");
    start = Clock::now();
    auto warm = sb.run(args);
    const double warmSeconds = seconds(Clock::now() - start);
    if (warm.exitCode != 0) {
      std::fprintf(stderr, "warm connect failed: %s\n", warm.err.c_str());
      return 1;
    }

    // The reference: only the changed package, written and made durable.
    const fs::path ref = work.path() / "ref.zip";
    const double curlSeconds = timeCommand("curl -s -o " + shellQuote(ref.string()) + " " + hosts.back()->url() +
                                           " && sync " + shellQuote(ref.string()));
    fs::remove(ref);

    std::printf("round=%d\n", round + 1);
    std::printf("package_bytes=%lld\n", static_cast<long long>(artifacts.back().sizeBytes));
    std::printf("cold_s=%.3f\ncold_bytes=%lld\n", coldSeconds, static_cast<long long>(coldBytes));
    std::printf("update_s=%.3f\nupdate_bytes=%lld\n", updateSeconds, static_cast<long long>(updateBytes));
    std::printf("curl_sync_s=%.3f\nstages_after=%d\nwarm_s=%.3f\n", curlSeconds, stages, warmSeconds);
    std::fflush(stdout);
  }

  // One more update in this process, timed per progress stage, to show
  // where its time goes.
  {
    test::Sandbox sb;
    auto game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"]);
    for (const auto& [name, value] : sb.env()) ::setenv(name.c_str(), value.c_str(), 1);
    Config config;
    config.gameDir = game.gameDir.string();
    const fs::path data = sb.dataDir();
    PrepareOptions options;
    options.noLaunch = true;
    publish('a', kPackages - 1);
    if (!connectWithProgressAndProviderResolver(Context::background(), options, data, config, svc.url(), "bench",
                                                "update")) {
      return 1;
    }
    timeCommand("sync");
    publish('b', kPackages);
    std::vector<std::pair<std::string, double>> phases;
    const auto begin = Clock::now();
    auto mark = begin;
    std::string current = "start";
    options.progress = [&](const ProgressUpdate& u) {
      std::string name(stageName(u.stage));
      if (u.itemIndex > 0) name += "_" + std::to_string(u.itemIndex);
      if (name == current) return;
      const auto now = Clock::now();
      phases.emplace_back(current, seconds(now - mark));
      mark = now;
      current = name;
    };
    if (auto st = connectWithProgressAndProviderResolver(Context::background(), options, data, config, svc.url(),
                                                         "bench", "update");
        !st) {
      std::fprintf(stderr, "timed update failed: %s\n", st.error().message().c_str());
      return 1;
    }
    phases.emplace_back(current, seconds(Clock::now() - mark));
    for (const auto& [name, s] : phases) std::printf("phase=%s %.3f\n", name.c_str(), s);
    std::printf("phases_total_s=%.3f\n", seconds(Clock::now() - begin));
  }
  return 0;
}
