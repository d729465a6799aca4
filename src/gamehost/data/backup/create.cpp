// Backup creation: one instance's save set archived into the repository as a
// resumable operation. The record moves PREFLIGHTING -> CONSISTENCY_READY ->
// ARCHIVED -> READY; each step is written before the next begins, so a crash
// or a repeated call resumes from the last written state, and the archive
// only becomes visible under its final name once it is complete and checked.
#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/path_parts.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::runtime {
// The instance paths are part of both fingerprints, so a repeat of an operation whose save or
// install folder has since moved counts as a different request. The binding stands in the runtime
// namespace, beside the type it describes.
QB_JSON_FIELDS(InstancePaths, field("Root", &InstancePaths::Root), field("Install", &InstancePaths::Install),
               field("Config", &InstancePaths::Config), field("Save", &InstancePaths::Save),
               field("Log", &InstancePaths::Log), field("Temporary", &InstancePaths::Temporary));
}  // namespace qb::gamehost::runtime

namespace qb::gamehost::backup {

using detail::leafOf;
using detail::limitsOf;
using detail::parentOf;

namespace {

// The JSON form of a request for its fingerprint: field names as keys where
// a record has no JSON keys of its own, durations as integer nanoseconds.
struct fingerprintRetention {
  // These keys and values feed a digest that is kept in the journal as RequestSHA256. Changing a
  // key or the form of a value changes the digest of an unchanged request, and priorRecord then
  // refuses to resume an operation stored before the change. The same holds for the other
  // fingerprint structs.
  std::int64_t MaximumReady = 0;
  std::int64_t MaximumAge = 0;
  std::uint64_t MaximumBytes = 0;
};
QB_JSON_FIELDS(fingerprintRetention, field("MaximumReady", &fingerprintRetention::MaximumReady),
               field("MaximumAge", &fingerprintRetention::MaximumAge),
               field("MaximumBytes", &fingerprintRetention::MaximumBytes));

struct fingerprintReserve {
  std::uint64_t Bytes = 0;
  std::uint32_t Percent = 0;
};
QB_JSON_FIELDS(fingerprintReserve, field("Bytes", &fingerprintReserve::Bytes),
               field("Percent", &fingerprintReserve::Percent));

// Both path lists keep the order the caller gave. Unlike the referenced backups they are not
// sorted, so the same exclusions in another order give another fingerprint.
struct fingerprintSaveAction {
  std::string ID;
  std::string Operation;
  adapter::SaveProfile Profile;
  std::vector<std::string> ExcludedRelativePaths;
  std::vector<std::string> SaveRoots;
};
QB_JSON_FIELDS(fingerprintSaveAction, field("ID", &fingerprintSaveAction::ID),
               field("Operation", &fingerprintSaveAction::Operation),
               field("Profile", &fingerprintSaveAction::Profile),
               field("ExcludedRelativePaths", &fingerprintSaveAction::ExcludedRelativePaths, json::nullempty),
               field("SaveRoots", &fingerprintSaveAction::SaveRoots, json::nullempty));

// The flags count as inputs too: a create repeated under the same operation ID with AllowStop
// changed from false to true is refused as a reuse, and needs a new operation ID.
struct fingerprintRequest {
  std::string OperationID;
  std::string BackupID;
  std::string InstanceID;
  std::string Kind;
  runtime::InstancePaths Paths;
  fingerprintSaveAction SaveAction;
  RepositoryAuthorization Repository;
  fingerprintReserve Reserve;
  fingerprintRetention Retention;
  std::vector<std::string> ReferencedBackupIDs;
  bool AllowStop = false;
  bool RestartAfter = false;
  std::string GameVersion;
  std::string AdapterRevision;
  std::string ConfigRevision;
};
QB_JSON_FIELDS(fingerprintRequest, field("OperationID", &fingerprintRequest::OperationID),
               field("BackupID", &fingerprintRequest::BackupID), field("InstanceID", &fingerprintRequest::InstanceID),
               field("Kind", &fingerprintRequest::Kind), field("Paths", &fingerprintRequest::Paths),
               field("SaveAction", &fingerprintRequest::SaveAction),
               field("Repository", &fingerprintRequest::Repository), field("Reserve", &fingerprintRequest::Reserve),
               field("Retention", &fingerprintRequest::Retention),
               field("ReferencedBackupIDs", &fingerprintRequest::ReferencedBackupIDs, json::nullempty),
               field("AllowStop", &fingerprintRequest::AllowStop),
               field("RestartAfter", &fingerprintRequest::RestartAfter),
               field("GameVersion", &fingerprintRequest::GameVersion),
               field("AdapterRevision", &fingerprintRequest::AdapterRevision),
               field("ConfigRevision", &fingerprintRequest::ConfigRevision));

// A restore names two backups, the one to bring back and the one that keeps the replaced save, and
// has no Kind or AllowStop. Its keys therefore differ from those of fingerprintRequest.
struct fingerprintRestore {
  std::string OperationID;
  std::string TargetBackupID;
  std::string SafetyBackupID;
  std::string InstanceID;
  runtime::InstancePaths Paths;
  fingerprintSaveAction SaveAction;
  RepositoryAuthorization Repository;
  fingerprintReserve Reserve;
  fingerprintRetention Retention;
  std::vector<std::string> ReferencedBackupIDs;
  bool RestartAfter = false;
  std::string GameVersion;
  std::string AdapterRevision;
  std::string ConfigRevision;
};
QB_JSON_FIELDS(fingerprintRestore, field("OperationID", &fingerprintRestore::OperationID),
               field("TargetBackupID", &fingerprintRestore::TargetBackupID),
               field("SafetyBackupID", &fingerprintRestore::SafetyBackupID),
               field("InstanceID", &fingerprintRestore::InstanceID), field("Paths", &fingerprintRestore::Paths),
               field("SaveAction", &fingerprintRestore::SaveAction),
               field("Repository", &fingerprintRestore::Repository), field("Reserve", &fingerprintRestore::Reserve),
               field("Retention", &fingerprintRestore::Retention),
               field("ReferencedBackupIDs", &fingerprintRestore::ReferencedBackupIDs, json::nullempty),
               field("RestartAfter", &fingerprintRestore::RestartAfter),
               field("GameVersion", &fingerprintRestore::GameVersion),
               field("AdapterRevision", &fingerprintRestore::AdapterRevision),
               field("ConfigRevision", &fingerprintRestore::ConfigRevision));

bool knownKind(std::string_view k) { return k == kKindManual || k == kKindScheduled || k == kKindSafety; }

// A staging file left by an earlier attempt goes; anything but a regular
// file at its place is refused.
Error removeLeftoverStaging(const fs::Dir& d, const std::string& leaf) {
  const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(leaf));
  // Lstat looks at the name itself and does not follow a symbolic link, so a link planted or left
  // at the staging name shows up as a link and is refused below instead of being resolved. A
  // missing file is the normal case and counts as success.
  auto info = d.Lstat(rel);
  if (!info) {
    if (Is(info.error(), fs::ErrNotFound)) return {};
    return Errorf("%w: staging target is unsafe", ErrRepositoryAuthorization);
  }
  if (info->type != fs::FileType::Regular) return Errorf("%w: staging target is unsafe", ErrRepositoryAuthorization);
  // The old file is removed rather than overwritten, so writeArchive starts from an absent name
  // and no bytes of an interrupted attempt can end up in the new archive.
  QB_CHECK(d.Remove(rel));
  return d.Sync();
}

// The parts both requests share, in their fingerprint form.
fingerprintSaveAction saveActionPrint(const SaveAction& a) {
  return {a.ID, a.Operation, a.Profile, a.ExcludedRelativePaths, a.SaveRoots};
}
fingerprintReserve reservePrint(const ReservePolicy& r) { return {r.Bytes, r.Percent}; }
// The age goes in as a bare tick count: one hour is 3600000000000. A change of the duration's unit
// would change the fingerprint of every request with a nonzero age.
fingerprintRetention retentionPrint(const RetentionPolicy& r) {
  return {r.MaximumReady, r.MaximumAge.count(), r.MaximumBytes};
}

// The hexadecimal SHA-256 of the request's JSON, with the referenced backups
// in sorted order so that their order does not change the fingerprint.
template <class F>
Result<std::string> fingerprintOf(F f, std::string_view what) {
  // f is taken by value, so the sort leaves the caller's request alone. {"b","a"} and {"a","b"}
  // give one fingerprint, but duplicates stay in: {"a","a","b"} gives another. The word in what
  // appears only in the error text, not in the digest.
  std::sort(f.ReferencedBackupIDs.begin(), f.ReferencedBackupIDs.end());
  auto json = json::Marshal(f);
  if (!json) return Fail(Errorf("marshal %s request fingerprint: %w", what, json.error()));
  return encoding::HexEncode(crypto::Sha256Sum(*json));
}

}  // namespace

