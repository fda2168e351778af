// The owner records of the local interface: conditional pairing stores and
// the remembered Nexus lookup.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "launcher/local_ui.h"

namespace cv::webui {
namespace {

// An answer about a pairing can arrive after that pairing was replaced or cleared. storePairingIf
// therefore takes the id the answer belongs to and returns false, changing nothing, when the
// current pairing has another.
TEST(OwnerState, PairingStoresOnlyOverTheSamePairing) {
  test::TempDir dir;
  LocalUI ui(dir.path(), "http://127.0.0.1:9", [] {});
  owner::OwnerPairingState first;
  first.state = owner::PairingState::Pending;
  first.pairID = "a";
  ui.ownerSession.startPairing(first);
  owner::OwnerPairingState approved = first;
  approved.state = owner::PairingState::Approved;
  EXPECT_TRUE(ui.ownerSession.storePairingIf("a", approved));
  EXPECT_EQ(ui.ownerSession.pairing().state, owner::PairingState::Approved);
  EXPECT_FALSE(ui.ownerSession.storePairingIf("b", {}));
  EXPECT_EQ(ui.ownerSession.pairing().pairID, "a");
  // Starting with an empty record clears the pairing and its id, so the late answer for "a" finds
  // nothing to match.
  ui.ownerSession.startPairing({});
  EXPECT_EQ(ui.ownerSession.pairing().state, owner::PairingState::None);
  EXPECT_FALSE(ui.ownerSession.storePairingIf("a", approved));  // cleared meanwhile: stays cleared
  EXPECT_EQ(ui.ownerSession.pairing().state, owner::PairingState::None);
}

TEST(OwnerState, ALookupIsRememberedForTwoHoursAndResetsTheArchivePanel) {
  test::TempDir dir;
  LocalUI ui(dir.path(), "http://127.0.0.1:9", [] {});
  owner::NexusLookupResponse response;
  response.project.projectId = 2380;
  // File 7 comes twice, so three files make two entries in the map by file id.
  for (auto [id, name] : {std::pair{7, "first.zip"}, std::pair{8, "other.zip"}, std::pair{7, "later.zip"}}) {
    owner::NexusNormalizedFile f;
    f.fileId = id;
    f.fileName = name;
    response.files.push_back(f);
  }
  // Read before the call. With a second reading afterwards it brackets the expiry, as the clock
  // may tick in between; 7200 seconds are the two hours.
  Time before = Time::now();
  ui.ownerSession.rememberCredentials("the-key", response);
  auto held = ui.ownerSession.credentials();
  EXPECT_EQ(held.apiKey, "the-key");
  EXPECT_EQ(held.projectID, 2380);
  ASSERT_EQ(held.files.size(), 2u);
  EXPECT_EQ(held.files.at(7).fileName, "later.zip");  // a later duplicate wins
  EXPECT_GE(held.expiresAt.unixSeconds, before.unixSeconds + 7200);
  EXPECT_LE(held.expiresAt.unixSeconds, Time::now().unixSeconds + 7200);
  // The panel shows its resting text, and no permit is held.
  auto panel = ui.ownerSession.archiveStatus();
  EXPECT_EQ(panel.state, owner::NexusArchiveState::Idle);
  EXPECT_EQ(panel.stage, owner::NexusArchiveStage::Idle);
  EXPECT_EQ(panel.message, "No Nexus archive transfer is running.");
  EXPECT_EQ(ui.ownerSession.archivePermit().ticket, "");
}

}  // namespace
}  // namespace cv::webui
