// The fake Cindervale service for the demo: serves a small sample catalogue
// on 127.0.0.1, prints its URL on the first line of standard output and runs
// until standard input closes or it is terminated.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "support/fake_service.h"
#include "support/package_host.h"
#include "support/zip_builder.h"

using cv::json::Value;

int main() {
  cv::test::FakeService svc;
  const std::string fingerprint = "6f1d0c8e3b5a47e2a9c0d4b7f1e28a93c5d6e7f8091a2b3c4d5e6f708192a3b4";
  svc.setServers(Value::array(
      {{{"tenantSlug", "cinder-demo"},
        {"serverSlug", "ashfall-pve"},
        {"name", "Ashfall PvE"},
        {"description", "Cooperative horde nights with a small verified mod set."},
        {"connectAddress", "127.0.0.1:26900"},
        {"blueprint",
         {{"slug", "ashfall-core"},
          {"name", "Ashfall Core"},
          {"gameVersion", "2.0"},
          {"testedGameVersion", "2.0"},
          {"testedGameBuildId", "18221413"},
          {"manifestFingerprint", fingerprint},
          {"clientModCount", 2}}}},
       {{"tenantSlug", "cinder-demo"},
        {"serverSlug", "vanilla-night"},
        {"name", "Vanilla Night"},
        {"description", "No client mods: join straight away."},
        {"connectAddress", "127.0.0.1:26901"},
        {"blueprint",
         {{"slug", "vanilla"},
          {"name", "Vanilla"},
          {"gameVersion", "2.0"},
          {"testedGameVersion", "2.0"},
          {"testedGameBuildId", "18221413"},
          {"manifestFingerprint", std::string(64, '0')},
          {"clientModCount", 0}}}}}));

  // The verified manifest of Ashfall PvE with two small real packages.
  std::vector<std::unique_ptr<cv::test::PackageHost>> hosts;
  cv::ServerManifest manifest;
  manifest.server = {"cinder-demo", "ashfall-pve", "Ashfall PvE", "Cooperative horde nights.", "127.0.0.1:26900"};
  manifest.blueprint = {"ashfall-core", "Ashfall Core", "2.0", "2.0", "18221413", fingerprint};
  struct Demo {
    const char* id;
    const char* name;
    std::vector<std::string> folders;
  } demos[] = {{"AshfallLootTables01", "Ashfall Loot Tables", {"AshfallLoot"}},
               {"AshfallHordeNights02", "Ashfall Horde Nights", {"AshfallHorde", "AshfallHordeUI"}}};
  for (const auto& d : demos) {
    cv::test::PackageSpec recipe;
    recipe.canonicalID = d.id;
    recipe.displayName = d.name;
    recipe.sha256 = cv::test::chunkDigests(d.id, 64)[0];
    recipe.folders = d.folders;
    std::string bytes = cv::test::packageZip(recipe).build();
    std::string path = std::string("/packages/") + d.id + ".zip";
    hosts.push_back(std::make_unique<cv::test::PackageHost>(svc, path, bytes));
    manifest.clientArtifacts.push_back(cv::test::packageArtifact(bytes, recipe, 4096, path));
  }
  svc.reply("/api/player-servers/cinder-demo/ashfall-pve", 200, cv::json::encode(manifest));

  cv::ServerManifest vanilla;
  vanilla.server = {"cinder-demo", "vanilla-night", "Vanilla Night", "No client mods.", "127.0.0.1:26901"};
  vanilla.blueprint = {"vanilla", "Vanilla", "2.0", "2.0", "18221413", std::string(64, '0')};
  vanilla.clientArtifacts.present = true;
  svc.reply("/api/player-servers/cinder-demo/vanilla-night", 200, cv::json::encode(vanilla));

  std::cout << svc.url() << std::endl;
  // Wait until the parent closes our input or stops us.
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
