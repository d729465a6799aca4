// Sealed Workshop contents: at most one per operation attempt, stored with
// the command's "SEALING" and "SEALED" events in one transaction, listed for
// the control server until it acknowledges the sealing, then queued for the
// Workshop preflight; the preflight's progress decides when the content
// store may reclaim the sealed copy.
#include "base/encoding/hex.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// Each sealed content is one workshop_contents row whose JSON body is the record that reads decode
// and validate again. Two flags beside it carry its progress: acknowledged goes to 1 once the
// sealing is confirmed, and preflight_done is 0 while due, 1 when acknowledged and 2 when retired.
// The pending lists select on these flags, and preflight updates touch acknowledged rows only.
// Callers hand back the content they were given, and a difference from the stored one is a
// conflict.
constexpr std::uint64_t kMaxSealFiles = 100000;
constexpr std::int64_t kMaxPendingContents = 64;
constexpr std::int64_t kMaxPendingPreflights = 64;

// Marks a stored row that can't be used, as opposed to ErrInvalidValue for a bad argument.
Error recoveryRequired() { return domain::CodeRecoveryRequired.AsError(); }

// A session revision of 1 to 2^63-1.
bool validSession(const domain::Decimal& session) {
  Result<std::uint64_t> v = session.Uint64();
  return session.Present() && v && *v >= 1 && *v <= kMaxCounter;
}

// Also produces the bytes settlePreflight compares with the stored body, so a change in the JSON
// form or field order would leave rows already written unmatched.
Result<std::string> bodyOf(const WorkshopContent& c) { return json::Marshal(c); }

// A stored body as a content; MOD_RECOVERY_REQUIRED when it no longer
// parses or validates.
Result<WorkshopContent> decodeContent(const encoding::Bytes& body) {
  // Validating after parsing means that callers get a content obeying the same rules as one about
  // to be stored.
  Result<WorkshopContent> c = json::Unmarshal<WorkshopContent>(encoding::AsText(body));
  if (!c || c->Validate()) return Fail(recoveryRequired());
  return c;
}

// Reads every listed body of st as a content that check accepts.
template <class Check>
Result<std::vector<WorkshopContent>> listContents(sqlite::Statement& st, const Check& check) {
  // One bad row fails the whole list instead of being skipped, so damage shows up and does not
  // quietly drop a content from its queue.
  std::vector<WorkshopContent> out;
  while (QB_TRY(st.Step())) {
    encoding::Bytes body = QB_TRY(st.Column<encoding::Bytes>(0));
    Result<WorkshopContent> c = decodeContent(body);
    // check sees a content only after it decoded, because the failed case short-circuits.
    if (!c || !check(*c)) return Fail(recoveryRequired());
    out.push_back(std::move(*c));
  }
  return out;
}

// Looser than validSession: revision 0 passes here. No stored content can carry it, so such a read
// ends as not found or a stale plan, not as an invalid value.
Error validateReadArgs(const modwire::Binding& b, const domain::ID& account, const domain::Decimal& session) {
  if (b.Validate() || account.Validate() || !session.Present()) return domain::ErrInvalidValue;
  Result<std::uint64_t> v = session.Uint64();
  if (!v || *v > kMaxCounter) return domain::ErrInvalidValue;
  return {};
}

}  // namespace

// Applied both to contents handed in and to bodies read back. EventSeq may be 0, since a content
// has no number until it is stored; Event and workshopContent ask for more. A target without a
// manifest accepts whichever valid one was sealed, while a target naming "77" refuses a seal with
// "78". The observation version must agree in both.
Error WorkshopContent::Validate() const {
  if (!validSession(SessionRevision) || Binding.Validate() || AccountID.Validate() ||
      OwnerSID.size() > kMaxWorkshopOwnerSID || Target.Validate() || Seal.Reference.Validate() ||
      Seal.SHA256.Validate() || !modwire::ValidSteamID(Seal.Manifest) ||
      Seal.ObservationVersion != Target.ObservationVersion ||
      (!Target.Manifest.empty() && Seal.Manifest != Target.Manifest) || Seal.FileCount < 1 ||
      Seal.FileCount > kMaxSealFiles || Seal.TotalBytes < 1 || Seal.TotalBytes > kMaxCounter ||
      EventSeq > kMaxCounter) {
    return domain::ErrInvalidValue;
  }
  return {};
}

