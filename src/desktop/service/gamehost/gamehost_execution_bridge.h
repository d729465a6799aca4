// The execution bridge: the small objects through which the game host's
// execution layer sees this service. The layer never touches the runtime
// record directly; it asks these adapters for the journal, supervisor,
// layouts, native adapter, trust verifier, secrets and node identity, for
// the owner's network attachment and for managed storage roots.
//
//   auto assembled = QB_TRY(AssembleLocalGameHostExecution(*runtime, {}));
//   auto control = QB_TRY(LocalGameHostControl::New(runtime, assembled->ControlParts(network)));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/gamehost/gamehost_control_parts.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "gamehost/execution/desktop_faces.h"

namespace qb::desktop::service {

// The execution layer's HostEnvironment over the runtime record. The
// mutable parts (identity, layouts, verifier) are read under the runtime
// mutex, once per call; the journal, supervisor and its hooks, native adapter
// and secret store are fixed when the core is opened.
class localExecutionEnvironment final : public gamehost::execution::HostEnvironment {
 public:
  explicit localExecutionEnvironment(LocalGameHostRuntime& runtime);
  ~localExecutionEnvironment() override;
  Result<gamehost::NodeIdentity> Identity(const Context& ctx) override;
  gamehost::Journal* GetJournal() override;
  std::shared_ptr<const gamehost::DirectoryLayout> ManagedLayout() override;
  gamehost::runtime::NativeAdapter* Native() override;
  gamehost::execution::SecretStore* Secrets() override;
  std::shared_ptr<const gamehost::DirectoryLayout> ServiceLayout() override;
  gamehost::runtime::ProcessSupervisor* Supervisor() override;
  std::shared_ptr<gamehost::runtime::LateHooks> SupervisorLateHooks() override;
  Error SwitchManagedLayout(std::shared_ptr<const gamehost::DirectoryLayout> layout) override;
  gamehost::trust::Verifier GetVerifier() override;

  // The directories directly under the managed root that are the host's own
  // infrastructure, not managed data.
  std::vector<std::string> RootInfrastructureDirectories();

 private:
  class secrets;
  LocalGameHostRuntime& runtime_;
  std::unique_ptr<secrets> secrets_;
};

// Cuts the owner's overlay network attachment (the network actor's room
// disconnect); without one every revocation is refused.
class localNetworkRevoker final : public gamehost::execution::NetworkRevoker {
 public:
  using DisconnectRoom = std::function<Error(const Context&, std::string_view profile_id)>;
  explicit localNetworkRevoker(DisconnectRoom disconnect) : disconnect_(std::move(disconnect)) {}
  Error DisconnectOwnerAttachment(const Context& ctx, std::string_view owner_profile_id) override;

 private:
  DisconnectRoom disconnect_;
};

// Hardens, identifies and opens managed storage roots.
class localStorageRootPlatform final : public gamehost::execution::StorageRootPlatform {
 public:
  Error HardenCandidate(const fs::Dir& candidate) override;
  Result<std::shared_ptr<const gamehost::DirectoryLayout>> OpenManagedLayout(
      const Context& ctx, const gamehost::StorageRootState& state) override;
  Result<std::shared_ptr<const gamehost::DirectoryLayout>> OpenHeldManagedLayout(
      const Context& ctx, const gamehost::StorageRootState& state, const fs::Dir& root) override;
  Result<std::string> RootIdentity(const std::string& path) override;
};

// What the service builds from the runtime: the bridge objects and the
// execution assembly over them, kept together for the runtime's life.
class LocalGameHostExecutionAssembly {
 public:
  // What the runtime's control part is made of: the assembly itself, the
  // network of the start guard and the local mod management the assembly
  // composed (none without one); the installed-state reader is the
  // caller's to add.
  LocalGameHostControlParts ControlParts(GameHostAttachmentValidator& network);
  gamehost::execution::Assembly& Assembly() { return *assembly_; }
  // The local mod management the assembly composed; null without one.
  const localModManagement* ModManagement() const { return mods_; }
  localExecutionEnvironment& Environment() { return *environment_; }
  // The local mod management's Workshop handoff, for the desktop
  // requests; null without one or without the runtime that registers its
  // grants.
  localWorkshopHandoff* WorkshopHandoff() const;

 private:
  friend Result<std::unique_ptr<LocalGameHostExecutionAssembly>> AssembleLocalGameHostExecution(
      LocalGameHostRuntime&, struct LocalGameHostExecutionOptions);
  std::unique_ptr<localExecutionEnvironment> environment_;
  std::unique_ptr<localNetworkRevoker> network_;
  std::unique_ptr<localStorageRootPlatform> storage_;
  std::unique_ptr<gamehost::execution::Assembly> assembly_;
  // The runtime this is assembled over; read only while the runtime is
  // there to call what this hands it.
  LocalGameHostRuntime* runtime_ = nullptr;
  // The local mod management the assembly composed and owns (it goes
  // before the roads it was made over, once the supervisor's hooks no
  // longer reach it); null without one.
  localModManagement* mods_ = nullptr;
};

struct LocalGameHostExecutionOptions {
  // The network actor's room disconnect; empty refuses revocations.
  localNetworkRevoker::DisconnectRoom DisconnectRoom;
  // The authenticated client of the game host service API; empty: the
  // node's own (localAuthenticatedClient).
  gamehost::execution::AuthenticatedClientFactory NewAuthenticatedClient;
  // The service log of the handlers (start failures and summaries, stop
  // outcomes); the discarding one: they log nothing.
  log::Logger Logger;
  // The opened local mod management, assembled over the assembly by its
  // mod management factory; none: the assembly is told it has no mod
  // management, the mod commands are refused ("CAPABILITY_UNAVAILABLE"),
  // no mod management is offered and no start is guarded by it.
  std::optional<LocalModManagementOptions> ModManagement;
  // Set only by the executable of a build with test overrides; handed to
  // the execution as they are.
  gamehost::execution::TestSettings ForTests;
};

// An HTTPS client of the game host service API over the node's mutual TLS:
// the installed credential pair, the client (no base address: callers build
// their URLs from the pair's control endpoint) and the release that wipes
// the node's authentication key. A key that cannot be loaded, or is not a
// 64-byte Ed25519 key, is ErrAdapterUnavailable without its cause. Safe on
// any thread; every call builds its own client.
Result<gamehost::execution::AuthenticatedClient> localAuthenticatedClient(LocalGameHostRuntime& runtime,
                                                                           const Context& ctx);

// Builds the bridge and the execution assembly over the runtime, which must
// outlive the result. A desktop storage-root job a restart interrupted is
// settled here, before any command runs: it succeeded when the root state
// already carries its revision and target, and failed
// ("STORAGE_ROOT_INTERRUPTED") otherwise.
Result<std::unique_ptr<LocalGameHostExecutionAssembly>> AssembleLocalGameHostExecution(
    LocalGameHostRuntime& runtime, LocalGameHostExecutionOptions options);

}  // namespace qb::desktop::service
