/*
 * Runs room activations and disconnects as background jobs, one at a time. Activate and Disconnect
 * check the caller, look for an earlier job with the same client operation, then call beginJob,
 * which writes the service_jobs row and fills current_. A worker thread moves the job from
 * PRECHECK to COMMITTING, and finishJob ends it. mutex_ guards current_, closed_ and the job's
 * committed flag and state, so Cancel and the worker agree on the point after which a job can no
 * longer be canceled. Drain refuses new jobs, cancels the running one and waits for it.
 */
#include "desktop/service/network/room_switch.h"

#include <utility>

#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {

namespace {

using sqlite::Connection;

constexpr std::string_view kJobActivate = "ROOM_ACTIVATE";
constexpr std::string_view kJobDisconnect = "ROOM_DISCONNECT";
constexpr std::string_view kStatePrecheck = "PRECHECK";
constexpr std::string_view kStateCommitting = "COMMITTING";
constexpr std::string_view kStateSucceeded = "SUCCEEDED";
constexpr std::string_view kStateFailed = "FAILED";
constexpr std::string_view kStateCanceled = "CANCELED";

const Error errRoomJobRowCount = Error::New("room switch job update affected an unexpected row count");

// Adapts the identity manager to the narrow interface used here. It keeps a reference, so the
// manager must outlive it.
class identityManagerProfiles final : public RoomSwitchProfiles {
 public:
  explicit identityManagerProfiles(DeviceIdentityManager& identities) : identities_(identities) {}
  Result<DeviceIdentity> OwnedProfile(const Context& ctx, std::string_view sid, std::string_view profileID) override {
    return identities_.OwnedProfile(ctx, sid, profileID);
  }

 private:
  DeviceIdentityManager& identities_;
};

// Compares after trimming and without regard to ASCII case, so two spellings of one SID count as
// the same user.
bool sameSID(std::string_view a, std::string_view b) { return encoding::EqualFoldASCII(trimmedSID(a), trimmedSID(b)); }

std::string digestHex(const crypto::Sha256Digest& digest) { return encoding::HexEncode(encoding::ByteView(digest)); }

// Decides whether updateJobRowLocked fills finished_at. A new end state has to be added here, or
// its rows would look unfinished.
bool terminalState(std::string_view state) {
  return state == kStateSucceeded || state == kStateFailed || state == kStateCanceled;
}

}  // namespace

std::unique_ptr<RoomSwitchProfiles> RoomSwitchProfilesOf(DeviceIdentityManager& identities) {
  return std::make_unique<identityManagerProfiles>(identities);
}

// The order of the tests sets the priority: a recognised cause wins over the stage, and the stage
// codes are the fallback. For example, HTTP status 429 gives RATE_LIMITED during PRECHECK, but the
// same response during COMMIT_NETWORK gives NETWORK_COMMIT_FAILED.
std::string_view roomSwitchErrorCode(const Error& err, std::string_view stage) {
  const auto* response = As<deviceAPIResponseError>(err);
  if (Is(err, ErrActiveProfileChanged)) return "ACTIVE_PROFILE_CHANGED";
  if (Is(err, ErrRelayTLSModeUnsupported)) return "CLIENT_UPGRADE_REQUIRED";
  if (response != nullptr && response->code == "CLIENT_UPGRADE_REQUIRED") return "CLIENT_UPGRADE_REQUIRED";
  if (Is(err, ErrSnapshotInvalid)) return "SNAPSHOT_INVALID";
  if (stage == "PRECHECK" && response != nullptr && (response->statusCode == 429 || response->code == "RATE_LIMITED")) {
    return "RATE_LIMITED";
  }
  if (stage == "PRECHECK") return "ROOM_PREFLIGHT_FAILED";
  if (stage == "COMMIT_NETWORK") return "NETWORK_COMMIT_FAILED";
  if (stage == "PERSIST_COMMIT") return "ROOM_COMMIT_PERSIST_FAILED";
  if (stage == "ACTIVATE_CONTROL") return "CONTROL_ACTIVATION_FAILED";
  return "ROOM_SWITCH_FAILED";
}

