// Native file steps and inventories: the list of files a native application
// writes below INSTALL, frozen once before the game starts, moved step by
// step in ordinal order, and the inventories of native output files that
// its events carry, put into one order and digested.
#include <algorithm>
#include <string>

#include "base/encoding/utf8.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::int64_t kMaxPage = 1000;

// The document the journal digest is taken over.
struct NativeJournalDocument {
  std::vector<NativeStepSpec> Steps;
  domain::Digest PrivateACL;
  std::optional<domain::Digest> Permissions;
};
QB_JSON_FIELDS(NativeJournalDocument, field("Steps", &NativeJournalDocument::Steps),
               field("PrivateACL", &NativeJournalDocument::PrivateACL),
               field("Permissions", &NativeJournalDocument::Permissions));

void addOwners(std::set<domain::ID>& owners, const std::vector<SetMember>& target) {
  for (const SetMember& m : target) owners.insert(m.Package.Identity.PackageRef);
}

// One move of a native step: the states it leaves, whether the application
// must still be APPLYING (else RECOVERY_REQUIRED also allows it) and have no
// process bound, and the rows of the same application that block it.
struct StepMove {
  std::string_view next;
  std::vector<std::string_view> from;
  bool needsApplying;
  bool needsUnbound;
  const char* blocking;
};

const std::vector<StepMove> kStepMoves = {
    {"INTENT", {"PLANNED"}, true, true, "ordinal < ? AND state NOT IN ('INTENT', 'APPLIED')"},
    {"APPLIED", {"INTENT"}, true, false, "ordinal < ? AND state <> 'APPLIED'"},
    {"RESTORED", {"INTENT", "APPLIED"}, false, false, "ordinal > ? AND state IN ('INTENT', 'APPLIED')"},
};

const StepMove* findMove(std::string_view next) {
  for (const StepMove& m : kStepMoves) {
    if (m.next == next) return &m;
  }
  return nullptr;
}

}  // namespace

Result<std::set<domain::ID>> nativeApplicationOwners(sqlite::Connection& c, const NativeApplication& app) {
  std::set<domain::ID> owners;
  addOwners(owners, app.Target);
  addOwners(owners, app.Baseline.Target);
  if (const auto& last = app.Baseline.LastAppliedApplicationID) {
    const NativeApplication earlier = QB_TRY(readNativeApplicationRow(c, *last));
    const modwire::NativeApplicationBinding& a = earlier.Begin.Binding;
    const modwire::NativeApplicationBinding& b = app.Begin.Binding;
    if (a.InstanceID != b.InstanceID || a.HostID != b.HostID || a.AccountID != b.AccountID) {
      return Fail(ErrConflict.AsError());
    }
    addOwners(owners, earlier.Target);
  }
  return owners;
}

Error FreezeNativeSteps(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                        const std::vector<NativeStepSpec>& given, const domain::Digest& private_acl) {
  if (binding.Validate() || given.size() > kMaxNativeInventoryFiles || private_acl.Validate()) {
    return domain::ErrInvalidValue;
  }
  std::vector<NativeStepSpec> steps = given;
  const std::string backup_prefix = "native/" + binding.ApplicationID.String() + "/";
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    const std::set<domain::ID> owners = QB_TRY(nativeApplicationOwners(tx.Conn(), app));
    std::vector<ManagedPath> targets, backups;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      NativeStepSpec& s = steps[i];
      // The steps' paths are checked as one tree below, so each output is
      // only checked and its owners put in order here.
      if (s.Ordinal != static_cast<std::int64_t>(i + 1) || !normalizeNativeOutput(s.Output, owners) ||
          !validNativeDigest(s.AfterSHA256)) {
        return domain::ErrInvalidValue;
      }
      targets.push_back(s.Output.Target);
      if (s.Output.ObservedSHA256) {
        if (!s.Backup || !validPath(*s.Backup) || !s.Backup->String().starts_with(backup_prefix) || !s.Security ||
            !nativeText(s.Security->SDDL, 65536) || (s.Security->SACLProtected && !s.Security->SACLIncluded)) {
          return domain::ErrInvalidValue;
        }
        backups.push_back(ManagedPath{ports::RootModJournal, *s.Backup});
      } else if (s.Backup || s.Security) {
        return domain::ErrInvalidValue;
      }
    }
    if (managedpaths::ValidatePathTree(targets, {}) || managedpaths::ValidatePathTree(backups, {})) {
      return domain::ErrInvalidValue;
    }
    const std::string document =
        QB_TRY(json::Marshal(NativeJournalDocument{steps, private_acl, app.PermissionSHA256}));
    const domain::Digest journal_sum(digest(document));
    if (app.JournalSHA256) return *app.JournalSHA256 == journal_sum ? Error() : ErrConflict.AsError();
    if (app.Status.State != "APPLYING" || app.Status.RunGeneration || app.EventSeq != 1) {
      return ErrConflict.AsError();
    }
    for (const NativeStepSpec& s : steps) {
      const NativeEncoded e = QB_TRY(nativeEncode(s));
      std::optional<std::string> backup;
      if (s.Backup) backup = s.Backup->String();
      QB_CHECK(tx.Exec("INSERT INTO native_steps (application_id, ordinal, relative_path, backup_path, state, body,"
                       " digest) VALUES (?, ?, ?, ?, 'PLANNED', ?, ?)",
                       binding.ApplicationID.String(), s.Ordinal, s.Output.Target.Relative.String(), backup,
                       encoding::AsBytes(e.body), e.sum));
    }
    app.JournalSHA256 = journal_sum;
    app.SnapshotSHA256 = journal_sum;
    app.PrivateACLSHA256 = private_acl;
    return writeNativeApplication(tx, app, false);
  });
}

