/*
 * Gathers step times and work counts under one mutex while a background thread logs them at
 * intervals, and writes a summary at the end. Start launches that thread, the working code then
 * reports through step, work, totals and observeHash, and close stops the thread before it logs
 * the summary. Steps and local activity are also passed on to the run's deploymentClock if there
 * is one. Hash progress takes a separate path: observeHash turns it into journal checkpoints
 * without touching the mutex.
 */
#include "gamehost/deploy/deployment/deployment_local_progress.h"

#include <algorithm>
#include <vector>

#include "base/crypto/sha256.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/deploy/deployment/localactivity.h"

namespace qb::gamehost::deployment {

namespace {

// Drops the fraction, so 1.9 s gives 1, and turns a negative span into 0.
std::int64_t wholeSeconds(Duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::unique_ptr<deploymentLocalProgress> deploymentLocalProgress::Start(const Context& ctx,
                                                                        deploymentLocalProgressOptions options,
                                                                        deploymentClock* clock, std::string stage,
                                                                        const GameDeploymentRecord& record) {
  // Must come before construction, because the constructor already reads the clock for startedAt_.
  RequiredClock(options.clock, "deployment local progress");
  std::unique_ptr<deploymentLocalProgress> p(
      new deploymentLocalProgress(ctx, std::move(options), clock, std::move(stage), record));
  // The thread keeps this plain pointer. That holds because the object lives on the heap and its
  // destructor joins the thread before any member goes away.
  deploymentLocalProgress* self = p.get();
  p->logging_ = std::thread([self] {
    sync::UniqueLock lock(self->mu_);
    for (;;) {
      // True means stop_ was set and the thread ends; false means a full interval passed and a
      // line is due.
      if (self->wake_.WaitFor(lock, self->options_.logInterval, [self]() REQUIRES(self->mu_) { return self->stop_; })) return;
      // A cancelled context ends the periodic lines only; close still writes the summary.
      if (self->ctx_.Err()) return;
      // logSnapshot locks mu_ itself, so calling it with the lock held would deadlock.
      lock.Unlock();
      self->logSnapshot();
      lock.Lock();
    }
  });
  return p;
}

deploymentLocalProgress::deploymentLocalProgress(const Context& ctx, deploymentLocalProgressOptions options,
                                                 deploymentClock* clock, std::string stage,
                                                 const GameDeploymentRecord& record)
    : options_(std::move(options)), ctx_(ctx), clock_(clock), record_(record), stage_(std::move(stage)) {
  startedAt_ = now();
}

// Covers a record dropped without close: the thread is stopped and joined, but no summary is
// written. After close there is nothing left to join.
deploymentLocalProgress::~deploymentLocalProgress() {
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  if (logging_.joinable()) logging_.join();
}

Time deploymentLocalProgress::now() const {
  return options_.clock->Now();
}

void deploymentLocalProgress::step(std::string_view name, bool completed) {
  {
    sync::MutexLock lock(mu_);
    const std::string key(name);
    if (!completed) {
      starts_[key] = now();
      // The counters in progress lines restart with the step; entries_ and bytes_ keep running for
      // the summary. Totals must therefore be reported after the step starts, or they are wiped
      // here.
      entriesDone_ = bytesDone_ = totalEntries_ = totalBytes_ = 0;
    } else if (auto it = starts_.find(key); it != starts_.end()) {
      // Adds up, so a step run twice for 2 s and 3 s shows 5 s. A completion with no matching
      // start is ignored.
      durations_[key] += now() - it->second;
      starts_.erase(it);
    }
  }
  // Called after mu_ is released, so the two objects' locks are not nested. logSnapshot keeps to
  // this by reading the clock before it locks.
  if (clock_ != nullptr) clock_->step(name, completed);
}

void deploymentLocalProgress::work(std::int64_t entries, std::int64_t bytes) {
  sync::MutexLock lock(mu_);
  entriesDone_ += entries;
  entries_ += entries;
  bytesDone_ += bytes;
  bytes_ += bytes;
}

void deploymentLocalProgress::totals(std::int64_t entries, std::int64_t bytes, int workers) {
  sync::MutexLock lock(mu_);
  totalEntries_ = entries;
  totalBytes_ = bytes;
  workers_ = workers;
}

void deploymentLocalProgress::setProofMode(std::string_view mode) {
  sync::MutexLock lock(mu_);
  proofMode_ = std::string(mode);
}

void deploymentLocalProgress::setACLMode(std::string_view mode) {
  sync::MutexLock lock(mu_);
  aclMode_ = std::string(mode);
}

Error deploymentLocalProgress::run(std::string_view name, const std::function<Error()>& work) {
  step(name, false);
  // On failure the step stays in starts_, and close then counts its time up to the end.
  if (Error err = work()) return err;
  step(name, true);
  return {};
}

Context deploymentLocalProgress::platformContext(const Context& ctx) {
  // The reporter holds a plain pointer to this object, so the returned context must not report
  // after the record is destroyed.
  return localactivity::WithReporter(ctx, [this] {
    if (clock_ != nullptr) clock_->localActivity();
    work(1, 0);
  });
}

Error deploymentLocalProgress::observeHash(std::int64_t hashed, std::int64_t total) {
  if (total <= 0) return {};
  const double share = std::min(1.0, static_cast<double>(hashed) / static_cast<double>(total));
  // The cast drops the fraction: 25 of 100 gives 71, 49 gives 1.96 and so still 71, and 100 gives
  // 74. Hashing past the total stays at 74.
  const auto value = static_cast<std::uint8_t>(70 + static_cast<int>(4.0 * share));
  // Calls that bring no new percent end here without reading the journal. As the field starts at
  // 70, a checkpoint of 70 is not written.
  if (value <= checkpointProgress_ || options_.journal == nullptr) return {};
  Result<JournalRecord> command = ::qb::gamehost::Record(*options_.journal, ctx_, record_.OperationID);
  if (!command) return stepError("save_deployment_checkpoint", command.error());
  // Returned without the step wrapper, so callers can recognise it and stop hashing.
  if (command->Result) return ErrCommandTerminal;
  // The journal may already be further on, for instance after a restart. Its value is adopted, so
  // progress does not go back and lower values skip the journal from now on.
  if (command->Checkpoint && command->Checkpoint->Progress >= value) {
    checkpointProgress_ = command->Checkpoint->Progress;
    return {};
  }
  Checkpoint cp;
  cp.StageKey = "VERIFYING";
  cp.Progress = value;
  // Taken from the copy made at Start; an activation recorded later does not show here.
  cp.Irreversible = record_.Activated;
  cp.StateSHA256 = crypto::Sha256Sum(record_.OperationID + ":VERIFYING:" + std::to_string(value));
  cp.ReachedAt = deploymentProgressTime(command->Checkpoint, now(), command->Command);
  if (Error err = SaveCheckpoint(*options_.journal, ctx_, record_.OperationID, cp)) {
    return stepError("save_deployment_checkpoint", err);
  }
  // Set only after the save succeeds, so a failed save is tried again on the next call.
  checkpointProgress_ = value;
  return {};
}

void deploymentLocalProgress::logSnapshot() {
  if (!options_.logger.Enabled(log::Level::Info)) return;
  // Without a run clock the line shows an empty step and zero seconds since activity.
  std::pair<std::string, Duration> clock =
      clock_ != nullptr ? clock_->snapshot() : std::pair<std::string, Duration>{"", Duration{}};
  sync::MutexLock lock(mu_);
  options_.logger.Info(kLocalProgressMessage, {{"component", "gamehost_execution"},
                                               {"event_name", "game_deployment_local_progress"},
                                               {"stage", stage_},
                                               {"step", clock.first},
                                               {"entries_done", entriesDone_},
                                               {"bytes_done", bytesDone_},
                                               {"total_entries", totalEntries_},
                                               {"total_bytes", totalBytes_},
                                               {"workers", workers_},
                                               {"elapsed_seconds", wholeSeconds(now() - startedAt_)},
                                               {"seconds_since_activity", wholeSeconds(clock.second)}});
}

void deploymentLocalProgress::close(const Error& cause) {
  {
    sync::MutexLock lock(mu_);
    // The first caller sets closed_ under the lock, so a second close neither joins nor logs
    // again.
    if (closed_) return;
    closed_ = true;
    stop_ = true;
  }
  wake_.NotifyAll();
  // Joined without holding mu_, which the thread needs in order to finish. Joining before the
  // summary also keeps progress lines from following it.
  if (logging_.joinable()) logging_.join();
  if (!options_.logger.Enabled(log::Level::Info)) return;
  // A cancelled context outranks the caller's error, even an empty one. Its cause decides the
  // outcome: plain cancellation gives CANCELED, while another cause such as an exceeded budget
  // gives FAILED.
  const Error effective = ctx_.Err() ? Cause(ctx_) : cause;
  std::string outcome = "COMPLETED";
  if (effective) outcome = Is(effective, ErrCanceled) ? "CANCELED" : "FAILED";
  sync::MutexLock lock(mu_);
  const Time end = now();
  // Steps still open are counted up to now, so the step that failed shows its time too.
  for (const auto& [name, started] : starts_) durations_[name] += end - started;
  starts_.clear();
  std::vector<log::Attr> attrs{{"component", "gamehost_execution"},
                               {"event_name", "game_deployment_local_summary"},
                               {"stage", stage_},
                               {"entries", entries_},
                               {"bytes", bytes_},
                               {"workers", workers_},
                               {"outcome", outcome}};
  if (!proofMode_.empty()) attrs.emplace_back("proof_mode", proofMode_);
  if (!aclMode_.empty()) attrs.emplace_back("acl_mode", aclMode_);
  for (const auto& [name, took] : durations_) {
    attrs.emplace_back(name + "_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  if (effective) attrs.emplace_back("error_code", deploymentErrorCode(effective));
  options_.logger.LogAttrs(log::Level::Info, kLocalSummaryMessage, attrs);
}

}  // namespace qb::gamehost::deployment
