// The transition rules of the launcher's in-memory records: which changes
// each state takes or refuses, and the fields the page derives its controls
// from.
#include <gtest/gtest.h>

#include "core/json.h"
#include "launcher/operation_record.h"
#include "launcher/owner_session.h"
#include "launcher/player_nexus_service.h"

namespace cv::webui {
namespace {

using OpState = OperationState;
using OpEvent = OperationEvent;

// Puts a record straight into a state without going through the transition rules, so a case can
// start anywhere. Generation 3 is the number that the changes match or miss. Only the state None
// has no slugs, as nothing has been connected yet.
OperationRecord recordIn(OpState state, Stage stage, const std::string& tenant = "cinder-demo",
                         const std::string& server = "ashfall-pve") {
  OperationRecord r;
  r.generation = 3;
  r.status.state = state;
  r.status.stage = stage;
  r.status.message = "before";
  r.status.retryTenant = state == OpState::None ? "" : tenant;
  r.status.retryServer = state == OpState::None ? "" : server;
  return r;
}

TEST(OperationTransitions, EachStateTakesOnlyItsChanges) {
  struct Case {
    OpState state;
    Stage stage;
    OpEvent event;
    uint64_t generation;  // of the change; the record's is 3
    bool allowed;
  };
  // Generation 0 never equals the record's 3, so the rows allowed with it show that those events
  // are not tied to a generation. Succeed and Watch are, and their rows use 3 for the current
  // connect and 2 for an older one.
  const Case cases[] = {
      // A connect replaces anything but a running operation.
      {OpState::None, Stage::None, OpEvent::Start, 0, true},
      {OpState::Succeeded, Stage::Playing, OpEvent::Start, 0, true},
      {OpState::Failed, Stage::Failed, OpEvent::Start, 0, true},
      {OpState::Cancelled, Stage::Cancelled, OpEvent::Start, 0, true},
      {OpState::AuthorizationRequired, Stage::Authorize, OpEvent::Start, 0, true},
      {OpState::Running, Stage::Downloading, OpEvent::Start, 0, false},
      // Reports and ends come only from the running worker.
      {OpState::Running, Stage::Downloading, OpEvent::Progress, 0, true},
      {OpState::Running, Stage::Cancelling, OpEvent::Progress, 0, true},
      {OpState::Succeeded, Stage::Ready, OpEvent::Progress, 0, false},
      {OpState::Cancelled, Stage::Cancelled, OpEvent::Progress, 0, false},
      {OpState::Running, Stage::Extracting, OpEvent::Cancelled, 0, true},
      {OpState::Failed, Stage::Failed, OpEvent::Cancelled, 0, false},
      {OpState::Running, Stage::Downloading, OpEvent::Authorize, 0, true},
      {OpState::AuthorizationRequired, Stage::Authorize, OpEvent::Authorize, 0, false},
      {OpState::Running, Stage::Activating, OpEvent::Fail, 0, true},
      {OpState::Idle, Stage::Idle, OpEvent::Fail, 0, false},
      // A cancel request only before the switch into the game may begin.
      {OpState::Running, Stage::Starting, OpEvent::Cancel, 0, true},
      {OpState::Running, Stage::Extracting, OpEvent::Cancel, 0, true},
      {OpState::Running, Stage::CheckingActivationSpace, OpEvent::Cancel, 0, false},
      {OpState::Running, Stage::Activating, OpEvent::Cancel, 0, false},
      {OpState::Running, Stage::Launching, OpEvent::Cancel, 0, false},
      {OpState::Running, Stage::Cancelling, OpEvent::Cancel, 0, false},
      {OpState::Succeeded, Stage::Ready, OpEvent::Cancel, 0, false},
      // Success only for the connect that is still the current one.
      {OpState::Running, Stage::Launching, OpEvent::Succeed, 3, true},
      {OpState::Running, Stage::Launching, OpEvent::Succeed, 2, false},
      {OpState::Cancelled, Stage::Cancelled, OpEvent::Succeed, 3, false},
      // The game watch writes over nothing, idle or success of its generation.
      {OpState::None, Stage::None, OpEvent::Watch, 3, true},
      {OpState::Idle, Stage::Idle, OpEvent::Watch, 3, true},
      {OpState::Succeeded, Stage::Ready, OpEvent::Watch, 3, true},
      {OpState::Succeeded, Stage::Ready, OpEvent::Watch, 2, false},
      {OpState::Running, Stage::Downloading, OpEvent::Watch, 3, false},
      {OpState::Failed, Stage::Failed, OpEvent::Watch, 3, false},
      {OpState::Cancelled, Stage::Cancelled, OpEvent::Watch, 3, false},
      {OpState::AuthorizationRequired, Stage::Authorize, OpEvent::Watch, 3, false},
  };
  for (const auto& c : cases) {
    OperationRecord r = recordIn(c.state, c.stage);
    // Kept for comparison with the record after a refused change.
    const OperationRecord before = r;
    OperationChange change{
        .event = c.event, .tenant = "cinder-demo", .server = "ashfall-pve", .generation = c.generation};
    change.update.stage = Stage::Ready;
    SCOPED_TRACE(std::string(operationStateName(c.state)) + "/" + std::string(stageName(c.stage)) + " event " +
                 std::to_string(static_cast<int>(c.event)));
    // Asking leaves the record alone, so the same record can then go to applyOperationChange,
    // whose return value must agree with the answer.
    EXPECT_EQ(operationChangeAllowed(r, change), c.allowed);
    EXPECT_EQ(applyOperationChange(r, change, Time::now()), c.allowed);
    if (!c.allowed) {
      // Comparing the JSON covers the status fields in one step. The generation is not part of
      // that text and needs its own check.
      EXPECT_EQ(json::encode(r.status), json::encode(before.status));  // a refused change leaves no trace
      EXPECT_EQ(r.generation, before.generation);
    }
  }
}

TEST(OperationTransitions, TheWatchKeepsToItsServer) {
  // Carries the right generation in all the checks below, so that only the slugs decide.
  OperationChange watch{.event = OpEvent::Watch, .tenant = "cinder-demo", .server = "ashfall-pve", .generation = 3};
  watch.update.stage = Stage::Playing;
  // Tenant and server both have to match; one that differs is enough for a refusal.
  EXPECT_TRUE(operationChangeAllowed(recordIn(OpState::Succeeded, Stage::Ready), watch));
  EXPECT_FALSE(
      operationChangeAllowed(recordIn(OpState::Succeeded, Stage::Ready, "cinder-demo", "other-server"), watch));
  EXPECT_FALSE(
      operationChangeAllowed(recordIn(OpState::Succeeded, Stage::Ready, "other-tenant", "ashfall-pve"), watch));
  // A record without slugs (nothing connected yet) takes any watched set.
  OperationRecord none = recordIn(OpState::None, Stage::None);
  // The state None leaves both slugs empty. The watch turns such a record into a success at the
  // stage it reports, so a game seen running shows as playing without a connect before it.
  ASSERT_TRUE(applyOperationChange(none, watch, Time::now()));
  EXPECT_EQ(none.status.state, OpState::Succeeded);
  EXPECT_EQ(none.status.stage, Stage::Playing);
}

TEST(OperationTransitions, AppliedChangesFollowTheUpdateRule) {
  // The steps below build on each other in this one record, so their order matters: most events
  // are taken only in the state that the step before has left.
  OperationRecord r;
  // Fixed times let the stamps be compared exactly; t1 further down is five seconds later.
  const Time t0{1700000000, 0};
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Start, .tenant = "cinder-demo", .server = "ashfall-pve"}, t0));
  // Each Start raises the generation by one: 1 here and 2 after the second Start. This is how a
  // late Succeed or Watch of an earlier connect is told apart.
  EXPECT_EQ(r.generation, 1u);
  EXPECT_EQ(r.status.message, "Starting verified mod preparation…");
  EXPECT_EQ(r.status.startedUtc, t0);

  // Waiting for provider access keeps the slugs; the next report clears the
  // request again.
  PlayerProviderAccess access{"nxm", "https://www.nexusmods.com/7daystodie/mods/1?tab=files&file_id=2", 1, 2};
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Progress, .update = {.stage = Stage::Downloading}}, t0));
  // Allowed because the Start above left the record running. The status takes the file number 2
  // from the access and shows the provider under its display name.
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Authorize, .access = access, .message = "link needed"}, t0));
  EXPECT_EQ(r.status.state, OpState::AuthorizationRequired);
  EXPECT_EQ(r.status.authorizationBy, "Nexus Mods");
  EXPECT_EQ(r.status.authorizationFile, 2);
  // The slugs outlive the wait, so the same connect can be started again once access is there.
  EXPECT_EQ(r.status.retryServer, "ashfall-pve");
  // A waiting record is not a running one, so Start may replace it. The old request must go with
  // it, or the page would go on asking for access.
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Start, .tenant = "cinder-demo", .server = "ashfall-pve"}, t0));
  EXPECT_EQ(r.status.authorizationKind, "");
  EXPECT_EQ(r.generation, 2u);

  // While cancelling only the byte counts move.
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Progress, .update = {.stage = Stage::Downloading}}, t0));
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Cancel}, t0));
  // A worker can still send a report after the cancel request, as it stops only at the end of its
  // current step.
  ProgressUpdate late{.stage = Stage::Verifying, .message = "Verifying…", .bytesDone = 7, .overallBytesDone = 9};
  const Time t1{1700000005, 0};
  // The report is accepted but only partly used: its stage and message are ignored, so the page
  // keeps saying that it is stopping, while the byte counts 7 and 9 and the time t1 are taken
  // over.
  ASSERT_TRUE(applyOperationChange(r, {.event = OpEvent::Progress, .update = late}, t1));
  EXPECT_EQ(r.status.stage, Stage::Cancelling);
  EXPECT_EQ(r.status.message, "Stopping safely after the current file step…");
  EXPECT_EQ(r.status.bytesDone, 7);
  EXPECT_EQ(r.status.overallBytesDone, 9);
  EXPECT_EQ(r.status.updatedUtc, t1);
  // Reports and the cancel request move updatedUtc only; the start time stays that of the last
  // Start.
  EXPECT_EQ(r.status.startedUtc, t0);
}