// Each request field is copied by name. A field added to CreateRequest affects the fingerprint
// only once it is also added to fingerprintRequest, to its JSON fields and here; until then two
// requests that differ only in it pass as the same operation.
Result<std::string> createFingerprint(const CreateRequest& r) {
  return fingerprintOf(fingerprintRequest{.OperationID = r.OperationID,
                                          .BackupID = r.BackupID,
                                          .InstanceID = r.InstanceID,
                                          .Kind = r.Kind,
                                          .Paths = r.Paths,
                                          .SaveAction = saveActionPrint(r.SaveAction),
                                          .Repository = r.Repository,
                                          .Reserve = reservePrint(r.Reserve),
                                          .Retention = retentionPrint(r.Retention),
                                          .ReferencedBackupIDs = r.ReferencedBackupIDs,
                                          .AllowStop = r.AllowStop,
                                          .RestartAfter = r.RestartAfter,
                                          .GameVersion = r.GameVersion,
                                          .AdapterRevision = r.AdapterRevision,
                                          .ConfigRevision = r.ConfigRevision},
                       "backup");
}

// Restores are fingerprinted by the same rules as creations, through fingerprintOf, so the sorting
// of referenced backups applies here as well.
Result<std::string> restoreFingerprint(const RestoreRequest& r) {
  return fingerprintOf(fingerprintRestore{.OperationID = r.OperationID,
                                          .TargetBackupID = r.TargetBackupID,
                                          .SafetyBackupID = r.SafetyBackupID,
                                          .InstanceID = r.InstanceID,
                                          .Paths = r.Paths,
                                          .SaveAction = saveActionPrint(r.SaveAction),
                                          .Repository = r.Repository,
                                          .Reserve = reservePrint(r.Reserve),
                                          .Retention = retentionPrint(r.Retention),
                                          .ReferencedBackupIDs = r.ReferencedBackupIDs,
                                          .RestartAfter = r.RestartAfter,
                                          .GameVersion = r.GameVersion,
                                          .AdapterRevision = r.AdapterRevision,
                                          .ConfigRevision = r.ConfigRevision},
                       "restore");
}

