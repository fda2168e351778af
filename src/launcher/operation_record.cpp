/*
 * Decides how the status of the single player operation moves from one state to the next. A change
 * is first tested against the transition rules, then written into the record, then stamped with
 * the time and given its derived fields, so a refused change leaves the record untouched. The
 * generation rises with each accepted start, and success and watch reports must carry the current
 * number, which shuts out an earlier connect. Nothing here takes a lock, so callers that share a
 * record must serialise their calls.
 */
#include "launcher/operation_record.h"

#include "core/enum_names.h"

namespace cv::webui {

namespace {

constexpr EnumNames<OperationState, 7> kStateNames{{
    {OperationState::None, ""},
    {OperationState::Idle, "idle"},
    {OperationState::Running, "running"},
    {OperationState::Succeeded, "succeeded"},
    {OperationState::Failed, "failed"},
    {OperationState::Cancelled, "cancelled"},
    {OperationState::AuthorizationRequired, "authorization_required"},
}};

// Copies the whole report, so a report that leaves its counts or item at their defaults clears the
// earlier values. The authorization fields, retry slugs and start time are not touched.
void setStep(OperationStatus& op, OperationState state, const ProgressUpdate& u) {
  op.state = state;
  op.stage = u.stage;
  op.message = u.message;
  op.bytesDone = u.bytesDone;
  op.bytesTotal = u.bytesTotal;
  op.overallBytesDone = u.overallBytesDone;
  op.overallBytesTotal = u.overallBytesTotal;
  op.itemName = u.itemName;
  op.itemIndex = u.itemIndex;
  op.itemCount = u.itemCount;
}

void derive(OperationStatus& op) {
  op.cancellable = op.state == OperationState::Running && cancellableStage(op.stage);
  op.phase = operationPhase(op.state, op.stage);
}

}  // namespace

std::string_view operationStateName(OperationState state) { return enumName(kStateNames, state); }

std::optional<OperationState> operationStateNamed(std::string_view name) { return enumNamed(kStateNames, name); }

int operationPhase(OperationState state, Stage stage) {
  static constexpr EnumNumbers<Stage, 19> kPhases{{
      {Stage::Starting, 0},
      {Stage::CheckingGame, 0},
      {Stage::CheckingServer, 0},
      {Stage::Preparing, 0},
      {Stage::Package, 1},
      {Stage::Cached, 1},
      {Stage::CheckingDownloadSpace, 1},
      {Stage::Downloading, 1},
      {Stage::Verifying, 2},
      {Stage::CheckingExtractSpace, 2},
      {Stage::Extracting, 3},
      {Stage::CheckingActivationSpace, 3},
      {Stage::ServerOnly, 3},
      {Stage::Activating, 3},
      {Stage::Launching, 4},
      {Stage::Ready, 4},
      {Stage::Playing, 4},
      {Stage::Cleaned, 4},
      {Stage::CleanupFailed, 4},
  }};
  // The fallback serves stages without a row, such as Cancelling or Authorize. A cancel accepted
  // during Downloading therefore takes the marker from 1 to 0, because the state is still Running.
  return enumNumber(kPhases, stage, state == OperationState::Succeeded ? 4 : 0);
}

OperationStatus idleOperation() {
  OperationStatus idle;
  idle.state = OperationState::Idle;
  idle.stage = Stage::Idle;
  idle.message = "No preparation is running.";
  derive(idle);
  return idle;
}

bool operationChangeAllowed(const OperationRecord& record, const OperationChange& change) {
  const OperationStatus& op = record.status;
  const bool running = op.state == OperationState::Running;
  switch (change.event) {
    case OperationEvent::Start:
      // AuthorizationRequired does not count as running, so a new connect can follow it directly,
      // as it can follow a failure or a cancellation.
      return !running;
    case OperationEvent::Cancel:
      return running && cancellableStage(op.stage);
    case OperationEvent::Progress:
    case OperationEvent::Cancelled:
    case OperationEvent::Authorize:
    case OperationEvent::Fail:
      // These four events are judged by the running state alone; their generation is not compared.
      return running;
    case OperationEvent::Succeed:
      // A worker reporting with generation 3 is refused once a newer start has raised the record
      // to 4.
      return running && change.generation == record.generation;
    case OperationEvent::Watch:
      // A watch never overwrites a running, failed, cancelled or waiting
      // operation, a newer connect's record or another server's.
      return change.generation == record.generation &&
             (op.state == OperationState::None || op.state == OperationState::Idle ||
              op.state == OperationState::Succeeded) &&
             (op.retryTenant.empty() || (op.retryTenant == change.tenant && op.retryServer == change.server));
  }
  // Reached only by a value outside the enumeration, which is refused.
  return false;
}

bool applyOperationChange(OperationRecord& record, const OperationChange& change, Time now) {
  if (!operationChangeAllowed(record, change)) return false;
  OperationStatus& op = record.status;
  switch (change.event) {
    case OperationEvent::Start:
      // The generation lives outside the status, so the reset on the next line does not set it
      // back to 0.
      ++record.generation;
      op = OperationStatus{};
      op.state = OperationState::Running;
      op.stage = Stage::Starting;
      op.message = "Starting verified mod preparation…";
      op.startedUtc = now;
      op.retryTenant = change.tenant;
      op.retryServer = change.server;
      break;
    case OperationEvent::Progress:
      // The worker can still report after a cancel request; copying its stage here would replace
      // Cancelling with an ordinary step.
      if (op.stage == Stage::Cancelling) {
        // A cancellation in progress stays visible; only the byte counts move.
        op.bytesDone = change.update.bytesDone;
        op.bytesTotal = change.update.bytesTotal;
        op.overallBytesDone = change.update.overallBytesDone;
        op.overallBytesTotal = change.update.overallBytesTotal;
        break;
      }
      setStep(op, OperationState::Running, change.update);
      op.authorizationKind.clear();
      op.authorizationPage.clear();
      op.authorizationBy.clear();
      op.authorizationMod = 0;
      op.authorizationFile = 0;
      break;
    case OperationEvent::Cancel:
      // The state stays Running on purpose: the worker has yet to end, and its closing event is
      // accepted only from Running.
      op.stage = Stage::Cancelling;
      op.message = "Stopping safely after the current file step…";
      break;
    case OperationEvent::Cancelled:
      op.state = OperationState::Cancelled;
      op.stage = Stage::Cancelled;
      op.message = change.message;
      break;
    case OperationEvent::Authorize:
      op.state = OperationState::AuthorizationRequired;
      op.stage = Stage::Authorize;
      op.message = change.message;
      op.authorizationKind = change.access.kind;
      op.authorizationPage = change.access.providerPage;
      op.authorizationBy = "Nexus Mods";
      op.authorizationMod = change.access.projectID;
      op.authorizationFile = change.access.fileID;
      break;
    case OperationEvent::Fail:
      setStep(op, OperationState::Failed, change.update);
      break;
    case OperationEvent::Succeed:
      setStep(op, OperationState::Succeeded, change.update);
      break;
    case OperationEvent::Watch:
      // A watch that records Failed is the last one accepted until another connect starts, since
      // the rule does not admit a watch over a failed operation.
      setStep(op, change.watchState, change.update);
      break;
  }
  op.updatedUtc = now;
  // Has to come after the switch, because both derived fields depend on the final state and stage.
  derive(op);
  return true;
}

}  // namespace cv::webui
