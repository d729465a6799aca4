// Native heads and applications: the head moves from created through
// prepared to applying and back as runs end; an application records one
// game start with native mods.
#include <string>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/material.h"

namespace qb::modmanager::journal {

namespace {

// Compared with the set as given, before it is normalized: 64 items pass and 65 are invalid.
constexpr std::size_t kMaxNativeItems = 64;

// The sql text is pasted into the statement, so callers pass fixed literals with one placeholder;
// only arg is bound as a value.
Result<bool> exists(sqlite::Connection& c, const std::string& sql, const std::string& arg) {
  return c.QueryOne<bool>("SELECT EXISTS (" + sql + ")", arg);
}

// Compares each seed field except PolicySHA256, the one InitializeNative may still replace.
bool sameSeedIdentity(const NativeSeed& a, const NativeSeed& b) {
  return a.InstanceID == b.InstanceID && a.HostID == b.HostID && a.AccountID == b.AccountID &&
         a.Ownership == b.Ownership && a.EmptySetSHA256 == b.EmptySetSHA256 && a.CreatedEmptyAt == b.CreatedEmptyAt;
}

// Holds only for a head as InitializeNative leaves it. The first preparation raises Revision to 2
// and PreparedGeneration to 1, which ends this state.
bool untouched(const NativeHead& h) {
  return h.PreparedGeneration == 0 && h.AppliedGeneration == 0 && h.Revision == 1 && h.State == "APPLIED" &&
         h.Stopped && !h.ApplicationID && !h.LastAppliedApplicationID && !h.AppliedSetSHA256 && !h.InventorySHA256 &&
         h.Target.empty() && h.SetSHA256 == h.Seed.EmptySetSHA256;
}

}  // namespace

Result<NativeHead> readNativeHead(sqlite::Connection& c, const domain::ID& instance_id) {
  NativeHead head = QB_TRY(nativeRead<NativeHead>(
      c, "SELECT body, digest FROM native_heads WHERE instance_id = ?", instance_id.String()));
  // The body carries its own instance id; a row filed under one instance whose body names another
  // is a conflict.
  if (head.Seed.InstanceID != instance_id) return Fail(ErrConflict.AsError());
  return head;
}

// The blocked column is derived from Blocked() on each write. Head changes go through here so that
// the column, body and digest stay in step.
Error writeNativeHead(sqlite::Tx& tx, const NativeHead& head) {
  const NativeEncoded e = QB_TRY(nativeEncode(head));
  return tx.Exec("INSERT INTO native_heads (instance_id, blocked, body, digest) VALUES (?, ?, ?, ?)"
                 " ON CONFLICT (instance_id) DO UPDATE SET blocked = excluded.blocked, body = excluded.body,"
                 " digest = excluded.digest",
                 head.Seed.InstanceID.String(), head.Blocked() ? 1 : 0, encoding::AsBytes(e.body), e.sum);
}

// The native set digest of a set in its stored encoding.
Result<domain::Digest> nativeSetDigest(const ActualSet& set) {
  // The digest covers the JSON text itself, so changing how ActualSet is encoded changes its
  // digests, and digests already stored in heads and seeds would stop matching.
  const std::string encoded = QB_TRY(json::Marshal(set));
  return signing::NativeSetDigest(encoded);
}

// Looks up by id alone and leaves the binding unchecked; BeginNative compares the whole begin
// itself.
Result<NativeApplication> readNativeApplicationRow(sqlite::Connection& c, const domain::ID& application_id) {
  return nativeRead<NativeApplication>(c, "SELECT body, digest FROM native_applications WHERE application_id = ?",
                                       application_id.String());
}

Result<NativeApplication> readNativeApplication(sqlite::Connection& c, const modwire::NativeApplicationBinding& binding) {
  NativeApplication app = QB_TRY(readNativeApplicationRow(c, binding.ApplicationID));
  // The full binding must match, so the right application id with, say, a different set digest
  // still conflicts.
  if (app.Begin.Binding != binding) return Fail(ErrConflict.AsError());
  return app;
}

// Creating fills the instance and start command columns, and updating leaves them alone, so they
// stay fixed for the life of the row. The run_generation column is written only by updates.
Error writeNativeApplication(sqlite::Tx& tx, const NativeApplication& app, bool create) {
  const NativeEncoded e = QB_TRY(nativeEncode(app));
  const modwire::NativeApplicationBinding& b = app.Begin.Binding;
  std::optional<std::int64_t> run;
  // Copied out of the body into a column so that RecordNativeEvent can find a reused run
  // generation with a plain query.
  if (app.Status.RunGeneration) run = static_cast<std::int64_t>(QB_TRY(app.Status.RunGeneration->Uint64()));
  if (create) {
    return tx.Exec("INSERT INTO native_applications (application_id, instance_id, start_command_id, body, digest)"
                   " VALUES (?, ?, ?, ?, ?)",
                   b.ApplicationID.String(), b.InstanceID.String(), b.StartCommandID.String(),
                   encoding::AsBytes(e.body), e.sum);
  }
  return requireOne(tx.Conn(), tx.Exec("UPDATE native_applications SET body = ?, digest = ?, run_generation = ?"
                                       " WHERE application_id = ?",
                                       encoding::AsBytes(e.body), e.sum, run, b.ApplicationID.String()));
}

Error InitializeNative(Journal& journal, const Context& ctx, const NativeSeed& given) {
  if (given.InstanceID.Validate() || given.HostID.Validate() || given.AccountID.Validate() ||
      given.Ownership != "NEW" || !validBodyTime(given.CreatedEmptyAt) || given.EmptySetSHA256.Validate() ||
      given.PolicySHA256.Validate()) {
    return domain::ErrInvalidValue;
  }
  const NativeSeed& seed = given;
  // The empty set is rebuilt from the seed and hashed, so the caller's digest must come from the
  // same form: generation 0, CONSISTENT, no items, and CreatedEmptyAt as the observation time.
  ActualSet empty;
  empty.InstanceID = seed.InstanceID;
  empty.Generation = *domain::NewDecimal(0);
  empty.Consistency = "CONSISTENT";
  empty.ObservedAt = seed.CreatedEmptyAt;
  Result<domain::Digest> empty_sum = nativeSetDigest(empty);
  if (!empty_sum || *empty_sum != seed.EmptySetSHA256) return domain::ErrInvalidValue;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Kept as a Result because not found leads to creation here, while other read errors must end
    // the transaction.
    Result<journal::NativeHead> head = readNativeHead(tx.Conn(), seed.InstanceID);
    const std::string inst = seed.InstanceID.String();
    const bool gated = QB_TRY(exists(tx.Conn(), "SELECT 1 FROM recovery_gate WHERE instance_id = ?", inst));
    if (!head) {
      if (!Is(head.error(), ErrNotFound)) return head.error();
      // A new head states that the instance starts empty, so one that already has a committed set
      // or a recovery gate conflicts.
      const bool history = QB_TRY(exists(tx.Conn(), "SELECT 1 FROM actual_heads WHERE instance_id = ?", inst));
      if (history || gated) return ErrConflict.AsError();
      journal::NativeHead fresh;
      fresh.Seed = seed;
      fresh.SetSHA256 = seed.EmptySetSHA256;
      fresh.PolicySHA256 = seed.PolicySHA256;
      // Starting at 1 matches BeginNative, which refuses an expected revision below 1.
      fresh.Revision = 1;
      fresh.State = "APPLIED";
      fresh.Stopped = true;
      return writeNativeHead(tx, fresh);
    }
    // Repeating the stored seed succeeds at any later stage, even when the instance is gated, and
    // writes nothing.
    if (head->Seed == seed) return {};
    // A seed that differs only in its policy is accepted while nothing has been prepared. Revision
    // is not raised, so the head still counts as untouched and the policy can be replaced again.
    if (!sameSeedIdentity(head->Seed, seed) || !untouched(*head) || gated) return ErrConflict.AsError();
    head->Seed.PolicySHA256 = seed.PolicySHA256;
    head->PolicySHA256 = seed.PolicySHA256;
    return writeNativeHead(tx, *head);
  });
}

