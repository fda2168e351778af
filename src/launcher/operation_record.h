// The record of the one player operation that the page polls, and the rule
// by which it changes: every change is one OperationChange, refused or applied
// by applyOperationChange, which also keeps the fields the page derives its
// controls from (cancellable, phase) in step with state and stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/timefmt.h"
#include "provider/access_error.h"
#include "service/progress.h"

namespace cv::webui {

// The states of the player operation; each travels as its wire name.
enum class OperationState : uint8_t {
  None,  // no connect since the server started
  Idle,  // only in the answer synthesised for None
  Running,
  Succeeded,
  Failed,
  Cancelled,
  AuthorizationRequired,
};

std::string_view operationStateName(OperationState state);
std::optional<OperationState> operationStateNamed(std::string_view name);

// The status of the one player operation, polled by the page.
struct OperationStatus {
  OperationState state = OperationState::None;
  Stage stage = Stage::None;
  std::string message;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  int64_t overallBytesDone = 0;
  int64_t overallBytesTotal = 0;
  std::string itemName;
  int itemIndex = 0;
  int itemCount = 0;
  std::string authorizationKind;
  std::string authorizationPage;
  std::string authorizationBy;
  int64_t authorizationMod = 0;
  int64_t authorizationFile = 0;
  std::string retryTenant;
  std::string retryServer;
  Time startedUtc;
  Time updatedUtc;
  // Derived from state and stage: whether the page may offer to cancel, and
  // which of the five step markers (Check, Download, Verify, Install, Ready)
  // is reached.
  bool cancellable = false;
  int phase = 0;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using S = OperationStatus;
    return std::make_tuple(
        field("state", &S::state), field("stage", &S::stage), field("message", &S::message),
        field("bytesDone", &S::bytesDone), field("bytesTotal", &S::bytesTotal),
        field("overallBytesDone", &S::overallBytesDone), field("overallBytesTotal", &S::overallBytesTotal),
        field("itemName", &S::itemName, OmitEmpty), field("itemIndex", &S::itemIndex, OmitEmpty),
        field("itemCount", &S::itemCount, OmitEmpty), field("authorizationKind", &S::authorizationKind, OmitEmpty),
        field("authorizationPage", &S::authorizationPage, OmitEmpty),
        field("authorizationProvider", &S::authorizationBy, OmitEmpty),
        field("authorizationProjectId", &S::authorizationMod, OmitEmpty),
        field("authorizationFileId", &S::authorizationFile, OmitEmpty),
        field("retryTenantSlug", &S::retryTenant, OmitEmpty), field("retryServerSlug", &S::retryServer, OmitEmpty),
        field("startedUtc", &S::startedUtc), field("updatedUtc", &S::updatedUtc), field("cancellable", &S::cancellable),
        field("phase", &S::phase));
  }
};

// The step marker of a stage: 0 Check … 4 Ready; a stage outside the table
// counts as 4 once the operation succeeded, else 0.
int operationPhase(OperationState state, Stage stage);

// The answer before the first connect: idle, "No preparation is running.".
OperationStatus idleOperation();

// What happened to the operation.
enum class OperationEvent : uint8_t {
  Start,      // a connect was accepted
  Progress,   // the pipeline reported a step
  Cancel,     // the page asked to stop
  Cancelled,  // the worker ended by cancellation
  Authorize,  // the worker ended waiting for the player's provider access
  Fail,       // the worker ended with an error
  Succeed,    // the worker ended with the pipeline done
  Watch,      // the game watch reports
};

struct OperationChange {
  OperationEvent event = OperationEvent::Progress;
  // Progress: the report; Fail, Succeed, Watch: stage and message.
  ProgressUpdate update;
  // Watch: succeeded or failed.
  OperationState watchState = OperationState::Succeeded;
  // Start: the slugs; Watch: the watched set's slugs.
  std::string tenant;
  std::string server;
  // Succeed, Watch: the generation of the connect (or watch) reporting.
  uint64_t generation = 0;
  // Authorize: the request and its text.
  PlayerProviderAccess access;
  // Cancelled, Authorize: the message.
  std::string message;
};

// The record with the generation of the connect that wrote it.
struct OperationRecord {
  OperationStatus status;
  uint64_t generation = 0;
};

// Whether `change` may apply to `record` (the transition table).
bool operationChangeAllowed(const OperationRecord& record, const OperationChange& change);
// Applies `change` when allowed, stamping it with `now`; false when refused.
bool applyOperationChange(OperationRecord& record, const OperationChange& change, Time now);

}  // namespace cv::webui

// A state travels in JSON as its wire name.
template <>
struct cv::EnumText<cv::webui::OperationState> {
  static constexpr auto name = cv::webui::operationStateName;
  static constexpr auto named = cv::webui::operationStateNamed;
  static constexpr std::string_view what = "state";
};
