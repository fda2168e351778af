// The local server under load: wrk with 16 connections against
// GET /api/operation and GET /api/status while a connect downloads, and
// nginx serving a static file of the same size as the operation answer in
// the same run; the idle resident memory of `serve`.
//
// Usage: bench_server [seconds per run]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "core/json.h"
#include "core/sha256.h"
#include "platform/net.h"
#include "service/records.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "support/zip_builder.h"

namespace {

using namespace cv;
using namespace std::chrono_literals;

// Port 0 lets the kernel pick an unused port. The listener is a temporary that ends with this
// statement, so the number can then be given to serve or nginx to bind.
int freePort() { return platform::TcpListener::listen("127.0.0.1", 0).value().port(); }

// A field stays 0 when wrk's output held no match for it; rps of 0 marks a run without a result.
struct WrkFigures {
  double rps = 0;
  double p99ms = 0;
};

// wrk picks the unit per value, so 850us becomes 0.85 and 1.2s becomes 1200; ms passes through
// unchanged.
double toMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// Blocks for the whole run. The url goes into a shell command unquoted, so it must hold no
// characters special to the shell. 2>&1 puts wrk's error text into the same output that is parsed.
WrkFigures runWrk(const std::string& url, int seconds) {
  std::string cmd = "wrk -t2 -c16 -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  // The 99% line is printed only because of --latency in the command.
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99ms = toMs(std::stod(m[1]), m[2]);
  // Without a rate, wrk's own output shows why; the benchmark still goes on with zeros.
  if (f.rps == 0) std::cerr << out;
  return f;
}

// A line such as "VmRSS:  5124 kB" gives 5124: substr(6) drops the label, and stol skips the
// blanks and stops at the unit. Returns -1 when the process is gone or the line is absent.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// nginx serving `file` from its folder on `port`, in the foreground.
pid_t startNginx(const std::filesystem::path& dir, int port) {
  std::ofstream conf(dir / "nginx.conf");
  conf << "worker_processes auto;\nerror_log " << (dir / "error.log").string() << ";\npid "
       << (dir / "nginx.pid").string() << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
       << "  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string() << ";\n"
       << "  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string() << ";\n"
       << "  scgi_temp_path " << dir.string() << ";\n"
       << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string()
       << "; default_type application/json; }\n}\n";
  // Closing flushes the configuration to disk before the child starts nginx, which would otherwise
  // read a partial file.
  conf.close();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string c = (dir / "nginx.conf").string();
    // "daemon off" keeps nginx as the direct child, so the returned pid is the one main can signal
    // and reap. Under root, "user root" stops the workers from switching to an unprivileged
    // account that may be unable to read the folder.
    execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", c.c_str(), "-g",
          geteuid() == 0 ? "daemon off; user root;" : "daemon off;", static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit leaves the parent's copied stdio buffers and exit
    // handlers alone.
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::Sandbox sb;
  test::FakeService svc;
  auto game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"]);
  test::addPersonalMod(game, "MyOwnMod");
  sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();

  // A package large enough, and served slowly enough, to download for the
  // whole measurement.
  test::PackageSpec recipe;
  recipe.canonicalID = "CvBenchModule0001";
  recipe.displayName = "Bench Mod";
  recipe.sha256 = sha256Hex("bench");
  recipe.folders = {"BenchMod"};
  test::ZipBuilder zip = test::packageZip(recipe);
  zip.file("Mods/BenchMod/noise.bin", test::noise(8 << 20));
  std::string bytes = zip.build();
  test::PackageHost host(svc, "/packages/bench.zip", bytes);
  // One piece per 20 ms is 50 a second. With 10 seconds per run that is 2000 pieces, so 8 MiB
  // gives about 4195 bytes each and lasts some 40 s, longer than the three runs together.
  // `seconds` must be at least 1, as it is a divisor.
  int64_t pieceBytes = static_cast<int64_t>(bytes.size()) / (seconds * 4 * 50) + 1;  // ~4 runs of `seconds`
  host.setPace(static_cast<size_t>(pieceBytes), 20ms);
  ServerManifest m;
  m.server.tenantSlug = "cinder";
  m.server.serverSlug = "bench";
  m.server.name = "Bench";
  m.server.connectAddress = "203.0.113.9:26900";
  m.blueprint.slug = "bench";
  m.blueprint.name = "Bench";
  m.blueprint.testedGameVersion = "2.0";
  m.blueprint.testedGameBuildID = "18221413";
  m.blueprint.manifestFingerprint = sha256Hex("bench fingerprint");
  m.clientArtifacts.present = true;
  m.clientArtifacts.push_back(test::packageArtifact(bytes, recipe, 1 << 20, "/packages/bench.zip"));
  svc.reply("/api/player-servers/cinder/bench", 200, json::encode(m));

  int port = freePort();
  test::ServeProcess serve(sb, {"serve", "-open=false", "-port", std::to_string(port), "-api", svc.url()});
  if (serve.waitReady() != port) {
    std::cerr << "serve did not start: " << serve.err() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  // Sampled before the connect is posted, so the download adds nothing to the idle figure.
  long idleKiB = rssKiB(serve.pid());

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto accepted = test::localRequest(port, "POST", "/api/connect", {{"X-Cindervale-Action", "prepare-and-join"}},
                                     R"({"tenantSlug":"cinder","serverSlug":"bench"})");
  // 202 means the connect was accepted and continues in the background while the runs go on.
  if (accepted.status != 202) {
    std::cerr << "connect refused: " << accepted.body;
    return 1;
  }
  // Waits up to about 5 s for the download stage, so the answer saved next is one from
  // mid-download.
  for (int i = 0; i < 500; ++i) {
    auto op = json::parseWhole(test::localRequest(port, "GET", "/api/operation").body).value();
    if (op["stage"] == "downloading") break;
    std::this_thread::sleep_for(10ms);
  }
  std::string opBody = test::localRequest(port, "GET", "/api/operation").body;

  test::TempDir nginxDir;
  std::filesystem::create_directories(nginxDir.path() / "www");
  test::writeText(nginxDir.path() / "www" / "operation.json", opBody);
  int nginxPort = freePort();
  pid_t nginx = startNginx(nginxDir.path(), nginxPort);
  std::this_thread::sleep_for(500ms);

  // The runs follow one another so that they don't compete for the processor.
  WrkFigures ref = runWrk("http://127.0.0.1:" + std::to_string(nginxPort) + "/operation.json", seconds);
  WrkFigures op = runWrk(base + "/api/operation", seconds);
  WrkFigures status = runWrk(base + "/api/status", seconds);
  // Reading the stage after the last run shows whether the download outlasted them all.
  auto after = json::parseWhole(test::localRequest(port, "GET", "/api/operation").body).value();
  bool stillDownloading = after["stage"] == "downloading";
  kill(nginx, SIGTERM);
  // Reaps nginx before its temporary folder goes away at the end of main.
  waitpid(nginx, nullptr, 0);

  std::printf("answer size                 %zu bytes (nginx serves a file of the same size)\n", opBody.size());
  std::printf("nginx static file           %10.0f req/s  p99 %7.2f ms\n", ref.rps, ref.p99ms);
  std::printf("GET /api/operation          %10.0f req/s  p99 %7.2f ms  (%.2fx nginx; goal >= 0.8x, p99 < 2 ms)\n",
              op.rps, op.p99ms, ref.rps > 0 ? op.rps / ref.rps : 0.0);
  std::printf("GET /api/status             %10.0f req/s  p99 %7.2f ms  (goal p99 < 20 ms)\n", status.rps, status.p99ms);
  std::printf("idle resident memory        %10.1f MiB   (goal < 20 MiB)\n", idleKiB / 1024.0);
  std::printf("connect still downloading   %s\n", stillDownloading ? "yes" : "no (the figures include idle time)");

  test::localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
  serve.waitExit(10s);
  return 0;
}
