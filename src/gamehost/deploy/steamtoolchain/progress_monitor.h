// The progress of a SteamCMD acquisition for its deployment: SteamCMD's
// samples become journaled checkpoints of the command in the band 20 to 69
// (downloading 20-55, validating 55-62, committing 62-69, never going
// down), bytes feed the command's download observation, a configuration
// retry is a checkpoint of its own, and a diagnostic record is written every
// 30 s and at the end. Bind observe, configurationRetry and installResult to
// the provider's observe, onRetry and onResult hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/deploy/download/observation.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/tool_output.h"
#include "gamehost/deploy/steamcmd/output_parser.h"
#include "gamehost/deploy/steamtoolchain/provider.h"

namespace qb::gamehost::steamcmd {

struct SteamDeploymentProgressOptions {
  Journal* journal = nullptr;  // required
  download::DeploymentDownloadObservations* store = nullptr;
  log::Logger logger;            // the discarding one: no record is written
  const Clock* clock = nullptr;  // required
  download::DeploymentProgressTime progressTime;  // unset: the default
};

struct SteamDeploymentTarget {
  std::string OperationID;  // the command identifier
  std::string InstanceID;
  bool Activated = false;
};

// The stage key of a sample's state, or "" for none.
std::string steamStageKey(std::string_view state);
// The mapped progress of a sample, when it has one.
std::optional<std::uint8_t> steamMappedProgress(const steamProgress& sample);
// Seconds since t, truncated, 0 for a future t, -1 for the zero time.
std::int64_t steamDiagnosticAge(Time t, Time now);

class SteamDeploymentProgress {
 public:
  // Writes the first record at once and starts the 30 s records.
  static Result<std::unique_ptr<SteamDeploymentProgress>> Start(const Context& ctx,
                                                                SteamDeploymentProgressOptions options,
                                                                SteamDeploymentTarget target);
  ~SteamDeploymentProgress();

  Error observe(const steamProgress& sample);
  Error configurationRetry(int attempt);
  void installResult(const steamInstallDiagnostic& d);
  void logSnapshot();
  // Stops the records, writes the last one and closes the observation.
  void close();

 private:
  SteamDeploymentProgress() = default;

  Context ctx_;
  SteamDeploymentProgressOptions o_;
  SteamDeploymentTarget target_;
  runtime::ToolOutputDiagnostics output_;
  std::unique_ptr<download::DownloadObservationTracker> tracker_;
  Time startedAt_{};
  sync::Mutex mu_;
  steamProgress sample_ GUARDED_BY(mu_);
  Time observedAt_ GUARDED_BY(mu_){};
  bool installationObserved_ GUARDED_BY(mu_) = false;
  std::uint8_t checkpointProgress_ GUARDED_BY(mu_) = 20;
  bool retrying_ GUARDED_BY(mu_) = false;
  download::ProgressRecords records_;
};

}  // namespace qb::gamehost::steamcmd
