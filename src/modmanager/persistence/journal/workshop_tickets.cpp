// Workshop tickets: the one-time tickets under which the desktop application
// downloads an item that needs the user's Steam login into a private inbox.
// A ticket is bound to the service start that issued it and lives at most
// ten minutes; every change of its stage after the issue is an acquisition
// event of its command, stored in the same transaction, and sealing it
// stores the sealed content. At most 64 tickets hold an inbox at one time.
#include <algorithm>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

Error recoveryRequired() { return domain::CodeRecoveryRequired.AsError(); }

// One ticket row; MOD_NOT_FOUND without one, MOD_RECOVERY_REQUIRED when the
// stored identity or seal no longer reads or names another ticket.
Result<WorkshopTicket> readTicket(sqlite::Connection& c, const domain::Digest& hash) {
  // The types follow the order of the selected columns. completion is optional because it stays
  // NULL until the ticket is sealed.
  auto row = c.QueryOne<encoding::Bytes, std::string, std::int64_t, std::string, std::optional<encoding::Bytes>,
                        std::int64_t>(
      "SELECT identity, state, event_seq, stage, completion, inbox_removed FROM workshop_tickets"
      " WHERE ticket_sha256 = ?",
      hash.String());
  if (!row) {
    // Only a missing row becomes MOD_NOT_FOUND; other database errors pass through as they are.
    if (Is(row.error(), ErrNotFound)) return Fail(domain::CodeNotFound.AsError());
    return Fail(row.error());
  }
  auto& [identity, state, seq, stage, completion, removed] = *row;
  WorkshopTicket t;
  Result<WorkshopTicketIdentity> id = json::Unmarshal<WorkshopTicketIdentity>(encoding::AsText(identity));
  // The identity is validated again on each read, and the hash inside it must equal the key of the
  // row. Otherwise a row could answer for a ticket that it does not describe.
  if (!id || id->Validate() || id->TicketSHA256 != hash) return Fail(recoveryRequired());
  t.Identity = std::move(*id);
  // Without a completion, Seal keeps its default value, so callers must look at State before they
  // use it.
  if (completion && !completion->empty()) {
    Result<WorkshopSeal> seal = json::Unmarshal<WorkshopSeal>(encoding::AsText(*completion));
    if (!seal) return Fail(recoveryRequired());
    t.Seal = std::move(*seal);
  }
  t.State = std::move(state);
  t.EventSeq = static_cast<std::uint64_t>(seq);
  t.Stage = std::move(stage);
  t.InboxRemoved = removed != 0;
  return t;
}

// Nothing when the statement changed exactly one ticket; ErrConflict when
// its condition matched none.
Error ticketChanged(sqlite::Tx& tx, const Error& exec_err) { return requireOne(tx.Conn(), exec_err); }

// The acquisition event of a ticket's next stage.
modwire::AcquisitionEvent ticketEvent(const WorkshopTicket& t, const std::string& stage, const std::string& reason) {
  // t must be the ticket as read before its row was updated. With EventSeq 4 the UPDATE moves the
  // row to 5 and the event built here is number 5 too; a ticket read after the update would give
  // 6.
  return modwire::AcquisitionEvent{.Binding = t.Identity.Binding,
                                .EventSeq = t.EventSeq + 1,
                                .Stage = stage,
                                .Reason = reason,
                                .ItemID = t.Identity.Target.ItemID};
}

// Whether the ticket was issued by boot and has not yet expired at now.
bool liveFor(const WorkshopTicket& t, const domain::ID& boot, Time now) {
  // The end is exclusive: at exactly ExpiresAt the ticket is dead, the same limit that
  // ReserveWorkshopTicket sets with expires_at_ms > now.
  return t.Identity.BootID == boot && now < t.Identity.ExpiresAt;
}

using TicketChange = std::function<Error(sqlite::Tx& tx, const WorkshopTicket& ticket)>;

// Reads the ticket, runs change and reads it again, in one transaction.
Result<WorkshopTicket> changeWorkshopTicket(sqlite::Database& db, const Context& ctx, const domain::Digest& hash,
                                            const TicketChange& change) {
  if (hash.Validate()) return Fail(domain::ErrInvalidValue);
  WorkshopTicket out;
  QB_CHECK(db.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Read inside the transaction, so that change judges the same state that it then updates.
    const WorkshopTicket read = QB_TRY(readTicket(tx.Conn(), hash));
    QB_CHECK(change(tx, read));
    // The second read returns the row as stored, with its new number. When change did nothing, it
    // gives the ticket unaltered.
    out = QB_TRY(readTicket(tx.Conn(), hash));
    return {};
  }));
  return out;
}