// Shared by the manager, through current_, and the worker thread. committed and state change
// during the job and are guarded by the manager's mutex_; the other fields are set in beginJob
// before current_ points here and are not reassigned afterwards, so the worker reads them without
// the lock.
struct RoomSwitchManager::activeRoomJob {
  explicit activeRoomJob(const sync::Mutex& manager) : committed(manager, false), state(manager) {}
  std::string jobID;
  crypto::Sha256Digest ownerDigest{};
  std::string profileID;
  encoding::Bytes correlationID;
  CancelCauseFunc cancel;
  Context ctx;
  sync::Guarded<bool> committed;  // the manager's mutex_
  sync::Guarded<std::string> state;
  // Closed once by finishJob; Wait blocks on a copy of it.
  sync::Signal done;
};

// What an activation worker needs besides its job.
struct RoomSwitchManager::activationTarget {
  std::string roomID;
  std::uint64_t expectedConfigVersion = 0;
  DeviceIdentity identity;
  // Empty when no profile was active. After a failure it tells runActivation which control
  // connection to bring back.
  std::string previousProfileID;
  crypto::Sha256Digest previousOwner{};
  // True when the active profile belongs to a SID other than the caller's.
  bool takeover = false;
};

// Rejects null dependencies before the constructor dereferences them. Apart from profiles, they
// are borrowed and must outlive the manager.
Result<std::shared_ptr<RoomSwitchManager>> NewRoomSwitchManager(storage::Store* database,
                                                                std::unique_ptr<RoomSwitchProfiles> profiles,
                                                                StateActor* state, SnapshotNetworkActor* network,
                                                                ControlRuntime* controls, const Clock& clock,
                                                                RoomSwitchManagerOptions options) {
  if (database == nullptr || !profiles || state == nullptr || network == nullptr || controls == nullptr) {
    return Fail(Error::New("room switch dependencies are required"));
  }
  return std::shared_ptr<RoomSwitchManager>(
      new RoomSwitchManager(*database, std::move(profiles), *state, *network, *controls, clock, std::move(options)));
}

RoomSwitchManager::RoomSwitchManager(storage::Store& database, std::unique_ptr<RoomSwitchProfiles> profiles,
                                     StateActor& state, SnapshotNetworkActor& network, ControlRuntime& controls,
                                     const Clock& clock, RoomSwitchManagerOptions options)
    : database_(database),
      profiles_(std::move(profiles)),
      state_(state),
      network_(network),
      controls_(controls),
      now_(clock),
      events_(options.events),
      logger_(std::move(options.logger)) {
  // Parent of the job contexts: canceling it reaches a running job, whichever request started it.
  auto [ctx, cancel] = WithCancelCause(Background());
  lifecycle_ = ctx;
  lifecycleCancel_ = cancel;
}

// Closing comes first so that no new job can start, then the cancel, then the join. The lock is
// released before Join because a worker needs mutex_ in finishJob, and holding it here would
// deadlock.
RoomSwitchManager::~RoomSwitchManager() {
  {
    sync::MutexLock lock(mutex_);
    closed_ = true;
  }
  lifecycleCancel_(ErrCanceled);
  threads_.Join();
}

std::int64_t RoomSwitchManager::nowMilli() const { return UnixMilli(now_.Now()); }

bool RoomSwitchManager::callerIsForeground(std::string_view callerSID) const {
  return sameSID(callerSID, state_.ForegroundSID());
}

// Does nothing without an event sink or when the correlation ID is not 16 bytes long. Callers
// treat events as best effort and get no error back.
void RoomSwitchManager::publish(std::uint32_t type, std::string resourceID, encoding::ByteView correlationID,
                                std::string jobID, std::string state, std::uint32_t progress, std::string code) {
  if (!events_ || correlationID.size() != 16) return;
  events_->PublishRoomEvent(ipc::QueuedEvent{
      .Type = type,
      .ResourceID = std::move(resourceID),
      .CorrelationID = encoding::Bytes(correlationID.begin(), correlationID.end()),
      .Sequence = 0,
      .Payload = ipc::MarshalRoomSwitchEvent(ipc::RoomSwitchEvent{
          .JobID = std::move(jobID), .State = std::move(state), .Progress = progress, .ErrorCode = std::move(code)}),
  });
}

