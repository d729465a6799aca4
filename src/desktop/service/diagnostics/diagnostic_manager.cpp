/*
 * Runs diagnostic jobs in the background, one thread per job, and records their state in the
 * database. A request goes through start, which takes a slot, registers and stores the job and
 * launches its thread; the thread runs the work and hands its outcome to finish, which stores the
 * end, frees the slot and publishes the terminal event. PendingEvents rebuilds terminal events
 * from the stored rows. Beside the jobs, a support mode raises the log level for a limited time
 * and audits each change. mutex_ guards the state that jobs, timers and callers share. Drain
 * closes the manager to new work, cancels what runs and waits for it to end.
 */
#include "desktop/service/diagnostics/diagnostic_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/chan/chan.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/sqlite/sqlite.h"
#include "base/uuid/uuid.h"
#include "platform/protected_folder.h"
#include "desktop/service/device/device_identity.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

const Error errDiagnosticDraining = Error::New("diagnostic manager is draining");

// The job types this manager owns; every other row of service_jobs belongs
// to another component.
constexpr const char* kDiagnosticJobTypes =
    "(job_type IN ('DIAGNOSTIC','DIAGNOSTIC_EXPORT') OR job_type GLOB 'REPAIR_*')";

// These texts go into service_jobs.state as well as into events, and some SQL below spells
// 'RUNNING' and 'FAILED' out as literals. Changing a constant alone would make new rows invisible
// to those statements.
constexpr const char* kStateRunning = "RUNNING";
constexpr const char* kStateSucceeded = "SUCCEEDED";
constexpr const char* kStateFailed = "FAILED";
constexpr const char* kStateCanceled = "CANCELED";
constexpr const char* kCodeOperationFailed = "DIAGNOSTIC_OPERATION_FAILED";
constexpr const char* kCodePersistFailed = "JOB_PERSIST_FAILED";

// Works on the text alone and never touches the disk: "/d/x/../temp/./diagnostics" becomes
// "/d/temp/diagnostics". A trailing separator is kept, which leaves the path with an empty last
// component.
std::string cleanPath(std::string_view path) { return stdfs::path(path).lexically_normal().string(); }

// Text made only of white space gives an empty string, which lets callers treat a blank setting as
// a missing one. Inner spaces stay: " a b " becomes "a b".
std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// The hex text of the owner's digest is what service_jobs.target_hash holds, and lookups by owner
// compare against it. Another encoding here would hide the rows already stored from their owners.
// The support mode audit stores the raw digest bytes instead.
std::string targetHash(const crypto::Sha256Digest& digest) { return encoding::HexEncode(encoding::ByteView(digest)); }

// A client operation identifier as stored: its UUID text, or a fresh random
// one when the request carried none.
Result<std::string> diagnosticOperationID(encoding::ByteView clientOperationID) {
  if (!clientOperationID.empty()) return uuidFromBytes(clientOperationID);
  uuid::UUID id = QB_TRY(uuid::NewV4());
  return id.String();
}

// Absent results and an empty list are stored differently, as null and [], though decodeResults
// turns both into an empty list.
Result<std::string> encodeResults(const std::optional<std::vector<std::string>>& results) {
  if (!results) return std::string("null");
  json::Writer w;
  w.BeginArray();
  for (const auto& line : *results) w.String(line);
  w.EndArray();
  return w.Finish();
}

// Result lines as stored: a JSON array of texts, or null for none.
Result<std::vector<std::string>> decodeResults(std::string_view text) {
  // One element of the wrong kind rejects the whole text: ["a",1] gives ErrWrongKind, not the
  // single line "a".
  json::Value doc = QB_TRY(json::Parse(text));
  std::vector<std::string> lines;
  if (doc.is_null()) return lines;
  if (!doc.is_array()) return Fail(json::ErrWrongKind);
  for (const auto& item : doc.array()) {
    if (!item.is_string()) return Fail(json::ErrWrongKind);
    lines.push_back(item.string_value());
  }
  return lines;
}

}  // namespace