// Checks the form of the seal alone; whether it fits the ticket is decided in
// CompleteWorkshopTicket. Both counters start at 1, so a seal with no files or no bytes is
// refused.
bool validSeal(const WorkshopSeal& s) {
  return !s.Reference.Validate() && !s.SHA256.Validate() && modwire::ValidSteamID(s.Manifest) &&
         s.ObservationVersion.Present() && s.FileCount >= 1 && s.FileCount <= kMaxCounter && s.TotalBytes >= 1 &&
         s.TotalBytes <= kMaxCounter;
}

}  // namespace

Error WorkshopTicketIdentity::Validate() const {
  Result<std::uint64_t> session = SessionRevision.Uint64();
  // A Validate call that yields an error counts as true here, so one failing part refuses the
  // identity. The order matters: session is tested before *session is read, and ExpiresAt is known
  // to be later than IssuedAt before the two are subtracted. A life of exactly
  // kMaxWorkshopTicketLife passes.
  if (TicketSHA256.Validate() || BootID.Validate() || Binding.Validate() || AccountID.Validate() ||
      !SessionRevision.Present() || !session || *session < 1 || *session > kMaxCounter || OwnerSID.empty() ||
      OwnerSID.size() > kMaxWorkshopOwnerSID || Target.Validate() || UnixMilli(IssuedAt) <= 0 ||
      ExpiresAt <= IssuedAt || ExpiresAt - IssuedAt > kMaxWorkshopTicketLife) {
    return domain::ErrInvalidValue;
  }
  return {};
}

// Issuing stores no event. The row starts as LOGIN_REQUIRED with the number from
// workshopSequenceAfter, and the first later change of stage takes the number after that.
Error IssueWorkshopTicket(Journal& journal, const Context& ctx, const WorkshopTicketIdentity& i, std::uint64_t seq) {
  // seq may be at most kMaxCounter - 2, which keeps numbers free above it for the events still to
  // come.
  if (i.Validate() || seq >= kMaxCounter - 1) return domain::ErrInvalidValue;
  const std::string identity = QB_TRY(json::Marshal(i));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // A finished ticket keeps its place until its inbox is gone.
    const std::int64_t inboxes =
        QB_TRY(tx.QueryOne<std::int64_t>("SELECT COUNT(*) FROM workshop_tickets WHERE inbox_removed = 0"));
    // The count and the insert share one transaction, so two calls can't both take the last place.
    if (inboxes >= kMaxWorkshopInboxes) return ErrConflict.AsError();
    // A revoked ticket leaves the attempt free; a sealed one has served it.
    const bool served = QB_TRY(tx.QueryOne<bool>(
        "SELECT EXISTS (SELECT 1 FROM workshop_tickets WHERE operation_id = ? AND attempt = ?"
        " AND state IN ('ISSUED', 'RESERVED', 'SEALED'))",
        i.Binding.OperationID.String(), i.Binding.Attempt));
    if (served) return ErrConflict.AsError();
    const std::uint64_t start = QB_TRY(workshopSequenceAfter(tx.Conn(), i.Binding, seq));
    return requireOne(tx.Conn(), tx.Exec("INSERT INTO workshop_tickets (ticket_sha256, boot_id, operation_id, attempt,"
                                         " expires_at_ms, identity, state, event_seq, stage, completion, inbox_removed)"
                                         " VALUES (?, ?, ?, ?, ?, ?, 'ISSUED', ?, 'LOGIN_REQUIRED', NULL, 0)",
                                         i.TicketSHA256.String(), i.BootID.String(), i.Binding.OperationID.String(),
                                         i.Binding.Attempt, UnixMilli(i.ExpiresAt), encoding::AsBytes(identity),
                                         start));
  });
}

// Expired, revoked and sealed tickets are returned as well; the caller has to judge State and
// ExpiresAt.
Result<WorkshopTicket> GetWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash) {
  if (hash.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) { return readTicket(c, hash); });
}