// Looks up the job an earlier request with this operation ID created. No row gives an empty
// optional, not an error; the caller has to compare ownerHash before it reveals the job.
Result<std::optional<RoomSwitchManager::storedJob>> RoomSwitchManager::findByClientOperation(
    const Context& ctx, const std::string& clientOperationID) {
  auto row = database_.DB.With(ctx, [&](Connection& conn) -> Result<std::optional<storedJob>> {
    auto rows = QB_TRY(conn.Query(
        "SELECT job_id,state,coalesce(target_hash,'') FROM service_jobs WHERE client_operation_id=?",
        clientOperationID));
    if (!QB_TRY(rows.Step())) return std::optional<storedJob>();
    return std::optional<storedJob>(storedJob{.jobID = QB_TRY(rows.Column<std::string>(0)),
                                              .state = QB_TRY(rows.Column<std::string>(1)),
                                              .ownerHash = QB_TRY(rows.Column<std::string>(2))});
  });
  if (!row) return Fail(Wrap(row.error(), "read idempotent room switch job: %w"));
  return std::move(*row);
}

// Returns as soon as the job is recorded, and the switch itself runs on a worker thread. The
// caller must be the foreground user and own the profile. Taking over another user's active
// profile needs confirmation, and a repeated client operation gets the earlier job back with its
// stored state.
Result<ipcJob> RoomSwitchManager::Activate(const Context& ctx, std::string_view callerSID, std::string_view profileID,
                                           std::string_view roomID, std::uint64_t expectedConfigVersion,
                                           bool takeoverConfirmed, encoding::ByteView clientOperationID,
                                           encoding::ByteView correlationID) {
  if (!callerIsForeground(callerSID)) return Fail(ErrIdentityAuthorization);
  DeviceIdentity identity = QB_TRY(profiles_->OwnedProfile(ctx, callerSID, profileID));
  const crypto::Sha256Digest owner = sidDigest(callerSID);

  auto selection = database_.DB.With(ctx, [&](Connection& conn) {
    // The left join still yields a row when the active profile has no identity record. Its digest
    // is then null and is refused below, so it is not mistaken for "no previous owner".
    return conn.QueryOne<std::optional<std::string>, std::optional<encoding::Bytes>>(
        "SELECT a.profile_id,d.sid_digest FROM active_profile a LEFT JOIN device_identities d ON "
        "d.profile_id=a.profile_id WHERE a.singleton_id=1");
  });
  if (!selection) return Fail(Wrap(selection.error(), "read active profile owner: %w"));
  const auto& [previousProfile, previousDigest] = *selection;
  activationTarget target{.roomID = std::string(roomID),
                          .expectedConfigVersion = expectedConfigVersion,
                          .identity = std::move(identity)};
  if (previousProfile) {
    // The size test also protects the copy below, which writes into a fixed-size digest.
    if (!previousDigest || previousDigest->size() != owner.size()) {
      return Fail(Error::New("active profile owner digest is invalid"));
    }
    target.previousProfileID = *previousProfile;
    std::copy(previousDigest->begin(), previousDigest->end(), target.previousOwner.begin());
    target.takeover = target.previousOwner != owner;
  }
  // Before the idempotency test: an unconfirmed repeat gets the same answer.
  if (target.takeover && !takeoverConfirmed) {
    publish(ipc::EventTakeoverRequired, std::string(profileID), correlationID, "", "TAKEOVER_REQUIRED", 0,
            "TAKEOVER_REQUIRED");
    return Fail(ErrTakeoverConfirmationRequired);
  }
  const std::string operation = QB_TRY(uuidFromBytes(clientOperationID));
  if (auto stored = QB_TRY(findByClientOperation(ctx, operation)); stored) {
    // Another user's operation ID gets the same answer as an unknown job, so the caller does not
    // learn that it exists.
    if (stored->ownerHash != digestHex(owner)) return Fail(ErrRoomJobNotFound);
    return ipcJob{.ID = stored->jobID, .State = stored->state};
  }
  auto job = QB_TRY(beginJob(ctx, kJobActivate, profileID, owner, clientOperationID, correlationID));
  // Sent before the thread starts, so the event at progress 5 comes ahead of whatever the worker
  // publishes.
  publish(ipc::EventRoomSwitchProgress, job->jobID, job->correlationID, job->jobID, std::string(kStatePrecheck), 5, "");
  // callerSID is a view that may end with the request, so the worker gets its own string. The
  // captured job pointer keeps the job alive after current_ is cleared.
  threads_.Go([this, job, caller = std::string(callerSID), target = std::move(target)]() mutable {
    runActivation(job, std::move(caller), std::move(target));
  });
  return ipcJob{.ID = job->jobID, .State = std::string(kStatePrecheck)};
}