// Builds the manager in a fixed order: folder handles first, then the removal of expired parts,
// then the rows of interrupted jobs, and the environment last. An early return drops the only
// shared_ptr, so the destructor has to cope with a manager at any of these stages. The shared_ptr
// is also what makes weak_from_this usable in SetSupportMode.
Result<std::shared_ptr<DiagnosticManager>> NewDiagnosticManager(storage::Store* database,
                                                                std::shared_ptr<DiagnosticNetwork> network,
                                                                std::string_view tempRoot, std::string_view logRoot,
                                                                const Clock& clock, DiagnosticManagerOptions options) {
  if (database == nullptr || !network || trimmed(tempRoot).empty() || trimmed(logRoot).empty()) {
    return Fail(Error::New("diagnostic database, network actor, temp root, and log root are required"));
  }
  // The constructor takes options by reference and moves the logger and log level out of it; the
  // component paths and control callbacks stay behind for storeEnvironment, further down.
  std::shared_ptr<DiagnosticManager> manager(
      new DiagnosticManager(*database, std::move(network), cleanPath(tempRoot), cleanPath(logRoot), clock, options));

  // The temp root is the folder two levels below the data root (temp, then
  // diagnostics). The data root is the service's configured folder; the two
  // below it are reached from its handle without following a link, and each
  // must be the service's own before anything is made, changed or handed
  // out there.
  const stdfs::path temp(manager->tempRoot_);
  // For "/d/temp/diagnostics" the anchor is "/d", and the loop below opens "temp" from it and then
  // "diagnostics" from "temp". Each handle replaces the one before, so the last one opened becomes
  // tempDir_.
  auto anchor = fs::Dir::Open(temp.parent_path().parent_path().string());
  if (!anchor) return Fail(Errorf("create diagnostic temp root: %w", anchor.error()));
  if (Error err = platform::CheckOwnFolder(*anchor, "data root")) {
    return Fail(Errorf("create diagnostic temp root: %w", err));
  }
  fs::Dir current = std::move(*anchor);
  for (const stdfs::path& leaf : {temp.parent_path().filename(), temp.filename()}) {
    auto name = fs::RelPath::Parse(leaf.string());
    if (!name) return Fail(Errorf("create diagnostic temp root: %w", name.error()));
    auto next = platform::OpenOwnFolder(current, *name, "diagnostic temp folder");
    if (!next) return Fail(Errorf("create diagnostic temp root: %w", next.error()));
    current = std::move(*next);
  }
  manager->tempDir_ = std::move(current);
  if (Error err = manager->cleanupExpiredParts()) return Fail(err);

  std::int64_t now = UnixMilli(clock.Now());
  // No job of this manager has started yet, so a diagnostic row still marked RUNNING was left by
  // an earlier run and has no thread behind it. This holds only while one manager at a time uses
  // the database. Setting finished_at makes such a job appear in PendingEvents as FAILED with
  // SERVICE_RESTARTED.
  Error err = database->DB.With([&](sqlite::Connection& conn) -> Error {
    return conn.Exec(std::string("UPDATE service_jobs SET state='FAILED',progress=100,error_id='SERVICE_RESTARTED',"
                                 "updated_at=?,finished_at=? WHERE state='RUNNING' AND ") +
                         kDiagnosticJobTypes,
                     now, now);
  });
  if (err) return Fail(Wrap(err, "fail interrupted diagnostic jobs: %w"));
  QB_CHECK(manager->storeEnvironment(options));
  return manager;
}

DiagnosticManager::DiagnosticManager(storage::Store& database, std::shared_ptr<DiagnosticNetwork> network,
                                     std::string tempRoot, std::string logRoot, const Clock& clock,
                                     DiagnosticManagerOptions& options)
    : database_(database),
      network_(std::move(network)),
      tempRoot_(std::move(tempRoot)),
      logRoot_(std::move(logRoot)),
      clock_(clock),
      events_(options.events),
      logger_(std::move(options.logger)),
      supportLogLevel_(std::move(options.logLevel)) {
  // The context of each job descends from this one, so a single lifecycleCancel_ reaches all of
  // them.
  auto [ctx, cancel] = WithCancelCause(Background());
  lifecycleContext_ = ctx;
  lifecycleCancel_ = cancel;
  // The default expiry: a one-shot timer of the manager's clock.
  schedule_ = [c = &clock](Duration delay, std::function<void()> callback) -> std::function<void()> {
    // std::function needs a copyable callable, so the timer is held through a shared_ptr. The
    // scheduler keeps a pointer to the clock, which must therefore outlive the manager.
    auto timer = std::make_shared<Timer>(c->AfterFunc(delay, std::move(callback)));
    return [timer] { timer->Stop(); };
  };
}

