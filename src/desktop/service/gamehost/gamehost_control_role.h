// The local game host as the desktop's requests ask it: its core (identity,
// binding, layout, journal and the read-only projections) and what only its
// control part serves (the storage-root change, the managed export, the mod
// directory read, the capabilities it offers, and the drain's host lock and
// desktop drain). The control part (gamehost_control.h) is this role; a node
// whose control part was never made is given LocalGameHostWithoutControl,
// the one place that answers each of those requests refused.
//
//   std::shared_ptr<LocalGameHostControlRole> node = QB_TRY(LocalGameHostControl::New(core, parts));
//   auto requests = QB_TRY(NewLocalGameHostIPC(node, secrets));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ipc/messages_storage.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_runtime.h"

namespace qb::desktop::service {

struct WorkshopPreflightInput;
struct WorkshopPreflightResult;

class LocalGameHostControlRole : public LifecycleRuntime {
 public:
  ~LocalGameHostControlRole() override = default;

  // The core; it outlives the role.
  virtual LocalGameHostRuntime& Core() = 0;

  // Verifies the credential bundle the online service issued for this node
  // and binds the node to the host (see the binding file); the control
  // connection follows once the node runs.
  virtual Result<gamehost::NodeIdentity> BindLocalHost(const Context& ctx, std::string_view account_id,
                                                       std::string_view profile_id, std::string_view host_id,
                                                       std::string_view credential_bundle,
                                                       std::string_view host_key_fingerprint,
                                                       std::uint64_t expected_unbound_revision) = 0;
  // Stops the control connection and returns the node to a fresh UNCLAIMED
  // identity; every error is a reset stage error.
  virtual Result<gamehost::NodeIdentity> ResetLocalBinding(const Context& ctx,
                                                           const ResetLocalBindingRequest& request) = 0;
  // The node's capability names, in their fixed order; none without the
  // control part.
  virtual std::vector<std::string> Capabilities() const = 0;

  // Operation 30, change form, for the job the request's client operation
  // names: checks the target folder and starts the job thread; owner
  // re-checks the caller's ownership of the host.
  virtual ipc::Envelope ChangeStorageRoot(const Context& ctx, const std::string& caller_sid, std::string_view job_id,
                                          const ipc::Envelope& request,
                                          const ipc::ChangeGameHostStorageRootRequest& change,
                                          std::function<Error(const Context&)> owner) = 0;
  // Operation 32 after its owner and device checks: registers the export
  // (registered false, and nothing done, when the node is not ready or one
  // already runs), runs it under the host's lock and reports its end.
  virtual ipc::ManagedDataExportResult ManagedDataExport(const Context& ctx, const std::string& caller_sid,
                                                         const std::string& account_id,
                                                         const ipc::ExportManagedDataItemRequest& request,
                                                         std::function<Error(const Context&)> owner,
                                                         bool& registered) = 0;
  // Operation 11 for the running export's job: nothing when it is not that
  // job; refused for another caller; else the job's end state once it ended.
  virtual std::optional<ipc::Envelope> CancelLocalManagedExport(const Context& ctx, const std::string& caller_sid,
                                                                std::string_view job_id) = 0;
  // The directory of one installed mod package of the caller's instance
  // (below its install directory), made readable for the local users and
  // given to inspect while the tree is held. Missing (fs::ErrNotFound)
  // without local mod management, an installed state, the package or a
  // directory its install files derive.
  virtual Result<std::string> ReadModInstallPath(const Context& ctx, std::string_view callerSID,
                                                 std::string_view instanceID, std::string_view packageRef,
                                                 const std::function<Error(const std::string&)>& inspect) = 0;
};

// A node whose control part was never made: the core's own requests are
// served, and every request only the control part serves is refused (the
// storage-root change "OPERATION_NOT_READY", the export not registered, no
// job to cancel, no capability offered, no host lock or desktop drain for a
// drain job, and, after the instance's own checks, no mod directory: there
// is no local mod management, so the read answers "MOD_DIRECTORY_MISSING"). The product always makes the
// control part (its start fails when the execution or the control part
// refuses), so only a node built without its execution meets this.
class LocalGameHostWithoutControl final : public LocalGameHostControlRole {
 public:
  explicit LocalGameHostWithoutControl(std::shared_ptr<LocalGameHostRuntime> core) : core_(std::move(core)) {}

  LocalGameHostRuntime& Core() override { return *core_; }
  Result<gamehost::NodeIdentity> BindLocalHost(const Context& ctx, std::string_view account_id,
                                               std::string_view profile_id, std::string_view host_id,
                                               std::string_view credential_bundle,
                                               std::string_view host_key_fingerprint,
                                               std::uint64_t expected_unbound_revision) override;
  Result<gamehost::NodeIdentity> ResetLocalBinding(const Context& ctx,
                                                   const ResetLocalBindingRequest& request) override;
  std::vector<std::string> Capabilities() const override { return {}; }
  ipc::Envelope ChangeStorageRoot(const Context& ctx, const std::string& caller_sid, std::string_view job_id,
                                  const ipc::Envelope& request, const ipc::ChangeGameHostStorageRootRequest& change,
                                  std::function<Error(const Context&)> owner) override;
  ipc::ManagedDataExportResult ManagedDataExport(const Context& ctx, const std::string& caller_sid,
                                                 const std::string& account_id,
                                                 const ipc::ExportManagedDataItemRequest& request,
                                                 std::function<Error(const Context&)> owner,
                                                 bool& registered) override;
  std::optional<ipc::Envelope> CancelLocalManagedExport(const Context&, const std::string&,
                                                        std::string_view) override {
    return std::nullopt;
  }
  Result<std::string> ReadModInstallPath(const Context& ctx, std::string_view callerSID, std::string_view instanceID,
                                         std::string_view packageRef,
                                         const std::function<Error(const std::string&)>& inspect) override;
  // No Workshop preflight without the control part's mod management:
  // MOD_CAPABILITY_UNAVAILABLE.
  std::pair<WorkshopPreflightResult, Error> PreflightLocalWorkshopContent(const Context& ctx,
                                                                           const gamehost::Command& command,
                                                                           const WorkshopPreflightInput& input);

  LifecycleRuntimeView LifecycleView() override;
  Error WithHostMaintenance(const Context& ctx, std::string_view host_id, const LifecycleWork& work) override;
  Error WithDesktopDrain(const Context& ctx, const LifecycleWork& work) override;
  Error DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id) override;

 private:
  const std::shared_ptr<LocalGameHostRuntime> core_;
};

}  // namespace qb::desktop::service