// Has the same shape as Activate, without the takeover question and without a configuration
// version to check.
Result<ipcJob> RoomSwitchManager::Disconnect(const Context& ctx, std::string_view callerSID,
                                             std::string_view profileID, encoding::ByteView clientOperationID,
                                             encoding::ByteView correlationID) {
  if (!callerIsForeground(callerSID)) return Fail(ErrIdentityAuthorization);
  (void)QB_TRY(profiles_->OwnedProfile(ctx, callerSID, profileID));
  const crypto::Sha256Digest owner = sidDigest(callerSID);
  const std::string operation = QB_TRY(uuidFromBytes(clientOperationID));
  // A repeat with the same operation ID starts no second disconnect; it reports the state the
  // first job has reached.
  if (auto stored = QB_TRY(findByClientOperation(ctx, operation)); stored) {
    if (stored->ownerHash != digestHex(owner)) return Fail(ErrRoomJobNotFound);
    return ipcJob{.ID = stored->jobID, .State = stored->state};
  }
  auto job = QB_TRY(beginJob(ctx, kJobDisconnect, profileID, owner, clientOperationID, correlationID));
  publish(ipc::EventRoomSwitchProgress, job->jobID, job->correlationID, job->jobID, std::string(kStatePrecheck), 5, "");
  threads_.Go([this, job] { runDisconnect(job); });
  return ipcJob{.ID = job->jobID, .State = std::string(kStatePrecheck)};
}

// Creates the row and the in-memory job as one step under mutex_. A second request cannot slip in
// between the busy test and the assignment of current_; it gets ErrRoomSwitchBusy. After success
// the caller must start a worker that ends in finishJob, or the manager stays busy.
Result<std::shared_ptr<RoomSwitchManager::activeRoomJob>> RoomSwitchManager::beginJob(
    const Context& ctx, std::string_view jobType, std::string_view profileID, const crypto::Sha256Digest& owner,
    encoding::ByteView clientOperationID, encoding::ByteView correlationID) {
  const std::string operation = QB_TRY(uuidFromBytes(clientOperationID));
  sync::MutexLock lock(mutex_);
  if (closed_) return Fail(ErrRoomSwitchDraining);
  if (current_) return Fail(ErrRoomSwitchBusy);
  const std::string jobID = QB_TRY(randomUUID());
  const std::int64_t now = nowMilli();
  // The row is written before current_ is set, so a failed insert leaves the manager free for the
  // next request.
  Error inserted = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.Exec(
        "INSERT INTO service_jobs(job_id,job_type,profile_id,target_hash,state,progress,error_id,client_operation_id,"
        "started_at,updated_at,expires_at) VALUES(?,?,?,?, 'PRECHECK',5,NULL,?,?,?,?)",
        jobID, jobType, profileID, digestHex(owner), operation, now, now,
        now + std::chrono::duration_cast<std::chrono::milliseconds>(kRoomJobLifetime).count());
  });
  if (inserted) return Fail(Wrap(inserted, "persist room switch job: %w"));
  // Derived from lifecycle_ and not from the request's ctx, so the job goes on after the request
  // has returned.
  auto [jobCtx, cancel] = WithCancelCause(lifecycle_);
  auto job = std::make_shared<activeRoomJob>(mutex_);
  job->jobID = jobID;
  job->ownerDigest = owner;
  job->profileID = std::string(profileID);
  job->correlationID = encoding::Bytes(correlationID.begin(), correlationID.end());
  job->cancel = cancel;
  job->ctx = jobCtx;
  job->state.Of(mutex_) = std::string(kStatePrecheck);
  current_ = job;
  // Balanced by workers_.Done in finishJob; Drain waits for the count to return to zero.
  workers_.Add(1);
  return job;
}

