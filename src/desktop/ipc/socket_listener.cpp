#include "desktop/ipc/socket_listener.h"

#include <algorithm>
#include <array>

#include "desktop/ipc/first_byte.h"
#include "platform/settings.h"
#include "platform/sid.h"

namespace qb::desktop::ipc {
namespace {

constexpr std::size_t minimumSIDBytes = 4;
constexpr std::size_t maximumSIDBytes = 184;
constexpr std::string_view sddlPrefix = "D:P(A;;GA;;;SY)(A;;GRGW;;;";
constexpr std::string_view sddlSuffix = ")";

// The user entry of a descriptor made by SocketSecurityDescriptor, as the
// owner of the socket file.
Result<unsigned> ownerOfDescriptor(std::string_view sddl) {
  if (!sddl.starts_with(sddlPrefix) || !sddl.ends_with(sddlSuffix)) {
    return Fail(Error::New("unknown local socket access list"));
  }
  std::string_view sid = sddl.substr(sddlPrefix.size(),
                                     sddl.size() - sddlPrefix.size() - sddlSuffix.size());
  std::optional<unsigned> uid = platform::UIDForSID(sid);
  if (!uid) return Fail(Error::New("the foreground SID names no local user"));
  return *uid;
}

Error mapClosed(const Error& err) { return Is(err, platform::ErrLocalSocketClosed) ? ErrFileClosed : err; }

}  // namespace

Error NewClientRejectedError(Error cause) {
  std::string text = "local socket client rejected: " + cause.Message();
  return Error::Typed(std::move(text), ClientRejectedError{cause}, cause);
}

bool validSID(std::string_view sid) {
  if (sid.size() < minimumSIDBytes || sid.size() > maximumSIDBytes) return false;
  if (!sid.starts_with("S-1-")) return false;
  if (!std::all_of(sid.begin() + 4, sid.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) {
    return false;
  }
  return sid.back() != '-';
}

Result<std::string> SocketSecurityDescriptor(std::string_view foregroundSID) {
  if (!validSID(foregroundSID)) return Fail(ErrInvalidForegroundSID);
  std::string sddl(sddlPrefix);
  sddl += foregroundSID;
  sddl += sddlSuffix;
  return sddl;
}

// ---- ConnectionStream

ConnectionStream::ConnectionStream(std::shared_ptr<platform::LocalConnection> connection,
                                   std::unique_ptr<socketPeerProcess> peer, Bytes prefix)
    : connection_(std::move(connection)),
      peer_(std::move(peer)),
      prefix_(std::move(prefix)),
      prefixLeft_(!prefix_.empty()) {}

ConnectionStream::~ConnectionStream() { (void)Close(); }

Result<std::size_t> ConnectionStream::Read(std::span<std::uint8_t> buffer) {
  if (connection_->Closed()) return Fail(ErrFileClosed);
  if (buffer.empty()) return std::size_t{0};
  // Once the byte Accept read has been handed out, a read is the socket's
  // alone (one Read at a time, as a stream's reads are).
  if (!prefixLeft_.load(std::memory_order_acquire)) return socketRead(buffer);
  sync::MutexLock lock(readMu_);
  // The byte Accept read is handed out alone, with no socket read in the
  // same call, so a caller never waits for more while holding it.
  if (!prefix_.empty()) {
    std::size_t n = std::min(buffer.size(), prefix_.size());
    std::copy_n(prefix_.begin(), n, buffer.begin());
    prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
    if (prefix_.empty()) prefixLeft_.store(false, std::memory_order_release);
    return n;
  }
  return socketRead(buffer);
}

Result<std::size_t> ConnectionStream::socketRead(std::span<std::uint8_t> buffer) {
  auto n = connection_->Read(buffer);
  if (!n) return Fail(mapClosed(n.error()));
  if (*n == 0) return Fail(ErrEndOfStream);
  return *n;
}

Result<std::size_t> ConnectionStream::Write(ByteView data) {
  if (data.empty()) return std::size_t{0};
  auto n = connection_->Write(data);
  if (!n) return Fail(mapClosed(n.error()));
  return *n;
}

Error ConnectionStream::Close() {
  Error connErr = connection_->Close();
  Error peerErr = peer_ ? peer_->Close() : Error();
  return Join(connErr, peerErr);
}

Error ConnectionStream::WaitHangUp() { return connection_->WaitHangUp(); }

Result<std::unique_ptr<NativePeerProcess>> ConnectionStream::OpenNativePeerProcess() {
  if (!peer_) return Fail(ErrNativePeerUnavailable);
  return peer_->duplicate();
}

// ---- SocketListener

Result<std::shared_ptr<const platform::LocalSocketFolder>> HoldSocketFolder(std::string_view socketDir) {
  std::string folder(socketDir);
  if (folder.empty()) folder = QB_TRY(platform::LocalSocketDir());
  return platform::LocalSocketFolder::Hold(folder, std::string(ServiceSocketName));
}

Result<std::unique_ptr<SocketListener>> ListenServiceSocket(std::string_view foregroundSID,
                                                            const SocketListenerOptions& options) {
  if (options.clock == nullptr) return Fail(Error::New("local socket listener clock is required"));
  std::string sddl = QB_TRY(SocketSecurityDescriptor(foregroundSID));
  auto owner = ownerOfDescriptor(sddl);
  if (!owner) return Fail(Errorf("parse local socket access list: %w", owner.error()));
  std::shared_ptr<const platform::LocalSocketFolder> folder = options.folder;
  if (!folder) {
    auto held = HoldSocketFolder(options.socketDir);
    if (!held) return Fail(Errorf("create local socket: %w", held.error()));
    folder = std::move(*held);
  }
  auto socket = platform::LocalSocketListener::Listen(std::move(folder), *owner);
  if (!socket) return Fail(Errorf("create local socket: %w", socket.error()));
  return std::unique_ptr<SocketListener>(
      new SocketListener(std::move(*socket), *options.clock, options.clientWriteTimeout));
}

SocketListener::~SocketListener() { (void)Close(); }

struct SocketListener::pendingClient::limitState {
  std::atomic<bool> passed{false};
  sync::Signal finished;  // the limit's callback has ended
};

SocketListener::pendingClient SocketListener::waitForFirstByte(std::shared_ptr<platform::LocalConnection> conn) {
  auto limit = std::make_shared<pendingClient::limitState>();
  Timer timer = clock_.AfterFunc(clientWriteTimeout_, [limit, conn] {
    limit->passed.store(true);
    (void)conn->Close();
    limit->finished.Close();
  });
  return pendingClient{.conn = std::move(conn), .limit = std::move(limit), .timer = std::move(timer)};
}

bool SocketListener::stopLimit(pendingClient& client) {
  if (!client.timer.Stop()) client.limit->finished.Wait();  // the callback has started: let it finish
  return client.limit->passed.load();
}

void SocketListener::pauseAcceptsLocked() {
  auto state = std::make_shared<pauseState>();
  platform::LocalSocketListener* socket = socket_.get();
  pause_ = state;
  // The socket outlives the callback: Close waits for a callback that has
  // started before it returns.
  pauseTimer_ = clock_.AfterFunc(acceptExhaustedBackoff, [state, socket] {
    state->over.store(true);
    socket->Interrupt();
    state->finished.Close();
  });
}

Result<AcceptedSocketClient> SocketListener::Accept() {
  sync::MutexLock acceptLock(accepts_);
  for (;;) {
    // Only Close changes the pending clients while this Accept runs, and
    // it closes the listener too: the snapshot's indexes stay true. The
    // snapshot shares each connection, so a Close that drops the pending
    // clients during the wait frees none of them under it.
    std::vector<std::shared_ptr<platform::LocalConnection>> held;
    std::vector<platform::LocalConnection*> waiting;
    bool acceptNew = true;
    bool bound = false;
    {
      sync::MutexLock lock(mutex_);
      if (closed_) return Fail(ErrFileClosed);
      if (pause_ && pause_->over.load()) {
        pause_->finished.Wait();  // its callback is at its end
        pause_.reset();
      }
      for (const pendingClient& p : pending_) {
        held.push_back(p.conn);
        waiting.push_back(p.conn.get());
      }
      // Each silent client holds a descriptor until its limit: beyond the
      // bound, new clients wait in the backlog, so that no program of the
      // console user can take every descriptor the service has.
      bound = pending_.size() >= maxPendingClients;
      acceptNew = !pause_ && !bound;
      // A spell ends once no silent client is held: a crowd that comes back
      // each time its clients are cut off is said once.
      if (pending_.empty()) exhaustedSaid_ = boundSaid_ = false;
    }
    if (bound && !boundSaid_) {
      boundSaid_ = true;
      return Fail(ErrPendingClientsBound);
    }
    auto waited = socket_->Wait(waiting, acceptNew);
    if (!waited) {
      bool closed;
      {
        sync::MutexLock lock(mutex_);
        closed = closed_;
      }
      if (closed || Is(waited.error(), platform::ErrLocalSocketClosed)) return Fail(ErrFileClosed);
      if (Is(waited.error(), platform::ErrLocalSocketDescriptorsExhausted)) {
        {
          sync::MutexLock lock(mutex_);
          if (closed_) return Fail(ErrFileClosed);
          pauseAcceptsLocked();
        }
        if (exhaustedSaid_) continue;
        exhaustedSaid_ = true;
        return Fail(Errorf("%w: %w", ErrAcceptExhausted, waited.error()));
      }
      return Fail(Errorf("accept local socket client: %w", waited.error()));
    }
    if (waited->interrupted) continue;
    if (waited->accepted) {
      std::shared_ptr<platform::LocalConnection> conn = std::move(waited->accepted);
      if (busy_.load(std::memory_order_acquire)) {
        (void)conn->Close();
        return Fail(ErrSocketBusy);
      }
      sync::MutexLock lock(mutex_);
      if (closed_) {
        (void)conn->Close();
        return Fail(ErrFileClosed);
      }
      // Its first byte is waited for beside the others', from now.
      pending_.push_back(waitForFirstByte(std::move(conn)));
      continue;
    }

    pendingClient client;
    {
      sync::MutexLock lock(mutex_);
      if (closed_) return Fail(ErrFileClosed);  // Close took the connection over
      client = std::move(pending_[waited->readable]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(waited->readable));
    }
    std::shared_ptr<platform::LocalConnection> conn = client.conn;
    // A silent client is cut off at the limit (its connection closed), so it
    // cannot hold the listener.
    if (stopLimit(client)) {
      (void)conn->Close();
      return Fail(NewClientRejectedError(FirstByteLimitError(clientWriteTimeout_)));
    }
    std::array<std::uint8_t, 1> first{};
    auto read = conn->Read(first);
    if (!read || *read == 0) {
      (void)conn->Close();
      bool closed;
      {
        sync::MutexLock lock(mutex_);
        closed = closed_;
      }
      // A close of the listener closes the waiting connections: that is the
      // listener closing, not the client.
      if (closed || (!read && Is(read.error(), platform::ErrLocalSocketClosed))) return Fail(ErrFileClosed);
      return Fail(NewClientRejectedError(read ? ErrEndOfStream : read.error()));
    }
    // A session began while this client was silent: it is answered busy as
    // one that connected then would be.
    if (busy_.load(std::memory_order_acquire)) {
      (void)conn->Close();
      return Fail(ErrSocketBusy);
    }

    // The caller's account is what the kernel recorded at connect time, never
    // anything the client sent.
    auto cred = conn->Credentials();
    if (!cred) {
      (void)conn->Close();
      return Fail(NewClientRejectedError(Errorf("read local socket client credentials: %w", cred.error())));
    }
    std::string callerSID = platform::SIDForUID(cred->uid);

    auto peer = openSocketPeer(*conn, callerSID);
    if (!peer) {
      Error closeErr = conn->Close();
      return Fail(NewClientRejectedError(Join(peer.error(), closeErr)));
    }
    auto stream = std::make_shared<ConnectionStream>(conn, std::move(*peer), Bytes{first[0]});
    return AcceptedSocketClient{.stream = std::move(stream), .callerSID = std::move(callerSID)};
  }
}

Error SocketListener::Close() {
  sync::MutexLock lock(mutex_);
  if (closed_) return {};
  closed_ = true;
  Error socketErr = socket_->Close();
  if (pause_ && !pauseTimer_.Stop()) pause_->finished.Wait();  // the callback has started: let it finish
  pause_.reset();
  std::vector<Error> pendingErrs;
  for (pendingClient& p : pending_) {
    (void)p.timer.Stop();
    pendingErrs.push_back(p.conn->Close());
  }
  pending_.clear();
  return Join(socketErr, Join(pendingErrs));
}

}  // namespace qb::desktop::ipc