// Cancels the jobs and then waits for their threads, which use this manager through a plain
// pointer. The shared members are swapped out under the lock, but the stops and joins run without
// it: a thread still in finish needs mutex_ to end, and joining it with the lock held would wait
// forever.
DiagnosticManager::~DiagnosticManager() {
  lifecycleCancel_(ErrCanceled);
  std::vector<task> tasks;
  std::function<void()> stopSupportMode;
  std::vector<std::function<void()>> partRemovals;
  {
    sync::MutexLock lock(mutex_);
    tasks.swap(tasks_);
    stopSupportMode = std::move(supportModeStop_);
    partRemovals.swap(partRemovals_);
  }
  if (stopSupportMode) stopSupportMode();
  for (auto& stop : partRemovals) stop();
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Adds this start's recoveries to the stored total and reads the sum back: 7 stored and 2 reported
// gives 9. It runs as the last step of NewDiagnosticManager, so a start that fails earlier adds
// nothing.
Error DiagnosticManager::storeEnvironment(DiagnosticManagerOptions& options) {
  const std::int64_t recoveryCount = options.recoveryCount;
  if (recoveryCount > 0) {
    Error err = database_.DB.With([&](sqlite::Connection& conn) -> Error {
      return conn.Exec(
          "UPDATE service_diagnostic_state SET recovery_count=recovery_count+? WHERE singleton_id=1", recoveryCount);
    });
    if (err) return Wrap(err, "persist service recovery count: %w");
  }
  auto total = database_.DB.With([&](sqlite::Connection& conn) -> Result<std::int64_t> {
    return conn.QueryOne<std::int64_t>("SELECT recovery_count FROM service_diagnostic_state WHERE singleton_id=1");
  });
  if (!total) return Wrap(total.error(), "read service recovery count: %w");

  std::map<std::string, std::string> paths;
  for (const auto& [name, path] : options.componentPaths) {
    std::string n = trimmed(name);
    std::string p = trimmed(path);
    // An entry whose name or path is blank is skipped without an error. Names are compared after
    // trimming, so of "core" and " core " the one met later replaces the other.
    if (n.empty() || p.empty()) continue;
    paths[n] = cleanPath(p);
  }
  sync::MutexLock lock(mutex_);
  componentPaths_ = std::move(paths);
  controlProbe_ = std::move(options.controlProbe);
  controlState_ = std::move(options.controlState);
  recoveryCount_ = *total;
  return {};
}

// Takes effect from the next time localHealth reads the pointer. A job already using the old
// report holds its own reference, so replacing the report does not destroy it under that job.
void DiagnosticManager::SetHealthReport(std::shared_ptr<DiagnosticHealthReport> report) {
  sync::MutexLock lock(mutex_);
  health_ = std::move(report);
}

// ---- jobs

bool DiagnosticManager::takeSlot() {
  // The check and the increment share one lock, so two requests cannot both take the last slot. A
  // caller that gets true owes one decrement: start gives it back itself until the job is
  // registered, and finish does so afterwards.
  sync::MutexLock lock(mutex_);
  if (slots_ >= diagnosticJobSlots) return false;
  ++slots_;
  return true;
}

// Joins the threads whose job is over; without this they would pile up until Drain or destruction.
// The finished flag is set in the last locked section of finish, so each join waits only for a
// thread that is about to return. The partition keeps the unfinished tasks at the front and in
// order.
void DiagnosticManager::reapTasks() {
  std::vector<task> done;
  {
    sync::MutexLock lock(mutex_);
    auto split = std::stable_partition(tasks_.begin(), tasks_.end(), [](const task& t) { return !t.finished; });
    std::move(split, tasks_.end(), std::back_inserter(done));
    tasks_.erase(split, tasks_.end());
  }
  for (auto& t : done) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// A match needs the same operation ID, owner and job type, and a row that has not expired. The job
// may have ended long ago: its state is returned as stored, so a retry can be answered with
// SUCCEEDED or FAILED. A missing row is an empty optional, not an error.
Result<std::optional<ipcJob>> DiagnosticManager::existingJob(const Context& ctx, const std::string& clientOperationID,
                                                             const std::string& hash, const std::string& jobType) {
  std::int64_t now = UnixMilli(clock_.Now());
  return database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::optional<ipcJob>> {
    auto row = conn.QueryOne<std::string, std::string>(
        "SELECT job_id,state FROM service_jobs WHERE client_operation_id=? AND target_hash=? AND job_type=? AND "
        "expires_at>?",
        clientOperationID, hash, jobType, now);
    if (!row) {
      if (Is(row.error(), storage::ErrRecordNotFound)) return std::optional<ipcJob>();
      return Fail(row.error());
    }
    return std::optional<ipcJob>(ipcJob{.ID = std::get<0>(*row), .State = std::get<1>(*row)});
  });
}

Error DiagnosticManager::persistJob(const Context& ctx, const diagnosticJob& job, const std::string& jobType,
                                    const std::string& clientOperationID, Time startedAt) {
  // started_at and updated_at begin equal, and expires_at counts from the start of the job, not
  // from its end. Once it has passed, existingJob, Cancel and PendingEvents no longer find the
  // row.
  std::int64_t started = UnixMilli(startedAt);
  std::int64_t expires = UnixMilli(startedAt + diagnosticJobLifetime);
  return database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Error {
    return conn.Exec(
        "INSERT INTO service_jobs(job_id,job_type,target_hash,state,progress,client_operation_id,started_at,"
        "updated_at,expires_at) VALUES(?,?,?,'RUNNING',5,?,?,?,?)",
        job.jobID, jobType, targetHash(job.ownerDigest), clientOperationID, started, started, expires);
  });
}

