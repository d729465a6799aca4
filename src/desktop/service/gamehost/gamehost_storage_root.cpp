// The desktop's view and move of the local game host's managed storage root
// (IPC operations 29 and 30): the projection of the root and of the newest
// job, and the change request that checks the target folder, begins the
// job's row and runs the migration on a job thread under the dispatcher's
// host lock. Cancels only flag the row; the job polls the flag.
#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/bytes.h"
#include "base/encoding/utf8.h"
#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_ipc.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_storage_repository.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/data/storageroot/desktop_jobs.h"

namespace qb::desktop::service {
namespace {

ipc::Envelope jobResponse(ipc::Status status, std::string_view id, std::string_view state) {
  ipc::Envelope response;
  response.Status = status;
  response.PayloadField = ipc::JobResponsePayloadField;
  response.Payload = ipc::MarshalJobResponse(id, state);
  return response;
}

ipc::Envelope unsafe() { return errorEnvelope(ipc::ErrorValidation, "STORAGE_ROOT_UNSAFE", "error.conflict", false); }
ipc::Envelope notIdle() { return errorEnvelope(ipc::ErrorConflict, "HOST_NOT_IDLE", "error.conflict", false); }
ipc::Envelope internalError() {
  return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
}

}  // namespace

// The folder the user picked: a real, link-free folder only its owner (the
// caller), root and the root group can reach, on a local volume that keeps
// owners and modes (judged on the held folder). Once the migration hardened
// it the service owns it (on this system protecting a folder takes
// ownership), so the later re-check asks for the same restricted folder and
// not for the caller as its owner again.
Result<observedTarget> checkTarget(gamehost::runtime::NativeAdapter& native, const Clock& clock,
                                   const std::string& target, const std::string& caller_sid, bool caller_owns) {
  // The folder is held first, reached from "/" without a link: the owner
  // and the identity recorded for the job come from this one handle, so a
  // user who swaps a parent of the folder cannot have one folder's owner
  // checked and another folder's identity recorded. The user's folder
  // takes the check of every folder a desktop user names.
  auto held = caller_owns ? openCallerFolder(target, caller_sid) : gamehost::OpenPlainDirectory(target);
  if (!held) return Fail(Errorf("%w: %v", gamehost::ErrUnsafeStorageRoot, held.error()));
  auto identity = gamehost::DirectoryIdentityOf(*held);
  if (!identity) return Fail(gamehost::ErrUnsafeStorageRoot);
  gamehost::backup::LinuxRepositoryPlatform platform(&native, clock);
  gamehost::backup::RepositoryAuthorization probe;
  probe.Root = target;
  auto seen = platform.VerifyRepository(Background(), probe);
  if (!seen || !seen->LinkFree || !seen->ACLRestricted ||
      (caller_owns && !encoding::EqualFoldASCII(seen->OwnerIdentity, caller_sid))) {
    return Fail(gamehost::ErrUnsafeStorageRoot);
  }
  // The checks by path above must have seen the held folder.
  auto again = gamehost::OpenPlainDirectory(target);
  auto seenIdentity = again ? gamehost::DirectoryIdentityOf(*again) : Result<std::string>(Fail(again.error()));
  if (!seenIdentity || *seenIdentity != *identity) return Fail(gamehost::ErrUnsafeStorageRoot);
  // Its volume, judged on the held folder (the caller's check judged it
  // already): a local file system that keeps owners and modes.
  if (!caller_owns) QB_CHECK(validateRepositoryVolumeAt(*held, target));
  return observedTarget{*identity, seen->VolumeIdentity, seen->DirectoryIdentity};
}

ipc::Envelope storageRootIPCError(const Error& err) {
  if (Is(err, gamehost::ErrStaleRevision) || Is(err, gamehost::ErrSequenceConflict)) {
    return errorEnvelope(ipc::ErrorConflict, "STORAGE_ROOT_CANDIDATE_STALE", "error.conflict", false);
  }
  if (Is(err, gamehost::ErrRepositoryBusy)) return notIdle();
  if (Is(err, gamehost::ErrUnsafeStorageRoot)) return unsafe();
  if (Is(err, gamehost::ErrCommandTerminal)) {
    return errorEnvelope(ipc::ErrorConflict, "STORAGE_ROOT_MIGRATION_COMMITTED", "error.conflict", false);
  }
  return errorEnvelope(ipc::ErrorUnavailable, "STORAGE_ROOT_UNAVAILABLE", "error.conflict", false);
}

ipc::Envelope LocalGameHostRuntime::StorageRootProjection(const Context& ctx, std::string_view host_id) {
  auto row = gamehost::LoadStorageRootState(*journal_, ctx);
  if (!row) return operationNotReady();
  ipc::GameHostStorageRootState out;
  // People see the root's own folder name, never the whole path.
  out.DisplayPathSummary = repositoryDisplayPath(row->Path);
  out.State = row->State;
  out.Revision = row->Revision;
  if (!row->PendingOldPath.empty()) out.State = "CLEANUP_REQUIRED";
  auto identity = localGameHostRootIdentity(row->Path);
  if (!identity || !gamehost::SameDirectoryIdentity(row->Identity, *identity)) out.State = "UNAVAILABLE";
  gamehost::runtime::InstancePaths paths{.Root = row->Path,
                                         .Install = row->Path + "/install",
                                         .Config = row->Path + "/config",
                                         .Save = row->Path + "/save",
                                         .Log = row->Path + "/log",
                                         .Temporary = row->Path + "/temporary"};
  auto capacity = native_ ? native_->MeasureCapacity(ctx, paths)
                          : Result<gamehost::runtime::CapacityMeasurement>(Fail(Error::New("no native adapter")));
  if (!capacity || !capacity->Complete || capacity->DiskTotalBytes == 0) {
    out.State = "UNAVAILABLE";
  } else {
    out.TotalBytes = capacity->DiskTotalBytes;
    out.AvailableBytes = capacity->DiskFreeBytes;
  }
  auto job = gamehost::storageroot::DesktopStorageJobRow(*journal_, ctx, host_id, "");
  if (job) {
    out.JobID = job->JobID;
    out.JobState = job->State;
    out.Stage = job->Stage;
    out.Irreversible = job->Irreversible;
    out.ErrorCode = job->ErrorCode;
  } else if (!Is(job.error(), gamehost::ErrRecordNotFound)) {
    return internalError();
  }
  return okEnvelope(ipc::OperationListGameHostStorageRoot, ipc::MarshalGameHostStorageRootState(out));
}

ipc::Envelope LocalGameHostControl::ChangeStorageRoot(const Context& ctx, const std::string& caller_sid,
                                                      std::string_view job_id, const ipc::Envelope& request,
                                                      const ipc::ChangeGameHostStorageRootRequest& change,
                                                      std::function<Error(const Context&)> owner) {
  const std::optional<std::string> jobID{std::string(job_id)};
  LocalGameHostRuntime& core = *core_;
  const gamehost::Digest digest = crypto::Sha256Sum(request.Payload);
  const std::string host = change.HostID;

  sync::UniqueLock lock(face_.Mutex());
  if (!face_.Started() || face_.Drained()) return operationNotReady();
  gamehost::Dispatcher* dispatcher = dispatcher_.get();
  const auto& run = data_.RunDesktopStorageRoot;
  const auto& idle = data_.DesktopStorageRootIdle;

  auto stored = gamehost::storageroot::DesktopStorageJobRow(core.Journal(), ctx, host, *jobID);
  if (stored) {
    auto again = gamehost::storageroot::BeginDesktopStorageJob(core.Journal(), ctx, host, *jobID,
                                                               change.ExpectedRootRevision, digest, "");
    if (!again) return storageRootIPCError(again.error());
    return jobResponse(ipc::StatusOK, stored->JobID, stored->State);
  }
  if (!Is(stored.error(), gamehost::ErrRecordNotFound)) return internalError();

  auto row = gamehost::LoadStorageRootState(core.Journal(), ctx);
  if (!row) return operationNotReady();
  auto current = localGameHostRootIdentity(row->Path);
  if (!current || *current != row->Identity) return unsafe();
  if (storageDone_) return notIdle();
  if (idle(ctx, host)) return notIdle();
  const std::string target = change.NativeDirectory;
  auto observed = checkTarget(core.Native(), core.clock(), target, caller_sid, true);
  if (!observed) return unsafe();
  // The folder must exist and be empty: one entry read tells.
  auto entries = boundedRepositoryEntries(target, 1);
  if (!entries || !entries->empty()) return unsafe();

  auto begun = gamehost::storageroot::BeginDesktopStorageJob(core.Journal(), ctx, host, *jobID,
                                                             change.ExpectedRootRevision, digest, observed->identity);
  if (!begun) return storageRootIPCError(begun.error());
  if (!*begun) return internalError();

  auto [jobCtx, cancel] = WithCancel(face_.RunContext());
  sync::Signal done;
  storageCancel_ = cancel;
  storageDone_ = done;
  const std::uint64_t revision = change.ExpectedRootRevision;
  // The job's own check before its irreversible step: the caller still owns
  // the host and the target is still the same restricted, link-free folder.
  auto validate = [&core, owner, target, observed = *observed, caller_sid](const Context& c) -> Error {
    QB_CHECK(owner(c));
    auto again = checkTarget(core.Native(), core.clock(), target, caller_sid, false);
    if (!again || again->identity != observed.identity || again->volume != observed.volume ||
        again->directory != observed.directory) {
      return gamehost::ErrUnsafeStorageRoot;
    }
    return {};
  };
  threads_.emplace_back([this, jobCtx = jobCtx, cancel = cancel, done, dispatcher, run, validate, host,
                         id = *jobID, target, identity = observed->identity, revision]() mutable {
    Error err;
    {
      auto unlock = dispatcher->hostLocks().lock(host);
      err = jobCtx.Err() ? Cause(jobCtx) : run(jobCtx, host, id, target, identity, revision, validate);
    }
    if (err) {
      // The row is settled even so, by whether the switch took place.
      auto [settle, stop] = WithTimeout(Background(), std::chrono::seconds(5), core_->clock());
      auto row = gamehost::LoadStorageRootState(core_->Journal(), settle);
      const bool switched = row && row->Revision == revision + 1 && row->Identity == identity;
      Error finish = gamehost::storageroot::FinishDesktopStorageJob(core_->Journal(), settle, id,
                                                                    switched ? "SUCCEEDED" : "FAILED",
                                                                    switched ? "" : "STORAGE_ROOT_MIGRATION_FAILED");
      stop();
      if (finish) face_.OfferError(finish);
    }
    {
      sync::MutexLock l(face_.Mutex());
      storageCancel_.reset();
      storageDone_.reset();
    }
    done.Close();
    cancel();
  });
  return jobResponse(ipc::StatusAccepted, *jobID, "RUNNING");
}

}  // namespace qb::desktop::service
