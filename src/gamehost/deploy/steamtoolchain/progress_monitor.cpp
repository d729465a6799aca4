/*
 * Turns SteamCMD samples into journal checkpoints, download observations and log records for one
 * deployment command. Start wires the journal, clock and optional observation store together and
 * begins the periodic records, which call logSnapshot. observe and configurationRetry write
 * checkpoints under one mutex and share the highest progress saved so far; logSnapshot copies the
 * sample state under the same mutex. close ends the periodic records and then the download
 * tracker, and the destructor calls it too.
 */
#include "gamehost/deploy/steamtoolchain/progress_monitor.h"

#include <algorithm>
#include <chrono>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/acceptance.h"

namespace qb::gamehost::steamcmd {
namespace {

using namespace std::chrono_literals;

// Reported in the snapshot record for comparison with the elapsed seconds; no code here stops a
// run by it.
constexpr std::int64_t kStartupBudgetSeconds = 1800;

std::int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// The first three states have stage names of their own, the listed ones gain a prefix:
// "CONNECTING" gives "STEAM_CONNECTING". An unknown state gives "", on which observe returns
// before it touches the journal.
std::string steamStageKey(std::string_view state) {
  if (state == "DOWNLOADING") return "DOWNLOADING";
  if (state == "VALIDATING") return "STEAM_VERIFYING";
  if (state == "UPDATING") return "STEAM_COMMITTING";
  for (std::string_view s : {"INITIALIZING", "CONNECTING", "LOADING_CONFIG", "LOADING_INFO", "PREALLOCATING",
                             "PREPARING_CONTENT", "CONNECTION_RETRY"}) {
    if (state == s) return "STEAM_" + std::string(state);
  }
  return "";
}

std::optional<std::uint8_t> steamMappedProgress(const steamProgress& s) {
  // A total of zero means SteamCMD gave no size yet; the test also keeps the division below from
  // dividing by zero.
  if (s.totalBytes <= 0 || s.processedBytes < 0) return std::nullopt;
  // Capped because a sample may report more than its total: 1500 of 1000 bytes counts as 1.0 and
  // maps to 55, not beyond the download band.
  const double f = std::min(1.0, static_cast<double>(s.processedBytes) / static_cast<double>(s.totalBytes));
  double base = 0, span = 0;
  if (s.state == "DOWNLOADING") {
    base = 20, span = 35;
  } else if (s.state == "VALIDATING") {
    base = 55, span = 7;
  } else if (s.state == "UPDATING") {
    base = 62, span = 7;
  } else {
    return std::nullopt;
  }
  // The cast drops the fraction: 500 of 1000 bytes downloading is 20 + 35 * 0.5 = 37.5, saved as
  // 37.
  return static_cast<std::uint8_t>(base + span * f);
}

std::int64_t steamDiagnosticAge(Time t, Time now) {
  if (t == Time{}) return -1;
  return std::max<std::int64_t>(0, wholeSeconds(now - t));
}

Result<std::unique_ptr<SteamDeploymentProgress>> SteamDeploymentProgress::Start(const Context& ctx,
                                                                                SteamDeploymentProgressOptions options,
                                                                                SteamDeploymentTarget target) {
  if (options.journal == nullptr) return Fail(Error::New("steam deployment progress requires the journal"));
  if (options.clock == nullptr) return Fail(Error::New("steam deployment progress clock is required"));
  std::unique_ptr<SteamDeploymentProgress> p(new SteamDeploymentProgress());
  p->ctx_ = ctx;
  p->o_ = std::move(options);
  // Filled in here so that the checkpoint writers can call it without a test.
  if (!p->o_.progressTime) p->o_.progressTime = download::DefaultDeploymentProgressTime;
  p->target_ = std::move(target);
  p->output_ = runtime::ToolOutputDiagnosticsFromContext(ctx);
  p->startedAt_ = p->o_.clock->Now();
  // Without a store there is no tracker, which is why each later use tests the pointer.
  if (p->o_.store != nullptr) {
    p->tracker_ =
        download::StartDownloadObservation(ctx, *p->o_.journal, *p->o_.store, p->target_.OperationID, *p->o_.clock);
  }
  // The callback keeps a raw pointer to the heap object, which stays valid when the unique_ptr is
  // moved to the caller. The records start last because the callback reads the fields set above.
  SteamDeploymentProgress* self = p.get();
  p->records_.Start(ctx, *p->o_.clock, [self] { self->logSnapshot(); });
  return p;
}

// After an explicit close() this closes a second time, so Stop and Close have to bear being
// repeated.
SteamDeploymentProgress::~SteamDeploymentProgress() { close(); }

// Holds the mutex across the journal read and the write, so two callers cannot both start from the
// same old checkpoint and save the lower progress last.
Error SteamDeploymentProgress::observe(const steamProgress& sample) {
  sync::MutexLock lock(mu_);
  // Kept before the stage is looked up, so the snapshot record also shows states that have no
  // checkpoint stage.
  sample_ = sample;
  observedAt_ = o_.clock->Now();
  if (sample.totalBytes > 0) installationObserved_ = true;
  if (tracker_) {
    if (sample.state == "DOWNLOADING" && sample.processedBytes >= 0 && sample.totalBytes > 0) {
      tracker_->Record(static_cast<std::uint64_t>(sample.processedBytes), static_cast<std::uint64_t>(sample.totalBytes));
    } else {
      // Reached by other states and also by a DOWNLOADING sample without a usable total, which
      // would give the tracker nothing to compute a rate from.
      tracker_->SuspendFor("NON_DOWNLOAD_STAGE");
    }
  }
  const std::string stage = steamStageKey(sample.state);
  if (stage.empty()) return {};
  std::uint8_t candidate = checkpointProgress_;
  // A sample may raise the progress but not lower it: at 58, a new download of 10 of 1000 bytes
  // maps to 20 and the candidate stays 58.
  if (auto mapped = steamMappedProgress(sample); mapped && *mapped > checkpointProgress_) candidate = *mapped;
  auto record = ::qb::gamehost::Record(*o_.journal, ctx_, target_.OperationID);
  if (!record) return record.error();
  // A command that already has a result takes no more checkpoints. The sample and the tracker have
  // been updated by then; the journal has not.
  if (record->Result) return ErrCommandTerminal;
  if (record->Checkpoint) {
    // The journal can be ahead of this object, which begins at 20: with a saved progress of 45 the
    // candidate becomes 45.
    candidate = std::max(candidate, record->Checkpoint->Progress);
    // Samples that round to the saved stage and progress cost a read and no write: 500 and 505 of
    // 1000 bytes downloading both give 37.
    if (candidate == record->Checkpoint->Progress && stage == record->Checkpoint->StageKey && !retrying_) {
      checkpointProgress_ = candidate;
      return {};
    }
  }
  Checkpoint cp;
  cp.StageKey = stage;
  cp.Progress = candidate;
  // Made from the command, stage and progress without the time, so the same state gives the same
  // digest.
  cp.StateSHA256 = crypto::Sha256Sum(target_.OperationID + ":" + stage + ":" + std::to_string(candidate));
  // Once a checkpoint is irreversible, the later ones written here stay so.
  cp.Irreversible = target_.Activated || (record->Checkpoint && record->Checkpoint->Irreversible);
  cp.ReachedAt = o_.progressTime(record->Checkpoint, observedAt_, record->Command);
  QB_CHECK(SaveCheckpoint(*o_.journal, ctx_, target_.OperationID, cp));
  // Reached after a successful save. When the save fails, the old progress and the retry mark
  // remain and the next sample tries again.
  checkpointProgress_ = candidate;
  retrying_ = false;
  return {};
}

// Saves a stage of its own at the highest progress known, so the retry shows as a step back in
// stage but not in percent.
Error SteamDeploymentProgress::configurationRetry(int attempt) {
  sync::MutexLock lock(mu_);
  if (tracker_) tracker_->SuspendFor("CONFIGURATION_RETRY");
  auto record = ::qb::gamehost::Record(*o_.journal, ctx_, target_.OperationID);
  if (!record) return record.error();
  Checkpoint cp;
  cp.StageKey = "STEAM_CONFIGURATION_RETRY";
  cp.Progress = checkpointProgress_;
  cp.StateSHA256 = crypto::Sha256Sum(target_.OperationID + ":STEAM_CONFIGURATION_RETRY");
  if (record->Checkpoint) {
    cp.Progress = std::max(cp.Progress, record->Checkpoint->Progress);
    cp.Irreversible = record->Checkpoint->Irreversible;
  }
  cp.ReachedAt = o_.progressTime(record->Checkpoint, o_.clock->Now(), record->Command);
  QB_CHECK(SaveCheckpoint(*o_.journal, ctx_, target_.OperationID, cp));
  checkpointProgress_ = cp.Progress;
  // Makes the next staged sample write a checkpoint even if it equals the saved one; observe
  // clears it after that save.
  retrying_ = true;
  o_.logger.Warn("SteamCMD 应用配置缺失，将刷新元数据后重试一次", {{"component", "gamehost_execution"},
                                                                   {"event_name", "steamcmd_configuration_retry"},
                                                                   {"stage", "ACQUIRING"},
                                                                   {"attempt", attempt},
                                                                   {"max_attempts", 2},
                                                                   {"reason", "APP_CONFIGURATION_MISSING"}});
  return {};
}

void SteamDeploymentProgress::installResult(const steamInstallDiagnostic& d) {
  if (!o_.logger.Enabled(log::Level::Warn)) return;
  log::Level level = log::Level::Info;
  std::string_view message = "SteamCMD 安装结果核验";
  // Exit code 7 without an error code is a run whose result was accepted despite the exit, worth a
  // warning. With an error code the record stays at Info and carries the code as an attribute.
  if (d.exitCode == 7 && d.errorCode.empty()) {
    level = log::Level::Warn;
    message = "SteamCMD 非零退出，安装结果已通过完整核验";
  } else if (d.errorObserved && d.errorCode.empty()) {
    level = log::Level::Warn;
    message = "SteamCMD 前期超时，安装结果已通过完整核验";
  }
  std::vector<log::Attr> attrs = {{"component", "gamehost_execution"},
                                  {"event_name", "steamcmd_install_result"},
                                  {"stage", "ACQUIRING"},
                                  {"steam_exit_code", d.exitCode},
                                  {"steam_stdout_completed", d.stdoutCompleted},
                                  {"steam_content_log_status", d.contentLogStatus},
                                  {"steam_error_observed", d.errorObserved},
                                  {"steam_manifest_status", d.manifestStatus},
                                  {"steam_finalization_step", d.finalizationStep},
                                  {"steam_tool_version_observed", d.toolVersionObserved},
                                  {"steam_self_update_observed", d.selfUpdateObserved},
                                  {"steam_snapshot_source", d.snapshotSource},
                                  {"steam_snapshot_publish_status", d.snapshotPublishStatus},
                                  {"expected_build_id", d.expectedBuildID},
                                  {"observed_build_id", d.observedBuildID},
                                  {"error_code", d.errorCode},
                                  {"release_staging_ms", d.releaseStagingMS}};
  o_.logger.LogAttrs(level, message, attrs);
}

void SteamDeploymentProgress::logSnapshot() {
  if (!o_.logger.Enabled(log::Level::Info)) return;
  steamProgress sample;
  Time observed;
  bool installation = false;
  {
    // The shared fields are copied and the lock dropped before the tracker, the store and the
    // logger are used, so a slow log write does not hold up observe.
    sync::MutexLock lock(mu_);
    sample = sample_;
    observed = observedAt_;
    installation = installationObserved_;
  }
  const bool any = observed != Time{};
  // Before the first sample the age of the last report is counted from the start of the monitor.
  if (!any) {
    sample.state = "WAITING_FOR_PROGRESS";
    observed = startedAt_;
  }
  runtime::ToolOutputSnapshot out = output_.Snapshot();
  download::DownloadObservationSnapshot dl = tracker_ ? tracker_->DiagnosticSnapshot() : download::NotApplicableSnapshot();
  std::uint64_t rate = 0;
  if (tracker_ && o_.store != nullptr) {
    if (auto latest = o_.store->Get(target_.OperationID)) rate = latest->BytesPerSecond;
  }
  const Time now = o_.clock->Now();
  std::vector<log::Attr> attrs = {
      {"component", "gamehost_execution"},
      {"event_name", "steamcmd_acquisition_progress"},
      {"command_id", target_.OperationID},
      {"instance_id", target_.InstanceID},
      {"stage", "ACQUIRING"},
      {"steam_phase", installation ? "INSTALL_PROGRESS" : "STARTUP_OR_METADATA"},
      {"steam_state", sample.state},
      {"output_mode", out.Mode},
      {"output_fallback_reason", out.FallbackReason},
      {"output_read_bytes", out.ReadBytes},
      {"output_read_count", out.ReadCount},
      {"output_read_errors", out.ReadErrors},
      {"seconds_since_output_read", steamDiagnosticAge(out.LastRead, now)},
      {"output_lines", out.Lines},
      {"progress_lines", out.ProgressLines},
      {"rejected_progress_lines", out.RejectedProgressLines},
      {"steam_native_state", out.NativeState},
      {"download_observation_status", dl.status},
      {"download_sample_count", static_cast<std::uint64_t>(dl.samples)},
      {"download_sample_span_ms",
       static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(dl.sample_span).count())},
      {"download_publish_count", dl.publish_count},
      {"seconds_since_download_publish", steamDiagnosticAge(dl.last_published, now)},
      {"download_last_clear_reason", dl.last_clear_reason},
      {"startup_budget_seconds", kStartupBudgetSeconds},
      {"progress_observed", installation},
      {"processed_bytes", sample.processedBytes},
      {"total_bytes", sample.totalBytes},
      {"bytes_per_second", rate},
      {"elapsed_seconds", wholeSeconds(now - startedAt_)},
      {"seconds_since_progress_report", wholeSeconds(now - observed)},
  };
  o_.logger.LogAttrs(log::Level::Info, "SteamCMD 获取过程状态", attrs);
}

void SteamDeploymentProgress::close() {
  // Stopped first, so that the last record is written while the tracker is still open.
  records_.Stop();
  if (tracker_) tracker_->Close();
}

}  // namespace qb::gamehost::steamcmd