// Answers as soon as the job is stored and its thread launched; the outcome arrives later as an
// event. An empty clientOperationID means no replay check, and a random ID is stored in its place.
Result<ipcJob> DiagnosticManager::start(const Context& ctx, std::string_view callerSID, const std::string& jobType,
                                        diagnosticWork work, encoding::ByteView clientOperationID,
                                        encoding::ByteView correlationID) {
  if (trimmedSID(callerSID).empty() || correlationID.size() != 16) return Fail(ErrIdentityAuthorization);
  std::string operationID = QB_TRY(diagnosticOperationID(clientOperationID));
  crypto::Sha256Digest owner = sidDigest(callerSID);

  // A retry of the same request is answered with the job it started, even
  // when both slots are taken.
  if (!clientOperationID.empty()) {
    auto existing = existingJob(ctx, operationID, targetHash(owner), jobType);
    if (!existing) return Fail(Wrap(existing.error(), "read idempotent diagnostic job: %w"));
    if (*existing) return **existing;
  }

  reapTasks();
  if (!takeSlot()) return Fail(ErrDiagnosticCapacity);

  auto job = std::make_shared<diagnosticJob>();
  {
    sync::MutexLock lock(mutex_);
    // The check shares a lock with the increment of workers_ below. Drain therefore either sees
    // this worker and waits for it, or has already set closed_ and the job is refused here.
    // Between takeSlot and this point the lock was free, so closed_ may have changed.
    if (closed_) {
      --slots_;
      return Fail(errDiagnosticDraining);
    }
    auto id = uuid::NewV4();
    if (!id) {
      --slots_;
      return Fail(id.error());
    }
    job->jobID = id->String();
    auto [jobContext, cancel] = WithCancelCause(lifecycleContext_);
    job->ctx = jobContext;
    job->cancel = cancel;
    job->ownerDigest = owner;
    job->correlationID.assign(correlationID.begin(), correlationID.end());
    jobs_[job->jobID] = job;
    // From here on the job must end through finish, which undoes the entry in jobs_, the slot and
    // this count. A return that skipped finish would lose a slot for good and keep Drain waiting.
    ++workers_;
  }

  if (Error err = persistJob(ctx, *job, jobType, operationID, clock_.Now())) {
    // The first failure is the one that says why (a full or read-only data
    // root): it is logged as it is, and the job, never stored, gets no
    // result row, whose foreign key would only fail again and hide it.
    log::Logger logger;
    {
      sync::MutexLock lock(mutex_);
      logger = logger_;
    }
    logger.Error("diagnostic job not stored; the request is refused",
                 {{"job_id", job->jobID}, {"job_type", jobType}, {"error", err}});
    finish(job, diagnosticResult{}, err, false);
    return Fail(Wrap(err, "persist diagnostic job: %w"));
  }

  publish(*job, ipc::DiagnosticEvent{
                    .Type = ipc::EventDiagnosticProgress, .JobID = job->jobID, .State = kStateRunning, .Progress = 5});

  {
    // The task is registered under the lock it takes last, so it is in
    // tasks_ before it can mark itself finished.
    sync::MutexLock lock(mutex_);
    tasks_.push_back(task{.job = job, .thread = std::thread([this, job, work = std::move(work)] {
                            diagnosticResult result;
                            Error err = work(*job, result);
                            finish(job, result, err);
                          })});
  }
  return ipcJob{.ID = job->jobID, .State = kStateRunning};
}