Result<bool> AdvanceNativeStep(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                               std::int64_t ordinal, const std::string& next) {
  const StepMove* move = findMove(next);
  if (!move || binding.Validate() || ordinal < 1 || ordinal > kMaxOrdinal) return Fail(domain::ErrInvalidValue);
  bool changed = false;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    const std::string& state = app.Status.State.String();
    if (!app.JournalSHA256 || app.Stopped || (state != "APPLYING" && state != "RECOVERY_REQUIRED") ||
        (move->needsApplying && state != "APPLYING") || (move->needsUnbound && app.Status.RunGeneration)) {
      return ErrConflict.AsError();
    }
    const std::string id = binding.ApplicationID.String();
    const std::string stored = QB_TRY(tx.Conn().QueryOne<std::string>(
        "SELECT state FROM native_steps WHERE application_id = ? AND ordinal = ?", id, ordinal));
    if (stored == next) return {};
    if (std::find(move->from.begin(), move->from.end(), stored) == move->from.end()) return ErrConflict.AsError();
    const bool blocked = QB_TRY(tx.Conn().QueryOne<bool>(
        std::string("SELECT EXISTS (SELECT 1 FROM native_steps WHERE application_id = ? AND ") + move->blocking +
            ")",
        id, ordinal));
    if (blocked) return ErrConflict.AsError();
    QB_CHECK(requireOne(tx.Conn(), tx.Exec("UPDATE native_steps SET state = ? WHERE application_id = ? AND"
                                           " ordinal = ? AND state = ?",
                                           next, id, ordinal, stored)));
    changed = true;
    return {};
  });
  if (err) return Fail(err);
  return changed;
}

Result<bool> BeginNativeStep(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                             std::int64_t ordinal) {
  return AdvanceNativeStep(journal, ctx, binding, ordinal, "INTENT");
}

Error MarkNativeStepApplied(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                            std::int64_t ordinal) {
  Result<bool> r = AdvanceNativeStep(journal, ctx, binding, ordinal, "APPLIED");
  return r ? Error() : r.error();
}

Error MarkNativeStepRestored(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                             std::int64_t ordinal) {
  Result<bool> r = AdvanceNativeStep(journal, ctx, binding, ordinal, "RESTORED");
  return r ? Error() : r.error();
}

Result<std::vector<NativeStep>> NativeSteps(Journal& journal, const Context& ctx,
                                            const modwire::NativeApplicationBinding& binding, std::int64_t after,
                                            std::int64_t limit) {
  if (binding.Validate() || after < 0 || after > kMaxOrdinal || limit < 1 || limit > kMaxPage) {
    return Fail(domain::ErrInvalidValue);
  }
  QB_CHECK(GetNativeApplication(journal, ctx, binding));
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<NativeStep>> {
    sqlite::Statement st = QB_TRY(c.Query("SELECT ordinal, state, body, digest FROM native_steps"
                                          " WHERE application_id = ? AND ordinal > ? ORDER BY ordinal LIMIT ?",
                                          binding.ApplicationID.String(), after, limit));
    std::vector<NativeStep> out;
    while (QB_TRY(st.Step())) {
      auto [ordinal, state, body, sum] = QB_TRY((st.Read<std::int64_t, std::string, encoding::Bytes, std::string>()));
      Result<NativeStepSpec> spec = nativeDecode<NativeStepSpec>(std::string(body.begin(), body.end()), sum);
      if (!spec || spec->Ordinal != ordinal) return Fail(ErrConflict.AsError());
      NativeStep step;
      static_cast<NativeStepSpec&>(step) = std::move(*spec);
      step.State = std::move(state);
      out.push_back(std::move(step));
    }
    return out;
  });
}

Result<NativeStep> NativeStepForPath(Journal& journal, const Context& ctx,
                                     const modwire::NativeApplicationBinding& binding, const ManagedPath& target) {
  if (target.Validate() || target.Root != "INSTALL") return Fail(domain::ErrInvalidValue);
  QB_CHECK(GetNativeApplication(journal, ctx, binding));
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<NativeStep> {
    NativeStep step;
    static_cast<NativeStepSpec&>(step) = QB_TRY(nativeRead<NativeStepSpec>(
        c, "SELECT body, digest FROM native_steps WHERE application_id = ? AND relative_path = ?",
        binding.ApplicationID.String(), target.Relative.String()));
    return step;
  });
}

Result<journal::NativeInventory> GetNativeInventory(Journal& journal, const Context& ctx,
                                                    const modwire::NativeApplicationBinding& binding,
                                                    std::uint64_t seq) {
  if (binding.Validate() || seq < 1 || seq > domain::kMaxDecimal) return Fail(domain::ErrInvalidValue);
  QB_CHECK(GetNativeApplication(journal, ctx, binding));
  return journal.With(ctx, [&](sqlite::Connection& c) {
    return nativeRead<journal::NativeInventory>(
        c, "SELECT body, digest FROM native_inventory WHERE application_id = ? AND event_seq = ?",
        binding.ApplicationID.String(), static_cast<std::int64_t>(seq));
  });
}

Result<std::vector<NativeOutput>> LatestNativeInventory(Journal& journal, const Context& ctx,
                                                        const modwire::NativeApplicationBinding& binding) {
  QB_CHECK(GetNativeApplication(journal, ctx, binding));
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<NativeOutput>> {
    journal::NativeInventory inv = QB_TRY(nativeRead<journal::NativeInventory>(
        c, "SELECT body, digest FROM native_inventory WHERE application_id = ? ORDER BY event_seq DESC LIMIT 1",
        binding.ApplicationID.String()));
    if (!inv.Files) return Fail(ErrConflict.AsError());
    return std::move(*inv.Files);
  });
}

}  // namespace qb::modmanager::journal
