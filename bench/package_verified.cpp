// Verified packages at scale: the chunk-verified download of a large package
// from the fake service, the resume check of a complete partial file, and
// the extraction of a package with thousands of files. bench/packages.sh
// runs the subcommands and compares them with curl, openssl and bsdtar.
//
// Usage:
//   bench_package_verified make-download DIR BYTES CHUNK
//   bench_package_verified make-extract DIR FILES BYTES
//   bench_package_verified serve FILE PATH          (serves until stdin closes)
//   bench_package_verified download BASE_URL ARTIFACT_JSON DATA_DIR
//   bench_package_verified resume ARTIFACT_JSON FILE
//   bench_package_verified extract PACKAGE DEST CANONICAL_ID SHA256
// Every subcommand prints key=value lines.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/context.h"
#include "core/http.h"
#include "core/json.h"
#include "core/sha256.h"
#include "platform/fs.h"
#include "platform/startup.h"
#include "service/package_download.h"
#include "transfer/file_hash.h"
#include "service/package_extract.h"
#include "support/fake_service.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The peak over the life of the process, which does not fall when memory is freed. Read it before
// any later work that should not count. Linux gives ru_maxrss in KiB.
long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Fast incompressible bytes (xorshift64*), the same for the same offset.
void fillNoise(char* buf, size_t n, uint64_t offset) {
  // The generator restarts from the offset at each call. The state must not be zero, or xorshift
  // would stay there: offset / 8 + 1 is at most 2^61, while the constant has its top bit set, so
  // the XOR cannot cancel out.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (offset / 8 + 1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // Only the output is multiplied; the state x goes on unmultiplied to the next step.
    uint64_t v = x * 0x2545F4914F6CDD1Dull;
    std::memcpy(buf + i, &v, 8);
  }
  // The tail takes bytes from the last state, lowest first, without another step. With n = 11,
  // bytes 8, 9 and 10 get the low three bytes of x.
  for (; i < n; ++i) buf[i] = static_cast<char>(x >> (8 * (i % 8)));
}

// Text that compresses like mod XML does.
std::string xmlText(size_t n, uint64_t seed) {
  std::string out;
  out.reserve(n + 128);
  uint64_t k = seed;
  while (out.size() < n) {
    // A linear congruential step; unsigned overflow wraps modulo 2^64, which is intended. The same
    // seed gives the same text.
    k = k * 6364136223846793005ull + 1442695040888963407ull;
    // The three fields come from different bits of k. Few distinct names and a fixed frame around
    // them are what make the text compress.
    out += fmt::format("  <property name=\"Prop{}\" value=\"{}\" param1=\"{}\" />\n", k % 977, (k >> 20) % 100000,
                       (k >> 40) % 3 == 0 ? "true" : "false");
  }
  // Trims the last line to reach exactly n bytes, so the text may end inside a tag.
  out.resize(n);
  return out;
}

// Writes a package dominated by one large noise file, and beside it the artifact.json that the
// download and resume subcommands load.
int makeDownload(const fs::path& dir, int64_t bytes, int64_t chunk) {
  fs::create_directories(dir);
  cv::test::PackageSpec recipe;
  recipe.canonicalID = "BenchPackage00001";
  recipe.displayName = "Bench Package";
  recipe.sha256 = cv::sha256Hex("bench mod archive");
  recipe.folders = {"BenchMod"};
  const fs::path pkg = dir / "pkg.zip";
  {
    cv::test::ZipFileWriter w(pkg);
    w.add(std::string(cv::kPackageLockName),
          cv::test::packageLockJSON(recipe.canonicalID, recipe.sha256, recipe.folders));
    w.add("Mods/BenchMod/ModInfo.xml", cv::test::modInfoXML("BenchMod"));
    // `bytes` must be more than 512. The package only comes close to the requested size; the
    // size_bytes printed below is the one the artifact records.
    const int64_t payload = bytes - 512;  // headers and directory take about this much
    w.addGenerated("Mods/BenchMod/Resources/data.bin", static_cast<uint64_t>(payload), fillNoise);
    w.finish();
  }
  // Needs the finished archive. The path given here belongs to the artifact, and download appends
  // the artifact's URL to its base, so serve has to be started with the same path.
  auto a = cv::test::packageArtifactForFile(pkg, recipe, chunk, "/packages/pkg.zip");
  cv::test::writeText(dir / "artifact.json", cv::json::encode(a, 0));
  fmt::print("package={}\nsize_bytes={}\nchunks={}\n", pkg.string(), a.sizeBytes, a.packageChunks.size());
  return 0;
}