// Ends a job in one place, on its own thread or, when the row could not be stored, on the
// caller's. It must be called once per registered job, without mutex_ held. With stored false no
// row is touched, but the terminal event is still published.
void DiagnosticManager::finish(const std::shared_ptr<diagnosticJob>& job, const diagnosticResult& result, Error err,
                               bool stored) {
  // Work that returned successfully after a cancel still ends cancelled.
  if (!err) err = Cause(job->ctx);

  ipc::DiagnosticEvent event{.Type = ipc::EventJobTerminal, .JobID = job->jobID, .Progress = 100};
  if (!err) {
    event.State = kStateSucceeded;
  } else if (Is(err, ErrCanceled)) {
    event.State = kStateCanceled;
  } else {
    event.State = kStateFailed;
    event.ErrorCode = kCodeOperationFailed;
  }
  if (!result.PartPath.empty()) {
    event.PartPath = result.PartPath;
    event.SHA256 = result.SHA256;
    event.SizeBytes = result.SizeBytes;
    event.ExpiresAtUnixMilliseconds = result.ExpiresAtUnixMilliseconds;
  }
  if (result.Results) event.Results = *result.Results;

  // If the end cannot be stored, the event reports FAILED with JOB_PERSIST_FAILED whatever the
  // work returned, so that nobody is told of a success the database does not hold.
  if (Error notStored = stored ? updateJob(event, result) : Error(); notStored) {
    event.State = kStateFailed;
    event.ErrorCode = kCodePersistFailed;
    log::Logger logger;
    {
      sync::MutexLock lock(mutex_);
      logger = logger_;
    }
    logger.Error("诊断任务终态持久化失败",
                 {{"code", std::string(kCodePersistFailed)}, {"job_id", job->jobID}, {"error", notStored}});
  }
  // This has to come after the cause was read at the top: cancelling earlier would turn each
  // successful job into a cancelled one.
  job->cancel(ErrCanceled);  // releases the job context's place in the lifecycle context
  // The job leaves the running set before its end is published, so a
  // caller that reacts to the terminal event finds the stored state and a
  // free slot.
  {
    sync::MutexLock lock(mutex_);
    jobs_.erase(job->jobID);
    job->done.Close();
    --slots_;
  }
  publish(*job, event);

  // workers_ drops only after the event is out, whereas the slot was freed before it. Drain
  // therefore waits for the publishing too. When the row was never stored, no task exists and the
  // loop finds nothing.
  sync::MutexLock lock(mutex_);
  --workers_;
  for (auto& t : tasks_) {
    if (t.job == job) t.finished = true;
  }
  // start refuses jobs once closed_ is set, so the count can only fall from then on and reaches
  // zero once. The last worker out wakes Drain.
  if (closed_ && workers_ == 0) idle_.Close();
}

// Changes the job row and its result row in one transaction, so a reader never sees a finished job
// whose result is still to come. Each failure rolls back and joins the rollback's own error to the
// first one.
Error DiagnosticManager::updateJob(const ipc::DiagnosticEvent& event, const diagnosticResult& result) {
  auto results = encodeResults(result.Results);
  if (!results) return Wrap(results.error(), "encode diagnostic job results: %w");
  std::int64_t now = UnixMilli(clock_.Now());
  // A cancelled or drained job still stores its end.
  return database_.DB.With([&](sqlite::Connection& conn) -> Error {
    auto tx = conn.Begin();
    if (!tx) return Wrap(tx.error(), "begin diagnostic terminal update: %w");
    std::optional<std::string> code;
    if (!event.ErrorCode.empty()) code = event.ErrorCode;
    if (Error err = tx->Exec("UPDATE service_jobs SET state=?,progress=100,error_id=?,updated_at=?,finished_at=? "
                             "WHERE job_id=?",
                             event.State, code, now, now, event.JobID)) {
      return Join(Wrap(err, "persist diagnostic terminal: %w"), tx->Rollback());
    }
    // A job whose row is gone (or was never written) takes no result: the
    // result row's foreign key would fail and hide why.
    if (conn.Changes() != 1) {
      return Join(Errorf("persist diagnostic terminal: job %s is not stored", event.JobID), tx->Rollback());
    }
    bool part = !result.PartPath.empty();
    // Unset optionals are bound as NULL. A job without a part file thus stores NULL in all four
    // part columns and only its result lines.
    std::optional<std::string> path, sha;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> expires;
    if (part) {
      path = result.PartPath;
      sha = result.SHA256;
      size = result.SizeBytes;
      expires = result.ExpiresAtUnixMilliseconds;
    }
    if (Error err = tx->Exec("INSERT INTO diagnostic_job_results(job_id,part_path,part_sha256,part_size,"
                             "part_expires_at,results_json) VALUES(?,?,?,?,?,?) ON CONFLICT(job_id) DO UPDATE SET "
                             "part_path=excluded.part_path,part_sha256=excluded.part_sha256,"
                             "part_size=excluded.part_size,part_expires_at=excluded.part_expires_at,"
                             "results_json=excluded.results_json",
                             event.JobID, path, sha, size, expires, *results)) {
      return Join(Wrap(err, "persist diagnostic result metadata: %w"), tx->Rollback());
    }
    return tx->Commit();
  });
}

// Takes mutex_ just to copy the pointer and calls the publisher without it, so the publisher may
// call back into the manager. Callers must not hold mutex_ here. The publisher is not owned and
// has to outlive the jobs.
void DiagnosticManager::publish(const diagnosticJob& job, const ipc::DiagnosticEvent& event) {
  RoomEventPublisher* publisher = nullptr;
  {
    sync::MutexLock lock(mutex_);
    publisher = events_;
  }
  if (!publisher) return;
  ipc::DiagnosticEvent sent = event;
  if (sent.Type == 0) sent.Type = ipc::EventDiagnosticProgress;
  publisher->PublishRoomEvent(ipc::QueuedEvent{.Type = sent.Type,
                                               .ResourceID = job.jobID,
                                               .CorrelationID = job.correlationID,
                                               .Payload = ipc::MarshalDiagnosticEvent(sent)});
}

