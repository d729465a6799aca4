// The tools manager: turns a signed tool package (SteamCMD, a Java runtime)
// into a ready package in the game host's package cache (downloaded through
// the archive source, checked against its signed size and digest while it
// arrives, unpacked within fixed limits, recorded in the tool inventory, then
// moved into place in one rename), and hands out the node's one SteamCMD
// workspace, filled from the package payload and granted to the tool
// identity, for one run at a time.
//
//   ToolsManager tools({.journal = &journal, .layout = layout_fn, .toolIdentity = identity_fn,
//                       .access = &access, .source = HTTPSToolArchiveSource(client), .platform = info});
//   auto record = QB_TRY(tools.PreparePackage(ctx, pack));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/handover_lock.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/deploy/deployment/acquisition.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/deploy/toolworkspace/provisioning.h"
#include "platform/tool_access.h"

namespace qb::gamehost::toolworkspace {

// A failure of the local disk rather than of the download; the candidate
// loop stops at one. Reads "tool archive local storage failed".
struct toolArchiveLocalFailure {};
Error newToolArchiveLocalFailure(const Error& cause);

// Pushes the archive's bytes of a package into sink, in order; a sink error
// stops the transfer and is returned.
using ToolArchiveSource = std::function<Error(const Context& ctx, const distribution::ToolPackageV1& pack,
                                              const std::function<Error(std::string_view)>& sink)>;

// The account a tool runs as ("qb-tool-steamcmd" for SteamCMD).
using ToolIdentitySource = std::function<Result<runtime::InstanceIdentity>(const Context& ctx)>;

struct ToolsManagerOptions {
  Journal* journal = nullptr;
  // The current layout, asked at every use; null when the storage root is
  // not available.
  std::function<std::shared_ptr<const DirectoryLayout>()> layout;
  ToolIdentitySource toolIdentity;
  const ::qb::platform::ToolAccessManager* access = nullptr;  // absent: no workspace
  ToolArchiveSource source;                              // absent: no preparation
  hostplatform::Info platform;
  // The product's SteamCMD download mirror tried before the official URL;
  // empty: none.
  std::string steamMirrorBase;
  const Clock* clock = nullptr;  // required
};

class ToolsManager final : public SteamToolProvisioning {
 public:
  explicit ToolsManager(ToolsManagerOptions options) : o_(std::move(options)) { RequiredClock(o_.clock, "tools manager"); }

  hostplatform::Info PlatformInfo() const override { return o_.platform; }
  Result<deployment::ToolInventoryRecord> PreparePackage(const Context& ctx,
                                                         const distribution::ToolPackageV1& pack) override;
  Result<std::string> ToolPayloadDir(const Context& ctx, const std::string& package_id) override;
  Result<fs::Dir> OpenToolPayload(const Context& ctx, const std::string& package_id) override {
    return openPayload(ctx, package_id);
  }
  Error RecordToolMeasurement(const Context& ctx, const std::string& package_id, const std::string& measured_version,
                              const crypto::Sha256Digest& digest) override;
  Result<std::unique_ptr<SteamCMDWorkspace>> AcquireSteamCMDWorkspace(const Context& ctx,
                                                                      const std::string& package_id) override;
  Result<deployment::ToolInventoryRecord> PackageRecord(const Context& ctx, const std::string& package_id);

  // Copies a prepared Java runtime into the held, fresh destination,
  // holding the preparation lock; the copied launcher (for messages).
  Result<std::string> CopyJavaRuntimeTo(const Context& ctx, const std::string& package_id,
                                        const fs::Dir& destination);

  // The node's platform identifier for packages, or "".
  std::string NodePlatformID() const;

  // The archive through its candidates: for SteamCMD the mirror (60 s)
  // then the official URL (120 s); one plain download for other tools.
  // The file is name, created afresh beneath the held folder.
  Error downloadCandidates(const Context& ctx, const fs::Dir& folder, std::string_view name,
                           const distribution::ToolPackageV1& pack);

