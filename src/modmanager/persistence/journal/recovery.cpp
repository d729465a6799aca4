/*
 * Stores what the target paths held before an operation and later turns that into a recovery plan
 * with a digest. FreezeBefore sorts the manifest and writes it once as JSON beside its hash;
 * GetRecoveryPlan needs that row, checks it again, and matches the operation's steps against it
 * page by page. The plan digest covers the baseline, the step definitions and the operation's
 * identity. AttemptReceipt is separate: it finds the stored answer to a repeated command, after
 * checkRecoveryClaim has confirmed a recovery attempt's claim.
 */
#include "modmanager/persistence/journal/recovery.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::size_t kMaxPaths = 100000;
// 64 MiB of serialised manifest, enforced both when freezing and when reading back.
constexpr std::size_t kMaxBaselineBytes = 67108864;
// Also the end signal for the paging loop: a page shorter than this is taken as the last.
constexpr std::uint64_t kStepPage = 1000;

// Compares targets and ignores hashes, so two entries for one path count as equal even when their
// hashes differ.
bool pathLess(const BeforePath& a, const BeforePath& b) {
  return a.Target < b.Target;
}

// The step as the plan document names it: its definition, not its state.
struct planStep {
  std::uint64_t Ordinal = 0;
  ManagedPath Target;
  std::optional<domain::Digest> Before;
  std::optional<domain::Digest> After;
  std::optional<domain::RelativePath> Backup;
};
// These names and their order go into the hashed document, so changing either changes the digest
// of existing plans.
QB_JSON_FIELDS(planStep, field("Ordinal", &planStep::Ordinal), field("Target", &planStep::Target),
               field("Before", &planStep::Before), field("After", &planStep::After),
               field("Backup", &planStep::Backup));

struct planDocument {
  int Version = 1;
  domain::ID OperationID;
  domain::ID InstanceID;
  domain::ID HostID;
  domain::Digest PlanSHA256;
  std::uint64_t Generation = 0;
  BeforeManifest Before;
  std::vector<planStep> Steps;
};
QB_JSON_FIELDS(planDocument, field("version", &planDocument::Version),
               field("operation_id", &planDocument::OperationID), field("instance_id", &planDocument::InstanceID),
               field("host_id", &planDocument::HostID), field("plan_sha256", &planDocument::PlanSHA256),
               field("generation", &planDocument::Generation), field("before", &planDocument::Before),
               field("steps", &planDocument::Steps));

}  // namespace

// An empty hash is accepted and matches a step that has no Before value; a non-empty one must be a
// valid digest.
Error validateBefore(const BeforeManifest& manifest) {
  if (manifest.PlanID.Validate() || manifest.Paths.size() > kMaxPaths) return domain::ErrInvalidValue;
  for (std::size_t i = 0; i < manifest.Paths.size(); ++i) {
    const BeforePath& p = manifest.Paths[i];
    if ((p.Target.Root != "INSTALL" && p.Target.Root != "CONFIG") || !validPath(p.Target.Relative) ||
        (!p.SHA256.empty() && domain::Digest(p.SHA256).Validate())) {
      return domain::ErrInvalidValue;
    }
    // The strict comparison rejects duplicates as well as wrong order, because an equal target is
    // not less than its predecessor.
    if (i > 0 && !pathLess(manifest.Paths[i - 1], p)) return domain::ErrInvalidValue;
  }
  return {};
}

Error checkRecoveryClaim(sqlite::Connection& conn, const modwire::Binding& binding,
                         const domain::Digest& command_sha256) {
  auto stored = conn.QueryOne<std::string>(
      "SELECT command_sha256 FROM recovery_claims WHERE operation_id = ? AND attempt = ?",
      binding.OperationID.String(), binding.Attempt);
  // A missing claim is reported as a conflict, while real database errors pass through unchanged.
  if (!stored) return Is(stored.error(), ErrNotFound) ? ErrConflict.AsError() : stored.error();
  return *stored == command_sha256.String() ? Error() : ErrConflict.AsError();
}

Error FreezeBefore(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const BeforeManifest& manifest) {
  // Tests the path count before the copy and sort, so an oversized manifest costs neither.
  if (binding.Validate() || manifest.PlanID.Validate() || manifest.Paths.size() > kMaxPaths) {
    return domain::ErrInvalidValue;
  }
  BeforeManifest sorted = manifest;
  std::sort(sorted.Paths.begin(), sorted.Paths.end(), pathLess);
  // The paths are sorted by now, so the order check inside can only fail on a duplicate target.
  QB_CHECK(validateBefore(sorted));
  auto body = json::Marshal(sorted);
  if (!body || body->size() > kMaxBaselineBytes) return domain::ErrInvalidValue;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Comes before the lookup, so even an identical repeat is refused once the operation has left
    // VALIDATING.
    QB_CHECK(requireState(tx, "VALIDATING", binding));
    auto stored = tx.QueryOne<encoding::Bytes>("SELECT body FROM recovery_baselines WHERE operation_id = ?",
                                               binding.OperationID.String());
    if (stored) {
      // Sorting gave equal manifests equal bytes, so a plain byte comparison is enough. A match
      // succeeds without writing; a difference never overwrites the first baseline.
      const bool same = std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()) == *body;
      return same ? Error() : ErrConflict.AsError();
    }
    if (!Is(stored.error(), ErrNotFound)) return stored.error();
    return requireOne(tx.Conn(), tx.Exec("INSERT INTO recovery_baselines (operation_id, body, digest) VALUES (?, ?, ?)",
                                         binding.OperationID.String(), encoding::AsBytes(*body), digest(*body)));
  });
}