// Passing no held tree makes createSteps open the instance root itself. A caller that already
// holds one goes through createHeld instead.
CreateResult Executor::Create(const Context& ctx, const CreateRequest& request) {
  return createHeld(ctx, request, nullptr);
}

CreateResult Executor::createHeld(const Context& ctx, const CreateRequest& request, const InstanceTree* held) {
  // All of this is checked before the journal is touched, so a malformed request leaves no record
  // behind. The instance and backup IDs matter most, since create builds the archive's path from
  // them.
  if (!StableIdentifier(request.OperationID) || !StableIdentifier(request.BackupID) ||
      !StableIdentifier(request.InstanceID) || !knownKind(request.Kind) || !StableIdentifier(request.GameVersion) ||
      !StableIdentifier(request.AdapterRevision) || !StableIdentifier(request.ConfigRevision) ||
      request.SaveAction.Profile.RestoreScope != "SAME_INSTANCE") {
    return {std::nullopt, ErrInvalidRequest};
  }
  if (Error err = runtime::ValidateInstancePaths(request.Paths); err) return {std::nullopt, err};
  auto fingerprint = createFingerprint(request);
  if (!fingerprint) return {std::nullopt, fingerprint.error()};
  // The result starts empty and is filled by the work below. If the data reference refuses to run
  // the work, it stays without metadata and carries just the refusal.
  CreateResult result;
  Error err = withDataReference(ctx, request.InstanceID, "BACKUP:" + request.OperationID, [&](const Context& inner) {
    // The data reference holds the instance's journal lease.
    result = create(JournalLease::Carried(inner), request, *fingerprint, held);
    // The work's error is handed to the reference as well as kept in result, so that what
    // withDataReference returns covers both.
    return result.Err;
  });
  // The reference's own failures (refused while the instance is deleted,
  // a waiting caller giving up) come back joined with the work's.
  result.Err = err;
  return result;
}

