// Workshop acquisition events: one strictly numbered sequence per command,
// stored in exactly the bytes sent to the control server, listed for replay
// until the server acknowledges each one with its digest.
#include "base/encoding/bytes.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// Rows are counted whether acknowledged or not, so an acknowledgement makes no room for another
// event. A command that starts at number 3 can go up to 66.
constexpr std::int64_t kMaxEventsPerCommand = 64;
// A larger limit is refused as invalid, not cut down to this value.
constexpr std::int64_t kMaxPendingPage = 1024;
// The stored form never depends on what a session negotiated: minor 34 with
// management, acquisition and check progress, so that every stage encodes.
constexpr std::uint32_t kStoredMinor = 34;

// Must stay in step with kStoredMinor. rememberWorkshopEvent compares bodies byte for byte, so a
// change to either could make a repeat of an event already stored encode differently and end as a
// conflict.
modwire::Features storedFeatures() {
  modwire::Features f;
  f.Management = true;
  f.WorkshopAcquisition = true;
  f.WorkshopCheckProgress = true;
  return f;
}

// The stored row as a WorkshopEvent; MOD_RECOVERY_REQUIRED when the body no
// longer decodes.
Result<WorkshopEvent> storedEvent(encoding::Bytes body, std::string sum) {
  auto [event, err] = modwire::ParseAcquisitionEvent(body);
  if (err) return Fail(domain::CodeRecoveryRequired.AsError());
  return WorkshopEvent{std::move(event), std::move(body), domain::Digest(std::move(sum))};
}

}  // namespace

// An event that the encoder refuses comes back as its error, which rememberWorkshopEvent returns
// before it touches the table.
Result<encoding::Bytes> encodeWorkshopEvent(const modwire::AcquisitionEvent& event) {
  return modwire::EncodeAcquisitionEvent(kStoredMinor, event, storedFeatures());
}

// Takes an open transaction instead of the journal, so that the ticket code can store a change of
// stage and its event together. RememberWorkshopEvent wraps it for a lone event.
Result<WorkshopEvent> rememberWorkshopEvent(sqlite::Tx& tx, const modwire::AcquisitionEvent& event) {
  encoding::Bytes body = QB_TRY(encodeWorkshopEvent(event));
  // The digest covers the encoded bytes, not the fields. The acknowledgement must later repeat
  // this same value.
  WorkshopEvent out{event, body, domain::Digest(digest(encoding::AsText(body)))};
  const std::string command = event.Binding.CommandID.String();
  const auto seq = static_cast<std::int64_t>(event.EventSeq);
  // The number is looked up before the count and order checks, because a repeat must succeed even
  // where a new event could not. Event 3 sent again when the command is full at 66 is neither next
  // in order nor within the count.
  Result<encoding::Bytes> stored =
      tx.QueryOne<encoding::Bytes>("SELECT body FROM workshop_events WHERE command_id = ? AND event_seq = ?",
                                   command, seq);
  if (stored) {
    if (*stored != body) return Fail(ErrConflict.AsError());
    return out;
  }
  // Only a missing row means that the number is free. Any other error has to stop here, or a
  // failed read would pass for an unused number.
  if (!Is(stored.error(), ErrNotFound)) return Fail(stored.error());
  // MAX over no rows is NULL. COALESCE turns it into 0, which the next check reads as a command
  // without events.
  auto [count, highest] = QB_TRY((tx.QueryOne<std::int64_t, std::int64_t>(
      "SELECT COUNT(*), COALESCE(MAX(event_seq), 0) FROM workshop_events WHERE command_id = ?", command)));
  // With 3 as the highest number only 4 passes; 5 leaves a gap and 2 lies behind. With 0 the order
  // is not checked, so a first event may carry number 3.
  if (count >= kMaxEventsPerCommand || (highest != 0 && seq != highest + 1)) return Fail(ErrConflict.AsError());
  QB_CHECK(tx.Exec("INSERT INTO workshop_events (command_id, host_id, operation_id, event_seq, body, digest)"
                   " VALUES (?, ?, ?, ?, ?, ?)",
                   command, event.Binding.HostID.String(), event.Binding.OperationID.String(), seq, body,
                   out.Digest.String()));
  return out;
}

