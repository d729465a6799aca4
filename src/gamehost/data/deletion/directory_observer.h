// The progress observer of one run of the directory deletion path: it keeps
// the deletion's progress sample, publishes it as the command's checkpoint
// at most once a second (at once on a phase change), marks the point from
// which the deletion cannot be undone, re-checks the command's authority
// before files go, refreshes the checkpoint every 5 seconds from its own
// thread, and logs one summary of the run with keyed identifiers only.
//
// Two threads use it, the run's and the refresh thread; every operation
// but the counters takes the observer's lock, which is held across each
// checkpoint write and authority check so the two never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/directory_deletion.h"

namespace qb::gamehost::deletion {

struct directoryDeletionMetrics {
  std::atomic<std::uint64_t> hashBytes{0};
  std::atomic<std::uint64_t> fsSyncs{0};
  std::atomic<std::uint64_t> journalCommits{0};
};

// The stage key of a published checkpoint for a phase.
std::string_view directoryStageKey(std::string_view phase);

class directoryDeletionObserver {
 public:
  using Change = std::function<void(deletionwire::Progress&)>;

  // execution may be null: then nothing is published, authority always
  // holds and no summary is logged.
  directoryDeletionObserver(Execution* execution, const Command& command, const directoryDeletionRecord& record,
                            const Clock& clock);
  ~directoryDeletionObserver();
  directoryDeletionObserver(const directoryDeletionObserver&) = delete;
  directoryDeletionObserver& operator=(const directoryDeletionObserver&) = delete;

  Error update(const Context& ctx, std::string_view phase, bool force, const Change& change = nullptr);
  Error markIrreversible(const Context& ctx);
  Error requireAuthority(const Context& ctx);
  // "STOPPING_PROCESS", then the controller's stop, whose phases
  // ("CLEANING_RUNTIME") are published as they are reported.
  Error stopAndObserve(const Context& ctx, DirectoryDeletionController& controller,
                       const InstanceDeletionIntent& intent);

  // Starts the refresh thread; the returned context is cancelled when a
  // refresh fails. stopMonitor stops it once and returns its result, the
  // same on every call.
  Context monitor(const Context& ctx);
  Error stopMonitor();

  void logSummary(const Context& ctx, const Error& final_error);

  directoryDeletionMetrics& metrics() { return metrics_; }
  deletionwire::Progress progress() const;
  std::uint8_t highest() const;

 private:
  Error updateLocked(const Context& ctx, std::string_view phase, bool force, const Change& change) REQUIRES(mu_);

  Execution* execution_;
  Command command_;
  const Clock& clock_;
  mutable sync::Mutex mu_;
  deletionwire::Progress progress_ GUARDED_BY(mu_);
  directoryDeletionMetrics metrics_;  // atomic counters, read and raised without the lock
  std::optional<Time> last_publish_ GUARDED_BY(mu_);
  Time phase_started_ GUARDED_BY(mu_){};
  std::map<std::string, Duration> durations_ GUARDED_BY(mu_);
  std::uint8_t highest_ GUARDED_BY(mu_) = 1;
  bool irreversible_ GUARDED_BY(mu_) = false;

  // The refresh thread.
  sync::Mutex monitor_mu_;
  sync::CondVar monitor_wake_;
  bool monitor_stop_ GUARDED_BY(monitor_mu_) = false;
  bool monitor_started_ GUARDED_BY(monitor_mu_) = false;
  bool monitor_done_ GUARDED_BY(monitor_mu_) = false;
  Error monitor_err_ GUARDED_BY(monitor_mu_);
  CancelCauseFunc cancel_monitor_ GUARDED_BY(monitor_mu_);
  std::thread monitor_thread_ GUARDED_BY(monitor_mu_);
};

}  // namespace qb::gamehost::deletion
