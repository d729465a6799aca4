// The interfaces the host implements for the mod manager's logic: instance
// access and mutation leases, the recovery gate, managed storage and the file
// ports of one instance, trust lookup and the native session lifecycle. Every
// operation takes the caller's context first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/ports/streams.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::ports {

class InstanceAccess {
 public:
  virtual ~InstanceAccess() = default;
  virtual Result<AccessGrant> Lookup(const Context& ctx, const Principal& principal, const ID& instance) = 0;
};

class MutationLease {
 public:
  virtual ~MutationLease() = default;
  virtual Error ConfirmStopped(const Context& ctx) = 0;
  virtual Error HoldRecoveryGate(const Context& ctx, const ID& operation) = 0;
  // Runs without a context: releasing must not depend on a live request.
  virtual Error Release() = 0;
};

class MutationLocker {
 public:
  virtual ~MutationLocker() = default;
  virtual Result<std::unique_ptr<MutationLease>> Acquire(const Context& ctx, const MutationRequest& request) = 0;
};

class RecoveryGate {
 public:
  virtual ~RecoveryGate() = default;
  virtual Error Hold(const Context& ctx, const ID& instance, const ID& operation) = 0;
};

// Replacements written ahead of the moment they take effect: Stage judges
// the target, writes, secures and checks content under a staging name in
// the target's folder exactly as Replace does, reading all of content
// before it returns, and starts its flush; nothing at the target changes.
// Publish renames the oldest staged file not yet published onto its target
// (path must name it, else MOD_INVALID_INPUT), once that file's own flush
// returned and its target and folder are proved unchanged since Stage, as
// Replace proves them before its rename. The first failure ends the
// staging: it and every later call answer it, and what was staged and not
// published is removed, as it is when the staging ends without Publish.
// Sweep is for a recovery, which reads targets by their own names only.
// Used by one thread at a time; ends before the port that made it.
class StagedReplacements {
 public:
  virtual ~StagedReplacements() = default;
  virtual Error Stage(const Context& ctx, const ManagedPath& path, Reader& content, const Decimal& maximum,
                      const std::optional<domain::Digest>& expected) = 0;
  virtual Error Publish(const Context& ctx, const ManagedPath& path) = 0;
  // The file the last Publish renamed onto path, opened as Read opens it,
  // below the folder that Publish proved: the read-back of the same step
  // takes the chain the rename was made in instead of walking and proving
  // it a second time. Only the last publish's path, once; any other path,
  // or none published, is MOD_INVALID_INPUT.
  virtual Result<std::unique_ptr<ReadCloser>> ReadPublished(const Context& ctx, const ManagedPath& path,
                                                            const Decimal& maximum) = 0;
  // Removes what a staging that ended without its publishes (its process
  // ended in the middle) left in the folder of path: regular files under
  // the port's staging names there, nothing else. A missing folder holds
  // none.
  virtual Error Sweep(const Context& ctx, const ManagedPath& path) = 0;
};

// The file port of one instance. Read hands back a stream the caller closes.
class InstanceFiles {
 public:
  virtual ~InstanceFiles() = default;
  virtual Result<std::unique_ptr<ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                                   const Decimal& maximum) = 0;
  virtual Error Replace(const Context& ctx, const ManagedPath& path, Reader& content, const Decimal& maximum,
                        const std::optional<domain::Digest>& expected) = 0;
  virtual Error Remove(const Context& ctx, const ManagedPath& path, const domain::Digest& expected) = 0;
  // The same files for a run of calls, most of them on files of one folder
  // after another (a commit reads and writes its targets in path order): a
  // run may keep what a call opened and checked (the folder's handles, the
  // checks of the caller) for the next call on a file of the same folder,
  // and each call still checks its own path and file as the port's call
  // does, with the same outcome. A run is used by one thread at a time and
  // ends before this port. Unless a port has runs of its own, a run passes
  // every call to it.
  virtual std::unique_ptr<InstanceFiles> Run();
  // Replacements staged ahead (see StagedReplacements); nullptr where the
  // port offers none, and a caller that needs them refuses.
  virtual std::unique_ptr<StagedReplacements> Staged() { return nullptr; }
};

class RecoveryFiles : public InstanceFiles {
 public:
  // Makes the completed changes under the roots durable.
  virtual Error SyncRecovery(const Context& ctx, const std::vector<RootName>& roots) = 0;
};

class InventoryFiles {
 public:
  virtual ~InventoryFiles() = default;
  virtual Result<std::vector<ManagedPath>> Inventory(const Context& ctx, const ManagedPath& target,
                                                     std::size_t limit) = 0;
};

class InspectionFiles : public InventoryFiles {
 public:
  virtual Result<domain::Digest> Digest(const Context& ctx, const ManagedPath& target, const Decimal& maximum) = 0;
  virtual Result<std::vector<InspectedFile>> NativeOutputs(const Context& ctx,
                                                           const std::vector<ManagedPath>& targets,
                                                           const std::vector<ManagedPath>& controls,
                                                           const std::vector<ManagedPath>& roots) = 0;
  virtual Result<std::unique_ptr<ReadCloser>> Read(const Context& ctx, const ManagedPath& target,
                                                   const Decimal& maximum) = 0;
};

class NativeConfigurationFacts;

struct InstanceStorage {
  std::shared_ptr<InstanceFiles> Files;
  GameIdentity Game;
  // The same files' recovery operations, when the host offers them; a
  // commit that must roll back without them refuses.
  std::shared_ptr<RecoveryFiles> Recovery;
  // The same files' listing, when the host offers it; a native commit,
  // which must prove the native directories' content, refuses without it.
  std::shared_ptr<InventoryFiles> Inventory;
  // The instance's native configuration facts (its Workshop source folder
  // and the game's start-up arguments), when the host offers them; a
  // native configuration refuses without them.
  std::shared_ptr<NativeConfigurationFacts> Native;
};

class ManagedStorage {
 public:
  virtual ~ManagedStorage() = default;
  virtual Result<InstanceStorage> ForInstance(const Context& ctx, const ID& instance) = 0;
};

// The trust lookup a signature check calls: the local host's trust snapshot
// plays it, the game host's mod management supplies another.
// Implementations are safe to call from any thread.
class ModTrust {
 public:
  virtual ~ModTrust() = default;
  virtual Result<ModTrustRecord> LookupModTrust(const Context& ctx, const ModTrustQuery& query) const = 0;
};

class NativeStartSession {
 public:
  virtual ~NativeStartSession() = default;
  virtual Error BindProcess(const Context& ctx, const Decimal& runGeneration) = 0;
  virtual Result<NativeCompletion> Verify(const Context& ctx) = 0;
  virtual Error Abort(const Context& ctx) = 0;
  virtual Error AfterStop(const Context& ctx) = 0;
};

class NativeLifecycle {
 public:
  virtual ~NativeLifecycle() = default;
  virtual Result<std::unique_ptr<NativeStartSession>> Prepare(const Context& ctx,
                                                              const NativeStartRequest& request) = 0;
  virtual Error AfterStop(const Context& ctx, const ID& instance) = 0;
};

class NativeConfigurationFacts {
 public:
  virtual ~NativeConfigurationFacts() = default;
  virtual Result<std::vector<std::string>> NativeStartupArguments(const Context& ctx) = 0;
  virtual Result<std::string> ResolveNativeDirectory(const Context& ctx, const ManagedPath& target) = 0;
};

}  // namespace qb::modmanager::ports