TEST(OperationTransitions, DerivedFieldsFollowStateAndStage) {
  struct Case {
    OpState state;
    Stage stage;
    bool cancellable;
    int phase;
  };
  // The two fields do not change together: from Extracting to CheckingActivationSpace the phase
  // stays 3, but the operation can no longer be cancelled. Cancelling, Failed, Cancelled and
  // Authorize fall back to phase 0, while CleanupFailed stays at 4.
  const Case cases[] = {
      {OpState::Running, Stage::Starting, true, 0},
      {OpState::Running, Stage::Preparing, true, 0},
      {OpState::Running, Stage::Package, true, 1},
      {OpState::Running, Stage::Cached, true, 1},
      {OpState::Running, Stage::CheckingDownloadSpace, true, 1},
      {OpState::Running, Stage::Downloading, true, 1},
      {OpState::Running, Stage::Verifying, true, 2},
      {OpState::Running, Stage::CheckingExtractSpace, true, 2},
      {OpState::Running, Stage::Extracting, true, 3},
      {OpState::Running, Stage::CheckingActivationSpace, false, 3},
      {OpState::Running, Stage::ServerOnly, false, 3},
      {OpState::Running, Stage::Activating, false, 3},
      {OpState::Running, Stage::Launching, false, 4},
      {OpState::Running, Stage::Cancelling, false, 0},
      {OpState::Succeeded, Stage::Ready, false, 4},
      {OpState::Succeeded, Stage::Playing, false, 4},
      {OpState::Failed, Stage::CleanupFailed, false, 4},
      {OpState::Failed, Stage::Failed, false, 0},
      {OpState::Cancelled, Stage::Cancelled, false, 0},
      {OpState::AuthorizationRequired, Stage::Authorize, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(operationStateName(c.state)) + "/" + std::string(stageName(c.stage)));
    // Checked for every row, before the rows that the record part leaves out are skipped.
    EXPECT_EQ(operationPhase(c.state, c.stage), c.phase);
    // Through the record: the fields are kept by every applied change.
    OperationRecord r = recordIn(OpState::Running, Stage::Starting);
    // From a running record, Progress carries the row's stage into the status and Fail does the
    // same for the failed rows, so CleanupFailed and Failed keep their different phases.
    OperationChange change{.event = c.state == OpState::Running ? OpEvent::Progress : OpEvent::Fail,
                           .update = {.stage = c.stage}};
    // These states are entered through other events than the two used here, so for them only
    // operationPhase is checked.
    if (c.state == OpState::Succeeded || c.state == OpState::Cancelled || c.state == OpState::AuthorizationRequired)
      continue;
    ASSERT_TRUE(applyOperationChange(r, change, Time::now()));
    EXPECT_EQ(r.status.cancellable, c.cancellable);
    EXPECT_EQ(r.status.phase, c.phase);
  }
  // An unknown stage is the last marker only once succeeded.
  EXPECT_EQ(operationPhase(OpState::Succeeded, Stage::None), 4);
  // The same unknown stage in a running record counts as the beginning, so the state decides here
  // and not the stage.
  EXPECT_EQ(operationPhase(OpState::Running, Stage::None), 0);

  OperationRecord done = recordIn(OpState::Running, Stage::Launching);
  // The generation has to be given: a Succeed whose number is not the record's 3 is refused.
  ASSERT_TRUE(applyOperationChange(done, {.event = OpEvent::Succeed, .generation = 3}, Time::now()));
  EXPECT_EQ(done.status.phase, 4);  // the success's own stage left empty
  EXPECT_FALSE(done.status.cancellable);
}

