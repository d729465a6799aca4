// The Workshop SteamCMD tool lent to the mod manager: each Open makes a
// private copy of the signed SteamCMD package in a fresh task directory
// below the node's Workshop workspace, write-granted to the Workshop tool
// account ("qb-tool-workshop"), and hands back a workspace on which the mod
// manager runs SteamCMD once, seals the downloaded tree and closes. The
// workspace holds the tools manager's workspace lock (the one SteamCMD game
// installs take) from Open until Close.
//
//   WorkshopTool tool({.manager = &tools, .runner = &runner, .identity = id_fn,
//                      .resolvePackage = resolve, .workshopTools = config.WorkshopTools});
//   auto ws = QB_TRY(tool.Open(ctx, tool_id, budget));
//   int code = QB_TRY(ws->Run(ctx, args, on_line));
//   int root = QB_TRY(ws->Seal(ctx));  // read the tree, then
//   Error err = ws->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/deploy/steamcmd/runner.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"
#include "gamehost/deploy/toolworkspace/workshop_instance_workspace.h"
#include "modmanager/executor/families/nativesync/nativesync.h"
#include "modmanager/integration/integration.h"
#include "platform/system_account.h"

namespace qb::gamehost::toolworkspace {

// The local account SteamCMD runs as for Workshop downloads.
inline constexpr std::string_view kWorkshopToolAccount = "qb-tool-workshop";
// The task directory inside a Workshop workspace.
inline constexpr std::string_view kWorkshopTaskName = "task";
// Added to the content budget when reserving space for a task.
inline constexpr std::uint64_t kWorkshopReserveMargin = std::uint64_t{256} << 20;

// A tool package's signed bytes as the catalog served them (verified) and
// the distribution key that signed it.
using WorkshopSignedPackage = std::pair<std::string, crypto::Ed25519PublicKey>;

// Remembers Workshop workspace directories whose SteamCMD process tree was
// not confirmed ended; such a directory is used no more until the service
// restarts. Two spellings of one path (letter case, "." and ".." elements,
// repeated separators) share a mark.
class WorkshopUnsettledMarks {
 public:
  void Mark(const std::string& dir);
  bool Marked(const std::string& dir) const;

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, bool> marks_ GUARDED_BY(mu_);
};

struct WorkshopToolOptions {
  ToolsManager* manager = nullptr;             // required
  steamcmd::SteamCmdRunner* runner = nullptr;  // required
  // Prepares the Workshop tool account; required.
  ToolIdentitySource identity;
  // The signed SteamCMD package of a digest, from the distribution facts;
  // required.
  std::function<Result<distribution::ToolPackageV1>(const Context& ctx, std::string_view digest)> resolvePackage;
  // The signed bytes and key of a digest's package, from the distribution
  // facts; absent: no package is handed to the desktop.
  std::function<Result<WorkshopSignedPackage>(const Context& ctx, std::string_view digest)> resolveSigned;
  // The trusted tool identifiers and their package digests.
  std::map<std::string, std::string> workshopTools;
  // The shared workspace the runtime settings name ("workshop_workspace"):
  // the folder MOD_WORKSHOP at the root of a volume of its own of at most
  // workspaceBytes ("workshop_workspace_bytes"). Empty: the tool workspace
  // "WORKSHOP" of the storage root, which has no volume of its own.
  std::string workspace;
  std::uint64_t workspaceBytes = 0;
  // The space reservation of the workspace's volume; absent: none.
  WorkshopReservePath reserve;
  // The instance whose own workspace the tool uses, through instanceWorkspace;
  // empty: the node's shared workspace.
  std::string instanceID;
  WorkshopInstanceWorkspace instanceWorkspace;
  // Shared by every tool of one service; required.
  std::shared_ptr<WorkshopUnsettledMarks> unsettled;
  const Clock* clock = nullptr;  // required
};

struct heldWorkshopWorkspace;

class WorkshopTool final : public modmanager::executor::families::nativesync::Tool {
 public:
  explicit WorkshopTool(WorkshopToolOptions options) : o_(std::move(options)) { RequiredClock(o_.clock, "Workshop tool"); }

  // Whether every collaborator an Open needs is present.
  bool Ready() const;
  // Whether the tool may be offered now: Ready, and a shared workspace on a
  // volume of its own passes its volume check and is empty.
  bool Offered(const Context& ctx);
  // This tool for an anonymous acquisition under policy: only when the
  // policy's SteamCMD identity is well formed and the trusted tools map its
  // identifier to exactly its package digest; else null.
  WorkshopTool* ForAcquisition(const modmanager::integration::WorkshopCheckPolicy& policy);
  // The signed SteamCMD package the desktop application downloads a
  // login-required item with under policy, and the key that verifies it:
  // MOD_CAPABILITY_UNAVAILABLE unless this tool serves the policy and can
  // resolve signed packages; MOD_PLAN_STALE for a package that does not
  // decode, is another one or is not the desktop's SteamCMD.
  Result<WorkshopSignedPackage> WorkshopToolPackage(const Context& ctx,
                                                    const modmanager::integration::WorkshopCheckPolicy& policy);

