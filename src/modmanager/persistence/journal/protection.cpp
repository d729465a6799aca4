// Local protection of an instance's mod roots while the desktop host takes
// it over, and the purge of every journal row of a deleted instance.
#include <string>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// Answers and changes the local protection row of an instance, and deletes the rows of a deleted
// one. A row of local_protected_instances goes from absent to pending (Begin), to complete
// (Complete), and a complete row can then take another roots digest (Rebind). The three calls that
// take a host and revision first pass through protectionArgs, which checks them and turns them
// into bindable values. Questions run through journal.With and changes through journal.Transact.
// The changes to a protection put their conditions in the SQL and let requireOne judge the number
// of rows touched, so there is no separate read before the write.
struct ProtectionArgs {
  std::string instance, host, roots;
  std::int64_t revision = 0;
};

// Runs before the journal is touched, so bad input never starts a transaction. A Validate result
// counts as true when it holds an error, hence the plain || chain.
Result<ProtectionArgs> protectionArgs(const domain::ID& instance, const domain::ID& host,
                                      const domain::Decimal& revision, const domain::Digest& roots) {
  Result<std::uint64_t> r = revision.Uint64();
  // The test of r must come first, because *r may only be read once the revision has parsed.
  // Revision 0 parses but is refused.
  if (!r || *r == 0 || instance.Validate() || host.Validate() || roots.Validate()) {
    return Fail(domain::ErrInvalidValue);
  }
  // The order follows the fields of the struct. The three strings share one type, so swapping two
  // of them would still compile and would bind the wrong column.
  return ProtectionArgs{instance.String(), host.String(), roots.String(), static_cast<std::int64_t>(*r)};
}

// Children before parents, as the foreign keys require.
constexpr const char* kPurge[] = {
    "DELETE FROM native_permission_steps WHERE application_id IN"
    " (SELECT application_id FROM native_applications WHERE instance_id = ?1)",
    "DELETE FROM native_permission_plans WHERE application_id IN"
    " (SELECT application_id FROM native_applications WHERE instance_id = ?1)",
    "DELETE FROM native_event_outbox WHERE application_id IN"
    " (SELECT application_id FROM native_applications WHERE instance_id = ?1)",
    "DELETE FROM native_inventory WHERE application_id IN"
    " (SELECT application_id FROM native_applications WHERE instance_id = ?1)",
    "DELETE FROM native_steps WHERE application_id IN"
    " (SELECT application_id FROM native_applications WHERE instance_id = ?1)",
    "DELETE FROM native_applications WHERE instance_id = ?1",
    "DELETE FROM native_preparations WHERE instance_id = ?1 OR operation_id IN"
    " (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM native_heads WHERE instance_id = ?1",
    "DELETE FROM load_observations WHERE instance_id = ?1",
    "DELETE FROM owned_files WHERE instance_id = ?1",
    "DELETE FROM actual_heads WHERE instance_id = ?1",
    "DELETE FROM before_images WHERE operation_id IN (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM steps WHERE operation_id IN (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM recovery_baselines WHERE operation_id IN (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM recovery_claims WHERE operation_id IN (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM pending_receipts WHERE operation_id IN (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM recovery_gate WHERE instance_id = ?1",
    "DELETE FROM operation_attempts WHERE operation_id IN (SELECT operation_id FROM operation WHERE instance_id = ?1)",
    "DELETE FROM cancellation_requests WHERE instance_id = ?1",
    "DELETE FROM operation WHERE instance_id = ?1",
    "DELETE FROM local_protected_instances WHERE instance_id = ?1",
};

}  // namespace

Result<bool> LocalProtectionComplete(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                                     const domain::ID& host_id, const domain::Decimal& ownership_revision,
                                     const domain::Digest& roots_sha256, bool accept_legacy) {
  const ProtectionArgs a = QB_TRY(protectionArgs(instance_id, host_id, ownership_revision, roots_sha256));
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<bool> {
    // roots_sha256 is read as an optional because a legacy row holds NULL there. Reading it as a
    // plain string would leave no way to tell such a row apart.
    auto row = c.QueryOne<std::string, std::int64_t, std::optional<std::string>, std::int64_t>(
        "SELECT host_id, ownership_revision, roots_sha256, pending FROM local_protected_instances"
        " WHERE instance_id = ?",
        a.instance);
    if (!row) {
      // A missing row is an answer, not a failure. Other errors are passed on, so a failed read is
      // not mistaken for "not protected".
      if (Is(row.error(), ErrNotFound)) return false;
      return Fail(row.error());
    }
    const auto& [host, revision, roots, pending] = *row;
    // A NULL digest skips the roots comparison but not the host and revision ones. With revision 3
    // stored, asking for 4 is stale whatever the roots are.
    if (host != a.host || revision != a.revision || (roots && *roots != a.roots)) {
      return Fail(domain::CodePlanStale.AsError());
    }
    // Comes after the mismatch test, so a pending row of another host, revision or root set is
    // stale rather than false. It comes before the legacy answer, so accept_legacy cannot make a
    // pending row count as complete.
    if (pending == 1) return false;
    return roots ? true : accept_legacy;
  });
}

