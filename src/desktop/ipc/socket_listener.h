// The service's end of the desktop IPC: the local socket
// "QuillBrook.Service.v1" in the socket folder. Its access
// list admits LocalSystem and the foreground user only: the socket file
// belongs to that user with mode 0600 (root, as LocalSystem, passes any
// mode). Accept insists on a first byte within 5 s of each client, waiting
// on every client that has not written yet at once (a silent one delays
// nobody else), learns the caller's account from the kernel's record of the
// connection, identifies the client process, and returns a stream that
// replays the byte already read.
//
//   auto listener = QB_TRY(ListenServiceSocket(foregroundSID));
//   for (;;) {
//     auto accepted = listener->Accept();
//     if (!accepted && As<ClientRejectedError>(accepted.error())) continue;  // log it
//     if (!accepted) break;                  // ErrFileClosed: the listener was closed
//     serve(accepted->stream, accepted->callerSID);
//   }
//   ...another thread: listener->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/ipc/first_byte.h"
#include "desktop/ipc/native_peer.h"
#include "desktop/ipc/peer_process.h"
#include "desktop/ipc/stream.h"
#include "platform/local_socket.h"

namespace qb::desktop::ipc {

// What every operation of a closed listener or connection returns ("file already
// closed"); compared by identity.
inline const Error ErrFileClosed = platform::ErrLocalSocketClosed;
inline const Error ErrInvalidForegroundSID = Error::New("foreground SID is invalid");
// What Accept returns for a client that connected while the listener was
// busy (SetBusy): its connection was closed at once, unread, as a pipe
// without a free instance answers a second client busy. The client reads
// the end of its stream before any answer and may try again later.
inline const Error ErrSocketBusy = Error::New("local socket is busy: another desktop session is being served");

// What Accept returns, once, when it stops taking new clients for a while;
// the listener stays usable and serves the clients it holds meanwhile, and
// new ones wait in the socket's backlog. Exhausted: no descriptor was left
// to accept one (the cause is joined); tried again every
// acceptExhaustedBackoff. Pending bound: maxPendingClients clients have
// connected and written nothing yet; taken again as soon as one of them
// writes, leaves or is cut off. Each is said again only once the listener
// has held no silent client since.
inline const Error ErrAcceptExhausted = Error::New("local socket cannot accept clients for now");
inline const Error ErrPendingClientsBound = Error::New("local socket holds as many silent clients as it takes");
inline constexpr std::size_t maxPendingClients = 128;
inline constexpr Duration acceptExhaustedBackoff = std::chrono::seconds(1);

// The file name of the service's socket in the socket folder: the one text
// the desktop application looks the service up by.
inline constexpr std::string_view ServiceSocketName = "QuillBrook.Service.v1";

// A client turned away by Accept; the listener stays usable. Its text is
// "local socket client rejected: " and the cause's; Is() finds the cause.
struct ClientRejectedError {
  Error Err;
};
Error NewClientRejectedError(Error cause);

// The SID rules of a socket's access list: 4 to 184 bytes, "S-1-", then only
// digits and dashes, not ending in a dash.
bool validSID(std::string_view sid);

// The socket's access list as SDDL: LocalSystem full access, the foreground
// user read and write, nobody else. ErrInvalidForegroundSID for a bad SID.
Result<std::string> SocketSecurityDescriptor(std::string_view foregroundSID);

// One accepted client: the stream a session reads and writes. Read returns
// the byte Accept read first (alone), then reads the socket. The stream owns
// the client's process record; OpenNativePeerProcess hands out duplicates.
class ConnectionStream final : public Stream, public NativePeerSource {
 public:
  ConnectionStream(std::shared_ptr<platform::LocalConnection> connection,
                   std::unique_ptr<socketPeerProcess> peer, Bytes prefix);
  ~ConnectionStream() override;

  // ErrEndOfStream when the client has closed; ErrFileClosed after Close.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(ByteView data) override;
  // Closes the connection, then the process record; both errors joined.
  Error Close() override;
  Error WaitHangUp() override;
  Result<std::unique_ptr<NativePeerProcess>> OpenNativePeerProcess() override;
  NativePeerSource* NativePeer() override { return this; }

 private:
  Result<std::size_t> socketRead(std::span<std::uint8_t> buffer);