  // Downloads one candidate into the new file name beneath folder, checked
  // against the descriptor's size and digest; the file stays only on
  // success.
  Error downloadCandidateAndVerify(const Context& ctx, const fs::Dir& folder, std::string_view name,
                                   const distribution::ToolPackageV1& pack);

  // Seeds a game server's own SteamCMD folder (opened by the caller) with
  // this ready package: the payload copied into its runtime folder and the
  // wrapper that runs it, under the preparation lock, so that no package is
  // replaced while it is copied and two starts never seed at once.
  Error SeedNativeSteamCMD(const Context& ctx, const distribution::ToolPackageV1& pack, const fs::Dir& steamcmd);

  // Closes the passage a SteamCMD staging grant left through the held dir
  // and every folder it lies in, each reached from the one below by its
  // ".." entry, when its run was cut short before the release (the release
  // closes it otherwise), under the workspace lock so that no tool runs
  // meanwhile. ErrToolsUnavailable without the access or the tool identity.
  Error CloseStagingPassage(const Context& ctx, const fs::Dir& dir);
  // Takes back, at start, the local users' group's write on the SteamCMD
  // workspace and its read on the folders above that an older version gave
  // (platform::RetireLocalWorkspaceAccessAt), under the workspace lock. No
  // layout yet is no error: the next acquisition takes it back before its run.
  Error RetireLocalWorkspaceAccess(const Context& ctx);

  // Takes the workspace lock, or gives up with the context's cause when ctx
  // ends first. The holding travels with the workspace handed out and is
  // released by whoever closes it, on any thread.
  Result<HandOverLock::Held> lockWorkshopWorkspace(const Context& ctx);

 private:
  friend class steamWorkspace;
  friend class WorkshopTool;
  // The ready payload folder of a package, held (see openToolPackageFolder).
  Result<fs::Dir> openPayload(const Context& ctx, const std::string& package_id);
  Result<deployment::ToolInventoryRecord> loadReadyRecord(const Context& ctx, const std::string& package_id,
                                                          const std::string& entrypoint);
  Error unpack(const Context& ctx, const fs::File& archive, const fs::Dir& unpack_dir,
               const distribution::ToolPackageV1& pack);
  void cleanupFailedPrepare(const Context& ctx, const fs::Dir& package, const std::string& package_id);

  ToolsManagerOptions o_;
  // Guards no data: one preparation, seeding or copy of a package's files
  // at a time, so none reads a payload another is unpacking or replacing.
  sync::Mutex prepareMu_;
  HandOverLock workspaceLock_;
};

// The folder of one package ({root}/tools/packages/{id}, which holds its
// payload and unpack folders), opened through the layout's held root and
// then beneath it without following a link: the storage root may lie in a
// folder another account can rename things in.
Result<fs::Dir> openToolPackageFolder(const Context& ctx, const DirectoryLayout& layout,
                                      const ToolPackagePaths& paths);

// The manager as the deployment calls it.
std::unique_ptr<deployment::DeploymentTools> DeploymentToolsOf(ToolsManager& manager);

// Copies a Java runtime payload (entrypoint [root/]bin/java), read beneath
// the held payload folder, beneath the held destination; the path of the
// copied launcher, for messages.
Result<std::string> copyJavaRuntimePayload(const fs::Dir& payload, const std::string& entrypoint,
                                           const fs::Dir& destination);

// The environment of a SteamCMD process in a workspace or a Workshop task:
// HOME, its "tmp" folder for the temporary folders and, but for Ubuntu,
// PATH name the folder it runs in by the descriptor the run hands on at
// platform::kHandedToolHomeFd (its working folder, held), never by path.
std::map<std::string, std::string> steamWorkspaceEnvironment(std::string_view platform_id);

}  // namespace qb::gamehost::toolworkspace