// Works inside the caller's transaction, so a preparation can commit together with other writes;
// PrepareNative gives it a transaction of its own.
Error prepareNative(sqlite::Tx& tx, const domain::ID& instance_id, const domain::ID& host_id,
                    const domain::ID& account_id, std::uint64_t expected_revision, const ActualSet& given,
                    const domain::Digest& policy_sha256) {
  Result<std::uint64_t> generation = given.Generation.Uint64();
  // Generation 0 belongs to the seed's empty set, so preparations start at 1.
  if (!generation || *generation == 0 || given.Items.size() > kMaxNativeItems || policy_sha256.Validate() ||
      host_id.Validate() || account_id.Validate()) {
    return domain::ErrInvalidValue;
  }
  const ActualSet set = QB_TRY(normalizeActual(given, instance_id, *generation));
  for (const SetMember& m : set.Items) {
    if (!m.Package.InstalledVersion) return domain::ErrInvalidValue;
  }
  const domain::Digest set_sum = QB_TRY(nativeSetDigest(set));
  journal::NativeHead head = QB_TRY(readNativeHead(tx.Conn(), instance_id));
  if (head.Seed.HostID != host_id || head.Seed.AccountID != account_id) return ErrConflict.AsError();
  // A repeat of the last preparation must be recognized before the revision check: the first call
  // raised Revision, and a retry still quotes the old value. Once an application has begun, the
  // same generation falls through and conflicts below.
  if (*generation == head.PreparedGeneration && set_sum == head.SetSHA256 && policy_sha256 == head.PolicySHA256 &&
      !head.ApplicationID) {
    return {};
  }
  // Generations advance by exactly one: with 4 prepared, only 5 is accepted. Refusing counters at
  // kMaxCounter here keeps the increments below within the limit.
  if (head.Revision != expected_revision || expected_revision >= kMaxCounter ||
      head.PreparedGeneration >= kMaxCounter || *generation != head.PreparedGeneration + 1 ||
      head.State == "APPLYING" || head.State == "RECOVERY_REQUIRED" || !head.Stopped) {
    return ErrConflict.AsError();
  }
  // One outbox row with ack_seq 0 from any application of the instance, not just the latest, holds
  // back the next preparation.
  const bool unacknowledged = QB_TRY(exists(
      tx.Conn(),
      "SELECT 1 FROM native_event_outbox o JOIN native_applications a ON a.application_id = o.application_id"
      " WHERE a.instance_id = ? AND o.ack_seq = 0",
      instance_id.String()));
  if (unacknowledged) return ErrConflict.AsError();
  // The applied fields are left alone, so the head then shows both what was last verified and what
  // comes next. Clearing ApplicationID separates the head from the earlier application.
  head.PreparedGeneration = *generation;
  head.SetSHA256 = set_sum;
  head.PolicySHA256 = policy_sha256;
  head.Target = set.Items;
  head.ApplicationID.reset();
  head.State = "PENDING";
  head.Revision += 1;
  return writeNativeHead(tx, head);
}