TEST(OperationTransitions, TheAnswerAddsTheDerivedFieldsAfterTheRecord) {
  OperationRecord r = recordIn(OpState::Running, Stage::Downloading);
  // recordIn sets no start time and a progress report does not add one, so it is filled in here.
  r.status.startedUtc = Time{1700000000, 0};
  ASSERT_TRUE(
      applyOperationChange(r, {.event = OpEvent::Progress, .update = {.stage = Stage::Downloading, .message = "A"}},
                           Time{1700000001, 500000000}));
  // The whole text is compared, so names and order of the fields are fixed by it. Zero byte counts
  // are written, but the empty authorization fields are left out. The half second of the update
  // time appears as .5 without further zeros, and the start time without a fraction.
  EXPECT_EQ(json::encode(r.status),
            "{\"state\":\"running\",\"stage\":\"downloading\",\"message\":\"A\",\"bytesDone\":0,\"bytesTotal\":0,"
            "\"overallBytesDone\":0,\"overallBytesTotal\":0,\"retryTenantSlug\":\"cinder-demo\","
            "\"retryServerSlug\":\"ashfall-pve\",\"startedUtc\":\"2023-11-14T22:13:20Z\","
            "\"updatedUtc\":\"2023-11-14T22:13:21.5Z\",\"cancellable\":true,\"phase\":1}");
}