// Test and change are one UPDATE, so of two calls for the same ticket the second finds it RESERVED
// and gets ErrConflict. An unknown hash, another service start and an expired ticket give the same
// error. Stage and number stay as they are, so no event is due.
Error ReserveWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash, const domain::ID& boot,
                            Time now) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    return ticketChanged(tx, tx.Exec("UPDATE workshop_tickets SET state = 'RESERVED' WHERE ticket_sha256 = ?"
                                     " AND boot_id = ? AND state = 'ISSUED' AND expires_at_ms > ?",
                                     hash.String(), boot.String(), UnixMilli(now)));
  });
}

Result<WorkshopTicket> ReportWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash,
                                            const domain::ID& boot, Time now, const std::string& stage) {
  // The stages that end a ticket are refused here, because they must change its state too;
  // CompleteWorkshopTicket and EndWorkshopTicket do that.
  if (stage != "WAITING_GUARD" && stage != "USER_DOWNLOADING") return Fail(domain::ErrInvalidValue);
  return changeWorkshopTicket(journal.DB(), ctx, hash, [&](sqlite::Tx& tx, const journal::WorkshopTicket& t) -> Error {
    // Once reserved, a ticket takes no more progress reports.
    if (!liveFor(t, boot, now) || t.State != "ISSUED") return ErrConflict.AsError();
    // Must come before the check below, so that a repeated USER_DOWNLOADING succeeds without a
    // second event.
    if (t.Stage == stage) return {};
    if (t.Stage == "USER_DOWNLOADING") return ErrConflict.AsError();  // a download does not go back to waiting
    // After this update the number is at most kMaxCounter - 1, which leaves the last one for the
    // event that seals or ends the ticket.
    QB_CHECK(ticketChanged(tx, tx.Exec("UPDATE workshop_tickets SET stage = ?, event_seq = event_seq + 1"
                                       " WHERE ticket_sha256 = ? AND event_seq < ?",
                                       stage, hash.String(), kMaxCounter - 1)));
    // t still holds the number from before the UPDATE, so the event gets the one now in the row.
    QB_CHECK(rememberWorkshopEvent(tx, ticketEvent(t, stage, "")));
    return {};
  });
}

Result<WorkshopTicket> CompleteWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash,
                                              const domain::ID& boot, Time now, const WorkshopSeal& seal) {
  if (!validSeal(seal)) return Fail(domain::ErrInvalidValue);
  const std::string completion = QB_TRY(json::Marshal(seal));
  return changeWorkshopTicket(journal.DB(), ctx, hash, [&](sqlite::Tx& tx, const journal::WorkshopTicket& t) -> Error {
    const modwire::WorkshopTarget& target = t.Identity.Target;
    // The observation version must always match. The manifest is compared only when the target
    // names one; an empty one accepts whichever valid manifest the seal carries.
    if (!liveFor(t, boot, now) || t.State != "RESERVED" || seal.ObservationVersion != target.ObservationVersion ||
        (!target.Manifest.empty() && seal.Manifest != target.Manifest)) {
      return ErrConflict.AsError();
    }
    // Apart from the seal, the content is filled from the stored identity and not from the caller,
    // so it belongs to the account, session and owner for which the ticket was issued.
    const journal::WorkshopContent content{.Binding = t.Identity.Binding,
                                           .AccountID = t.Identity.AccountID,
                                           .SessionRevision = t.Identity.SessionRevision,
                                           .OwnerSID = t.Identity.OwnerSID,
                                           .Target = target,
                                           .Seal = seal};
    // The content goes first because the ticket takes over the number of the stored content
    // instead of adding 1 itself.
    const journal::WorkshopContent stored = QB_TRY(rememberWorkshopContent(tx, content, t.EventSeq));
    return ticketChanged(tx, tx.Exec("UPDATE workshop_tickets SET state = 'SEALED', stage = 'SEALED', event_seq = ?,"
                                     " completion = ? WHERE ticket_sha256 = ? AND event_seq < ?",
                                     stored.EventSeq, encoding::AsBytes(completion), hash.String(), kMaxCounter));
  });
}