// Answers a repeat of a backup that is already published. The journal does not say whether an
// earlier run got as far as restarting the instance, so the start is asked for again whenever the
// instance was running at first and the request wants it back. A failed start still returns the
// metadata, because the backup itself stands.
CreateResult Executor::resumeRunningState(const Context& ctx, const CreateRequest& request, const Record& record) {
  if (record.WasRunning && request.RestartAfter) {
    if (Error err = instances_->StartAfterMaintenance(WithoutCancel(ctx), request.InstanceID); err) {
      return {record.Metadata, Wrap(err, "restart instance after recovered backup: %w")};
    }
  }
  return {record.Metadata, {}};
}

// Looks up what an earlier call with this operation ID left behind. No record gives an empty
// optional and the caller starts afresh; a record with another fingerprint is an error, so one ID
// never stands for two different requests.
Result<std::optional<Record>> Executor::priorRecord(const Context& ctx, const std::string& operation_id,
                                                    const std::string& fingerprint, std::string_view reused) {
  auto existing = QB_TRY(journal_.Get(ctx, operation_id));
  if (existing && existing->RequestSHA256 != fingerprint) return Fail(Errorf("%w: %s", ErrInvalidRequest, reused));
  return existing;
}

CreateResult Executor::create(const JournalLease& lease, const CreateRequest& request, const std::string& fingerprint,
                              const InstanceTree* held) {
  const Context& ctx = lease.Ctx();
  const std::string root = request.Repository.Root;
  // For instance "inst-1" and backup "bk-1" this is "backups/inst-1/bk-1.zip", and with the root
  // "/r" the final path is "/r/backups/inst-1/bk-1.zip". The record keeps both forms.
  const std::string relative = "backups/" + request.InstanceID + "/" + request.BackupID + ".zip";
  const std::string final_path = root + "/" + relative;

  auto prior = priorRecord(ctx, request.OperationID, fingerprint, "operation ID was reused with different inputs");
  if (!prior) return {std::nullopt, prior.error()};
  Record record;
  if (*prior) {
    record = **prior;
    // The stored state decides where a repeat goes on. READY needs no more than the restart,
    // FAILED is final and answers with its stored code, and ARCHIVED goes straight to publication
    // without reading the live save again.
    if (record.State == kStateReady) return resumeRunningState(ctx, request, record);
    if (record.State == kStateFailed) return {std::nullopt, Error::New(record.FailureCode)};
    if (record.State == kStateArchived) {
      // The null repository tells publish to open and check the repository itself, since no
      // earlier step of this call has done so.
      if (Error err = publish(ctx, request, record, nullptr); err) return {std::nullopt, err};
      return resumeRunningState(ctx, request, record);
    }
    // PREFLIGHTING and CONSISTENCY_READY fall through to createSteps, which repeats its work from
    // the start. Any other state, such as a restore's RESTORING, belongs to another kind of
    // operation.
    if (record.State != kStatePreflighting && record.State != kStateConsistencyReady) {
      return {std::nullopt, Errorf("%w: operation is not a backup creation", ErrInvalidRequest)};
    }
  } else {
    // The first record is stored before the instance or the repository is touched, so a crash at
    // any later point finds the operation and its fingerprint in the journal.
    record.OperationID = request.OperationID;
    record.RequestSHA256 = fingerprint;
    record.OperationKind = std::string(kOperationCreate);
    record.RepositoryID = request.Repository.RepositoryID;
    record.State = std::string(kStatePreflighting);
    record.Metadata.BackupID = request.BackupID;
    record.Metadata.InstanceID = request.InstanceID;
    record.Metadata.Kind = request.Kind;
    record.Metadata.GameVersion = request.GameVersion;
    record.Metadata.AdapterRevision = request.AdapterRevision;
    record.Metadata.ConfigRevision = request.ConfigRevision;
    record.FinalPath = final_path;
    record.RelativePath = relative;
    record.UpdatedAt = now();
    if (Error err = journal_.Put(ctx, &record); err) return {std::nullopt, err};
  }

  // createSteps sets this flag through the reference once a restart is owed. It is read even when
  // the steps fail, so an instance stopped for the backup is started again although no archive
  // came of it.
  bool restart_armed = false;
  Error err = createSteps(ctx, request, record, restart_armed, held);
  if (restart_armed) {
    // The start runs without the caller's cancellation: a caller who gives up halfway must not
    // leave the game stopped.
    Error start = instances_->StartAfterMaintenance(WithoutCancel(ctx), request.InstanceID);
    if (!err && start) {
      // The backup is READY; only the restart failed.
      return {record.Metadata, Wrap(start, "restart instance after backup: %w")};
    }
  }
  if (err) {
    // An error with a READY record comes from the retention that runs after publication. The
    // archive exists, so its metadata is returned together with the error; in an earlier state
    // there is no backup to describe.
    if (record.State == kStateReady) return {record.Metadata, err};
    return {std::nullopt, err};
  }
  return {record.Metadata, {}};
}