// Marks the point after which Cancel refuses the job. Cancel tests the flag and cancels under the
// same mutex, so exactly one side wins: either the cause is found here and the work must stop, or
// the flag is set first and Cancel answers ErrDiagnosticJobCommitted.
Error DiagnosticManager::commitJob(diagnosticJob& job) {
  sync::MutexLock lock(mutex_);
  if (Error cause = Cause(job.ctx)) return cause;
  job.committed.Of(mutex_) = true;
  return {};
}

Result<ipcJob> DiagnosticManager::Run(const Context& ctx, std::string_view callerSID,
                                      encoding::ByteView correlationID, const ipc::RunDiagnosticsRequest& request) {
  // The request is captured by value because the work runs after Run has returned. The plain this
  // is enough, since the destructor joins the thread.
  auto work = [this, request](diagnosticJob& job, diagnosticResult& result) -> Error {
    // The deadline sits on a child of the job's context. When it passes, job.ctx itself is not
    // cancelled, so finish does not mistake a timeout for a cancel.
    auto [deadlineContext, release] =
        WithDeadline(job.ctx, FromUnixMilli(request.DeadlineUnixMilliseconds), clock_);
    auto lines = network_->DiagnosticSummary(deadlineContext, request.Scope, request.TargetIDs);
    // Local health is added only for the scopes ALL and CONTROL, and only once the network summary
    // has succeeded. It shares the same deadline, which is why release comes after it.
    if (lines && (request.Scope == "ALL" || request.Scope == "CONTROL")) {
      lines = localHealth(deadlineContext, std::move(*lines));
    }
    release();
    if (!lines) return lines.error();
    result.Results = std::move(*lines);
    return {};
  };
  // A run is never replayed: each request starts a job of its own.
  return start(ctx, callerSID, "DIAGNOSTIC", std::move(work), {}, correlationID);
}

// Copies the pointer under the lock and builds the lines outside it, so a slow probe does not
// block other users of mutex_. Without a separate report the manager appends its own lines.
Result<std::vector<std::string>> DiagnosticManager::localHealth(const Context& ctx, std::vector<std::string> lines) {
  std::shared_ptr<DiagnosticHealthReport> health;
  {
    sync::MutexLock lock(mutex_);
    health = health_;
  }
  if (health) return health->AppendLocalHealth(ctx, std::move(lines));
  return appendLocalHealth(ctx, std::move(lines));
}

// Cancels a running job, or reports the stored state of one that has ended. Another owner's job
// gets the same ErrDiagnosticJobNotFound as an unknown ID, so the answer does not reveal that it
// exists.
Result<ipcJob> DiagnosticManager::Cancel(const Context& ctx, std::string_view callerSID, std::string_view jobID) {
  crypto::Sha256Digest owner = sidDigest(callerSID);
  {
    sync::MutexLock lock(mutex_);
    auto it = jobs_.find(std::string(jobID));
    if (it != jobs_.end()) {
      diagnosticJob& job = *it->second;
      if (job.ownerDigest != owner) return Fail(ErrDiagnosticJobNotFound);
      if (job.committed.Read(mutex_)) return Fail(ErrDiagnosticJobCommitted);
      job.cancel(ErrCanceled);
      // Cancelling is only a request at this point. The work has yet to notice it, so the answer
      // still says RUNNING and the final state comes with the terminal event.
      return ipcJob{.ID = job.jobID, .State = kStateRunning};
    }
  }
  // finish stores the end before it removes the job from jobs_, so an ended job missed above has
  // its final row by now. The query repeats the owner check through target_hash.
  std::int64_t now = UnixMilli(clock_.Now());
  auto row = database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::tuple<std::string, std::string>> {
    return conn.QueryOne<std::string, std::string>(
        std::string("SELECT job_id,state FROM service_jobs WHERE job_id=? AND target_hash=? AND expires_at>? AND ") +
            kDiagnosticJobTypes,
        jobID, targetHash(owner), now);
  });
  if (!row) {
    if (Is(row.error(), storage::ErrRecordNotFound)) return Fail(ErrDiagnosticJobNotFound);
    return Fail(Wrap(row.error(), "read terminal diagnostic job: %w"));
  }
  return ipcJob{.ID = std::get<0>(*row), .State = std::get<1>(*row)};
}

// ---- support mode

void DiagnosticManager::setSchedule(diagnosticScheduler schedule) {
  sync::MutexLock lock(mutex_);
  schedule_ = std::move(schedule);
}

Error DiagnosticManager::auditSupportMode(const Context& ctx, const crypto::Sha256Digest& digest,
                                          std::string_view action) {
  std::int64_t now = UnixMilli(clock_.Now());
  return database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Error {
    return conn.Exec("INSERT INTO support_mode_audit(action,sid_digest,occurred_at) VALUES(?,?,?)", action,
                     encoding::ByteView(digest), now);
  });
}

