/*
 * Folds phase changes and counter edits into one progress sample, saves it as checkpoints and adds
 * up the time spent in each phase. update and markIrreversible take mu_ and meet in updateLocked,
 * which stamps, edits, throttles, validates and saves, in that order. The refresh thread started
 * by monitor calls update with an empty phase, so it publishes again whatever the run last set.
 * Its own state is under monitor_mu_, which it releases before calling update. stopMonitor, also
 * called by the destructor, joins that thread before the members it uses go away.
 */
#include "gamehost/data/deletion/directory_observer.h"

#include <array>
#include <chrono>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost::deletion {
namespace {

using namespace std::chrono_literals;

// Also the order of the summary's duration fields; time spent in a phase not listed here would be
// counted but not logged.
constexpr std::array<std::string_view, 9> kPhases = {
    "STOPPING_PROCESS", "CLEANING_RUNTIME", "ENUMERATING", "HASHING_BATCH", "DELETING_FILES",
    "COMMITTING_BATCH", "VERIFYING_ROOT",   "FINALIZING",  "RECOVERING"};

constexpr Duration kPublishInterval = 1s;
constexpr auto kRefreshInterval = 5s;

Time wholeMilliseconds(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

}  // namespace

// The other phases, HASHING_BATCH and RECOVERING among them, and an empty phase fall through to
// DELETING.
std::string_view directoryStageKey(std::string_view phase) {
  if (phase == "ENUMERATING") return "PREFLIGHTING";
  if (phase == "VERIFYING_ROOT" || phase == "FINALIZING") return "FINALIZING";
  if (phase == "STOPPING_PROCESS" || phase == "CLEANING_RUNTIME") return "STOPPING";
  return "DELETING";
}

directoryDeletionObserver::directoryDeletionObserver(Execution* execution, const Command& command,
                                                     const directoryDeletionRecord& record, const Clock& clock)
    : execution_(execution), command_(command), clock_(clock) {
  progress_.Version = 2;
  progress_.Attempt = record.Attempt;
  // A resumed run starts from the last checkpoint, so its percentage, irreversible flag and
  // observed time do not step back behind what was already saved.
  if (execution_ != nullptr) {
    if (std::optional<Checkpoint> prior = execution_->PriorCheckpoint(); prior) {
      highest_ = std::max<std::uint8_t>(1, prior->Progress);
      irreversible_ = prior->Irreversible;
      progress_.ObservedAt = prior->ReachedAt;
    }
  }
  // A zero total means nothing is enumerated yet; the totals then stay unset, and updateLocked
  // computes no fraction.
  if (record.TotalEntries != 0) {
    progress_.TotalEntries = record.TotalEntries;
    progress_.TotalBytes = record.TotalBytes;
    progress_.ScannedEntries = record.TotalEntries;
    progress_.CompletedEntries = record.Next;
    progress_.CompletedBytes = record.CompletedBytes;
    progress_.DurableBatchSequence = record.Sequence;
  }
}

directoryDeletionObserver::~directoryDeletionObserver() { (void)stopMonitor(); }

deletionwire::Progress directoryDeletionObserver::progress() const {
  sync::MutexLock lock(mu_);
  return progress_;
}

std::uint8_t directoryDeletionObserver::highest() const {
  sync::MutexLock lock(mu_);
  return highest_;
}

Error directoryDeletionObserver::update(const Context& ctx, std::string_view phase, bool force, const Change& change) {
  sync::MutexLock lock(mu_);
  return updateLocked(ctx, phase, force, change);
}

Error directoryDeletionObserver::updateLocked(const Context& ctx, std::string_view phase, bool force,
                                              const Change& change) {
  const Time now = clock_.Now();
  Time observed = wholeMilliseconds(now);
  // Adding 999999 ns before the floor rounds the issue time up: 10.0000002 s becomes 10.001 s,
  // never 10.000 s, which would lie before the command was issued.
  if (observed < command_.IssuedAt) observed = wholeMilliseconds(command_.IssuedAt + 999999ns);
  if (observed < progress_.ObservedAt) observed = progress_.ObservedAt;
  if (!phase.empty() && phase != progress_.Phase) {
    if (!progress_.Phase.empty()) durations_[progress_.Phase] += now - phase_started_;
    phase_started_ = now;
    progress_.Phase = std::string(phase);
    progress_.PhaseStartedAt = observed;
    force = true;
  }
  // Runs before the throttle, so counters from a skipped publish stay in the sample and go out
  // with the next one.
  if (change) change(progress_);
  progress_.ObservedAt = observed;
  if (!force && last_publish_ && now - *last_publish_ < kPublishInterval) return {};
  if (Error err = progress_.Validate(); err) return Errorf("%w: deletion progress: %v", ErrInvalidCommand, err);
  const std::string_view stage = directoryStageKey(progress_.Phase);
  // Maps the work done onto 10 to 90. With 5 of 10 entries and 25 of 100 bytes the fraction is
  // (0.5 + 0.25) / 2 = 0.375, which gives 10 + 30 = 40. The maximum keeps an earlier, higher
  // value.
  if (progress_.TotalEntries && *progress_.TotalEntries > 0) {
    double fraction = static_cast<double>(progress_.CompletedEntries) / static_cast<double>(*progress_.TotalEntries);
    if (progress_.TotalBytes && *progress_.TotalBytes > 0) {
      fraction = (fraction + static_cast<double>(progress_.CompletedBytes) / static_cast<double>(*progress_.TotalBytes)) / 2;
    }
    highest_ = std::max<std::uint8_t>(highest_, static_cast<std::uint8_t>(10 + static_cast<int>(80 * fraction)));
  }
  if (stage == "FINALIZING") highest_ = std::max<std::uint8_t>(highest_, 95);
  if (execution_ != nullptr) {
    const deletionwire::Progress copy = progress_;
    const std::string document = QB_TRY(deletionwire::MarshalJSON(copy));
    Checkpoint c;
    c.DeletionProgress = copy;
    c.StageKey = std::string(stage);
    c.Progress = highest_;
    c.Irreversible = irreversible_;
    // The digest covers the JSON of the same copy that is saved, so the two describe one sample.
    c.StateSHA256 = crypto::Sha256Sum(document);
    c.ReachedAt = copy.ObservedAt;
    QB_CHECK(execution_->SaveCheckpoint(ctx, c));
    metrics_.journalCommits.fetch_add(1);
  }
  // Reached only after a successful save; a failed one does not hold back the next attempt.
  last_publish_ = now;
  return {};
}

Error directoryDeletionObserver::markIrreversible(const Context& ctx) {
  sync::MutexLock lock(mu_);
  irreversible_ = true;
  // The flag must reach this checkpoint even when the phase is already
  // DELETING_FILES from the batch before.
  return updateLocked(ctx, "DELETING_FILES", true, nullptr);
}

Error directoryDeletionObserver::requireAuthority(const Context& ctx) {
  sync::MutexLock lock(mu_);
  if (execution_ == nullptr) return {};
  return execution_->RequireCurrentAuthority(ctx);
}

// Takes no lock here, because the controller's phase callback comes back through update, which
// locks mu_ itself.
Error directoryDeletionObserver::stopAndObserve(const Context& ctx, DirectoryDeletionController& controller,
                                                const InstanceDeletionIntent& intent) {
  QB_CHECK(update(ctx, "STOPPING_PROCESS", true));
  return controller.StopAndRevoke(ctx, intent,
                                  [&](std::string_view phase) { return update(ctx, phase, true); });
}

Context directoryDeletionObserver::monitor(const Context& ctx) {
  auto [bounded, cancel] = WithCancelCause(ctx);
  sync::MutexLock lock(monitor_mu_);
  cancel_monitor_ = cancel;
  monitor_started_ = true;
  monitor_thread_ = std::thread([this, bounded = bounded] {
    // Cancellation ends the wait at once instead of after up to 5 seconds. Notifying under
    // monitor_mu_ closes the gap between the waiter's check and its sleep.
    auto wake = AfterFunc(bounded, [this] {
      sync::MutexLock l(monitor_mu_);
      monitor_wake_.NotifyAll();
    });
    Error result;
    sync::UniqueLock l(monitor_mu_);
    for (;;) {
      monitor_wake_.WaitFor(l, kRefreshInterval, [&]() REQUIRES(monitor_mu_) { return monitor_stop_ || bounded.Err(); });
      if (monitor_stop_ || bounded.Err()) break;
      // Saving a checkpoint may take time, and stopMonitor needs this lock to raise its flag.
      l.Unlock();
      Error err = update(bounded, "", false);
      l.Lock();
      if (err) {
        result = err;
        break;
      }
    }
    monitor_err_ = result;
    monitor_done_ = true;
    // Copied under the lock but called after it is released, since the wake callback above takes
    // monitor_mu_ too.
    CancelCauseFunc cancel_work = cancel_monitor_;
    l.Unlock();
    // The run's work stops at its next check.
    if (result) cancel_work(result);
  });
  return bounded;
}

Error directoryDeletionObserver::stopMonitor() {
  std::thread thread;
  {
    sync::MutexLock lock(monitor_mu_);
    if (!monitor_started_) return {};
    monitor_stop_ = true;
    monitor_wake_.NotifyAll();
    thread = std::move(monitor_thread_);
  }
  // Joined without the lock, which the thread needs to leave its loop. On a second call the
  // moved-from thread is not joinable, and the stored result is returned.
  if (thread.joinable()) thread.join();
  sync::MutexLock lock(monitor_mu_);
  cancel_monitor_();
  return monitor_err_;
}

void directoryDeletionObserver::logSummary(const Context&, const Error& final_error) {
  const SafeLogger* logger = execution_ != nullptr ? execution_->Logger() : nullptr;
  if (logger == nullptr) return;
  sync::MutexLock lock(mu_);
  if (!progress_.Phase.empty()) {
    const Time now = clock_.Now();
    // Closes the phase still running; moving its start forward keeps a later call from counting
    // the same time twice.
    durations_[progress_.Phase] += now - phase_started_;
    phase_started_ = now;
  }
  std::vector<log::Attr> attrs;
  attrs.emplace_back("interrupted", log::Value(static_cast<bool>(final_error)));
  attrs.emplace_back("hash_bytes", log::Value(metrics_.hashBytes.load()));
  attrs.emplace_back("fs_sync_count", log::Value(metrics_.fsSyncs.load()));
  attrs.emplace_back("journal_commit_count", log::Value(metrics_.journalCommits.load()));
  attrs.emplace_back("completed_entries", log::Value(progress_.CompletedEntries));
  attrs.emplace_back("completed_bytes", log::Value(progress_.CompletedBytes));
  if (final_error) {
    attrs.emplace_back("blocked_reason", log::Value(progress_.BlockedReason));
    if (const fs::PathError* sys = As<fs::PathError>(final_error); sys != nullptr && sys->code != 0) {
      attrs.emplace_back("system_error_code", log::Value(static_cast<std::uint64_t>(sys->code)));
    }
  }
  // A phase that was not entered is logged as 0, so the duration fields are the same in each
  // summary.
  for (std::string_view phase : kPhases) {
    auto it = durations_.find(std::string(phase));
    const Duration spent = it == durations_.end() ? Duration{} : it->second;
    attrs.emplace_back(std::string(phase) + "_ms",
                       log::Value(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
  }
  logger->Summary("游戏实例目录删除执行汇总", "DIRECTORY_DELETION_EXECUTION", command_.HostID, command_.TargetID,
                  std::move(attrs));
}

}  // namespace qb::gamehost::deletion