// The caller must hold mutex_. An empty code stores NULL in error_id, and finished_at is set for
// terminal states and NULL otherwise.
Error RoomSwitchManager::updateJobRowLocked(const std::string& jobID, std::string_view state, std::uint32_t progress,
                                            std::string_view code) {
  const std::int64_t now = nowMilli();
  // Uses Background because the job's own context may be canceled already, and the CANCELED state
  // still has to be written.
  return database_.DB.With(Background(), [&](Connection& conn) -> Error {
    Error err = conn.Exec("UPDATE service_jobs SET state=?,progress=?,error_id=?,updated_at=?,finished_at=? WHERE job_id=?",
                          state, progress, code.empty() ? sqlite::Param(nullptr) : sqlite::Param(std::string(code)),
                          now, terminalState(state) ? sqlite::Param(now) : sqlite::Param(nullptr), jobID);
    if (err) return Wrap(err, "update room switch job: %w");
    // A job_id that matches no row is not an SQL error, so the change count is what reveals it.
    if (conn.Changes() != 1) return errRoomJobRowCount;
    return {};
  });
}

// Worker body of an activation: preflight, commit point, network commit, control connection. A
// failure is kept together with the stage where it arose, and each way out passes through
// finishJob once.
void RoomSwitchManager::runActivation(std::shared_ptr<activeRoomJob> job, std::string callerSID,
                                      activationTarget target) {
  Error failure;
  std::string_view stage;
  // Runs without mutex_, so Cancel can get in and interrupt a slow preflight through the job's
  // context.
  auto prepared = network_.PreflightRoom(job->ctx, target.roomID, target.expectedConfigVersion, target.identity);
  if (!prepared) {
    failure = prepared.error();
    stage = "PRECHECK";
  } else {
    bool reached = false;
    {
      // The cancellation test, the COMMITTING row and the committed flag belong under one lock. If
      // it were released between them, Cancel could accept a request for a job that then commits
      // anyway.
      sync::MutexLock lock(mutex_);
      if (Error cause = Cause(job->ctx); cause) {
        failure = cause;
        stage = "PRECHECK";
      } else if (Error err = updateJobRowLocked(job->jobID, kStateCommitting, 50, ""); err) {
        failure = err;
        stage = "PERSIST_COMMIT";
      } else {
        // Set after the row is stored, so a failed write leaves the job uncommitted and nothing
        // has been changed in the network.
        job->committed.Of(mutex_) = true;
        job->state.Of(mutex_) = std::string(kStateCommitting);
        reached = true;
      }
    }
    if (reached) {
      publish(ipc::EventRoomSwitchProgress, job->jobID, job->correlationID, job->jobID,
              std::string(kStateCommitting), 50, "");
      prepared->CorrelationID = job->correlationID;
      if (Error err = network_.CommitRoom(job->ctx, callerSID, *prepared); err) {
        failure = err;
        stage = "COMMIT_NETWORK";
      } else {
        // The control channel follows the new selection: stopped, then run
        // again for it.
        Error control = controls_.Deactivate(target.identity.ProfileID);
        // Skipped if the stop failed; that error is then the one reported under ACTIVATE_CONTROL.
        if (!control) control = controls_.Activate(target.identity.ProfileID);
        if (control) {
          failure = Wrap(control, "synchronize target control connection: %w");
          stage = "ACTIVATE_CONTROL";
        }
      }
    }
  }
  if (!failure) {
    if (target.takeover) {
      // The room has already changed hands here, so a drain that cancels the job must not lose the
      // notice to the previous owner. A failure to store it goes to the background errors, and the
      // job still succeeds.
      if (Error err = storeTakeoverNotification(WithoutCancel(job->ctx), *job, target.previousOwner); err) {
        network_.offerBackgroundError(Wrap(err, "persist completed room takeover notification: %w"));
      }
    }
    finishJob(job, kStateSucceeded, "");
    return;
  }

  // Put the control channel right before the job ends.
  bool draining = false;
  {
    sync::MutexLock lock(mutex_);
    draining = closed_;
  }
  Error control;
  // The foreground user may have changed while the job ran. The target's control connection is
  // then stopped, whatever the failure was.
  if (!encoding::EqualFoldASCII(state_.ForegroundSID(), callerSID)) {
    control = controls_.Deactivate(target.identity.ProfileID);
  } else if (draining || target.takeover) {
    // A draining manager must not start connections again, and after a failed takeover the
    // previous profile belongs to another user. In both cases the target is stopped and nothing is
    // restarted.
    control = controls_.Deactivate(target.identity.ProfileID);
  } else if (!target.previousProfileID.empty() && target.previousProfileID != target.identity.ProfileID) {
    // Reached when the same user switched between two of their own profiles. If the profile is
    // unchanged or there was no previous one, the control connection is left as it is.
    control = controls_.Activate(target.previousProfileID);
  }
  // Joined after the stage was recorded, so a control error found here adds detail without
  // changing the stage.
  failure = Join(failure, control);
  // Is also finds ErrCanceled inside the joined error. A canceled job ends with no error code and
  // is not logged as a failure.
  if (Is(failure, ErrCanceled)) {
    finishJob(job, kStateCanceled, "");
    return;
  }
  const std::string_view code = roomSwitchErrorCode(failure, stage);
  logFailure(*job, code, stage, failure);
  finishJob(job, kStateFailed, code);
}

