/*
 * Fills a FakeService with a demo catalogue of servers, downloadable packages, mod mixes and a
 * release record. The constructor defines the mods once, then builds from them the packages and
 * manifests, the server list, and the mix list with its details. Manifests, packages and details
 * are served as soon as they are built, while the two lists are kept as public members and served
 * by publish(). Fingerprints and mod IDs are shared between these parts, so a server, its manifest
 * and its mix refer to the same things.
 */
#include "support/demo_catalog.h"

#include "core/sha256.h"
#include "service/records.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv::test {

namespace {

// The pointers refer to string literals, which live for the whole program, so copying a ModDef
// into several lists is harmless. Server-only mods have no folders, because no package is built
// for them.
struct ModDef {
  const char* id;
  const char* name;
  const char* version;
  const char* side;
  std::vector<std::string> folders;
};

// The sha256 here is the hash of the mod's ID, not of any package bytes. buildManifest puts the
// same value into the package recipe, so change both together.
json::Value entry(const ModDef& m) {
  return {{"canonicalId", m.id},  {"displayName", m.name}, {"provider", "Cindervale package"},
          {"version", m.version}, {"side", m.side},        {"sha256", sha256Hex(m.id)}};
}

}  // namespace

// The service is kept by reference for later publish() calls, so it must outlive the catalogue.
DemoCatalog::DemoCatalog(FakeService& svc, const DemoCatalogOptions& o) : svc_(svc) {
  const ModDef loot{"AshfallLootTables01", "Ashfall Loot Tables", "1.4.2", "client", {"AshfallLoot"}};
  const ModDef horde{
      "AshfallHordeNights02", "Ashfall Horde Nights", "2.0.0", "client", {"AshfallHorde", "AshfallHordeUI"}};
  const ModDef tweaks{"AshfallServerTweaks03", "Ashfall Server Tweaks", "0.9.1", "serverOnly", {}};
  const ModDef ember{"EmberfallOverhaul0004", "Emberfall World Overhaul", "5.1.0", "client", {"EmberfallWorld"}};
  const ModDef emberUi{"EmberfallInterface005", "Emberfall Interface", "5.1.0", "client", {"EmberfallUI"}};
  const ModDef admin{"VanillaAdminTools0006", "Vanilla Admin Tools", "3.2.0", "serverOnly", {}};
  const ModDef next{"FrontierNextMod000007", "Frontier Next Biomes", "0.3.0", "client", {"FrontierBiomes"}};
  const ModDef preview{"PreviewHordeMod000008", "Preview Horde Director", "0.1.0", "client", {"PreviewHorde"}};

  // Hashing fixed labels gives well-formed 64-digit fingerprints that are the same on every run.
  // Each one is used in both the server summary and the mix, and in the manifest where there is
  // one.
  const std::string fpQuick = sha256Hex("ashfall-core fingerprint");
  const std::string fpSlow = sha256Hex("emberfall-overhaul fingerprint");
  const std::string fpVanilla = sha256Hex("vanilla fingerprint");
  const std::string fpNext = sha256Hex("frontier-next fingerprint");
  const std::string fpPreview = sha256Hex("preview-horde fingerprint");

  // Packages and manifests of the servers a player can join.
  auto buildManifest = [&](const char* server, const char* name, const char* slug, const char* bpName,
                           const std::string& fp, const std::vector<ModDef>& mods, size_t padding, size_t piece,
                           std::chrono::milliseconds pause, std::vector<std::unique_ptr<PackageHost>>& hosts,
                           std::vector<std::string>& folders) {
    ServerManifest m;
    m.server = {kTenant, server, name, "", "127.0.0.1:26900"};
    m.blueprint = {slug, bpName, o.gameVersion, o.gameVersion, o.buildId, fp};
    // This is set even when there are no mods, so the server-only manifest states an empty package
    // list instead of lacking one.
    m.clientArtifacts.present = true;
    uint32_t seed = 7;
    for (const auto& d : mods) {
      PackageSpec recipe;
      recipe.canonicalID = d.id;
      recipe.displayName = d.name;
      recipe.sha256 = sha256Hex(d.id);
      recipe.folders = d.folders;
      ZipBuilder zip = packageZip(recipe);
      // Padding goes into the mod's first folder, so a mod needs at least one folder when padding
      // is on. The seed starts at 7 for each server: the first package gets 7 | 1 = 7 and the
      // second 8 | 1 = 9, so their contents differ. This must happen before build(), or the
      // padding would be missing from the package.
      if (padding > 0) zip.file("Mods/" + d.folders.front() + "/Resources/bundle.bin", noise(padding, seed++ | 1u));
      std::string bytes = zip.build();
      std::string path = std::string("/packages/") + d.id + ".zip";
      auto host = std::make_unique<PackageHost>(svc_, path, bytes);
      if (piece > 0) host->setPace(piece, pause);
      // The artifact is described from the same bytes and path that the host serves. Anything that
      // alters the bytes after this point would make the manifest disagree with the download.
      ClientArtifact a = packageArtifact(bytes, recipe, 64 << 10, path);
      a.version = d.version;
      a.side = d.side;
      // Artifacts and hosts are appended in the same pass, so index i in the manifest is also
      // index i in the host list. Tests can pick a host by its position.
      m.clientArtifacts.push_back(a);
      hosts.push_back(std::move(host));
      folders.insert(folders.end(), d.folders.begin(), d.folders.end());
    }
    svc_.reply(std::string("/api/player-servers/") + kTenant + "/" + server, 200, json::encode(m));
  };
  buildManifest(kQuick, "Ashfall PvE", "ashfall-core", "Ashfall Core", fpQuick, {loot, horde}, o.quickPadding,
                o.quickPiece, o.quickPause, quickHosts, quickFolders);
  buildManifest(kSlow, "Emberfall Slow Burn", "emberfall-overhaul", "Emberfall Overhaul", fpSlow, {ember, emberUi},
                o.slowPadding, o.slowPiece, o.slowPause, slowHosts, slowFolders);
  // The output parameters are non-const references and need named objects. With no mods the loop
  // never runs, so both stay empty and can be dropped.
  std::vector<std::unique_ptr<PackageHost>> none;
  std::vector<std::string> noFolders;
  buildManifest(kServerOnly, "Vanilla Night", "vanilla", "Vanilla Plus Admin", fpVanilla, {}, 0, 0, {}, none,
                noFolders);

  // The client mod count is passed in by hand rather than derived from a mod list, so it has to be
  // kept up to date when a server's mods change.
  auto summary = [&](const char* server, const char* name, const char* description, const char* address,
                     const char* slug, const char* bpName, const std::string& version, const std::string& build,
                     const std::string& fp, int clientMods) {
    return json::Value{{"tenantSlug", kTenant},
                       {"serverSlug", server},
                       {"name", name},
                       {"description", description},
                       {"connectAddress", address},
                       {"monitorLastConnectedUtc", "2026-12-15T20:00:00Z"},
                       {"blueprint",
                        {{"slug", slug},
                         {"name", bpName},
                         {"gameVersion", version},
                         {"testedGameVersion", version},
                         {"testedGameBuildId", build},
                         {"manifestFingerprint", fp},
                         {"clientModCount", clientMods}}}};
  };
  // The incompatible server is only listed: no manifest is registered for it here, so a request
  // for one gets the service's 404 unless a test adds the route. Its fixed version 3.0 differs
  // from the default 2.6 of the others.
  servers = json::Value::array(
      {summary(kQuick, "Ashfall PvE", "Cooperative horde nights with a small verified mod set.", "127.0.0.1:26900",
               "ashfall-core", "Ashfall Core", o.gameVersion, o.buildId, fpQuick, 2),
       summary(kSlow, "Emberfall Slow Burn",
               "A large world overhaul; its packages arrive slowly enough to watch every stage and to cancel.",
               "127.0.0.1:26901", "emberfall-overhaul", "Emberfall Overhaul", o.gameVersion, o.buildId, fpSlow, 2),
       summary(kIncompatible, "Frontier Next", "Runs the next game version; your installation cannot join it yet.",
               "127.0.0.1:26902", "frontier-next", "Frontier Next", "3.0", "21000000", fpNext, 1),
       summary(kServerOnly, "Vanilla Night", "Server-side tools only: nothing to install, join straight away.",
               "127.0.0.1:26903", "vanilla", "Vanilla Plus Admin", o.gameVersion, o.buildId, fpVanilla, 0)});

  // Version, build and fingerprint are owned strings because some come from the options or are
  // computed, while the other texts are literals.
  struct Mix {
    const char* slug;
    const char* name;
    const char* summary;
    std::string version;
    std::string build;
    std::string fp;
    std::vector<ModDef> mods;
  };
  // The same mod may appear in several mixes; the loot tables are in three of them. The
  // preview-horde mix has no server in the list above, so it can be seen only among the mixes.
  std::vector<Mix> mixes{
      {"ashfall-core",
       "Ashfall Core",
       "Loot and horde-night changes for cooperative play.",
       o.gameVersion,
       o.buildId,
       fpQuick,
       {loot, horde, tweaks}},
      {"emberfall-overhaul",
       "Emberfall Overhaul",
       "A complete world overhaul with its own interface.",
       o.gameVersion,
       o.buildId,
       fpSlow,
       {ember, emberUi, loot}},
      {"vanilla", "Vanilla Plus Admin", "", o.gameVersion, o.buildId, fpVanilla, {admin}},
      {"frontier-next", "Frontier Next", "New biomes for the next game version.", "3.0", "21000000", fpNext, {next}},
      {"preview-horde",
       "Preview Horde",
       "An early look at the coming release.",
       "3.3.0",
       "22000000",
       fpPreview,
       {preview, loot}},
  };
  blueprints = json::Value::array();
  for (size_t i = 0; i < mixes.size(); ++i) {
    const Mix& x = mixes[i];
    int client = 0;
    json::Value entries = json::Value::array();
    for (const auto& d : x.mods) {
      // The side is a C string, so comparing it directly with a literal would compare addresses.
      // For ashfall-core, three mods with one server-only give a modCount of 3 and a
      // clientModCount of 2.
      if (std::string(d.side) != "serverOnly") ++client;
      entries.push_back(entry(d));
    }
    // IDs follow the order of the list, from bp-1 to bp-5, so inserting a mix renumbers those
    // after it.
    blueprints.push_back({{"id", "bp-" + std::to_string(i + 1)},
                          {"slug", x.slug},
                          {"name", x.name},
                          {"summary", x.summary},
                          {"gameVersion", x.version},
                          {"testedGameVersion", x.version},
                          {"testedGameBuildId", x.build},
                          {"modCount", x.mods.size()},
                          {"clientModCount", client},
                          {"manifestFingerprint", x.fp},
                          {"validatedAt", "2026-12-14T09:30:00Z"},
                          {"workerVersion", "boot-check 4.2"}});
    details[x.slug] = {
        {"slug", x.slug}, {"name", x.name}, {"summary", x.summary}, {"gameVersion", x.version}, {"entries", entries}};
    // The detail is turned into text and served right away. publish() does not send details, so a
    // later change to this map needs another setBlueprint call.
    svc_.setBlueprint(x.slug, details[x.slug]);
  }
  if (!o.latestRelease.empty()) {
    svc_.reply("/downloads/cindervale-player/latest.json", 200, json::Value{{"version", o.latestRelease}}.dump());
  }
  publish();
}

// Both lists are turned into text at the moment of the call and replace the earlier answers, so
// later edits stay invisible until the next call.
void DemoCatalog::publish() {
  svc_.setServers(servers);
  svc_.setBlueprints(blueprints);
}

}  // namespace cv::test