TEST(PlayerNexusTransitions, KeysReplaceAndAuthorizationsNeedAnActiveKey) {
  const Time now{1700000000, 0};
  // One second past the lifetime of a key stored at now. It is worked out from the constant, so
  // the test still holds if the number of hours changes.
  const Time later{now.unixSeconds + kPlayerNexusKeyHours * 3600 + 1, 0};
  PlayerNexusChange key{.kind = PlayerNexusChange::Kind::Key, .apiKey = "k"};
  PlayerNexusChange link{.kind = PlayerNexusChange::Kind::Authorization, .projectID = 1, .fileID = 2};

  PlayerNexusAccess access;
  EXPECT_EQ(playerNexusState(access, now), PlayerNexusState::None);
  // An authorization without a key has nothing to belong to, so it is refused and not kept for
  // later.
  EXPECT_FALSE(applyPlayerNexusChange(access, link, now));  // none: refused
  EXPECT_TRUE(access.authorizations.empty());
  ASSERT_TRUE(applyPlayerNexusChange(access, key, now));
  EXPECT_EQ(playerNexusState(access, now), PlayerNexusState::Active);
  EXPECT_TRUE(applyPlayerNexusChange(access, link, now));  // active: stored
  // The entry is found under a key made of the project and the file number, here 1 and 2.
  EXPECT_EQ(access.authorizations.count(playerNexusAuthorizationKey(1, 2)), 1u);
  // The state is worked out from the time passed in: the same access is active at now and expired
  // at later, with no change applied in between.
  EXPECT_EQ(playerNexusState(access, later), PlayerNexusState::Expired);
  // Another file than the stored one, so that a link let in by mistake would raise the count to 2
  // and not merely overwrite the entry.
  link.fileID = 3;
  EXPECT_FALSE(applyPlayerNexusChange(access, link, later));  // expired: refused
  EXPECT_EQ(access.authorizations.size(), 1u);
  // Even the same key text makes a new start: its lifetime counts from later, and the links stored
  // under the old key are gone.
  ASSERT_TRUE(applyPlayerNexusChange(access, key, later));  // a new key starts over
  EXPECT_EQ(playerNexusState(access, later), PlayerNexusState::Active);
  EXPECT_TRUE(access.authorizations.empty());
}

