// Progress of a game download for its two audiences: a validated, rate-
// bearing sample per INSTALL command that the control session attaches to
// its "DOWNLOADING" checkpoints (DownloadObservationTracker publishing into
// DeploymentDownloadObservations), and throttled journal checkpoints from 21
// to 69 plus a progress log line every 30 s while an HTTP deployment
// downloads its artifacts (HTTPDeploymentProgress).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/wire/downloadwire.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::download {

inline const Error ErrHTTPPayloadInvalid = Error::New("release payload is not an official http artifact set");

// The last published sample per command.
class DeploymentDownloadObservations {
 public:
  void Publish(const std::string& command_id, const downloadwire::Progress& sample);
  void Clear(const std::string& command_id);
  std::optional<downloadwire::Progress> Get(const std::string& command_id) const;

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, downloadwire::Progress> latest_ GUARDED_BY(mu_);
};

struct DownloadObservationSnapshot {
  std::string status;  // NOT_APPLICABLE, WAITING_FOR_DOWNLOAD, PUBLISHED, WAITING_FOR_PUBLISH, WAITING_FOR_SAMPLE_SPAN
  size_t samples = 0;
  Duration sample_span{};
  uint64_t publish_count = 0;
  Time last_published{};
  std::string last_clear_reason;
};

// The download progress of one INSTALL command. Every method may be called
// from any thread; Close stops and joins the publishing task.
class DownloadObservationTracker {
 public:
  DownloadObservationTracker(DeploymentDownloadObservations& store, std::string command_id, const Clock& clock);
  ~DownloadObservationTracker();
  DownloadObservationTracker(const DownloadObservationTracker&) = delete;
  DownloadObservationTracker& operator=(const DownloadObservationTracker&) = delete;

  // Starts publishing every 2 s until Close.
  void Start(const Context& ctx);
  void Record(uint64_t downloaded, uint64_t total);
  void SuspendFor(const std::string& reason);
  // One publication step (what the task runs every 2 s).
  void Publish();
  DownloadObservationSnapshot DiagnosticSnapshot() const;
  void Close();

 private:
  struct Sample {
    Time at;
    uint64_t bytes;
  };
  void suspendLocked(const std::string& reason) REQUIRES(mu_);

  DeploymentDownloadObservations& store_;
  const std::string command_id_;
  const Clock& clock_;
  mutable sync::Mutex mu_;
  std::vector<Sample> samples_ GUARDED_BY(mu_);
  uint64_t total_bytes_ GUARDED_BY(mu_) = 0;
  bool active_ GUARDED_BY(mu_) = false;
  bool published_ GUARDED_BY(mu_) = false;
  uint64_t publish_count_ GUARDED_BY(mu_) = 0;
  Time last_published_ GUARDED_BY(mu_){};
  std::string last_clear_reason_ GUARDED_BY(mu_);
  // The owner's, whose thread starts and closes the tracker.
  CancelFunc cancel_;
  std::thread task_;
  bool closed_ = false;
};

// The snapshot of an absent tracker (a command that is not an INSTALL).
DownloadObservationSnapshot NotApplicableSnapshot();

// A tracker for the command when it is an INSTALL command, started; null
// when its journal record cannot be read or it is another command.
std::unique_ptr<DownloadObservationTracker> StartDownloadObservation(const Context& ctx, Journal& journal,
                                                                     DeploymentDownloadObservations& store,
                                                                     const std::string& command_id,
                                                                     const Clock& clock);

// What the monitor needs of the deployment record.
struct HTTPDeploymentTarget {
  std::string operation_id;  // the command identifier
  bool activated = false;
};

struct HTTPArtifactSize {
  std::string artifact_id;
  int64_t size_bytes = 0;
};

// The time a deployment checkpoint records: never before the command, never
// before (and at least 1 ms after) the previous checkpoint.
using DeploymentProgressTime =
    std::function<Time(const std::optional<Checkpoint>& previous, Time observed, const Command& command)>;
Time DefaultDeploymentProgressTime(const std::optional<Checkpoint>& previous, Time observed, const Command& command);

// The progress records of a running deployment: the first at Start, one
// every 30 s of the clock from a task of its own, and the last at Stop, once
// the task has ended. A Stop without a Start records nothing. The HTTP and
// the SteamCMD deployments write their records through it.
class ProgressRecords {
 public:
  ProgressRecords() = default;
  ProgressRecords(const ProgressRecords&) = delete;
  ProgressRecords& operator=(const ProgressRecords&) = delete;
  ~ProgressRecords() { Stop(); }

  // Runs record at once on the caller's thread, then on the task; record and
  // clock must outlive Stop.
  void Start(const Context& ctx, const Clock& clock, std::function<void()> record);
  // Ends and joins the task, then writes the last record; later calls do
  // nothing.
  void Stop();

 private:
  std::function<void()> record_;
  CancelFunc cancel_;
  std::thread task_;
  bool stopped_ = false;
};

struct HTTPDeploymentProgressOptions {
  Journal* journal = nullptr;
  DeploymentDownloadObservations* store = nullptr;
  log::Logger logger;
  const Clock* clock = nullptr;  // required
  DeploymentProgressTime progress_time;  // unset: DefaultDeploymentProgressTime
};

class HTTPDeploymentProgress {
 public:
  // payload_type must be "OFFICIAL_HTTP_ARTIFACTS" with at least one
  // artifact, identifiers unique, sizes above 0 and a total that fits.
  static Result<std::unique_ptr<HTTPDeploymentProgress>> Start(const Context& ctx, HTTPDeploymentProgressOptions options,
                                                               HTTPDeploymentTarget target,
                                                               const std::string& payload_type,
                                                               const std::vector<HTTPArtifactSize>& artifacts);
  ~HTTPDeploymentProgress();

  // Bytes of one artifact downloaded so far, from the downloader's callback.
  Error Observe(const std::string& artifact_id, int64_t bytes);
  void Close();

  // The latest tracker of the command, or null.
  DownloadObservationTracker* tracker() const { return tracker_.get(); }

 private:
  HTTPDeploymentProgress() = default;
  void logSnapshot();

  Context ctx_;
  HTTPDeploymentProgressOptions options_;
  const Clock* clock_ = nullptr;
  HTTPDeploymentTarget target_;
  std::map<std::string, int64_t> sizes_;
  int64_t total_bytes_ = 0;
  Time started_at_{};
  sync::Mutex mu_;
  std::map<std::string, int64_t> downloaded_ GUARDED_BY(mu_);
  int64_t downloaded_bytes_ GUARDED_BY(mu_) = 0;
  Time observed_at_ GUARDED_BY(mu_){};
  sync::Mutex checkpoint_mu_;  // serialises the checkpoint step of Observe
  uint8_t checkpoint_progress_ GUARDED_BY(checkpoint_mu_) = 20;
  Time checkpoint_at_ GUARDED_BY(checkpoint_mu_){};
  std::unique_ptr<DownloadObservationTracker> tracker_;
  ProgressRecords records_;
};

}  // namespace qb::gamehost::download