// Worker body of a disconnect. It has no preflight, so it goes straight to the commit point.
void RoomSwitchManager::runDisconnect(std::shared_ptr<activeRoomJob> job) {
  Error persisted;
  {
    sync::MutexLock lock(mutex_);
    persisted = updateJobRowLocked(job->jobID, kStateCommitting, 50, "");
    if (!persisted) {
      job->committed.Of(mutex_) = true;
      job->state.Of(mutex_) = std::string(kStateCommitting);
    }
  }
  // Without a stored COMMITTING row the room is left untouched and the job fails.
  if (persisted) {
    network_.offerBackgroundError(persisted);
    finishJob(job, kStateFailed, "JOB_PERSIST_FAILED");
    return;
  }
  publish(ipc::EventRoomSwitchProgress, job->jobID, job->correlationID, job->jobID, std::string(kStateCommitting), 50,
          "");
  Error err = network_.DisconnectRoom(job->ctx, job->profileID);
  // The control connection is stopped after the room has been left, and is kept if leaving failed.
  if (!err) err = controls_.Deactivate(job->profileID);
  finishJob(job, err ? kStateFailed : kStateSucceeded, err ? "DISCONNECT_FAILED" : "");
}

// Ends the job in memory, in the database and for listeners. It takes mutex_ itself, so it must be
// called without the lock, and once per job because it closes done and lowers the worker count.
void RoomSwitchManager::finishJob(const std::shared_ptr<activeRoomJob>& job, std::string_view state,
                                  std::string_view code) {
  {
    sync::MutexLock lock(mutex_);
    job->state.Of(mutex_) = std::string(state);
    // A failed write is reported but does not stop the cleanup. Returning here would leave
    // current_ set, and later requests would get ErrRoomSwitchBusy.
    if (Error err = updateJobRowLocked(job->jobID, state, 100, code); err) {
      network_.offerBackgroundError(Wrap(err, "persist terminal room switch job: %w"));
    }
    // Cleared before done is closed and under the same lock, so whoever Wait wakes can start the
    // next job without finding this one in the way.
    if (current_ == job) current_.reset();
    job->done.Close();
  }
  publish(ipc::EventJobTerminal, job->jobID, job->correlationID, job->jobID, std::string(state), 100,
          std::string(code));
  // Comes last, so Drain does not see the manager as idle until the terminal event has been handed
  // over.
  workers_.Done();
}

