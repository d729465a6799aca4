/*
 * Wraps a platform process handle in a record whose handle is guarded by a mutex, while its
 * identity and authorization are fixed at construction. openSocketPeer makes the stream's record,
 * and duplicate derives the handlers' records from it, each with its own handle to close.
 */
#include "desktop/ipc/peer_process.h"

#include "base/encoding/ascii.h"
#include "platform/sid.h"

namespace qb::desktop::ipc {

// The identity is read from handle_, not from the moved-from parameter; this relies on handle_
// being declared before identity_.
socketPeerProcess::socketPeerProcess(std::unique_ptr<platform::PeerProcess> handle,
                                     bool nativeAuthorized)
    : handle_(std::move(handle)),
      identity_(handle_ ? handle_->Identity() : std::string()),
      nativeAuthorized_(nativeAuthorized) {}

bool socketPeerProcess::Alive() {
  sync::MutexLock lock(mu_);
  return handle_ && handle_->Alive();
}

Error socketPeerProcess::Close() {
  sync::MutexLock lock(mu_);
  if (!handle_) return {};
  Error err = handle_->Close();
  // Dropped even when closing failed, so a second Close returns success.
  handle_.reset();
  return err;
}

Result<std::unique_ptr<NativePeerProcess>> socketPeerProcess::duplicate() {
  sync::MutexLock lock(mu_);
  if (!handle_ || !nativeAuthorized_) return Fail(ErrNativePeerUnavailable);
  std::unique_ptr<platform::PeerProcess> copy = QB_TRY(handle_->Duplicate());
  return std::unique_ptr<NativePeerProcess>(new socketPeerProcess(std::move(copy), true));
}

Result<std::unique_ptr<socketPeerProcess>> openSocketPeer(
    const platform::LocalConnection& connection, std::string_view callerSID) {
  std::unique_ptr<platform::PeerProcess> process = QB_TRY(connection.OpenPeerProcess());
  // The account the process runs under now may differ from the one the
  // connection was made with (it changed its uid, or handed the socket on).
  bool authorized =
      encoding::EqualFoldASCII(platform::SIDForUID(process->UID()), callerSID);
  return std::make_unique<socketPeerProcess>(std::move(process), authorized);
}

}  // namespace qb::desktop::ipc