Error PrepareNative(Journal& journal, const Context& ctx, const domain::ID& instance_id, const domain::ID& host_id,
                    const domain::ID& account_id, std::uint64_t expected_revision, const ActualSet& set,
                    const domain::Digest& policy_sha256) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    return prepareNative(tx, instance_id, host_id, account_id, expected_revision, set, policy_sha256);
  });
}

// Yields true when this call created the application and false when the same begin was already
// stored.
Result<bool> BeginNative(Journal& journal, const Context& ctx, const NativeBegin& begin, Time now) {
  const modwire::NativeApplicationBinding& b = begin.Binding;
  // The upper bound of kMaxCounter - 1 leaves room for the revision raised by one below.
  if (b.Validate() || begin.ExpectedRevision < 1 || begin.ExpectedRevision > kMaxCounter - 1 || !validBodyTime(now)) {
    return Fail(domain::ErrInvalidValue);
  }
  bool created = false;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    Result<journal::NativeApplication> stored = readNativeApplicationRow(tx.Conn(), b.ApplicationID);
    if (stored) {
      // Checked before the head, because the first begin already moved the head's revision and
      // state, and an identical retry would otherwise conflict. The same id with a different begin
      // does conflict.
      if (stored->Begin != begin) return ErrConflict.AsError();
      return {};
    }
    if (!Is(stored.error(), ErrNotFound)) return stored.error();
    journal::NativeHead head = QB_TRY(readNativeHead(tx.Conn(), b.InstanceID));
    const std::uint64_t prepared = QB_TRY(b.PreparedGeneration.Uint64());
    if (head.Seed.HostID != b.HostID || head.Seed.AccountID != b.AccountID ||
        head.Revision != begin.ExpectedRevision || head.PreparedGeneration != prepared ||
        head.SetSHA256 != b.SetSHA256 || head.PolicySHA256 != b.PolicySHA256 || head.State == "APPLYING" ||
        head.State == "RECOVERY_REQUIRED" || !head.Stopped) {
      return ErrConflict.AsError();
    }
    const bool gated =
        QB_TRY(exists(tx.Conn(), "SELECT 1 FROM recovery_gate WHERE instance_id = ?", b.InstanceID.String()));
    // A start command begins at most one application, so reusing it under a new application id
    // conflicts.
    const bool started = QB_TRY(exists(tx.Conn(), "SELECT 1 FROM native_applications WHERE start_command_id = ?",
                                       b.StartCommandID.String()));
    if (gated || started) return ErrConflict.AsError();
    journal::NativeApplication app;
    app.Begin = begin;
    app.Target = head.Target;
    // Must be copied before the head is changed below. It freezes the applied fields that
    // RecordNativeEvent puts back after a restore, and the inventory that restore has to match.
    app.Baseline = head;
    app.Status.State = "APPLYING";
    // The application and the head take the same new revision here: a head at 7 gives 8 for both.
    app.Revision = head.Revision + 1;
    app.CreatedAt = now;
    app.UpdatedAt = now;
    QB_CHECK(writeNativeApplication(tx, app, true));
    head.ApplicationID = b.ApplicationID;
    head.State = "APPLYING";
    head.Stopped = false;
    head.Revision = app.Revision;
    QB_CHECK(writeNativeHead(tx, head));
    // Set only after both writes have succeeded; a transaction error is returned before this value
    // is read.
    created = true;
    return {};
  });
  if (err) return Fail(err);
  return created;
}