// Derives the SEALED event from the content alone, so the same stored content gives the same event
// again. It needs the assigned number, hence the refusal of EventSeq 0.
Result<modwire::AcquisitionEvent> WorkshopContent::Event() const {
  if (Validate() || EventSeq == 0) return Fail(domain::ErrInvalidValue);
  // The seal keeps its digest as 64 hex digits; the event carries the 32 raw bytes.
  encoding::Bytes sealed = QB_TRY(encoding::HexDecodeLower(Seal.SHA256.String()));
  modwire::AcquisitionEvent event{.ObservationVersion = QB_TRY(Seal.ObservationVersion.Uint64()),
                               .Binding = Binding,
                               .EventSeq = EventSeq,
                               .Stage = "SEALED",
                               .ItemID = Target.ItemID,
                               .Manifest = Seal.Manifest,
                               .SealedSHA256 = std::move(sealed),
                               .FileCount = Seal.FileCount,
                               .TotalBytes = Seal.TotalBytes};
  // The event type has its own check, and a failure there is reported as an invalid content too.
  if (event.Validate()) return Fail(domain::ErrInvalidValue);
  return event;
}

// Finds the highest number in use: the greatest of the caller's floor, the attempt's tickets and
// the command's events. With floor 3 and both tables at 7 the answer is 7. Tickets are looked up
// by operation and attempt, events by command, so the two queries cover different keys.
Result<std::uint64_t> workshopSequenceAfter(sqlite::Connection& c, const modwire::Binding& binding,
                                            std::uint64_t floor) {
  // COALESCE turns the NULL that MAX gives for no rows into 0. The extra parentheses keep the
  // comma between the template arguments from splitting the macro's argument.
  auto [tickets, events] = QB_TRY((c.QueryOne<std::int64_t, std::int64_t>(
      "SELECT (SELECT COALESCE(MAX(event_seq), 0) FROM workshop_tickets WHERE operation_id = ? AND attempt = ?),"
      " (SELECT COALESCE(MAX(event_seq), 0) FROM workshop_events WHERE command_id = ?)",
      binding.OperationID.String(), binding.Attempt, binding.CommandID.String())));
  std::uint64_t after = floor;
  for (std::int64_t seen : {tickets, events}) after = std::max(after, static_cast<std::uint64_t>(seen));
  // The sealing takes the next two numbers, so the last usable value is kMaxCounter - 2, which
  // yields kMaxCounter - 1 and kMaxCounter.
  if (after >= kMaxCounter - 1) return Fail(ErrConflict.AsError());
  return after;
}

// Looks up by operation and attempt, then compares the whole binding. An attempt already stored
// under another command is therefore a conflict, not a missing content.
Result<WorkshopContent> workshopContent(sqlite::Connection& c, const modwire::Binding& binding) {
  Result<encoding::Bytes> body = c.QueryOne<encoding::Bytes>(
      "SELECT body FROM workshop_contents WHERE operation_id = ? AND attempt = ?", binding.OperationID.String(),
      binding.Attempt);
  if (!body) {
    // Callers test for the domain's not-found code, so the store's own no-row error is translated;
    // other errors pass through unchanged.
    if (Is(body.error(), ErrNotFound)) return Fail(domain::CodeNotFound.AsError());
    return Fail(body.error());
  }
  WorkshopContent stored = QB_TRY(decodeContent(*body));
  // Storing assigns a number of at least 2, so a row with 0 is damaged.
  if (stored.EventSeq == 0) return Fail(recoveryRequired());
  if (stored.Binding != binding) return Fail(ErrConflict.AsError());
  return stored;
}

