#include "gamehost/data/storageroot/migration.h"

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/data/storageroot/relocation.h"

namespace qb::gamehost::storageroot {
namespace {

constexpr ErrorCategory kValidation = 1;
constexpr ErrorCategory kConflict = 3;
constexpr ErrorCategory kUnavailable = 5;

MigrationOutcome outcome(TerminalState state, ErrorCategory category, std::string_view code, bool retryable) {
  return MigrationOutcome{state, category, std::string(code), retryable};
}
MigrationOutcome failedOutcome(ErrorCategory category, std::string_view code, bool retryable = false) {
  return outcome(TerminalFailed, category, code, retryable);
}

// The checkpoints of one run never fall behind what an earlier run of the
// same command recorded.
struct checkpointSaver {
  MigrationProgress& progress;
  const Command& command;
  const Clock& clock;
  std::uint64_t revision = 0;
  std::optional<Checkpoint> prior;

  Error save(const Context& ctx, std::string_view stage, std::uint8_t percent, bool irreversible) {
    if (prior && (percent < prior->Progress || (prior->Irreversible && !irreversible))) return {};
    Checkpoint c;
    c.StageKey = std::string(stage);
    c.Progress = percent;
    c.Irreversible = irreversible;
    c.StateSHA256 = migrationCheckpointDigest(command.ID, stage, revision, percent);
    c.ReachedAt = FromUnixMilli(UnixMilli(clock.Now()));
    return progress.SaveCheckpoint(ctx, c);
  }
};

}  // namespace

Digest migrationCheckpointDigest(std::string_view command_id, std::string_view stage, std::uint64_t revision,
                                 std::uint8_t progress) {
  std::string input = std::string(command_id) + ":" + std::string(stage) + ":" + std::to_string(revision) + ":" +
                      std::to_string(static_cast<unsigned>(progress));
  return crypto::Sha256Sum(input);
}

HeldLeases::~HeldLeases() {
  // Released in the order they were taken.
  for (auto& lease : Leases) lease.reset();
}

Result<std::unique_ptr<HeldLeases>> acquireAllInstanceLeases(const Context& ctx, Journal& journal,
                                                            std::string_view host_id) {
  CurrentSnapshotPair snapshots = QB_TRY(guardSnapshots(journal, ctx, host_id));
  auto held = std::make_unique<HeldLeases>();
  held->DesiredRevision = snapshots.first.Revision;
  for (const DesiredInstance& instance : snapshots.first.Instances) {
    auto lease = AcquireMutation(journal, ctx, instance.InstanceID, kMigrationLeaseOperation);
    if (!lease) return Fail(lease.error());
    held->Leases.push_back(std::move(*lease));
  }
  return held;
}

Result<PreparedCandidate> prepareStorageRootCandidate(const std::string& path, const MigrationHost& host,
                                                      const StorageRootState& current,
                                                      const std::string& registered_identity) {
  if (!runtime::CanonicalAbsolute(path) || path == "/") {
    return Fail(Errorf("%w: candidate path is not canonical", ErrUnsafeStorageRoot));
  }
  for (const std::string& boundary : {current.Path, host.serviceRoot ? host.serviceRoot() : std::string()}) {
    if (boundary.empty()) continue;
    if (path == boundary || fs::LexicallyInside(boundary, path) || fs::LexicallyInside(path, boundary)) {
      return Fail(Errorf("%w: candidate overlaps an existing root", ErrUnsafeStorageRoot));
    }
  }
  if (!host.hardenCandidate || !host.rootIdentity) return Fail(Errorf("%w: no storage root platform", ErrUnsafeStorageRoot));
  // The candidate usually lies below folders a user can write: it is opened
  // once, from "/", one component at a time and never through a link, and
  // every check and the hardening below act on that handle only.
  Result<fs::Dir> dir = OpenPlainDirectory(path);
  if (!dir && Is(dir.error(), fs::ErrNotFound)) dir = OpenPlainDirectory(path, true);
  if (!dir) return Fail(Errorf("%w: open candidate: %v", ErrUnsafeStorageRoot, dir.error()));
  auto identity = DirectoryIdentityOf(*dir);
  if (!identity) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, identity.error()));
  if (!registered_identity.empty() && !SameDirectoryIdentity(registered_identity, *identity)) {
    return Fail(Errorf("%w: candidate is not the folder registered", ErrUnsafeStorageRoot));
  }
  auto entries = dir->ReadDir();
  if (!entries) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, entries.error()));
  const std::vector<std::string> residue = StorageRootManagedTopLevels();
  for (const fs::DirEntry& entry : *entries) {
    if (entry.name == kMigrationStaging) continue;
    if (std::find(residue.begin(), residue.end(), entry.name) != residue.end()) continue;
    return Fail(Errorf("%w: candidate is not empty", ErrUnsafeStorageRoot));
  }
  QB_CHECK(host.hardenCandidate(*dir));
  return PreparedCandidate{std::move(*dir), std::move(*identity)};
}