// One upsert covers three cases: no row is inserted as pending, a matching row is updated, and a
// row that fails the WHERE is left as it is with no row counted, which requireOne reports. A
// completed row with the same digest also fails, since equal roots match only while pending is 1.
// Upgrading a legacy row makes it pending, so it needs CompleteLocalProtection again.
Error BeginLocalProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                           const domain::ID& host_id, const domain::Decimal& ownership_revision,
                           const domain::Digest& roots_sha256) {
  const ProtectionArgs a = QB_TRY(protectionArgs(instance_id, host_id, ownership_revision, roots_sha256));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // A legacy row of the same host and revision is upgraded; a pending row
    // of the same root set is begun again; anything else is a conflict.
    return requireOne(tx.Conn(),
                      tx.Exec("INSERT INTO local_protected_instances (instance_id, host_id, ownership_revision,"
                              " roots_sha256, pending) VALUES (?1, ?2, ?3, ?4, 1)"
                              " ON CONFLICT (instance_id) DO UPDATE SET roots_sha256 = excluded.roots_sha256, pending = 1"
                              " WHERE host_id = excluded.host_id AND ownership_revision = excluded.ownership_revision"
                              " AND (roots_sha256 IS NULL OR (roots_sha256 = excluded.roots_sha256 AND pending = 1))",
                              a.instance, a.host, a.revision, a.roots));
  });
}

Error CompleteLocalProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                              const domain::ID& host_id, const domain::Decimal& ownership_revision,
                              const domain::Digest& roots_sha256) {
  const ProtectionArgs a = QB_TRY(protectionArgs(instance_id, host_id, ownership_revision, roots_sha256));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // The full identity and pending = 1 are all matched, so a second completion touches no row and
    // conflicts, unlike a repeated begin. A NULL digest never equals the bound one, so a legacy
    // row has to go through BeginLocalProtection first.
    return requireOne(tx.Conn(), tx.Exec("UPDATE local_protected_instances SET pending = 0 WHERE instance_id = ?"
                                         " AND host_id = ? AND ownership_revision = ? AND roots_sha256 = ?"
                                         " AND pending = 1",
                                         a.instance, a.host, a.revision, a.roots));
  });
}

Result<bool> LocalProtectionRequired(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  // Here a malformed ID is answered without a query, whereas HasRelocationProtection reports it as
  // ErrInvalidValue.
  if (instance_id.Validate()) return false;
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<bool> {
    // Only pending is read, so a legacy row without a digest counts as protected too.
    auto pending = c.QueryOne<std::int64_t>("SELECT pending FROM local_protected_instances WHERE instance_id = ?",
                                            instance_id.String());
    if (!pending) {
      if (Is(pending.error(), ErrNotFound)) return false;
      return Fail(pending.error());
    }
    if (*pending == 1) return Fail(domain::CodeRecoveryRequired.AsError());
    return true;
  });
}

Result<domain::Digest> LocalProtectionRoots(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<domain::Digest> {
    // Pending and legacy rows are filtered out in the SQL, so both look like a missing row to the
    // caller.
    const std::string roots = QB_TRY(c.QueryOne<std::string>(
        "SELECT roots_sha256 FROM local_protected_instances WHERE instance_id = ? AND pending = 0"
        " AND roots_sha256 IS NOT NULL",
        instance_id.String()));
    domain::Digest d(roots);
    // The stored text is checked again before it is handed out, so a damaged digest becomes an
    // error instead of a value that callers would compare with.
    if (d.Validate()) return Fail(domain::ErrInvalidValue);
    return d;
  });
}

// Neither host nor revision is compared; the instance and its current digest identify the row.
// With digest a stored, a rebind from a to b stores b, and a later one from c to e matches nothing
// and conflicts. Equal digests are refused up front. A legacy row never matches, because NULL is
// in no list.
Error RebindLocalProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                            const domain::Digest& old_roots, const domain::Digest& new_roots) {
  if (instance_id.Validate() || old_roots.Validate() || new_roots.Validate() || old_roots == new_roots) {
    return domain::ErrInvalidValue;
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // The new digest also matches, so a repeat after success succeeds.
    return requireOne(tx.Conn(), tx.Exec("UPDATE local_protected_instances SET roots_sha256 = ?2"
                                         " WHERE instance_id = ?1 AND pending = 0 AND roots_sha256 IN (?3, ?2)",
                                         instance_id.String(), new_roots.String(), old_roots.String()));
  });
}

Result<bool> HasLifecycleRecovery(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<bool> {
    // There is no instance filter, so a single row of one instance is enough for the whole host.
    // The SELECT yields one row even on empty tables, so an error from QB_TRY is a real failure
    // and not "nothing found".
    const std::int64_t any = QB_TRY(c.QueryOne<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM recovery_gate)"
        " OR EXISTS (SELECT 1 FROM local_protected_instances WHERE pending = 1)"
        " OR EXISTS (SELECT 1 FROM native_heads WHERE blocked = 1)"));
    return any != 0;
  });
}

Result<bool> HasRelocationProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  if (instance_id.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<bool> {
    // The state of the rows does not matter: a pending, complete or legacy protection counts, and
    // so does a native head whether blocked or not.
    const std::int64_t any = QB_TRY(c.QueryOne<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM owned_files WHERE instance_id = ?1)"
        " OR EXISTS (SELECT 1 FROM local_protected_instances WHERE instance_id = ?1)"
        " OR EXISTS (SELECT 1 FROM native_heads WHERE instance_id = ?1)",
        instance_id.String()));
    return any != 0;
  });
}

Error PurgeDeletedInstance(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  if (instance_id.Validate()) return domain::ErrInvalidValue;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // The order of kPurge matters beyond the foreign keys: many statements find their rows through
    // operation or native_applications, and would match nothing once those parents were gone. Each
    // statement uses only ?1, so one bound value fits them all. Deleting no rows is no error, so a
    // repeated purge succeeds. The first failing statement ends the loop with its error.
    for (const char* statement : kPurge) QB_CHECK(tx.Exec(statement, instance_id.String()));
    return {};
  });
}

}  // namespace qb::modmanager::journal
