// DiagnosticManager: the service's diagnostic work for the desktop
// application, run as persistent jobs owned by the local user that started
// them. Every job is a row of service_jobs with its outcome in
// diagnostic_job_results, runs on a thread of its own (at most two at once),
// reports a progress event when it starts and a terminal event when it ends,
// and is failed with SERVICE_RESTARTED at the next start when a stop
// interrupted it. The manager also holds support mode and builds the
// service's local health lines.
//
//   auto manager = QB_TRY(NewDiagnosticManager(store.get(), network, tempRoot, logRoot, clock,
//                                              {.logger = logger, .logLevel = level, .events = publisher}));
//   ipcJob job = QB_TRY(manager->Run(ctx, callerSID, correlationID, request));
//   ...
//   QB_CHECK(manager->Drain(stopContext));
//
// Safe for use from any thread. The network role, the health report, the
// control probe and the publisher are called without the manager's lock;
// only a support-mode change holds it across its audit insert, so that the
// changes and their rows stay in one order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/messages_diagnostics.h"
#include "desktop/service/ipcendpoint/local_socket_ipc.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/stateactor/network_roles.h"
#include "desktop/storage/store.h"

namespace qb::archive {
class ZipWriter;
}

namespace qb::desktop::service {

// The service's own health lines, added to the network summary of a
// diagnostic job of scope "ALL" or "CONTROL". The manager builds them itself
// (appendLocalHealth) unless it is given another report.
class DiagnosticHealthReport {
 public:
  virtual ~DiagnosticHealthReport() = default;
  // lines plus the health lines, all sorted in byte order; all or nothing.
  virtual Result<std::vector<std::string>> AppendLocalHealth(const Context& ctx,
                                                             std::vector<std::string> lines) = 0;
};

// How long a job stays visible to lookups and retries.
inline constexpr Duration diagnosticJobLifetime = std::chrono::hours(24);
inline constexpr int diagnosticJobSlots = 2;
inline constexpr int maximumPendingDiagnosticEvents = 64;

// The clock difference the control probe measured, or its failure.
using DiagnosticControlProbe = std::function<Result<Duration>(const Context&)>;
using DiagnosticControlState = std::function<std::string()>;

// What a job's work produced: result lines, or a built diagnostic part.
struct diagnosticResult {
  std::optional<std::vector<std::string>> Results;  // absent: stored as JSON null
  std::string PartPath;
  std::string SHA256;
  std::uint64_t SizeBytes = 0;
  std::int64_t ExpiresAtUnixMilliseconds = 0;
};

// One running job.
struct diagnosticJob {
  std::string jobID;
  crypto::Sha256Digest ownerDigest{};
  encoding::Bytes correlationID;
  CancelCauseFunc cancel;
  Context ctx;
  sync::Signal done;
  sync::Guarded<bool> committed;  // the manager's mutex_
};

// A job's work: fills the result and returns its failure.
using diagnosticWork = std::function<Error(diagnosticJob& job, diagnosticResult& result)>;

// Bounds of the health report's file work.
inline constexpr std::uint64_t maximumServiceLogBytes = 209'715'200;
inline constexpr std::uint64_t maximumDiagnosticTempBytes = 52'428'800;
inline constexpr std::uint64_t maximumComponentHashBytes = 268'435'456;
// Clock differences up to this count as synchronised.
inline constexpr Duration maximumClockSkew = std::chrono::seconds(300);

// Bytes of the files under root (links counted as links, never followed); the
// walk stops once the total passes maximum, so the result may exceed it by
// the last file's size. A missing root, or an entry that vanishes, counts 0.
Result<std::uint64_t> directoryBytes(const std::string& root, std::uint64_t maximum);

struct boundedFileHash {
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t size = 0;
};
// SHA-256 of a file of at most maximum bytes; a missing file is fs::ErrNotFound
// and a larger one "component exceeds diagnostic hash limit".
Result<boundedFileHash> hashBoundedFile(const std::string& path, std::uint64_t maximum);

// Runs the callback once after the delay; the returned function stops it.
using diagnosticScheduler = std::function<std::function<void()>(Duration, std::function<void()>)>;

// How long support mode stays on once enabled.
inline constexpr Duration supportModePeriod = std::chrono::minutes(30);

// Diagnostic parts: how long one stays, how far back its logs go, the
// largest service log it takes and the budget of the network log export.
inline constexpr Duration diagnosticPartLifetime = std::chrono::minutes(10);
inline constexpr Duration diagnosticLogLookBack = std::chrono::hours(24);
inline constexpr std::uint64_t maximumSelectedServiceLogBytes = 52'428'800;
inline constexpr std::int64_t networkLogExportBudget = 8'388'608;
inline const Error ErrDiagnosticPartTooLarge = Error::New("diagnostic part exceeds byte limit");

// Repairs: retention of relay metrics and of service log files.
inline constexpr Duration diagnosticRetention = std::chrono::hours(24 * 30);

// What the network log export wrote.
struct networkLogFigures {
  std::uint64_t written = 0;
  std::int64_t dropped = 0;
  bool truncated = false;
};

// One network log file's lines rebuilt for export within budget: the
// accepted lines, the lines dropped, and whether the budget ran out.
struct networkLogLines {
  std::string text;
  std::int64_t dropped = 0;
  bool truncated = false;
};
networkLogLines appendNetworkLogLines(std::string_view data, std::int64_t budget);

// Adds one Deflate entry without a modification time; backslashes in the
// name become forward slashes.
Error writeDiagnosticEntry(archive::ZipWriter& archive, std::string name, std::string_view bytes);

// What the manager logs to, publishes to and describes; each has the
// default said.
struct DiagnosticManagerOptions {
  // The discarding logger (the default) writes no record.
  log::Logger logger;
  // The service log's level, which support mode switches; none: support
  // mode switches no level.
  std::shared_ptr<log::LevelVar> logLevel;
  // Where job events go; none drops them. Not owned: it outlives the
  // manager's jobs (the service's owner drains the manager first).
  RoomEventPublisher* events = nullptr;
  // Inputs of the health lines: the components' paths by name (an entry
  // with a blank name or path is dropped), the control probe and the control
  // state (none: "unconfigured"), and this start's database recoveries (0 or
  // 1), added to the stored total when the manager is made.
  std::map<std::string, std::string> componentPaths;
  DiagnosticControlProbe controlProbe;
  DiagnosticControlState controlState;
  std::int64_t recoveryCount = 0;
};

class DiagnosticManager final : public IPCDiagnostics,
                                public DiagnosticDrain,
                                public std::enable_shared_from_this<DiagnosticManager> {
 public:
  DiagnosticManager(const DiagnosticManager&) = delete;
  DiagnosticManager& operator=(const DiagnosticManager&) = delete;
  // Cancels what still runs and joins every job thread.
  ~DiagnosticManager() override;

  // Replaces the manager's own health lines (tests give a fixed report).
  void SetHealthReport(std::shared_ptr<DiagnosticHealthReport> report);

  Result<ipcJob> Run(const Context& ctx, std::string_view callerSID, encoding::ByteView correlationID,
                     const ipc::RunDiagnosticsRequest& request) override;
  Result<ipcJob> Cancel(const Context& ctx, std::string_view callerSID, std::string_view jobID) override;
  Result<ipcJob> Repair(const Context& ctx, std::string_view callerSID, std::string_view scope, bool confirmed,
                        encoding::ByteView clientOperationID, encoding::ByteView correlationID) override;
  Result<ipcJob> BuildPart(const Context& ctx, std::string_view callerSID, encoding::ByteView clientOperationID,
                           const ipc::BuildServiceDiagnosticPartRequest& request,
                           encoding::ByteView correlationID) override;
  // Support mode: for 30 minutes from the latest enable the service log
  // records at the debug level. Every change is audited in
  // support_mode_audit with the digest of the SID that made it ("ENABLED",
  // "DISABLED", or "EXPIRED" for the end of the period); any signed-in caller
  // may switch it. It lives in memory only and ends with Drain.
  Error SetSupportMode(const Context& ctx, std::string_view callerSID, bool enabled) override;
  // None when support mode is off or its period has passed.
  std::optional<Time> SupportModeUntil() override;
  Result<std::vector<ipc::QueuedEvent>> PendingEvents(const Context& ctx, std::string_view callerSID,
                                                      encoding::ByteView correlationID) override;

  // The first call refuses new jobs for good and cancels every job; every
  // call waits until all job threads have ended or ctx ends (its cause).
  Error Drain(const Context& ctx) override;

  // Starts a job of any type; what Run (and the part and repair jobs) use.
  Result<ipcJob> start(const Context& ctx, std::string_view callerSID, const std::string& jobType,
                       diagnosticWork work, encoding::ByteView clientOperationID, encoding::ByteView correlationID);
  // The point after which the job may no longer be cancelled: fails with the
  // job context's cause when it was cancelled first.
  Error commitJob(diagnosticJob& job);
  // Replaces the timer that ends support mode (tests hold its callbacks).
  void setSchedule(diagnosticScheduler schedule);

  // The service's own condition as name=value lines (health of the database
  // and clock, the control connection, support mode, disk use), added to
  // lines and all sorted in byte order; all or nothing.
  Result<std::vector<std::string>> appendLocalHealth(const Context& ctx, std::vector<std::string> lines);
  // The built-in network core and, per configured component in name order,
  // its SHA-256 and size, "<name>=present" for a character device, or
  // "<name>=missing".
  Result<std::vector<std::string>> componentSummaries(const Context& ctx);
  // Counts of unexpired jobs of every component by type and state, or
  // "recent_jobs=none".
  Result<std::vector<std::string>> jobSummaries(const Context& ctx);

  // The health report's lines added to lines: the manager's own, or the
  // report it was given.
  Result<std::vector<std::string>> localHealth(const Context& ctx, std::vector<std::string> lines);

  // ---- diagnostic parts

  // The work of a part job: the zip archive in tempRoot, readable by the
  // caller only, removed again on failure and 10 minutes after success.
  Error buildPart(diagnosticJob& job, const std::string& callerSID,
                  const ipc::BuildServiceDiagnosticPartRequest& request, diagnosticResult& result);
  // The service logs of logRoot modified since start, redacted record by
  // record, in name order.
  Error writeRecentLogs(const Context& ctx, archive::ZipWriter& archive, Time start);
  // The network event log files rebuilt for export, newest first, within
  // one budget; unreadable files are skipped. The figures so far come with
  // a failure too.
  Error writeNetworkLogs(const Context& ctx, archive::ZipWriter& archive, networkLogFigures& figures);
  // Removes parts in tempRoot older than their lifetime.
  Error cleanupExpiredParts();

  // ---- local repairs

  // Deletes expired jobs, old relay metrics, expired snapshots that are not
  // active and expired takeover notifications, in one transaction.
  Error repairCache(const Context& ctx);
  // Removes service logs older than 30 days and writes log-index.json of
  // the rest; then removes expired parts.
  Error repairLogIndex(const Context& ctx);

 private:
  friend Result<std::shared_ptr<DiagnosticManager>> NewDiagnosticManager(storage::Store*,
                                                                         std::shared_ptr<DiagnosticNetwork>,
                                                                         std::string_view, std::string_view,
                                                                         const Clock&, DiagnosticManagerOptions);
  DiagnosticManager(storage::Store& database, std::shared_ptr<DiagnosticNetwork> network, std::string tempRoot,
                    std::string logRoot, const Clock& clock, DiagnosticManagerOptions& options);
  // The health lines' inputs of the options, the recovery count stored.
  Error storeEnvironment(DiagnosticManagerOptions& options);

  struct task {
    std::shared_ptr<diagnosticJob> job;
    std::thread thread;
    bool finished = false;  // the thread has nothing left to do but return
  };

  Result<std::optional<ipcJob>> existingJob(const Context& ctx, const std::string& clientOperationID,
                                            const std::string& targetHash, const std::string& jobType);
  Error persistJob(const Context& ctx, const diagnosticJob& job, const std::string& jobType,
                   const std::string& clientOperationID, Time startedAt);
  // Ends the job: stores its end (unless its row was never stored, when
  // there is nothing to give a result to), frees its slot and publishes it.
  void finish(const std::shared_ptr<diagnosticJob>& job, const diagnosticResult& result, Error err,
              bool stored = true);
  Error updateJob(const ipc::DiagnosticEvent& event, const diagnosticResult& result);
  void publish(const diagnosticJob& job, const ipc::DiagnosticEvent& event);
  bool takeSlot();
  // Joins the threads of finished jobs; the caller holds no lock.
  void reapTasks();
  Error auditSupportMode(const Context& ctx, const crypto::Sha256Digest& digest, std::string_view action);
  void expireSupportMode(std::uint64_t generation);
  // Stops the expiry, makes a pending one stale and clears the period; the
  // caller sets the level.
  void resetSupportModeLocked() REQUIRES(mutex_);

  storage::Store& database_;
  std::shared_ptr<DiagnosticNetwork> network_;
  std::string tempRoot_;
  // tempRoot_ as NewDiagnosticManager opened and checked it: every part is
  // made, handed out and removed through this handle.
  fs::Dir tempDir_;
  std::string logRoot_;
  const Clock& clock_;
  Context lifecycleContext_;
  CancelCauseFunc lifecycleCancel_;

  sync::Mutex mutex_;
  RoomEventPublisher* const events_ GUARDED_BY(mutex_);
  std::shared_ptr<DiagnosticHealthReport> health_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<diagnosticJob>> jobs_ GUARDED_BY(mutex_);
  std::vector<task> tasks_ GUARDED_BY(mutex_);
  int slots_ GUARDED_BY(mutex_) = 0;
  std::int64_t workers_ GUARDED_BY(mutex_) = 0;
  sync::Signal idle_;                                           // closed once closed_ and no workers
  bool closed_ GUARDED_BY(mutex_) = false;
  const log::Logger logger_;
  const std::shared_ptr<log::LevelVar> supportLogLevel_;
  std::map<std::string, std::string> componentPaths_ GUARDED_BY(mutex_);
  DiagnosticControlProbe controlProbe_ GUARDED_BY(mutex_);
  DiagnosticControlState controlState_ GUARDED_BY(mutex_);
  std::int64_t recoveryCount_ GUARDED_BY(mutex_) = 0;
  std::optional<Time> supportModeUntil_ GUARDED_BY(mutex_);  // none when off
  crypto::Sha256Digest supportModeOwnerDigest_ GUARDED_BY(mutex_){};
  std::function<void()> supportModeStop_ GUARDED_BY(mutex_);
  std::uint64_t supportModeGeneration_ GUARDED_BY(mutex_) = 0;
  std::vector<std::function<void()>> partRemovals_ GUARDED_BY(mutex_);  // stops of the part timers
  diagnosticScheduler schedule_ GUARDED_BY(mutex_);
};

// Fails jobs a stop interrupted. Refuses a missing database or network role
// and blank roots with "diagnostic database, network actor, temp root, and
// log root are required".
Result<std::shared_ptr<DiagnosticManager>> NewDiagnosticManager(storage::Store* database,
                                                                std::shared_ptr<DiagnosticNetwork> network,
                                                                std::string_view tempRoot, std::string_view logRoot,
                                                                const Clock& clock,
                                                                DiagnosticManagerOptions options = {});

}  // namespace qb::desktop::service