// Each call starts afresh: enabling again replaces the owner and restarts the full period, and
// disabling while already off still writes an audit row.
Error DiagnosticManager::SetSupportMode(const Context& ctx, std::string_view callerSID, bool enabled) {
  if (trimmedSID(callerSID).empty()) return ErrIdentityAuthorization;
  crypto::Sha256Digest digest = sidDigest(callerSID);
  // Held across the audit insert, so that changes are strictly ordered and
  // each row matches one change.
  sync::MutexLock lock(mutex_);
  if (closed_) return errDiagnosticDraining;
  // The audit row comes before the change. If the insert fails, the mode, its timer and the log
  // level stay as they were. mutex_ is held while the database is used, so a callback given to
  // With must not take mutex_ itself.
  if (Error err = auditSupportMode(ctx, digest, enabled ? "ENABLED" : "DISABLED")) return err;
  resetSupportModeLocked();
  if (enabled) {
    supportModeUntil_ = clock_.Now() + supportModePeriod;
    supportModeOwnerDigest_ = digest;
    std::weak_ptr<DiagnosticManager> self = weak_from_this();
    std::uint64_t generation = supportModeGeneration_;
    // The scheduler is called with mutex_ held, so it must not run the callback inline, as
    // expireSupportMode takes the same lock. The weak pointer lets the timer fire harmlessly after
    // the manager is gone.
    supportModeStop_ = schedule_(supportModePeriod, [self, generation] {
      if (auto manager = self.lock()) manager->expireSupportMode(generation);
    });
  }
  if (supportLogLevel_) supportLogLevel_->Set(enabled ? log::Level::Debug : log::Level::Info);
  return {};
}

void DiagnosticManager::expireSupportMode(std::uint64_t generation) {
  crypto::Sha256Digest owner;
  log::Logger logger;
  {
    sync::MutexLock lock(mutex_);
    // A timer that fires after a later change (or whose stop came too late)
    // does nothing.
    if (generation != supportModeGeneration_ || !supportModeUntil_) return;
    // The owner is copied before it is cleared because the audit row below needs it. That row is
    // written after unlocking, and a failure is only logged: the mode has ended by then either
    // way.
    owner = supportModeOwnerDigest_;
    supportModeUntil_.reset();
    supportModeOwnerDigest_ = {};
    supportModeStop_ = nullptr;
    if (supportLogLevel_) supportLogLevel_->Set(log::Level::Info);
    logger = logger_;
  }
  std::int64_t now = UnixMilli(clock_.Now());
  Error err = database_.DB.With(Background(), [&](sqlite::Connection& conn) -> Error {
    return conn.Exec("INSERT INTO support_mode_audit(action,sid_digest,occurred_at) VALUES('EXPIRED',?,?)",
                     encoding::ByteView(owner), now);
  });
  if (err) logger.Error("支持模式自动到期审计失败", {{"code", std::string("SUPPORT_MODE_AUDIT_FAILED")}, {"error", err}});
}

// Needs mutex_ held by the caller. The stop function runs under that lock, so it must not wait for
// a callback already in progress, which could itself be waiting for mutex_. Raising the generation
// disarms such a callback instead.
void DiagnosticManager::resetSupportModeLocked() {
  if (supportModeStop_) {
    supportModeStop_();
    supportModeStop_ = nullptr;
  }
  ++supportModeGeneration_;
  supportModeUntil_.reset();
  supportModeOwnerDigest_ = {};
}

std::optional<Time> DiagnosticManager::SupportModeUntil() {
  sync::MutexLock lock(mutex_);
  // Compares with the clock as well, so a period that is over is not reported even when its timer
  // has yet to fire.
  if (supportModeUntil_ && *supportModeUntil_ > clock_.Now()) return supportModeUntil_;
  return std::nullopt;
}