// Spreads the files over ten mod folders, half of them deflated text and half stored noise.
// `files` should be at least 10, because the first ten entries are the ModInfo.xml of the ten
// folders named in the lock.
int makeExtract(const fs::path& dir, int files, int64_t bytes) {
  fs::create_directories(dir);
  const std::string id = "BenchExtract00001";
  const std::string sha = cv::sha256Hex("bench extract archive");
  const int folders = 10;
  std::vector<std::string> names;
  for (int f = 0; f < folders; ++f) names.push_back(fmt::format("BenchMod{:02}", f));
  const fs::path pkg = dir / "extract.zip";
  cv::test::ZipFileWriter w(pkg);
  w.add(std::string(cv::kPackageLockName), cv::test::packageLockJSON(id, sha, names));
  // Rounds down, so the total can fall short of the request: 1050 bytes in 100 files gives 10
  // each, and the output reports 1000.
  const int64_t each = bytes / files;
  std::string buf;
  for (int i = 0; i < files; ++i) {
    const std::string& folder = names[static_cast<size_t>(i % folders)];
    std::string name;
    if (i < folders) {
      name = "Mods/" + folder + "/ModInfo.xml";
    } else {
      // For i = 37 this gives Mods/BenchMod07/Resources/3/file00037.bin. The running number keeps
      // names unique, while the subfolders, up to 25 under each parent, give the extraction a real
      // tree to create.
      name = fmt::format("Mods/{}/{}/{}/file{:05}.{}", folder, i % 7 == 0 ? "Config" : "Resources", (i / 10) % 25, i,
                         i % 2 == 0 ? "xml" : "bin");
    }
    if (i % 2 == 0) {  // text, deflated
      w.add(name, xmlText(static_cast<size_t>(each), static_cast<uint64_t>(i)), {.deflate = true});
    } else {  // binary, stored
      buf.resize(static_cast<size_t>(each));
      // The shift places the seeds far apart, so each stored file gets a different stream.
      fillNoise(buf.data(), buf.size(), static_cast<uint64_t>(i) << 32);
      w.add(name, buf);
    }
  }
  w.finish();
  // The ID and the digest are printed because extract takes them as arguments, and they match the
  // lock inside the package.
  fmt::print("package={}\ncanonical_id={}\nsha256={}\nfiles={}\nbytes={}\n", pkg.string(), id, sha, files,
             each * files);
  return 0;
}

