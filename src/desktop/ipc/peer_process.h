// The record of an accepted socket client's process: held open so a later
// process with the same process ID is never taken for it, with an identity
// text that tells the two apart, and whether the process runs under the same
// account as the caller the socket authenticated. A record belongs to the
// stream that Accept returned; handlers get duplicates of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "desktop/ipc/native_peer.h"
#include "platform/local_socket.h"
#include "platform/peer_process.h"

namespace qb::desktop::ipc {

class socketPeerProcess final : public NativePeerProcess {
 public:
  socketPeerProcess(std::unique_ptr<platform::PeerProcess> handle, bool nativeAuthorized);

  // False without a handle, once the process has ended, and after Close.
  bool Alive() override;
  // Releases the handle; success when there is none.
  Error Close() override;
  // "<pid>:<start time>"; still given after Close.
  std::string Identity() const override { return identity_; }

  bool nativeAuthorized() const { return nativeAuthorized_; }

  // A new, independent record of the same process; ErrNativePeerUnavailable
  // after Close or when the process runs under another account than the
  // caller's.
  Result<std::unique_ptr<NativePeerProcess>> duplicate();

 private:
  sync::Mutex mu_;
  std::unique_ptr<platform::PeerProcess> handle_ GUARDED_BY(mu_);  // null after Close
  const std::string identity_;
  const bool nativeAuthorized_;
};

// The process at the other end of an accepted connection, for the caller SID
// the connection authenticated. A process that cannot be opened or
// identified is an error (the client is then rejected); one under another
// account is only recorded as not authorized.
Result<std::unique_ptr<socketPeerProcess>> openSocketPeer(
    const platform::LocalConnection& connection, std::string_view callerSID);

}  // namespace qb::desktop::ipc