Error Executor::createSteps(const Context& ctx, const CreateRequest& request, Record& record, bool& restart_armed,
                           const InstanceTree* held) {
  const std::string& root = request.Repository.Root;
  // Failures of the work go through failRecord with a stable code. Journal failures, and a failure
  // to ask whether the instance runs, are returned directly instead, so those returns do not mark
  // the record.
  auto fail = [&](const Error& cause) { return failRecord(ctx, record, stableFailureCode(cause), cause); };

  // The repository is reached through one handle, held from its check to
  // the publication and the retention after it.
  auto held_repository = holdRepository(ctx, request.Repository);
  if (!held_repository) return fail(held_repository.error());
  const fs::Dir& repository = *held_repository;
  // Retention runs before the first admission, so whatever it removes is already gone when admit
  // looks at the repository.
  if (auto cleanup = cleanupHeld(ctx, repository, request.Repository, request.Retention, request.ReferencedBackupIDs);
      cleanup.Err) {
    return fail(cleanup.Err);
  }
  // The save set is found, and archived, only beneath one handle on the
  // instance root held from here to the end.
  std::optional<InstanceTree> opened;
  // opened owns the handle when the caller brought none, and held then points into it. It must
  // therefore be declared in this scope and outlive every use of tree.
  if (held == nullptr) {
    auto dir = instances_->OpenInstanceRoot(ctx, request.InstanceID, request.Paths.Root);
    if (!dir) return fail(UnopenedInstanceRoot(dir.error()));
    opened.emplace(request.Paths.Root, std::move(*dir));
    held = &*opened;
  }
  const InstanceTree& tree = *held;
  // This first collection happens while the game may still be running. It lets an unsafe save set
  // or a refused admission end the backup before anyone's game is stopped.
  auto collected = collectArchiveSources(ctx, tree, request.Paths, request.SaveAction);
  if (!collected) return fail(collected.error());
  if (Error err = admit(ctx, request.Reserve, collected->totalBytes, repository); err) return fail(err);

  // Whether the instance was running is captured once, before the stop. Suppose it was running,
  // was stopped, and the process then died: the next run finds it stopped, but the checkpoint is
  // set, so WasRunning stays true and the restart is still made.
  if (record.State == kStatePreflighting && record.Checkpoint.empty()) {
    auto running = instances_->IsRunning(ctx, request.InstanceID);
    if (!running) return running.error();
    Record next = record;
    next.WasRunning = *running;
    next.Checkpoint = "ORIGINAL_STATE_CAPTURED";
    next.UpdatedAt = now();
    QB_CHECK(journal_.Put(ctx, &next));
    record = std::move(next);
  }

  // This runs on a resume from CONSISTENCY_READY too, because the instance may have been started
  // again since the earlier attempt.
  auto stopped = prepareConsistency(ctx, request);
  if (!stopped) return fail(stopped.error());
  // The instance may have been started between the capture above and this call. Having stopped it
  // is proof enough that it ran, whatever the record says.
  if (*stopped) record.WasRunning = true;
  if (record.WasRunning && request.RestartAfter) restart_armed = true;

  if (record.State == kStatePreflighting) {
    Record next = record;
    next.State = std::string(kStateConsistencyReady);
    next.UpdatedAt = now();
    QB_CHECK(journal_.Put(ctx, &next));
    record = std::move(next);
  }

  // The save may have changed until the stop or the live consistency point, so the earlier list
  // and total are stale. Both the collection and the admission are repeated, and only this second
  // list is archived.
  collected = collectArchiveSources(ctx, tree, request.Paths, request.SaveAction);
  if (!collected) return fail(collected.error());
  if (Error err = admit(ctx, request.Reserve, collected->totalBytes, repository); err) return fail(err);

  const std::string staging_dir = root + "/.staging";
  // The staging name depends on the operation ID alone, so a repeat finds the partial file of its
  // own earlier attempt and can clear it.
  const std::string leaf = operationPathToken(request.OperationID) + ".zip.partial";
  const std::string staging = staging_dir + "/" + leaf;
  auto staging_held = ensureDirectory(repository, root, staging_dir);
  if (!staging_held) return fail(staging_held.error());
  if (Error err = removeLeftoverStaging(*staging_held, leaf); err) return fail(err);
  auto written = writeArchive(ctx, *staging_held, leaf, collected->sources);
  if (!written) return fail(written.error());

  // The finished file is read back from the held staging folder. No digest is expected yet; the
  // one computed here becomes the digest that publish demands later.
  auto valid = validateArchiveFile(*staging_held, leaf, "", limitsOf(request.SaveAction));
  if (!valid) return fail(valid.error());
  // Two independent totals must agree: the file's size with what the writer reported, and the
  // expanded size with what was collected. If 5000 bytes were collected and the archive expands to
  // 4096, the backup fails here.
  if (valid->size != *written || valid->manifest.ExpandedBytes != collected->totalBytes) {
    return fail(ErrBackupIntegrity);
  }

  // The changes are made on a copy and moved into record only after the journal has accepted them.
  // If Put fails, record still matches the last stored state, which create relies on when it looks
  // at record.State.
  Record next = record;
  next.State = std::string(kStateArchived);
  // A resumed publication has only the record to go by, so the staging path is stored together
  // with the digest and the counts it will be checked against.
  next.StagingPath = staging;
  next.FinalPath = root + "/" + record.RelativePath;
  next.Metadata.SHA256 = valid->sha256;
  next.Metadata.FileManifestSHA256 = encoding::HexEncode(valid->manifest.FileManifestSHA256);
  next.Metadata.RepositoryID = request.Repository.RepositoryID;
  next.Metadata.RepositoryRevision = static_cast<std::int64_t>(request.Repository.Revision);
  next.Metadata.SizeBytes = valid->size;
  next.Metadata.EntryCount = valid->manifest.Entries;
  next.Metadata.ExpandedBytes = valid->manifest.ExpandedBytes;
  next.UpdatedAt = now();
  QB_CHECK(journal_.Put(ctx, &next));
  record = std::move(next);
  return publish(ctx, request, record, &repository);
}