  const std::shared_ptr<platform::LocalConnection> connection_;
  std::unique_ptr<socketPeerProcess> peer_;
  sync::Mutex readMu_;
  Bytes prefix_ GUARDED_BY(readMu_);
  std::atomic<bool> prefixLeft_;  // prefix_ is not empty yet
};

struct AcceptedSocketClient {
  std::shared_ptr<ConnectionStream> stream;
  std::string callerSID;  // the client's account, from the kernel
};

struct SocketListenerOptions {
  std::string socketDir;           // empty: the platform's socket folder
  // The socket folder held at start (HoldSocketFolder); null: socketDir is
  // held for this listener alone.
  std::shared_ptr<const platform::LocalSocketFolder> folder;
  // Measures the first-byte wait; required ("local socket listener clock is
  // required" without one). Must outlive the listener.
  const Clock* clock = nullptr;
  Duration clientWriteTimeout = clientFirstWriteTimeout;
};

class SocketListener {
 public:
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Waits for the next client that writes (accepts never overlap): clients
  // connect while others are still silent, and the first to write is served
  // first; the others wait on for their own first byte, each against its
  // own limit, through the next Accept. ErrFileClosed once the listener is
  // closed, also for an Accept in progress; a ClientRejectedError for a
  // client that was turned away (silent for the first-byte limit, gone
  // before writing, or not identifiable); any other error means the socket
  // itself failed.
  Result<AcceptedSocketClient> Accept();

  // While busy, each client Accept takes is closed at once, before its
  // first byte is awaited or its account learnt, and Accept returns
  // ErrSocketBusy: the one session being served holds the socket, and a
  // further client learns so at once rather than waiting in the backlog.
  void SetBusy(bool busy) { busy_.store(busy, std::memory_order_release); }

  // Closes the listener and the clients waiting for their first byte, and
  // removes the socket file. Idempotent; never waits for Accept.
  Error Close();

  // Where the socket file is.
  const std::string& Path() const { return socket_->Path(); }

 private:
  friend Result<std::unique_ptr<SocketListener>> ListenServiceSocket(std::string_view,
                                                                     const SocketListenerOptions&);
  SocketListener(std::unique_ptr<platform::LocalSocketListener> socket, const Clock& clock,
                 Duration clientWriteTimeout)
      : socket_(std::move(socket)), clock_(clock), clientWriteTimeout_(clientWriteTimeout) {}

  // A client accepted that has not written yet, and its first-byte limit:
  // when the limit passes first its connection is closed, which ends the
  // wait on it.
  struct pendingClient {
    std::shared_ptr<platform::LocalConnection> conn;
    struct limitState;
    std::shared_ptr<limitState> limit;
    Timer timer;
  };
  pendingClient waitForFirstByte(std::shared_ptr<platform::LocalConnection> conn);
  // Stops the client's limit: whether it had passed (its connection closed).
  static bool stopLimit(pendingClient& client);
  // Stops taking new clients for acceptExhaustedBackoff.
  void pauseAcceptsLocked() REQUIRES(mutex_);

  // The back-off after an exhausted accept: its timer interrupts the
  // socket's wait when it ends.
  struct pauseState {
    std::atomic<bool> over{false};
    sync::Signal finished;  // the timer's callback has ended
  };

  sync::Mutex accepts_;  // held for the whole of each Accept, taken before mutex_
  sync::Mutex mutex_;
  const std::unique_ptr<platform::LocalSocketListener> socket_;
  std::vector<pendingClient> pending_ GUARDED_BY(mutex_);  // in the order they connected
  bool closed_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> busy_{false};
  // The back-off under way, if any.
  std::shared_ptr<pauseState> pause_ GUARDED_BY(mutex_);
  Timer pauseTimer_ GUARDED_BY(mutex_);
  // Whether the current spell of exhaustion or of the bound was said.
  bool exhaustedSaid_ GUARDED_BY(accepts_) = false;
  bool boundSaid_ GUARDED_BY(accepts_) = false;
  const Clock& clock_;
  const Duration clientWriteTimeout_;
};

// Holds the socket folder (socketDir, or the platform setting when empty)
// for the service's socket: the service takes it at start and keeps it to
// its end, so that a folder that cannot hold the socket, or that another
// service serves, is refused then, not met when the first user arrives.
Result<std::shared_ptr<const platform::LocalSocketFolder>> HoldSocketFolder(std::string_view socketDir);

// Offers the socket to the foreground user: the socket file is made for that
// user now (any stale one replaced), and Accept serves its clients.
Result<std::unique_ptr<SocketListener>> ListenServiceSocket(std::string_view foregroundSID,
                                                            const SocketListenerOptions& options = {});

}  // namespace qb::desktop::ipc
