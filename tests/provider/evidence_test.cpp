/*
 * Tests the gate that decides whether an artifact carries enough consistent evidence to be
 * downloaded from its provider. One artifact known to be valid is copied and broken in a single
 * way per case, so a refusal can be traced to that rule. The path cleaner and the provider page
 * matcher are then called directly for their finer points.
 */
#include <gtest/gtest.h>

#include <functional>

#include "provider/evidence.h"

namespace cv {
namespace {

// The odd spacing and capitals are deliberate: the provider, delivery, digest and format must be
// accepted in these forms. The page address repeats the project and file numbers, and those must
// agree.
ClientArtifact validNexusArtifact() {
  ClientArtifact a;
  a.canonicalID = "abcdefghijklmnop";
  a.sha256 = std::string(64, 'a');
  a.deliveryMode = "provider";
  a.provider = "Nexus";
  a.providerDelivery = " Nexus-Local ";
  a.providerProject = "1234";
  a.providerFile = "5678";
  a.providerPage = "https://www.nexusmods.com/7daystodie/mods/1234?tab=files&file_id=5678";
  a.sourceSHA = std::string(64, 'B');
  // Ten bytes in chunks of four make 4 + 4 + 2, hence the three chunk digests below.
  a.sourceSize = 10;
  a.sourceChunkSize = 4;
  a.sourceChunks = {std::string(64, 'c'), std::string(64, 'd'), std::string(64, 'e')};
  a.archiveFormat = " .ZIP";
  a.fileName = "Better Mod-1234-1-0.zip";
  a.sourceManifests = {SourceManifest{"Better Mod/ModInfo.xml", "BetterMod", "Better Mod", "1.0"}};
  return a;
}

TEST(ProviderEvidence, AcceptsCompleteEvidenceAndRefusesEachBrokenRule) {
  EXPECT_TRUE(validProviderArtifact(validNexusArtifact()));
  // The second accepted form: an empty delivery together with a resolve link.
  ClientArtifact service = validNexusArtifact();
  service.providerDelivery = "";
  service.providerResolve = "/api/mods/x/resolve";
  EXPECT_TRUE(validProviderArtifact(service));

  // Each function changes one field. The limits are tested one step beyond the edge, such as the
  // maximum size plus one byte or a version of 129 characters.
  struct Case {
    const char* what;
    std::function<void(ClientArtifact&)> breakIt;
  } cases[] = {
      {"short digest", [](auto& a) { a.sourceSHA.pop_back(); }},
      {"zero size", [](auto& a) { a.sourceSize = 0; }},
      {"size over 50 GiB", [](auto& a) { a.sourceSize = kMaxProviderSourceBytes + 1; }},
      {"no provider", [](auto& a) { a.provider = ""; }},
      {"no manifests", [](auto& a) { a.sourceManifests.clear(); }},
      {"unknown format", [](auto& a) { a.archiveFormat = "tar"; }},
      {"extension differs from format", [](auto& a) { a.fileName = "mod.7z"; }},
      {"folder in file name", [](auto& a) { a.fileName = "dir/mod.zip"; }},
      {"unknown delivery", [](auto& a) { a.providerDelivery = "torrent"; }},
      {"nexus-local from another provider", [](auto& a) { a.provider = "moddb"; }},
      {"project not a number", [](auto& a) { a.providerProject = "12a"; }},
      {"page on another host",
       [](auto& a) { a.providerPage = "https://nexusmods.com.evil.example/mods/1234?file_id=5678"; }},
      {"page over http",
       [](auto& a) { a.providerPage = "http://www.nexusmods.com/7daystodie/mods/1234?file_id=5678"; }},
      {"page with user info", [](auto& a) { a.providerPage = "https://u@www.nexusmods.com/x/mods/1234?file_id=5678"; }},
      {"page for another file", [](auto& a) { a.providerPage = "https://www.nexusmods.com/x/mods/1234?file_id=5679"; }},
      {"page with fragment", [](auto& a) { a.providerPage = "https://www.nexusmods.com/x/mods/1234?file_id=5678#f"; }},
      {"service delivery without resolve link", [](auto& a) { a.providerDelivery = "service"; }},
      {"wrong chunk count", [](auto& a) { a.sourceChunks.pop_back(); }},
      {"chunk size over 512 MiB", [](auto& a) { a.sourceChunkSize = kMaxProviderChunkBytes + 1; }},
      {"bad chunk digest", [](auto& a) { a.sourceChunks[1] = "xyz"; }},
      {"manifest outside the archive", [](auto& a) { a.sourceManifests[0].path = "../ModInfo.xml"; }},
      {"manifest with a drive", [](auto& a) { a.sourceManifests[0].path = "C:/Mod/ModInfo.xml"; }},
      {"manifest not a ModInfo.xml", [](auto& a) { a.sourceManifests[0].path = "Mod/readme.txt"; }},
      {"duplicate manifests ignoring case",
       [](auto& a) {
         // The backslash and the capitals differ from the first manifest, but both name the same
         // file once separators and case are evened out.
         a.sourceManifests.push_back(SourceManifest{"better mod\\modinfo.XML", "", "", ""});
       }},
      {"over-long version", [](auto& a) { a.sourceManifests[0].version = std::string(129, 'v'); }},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so that an earlier break cannot cause this refusal.
    ClientArtifact a = validNexusArtifact();
    c.breakIt(a);
    EXPECT_FALSE(validProviderArtifact(a)) << c.what;
  }
}

TEST(ProviderEvidence, ArchivePathsAndPages) {
  // Backslashes become slashes and the "." segment disappears.
  EXPECT_EQ(safeProviderArchivePath("Mod\\Sub/./ModInfo.xml").value(), "Mod/Sub/ModInfo.xml");
  EXPECT_EQ(safeProviderArchivePath("/abs/ModInfo.xml").error().message(), "provider archive has an unsafe path");
  EXPECT_EQ(safeProviderArchivePath("").error().message(), "provider archive has an unsafe path");
  // The first ".." returns to the root and the second climbs above it. This refusal carries a
  // different message from the absolute and empty paths above.
  EXPECT_EQ(safeProviderArchivePath("a/../../x").error().message(), "package has an unsafe path");

  // A trailing slash and a host without www are accepted.
  EXPECT_TRUE(nexusProviderPageMatches("https://nexusmods.com/7daystodie/mods/7/?file_id=9", 7, 9));
  // Scheme and path are matched without regard to case, the game segment may be absent, and the
  // first file_id counts when there are two.
  EXPECT_TRUE(nexusProviderPageMatches("HTTPS://files.nexus-cdn.com/MODS/7?file_id=9&file_id=1", 7, 9));
  EXPECT_FALSE(nexusProviderPageMatches("https://nexusmods.com/7daystodie/mods/7?file_id=9", 0, 9));
  EXPECT_FALSE(nexusProviderPageMatches("https://nexusmods.com/7daystodie/mod/7?file_id=9", 7, 9));
  // 07 is not taken for 7, so the project segment has to be written exactly as the number.
  EXPECT_FALSE(nexusProviderPageMatches("https://nexusmods.com/7daystodie/mods/07?file_id=9", 7, 9));
  // The host merely ends in the expected name. A subdomain needs a dot before it.
  EXPECT_FALSE(nexusProviderPageMatches("https://evilnexusmods.com/mods/7?file_id=9", 7, 9));
}

}  // namespace
}  // namespace cv