// Returns true only when this call stopped the instance. False means that nothing is owed: it was
// already stopped, or a live consistency point was made and it went on running.
Result<bool> Executor::prepareConsistency(const Context& ctx, const CreateRequest& request) {
  const bool running = QB_TRY(instances_->IsRunning(ctx, request.InstanceID));
  const std::string& profile = request.SaveAction.Profile.ConsistencyProfile;
  if (profile == "PROCESS_STOPPED") {
    if (!running) return false;
    // Consent is checked only for a running instance, so a backup of a stopped one succeeds
    // without AllowStop.
    if (!request.AllowStop) return Fail(ErrConsistencyRequiresStop);
    QB_CHECK(instances_->StopForMaintenance(ctx, request.InstanceID));
    return true;
  }
  if (profile == adapter::gameprotocol::kSourceRconSaveWorld) {
    if (running) QB_CHECK(instances_->CreateLiveConsistencyPoint(ctx, request.InstanceID, profile));
    return false;
  }
  return Fail(Errorf("%w: consistency profile is unsupported", ErrUnsafeSaveSet));
}

// Can be entered with the archive still in staging or already at its final name, and ends in READY
// either way. That makes it repeatable after a crash on either side of the move.
Error Executor::publish(const Context& ctx, const CreateRequest& request, Record& record, const fs::Dir* repository) {
  auto fail = [&](const Error& cause) { return failRecord(ctx, record, stableFailureCode(cause), cause); };
  const auto limits = limitsOf(request.SaveAction);
  const Metadata& m = record.Metadata;
  const std::string& root = request.Repository.Root;
  std::optional<fs::Dir> held;
  // On a resume the handle is opened here and kept in held, which must live until the retention at
  // the end has used it.
  if (repository == nullptr) {
    auto opened = holdRepository(ctx, request.Repository);
    if (!opened) return fail(opened.error());
    held = std::move(*opened);
    repository = &*held;
  }
  // Both names are the record's, below the root: each is reached beneath
  // the held repository, never by its path.
  auto relative = [&](const std::string& path) -> Result<std::string> {
    // The root itself is refused along with paths outside it, because it names no file beneath the
    // repository.
    if (runtime::ValidateManagedPath(root, path) || path == root) {
      return Fail(Errorf("%w: backup path escaped repository", ErrRepositoryAuthorization));
    }
    return runtime::ManagedRelative(root, path);
  };
  auto final_rel = relative(record.FinalPath);
  // An error in the staging path is not reported yet. It matters only if the final archive turns
  // out not to be valid.
  auto staging_rel = relative(record.StagingPath);
  if (!final_rel) return fail(final_rel.error());
  // validateArchiveFile has already compared the digest; this also holds the size, entry count and
  // expanded size against those stored with the ARCHIVED state.
  auto matches = [&](const ValidatedArchive& v) {
    return v.size == m.SizeBytes && v.manifest.Entries == m.EntryCount && v.manifest.ExpandedBytes == m.ExpandedBytes;
  };
  auto final_valid = [&] {
    auto v = validateArchiveFile(*repository, *final_rel, m.SHA256, limits);
    return v && matches(*v);
  };

  // After a crash between the move and the READY record, the staging file is gone and the final
  // one is complete. Checking the final name first lets the repeat skip the move instead of
  // failing on the missing staging file.
  if (!final_valid()) {
    if (!staging_rel) return fail(staging_rel.error());
    // The staged file is checked again against the recorded digest, since on a resume it may have
    // lain there since an earlier run.
    auto staged = validateArchiveFile(*repository, *staging_rel, m.SHA256, limits);
    if (!staged) return fail(staged.error());
    if (!matches(*staged)) return fail(ErrBackupIntegrity);
    // PublishArchive works on a directory handle and a leaf name for each side, so both parents
    // are reached beneath the held repository first.
    auto staging_dir = ensureDirectory(*repository, root, parentOf(record.StagingPath));
    if (!staging_dir) return fail(staging_dir.error());
    auto final_dir = ensureDirectory(*repository, root, parentOf(record.FinalPath));
    if (!final_dir) return fail(final_dir.error());
    Error published = platform_->PublishArchive(ctx, {.StagingDir = &*staging_dir,
                                                      .StagingLeaf = leafOf(record.StagingPath),
                                                      .TargetDir = &*final_dir,
                                                      .TargetLeaf = leafOf(record.FinalPath),
                                                      .ExpectedBytes = m.SizeBytes,
                                                      .StagingPath = record.StagingPath,
                                                      .TargetPath = record.FinalPath});
    // A reported error is not the last word: the move may have taken place before something after
    // it failed. If the final name now holds the expected archive, the publication counts as done.
    if (published && !final_valid()) return fail(published);
  }

  Record next = record;
  next.State = std::string(kStateReady);
  next.Checkpoint = "DATA_PUBLISHED";
  // After publication nothing is left in staging, so a READY record names no staging file.
  // CreatedAt is set only now, which makes it the time of publication and not of the request.
  next.StagingPath.clear();
  next.Metadata.CreatedAt = now();
  next.UpdatedAt = next.Metadata.CreatedAt;
  QB_CHECK(journal_.Put(ctx, &next));
  record = std::move(next);
  // The new backup is already READY when retention runs again. An error here therefore does not go
  // through fail, which would mark a published backup as failed.
  return cleanupHeld(ctx, *repository, request.Repository, request.Retention, request.ReferencedBackupIDs).Err;
}

}  // namespace qb::gamehost::backup