// Rebuilds the terminal events of the caller's finished, unexpired jobs, newest first and up to a
// fixed limit. They carry the correlation ID of this request, not that of the request that started
// the job. One unreadable row fails the whole call.
Result<std::vector<ipc::QueuedEvent>> DiagnosticManager::PendingEvents(const Context& ctx, std::string_view callerSID,
                                                                        encoding::ByteView correlationID) {
  if (correlationID.size() != 16) return Fail(ErrIdentityAuthorization);
  Time now = clock_.Now();
  std::string hash = targetHash(sidDigest(callerSID));

  auto rows = database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<ipc::DiagnosticEvent>> {
    auto st = conn.Query(
        std::string("SELECT j.job_id,j.state,COALESCE(j.error_id,''),r.part_path,r.part_sha256,r.part_size,"
                    "r.part_expires_at,COALESCE(r.results_json,'[]') FROM service_jobs j "
                    "LEFT JOIN diagnostic_job_results r ON r.job_id=j.job_id "
                    "WHERE j.target_hash=? AND j.finished_at IS NOT NULL AND j.expires_at>? AND ") +
            "(j.job_type IN ('DIAGNOSTIC','DIAGNOSTIC_EXPORT') OR j.job_type GLOB 'REPAIR_*') "
            "ORDER BY j.finished_at DESC LIMIT ?",
        hash, UnixMilli(now), maximumPendingDiagnosticEvents);
    if (!st) return Fail(Wrap(st.error(), "read pending diagnostic events: %w"));
    std::vector<ipc::DiagnosticEvent> events;
    while (true) {
      auto more = st->Step();
      if (!more) return Fail(Wrap(more.error(), "iterate pending diagnostic events: %w"));
      if (!*more) break;
      // The result columns are optional because of the LEFT JOIN: a job ended by a service restart
      // may have no result row. Its lines then read as '[]' and its part fields as empty.
      auto values = st->Read<std::string, std::string, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>,
                             std::string>();
      if (!values) return Fail(Wrap(values.error(), "scan pending diagnostic event: %w"));
      auto& [jobID, state, code, path, sha, size, expires, resultsJSON] = *values;
      auto lines = decodeResults(resultsJSON);
      if (!lines) return Fail(Wrap(lines.error(), "decode pending diagnostic results: %w"));
      ipc::DiagnosticEvent event{.Type = ipc::EventJobTerminal,
                                 .JobID = jobID,
                                 .State = state,
                                 .Progress = 100,
                                 .ErrorCode = code,
                                 .Results = std::move(*lines)};
      event.PartPath = path.value_or("");
      event.SHA256 = sha.value_or("");
      // A negative size becomes 0 before the cast; -1 would otherwise turn into
      // 18446744073709551615.
      event.SizeBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, size.value_or(0)));
      event.ExpiresAtUnixMilliseconds = expires.value_or(0);
      events.push_back(std::move(event));
    }
    return events;
  });
  if (!rows) return Fail(rows.error());

  // Looked up beneath the temp folder held since the start, never through
  // the path again: a part outside it is not one the service made.
  auto partPresent = [&](const std::string& path) {
    const stdfs::path part(path);
    // With the root "/d/temp/diagnostics", a part "/d/temp/diagnostics/a.zip" is looked up as
    // "a.zip" in the held folder, while "/d/temp/other/a.zip" is refused. The comparison is
    // textual, so stored part paths must use the same normalised root.
    if (part.parent_path().string() != tempRoot_) return false;
    Result<fs::RelPath> leaf = fs::RelPath::Parse(part.filename().string());
    return leaf && static_cast<bool>(tempDir_.Lstat(*leaf));
  };
  std::vector<ipc::QueuedEvent> queued;
  queued.reserve(rows->size());
  for (auto& event : *rows) {
    // A part that expired or was removed is no longer offered.
    bool gone = event.PartPath.empty() || event.ExpiresAtUnixMilliseconds <= UnixMilli(now) ||
                !partPresent(event.PartPath);
    // Only the part fields are cleared. The event still goes out with its state, error code and
    // result lines, so the caller learns how the job ended.
    if (gone) {
      event.PartPath.clear();
      event.SHA256.clear();
      event.SizeBytes = 0;
      event.ExpiresAtUnixMilliseconds = 0;
    }
    queued.push_back(ipc::QueuedEvent{.Type = ipc::EventJobTerminal,
                                      .ResourceID = event.JobID,
                                      .CorrelationID = encoding::Bytes(correlationID.begin(), correlationID.end()),
                                      .Payload = ipc::MarshalDiagnosticEvent(event)});
  }
  return queued;
}

// May be called again: the closing steps run once, and each later call just waits for the same
// signal. If ctx ends first its cause is returned, while the jobs stay cancelled and their threads
// are joined by a later Drain or the destructor.
Error DiagnosticManager::Drain(const Context& ctx) {
  sync::Signal idle;
  {
    sync::MutexLock lock(mutex_);
    if (!closed_) {
      closed_ = true;
      lifecycleCancel_(ErrCanceled);
      resetSupportModeLocked();  // no audit row: the service is stopping
      if (supportLogLevel_) supportLogLevel_->Set(log::Level::Info);
      // With no worker left, no finish will come to close the signal, so it is closed here.
      if (workers_ == 0) idle_.Close();
    }
    idle = idle_;
  }
  bool ended = false;
  chan::Select(sync::SignalCase(idle), DoneCase(ctx, [&] { ended = true; }));
  // Both cases may be ready at once and Select may pick the context. The signal is checked again
  // so that a drain that did complete is not reported as a failure.
  if (ended && !idle.Closed()) return Cause(ctx);
  reapTasks();
  return cleanupExpiredParts();
}

}  // namespace qb::desktop::service
