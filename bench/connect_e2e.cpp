// End-to-end connect -no-launch of a blueprint of four packages (1 GiB in
// all, by default) from the fake service on loopback: cold (nothing cached)
// and warm (stage reused), against curl + bsdtar -xf + cp -r of the same data.
//
//   bench_connect_e2e [total MiB]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "timing.h"
#include "core/json.h"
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

using bench::seconds;
using bench::timeCommand;

}  // namespace

// Packages are generated and published first, then the reference runs once unmeasured, the program
// connects cold, deactivates and connects warm, and the reference runs again for the figures. A
// failed run of the program ends with 1.
int main(int argc, char** argv) {
  const int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int packages = 4;
  const int filesPerPackage = 64;
  // One MiB divides evenly by 4 * 64, so no bytes are lost: the default 1024 MiB gives 4 MiB per
  // file, and 1 MiB gives 4096 bytes.
  const int64_t fileBytes = totalMiB * 1024 * 1024 / packages / filesPerPackage;

  test::TempDir work;
  test::FakeService svc;
  // Declared after svc and work, so the hosts are destroyed before the service they were built on
  // and before the folder with their files.
  std::vector<std::unique_ptr<test::PackageHost>> hosts;
  ServerManifest manifest;
  manifest.server = {"bench", "e2e", "Bench", "", "127.0.0.1:26900"};
  manifest.blueprint = {"bench", "Bench", "2.0", "2.0", "18221413", std::string(64, 'b')};
  std::vector<fs::path> files;

  std::printf("generating %d packages of %d files x %.1f MiB...\n", packages, filesPerPackage,
              static_cast<double>(fileBytes) / (1024 * 1024));
  for (int p = 0; p < packages; ++p) {
    test::PackageSpec recipe;
    recipe.canonicalID = "BenchPackage000" + std::to_string(p);
    recipe.displayName = "Bench " + std::to_string(p);
    // This digest comes from the ID, not from the archive. The lock file and the artifact both
    // take it from the recipe, so they agree.
    recipe.sha256 = test::chunkDigests(recipe.canonicalID, 64)[0];
    recipe.folders = {"BenchMod" + std::to_string(p)};
    fs::path file = work.path() / ("package" + std::to_string(p) + ".zip");
    {
      test::ZipFileWriter zip(file);
      zip.add("cindervale-modset.lock.json", test::packageLockJSON(recipe.canonicalID, recipe.sha256, recipe.folders));
      zip.add("Mods/" + recipe.folders[0] + "/ModInfo.xml", test::modInfoXML(recipe.folders[0]));
      // Seeds 1 to 4 give each package its own content, repeatable between runs. The generator
      // carries on from file to file, so the blobs within a package differ too.
      std::mt19937_64 rng(static_cast<uint64_t>(p) + 1);
      for (int f = 0; f < filesPerPackage; ++f) {
        zip.addGenerated("Mods/" + recipe.folders[0] + "/Data/blob" + std::to_string(f) + ".bin",
                         static_cast<uint64_t>(fileBytes), [&](char* buf, size_t n, uint64_t) {
                           for (size_t i = 0; i + 8 <= n; i += 8) {
                             uint64_t v = rng();
                             std::memcpy(buf + i, &v, 8);
                           }
                           // Fills the tail that the 8-byte loop leaves. With n = 13 the loop
                           // writes bytes 0 to 7, and this one starts at 13 - 5 = 8 and writes 8
                           // to 12.
                           for (size_t i = n - n % 8; i < n; ++i) buf[i] = static_cast<char>(rng());
                         });
      }
      // The host and the artifact are made from this path next, so the archive has to be complete
      // here.
      zip.finish();
    }
    std::string path = "/packages/" + std::to_string(p) + ".zip";
    hosts.push_back(std::make_unique<test::PackageHost>(svc, path, file));
    manifest.clientArtifacts.push_back(test::packageArtifactForFile(file, recipe, 8 * 1024 * 1024, path));
    files.push_back(file);
  }
  // Encoded only after the loop, because the reply is fixed text and has to list all the packages.
  svc.reply("/api/player-servers/bench/e2e", 200, json::encode(manifest));

  // The reference: download, extract and copy the same data with the usual tools.
  fs::path ref = work.path() / "reference";
  // Kept outside the lambda so that the split of the last reference run can be printed at the end.
  double curlSeconds = 0, tarSeconds = 0, cpSeconds = 0;
  auto reference = [&] {
    std::error_code ec;
    fs::remove_all(ref, ec);
    fs::create_directories(ref / "downloads");
    fs::create_directories(ref / "extracted");
    fs::create_directories(ref / "Mods");
    // The lambda runs twice and adds up per package; without the reset the warm-up would count in
    // the measured figures.
    curlSeconds = tarSeconds = cpSeconds = 0;
    for (int p = 0; p < packages; ++p) {
      std::string out = (ref / "downloads" / (std::to_string(p) + ".zip")).string();
      curlSeconds += timeCommand("curl -s -o " + shellQuote(out) + " " + hosts[p]->url());
      tarSeconds += timeCommand("bsdtar -xf " + shellQuote(out) + " -C " + shellQuote((ref / "extracted").string()));
    }
    // The archives were extracted into one tree with distinct mod folders, so a single cp takes
    // them all. The sync is inside the timed command, so writing to disk counts.
    cpSeconds = timeCommand("cp -r " + shellQuote((ref / "extracted" / "Mods").string()) + "/. " +
                            shellQuote((ref / "Mods").string()) + " && sync");
    // The clean-up adds nothing to the result, which is the sum of the timed commands alone.
    fs::remove_all(ref, ec);
    return curlSeconds + tarSeconds + cpSeconds;
  };
  // A virtual machine pays for memory on first touch: one unmeasured round of
  // the reference warms the page cache that both sides then reuse.
  reference();
  // Flushes what the warm-up left behind, so its pending writes do not slow the cold run.
  timeCommand("sync");

  test::Sandbox sb;
  auto game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"]);
  sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
  std::vector<std::string> args{"connect", "-api", svc.url(), "-tenant", "bench", "-server", "e2e", "-no-launch"};

  auto start = Clock::now();
  auto cold = sb.run(args);
  double coldSeconds = seconds(Clock::now() - start);
  if (cold.exitCode != 0) {
    std::fprintf(stderr, "cold connect failed: %s\n", cold.err.c_str());
    return 1;
  }
  // Warm: the managed mods are switched out and in again from the stage.
  if (sb.run({"deactivate"}).exitCode != 0) return 1;
  // Restarted after the deactivation, which therefore stays out of the warm figure.
  start = Clock::now();
  auto warm = sb.run(args);
  double warmSeconds = seconds(Clock::now() - start);
  if (warm.exitCode != 0) {
    std::fprintf(stderr, "warm connect failed: %s\n", warm.err.c_str());
    return 1;
  }

  // The reference ends in a sync of its own, which would otherwise also pay for writes left over
  // from the two connects.
  timeCommand("sync");
  double referenceSeconds = reference();

  std::printf("blueprint: %d packages, %lld MiB\n", packages, static_cast<long long>(totalMiB));
  std::printf("cold connect -no-launch: %.2f s\n", coldSeconds);
  std::printf("reference curl %.2f s + bsdtar %.2f s + cp -r/sync %.2f s = %.2f s\n", curlSeconds, tarSeconds,
              cpSeconds, referenceSeconds);
  // For example, 6 s against 5 s prints 1.20x, just on the goal. The goals are only printed:
  // missing one does not change the exit code.
  std::printf("cold ratio (goal <= 1.2x): %.2fx\n", coldSeconds / referenceSeconds);
  std::printf("warm connect -no-launch (stage reused): %.2f s (goal < 2 s)\n", warmSeconds);
  return 0;
}