// A damaged baseline and a step that does not fit both end in ErrConflict; a baseline that was
// never frozen surfaces as the query's own error.
Result<RecoveryPlan> GetRecoveryPlan(Journal& journal, const Context& ctx, const Operation& op) {
  if (op.Binding.Validate() || op.PlanSHA256.Validate() || op.BaseGeneration > domain::kMaxDecimal) {
    return Fail(domain::ErrInvalidValue);
  }
  auto [body, sum] = QB_TRY(journal.With(ctx, [&](sqlite::Connection& c) {
    return c.QueryOne<encoding::Bytes, std::string>(
        "SELECT body, digest FROM recovery_baselines WHERE operation_id = ?", op.Binding.OperationID.String());
  }));
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  journal::RecoveryPlan plan;
  if (text.size() > kMaxBaselineBytes || digest(text) != sum) return Fail(ErrConflict.AsError());
  auto manifest = json::Unmarshal<BeforeManifest>(text);
  if (!manifest || validateBefore(*manifest)) return Fail(ErrConflict.AsError());
  plan.Before = std::move(*manifest);

  std::map<std::pair<std::string, std::string>, std::string> before;
  for (const BeforePath& p : plan.Before.Paths) before[{p.Target.Root.String(), p.Target.Relative.String()}] = p.SHA256;

  for (std::uint64_t after = 0;;) {
    std::vector<Step> page = QB_TRY(Steps(journal, ctx, op.Binding.OperationID, after, kStepPage));
    for (Step& s : page) {
      auto it = before.find({s.Target.Root.String(), s.Target.Relative.String()});
      const std::string want = s.Before ? s.Before->String() : std::string();
      // A step must target a path in the baseline, agree on its earlier hash and continue the
      // numbering from 1 without gaps. After 1000 accepted steps the next ordinal has to be 1001.
      if (it == before.end() || it->second != want || s.Ordinal != plan.Steps.size() + 1 ||
          validateStep(s, op.Binding.OperationID)) {
        return Fail(ErrConflict.AsError());
      }
      plan.Steps.push_back(std::move(s));
    }
    // With exactly 2000 steps the loop reads 1000, 1000 and then 0. Only a full page gets past
    // this line, so back() below always has an element.
    if (page.size() < kStepPage) break;
    after = plan.Steps.back().Ordinal;
  }

  planDocument doc{.Version = 1,
                   .OperationID = op.Binding.OperationID,
                   .InstanceID = op.Binding.InstanceID,
                   .HostID = op.Binding.HostID,
                   .PlanSHA256 = op.PlanSHA256,
                   .Generation = op.BaseGeneration,
                   .Before = plan.Before,
                   .Steps = {}};
  // Copies only the definition of each step, so progress recorded on a step does not alter the
  // plan digest.
  for (const Step& s : plan.Steps) {
    doc.Steps.push_back(planStep{s.Ordinal, s.Target, s.Before, s.After, s.Backup});
  }
  plan.SHA256 = digest(QB_TRY(json::Marshal(doc)));
  return plan;
}

Result<Receipt> AttemptReceipt(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                               const std::optional<domain::Digest>& command_sha256) {
  // The equality rejects both wrong pairings: attempt 1 with a command digest, and a later attempt
  // without one.
  if (binding.Validate() || (binding.Attempt == 1) == command_sha256.has_value() ||
      (command_sha256 && command_sha256->Validate())) {
    return Fail(domain::ErrInvalidValue);
  }
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<journal::Receipt> {
    if (command_sha256) QB_CHECK(checkRecoveryClaim(c, binding, *command_sha256));
    // The column order must suit scanReceipt. The join ties the receipt to the command that
    // started the attempt, and the descending sort with LIMIT 1 picks the newest.
    sqlite::Statement st = QB_TRY(c.Query(
        "SELECT r.body, r.digest, r.acknowledged, r.completion_confirmed FROM pending_receipts r"
        " JOIN operation_attempts a ON a.operation_id = r.operation_id AND a.attempt = r.attempt"
        " WHERE r.operation_id = ? AND r.attempt = ? AND a.command_id = ? AND a.command_sequence = ?"
        " ORDER BY r.event_seq DESC LIMIT 1",
        binding.OperationID.String(), binding.Attempt, binding.CommandID.String(), binding.CommandSequence));
    // No matching receipt is a conflict here, unlike the ErrNotFound of getReceipt.
    if (!QB_TRY(st.Step())) return Fail(ErrConflict.AsError());
    journal::Receipt r = QB_TRY(scanReceipt(st));
    // The query matches only the operation, attempt, command ID and command sequence; this also
    // compares the rest of the binding, such as the host and instance.
    if (r.Body.Event.Binding != binding) return Fail(ErrConflict.AsError());
    return r;
  });
}

}  // namespace qb::modmanager::journal
