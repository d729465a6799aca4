// The desktop requests on the local game host, served for the IPC handler:
// its state (operation 18), its binding (19) and the reset of its binding
// (34), its backup repository (22 to 24), storage root (29, 30) and managed
// data export (32), the storage of a new instance on a folder of the user's
// choice (35), an instance's console (36), and the install folders of an
// instance (39) and of a mod (46). Each passes one gate first: the caller is
// the foreground user, a control profile is active and the caller owns it.
//
//   auto requests = QB_TRY(NewLocalGameHostIPC(control, secrets));
//   auto handler = QB_TRY(NewIPCHandlerWithDiagnostics({.state = state, .gameHost = requests, ...}, clock));
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "desktop/ipc/envelope.h"
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/ipchandler/component_roles.h"

namespace qb::desktop::service {

// The requests over the node in its role: the control part, whose requests
// it holds, or a node without one (LocalGameHostWithoutControl), whose
// control-only requests are refused as not ready. "local game host and
// secret store are required" without either.
Result<std::shared_ptr<IPCLocalGameHost>> NewLocalGameHostIPC(std::shared_ptr<LocalGameHostControlRole> node,
                                                              std::shared_ptr<SecretStore> secrets);

// The answers of failed binds and resets, first matching row first, and the
// short word a bundle verification failure is logged with.
ipc::Envelope ipcGameHostBindError(const Error& err);
ipc::Envelope ipcGameHostResetError(const Error& err);
std::string localHostCredentialVerifyDetail(const Error& err);
// The answer of a failed storage or repository request: the first matching
// row of ownership, busy, stale, unsafe, else unavailable.
ipc::Envelope repositoryIPCError(const Error& err);
// The answers of the storage-root family to a failed step.
ipc::Envelope storageRootIPCError(const Error& err);

}  // namespace qb::desktop::service