// Runs inside the caller's transaction, so the lookup, the numbering and the three writes stand or
// fall together. A content already stored for the attempt is returned without a write if it
// matches.
Result<WorkshopContent> rememberWorkshopContent(sqlite::Tx& tx, const WorkshopContent& given, std::uint64_t after) {
  if (given.Validate() || after >= kMaxCounter) return Fail(domain::ErrInvalidValue);
  Result<WorkshopContent> stored = workshopContent(tx.Conn(), given.Binding);
  if (stored) {
    WorkshopContent same = given;
    // The number is assigned here and may be unknown to the caller, so it is left out of the
    // comparison; all other fields must match.
    same.EventSeq = stored->EventSeq;
    if (same != *stored) return Fail(ErrConflict.AsError());
    return stored;
  }
  // Only a missing row leads on to storing. A conflict or a damaged row must not be written over.
  if (!domain::HasCode(stored.error(), domain::CodeNotFound)) return Fail(stored.error());

  const std::uint64_t last = QB_TRY(workshopSequenceAfter(tx.Conn(), given.Binding, after));
  WorkshopContent c = given;
  // Leaves last + 1 for the SEALING event: after 7, SEALING gets 8 and SEALED gets 9. The number
  // has to be set before Event and bodyOf, since both include it.
  c.EventSeq = last + 2;
  // The event and both encodings are made before the first write, so a content that can't be
  // expressed as an event is refused with nothing to undo.
  const modwire::AcquisitionEvent sealed = QB_TRY(c.Event());
  const encoding::Bytes event = QB_TRY(encodeWorkshopEvent(sealed));
  const std::string body = QB_TRY(bodyOf(c));

  modwire::AcquisitionEvent sealing{
      .Binding = c.Binding, .EventSeq = last + 1, .Stage = "SEALING", .ItemID = c.Target.ItemID};
  QB_CHECK(rememberWorkshopEvent(tx, sealing));
  // The two flags are not listed and start at 0. The event column keeps the encoded SEALED event
  // next to the body it was derived from.
  QB_CHECK(tx.Exec("INSERT INTO workshop_contents (reference, host_id, operation_id, attempt, event_seq, body, event)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?)",
                   c.Seal.Reference.String(), c.Binding.HostID.String(), c.Binding.OperationID.String(),
                   c.Binding.Attempt, c.EventSeq, encoding::AsBytes(body), event));
  QB_CHECK(rememberWorkshopEvent(tx, sealed));
  return c;
}

// The read goes by binding, and the owner is compared afterwards. A mismatch gives the same code
// as a missing content, so the answer doesn't tell the two apart.
Result<WorkshopContent> GetWorkshopContent(Journal& journal, const Context& ctx, const modwire::Binding& b,
                                           const domain::ID& account, const domain::Decimal& session,
                                           const std::string& sid) {
  QB_CHECK(validateReadArgs(b, account, session));
  journal::WorkshopContent c =
      QB_TRY(journal.With(ctx, [&](sqlite::Connection& conn) { return workshopContent(conn, b); }));
  // Another account's, session's or desktop user's content is not theirs
  // to see.
  if (c.AccountID != account || c.SessionRevision != session || c.OwnerSID != sid) {
    return Fail(domain::CodeNotFound.AsError());
  }
  return c;
}

Result<WorkshopContent> WorkshopContentForPlan(Journal& journal, const Context& ctx, const modwire::Binding& b,
                                               const domain::ID& account, const domain::Decimal& session,
                                               const WorkshopSeal& seal) {
  QB_CHECK(validateReadArgs(b, account, session));
  journal::WorkshopContent c =
      QB_TRY(journal.With(ctx, [&](sqlite::Connection& conn) { return workshopContent(conn, b); }));
  // The owner SID is not compared here, so a desktop user's content can be planned as well. A
  // binding with nothing stored keeps the not-found code from workshopContent; a stale plan means
  // there is a content, but a different one.
  if (c.AccountID != account || c.SessionRevision != session || c.Seal != seal) {
    return Fail(domain::CodePlanStale.AsError());
  }
  return c;
}

Result<WorkshopContent> RememberWorkshopContent(Journal& journal, const Context& ctx, const journal::WorkshopContent& c,
                                                std::uint64_t after) {
  // What a desktop user handed in is stored only by sealing its ticket.
  if (!c.OwnerSID.empty()) return Fail(domain::ErrInvalidValue);
  journal::WorkshopContent out;
  // The result is returned only after Transact succeeds, so a failed transaction never reports a
  // content as stored.
  QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    out = QB_TRY(rememberWorkshopContent(tx, c, after));
    return {};
  }));
  return out;
}

Result<std::vector<WorkshopContent>> PendingWorkshopContents(Journal& journal, const Context& ctx,
                                                             const domain::ID& host, std::int64_t limit) {
  if (host.Validate() || limit < 1 || limit > kMaxPendingContents) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<journal::WorkshopContent>> {
    sqlite::Statement st = QB_TRY(conn.Query("SELECT body FROM workshop_contents WHERE acknowledged = 0 AND host_id = ?"
                                             " ORDER BY operation_id, attempt LIMIT ?",
                                             host.String(), limit));
    // The query filters on the host_id column; the body must name the same host, or the row counts
    // as damaged.
    return listContents(st, [&](const journal::WorkshopContent& c) {
      return c.EventSeq != 0 && c.Binding.HostID == host;
    });
  });
}

