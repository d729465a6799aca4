#include "gamehost/deploy/deployment/results.h"

#include "gamehost/running/lifecycle/start_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "base/crypto/sha256.h"
#include "base/dialer/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/deploy/download/errors.h"
#include "gamehost/deploy/deployment/deployment_clock.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/distribution/errors.h"
#include "gamehost/adapter/distribution/refresh_client.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "modmanager/domain/values.h"
#include "platform/process_fd.h"
#include "support/gamehost/journal_fixture.h"
#include "support/log_capture.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::MakeCommand;
using gamehost::fixtures::T0;

TEST(DeploymentResults, FailedCodeCategories) {
  const Command cmd = MakeCommand(CommandType::Install, "host-a", 1);
  struct Case {
    std::string code;
    int category;
  };
  const Case cases[] = {
      {"UPDATE_PRE_ACTIVATION_RESOURCE_EXHAUSTED", 3}, {"UPDATE_PRE_ACTIVATION_", 7}, {"resource_exhausted", 7},
      {"RELEASE_NOT_AUTHORIZED", 2}, {"UNSAFE_ARCHIVE", 1}, {"HTTP_DOWNLOAD_QUEUE_FULL", 5},
      {"DEPLOYMENT_BUDGET_EXCEEDED", 6}, {"HOST_UPGRADE_REQUIRED", 8}, {"GAME_DEPLOYMENT_FAILED", 7},
  };
  for (const auto& c : cases) {
    CommandResult r = deploymentFailedCodeResult(c.code, cmd, T0() - 1h);
    ASSERT_TRUE(r.Failure) << c.code;
    EXPECT_EQ(r.Failure->Category, c.category) << c.code;
    EXPECT_EQ(r.Failure->Code, c.code);
    EXPECT_FALSE(r.Failure->Retryable);
    EXPECT_EQ(r.State, 3);
    EXPECT_EQ(r.FinishedAt, cmd.IssuedAt);
    EXPECT_EQ(r.ActualRevision, cmd.ExpectedActualRevision);
    EXPECT_EQ(r.TerminalStateSHA256, crypto::Sha256Sum(cmd.ID + ":" + c.code));
  }
}

TEST(DeploymentResults, ProgressTimeNeverRunsBackwards) {
  const Command cmd = MakeCommand(CommandType::Install, "host-a", 1);
  EXPECT_EQ(deploymentProgressTime(std::nullopt, cmd.IssuedAt - 5s, cmd), cmd.IssuedAt);
  Checkpoint prior{.StageKey = "DOWNLOADING", .Progress = 30, .ReachedAt = T0() + 10s + 400us};
  EXPECT_EQ(deploymentProgressTime(prior, T0() + 10s + 700us, cmd), T0() + 10s + 1ms);
  EXPECT_EQ(deploymentProgressTime(prior, T0() + 9s, cmd), T0() + 10s + 1ms);
  EXPECT_EQ(deploymentProgressTime(prior, T0() + 11s, cmd), T0() + 11s);
}

