// Provider archives at scale: the chunk-verified provider download of a
// large archive, the extraction of 7z and RAR archives with thousands of
// files, and the inspection of ZIP and 7z archives with 100,000 entries.
// bench/provider.sh runs the subcommands and compares them with curl,
// openssl and bsdtar.
//
// Usage:
//   bench_provider_archives download BASE_URL PACKAGE_ARTIFACT_JSON DATA_DIR
//   bench_provider_archives make-extract DIR FILES BYTES
//   bench_provider_archives extract ARCHIVE ARTIFACT_JSON STAGE
//   bench_provider_archives make-inspect DIR ENTRIES
//   bench_provider_archives inspect ARCHIVE FORMAT
// The download reads the package server of bench_package_verified (plain
// HTTP on loopback; the provider client's address rules and TLS are left
// out, so the figure is the download logic's own). Every subcommand prints
// key=value lines.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/context.h"
#include "core/http.h"
#include "core/json.h"
#include "core/sha256.h"
#include "platform/fs.h"
#include "platform/startup.h"
#include "provider/archive.h"
#include "provider/download.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void fillNoise(char* buf, size_t n, uint64_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed + 1);
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    buf[i] = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
}

cv::Result<cv::ClientArtifact> loadArtifact(const fs::path& p) {
  auto text = cv::platform::readFile(p);
  if (!text) return cv::fail(text.error());
  cv::ClientArtifact a;
  if (auto st = cv::json::decodeWhole(*text, a); !st) return cv::fail(st.error());
  return a;
}

int download(const std::string& base, const fs::path& artifactPath, const fs::path& dataDir) {
  auto package = loadArtifact(artifactPath);
  if (!package) {
    fmt::print(stderr, "{}\n", package.error().message());
    return 1;
  }
  // The package file stands in for a provider archive with the same bytes.
  cv::ClientArtifact a;
  a.displayName = "Bench Archive";
  a.deliveryMode = "provider";
  a.provider = "bench";
  a.providerResolve = "/unused";
  a.sourceSHA = package->packageSHA;
  a.sourceSize = package->sizeBytes;
  a.sourceChunkSize = package->packageChunkSize;
  a.sourceChunks = package->packageChunks;
  a.archiveFormat = "zip";
  a.fileName = "bench.zip";
  a.sourceManifests.push_back({.path = "Mods/BenchMod/ModInfo.xml"});
  const std::string link = base + "/packages/pkg.zip";
  cv::Seams seams;
  seams.providerClient = [] {
    cv::HttpClientOptions o;
    o.useProxy = false;
    return std::make_unique<cv::HttpClient>(o);
  };
  const auto t0 = Clock::now();
  auto path = cv::ensureProviderArchiveWithProgress(
      cv::Context::background(), seams, dataDir, base, nullptr,
      [&](const cv::Context&, std::string_view, const cv::ClientArtifact&) -> cv::Result<std::string> { return link; },
      a);
  const double took = secondsSince(t0);
  if (!path) {
    fmt::print(stderr, "{}\n", path.error().message());
    return 1;
  }
  fmt::print("download_s={:.3f}\nmax_rss_kib={}\n", took, maxRssKiB());
  return 0;
}

