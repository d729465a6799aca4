// Mod receipts on the game host: the sink the commit executor delivers
// through, the replays the control session drives, and start-up recovery.
#include "base/encoding/bytes.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/modexecution/handler.h"
#include "modmanager/domain/errors.h"
#include "modmanager/wire/events.h"

namespace qb::gamehost::modexecution {

namespace {

// Shared by the paths below that find no journal or no delivery function to work with, so a caller
// sees one code for both.
Error capabilityUnavailable() { return mm::domain::CodeCapabilityUnavailable.AsError(); }

}  // namespace

// The command ID in the receipt's event binding selects the journal record. The receipt is then
// turned into a result for that record's command, and the record is completed with it. A failed
// lookup or conversion returns early and leaves the record as it was.
Error modReceiptSink::PersistCompletion(const Context& ctx, const mm::journal::Receipt& receipt) {
  Journal* common = handler_.common();
  if (common == nullptr) return capabilityUnavailable();
  JournalRecord record = QB_TRY(Record(*common, ctx, receipt.Body.Event.Binding.CommandID.String()));
  CommandResult result = QB_TRY(handler_.modReceiptResult(record.Command, receipt));
  return Complete(*common, ctx, record.Command.ID, result);
}

Error modReceiptSink::Deliver(const Context& ctx, const mm::journal::Receipt& receipt) {
  const mm::modwire::Event& event = receipt.Body.Event;
  // A receipt that needs recovery completes its host command before the
  // server hears of it.
  if (event.Status.State.String() == "RECOVERY_REQUIRED") QB_CHECK(PersistCompletion(ctx, receipt));
  // This test comes after the completion step, so a receipt in RECOVERY_REQUIRED is completed in
  // the journal even when there is no delivery function and the call then fails.
  if (!deliver_) return capabilityUnavailable();
  Bytes encoded = QB_TRY(mm::modwire::EncodeEvent(event));
  mm::modwire::ReceiptACK ack = QB_TRY(deliver_(ctx, receipt, encoding::ByteView(encoded.data(), encoded.size())));
  // The acknowledgement has to name the same binding, sequence number and digest as the receipt.
  // An ack for sequence 6 to an event with sequence 7 is a conflict even if the other two agree.
  if (!(ack.Binding == event.Binding) || ack.EventSeq != event.EventSeq || !(ack.Digest == receipt.Digest)) {
    return mm::domain::CodeOperationConflict.AsError();
  }
  return {};
}

Error ModManagementHandler::ReplayControlReceipts(const Context& ctx, const ModReceiptTransport& transport) {
  if (!transport) return capabilityUnavailable();
  // Adapts the transport, which takes the encoded event and the receipt's wire body, to the
  // delivery signature the sink calls. The transport is captured by copy, so the delivery does not
  // depend on the caller's reference.
  ModReceiptDelivery delivery = [transport](const Context& c, const mm::journal::Receipt& receipt,
                                            encoding::ByteView event) -> Result<mm::modwire::ReceiptACK> {
    // Kept in a named local so that the text outlives the transport call that is handed its bytes.
    std::string body = QB_TRY(receipt.WireBody());
    return transport(c, event, encoding::AsBytes(body));
  };
  // Pending receipts go first; if that replay fails, in-flight progress is not replayed in this
  // call.
  QB_CHECK(ReplayPending(ctx, delivery));
  return ReplayInFlightProgress(ctx, delivery);
}

Error ModManagementHandler::ReplayPending(const Context& ctx, const ModReceiptDelivery& delivery) {
  if (!delivery) return capabilityUnavailable();
  // The sink lives on the stack and is passed by address, so it may be used only until the replay
  // call returns.
  modReceiptSink sink(*this, delivery);
  return commands_->ReplayPending(ctx, &sink);
}

Error ModManagementHandler::ReplayInFlightProgress(const Context& ctx, const ModReceiptDelivery& delivery) {
  if (!delivery) return capabilityUnavailable();
  modReceiptSink sink(*this, delivery);
  return commands_->ReplayInFlightProgress(ctx, &sink);
}

Error ModManagementHandler::Replay(const Context& ctx, const mm::domain::ID& operation,
                                   const ModReceiptDelivery& delivery) {
  if (!delivery) return capabilityUnavailable();
  modReceiptSink sink(*this, delivery);
  return commands_->Replay(ctx, operation, &sink);
}

Error ModManagementHandler::Recover(const Context& ctx) {
  // Completion only: nothing is sent before the control session runs.
  auto sink = std::make_shared<modReceiptSink>(*this, nullptr);
  // The callback shares ownership of the sink, which therefore lives as long as a copy of the
  // callback does. It calls PersistCompletion directly and bypasses Deliver, so the null delivery
  // function is not consulted.
  return commands_->Recover(ctx, [sink](const Context& c, const mm::journal::Receipt& receipt) {
    return sink->PersistCompletion(c, receipt);
  });
}

}  // namespace qb::gamehost::modexecution