// Hosts the file in this process until the script closes its end of stdin, which is the signal to
// stop.
int serve(const fs::path& file, const std::string& path) {
  cv::test::FakeService service;
  cv::test::PackageHost host(service, path, file);
  fmt::print("url={}\n", host.url());
  // Output to a pipe is buffered, and the process now blocks on stdin; without the flush a script
  // waiting for the URL would not get it.
  std::fflush(stdout);
  std::string line;
  // Input lines are dropped; only the end of input matters. Returning then destroys the host
  // before the service.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// A read error and a decoding error both go back to the caller, which prints the message and
// returns 1.
cv::Result<cv::ClientArtifact> loadArtifact(const fs::path& p) {
  auto text = cv::platform::readFile(p);
  if (!text) return cv::fail(text.error());
  cv::ClientArtifact a;
  if (auto st = cv::json::decodeWhole(*text, a); !st) return cv::fail(st.error());
  return a;
}

// Times the whole verified download first, then a plain transfer and a hash pass over the same
// bytes, so the script can see how much of the total each part explains.
int download(const std::string& base, const fs::path& artifactPath, const fs::path& dataDir) {
  auto a = loadArtifact(artifactPath);
  if (!a) {
    fmt::print(stderr, "{}\n", a.error().message());
    return 1;
  }
  auto ctx = cv::Context::background();
  auto t0 = Clock::now();
  auto path = cv::ensurePackageWithProgress(ctx, cv::Seams{}, dataDir, base, nullptr, *a);
  const double total = secondsSince(t0);
  if (!path) {
    fmt::print(stderr, "download failed: {}\n", path.error().message());
    return 1;
  }
  // Taken before the measurements below, whose memory would otherwise raise the peak.
  const long rss = maxRssKiB();

  // Parts of the cost, measured alone on the same data.
  // Network: the whole package over one request, bytes dropped.
  cv::HttpClient client;
  cv::HttpRequest req;
  req.url = base + a->packageURL;
  int64_t got = 0;
  t0 = Clock::now();
  // The sink only counts the bytes, so neither disk writes nor hashing enter the network figure.
  auto r = client.send(ctx, req, cv::HttpSink{nullptr, [&](std::string_view d) -> cv::Status {
                                                got += static_cast<int64_t>(d.size());
                                                return {};
                                              }});
  const double network = secondsSince(t0);
  // The byte count is checked as well as the result, since a short reply would make the network
  // look faster than it is.
  if (!r || got != a->sizeBytes) {
    fmt::print(stderr, "network measurement failed\n");
    return 1;
  }
  // One SHA-256 pass over the stored file (from the page cache).
  t0 = Clock::now();
  auto digest = cv::fileSHA256(*path);
  const double hash = secondsSince(t0);
  // A match shows that the pass read the complete package, so the time stands for all its bytes.
  if (!digest || *digest != a->packageSHA) {
    fmt::print(stderr, "hash measurement failed\n");
    return 1;
  }
  fmt::print("download_s={:.3f}\nmax_rss_kib={}\nnetwork_s={:.3f}\nhash_pass_s={:.3f}\nbytes={}\n", total, rss, network,
             hash, a->sizeBytes);
  return 0;
}

// Works without a server: it needs just the artifact and a partial file that already holds the
// whole package.
int resume(const fs::path& artifactPath, const fs::path& file) {
  auto a = loadArtifact(artifactPath);
  if (!a) {
    fmt::print(stderr, "{}\n", a.error().message());
    return 1;
  }
  auto t0 = Clock::now();
  auto off = cv::verifiedResumeOffset(cv::Context::background(), file, nullptr, *a);
  const double t = secondsSince(t0);
  // All chunks must have passed, which puts the offset at the full size. A smaller offset would
  // mean that the time covers only part of the file.
  if (!off || *off != a->sizeBytes) {
    fmt::print(stderr, "resume check failed\n");
    return 1;
  }
  fmt::print("resume_s={:.3f}\nmax_rss_kib={}\n", t, maxRssKiB());
  return 0;
}

// `id` and `sha` have to be the values that make-extract printed. The destination folder is
// created before the clock starts.
int extract(const fs::path& pkg, const fs::path& dest, const std::string& id, const std::string& sha) {
  fs::create_directories(dest);
  auto t0 = Clock::now();
  auto st = cv::extractPackage(cv::Context::background(), pkg, dest, id, "Bench Extract", sha);
  const double t = secondsSince(t0);
  if (!st) {
    fmt::print(stderr, "extract failed: {}\n", st.error().message());
    return 1;
  }
  fmt::print("extract_s={:.3f}\nmax_rss_kib={}\n", t, maxRssKiB());
  return 0;
}

}  // namespace

// A subcommand runs only with its exact number of arguments, where argc also counts the program
// and the subcommand: make-download with three arguments has argc 5. Anything else ends in the
// usage line and 2, while a failed measurement returns 1.
int main(int argc, char** argv) {
  // The program's own start-up (locale, time zone), so the figures are its own.
  (void)cv::platform::startProgram(argc, argv);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make-download" && argc == 5) return makeDownload(argv[2], std::stoll(argv[3]), std::stoll(argv[4]));
  if (cmd == "make-extract" && argc == 5) return makeExtract(argv[2], std::stoi(argv[3]), std::stoll(argv[4]));
  if (cmd == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (cmd == "download" && argc == 5) return download(argv[2], argv[3], argv[4]);
  if (cmd == "resume" && argc == 4) return resume(argv[2], argv[3]);
  if (cmd == "extract" && argc == 6) return extract(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: see the comment at the top of bench/package_verified.cpp\n");
  return 2;
}