Result<journal::NativeHead> GetNativeHead(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  if (instance_id.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) { return readNativeHead(c, instance_id); });
}

Result<journal::NativeApplication> GetNativeApplication(Journal& journal, const Context& ctx,
                                                        const modwire::NativeApplicationBinding& binding) {
  if (binding.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<journal::NativeApplication> {
    return readNativeApplication(c, binding);
  });
}

// For callers that have the ids but no binding. With the instance id in the query, an application
// of another instance matches no row.
Result<journal::NativeApplication> NativeApplicationByID(Journal& journal, const Context& ctx,
                                                         const domain::ID& instance_id,
                                                         const domain::ID& application_id) {
  if (instance_id.Validate() || application_id.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) {
    return nativeRead<journal::NativeApplication>(
        c, "SELECT body, digest FROM native_applications WHERE instance_id = ? AND application_id = ?",
        instance_id.String(), application_id.String());
  });
}

// Follows the head to its application id, loads that row to learn its binding, then reads it again
// through the binding check. Each step is a separate journal read, so the result is the
// application that was current when the head was read. A head without an application is a
// conflict.
Result<journal::NativeApplication> CurrentNativeApplication(Journal& journal, const Context& ctx,
                                                            const domain::ID& instance_id) {
  const journal::NativeHead head = QB_TRY(GetNativeHead(journal, ctx, instance_id));
  if (!head.ApplicationID) return Fail(ErrConflict.AsError());
  const journal::NativeApplication app = QB_TRY(NativeApplicationByID(journal, ctx, instance_id, *head.ApplicationID));
  return GetNativeApplication(journal, ctx, app.Begin.Binding);
}

// Writes nothing: it confirms that the application is the head's current one and is applying or
// awaiting recovery. A head with no application compares unequal to the given id and so conflicts.
Error HoldNative(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                 const domain::ID& application_id) {
  if (instance_id.Validate() || application_id.Validate()) return domain::ErrInvalidValue;
  const journal::NativeHead head = QB_TRY(GetNativeHead(journal, ctx, instance_id));
  if (head.ApplicationID != application_id || (head.State != "APPLYING" && head.State != "RECOVERY_REQUIRED")) {
    return ErrConflict.AsError();
  }
  return {};
}

}  // namespace qb::modmanager::journal