// Compares the whole content, EventSeq included, in the transaction that updates it, so the row
// checked is the row changed. A repeat succeeds, because SQLite counts a matched row even if its
// value stays 1.
Error AcknowledgeWorkshopContent(Journal& journal, const Context& ctx, const journal::WorkshopContent& c) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const journal::WorkshopContent stored = QB_TRY(workshopContent(tx.Conn(), c.Binding));
    if (stored != c) return ErrConflict.AsError();
    return requireOne(tx.Conn(), tx.Exec("UPDATE workshop_contents SET acknowledged = 1 WHERE reference = ?",
                                         stored.Seal.Reference.String()));
  });
}

Result<bool> HasWorkshopContentReference(Journal& journal, const Context& ctx, const domain::Digest& reference) {
  if (reference.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& conn) {
    return conn.QueryOne<bool>("SELECT EXISTS (SELECT 1 FROM workshop_contents WHERE reference = ?)",
                               reference.String());
  });
}

Result<bool> WorkshopContentReclaimable(Journal& journal, const Context& ctx, const domain::Digest& reference) {
  if (reference.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& conn) -> Result<bool> {
    Result<std::int64_t> done =
        conn.QueryOne<std::int64_t>("SELECT preflight_done FROM workshop_contents WHERE reference = ?",
                                    reference.String());
    if (!done) {
      // A copy no row names is an orphan of an interrupted sealing.
      if (Is(done.error(), ErrNotFound)) return true;
      return Fail(done.error());
    }
    // An acknowledged preflight (1) still holds the copy; only retiring it (2) releases it.
    return *done == 2;
  });
}

Error RetireWorkshopContentReference(Journal& journal, const Context& ctx, const domain::Digest& reference) {
  if (reference.Validate()) return domain::ErrInvalidValue;
  return journal.With(ctx, [&](sqlite::Connection& conn) {
    // Takes a row from 0 or 1 to 2. An unacknowledged or unknown reference matches nothing and
    // still returns success, so the caller can't tell from the result whether a row changed.
    return conn.Exec("UPDATE workshop_contents SET preflight_done = 2 WHERE reference = ? AND acknowledged = 1",
                     reference.String());
  });
}

Result<std::vector<WorkshopContent>> PendingWorkshopPreflights(Journal& journal, const Context& ctx,
                                                               const domain::ID& host) {
  if (host.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<journal::WorkshopContent>> {
    sqlite::Statement st = QB_TRY(conn.Query("SELECT body FROM workshop_contents WHERE host_id = ?"
                                             " AND acknowledged = 1 AND preflight_done = 0"
                                             " ORDER BY operation_id LIMIT ?",
                                             host.String(), kMaxPendingPreflights));
    // Decoding already checks the body, and this list adds no condition of its own.
    return listContents(st, [](const journal::WorkshopContent&) { return true; });
  });
}

namespace {

// Moves the preflight of exactly the stored body of c to done.
Error settlePreflight(sqlite::Database& db, const Context& ctx, const WorkshopContent& c, std::int64_t done) {
  // The conditions sit in the UPDATE itself, so no separate read is needed. The content must be as
  // the journal returned it: one with EventSeq 0 is valid here but encodes to another body and
  // ends in requireOne's error.
  if (c.Validate()) return domain::ErrInvalidValue;
  const std::string body = QB_TRY(bodyOf(c));
  return db.With(ctx, [&](sqlite::Connection& conn) {
    return requireOne(conn, conn.Exec("UPDATE workshop_contents SET preflight_done = ?"
                                      " WHERE reference = ? AND body = ? AND acknowledged = 1",
                                      done, c.Seal.Reference.String(), encoding::AsBytes(body)));
  });
}

}  // namespace

Error AcknowledgeWorkshopPreflight(Journal& journal, const Context& ctx, const journal::WorkshopContent& c) {
  return settlePreflight(journal.DB(), ctx, c, 1);
}

Error RetireWorkshopPreflight(Journal& journal, const Context& ctx, const journal::WorkshopContent& c) {
  return settlePreflight(journal.DB(), ctx, c, 2);
}

}  // namespace qb::modmanager::journal