TEST(OwnerTransitions, EachChangeKnowsWhenItMayApply) {
  using K = OwnerChange::Kind;
  // Builds a record with pairing "a" and transfer generation 5, the two values that the cases
  // match or miss. A running transfer is put at the downloading stage, any other at idle.
  auto record = [](const std::string& transferState) {
    OwnerRecord r;
    r.pairing.pairID = "a";
    r.transfer.state = owner::nexusArchiveStateNamed(transferState).value();
    r.transfer.stage =
        transferState == "running" ? owner::NexusArchiveStage::Downloading : owner::NexusArchiveStage::Idle;
    r.transferGeneration = 5;
    return r;
  };
  using E = owner::NexusArchiveEvent::What;
  // Carries the record's generation 5, so a refusal can only come from the transfer's state. The
  // counts 7 of 9 let a later check see that they reach the record.
  auto event = [](E what) {
    return OwnerChange{.kind = K::TransferChanged,
                       .generation = 5,
                       .event = {.what = what, .done = 7, .total = 9, .attempt = 2, .message = "m"}};
  };
  struct Case {
    const char* transfer;
    OwnerChange change;
    bool allowed;
    // Applied to the record: the transfer's state and stage after it.
    const char* state = nullptr;
    const char* stage = nullptr;
  };
  // A polled pairing has to name the current id, and a transfer report the current generation.
  // Starting a transfer and capturing a permit are refused while one runs. Among the events, one
  // that ends a step already names the next stage: Verified gives uploading and Uploaded gives
  // quarantine. Cancelled and Failed leave the stage at downloading, where the transfer stood.
  const Case cases[] = {
      {"idle", {.kind = K::PairingStarted}, true},
      {"idle", {.kind = K::PairingPolled, .pairID = "a"}, true},
      {"idle", {.kind = K::PairingPolled, .pairID = "b"}, false},  // a newer pairing is kept
      {"running", {.kind = K::CredentialsRemembered}, true},
      {"idle", {.kind = K::PermitCaptured}, true},
      {"running", {.kind = K::PermitCaptured}, false},
      {"failed", {.kind = K::TransferStarted}, true},
      {"authorization_required", {.kind = K::TransferStarted}, true},
      {"running", {.kind = K::TransferStarted}, false},
      {"running", {.kind = K::TransferChanged, .generation = 5}, true},
      {"running", {.kind = K::TransferChanged, .generation = 4}, false},  // an earlier transfer's late report
      // The transfer's events, each with what it makes of the record.
      {"running", event(E::DownloadStarted), true, "running", "downloading"},
      {"running", event(E::Downloading), true, "running", "downloading"},
      {"running", event(E::VerifyStarted), true, "running", "verifying"},
      {"running", event(E::Verifying), true, "running", "verifying"},
      {"running", event(E::Verified), true, "running", "uploading"},
      {"running", event(E::Uploading), true, "running", "uploading"},
      {"running", event(E::Uploaded), true, "running", "quarantine"},
      {"running", event(E::Inspecting), true, "running", "quarantine"},
      {"running", event(E::Succeeded), true, "succeeded", "ready"},
      {"running", event(E::AuthorizationRequired), true, "authorization_required", "authorize"},
      {"running", event(E::Cancelled), true, "cancelled", "downloading"},
      {"running", event(E::Failed), true, "failed", "downloading"},
      // A transfer that has ended hears nothing more.
      {"cancelled", event(E::Downloading), false},
      {"succeeded", event(E::Failed), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transfer) + " kind " + std::to_string(static_cast<int>(c.change.kind)) + " event " +
                 std::to_string(static_cast<int>(c.change.event.what)));
    EXPECT_EQ(ownerChangeAllowed(record(c.transfer), c.change), c.allowed);
    // Rows without an expected result end here, the refused ones among them.
    if (c.state == nullptr) continue;
    // A new record for each row, so no case sees what an earlier one has changed.
    OwnerRecord r = record(c.transfer);
    ASSERT_TRUE(applyOwnerChange(r, c.change, Time::now()));
    EXPECT_EQ(owner::nexusArchiveStateName(r.transfer.state), c.state);
    EXPECT_EQ(owner::nexusArchiveStageName(r.transfer.stage), c.stage);
    // The phase is stored next to the stage, so applying a change has to bring both up to date.
    EXPECT_EQ(r.transfer.phase, nexusArchivePhase(r.transfer.stage));
  }

  // A lookup resets a waiting panel but never a running transfer.
  OwnerRecord waiting = record("succeeded");
  // The ticket makes it visible that the permit is dropped together with the old panel.
  waiting.permit.ticket = "secret";
  ASSERT_TRUE(applyOwnerChange(waiting, {.kind = K::CredentialsRemembered}, Time::now()));
  EXPECT_EQ(waiting.transfer.state, owner::NexusArchiveState::Idle);
  EXPECT_EQ(waiting.permit.ticket, "");
  OwnerRecord running = record("running");
  running.permit.ticket = "secret";
  // The change is accepted although a transfer is running; it just leaves the transfer and its
  // permit as they are.
  ASSERT_TRUE(applyOwnerChange(running, {.kind = K::CredentialsRemembered}, Time::now()));
  EXPECT_EQ(running.transfer.state, owner::NexusArchiveState::Running);
  EXPECT_EQ(running.permit.ticket, "secret");

  // A transfer's report moves the panel's step marker with its stage.
  ASSERT_TRUE(applyOwnerChange(running, event(E::Verifying), Time::now()));
  // Verifying is step 2, and the 7 bytes come from event().
  EXPECT_EQ(running.transfer.phase, 2);
  EXPECT_EQ(running.transfer.bytesDone, 7);
}

TEST(OwnerTransitions, ArchivePhases) {
  // Uploading and quarantine share step 3. The two waits for authorization and the idle panel all
  // stand at 0, so the number alone does not tell them apart.
  const std::pair<const char*, int> cases[] = {
      {"authorizing", 0}, {"authorize", 0},  {"downloading", 1}, {"verifying", 2},
      {"uploading", 3},   {"quarantine", 3}, {"ready", 4},       {"idle", 0},
  };
  for (const auto& [stage, phase] : cases) {
    EXPECT_EQ(nexusArchivePhase(owner::nexusArchiveStageNamed(stage).value()), phase) << stage;
  }
}

}  // namespace
}  // namespace cv::webui
