// The player's side of the local interface in the test process: the fake
// service with real packages, a sandboxed game installation, the sandbox's
// environment applied to this process, and the local server on a free port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sha256.h"
#include "service/records.h"
#include "state/config.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/zip_builder.h"
#include "webui/local_server.h"

namespace cv::test {

// Runs the local server inside the test process, against a fake service and a sandboxed game
// installation. A test adds packages, publishes a server manifest that lists them, starts the
// local server and then connects and polls the operation until it ends. SetUp prepares the game
// and the environment but leaves the server to the test, so startServer must come before any
// helper that sends a request. A personal mod is recorded at the start so that a test can show it
// was left unchanged.
class PlayerFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kChunk = 1024;

  // The copy into this process's environment comes last, so that it includes the game folder set
  // just before it.
  void SetUp() override {
    game = makeGameInstall(sb.root(), sb.env()["APPDATA"]);
    addPersonalMod(game, "MyOwnMod");
    personal = snapshotTree(game.modsDir / "MyOwnMod");
    sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
    for (const auto& [k, v] : sb.env()) env.set(k, v);
  }
  // Stops the server while the service, the game and the environment still exist. If no server was
  // started, this does nothing.
  void TearDown() override { server.reset(); }

  // Starts the local server; `configure` may replace the probe and times.
  void startServer(const std::function<void(webui::LocalUI&)>& configure = {}) {
    server = std::make_unique<InProcessServer>(sb.dataDir(), svc.url(), configure);
  }

  // Keeps the recipe, the host that serves the bytes and the manifest entry together, so that all
  // three describe the same archive.
  struct Package {
    PackageSpec recipe;
    std::unique_ptr<PackageHost> host;
    ClientArtifact artifact;
  };

  // A package with the given folders (and `padding` extra bytes of
  // incompressible data, so that downloads take a while when paced).
  Package& addPackage(const std::string& id, const std::vector<std::string>& folders, size_t padding = 0) {
    // Held by pointer so that the returned reference stays valid when later packages make the
    // vector grow.
    auto p = std::make_unique<Package>();
    p->recipe.canonicalID = id;
    // Takes the last two characters of the id, so one ending in 07 is shown as "Mod 07". A shorter
    // id would make substr throw.
    p->recipe.displayName = "Mod " + id.substr(id.size() - 2);
    p->recipe.sha256 = chunkDigests(id, 64)[0];
    p->recipe.folders = folders;
    ZipBuilder zip = packageZip(p->recipe);
    // The extra data goes into the first folder, so padding needs at least one folder.
    if (padding > 0) {
      zip.file("Mods/" + folders.front() + "/noise.bin", test::noise(padding));
    }
    std::string bytes = zip.build();
    std::string path = "/packages/" + id + ".zip";
    // The host and the artifact get the same path and bytes, so the manifest points at what is
    // really served.
    p->host = std::make_unique<PackageHost>(svc, path, bytes);
    p->artifact = packageArtifact(bytes, p->recipe, kChunk, path);
    packages.push_back(std::move(p));
    return *packages.back();
  }

  void publish(const std::string& server, const std::vector<Package*>& chosen) {
    ServerManifest m;
    m.server.tenantSlug = "cinder";
    m.server.serverSlug = server;
    m.server.name = "Server " + server;
    m.server.connectAddress = "203.0.113.9:26900";
    m.blueprint.slug = "bp-" + server;
    m.blueprint.name = "Blueprint";
    m.blueprint.testedGameVersion = "2.0";
    m.blueprint.testedGameBuildID = "18221413";
    std::string fp = sha256Hex("fingerprint " + server);
    // The fingerprint depends on the server name alone: publishing the same name with other
    // packages keeps it, unless the list is empty.
    m.blueprint.manifestFingerprint = chosen.empty() ? std::string(64, 'e') : fp;
    // Set even when no package is chosen, which publishes an empty list as present.
    m.clientArtifacts.present = true;
    for (auto* p : chosen) m.clientArtifacts.push_back(p->artifact);
    svc.reply("/api/player-servers/cinder/" + server, 200, json::encode(m));
  }

  // The extra text is placed straight after the serverSlug value, so it has to begin with a comma,
  // as in ,"key":true.
  HttpAnswer connect(const std::string& server, const std::string& extra = "") {
    return server_().post("/api/connect", "prepare-and-join",
                          R"({"tenantSlug":"cinder","serverSlug":")" + server + "\"" + extra + "}");
  }
  HttpAnswer cancel() { return server_().post("/api/operation/cancel", "cancel-player-operation"); }
  json::Value operation() {
    HttpAnswer a = server_().get("/api/operation");
    EXPECT_EQ(a.status, 200);
    return json::parseWhole(a.body).value();
  }
  // Polls the operation until `done` holds; the last record (or nullopt
  // after `timeout`).
  std::optional<json::Value> waitFor(const std::function<bool(const json::Value&)>& done,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The steady clock keeps the deadline independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      json::Value op = operation();
      if (done(op)) return op;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Any state other than running counts as finished, failures included, so the caller must still
  // check which one it got.
  static std::function<bool(const json::Value&)> finished() {
    return [](const json::Value& op) { return op["state"] != "running"; };
  }

  Config config() { return loadConfig(sb.dataDir()).value(); }
  std::vector<std::string> modsFolders() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(game.modsDir)) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare with a written list.
    std::sort(out.begin(), out.end());
    return out;
  }
  void expectPersonalModUntouched() { EXPECT_EQ(snapshotTree(game.modsDir / "MyOwnMod"), personal); }

  InProcessServer& server_() { return *server; }

  // Destruction runs upwards from the last member: the server goes first, then the package hosts,
  // and only later the service they were given. The environment is restored before the sandbox
  // goes.
  Sandbox sb;
  ScopedEnv env;
  FakeService svc;
  GameFixture game;
  std::map<std::string, std::string> personal;
  std::vector<std::unique_ptr<Package>> packages;
  std::unique_ptr<InProcessServer> server;
};

}  // namespace cv::test
