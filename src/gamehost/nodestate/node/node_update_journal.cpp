#include "gamehost/nodestate/node/node_update_journal.h"

#include <algorithm>
#include <map>
#include <set>

#include "gamehost/nodestate/journal/transaction.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

bool terminalPhase(std::string_view phase) {
  return phase == "SUCCEEDED" || phase == "ROLLED_BACK" || phase == "FAILED";
}

bool allowedTransition(std::string_view from, std::string_view to) {
  static const std::map<std::string_view, std::set<std::string_view>> transitions = {
      {"PLANNED", {"DOWNLOADED", "FAILED"}},   {"DOWNLOADED", {"STAGED", "FAILED"}},
      {"STAGED", {"SWITCHED", "FAILED"}},      {"SWITCHED", {"OBSERVING", "ROLLED_BACK"}},
      {"OBSERVING", {"SUCCEEDED", "ROLLED_BACK"}},
  };
  auto it = transitions.find(from);
  return it != transitions.end() && it->second.contains(to);
}

bool validNodeUpdateState(const NodeUpdateState& s) {
  const auto set = [](Time t) { return t != Time{}; };
  if (!(s.Classification == "MAJOR" || s.Classification == "MINOR" || s.Classification == "PATCH" ||
        s.Classification == "PROTOCOL")) {
    return false;
  }
  if (s.ReleaseID.empty() || s.TargetVersion.empty() || s.PreviousVersion.empty() || s.PackageIdentity.empty() ||
      s.PackageSizeBytes <= 0 || !set(s.UpdatedAt) || !set(s.DirectiveDeadline) || s.NewSchemaVersion == 0 ||
      s.OldSchemaVersion == 0) {
    return false;
  }
  if (s.WatermarkLastAccepted < s.WatermarkLastAcknowledged) return false;
  const bool terminal = terminalPhase(s.Phase);
  if (set(s.TerminalAt) != terminal) return false;
  if (set(s.SelfTestDeadline) != (s.Phase == "SWITCHED" || s.Phase == "OBSERVING")) return false;
  if (set(s.ObserveDeadline) != (s.Phase == "OBSERVING")) return false;
  if (s.Phase == "OBSERVING" && !(s.ObserveDeadline > s.SelfTestDeadline)) return false;
  if (terminal) {
    if (s.TerminalReason.size() > 128) return false;
  } else if (!s.TerminalReason.empty() || !s.TerminalCode.empty()) {
    return false;
  }
  if ((s.Phase == "FAILED" || s.Phase == "ROLLED_BACK") == s.TerminalCode.empty()) return false;
  return true;
}

sqlite::Param nullableText(const std::string& s) {
  if (s.empty()) return sqlite::Param(nullptr);
  return sqlite::Param(s);
}

// Every field of the stored record; times kept at stored precision.
NodeUpdateState asStored(NodeUpdateState s) {
  for (Time* t : {&s.DirectiveDeadline, &s.SelfTestDeadline, &s.ObserveDeadline, &s.DeferDeadline, &s.TerminalAt,
                  &s.UpdatedAt}) {
    *t = internal::storedMilli(*t);
  }
  return s;
}

constexpr std::string_view kStateQuery =
    "SELECT release_id, release_hash, classification, phase, target_version, previous_version, artifact_sha256, "
    "package_identity, package_size_bytes, old_schema_version, new_schema_version, watermark_last_accepted, "
    "watermark_last_acknowledged, watermark_desired, watermark_actual, watermark_fence, directive_deadline, "
    "self_test_deadline, observe_deadline, defer_deadline, terminal_at, terminal_reason, terminal_code, updated_at "
    "FROM node_update_state WHERE singleton_id = 1";

// Reads the row without judging it; hashes of another size are reported
// through the flag so that the loader can call them corrupt.
struct scannedState {
  NodeUpdateState state;
  bool hashSizes = true;
  bool negative = false;
};

Result<scannedState> scanNodeUpdateState(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kStateQuery));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  scannedState out;
  NodeUpdateState& s = out.state;
  s.ReleaseID = QB_TRY(st.Column<std::string>(0));
  auto release_hash = QB_TRY(internal::requiredBytes(st, 1));
  s.Classification = QB_TRY(st.Column<std::string>(2));
  s.Phase = QB_TRY(st.Column<std::string>(3));
  s.TargetVersion = QB_TRY(st.Column<std::string>(4));
  s.PreviousVersion = QB_TRY(st.Column<std::string>(5));
  auto artifact = QB_TRY(internal::requiredBytes(st, 6));
  s.PackageIdentity = QB_TRY(st.Column<std::string>(7));
  s.PackageSizeBytes = QB_TRY(st.Column<std::int64_t>(8));
  std::int64_t ints[7];
  for (int i = 0; i < 7; ++i) {
    ints[i] = QB_TRY(st.Column<std::int64_t>(9 + i));
    if (ints[i] < 0) out.negative = true;
  }
  s.OldSchemaVersion = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ints[0], 0, UINT32_MAX));
  s.NewSchemaVersion = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ints[1], 0, UINT32_MAX));
  if (ints[0] > UINT32_MAX || ints[1] > UINT32_MAX) out.negative = true;
  s.WatermarkLastAccepted = static_cast<std::uint64_t>(ints[2]);
  s.WatermarkLastAcknowledged = static_cast<std::uint64_t>(ints[3]);
  s.WatermarkLastDesired = static_cast<std::uint64_t>(ints[4]);
  s.WatermarkLastActual = static_cast<std::uint64_t>(ints[5]);
  s.WatermarkLastFence = static_cast<std::uint64_t>(ints[6]);
  s.DirectiveDeadline = FromUnixMilli(QB_TRY(st.Column<std::int64_t>(16)));
  Time* optional_times[] = {&s.SelfTestDeadline, &s.ObserveDeadline, &s.DeferDeadline, &s.TerminalAt};
  for (int i = 0; i < 4; ++i) {
    auto v = QB_TRY(st.Column<std::optional<std::int64_t>>(17 + i));
    *optional_times[i] = v ? FromUnixMilli(*v) : Time{};
  }
  s.TerminalReason = QB_TRY(internal::textOrEmpty(st, 21));
  s.TerminalCode = QB_TRY(internal::textOrEmpty(st, 22));
  s.UpdatedAt = FromUnixMilli(QB_TRY(st.Column<std::int64_t>(23)));
  if (release_hash.size() != 32 || artifact.size() != 32) {
    out.hashSizes = false;
  } else {
    std::copy(release_hash.begin(), release_hash.end(), s.ReleaseHash.begin());
    std::copy(artifact.begin(), artifact.end(), s.ArtifactSHA256.begin());
  }
  return out;
}

}  // namespace

