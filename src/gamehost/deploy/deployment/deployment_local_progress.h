// The local progress record of one stretch of a deployment's purely local
// work (verifying the staged payload, activating it): it times named steps,
// counts entries and bytes, writes a progress line every 30 seconds and a
// summary when it closes, and turns the content proof's hashing progress
// into journal checkpoints between 70 and 74 percent, so a long hash shows
// as movement to the control server and survives a restart.
//
//   auto local = deploymentLocalProgress::Start(ctx, {.journal = j, .logger = l}, clock, "VERIFYING", record);
//   auto proof = stagingContentProofWorkers(ctx, held_staging, staging, 4, local.get());
//   local->close(proof ? Error() : proof.error());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/deploy/deployment/content_proof.h"
#include "gamehost/deploy/deployment/deployment_clock.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

inline constexpr std::string_view kLocalProgressMessage = "游戏部署本地处理状态";
inline constexpr std::string_view kLocalSummaryMessage = "游戏部署本地处理汇总";
inline constexpr Duration kLocalProgressLogInterval = std::chrono::seconds(30);

struct deploymentLocalProgressOptions {
  // Where hashing checkpoints go; none: no checkpoint is written.
  Journal* journal = nullptr;
  // None: no progress or summary lines.
  log::Logger logger;
  // Required (the process ends without one).
  const Clock* clock = nullptr;
  Duration logInterval = kLocalProgressLogInterval;
};

class deploymentLocalProgress final : public deploymentProofMonitor {
 public:
  // Opens the record of stage ("VERIFYING" or "ACTIVATING") for the
  // deployment and starts its logging thread. clock may be null (then
  // nothing is forwarded to a run clock).
  static std::unique_ptr<deploymentLocalProgress> Start(const Context& ctx, deploymentLocalProgressOptions options,
                                                        deploymentClock* clock, std::string stage,
                                                        const GameDeploymentRecord& record);
  ~deploymentLocalProgress() override;
  deploymentLocalProgress(const deploymentLocalProgress&) = delete;
  deploymentLocalProgress& operator=(const deploymentLocalProgress&) = delete;

  void step(std::string_view name, bool completed) override;
  void work(std::int64_t entries, std::int64_t bytes) override;
  void totals(std::int64_t entries, std::int64_t bytes, int workers) override;
  void setProofMode(std::string_view mode) override;
  void setACLMode(std::string_view mode);
  // ErrCommandTerminal once the command has its result; a journal failure
  // as the step error "save_deployment_checkpoint".
  Error observeHash(std::int64_t hashed, std::int64_t total) override;

  // A step between starting and completing; the step left open on failure.
  Error run(std::string_view name, const std::function<Error()>& work);
  // A context whose local-activity reports count as progress of the run
  // and as one entry of work each.
  Context platformContext(const Context& ctx);

  void logSnapshot();
  // Ends the record with the stretch's final error (none on success):
  // stops the logging thread and writes the summary. Once.
  void close(const Error& cause);

 private:
  deploymentLocalProgress(const Context& ctx, deploymentLocalProgressOptions options, deploymentClock* clock,
                          std::string stage, const GameDeploymentRecord& record);
  Time now() const;

  deploymentLocalProgressOptions options_;
  Context ctx_;
  deploymentClock* clock_;
  GameDeploymentRecord record_;
  std::string stage_;
  Time startedAt_;

  mutable sync::Mutex mu_;
  std::map<std::string, Time> starts_ GUARDED_BY(mu_);
  std::map<std::string, Duration> durations_ GUARDED_BY(mu_);
  std::int64_t entriesDone_ GUARDED_BY(mu_) = 0;
  std::int64_t bytesDone_ GUARDED_BY(mu_) = 0;
  std::int64_t totalEntries_ GUARDED_BY(mu_) = 0;
  std::int64_t totalBytes_ GUARDED_BY(mu_) = 0;
  std::int64_t entries_ GUARDED_BY(mu_) = 0;
  std::int64_t bytes_ GUARDED_BY(mu_) = 0;
  int workers_ GUARDED_BY(mu_) = 0;
  std::string proofMode_ GUARDED_BY(mu_);
  std::string aclMode_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  sync::CondVar wake_;
  std::thread logging_;  // the owner's: started by Start, joined by close or the destructor

  // Only the one thread that calls observeHash reads and writes it.
  std::uint8_t checkpointProgress_ = 70;
};

}  // namespace qb::gamehost::deployment