  Result<std::unique_ptr<modmanager::executor::families::nativesync::Workspace>> Open(
      const Context& ctx, const modmanager::domain::ID& tool, std::int64_t maximumBytes) override;

  // The same tool on one instance's own workspace, reserved through the
  // hooks; the instance must be a valid identifier and the hooks installed.
  Result<std::unique_ptr<WorkshopTool>> ForInstance(std::string_view instance,
                                                    WorkshopInstanceWorkspace hooks) const;

  // Removes a task an earlier run left in the workspace directory, under the
  // workspace lock; ErrToolTreeUnconfirmed for an unsettled directory.
  Error CleanupWorkspace(const Context& ctx);
  // The same for a given workspace directory (an instance's); nothing to do
  // for an empty one.
  Error CleanupWorkspaceDir(const Context& ctx, const std::string& dir);

 private:
  Result<std::unique_ptr<modmanager::executor::families::nativesync::Workspace>> open(
      const Context& ctx, const modmanager::domain::ID& tool, std::int64_t maximumBytes);
  // The workspace folder and the one that holds it, opened from its
  // anchor: with storage_root the storage root's held handle (the root's
  // own workspace), else the link-free walk from the file system root (an
  // instance's, which may lie on its own storage, or the configured
  // volume's), which the workspace check then proves the service's own.
  Result<heldWorkshopWorkspace> openWorkspace(const Context& ctx, const std::string& dir, bool storage_root) const;
  Error reclaim(const Context& ctx, const heldWorkshopWorkspace& workspace);
  // The workspace fit to hold a task: a leftover passage of the tool
  // account closed, then the workspace check of tool directories.
  Error verifyWorkspace(const Context& ctx, const heldWorkshopWorkspace& workspace) const;
  // The tool account when it can be read and is an ordinary one.
  std::optional<::qb::platform::SystemAccount> toolAccount(const Context& ctx) const;
  bool instanceMode() const { return !o_.instanceID.empty() && o_.instanceWorkspace.Installed(); }
  // Shared mode on the configured volume of its own.
  bool dedicatedVolume() const { return !instanceMode() && !o_.workspace.empty(); }
  // The configured shared workspace when it passes the volume check with
  // required bytes free and is empty.
  Result<std::string> checkVolume(const Context& ctx, std::uint64_t required);

  WorkshopToolOptions o_;
};

// Watches one SteamCMD attempt until Steam let it past the anonymous login:
// an attempt silent for too long, or stuck connecting, is cancelled with the
// connect error.
class workshopAnonymousRunGuard {
 public:
  struct Summary {
    bool progressed = false;
    bool selfUpdateReady = false;
    bool updateObserved = false;
  };

  workshopAnonymousRunGuard(CancelCauseFunc cancel, Duration connect_budget, Error connect_err,
                            Duration silent_budget, const Clock& clock);
  ~workshopAnonymousRunGuard() { close(); }
  workshopAnonymousRunGuard(const workshopAnonymousRunGuard&) = delete;
  workshopAnonymousRunGuard& operator=(const workshopAnonymousRunGuard&) = delete;

  // Whether login progress has been seen, this line included.
  bool observe(std::string_view line);
  Summary summary() const;
  void close();

 private:
  // What a timer firing on its own thread reads; shared with the timers'
  // callbacks so that one running late never touches a finished guard.
  struct state {
    sync::Mutex mu;
    CancelCauseFunc cancel GUARDED_BY(mu);
    Error connectErr GUARDED_BY(mu);
    Summary s GUARDED_BY(mu);
    bool finished GUARDED_BY(mu) = false;
  };
  void markProgressedLocked() REQUIRES(st_->mu);
  std::function<void()> firing() const;

  std::shared_ptr<state> st_;
  Duration connectBudget_;
  Duration silentBudget_;
  const Clock& clock_;
  // The reader's thread and the timers' callbacks meet under st_->mu.
  Timer connectTimer_ GUARDED_BY(st_->mu);
  Timer silentTimer_ GUARDED_BY(st_->mu);
  bool connectStarted_ GUARDED_BY(st_->mu) = false;
  bool connecting_ GUARDED_BY(st_->mu) = false;
};

// Whether a lower-cased SteamCMD line ends an anonymous connect attempt.
bool isWorkshopAnonymousConnectAborted(std::string_view lower);

}  // namespace qb::gamehost::toolworkspace