Result<WorkshopEvent> RememberWorkshopEvent(Journal& journal, const Context& ctx,
                                            const modwire::AcquisitionEvent& event) {
  WorkshopEvent out;
  QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    out = QB_TRY(rememberWorkshopEvent(tx, event));
    return {};
  }));
  return out;
}

Result<std::vector<WorkshopEvent>> PendingWorkshopEvents(Journal& journal, const Context& ctx, const domain::ID& host,
                                                         std::int64_t limit) {
  if (host.Validate() || limit < 1 || limit > kMaxPendingPage) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<WorkshopEvent>> {
    // Acknowledged rows hold 1 or 2, so the test for 0 leaves out both kinds.
    sqlite::Statement st = QB_TRY(c.Query("SELECT body, digest FROM workshop_events"
                                          " WHERE host_id = ? AND acknowledged = 0"
                                          " ORDER BY operation_id, event_seq LIMIT ?",
                                          host.String(), limit));
    std::vector<WorkshopEvent> out;
    while (QB_TRY(st.Step())) {
      auto [body, sum] = QB_TRY((st.Read<encoding::Bytes, std::string>()));
      // Passes copies, since the check below still needs body and sum.
      Result<WorkshopEvent> e = storedEvent(body, sum);
      // One bad row fails the whole page. Skipping it would hand the caller a sequence with a hole
      // in it.
      if (!e || e->Event.Binding.HostID != host || digest(encoding::AsText(body)) != sum) {
        return Fail(domain::CodeRecoveryRequired.AsError());
      }
      out.push_back(std::move(*e));
    }
    return out;
  });
}

Error AcknowledgeWorkshopEvent(Journal& journal, const Context& ctx, const WorkshopEvent& pending,
                               const modwire::ReceiptACK& ack, std::initializer_list<bool> retired) {
  // Compares the acknowledgement with the caller's copy of the event; the UPDATE below then
  // compares that copy with the stored row.
  if (ack.Binding != pending.Event.Binding || ack.EventSeq != pending.Event.EventSeq || ack.Digest != pending.Digest) {
    return ErrConflict.AsError();
  }
  // The size is tested first because an empty list has no first element to read. 1 stands for
  // acknowledged, 2 for acknowledged and retired.
  const std::int64_t value = retired.size() > 0 && *retired.begin() ? 2 : 1;
  const modwire::Binding& b = pending.Event.Binding;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // The old value of acknowledged is not part of the condition, so a repeated acknowledgement
    // still matches its one row and succeeds.
    QB_CHECK(requireOne(tx.Conn(), tx.Exec("UPDATE workshop_events SET acknowledged = ?"
                                           " WHERE command_id = ? AND event_seq = ? AND digest = ? AND body = ?",
                                           value, b.CommandID.String(),
                                           static_cast<std::int64_t>(pending.Event.EventSeq),
                                           pending.Digest.String(), pending.Body)));
    if (pending.Event.Stage != "SEALED") return {};
    // The sealed content is settled with its event: retired, it needs no
    // preflight and its stored copy may be reclaimed.
    return tx.Exec(value == 2 ? "UPDATE workshop_contents SET acknowledged = 1, preflight_done = 2"
                                " WHERE operation_id = ? AND attempt = ? AND event_seq = ?"
                              : "UPDATE workshop_contents SET acknowledged = 1"
                                " WHERE operation_id = ? AND attempt = ? AND event_seq = ?",
                   b.OperationID.String(), static_cast<std::int64_t>(b.Attempt),
                   static_cast<std::int64_t>(pending.Event.EventSeq));
  });
}

Result<WorkshopEvent> LastWorkshopEvent(Journal& journal, const Context& ctx, const domain::ID& command) {
  if (command.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<WorkshopEvent> {
    auto [body, sum] = QB_TRY((c.QueryOne<encoding::Bytes, std::string>(
        "SELECT body, digest FROM workshop_events WHERE command_id = ? ORDER BY event_seq DESC LIMIT 1",
        command.String())));
    WorkshopEvent e = QB_TRY(storedEvent(std::move(body), std::move(sum)));
    // The row was found by its command_id column; the body names its command as well, and the two
    // must agree.
    if (e.Event.Binding.CommandID != command) return Fail(domain::CodeRecoveryRequired.AsError());
    return e;
  });
}

}  // namespace qb::modmanager::journal
