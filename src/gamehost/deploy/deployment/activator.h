// The install swap: a verified payload replaces an instance's install by
// same-volume renames only, each journaled as an intent before it happens
// and completed with the object identity found at its target afterwards.
// The old install is moved aside, the payload moved in, the switch point
// (activation) journaled, the mutable roots carried from the old install
// into the new one, and the receipt and installation fact recorded. Because
// every step leaves a trace, recovery (RecoverGameDeployment) settles a swap
// interrupted anywhere: a crash, a stop, a failed step.
//
// The activator keeps no per-deployment state; everything is re-read from
// the journal and the disk on each call. One run drives one operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/deployment_moves.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

// The five pre-activation checks of the deployment pipeline.
class GameActivationGuards {
 public:
  virtual ~GameActivationGuards() = default;
  virtual Error VerifyDeletionFence(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error VerifyPermissionEpoch(const Context& ctx, std::string_view operation_id,
                                      std::string_view instance_id) = 0;
  virtual Error VerifyProcessStopped(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error VerifyReleaseAuthorized(const Context& ctx, std::string_view instance_id,
                                        std::string_view release_id) = 0;
  virtual Error VerifySpaceBudget(const Context& ctx, std::string_view instance_id) = 0;
};

struct GameActivationLayout {
  std::string ProfileID;
  std::vector<std::string> MutableRoots;         // relative to the install, "/"-separated
  std::vector<std::string> RequiredEntrypoints;  // relative regular files
};

struct GameSwapPlan {
  std::string OperationID;
  std::string InstanceID;
  std::string ReleaseID;
  std::string StagingDir;
  std::string InstallDir;
  std::string OldStageDir;
  GameActivationLayout Layout;
  std::int64_t SourceRevision = 0;
  std::string UpstreamVersion;
  std::string UpstreamBuildIdentity;
  std::string AdapterRevision;
  std::vector<std::string> RuntimePackageIDs;
  // Required when Layout.MutableRoots is not empty.
  std::function<Error(const Context&)> ApplyLayoutACL;
  std::function<Error(const Context&)> ProjectConfig;
  // The last veto before the first move.
  std::function<Error(const Context&, const GameDeploymentRecord&)> BeforeSwap;
  // Recovery puts a staged old install back before a retried swap.
  bool RestoreBeforeRetry = false;
  std::function<void(std::string_view step, bool completed)> OnStep;
};

struct GameActivationOutcome {
  bool FirstInstall = false;
  std::vector<std::string> CarriedRoots;
  std::int64_t ReceiptRevision = 0;
};

inline constexpr std::string_view kRecoveryResumed = "RESUMED";
inline constexpr std::string_view kRecoveryRetrySwap = "RETRY_SWAP";
inline constexpr std::string_view kRecoveryReceiptReplayed = "RECEIPT_REPLAYED";
inline constexpr std::string_view kRecoveryRepairRequired = "REPAIR_REQUIRED";

struct GameRecoveryDecision {
  std::string Action;
  int AdoptedMoves = 0;
  GameInstallationFact Fact;  // RECEIPT_REPLAYED only
  std::string Reason;         // REPAIR_REQUIRED only
};

struct GameDeploymentActivatorOptions {
  // The activator's time. Required; must outlive it.
  const Clock* clock = nullptr;
  // The directory moves; the platform's when empty (tests inject crashes).
  directoryMoveHooks moves;
  // Opens the root of the storage that holds an instance (the recorded
  // folder, its identity checked on the handle): every path of a swap is
  // reached from it, folder by folder, without following a link. Required.
  std::function<Result<fs::Dir>(const Context&, std::string_view instance_id)> storageRoot;
};

class GameDeploymentActivator;
class swapSite;

// The journal is required (ErrJournalCorrupt) and so are the guards and the
// storage root (ErrGameDeploymentGuards), and the clock. The journal and the
// guards must outlive the activator.
Result<std::unique_ptr<GameDeploymentActivator>> NewGameDeploymentActivator(
    Journal* journal, GameActivationGuards* guards, GameDeploymentActivatorOptions options = {});

class GameDeploymentActivator {
 public:
  // Swaps the plan's staged payload in; the deployment must be at
  // ACTIVATING, open and not activated. From the moment the payload has been
  // renamed into place every failure wraps ErrGameDeploymentActivated.
  Result<GameActivationOutcome> Activate(const Context& ctx, const GameSwapPlan& plan);

  // Settles an interrupted swap from the journal and the disk.
  Result<GameRecoveryDecision> RecoverGameDeployment(const Context& ctx, const GameSwapPlan& plan);

  // Marks the instance's installation fact REPAIR_REQUIRED, naming the
  // operation; once per operation.
  Error MarkGameInstallationRepairRequired(const Context& ctx, std::string_view instance_id,
                                           std::string_view operation_id);

  // Removes the old install that activation moved aside; only after the
  // receipt is recorded.
  Error ClearStagedOldInstall(const Context& ctx, std::string_view operation_id);

  // Removes the staging of a deployment that never activated.
  Error DiscardUnactivatedStaging(const Context& ctx, std::string_view operation_id, const std::string& staging_dir);
  // The same; with an install directory, a staged old install is put back
  // there first.
  Error discardUnactivatedStaging(const Context& ctx, std::string_view operation_id, const std::string& staging_dir,
                                  const std::string& restore_install_dir);

  // The steps after the switch point, resumable by phase; returns the
  // receipt revision.
  Result<std::int64_t> finalizeAfterActivation(const Context& ctx, const GameSwapPlan& plan);

 private:
  friend class gameMover;
  friend Result<std::unique_ptr<GameDeploymentActivator>> NewGameDeploymentActivator(Journal*, GameActivationGuards*,
                                                                                     GameDeploymentActivatorOptions);
  GameDeploymentActivator(Journal& journal, GameActivationGuards& guards, GameDeploymentActivatorOptions options);

  Time now() const { return clock_->Now(); }
  Error runGuards(const Context& ctx, const GameSwapPlan& plan);
  Result<std::int64_t> recordReceipt(const Context& ctx, const GameSwapPlan& plan);
  Result<std::int64_t> nextMoveSeq(const Context& ctx, std::string_view operation_id);
  struct settleResult {
    int adopted = 0;
    std::string reason;
  };
  Result<swapSite> openSite(const Context& ctx, std::string_view instance_id);
  Result<settleResult> settleInterruptedMoves(const Context& ctx, const swapSite& site,
                                              const std::vector<GameDeploymentMove>& moves);
  Error resumeCarryAndFinalize(const Context& ctx, const swapSite& site, const GameSwapPlan& plan);
  Result<std::int64_t> finalizeAt(const Context& ctx, const swapSite& site, const GameSwapPlan& plan);
  Error restoreStagedInstall(const Context& ctx, const swapSite& site, const std::string& live,
                             const std::string& staged, const GameDeploymentMove& stage_move);

  Journal& journal_;
  GameActivationGuards& guards_;
  const Clock* clock_;
  directoryMoveHooks moves_;
  std::function<Result<fs::Dir>(const Context&, std::string_view)> storage_root_;
};

// Refuses an empty, absolute or ".." root, or one that cleans to ".".
Error validateGameLayoutRelativePaths(const std::vector<std::string>& roots);
// Each entrypoint must be a regular file (not a link) inside the tree.
Error verifyGamePayloadEntrypoints(const fs::Dir& payload, const std::vector<std::string>& entrypoints);

}  // namespace qb::gamehost::deployment