Result<MigrationOutcome> migrateStorageRoot(const Context& ctx, const MigrationHost& host, MigrationProgress& progress,
                                            const Command& command) {
  const auto* payload = command.Payload ? std::get_if<StorageRootChangePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID != command.HostID) return Fail(ErrInvalidCommand);
  std::shared_ptr<const DirectoryLayout> layout = host.layout ? host.layout() : nullptr;
  if (host.journal == nullptr || host.candidates == nullptr || host.clock == nullptr || layout == nullptr ||
      !host.openManagedLayout || !host.rebindManagedLayout || !host.migrateRepositoryAuthorization ||
      !host.requireIdle ||
      (host.modRelocation && (!host.modRelocation->check || !host.modRelocation->denied))) {
    return failedOutcome(kUnavailable, "STORAGE_ROOT_UNAVAILABLE");
  }
  Journal& journal = *host.journal;
  // Obtained before the row is read: for a command this registers the
  // host's cancel watch, which a cancel that arrives from now on meets.
  sync::Signal cancel = progress.StorageRootCancelWindow();

  auto row = LoadStorageRootState(journal, ctx);
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) return failedOutcome(kUnavailable, "STORAGE_ROOT_UNAVAILABLE");
    return Fail(row.error());
  }
  if (row->State == StorageRootMigrating) return failedOutcome(kConflict, "STORAGE_ROOT_MIGRATING");
  if (row->State == StorageRootCleanupRequired) return failedOutcome(kConflict, "STORAGE_ROOT_CLEANUP_REQUIRED");

  std::unique_ptr<HeldLeases> leases = QB_TRY(acquireAllInstanceLeases(ctx, journal, command.HostID));
  if (host.modRelocation) {
    if (Error refused = host.modRelocation->check(ctx, command.HostID)) return host.modRelocation->denied(refused);
  }
  if (Error err = host.requireIdle(ctx, command.HostID); err) return failedOutcome(kConflict, "HOST_NOT_IDLE");

  std::optional<StorageRootCandidate> candidate =
      host.candidates->Resolve(payload->CandidateID, payload->CandidateRevision);
  if (!candidate) return failedOutcome(kConflict, "STORAGE_ROOT_CANDIDATE_STALE");
  if (!host.rootIdentity || candidate->Identity.empty()) return failedOutcome(kValidation, "STORAGE_ROOT_UNSAFE");
  // The live root is held from here to the end too: the copy reads it and
  // the clean-up removes its trees through this handle, so a root below a
  // folder another account can write is never reached again by its path.
  if (layout->RootIdentity().first != row->Path) return failedOutcome(kValidation, "STORAGE_ROOT_UNSAFE");
  auto sourceRoot = OpenRecordedDirectory(row->Path, row->Identity);
  if (!sourceRoot) return failedOutcome(kValidation, "STORAGE_ROOT_UNSAFE");
  std::vector<std::string> present;
  for (const std::string& tree : StorageRootManagedTopLevels()) {
    auto info = sourceRoot->Lstat(fs::RelPath::MustParse(tree));
    if (info) {
      present.push_back(tree);
    } else if (!Is(info.error(), fs::ErrNotFound)) {
      return failedOutcome(kValidation, "STORAGE_ROOT_UNSAFE");
    }
  }
  auto prepared = prepareStorageRootCandidate(candidate->Path, host, *row, candidate->Identity);
  if (!prepared) return failedOutcome(kValidation, "STORAGE_ROOT_UNSAFE");
  const fs::Dir& candidateRoot = prepared->Dir;
  const std::string* identity = &prepared->Identity;

  auto marked = MarkStorageRootMigrating(journal, ctx, row->Revision, candidate->Path, *identity);
  if (!marked) return failedOutcome(kConflict, "STORAGE_ROOT_CANDIDATE_STALE");
  const std::string candidatePath = candidate->Path;
  const std::string candidateIdentity = *identity;
  const std::uint64_t markedRevision = marked->Revision;
  // Every failure from here to the commit returns the row to READY and the
  // candidate to empty; the undo runs on a context of its own so that a
  // cancelled caller still leaves nothing half done.
  auto undo = [&](MigrationOutcome result) -> Result<MigrationOutcome> {
    // The candidate's trees are discarded only once the row is known to be
    // reset: after a commit whose answer was lost the reset fails, and the
    // candidate then holds the committed root, which start-up recovery
    // settles from the row.
    auto reset = ResetStorageRootMigration(journal, Background(), markedRevision);
    if (!reset) return Fail(Wrap(reset.error(), "undo storage root migration: %w"));
    if (Error discard = discardHeldMigrationResidue(candidateRoot, candidateIdentity)) {
      return Fail(Wrap(discard, "undo storage root migration: %w"));
    }
    return result;
  };

  if (host.modRelocation) {
    // The leases cover the instances of the desired state they were taken
    // for; one added since would move unguarded, so the move starts over.
    auto desired = guardSnapshots(journal, ctx, command.HostID);
    if (!desired || desired->first.Revision != leases->DesiredRevision) {
      return undo(failedOutcome(kValidation, "STORAGE_ROOT_CANDIDATE_STALE", true));
    }
    if (Error refused = host.modRelocation->check(ctx, command.HostID)) {
      auto undone = undo(host.modRelocation->denied(refused));
      if (!undone) return Fail(Join(refused, undone.error()));
      return undone;
    }
  }

  checkpointSaver saver{progress, command, *host.clock, markedRevision, progress.PriorCheckpoint()};
  if (saver.save(ctx, "COPY", 10, false)) {
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));
  }
  int copied = 0;
  auto relocation = StorageRootRelocation::New(
      layout, *sourceRoot, candidateRoot, candidatePath, std::move(present),
      StorageRootRelocationObserver{.CancellationRequested = [&] { return cancel.Closed(); },
                                    .SubtreeCopied = [&]() -> Error {
                                      const int percent = std::min(70, 25 + 15 * copied);
                                      ++copied;
                                      return saver.save(ctx, "COPY", static_cast<std::uint8_t>(percent), false);
                                    }});
  if (!relocation) return undo(failedOutcome(kValidation, "STORAGE_ROOT_UNSAFE"));
  auto relocationFailure = [&](const Error& err) {
    if (Is(err, ErrStorageRootMigrationCanceled)) {
      return undo(outcome(TerminalCanceled, kConflict, "STORAGE_ROOT_MIGRATION_CANCELED", false));
    }
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));
  };
  if (Error err = relocation->Copy(ctx); err) return relocationFailure(err);
  if (saver.save(ctx, "VERIFY", 75, false)) {
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));
  }
  if (Error err = relocation->Verify(ctx); err) return relocationFailure(err);
  if (saver.save(ctx, "VERIFY", 85, false)) {
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));
  }
  if (saver.save(ctx, "SWITCH", 90, true)) {
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", false));
  }
  if (Error err = relocation->Finalize(ctx); err) {
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));
  }
  // The old root's trees go once the switch is committed: what they held
  // must be proven at its new place first, through the held candidate.
  if (Error err = relocation->VerifyPlaced(ctx); err) {
    return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));
  }
  auto committed = CommitStorageRootSwitch(journal, ctx, markedRevision, candidatePath, *identity);
  if (!committed) return undo(failedOutcome(kValidation, "STORAGE_ROOT_MIGRATION_FAILED", true));

  // The new root is authoritative from here on, whatever fails below; a
  // restart completes the clean-up of the old one.
  std::shared_ptr<const DirectoryLayout> next = QB_TRY(host.openManagedLayout(ctx, *committed, candidateRoot));
  QB_CHECK(host.rebindManagedLayout(next));
  Error repository = host.migrateRepositoryAuthorization(ctx);
  Error cleanup = cleanupHeldStorageRoot(ctx, *sourceRoot, committed->PendingOldIdentity);
  auto finished = FinishStorageRootCleanup(journal, ctx, committed->Revision, repository || cleanup);
  if (!finished) return Fail(Join(repository, cleanup, finished.error()));
  return outcome(TerminalSucceeded, 0, "", false);
}

}  // namespace qb::gamehost::storageroot
