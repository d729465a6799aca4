// A node without its control part: the core serves its own requests, and
// each request only the control part serves is refused as not ready here.
#include "desktop/service/gamehost/gamehost_control_role.h"

#include "desktop/service/ipchandler/error_mapping.h"

namespace qb::desktop::service {

// Needs no control part: the arguments go to the core unchanged and in the same order, and the
// core's identity or error is the caller's answer.
Result<gamehost::NodeIdentity> LocalGameHostWithoutControl::BindLocalHost(
    const Context& ctx, std::string_view account_id, std::string_view profile_id, std::string_view host_id,
    std::string_view credential_bundle, std::string_view host_key_fingerprint,
    std::uint64_t expected_unbound_revision) {
  return core_->BindLocalHost(ctx, account_id, profile_id, host_id, credential_bundle, host_key_fingerprint,
                              expected_unbound_revision);
}

// With no control connection to stop first, the core's reset is the whole of the work here.
Result<gamehost::NodeIdentity> LocalGameHostWithoutControl::ResetLocalBinding(const Context& ctx,
                                                                              const ResetLocalBindingRequest& request) {
  return core_->ResetLocalBinding(ctx, request);
}

// The parameters are unnamed because none is read: owner is never called and no job starts, so the
// answer is the same for every caller and folder.
ipc::Envelope LocalGameHostWithoutControl::ChangeStorageRoot(const Context&, const std::string&, std::string_view,
                                                             const ipc::Envelope&,
                                                             const ipc::ChangeGameHostStorageRootRequest&,
                                                             std::function<Error(const Context&)>) {
  return operationNotReady();
}

ipc::ManagedDataExportResult LocalGameHostWithoutControl::ManagedDataExport(
    const Context&, const std::string&, const std::string&, const ipc::ExportManagedDataItemRequest&,
    std::function<Error(const Context&)>, bool& registered) {
  // Written on the only path, so the caller never reads a value left from before the call; false
  // tells it that the FAILED result does not belong to an export that ran.
  registered = false;
  return ipc::ManagedDataExportResult{.State = "FAILED", .ErrorCode = "MANAGED_DATA_EXPORT_FAILED"};
}

}  // namespace qb::desktop::service
