// The one road of journaled Workshop events to the control server: every
// unacknowledged event of this host, in the journal's order, is delivered,
// its receipt checked, its command closed in the game host journal when the
// event is terminal, and only then marked acknowledged. A command the
// control server no longer knows is delivered as retired, so the server can
// settle it and no preflight runs for its content.
#include <map>

#include "base/crypto/sha256.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/control/receipts.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/modexecution/mod_authority_face.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

constexpr std::int64_t replayBatch = 64;
constexpr gamehost::ErrorCategory acquisitionFailure = 5;

// Whether the authority's answer for a command means the server no longer
// knows it; first is the command's first event of the pass. An expired
// authorization is still reported as such, not as a retired command.
Result<bool> retiredBy(const Error& err, const mm::modwire::AcquisitionEvent& first) {
  if (!err) return false;
  if (domain::HasCode(err, domain::CodeNotFound) || domain::HasCode(err, domain::CodeUnauthenticated)) return true;
  if (domain::HasCode(err, domain::CodePlanStale) || domain::HasCode(err, domain::CodeOperationConflict)) {
    return !(first.Stage == "REVOKED" && first.Reason == "AUTHORIZATION_EXPIRED");
  }
  return Fail(err);
}

}  // namespace

gamehost::CommandResult workshopTerminalResult(const gamehost::Command& command,
                                               const mm::journal::WorkshopEvent& event, Time now) {
  gamehost::CommandResult r;
  const std::string& stage = event.Event.Stage;
  if (stage == "SEALED") {
    r.State = 1;
  } else {
    r.State = stage == "REVOKED" ? 4 : 3;
    r.Failure = gamehost::Failure{.Category = acquisitionFailure, .Code = event.Event.Reason, .Retryable = false};
  }
  r.WorkshopEvent = event.Body;
  r.TerminalStateSHA256 = crypto::Sha256Sum(encoding::ByteView(event.Body));
  r.ActualRevision = command.ExpectedActualRevision;
  r.FinishedAt = now < command.IssuedAt ? command.IssuedAt : now;
  return r;
}

gamehost::WorkshopEventDecoders workshopEventDecoders() {
  return {
      .Stage = [](encoding::ByteView bytes) -> Result<std::string> {
        auto [event, err] = mm::modwire::ParseAcquisitionEvent(bytes);
        if (err) return Fail(err);
        return event.Stage;
      },
      .Binding = [](encoding::ByteView bytes) -> Result<gamehost::WorkshopEventBinding> {
        auto [event, err] = mm::modwire::ParseAcquisitionEvent(bytes);
        if (err) return Fail(err);
        return gamehost::WorkshopEventBinding{event.Binding.CommandID.String(), event.Binding.CommandSequence};
      }};
}

Error localWorkshopRuntime::replay(const Context& ctx, const gamehost::WorkshopEventTransport& deliver) {
  // Each control session's replay keeps the preflight worker running under
  // that session.
  ensurePreflightWorker(ctx);
  const mm::domain::ID hostID = host ? host() : mm::domain::ID();
  if (events == nullptr || commands == nullptr || !authority || !deliver || hostID.Validate()) {
    return domain::CodeCapabilityUnavailable.AsError();
  }
  const std::vector<mm::journal::WorkshopEvent> pending = QB_TRY(events->PendingWorkshopEvents(ctx, hostID, replayBatch));
  if (pending.empty()) return {};
  auto [session, closeSession] = gamehost::modexecution::withModExecutionClientSession(ctx);
  struct closeOnReturn {
    std::function<void()>& close;
    ~closeOnReturn() { close(); }
  } closed{closeSession};
  const Context pass = gamehost::modexecution::withFreshModAuthority(session);

  std::map<std::string, bool> retired;  // by command, once asked in this pass
  for (const mm::journal::WorkshopEvent& event : pending) {
    const std::string commandID = event.Event.Binding.CommandID.String();
    if (!retired.contains(commandID)) {
      const gamehost::JournalRecord record = QB_TRY(gamehost::Record(*commands, pass, commandID));
      Result<workshopAuthority> current = authority(pass, record.Command);
      retired[commandID] = QB_TRY(retiredBy(current ? Error() : current.error(), event.Event));
    }
    const bool isRetired = retired[commandID];
    const gamehost::WorkshopCheckpointEvent sent{
        .CommandID = commandID, .Stage = event.Event.Stage, .Encoded = event.Body};
    const mm::modwire::ReceiptACK ack = QB_TRY(deliver(pass, sent, isRetired));
    if (ack.Binding != event.Event.Binding || ack.EventSeq != event.Event.EventSeq || ack.Digest != event.Digest) {
      return domain::CodeOperationConflict.AsError();
    }
    if (workshopTerminalStage(event.Event.Stage)) {
      const gamehost::JournalRecord record = QB_TRY(gamehost::Record(*commands, pass, commandID));
      if (!record.Result) {
        QB_CHECK(gamehost::Complete(*commands, pass, commandID, workshopTerminalResult(record.Command, event, now())));
      }
      forget(commandID);
    }
    QB_CHECK(events->AcknowledgeWorkshopEvent(pass, event, ack, isRetired));
    if (event.Event.Stage == "SEALED" && !isRetired) notifyPreflight();
  }
  return {};
}

}  // namespace qb::desktop::service