// One top-level mod with `files` files of about bytes/files each: half XML
// text, half noise; the same entries as a 7z (LZMA2) and a stored RAR 5.
int makeExtract(const fs::path& dir, int files, int64_t bytes) {
  fs::create_directories(dir);
  const size_t each = static_cast<size_t>(bytes / files);
  std::vector<cv::test::SevenZipEntry> seven;
  std::vector<cv::test::RAREntry> rar;
  std::string buf(each, '\0');
  for (int i = 0; i < files; ++i) {
    std::string name = i == 0 ? "BenchMod/ModInfo.xml"
                              : fmt::format("BenchMod/{}/{}/file{:05}.{}", i % 7 == 0 ? "Config" : "Resources",
                                            (i / 10) % 25, i, i % 2 == 0 ? "xml" : "bin");
    if (i % 2 == 0) {
      buf.clear();
      while (buf.size() < each) buf += fmt::format("  <property name=\"P{}\" value=\"{}\" />\n", buf.size() % 977, i);
      buf.resize(each);
    } else {
      buf.resize(each);
      fillNoise(buf.data(), buf.size(), static_cast<uint64_t>(i));
    }
    seven.push_back({name, buf, false, ""});
    rar.push_back({.name = name, .data = buf});
  }
  cv::test::writeSevenZip(dir / "mods.7z", seven, true);
  cv::test::writeBinary(dir / "mods.rar", cv::test::rar5Archive(rar));
  for (const auto& [file, format] : {std::pair{"mods.7z", "7z"}, std::pair{"mods.rar", "rar"}}) {
    auto a = cv::test::providerArtifact(cv::test::readBinary(dir / file), format, {"BenchMod/ModInfo.xml"}, 8 << 20);
    cv::test::writeText(dir / (std::string(format) + ".json"), cv::json::encode(a, 0));
  }
  fmt::print("files={}\nbytes={}\n", files, each * static_cast<size_t>(files));
  return 0;
}

int extract(const fs::path& archive, const fs::path& artifactPath, const fs::path& stage) {
  auto a = loadArtifact(artifactPath);
  if (!a) return 1;
  fs::create_directories(stage / "Mods");
  const auto t0 = Clock::now();
  auto plan = cv::buildProviderPlanAfterIdentity(cv::Context::background(), archive, *a);
  if (!plan) {
    fmt::print(stderr, "{}\n", plan.error().message());
    return 1;
  }
  auto st = cv::extractProviderArchiveWithPlan(cv::Context::background(), archive, stage, plan->targets, *a);
  const double took = secondsSince(t0);
  if (!st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  fmt::print("extract_s={:.3f}\nmax_rss_kib={}\n", took, maxRssKiB());
  return 0;
}

int makeInspect(const fs::path& dir, int entries) {
  fs::create_directories(dir);
  {
    cv::test::ZipFileWriter z(dir / "many.zip");
    for (int i = 0; i < entries; ++i) z.add(fmt::format("Mod/d{}/f{}.txt", i % 100, i), "x");
    z.finish();
  }
  std::vector<cv::test::SevenZipEntry> seven;
  for (int i = 0; i < entries; ++i) seven.push_back({fmt::format("Mod/d{}/f{}.txt", i % 100, i), "x", false, ""});
  cv::test::writeSevenZip(dir / "many.7z", seven, true);
  fmt::print("entries={}\n", entries);
  return 0;
}

int inspect(const fs::path& archive, const std::string& format) {
  cv::ClientArtifact a;
  a.archiveFormat = format;
  const auto t0 = Clock::now();
  auto scan = cv::scanProviderArchive(cv::Context::background(), archive, a);
  const double took = secondsSince(t0);
  if (!scan) {
    fmt::print(stderr, "{}\n", scan.error().message());
    return 1;
  }
  fmt::print("inspect_s={:.3f}\nexpanded_bytes={}\nmax_rss_kib={}\n", took, scan->expandedSize, maxRssKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own start-up (locale, time zone), so the figures are its own.
  (void)cv::platform::startProgram(argc, argv);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "download" && argc == 5) return download(argv[2], argv[3], argv[4]);
  if (cmd == "make-extract" && argc == 5) return makeExtract(argv[2], std::stoi(argv[3]), std::stoll(argv[4]));
  if (cmd == "extract" && argc == 5) return extract(argv[2], argv[3], argv[4]);
  if (cmd == "make-inspect" && argc == 4) return makeInspect(argv[2], std::stoi(argv[3]));
  if (cmd == "inspect" && argc == 4) return inspect(argv[2], argv[3]);
  std::fprintf(stderr, "usage: see the comment at the top of bench/provider_archives.cpp\n");
  return 2;
}
