// What the SteamCMD payload provider asks of the tools manager: signed tool
// packages made ready in the package cache, their payload directories, the
// measured identity of a SteamCMD that updated itself, and the node's one
// SteamCMD workspace, open for one run at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/held_program.h"

namespace qb::gamehost::toolworkspace {

// An open SteamCMD workspace: the node's workspace lock is held until Close.
class SteamCMDWorkspace {
 public:
  virtual ~SteamCMDWorkspace() = default;
  virtual const runtime::InstanceIdentity& Identity() const = 0;
  virtual const std::string& WorkspaceDir() const = 0;
  // The workspace folder itself, held from the storage root's handle since
  // it was filled: what reads and measures it after a run goes through this.
  virtual const fs::Dir& Workspace() const = 0;
  // The entry point the workspace was filled with, held and proven to hold
  // the verified cache's bytes before the tool account could write there:
  // what every run executes.
  virtual const ::qb::platform::HeldProgram& Program() const = 0;
  // A fresh copy of the environment of a SteamCMD process in it.
  virtual std::map<std::string, std::string> Environment() const = 0;
  // "VERIFIED_SNAPSHOT", "SIGNED_PACKAGE" or "INVALID_FALLBACK".
  virtual std::string SnapshotSource() const = 0;
  // The tree digest of the snapshot the workspace was filled from (all zero
  // when none), replaced by a publication.
  virtual crypto::Sha256Digest SnapshotDigest() const = 0;
  // The measurement of the package payload against itself.
  virtual crypto::Sha256Digest BaselineDigest() const = 0;
  // Write access for the tool identity on the staging directory held open
  // (below a folder the game's account writes, so never named again), and
  // back.
  virtual Error GrantStaging(const Context& ctx, const fs::Dir& staging) = 0;
  virtual Error ReleaseStaging(const Context& ctx, const fs::Dir& staging) = 0;
  // The status of publishing the workspace as a verified snapshot
  // ("DISABLED" where snapshots do not apply).
  virtual Result<std::string> PublishSnapshot(const Context& ctx, const std::string& package_id,
                                              const std::string& entrypoint) = 0;
  // Releases the workspace; later calls do nothing.
  virtual void Close() = 0;
};

class SteamToolProvisioning {
 public:
  virtual ~SteamToolProvisioning() = default;
  virtual hostplatform::Info PlatformInfo() const = 0;
  virtual Result<deployment::ToolInventoryRecord> PreparePackage(const Context& ctx,
                                                                 const distribution::ToolPackageV1& pack) = 0;
  virtual Result<std::string> ToolPayloadDir(const Context& ctx, const std::string& package_id) = 0;
  // The ready payload folder, opened through the storage root's held
  // handle and beneath it without a link.
  virtual Result<fs::Dir> OpenToolPayload(const Context& ctx, const std::string& package_id) = 0;
  virtual Error RecordToolMeasurement(const Context& ctx, const std::string& package_id,
                                      const std::string& measured_version, const crypto::Sha256Digest& digest) = 0;
  virtual Result<std::unique_ptr<SteamCMDWorkspace>> AcquireSteamCMDWorkspace(const Context& ctx,
                                                                              const std::string& package_id) = 0;
};

}  // namespace qb::gamehost::toolworkspace