// Leaves a notice for the previous owner, who reads it later through PendingTakeoverEvents. The
// conflict clause keeps one notice per job, and a second insert for that job changes nothing.
Error RoomSwitchManager::storeTakeoverNotification(const Context& ctx, const activeRoomJob& job,
                                                   const crypto::Sha256Digest& owner) {
  const std::string id = QB_TRY(randomUUID());
  const std::int64_t now = nowMilli();
  Error err = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.Exec(
        "INSERT INTO takeover_notifications(notification_id,owner_sid_digest,job_id,reason,created_at,expires_at) "
        "VALUES(?,?,?,'FOREGROUND_TAKEOVER',?,?) ON CONFLICT(job_id) DO NOTHING",
        id, encoding::ByteView(owner), job.jobID, now,
        now + std::chrono::duration_cast<std::chrono::milliseconds>(kRoomJobLifetime).count());
  });
  return Wrap(err, "insert takeover notification: %w");
}

void RoomSwitchManager::logFailure(const activeRoomJob& job, std::string_view code, std::string_view stage,
                                   const Error& err) {
  std::vector<log::Attr> attrs{{"code", code}, {"job_id", job.jobID}, {"stage", stage}, {"error", err}};
  // For a device API error the log also gets the HTTP status, plus the API code and correlation ID
  // when they are present.
  if (const auto* response = As<deviceAPIResponseError>(err)) {
    attrs.emplace_back("http_status", response->statusCode);
    if (!response->code.empty()) attrs.emplace_back("api_code", response->code);
    if (!response->correlationID.empty()) attrs.emplace_back("correlation_id", response->correlationID);
  }
  logger_.LogAttrs(log::Level::Error, "房间切换失败", attrs);
}

// Works on the running job first and falls back to the stored row. A job that has already ended is
// not an error: its final state is returned. A wrong owner and an unknown ID both give
// ErrRoomJobNotFound.
Result<ipcJob> RoomSwitchManager::Cancel(const Context& ctx, std::string_view callerSID, std::string_view jobID) {
  const crypto::Sha256Digest owner = sidDigest(callerSID);
  {
    sync::MutexLock lock(mutex_);
    if (current_ && current_->jobID == jobID) {
      if (current_->ownerDigest != owner) return Fail(ErrRoomJobNotFound);
      // Past the commit point the network may already be changing, so the request is refused
      // instead of being half honoured.
      if (current_->committed.Read(mutex_)) return Fail(ErrRoomJobCommitted);
      // This only signals the worker. The state returned next is usually still PRECHECK, and
      // CANCELED follows when the worker reaches finishJob.
      current_->cancel(ErrCanceled);
      return ipcJob{.ID = current_->jobID, .State = current_->state.Read(mutex_)};
    }
  }
  auto row = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.QueryOne<std::string, std::string>(
        "SELECT state,coalesce(target_hash,'') FROM service_jobs WHERE job_id=?", jobID);
  });
  if (!row) {
    if (Is(row.error(), storage::ErrRecordNotFound)) return Fail(ErrRoomJobNotFound);
    return Fail(Wrap(row.error(), "read room switch job: %w"));
  }
  const auto& [state, hash] = *row;
  if (hash != digestHex(owner)) return Fail(ErrRoomJobNotFound);
  return ipcJob{.ID = std::string(jobID), .State = state};
}

// Blocks until the named job ends or ctx does. An ID that is not the current job, finished or
// unknown, returns at once without an error, so success here says nothing about how the job went.
Error RoomSwitchManager::Wait(const Context& ctx, std::string_view jobID) {
  std::optional<sync::Signal> done;
  {
    sync::MutexLock lock(mutex_);
    // Copied under the lock, because finishJob may reset current_ as soon as the lock is released.
    if (current_ && current_->jobID == jobID) done = current_->done;
  }
  if (!done) return {};
  Error result;
  chan::Select(sync::SignalCase(*done), DoneCase(ctx, [&] { result = Cause(ctx); }));
  // If the job and ctx end together, the finished job wins, whichever case Select took.
  return done->Closed() ? Error() : result;
}