// Neither the service start nor the expiry is checked, so an expired or reserved ticket can still
// be ended.
Result<WorkshopTicket> EndWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash,
                                         const std::string& stage, const std::string& reason) {
  return changeWorkshopTicket(journal.DB(), ctx, hash, [&](sqlite::Tx& tx, const journal::WorkshopTicket& t) -> Error {
    if (t.State == "SEALED") return ErrConflict.AsError();
    // Ending twice succeeds without a second event and keeps the first stage: a ticket that ended
    // as FAILED stays FAILED when it is revoked later. The stage and reason passed in are not
    // looked at in this case.
    if (t.State == "REVOKED") return {};
    // Built before the update, so that an event that does not validate, for example for its
    // reason, is refused before anything is written.
    const modwire::AcquisitionEvent event = ticketEvent(t, stage, reason);
    if ((stage != "REVOKED" && stage != "FAILED") || event.Validate()) return domain::ErrInvalidValue;
    // The limit is one higher than in ReportWorkshopTicket: a ticket at kMaxCounter - 1 can't
    // report any more but can still take its final event.
    QB_CHECK(ticketChanged(tx, tx.Exec("UPDATE workshop_tickets SET state = 'REVOKED', stage = ?,"
                                       " event_seq = event_seq + 1 WHERE ticket_sha256 = ? AND event_seq < ?",
                                       stage, hash.String(), kMaxCounter)));
    QB_CHECK(rememberWorkshopEvent(tx, event));
    return {};
  });
}

Result<WorkshopTicket> RevokeWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash) {
  return EndWorkshopTicket(journal, ctx, hash, "REVOKED", "USER_CANCELED");
}

// Meant for a service start, with boot as the new ID: tickets issued under any other ID are
// revoked first, then the ended tickets that still have an inbox are returned.
Result<std::vector<domain::Digest>> RecoverWorkshopTickets(Journal& journal, const Context& ctx,
                                                           const domain::ID& boot) {
  if (boot.Validate()) return Fail(domain::ErrInvalidValue);
  std::vector<domain::Digest> out;
  QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // The hashes are collected and the statement closed at the end of the inner block before any
    // row is updated. Changing rows while a SELECT still walks over them could change what it
    // returns.
    std::vector<domain::Digest> stale;
    {
      sqlite::Statement st = QB_TRY(tx.Query("SELECT ticket_sha256 FROM workshop_tickets WHERE boot_id <> ?"
                                             " AND state IN ('ISSUED', 'RESERVED')",
                                             boot.String()));
      while (QB_TRY(st.Step())) stale.emplace_back(QB_TRY(st.Column<std::string>(0)));
    }
    // A ticket of an earlier start can no longer be used: its holder's
    // session ended with that start.
    for (const domain::Digest& hash : stale) {
      const journal::WorkshopTicket t = QB_TRY(readTicket(tx.Conn(), hash));
      // The UPDATE below has no condition on the number, unlike those of the other methods, so the
      // ceiling is checked here.
      if (t.EventSeq >= kMaxCounter) return ErrConflict.AsError();
      QB_CHECK(ticketChanged(tx, tx.Exec("UPDATE workshop_tickets SET state = 'REVOKED', stage = 'REVOKED',"
                                         " event_seq = event_seq + 1 WHERE ticket_sha256 = ?",
                                         hash.String())));
      // The reason differs from the USER_CANCELED of RevokeWorkshopTicket, so the events tell a
      // restart from a choice of the user.
      QB_CHECK(rememberWorkshopEvent(tx, ticketEvent(t, "REVOKED", "SESSION_REVOKED")));
    }
    // Runs after the loop, so the tickets just revoked are listed along with those that ended
    // earlier. The limit cuts nothing off, since IssueWorkshopTicket lets no more than this many
    // tickets hold an inbox.
    sqlite::Statement st = QB_TRY(tx.Query("SELECT ticket_sha256 FROM workshop_tickets WHERE inbox_removed = 0"
                                           " AND state IN ('REVOKED', 'SEALED') LIMIT ?",
                                           kMaxWorkshopInboxes));
    while (QB_TRY(st.Step())) out.emplace_back(QB_TRY(st.Column<std::string>(0)));
    return {};
  }));
  return out;
}

// Call it once the inbox is gone: the flag frees a place for IssueWorkshopTicket and takes the
// ticket off the list of RecoverWorkshopTickets. An ISSUED or RESERVED ticket is refused, as its
// inbox may still be in use. A repeated call matches the row again and succeeds.
Error WorkshopInboxRemoved(Journal& journal, const Context& ctx, const domain::Digest& hash) {
  return journal.With(ctx, [&](sqlite::Connection& c) {
    return requireOne(c, c.Exec("UPDATE workshop_tickets SET inbox_removed = 1 WHERE ticket_sha256 = ?"
                                " AND state IN ('REVOKED', 'SEALED')",
                                hash.String()));
  });
}

}  // namespace qb::modmanager::journal