bool NodeUpdateState::IsTerminal() const { return terminalPhase(Phase); }

sqlite::Param nullableUnixMilli(Time t) {
  if (t == Time{}) return sqlite::Param(nullptr);
  return sqlite::Param(UnixMilli(t));
}

Result<LoadedNodeUpdateState> LoadNodeUpdateState(Journal& journal, const Context& ctx) {
  auto scanned = journal.With(ctx, [](RuntimeStatement& db) { return scanNodeUpdateState(db); });
  if (!scanned) {
    if (Is(scanned.error(), ErrRecordNotFound)) return LoadedNodeUpdateState{};
    return Fail(Wrap(scanned.error(), "read game host node update state: %w"));
  }
  if (!scanned->hashSizes || scanned->negative || !validNodeUpdateState(scanned->state)) {
    return Fail(ErrJournalCorrupt);
  }
  return LoadedNodeUpdateState{.State = std::move(scanned->state), .Found = true};
}

Error SaveNodeUpdateState(Journal& journal, const Context& ctx, const NodeUpdateState& in) {
  // Judged as it will be stored, so that a rule met only below a
  // millisecond cannot leave a row that reads back as corrupt.
  NodeUpdateState next = asStored(in);
  if (!validNodeUpdateState(next)) return ErrInvalidCommand;
  return InTx(
      journal, ctx, "begin game host node update save: %w", "%w", [&](sqlite::Tx& tx) -> Error {
        auto prior = scanNodeUpdateState(tx.Conn());
        if (!prior) {
          if (!Is(prior.error(), ErrRecordNotFound)) {
            return Wrap(prior.error(), "read game host node update prior state: %w");
          }
          if (next.Phase != "PLANNED") return ErrNodeUpdateTransition;
        } else {
          const NodeUpdateState& stored = prior->state;
          if (stored.ReleaseID != next.ReleaseID || stored.ReleaseHash != next.ReleaseHash) {
            if (!stored.IsTerminal()) return ErrNodeUpdateConflict;
            if (next.Phase != "PLANNED") return ErrNodeUpdateTransition;
          } else if (stored.Phase == next.Phase) {
            NodeUpdateState same = next;
            same.UpdatedAt = stored.UpdatedAt;
            if (!(same == stored)) return ErrNodeUpdateConflict;
            next = same;  // written again unchanged, keeping the stored time
          } else if (stored.IsTerminal() || !allowedTransition(stored.Phase, next.Phase)) {
            return ErrNodeUpdateTransition;
          }
        }

        const bool selfTest = next.Phase == "SWITCHED" || next.Phase == "OBSERVING";
        const bool observe = next.Phase == "OBSERVING";
        if (Error err = tx.Exec(
                "INSERT OR REPLACE INTO node_update_state(singleton_id, release_id, release_hash, classification, "
                "phase, target_version, previous_version, artifact_sha256, package_identity, package_size_bytes, "
                "old_schema_version, new_schema_version, watermark_last_accepted, watermark_last_acknowledged, "
                "watermark_desired, watermark_actual, watermark_fence, directive_deadline, self_test_deadline, "
                "observe_deadline, defer_deadline, terminal_at, terminal_reason, terminal_code, updated_at) "
                "VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                next.ReleaseID, encoding::ByteView(next.ReleaseHash), next.Classification, next.Phase,
                next.TargetVersion, next.PreviousVersion, encoding::ByteView(next.ArtifactSHA256),
                next.PackageIdentity, next.PackageSizeBytes, next.OldSchemaVersion, next.NewSchemaVersion,
                next.WatermarkLastAccepted, next.WatermarkLastAcknowledged, next.WatermarkLastDesired,
                next.WatermarkLastActual, next.WatermarkLastFence, UnixMilli(next.DirectiveDeadline),
                selfTest ? nullableUnixMilli(next.SelfTestDeadline) : sqlite::Param(nullptr),
                observe ? nullableUnixMilli(next.ObserveDeadline) : sqlite::Param(nullptr),
                nullableUnixMilli(next.DeferDeadline), nullableUnixMilli(next.TerminalAt),
                nullableText(next.TerminalReason), nullableText(next.TerminalCode), UnixMilli(next.UpdatedAt));
            err) {
          return Wrap(err, "persist game host node update state: %w");
        }
        return {};
      });
}

Result<std::uint32_t> JournalSchemaVersion(Journal& journal, const Context& ctx) {
  auto version = journal.With(ctx, [](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM gamehost_schema_migrations");
  });
  if (!version) return Fail(Wrap(version.error(), "read game host schema version: %w"));
  if (*version <= 0 || *version > kJournalSchemaVersion) return Fail(ErrJournalCorrupt);
  return static_cast<std::uint32_t>(*version);
}

}  // namespace qb::gamehost