// Stops new work, cancels the running job and waits until it has finished or ctx ends. A repeated
// call skips the first two steps but still waits.
Error RoomSwitchManager::Drain(const Context& ctx) {
  {
    sync::MutexLock lock(mutex_);
    if (!closed_) {
      closed_ = true;
      lifecycleCancel_(ErrCanceled);
    }
  }
  sync::Signal idle;
  // The wait on the worker count takes no context, so a helper thread does it and closes idle. If
  // ctx ends first the helper keeps waiting, and the destructor's Join collects it.
  threads_.Go([this, idle]() mutable {
    workers_.Wait();
    idle.Close();
  });
  Error result;
  chan::Select(sync::SignalCase(idle), DoneCase(ctx, [&] { result = Cause(ctx); }));
  return idle.Closed() ? Error() : result;
}

// Builds events for takeovers that ended the caller's own session. Reading does not delete the
// rows, so a notice comes back on later calls until it expires.
Result<std::vector<ipc::QueuedEvent>> RoomSwitchManager::PendingTakeoverEvents(const Context& ctx,
                                                                               std::string_view callerSID,
                                                                               encoding::ByteView correlationID) {
  if (trimmedSID(callerSID).empty() || correlationID.size() != 16) {
    return Fail(Error::New("takeover notification caller or correlation identifier is invalid"));
  }
  const crypto::Sha256Digest owner = sidDigest(callerSID);
  const std::int64_t now = nowMilli();
  // Both statements use the same now, with <= here and > below, so a notice that expires exactly
  // at now is deleted and not delivered.
  Error swept = database_.DB.With(
      ctx, [&](Connection& conn) { return conn.Exec("DELETE FROM takeover_notifications WHERE expires_at<=?", now); });
  if (swept) return Fail(Wrap(swept, "delete expired takeover notifications: %w"));
  auto rows = database_.DB.With(ctx, [&](Connection& conn) -> Result<std::vector<std::pair<std::string, std::string>>> {
    // Oldest first, with the ID settling equal times, so the limit cuts off the newest notices in
    // a repeatable way.
    auto st = conn.Query(
        "SELECT notification_id,reason FROM takeover_notifications WHERE owner_sid_digest=? AND expires_at>? ORDER BY "
        "created_at,notification_id LIMIT ?",
        encoding::ByteView(owner), now, static_cast<std::int64_t>(kPendingTakeoverLimit));
    if (!st) return Fail(Wrap(st.error(), "read pending takeover notifications: %w"));
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
      auto more = st->Step();
      if (!more) return Fail(Wrap(more.error(), "iterate pending takeover notifications: %w"));
      if (!*more) break;
      auto id = st->Column<std::string>(0);
      auto reason = st->Column<std::string>(1);
      if (!id || !reason) return Fail(Wrap(id ? reason.error() : id.error(), "scan pending takeover notification: %w"));
      out.emplace_back(std::move(*id), std::move(*reason));
    }
    return out;
  });
  if (!rows) return Fail(rows.error());
  std::vector<ipc::QueuedEvent> events;
  for (const auto& [id, reason] : *rows) {
    // The notification ID is the resource and the stored reason travels in ErrorCode. JobID stays
    // empty, since the job was another user's.
    events.push_back(ipc::QueuedEvent{
        .Type = ipc::EventTakeoverCompleted,
        .ResourceID = id,
        .CorrelationID = encoding::Bytes(correlationID.begin(), correlationID.end()),
        .Sequence = 0,
        .Payload = ipc::MarshalRoomSwitchEvent(
            ipc::RoomSwitchEvent{.JobID = "", .State = "TAKEOVER_COMPLETED", .Progress = 100, .ErrorCode = reason}),
    });
  }
  return events;
}

}  // namespace qb::desktop::service