// Every row of the code table in its order, each by a sentinel wrapped the
// way the pipeline wraps it, and the joins where the order decides.
TEST(DeploymentResults, ErrorCodeTable) {
  using modmanager::domain::ErrorCode;
  const Error denied = Error::Typed("open: permission denied", fs::PathError{"open", "/srv/x", EACCES});
  struct Case {
    Error err;
    const char* code;
  };
  const Case cases[] = {
      {Join(Error::New("x"), ErrPermissionEpoch, ErrGameDeploymentActivated), "ACTION_FORBIDDEN"},
      {Join(lifecycle::freezeStartFailure(Join(lifecycle::ErrManagedReadinessTimeout, ErrGameDeploymentActivated)),
            dialer::ErrHTTPUnreachable),
       "GAME_HEALTH_TIMEOUT"},
      {stepError("start_game", runtime::NewFailure("UNSAFE_ARCHIVE", "extract")), "UNSAFE_ARCHIVE"},
      {memorybudget::NewBudgetError("RESOURCE_EXHAUSTED"), "RESOURCE_EXHAUSTED"},
      {stepError("prepare_steam_environment", runtime::NewFailure("STEAM_ENVIRONMENT_BUSY", "prepare")),
       "STEAM_ENVIRONMENT_BUSY"},
      {Wrap(ErrorCode("MOD_RECOVERY_REQUIRED").AsError(), "carry mods: %w"), "MOD_RECOVERY_REQUIRED"},
      {Join(lifecycle::ErrModRecoveryRequired, ErrGameDeploymentActivated), "MOD_RECOVERY_REQUIRED"},
      {Join(ErrGameDeploymentActivated, ErrModCandidateUnverified), "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN"},
      {ErrModRootProtected, "MOD_ROOT_PROTECTION_REQUIRED"},
      {Join(ErrGameDeploymentActivated, ErrorCode("MOD_FILE_CONFLICT").AsError()), "MOD_FILE_CONFLICT"},
      {Join(dialer::ErrHTTPUnreachable, ErrGameDeploymentActivated), "INSTALL_REPAIR_REQUIRED"},
      {stepError("activate_game_payload", Errorf("%w: x", ErrGameDeploymentRepairRequired)), "INSTALL_REPAIR_REQUIRED"},
      {filesystemError("move_directory", Error::Typed("busy", platformFileError{EBUSY})), "DEPLOYMENT_FILE_IN_USE"},
      {steamcmd::ErrSteamToolMeasurementFailed, "STEAM_TOOL_MEASUREMENT_FAILED"},
      {steamcmd::ErrSteamStagingReleaseFailed, "STEAM_STAGING_ACCESS_RELEASE_FAILED"},
      {tools::ErrToolsUnavailable, "TOOLS_UNAVAILABLE"},
      {tools::ErrToolDownloadIntercepted, "TOOL_DOWNLOAD_INTERCEPTED"},
      {Join(tools::ErrToolDownloadFailed, dialer::ErrHTTPUnreachable), "TOOL_DOWNLOAD_FAILED"},
      {tools::ErrToolArchiveInvalid, "TOOL_ARCHIVE_INVALID"},
      {tools::ErrToolPlatformMismatch, "TOOL_PLATFORM_MISMATCH"},
      {steamcmd::newSteamRunFailure("Disk write failure", 8, "NONZERO_EXIT"), "STEAM_DISK_WRITE_FAILED"},
      {steamcmd::newSteamRunFailure("odd", 8, "NONZERO_EXIT"), "STEAMCMD_EXECUTION_FAILED"},
      {steamcmd::ErrSteamTargetDrifted, "GAME_RELEASE_MOVED"},
      {Errorf("%w: bad", ErrSteamVerifyFailed), "STEAM_INSTALL_VERIFY_FAILED"},
      {ErrSteamEntrypointMissing, "STEAM_INSTALL_VERIFY_FAILED"},
      {steamcmd::ErrSteamPayloadInvalid, "STEAM_PAYLOAD_INVALID"},
      {distribution::ErrTrustUnavailable, "DISTRIBUTION_TRUST_UNAVAILABLE"},
      {distribution::ErrUntrusted, "DISTRIBUTION_TRUST_UNAVAILABLE"},
      {distribution::ErrObjectNotFound, "DISTRIBUTION_OBJECT_NOT_FOUND"},
      {Wrap(denied, "open staging: %w"), "DEPLOYMENT_PERMISSION_DENIED"},
      {Error::Typed("denied", platformFileError{EPERM}), "DEPLOYMENT_PERMISSION_DENIED"},
      {ErrDeploymentAuthorizationRevoked, "RELEASE_NOT_AUTHORIZED"},
      {ErrDeploymentTargetMismatch, "INSTALL_TARGET_DRIFTED"},
      {ErrDeploymentRecordDrift, "INSTALL_TARGET_DRIFTED"},
      {ErrDeploymentPlatformMismatch, "DEPLOYMENT_PROVIDER_UNAVAILABLE"},
      {ErrDeploymentUnsupportedProvider, "DEPLOYMENT_PROVIDER_UNAVAILABLE"},
      {ErrDeploymentBudgetExceeded, "DEPLOYMENT_BUDGET_EXCEEDED"},
      {download::ErrHTTPRetryExhausted, "HTTP_DOWNLOAD_RETRY_EXHAUSTED"},
      {download::ErrHTTPRateExhausted, "HTTP_ORIGIN_BACKOFF_EXHAUSTED"},
      {download::ErrHTTPDownloadBusy, "HTTP_DOWNLOAD_QUEUE_FULL"},
      {download::ErrHTTPDownloadDrain, "HTTP_WRITERS_STOPPING"},
      {stepError("acquire_game_payload", dialer::EndpointError({.phase = "connect"})), "HTTP_DOWNLOAD_UNREACHABLE"},
      {dialer::ErrHTTPNotAllowed, "HTTP_DOWNLOAD_SOURCE_REJECTED"},
      {dialer::ErrHTTPDigestMismatch, "HTTP_DOWNLOAD_INTEGRITY_FAILED"},
      {dialer::ErrHTTPResponseInvalid, "HTTP_DOWNLOAD_RESPONSE_INVALID"},
      {stepError("start_game", lifecycle::ErrProcessStartFailed), "START_EXECUTION_FAILED"},
      {stepError("verify_start", lifecycle::ErrPortLeaseMismatch), "PORT_LEASE_MISMATCH"},
      {stepError("verify_start", ErrConfigRenderFailed), "CONFIG_RENDER_FAILED"},
      {ErrGameDeploymentStale, "GAME_DEPLOYMENT_FAILED"},
      {Error::New("other"), "GAME_DEPLOYMENT_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(deploymentErrorCode(c.err), c.code) << c.err.Message();
}

TEST(DeploymentResults, FailureReasons) {
  struct Case {
    Error err;
    const char* reason;
  };
  const Case cases[] = {
      {Errorf("%w: x", ErrCheckpointRegression), "CHECKPOINT_REGRESSION"},
      {download::ErrHTTPRetryExhausted, "HTTP_DOWNLOAD_RETRY_EXHAUSTED"},
      {download::ErrHTTPRateExhausted, "HTTP_ORIGIN_BACKOFF_EXHAUSTED"},
      {Wrap(ErrDeadlineExceeded, "run: %w"), "DEADLINE_EXCEEDED"},
      {ErrDeploymentAuthorizationRevoked, "RELEASE_NOT_AUTHORIZED"},
      {Error::New("other"), "GAME_DEPLOYMENT_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(deploymentFailureReason(c.err), c.reason) << c.err.Message();
}

TEST(DeploymentResults, ResourceDetailsOfTheFailureCode) {
  const Command cmd = MakeCommand(CommandType::Install, "host-a", 1);
  memorybudget::Details details{{"resource_kind", json::Value::String("DISK")},
                                {"deficit_bytes", json::Value::Uint(42)}};
  Error cause = stepError("admit_disk", memorybudget::NewBudgetError("RESOURCE_EXHAUSTED", details));
  auto r = withResourceDetails(cause, deploymentFailedCodeResult("UPDATE_PRE_ACTIVATION_RESOURCE_EXHAUSTED", cmd, T0()));
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Details.size(), 2u);
  auto other = withResourceDetails(cause, deploymentFailedCodeResult("GAME_DEPLOYMENT_FAILED", cmd, T0()));
  EXPECT_TRUE(other.Failure->Details.empty());
}

TEST(DeploymentErrorLog, RecordsStepsAndOperations) {
  auto capture = std::make_shared<test::LogCapture>();
  log::Logger logger(capture);
  GameDeploymentRecord record;
  record.Phase = "ACQUIRING";
  Error cause = stepError("acquire_game_payload",
                          stepError("download_artifact", filesystemError("move_directory",
                                                                         Error::Typed("x", platformFileError{EACCES}))));
  logDeploymentError(logger, cause, "game_deployment_failed", "游戏实例部署失败", record,
                     {{"staging_cleanup_ms", std::int64_t{3}}});
  logDeploymentError(logger, Error::New("plain"), "game_deployment_failed", "m", record);
  logDeploymentError(log::Discard(), cause, "x", "y", record);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records[0].attrs, (Pairs{{"component", "gamehost_execution"},
                                     {"event_name", "game_deployment_failed"},
                                     {"stage", "ACQUIRING"},
                                     {"step", "acquire_game_payload"},
                                     {"error_code", "DEPLOYMENT_PERMISSION_DENIED"},
                                     {"failure_reason", "DEPLOYMENT_PERMISSION_DENIED"},
                                     {"os_error_code", std::to_string(EACCES)},
                                     {"staging_cleanup_ms", "3"},
                                     {"acquisition_step", "download_artifact"},
                                     {"filesystem_operation", "move_directory"}}));
  EXPECT_EQ(records[1].attrs[3], (std::pair<std::string, std::string>{"step", "deployment"}));
}

// A download's file-system failure is the deployment's own type, so the
// record names its operation and error number like every other step's.
TEST(DeploymentErrorLog, DownloadFilesystemFailureKeepsItsOperation) {
  auto capture = std::make_shared<test::LogCapture>();
  log::Logger logger(capture);
  GameDeploymentRecord record;
  record.Phase = "ACQUIRING";
  Error cause = stepError("acquire_game_payload",
                          dialer::FilesystemError("write_http_download",
                                                  Error::Typed("write part file", fs::PathError{"write", "", ENOSPC})));
  logDeploymentError(logger, cause, "game_deployment_failed", "m", record);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  std::map<std::string, std::string> attrs(records[0].attrs.begin(), records[0].attrs.end());
  EXPECT_EQ(attrs["filesystem_operation"], "write_http_download");
  EXPECT_EQ(attrs["os_error_code"], std::to_string(ENOSPC));
}

// Every owner of a SteamCMD failure adds its pairs, after the fixed ones and
// in the record's order.
TEST(DeploymentErrorLog, SteamCmdFailuresAddTheirOwnPairsInOrder) {
  auto capture = std::make_shared<test::LogCapture>();
  log::Logger logger(capture);
  GameDeploymentRecord record;
  record.Phase = "ACQUIRING";
  Error download = Error::Typed("official tool archive download failed: phase=tls",
                                tools::toolDownloadFailure{.phase = "tls", .kind = "timeout", .timeout = true,
                                                           .targetScope = "public", .addressFamily = "ipv6",
                                                           .statusCode = 0},
                                tools::ErrToolDownloadFailed);
  Error child = Error::Typed("steamcmd.sh exited with status 3", ::qb::platform::ChildExitError{.Exit = std::nullopt});
  Error run = steamcmd::newSteamRunFailure("ERROR! Failed to install app '1' (Missing license)", 5, "NONZERO_EXIT",
                                           child);
  Error cause = stepError("acquire_game_payload",
                          Join(steamcmd::steamPreparationError("copy_tool_files", download), run));
  logDeploymentError(logger, cause, "game_deployment_failed", "m", record);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::pair<std::string, std::string>> tail(records[0].attrs.begin() + 7, records[0].attrs.end());
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{
                      {"steam_preparation_step", "copy_tool_files"},
                      {"network_phase", "tls"},
                      {"network_error_kind", "timeout"},
                      {"network_timeout", "true"},
                      {"status_code", "0"},
                      {"target_scope", "public"},
                      {"address_family", "ipv6"},
                      {"subprocess_exit_code", "-1"},
                      {"steam_exit_code", "5"},
                      {"steam_failure", "NONZERO_EXIT"},
                      {"steam_output_hints", "APP_LICENSE_MISSING,APP_INSTALL_FAILED"},
                  }));
}

class NormalizeResultTest : public gamehost::fixtures::JournalFixture {};

TEST_F(NormalizeResultTest, StoredResultWins) {
  Command cmd = MakeCommand(CommandType::Install, "host-a", 1);
  ASSERT_TRUE(Accept(journal(), Background(), cmd)) ;
  auto fresh = normalizeDeploymentResult(journal(), Background(), cmd,
                                         deploymentFailedCodeResult("X", cmd, cmd.IssuedAt - 1s));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->FinishedAt, cmd.IssuedAt);
  ASSERT_FALSE(Complete(journal(), Background(), cmd.ID, gamehost::fixtures::Failed(T0() + 5s, "STORED_CODE")));
  auto stored = normalizeDeploymentResult(journal(), Background(), cmd, deploymentFailedCodeResult("X", cmd, T0()));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Failure->Code, "STORED_CODE");
  EXPECT_EQ(stored->FinishedAt, T0() + 5s);
  auto missing = normalizeDeploymentResult(journal(), Background(), MakeCommand(CommandType::Install, "host-a", 9),
                                           CommandResult{});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace qb::gamehost::deployment
