// The desktop requests on the local game host: its state (operation 18), its
// binding (19), the reset of its binding (34) and the storage of a new
// instance on a folder of the user's choice (35), served for the IPC
// handler. Each passes one gate first: the caller is the foreground user, a
// control profile is active and the caller owns it.
//
//   auto requests = QB_TRY(NewLocalGameHostIPC(runtime, secrets));
//   QB_CHECK(handler->SetLocalGameHost(requests));
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "desktop/ipc/envelope.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/ipchandler/component_roles.h"

namespace qb::desktop::service {

// "local game host and secret store are required" without either.
Result<std::shared_ptr<IPCLocalGameHost>> NewLocalGameHostIPC(std::shared_ptr<LocalGameHostRuntime> runtime,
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
