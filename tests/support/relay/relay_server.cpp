/*
 * Runs a TLS relay in which one thread accepts connections and hands each to a thread of its own.
 * That thread does the TLS handshake, the upgrade and the challenge, registers the client under
 * the key its hello proved, then passes datagrams to whichever connection holds the destination
 * key. The threads share the client map under mu_, while a connection's stream has its own mutex.
 * Stop takes mu_ first and a connection's mutex inside it, so code here must not take mu_ while
 * holding a connection's mutex.
 */
#include "support/relay/relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/netip/netip.h"
#include "tunneltransport/relay/stream.h"
#include "tunneltransport/wireguard/io_linux.h"

namespace qb::test {

namespace rl = tunneltransport::relay;

// Held by shared_ptr from the serving thread, conns_ and the client map, so a sender that looked
// it up can still use it after it is unregistered.
struct RelayServer::Conn {
  sync::Mutex mu;
  std::shared_ptr<rl::FramedStream> stream GUARDED_BY(mu);  // set once the TLS handshake is done
  bool closed GUARDED_BY(mu) = false;
  void close() EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    // Set even when there is no stream yet: a connection still in its handshake has nothing to
    // close, and serve reads this flag before it publishes the stream.
    closed = true;
    if (stream) stream->Close();
  }
};

Result<std::unique_ptr<RelayServer>> RelayServer::Start(const TestCA& ca, const std::string& address,
                                                        std::uint16_t port, RelayServerBehaviour behaviour) {
  std::unique_ptr<RelayServer> s(new RelayServer());
  s->behaviour_ = std::move(behaviour);
  auto cert = ca.IssueServer({.common_name = "relay", .dns_names = {"relay.test"}, .ip_addresses = {address}});
  s->leafSHA256_ = encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(cert.cert_der)));
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  // Stored before the checks below, so that the destructor frees the context when Start fails.
  s->tls_ = tls;
  if (!tls || SSL_CTX_use_certificate_chain_file(tls, cert.chain_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(Error::New(rl::TLSError("test relay TLS context")));
  }
  auto addr = netip::ParseAddr(address);
  if (!addr) return Fail(Error::New("test relay: bad address"));
  const int family = addr->Is4() ? AF_INET : AF_INET6;
  s->listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa{};
  socklen_t len = tunneltransport::wireguard::ToSockaddr(netip::AddrPort(*addr, port), family, sa);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s->listenFd_, 16) != 0) {
    return Fail(Error::New(std::string("test relay: listen: ") + std::strerror(errno)));
  }
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  // Read back from the bound socket, because a requested port of 0 becomes a real one only at
  // bind.
  s->port_ = tunneltransport::wireguard::FromSockaddr(&sa).port();
  RelayServer* raw = s.get();
  s->acceptThread_ = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

RelayServer::~RelayServer() {
  Stop();
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void RelayServer::Stop() {
  // Only the first call does the work, so the destructor can run Stop again after a test has
  // called it.
  if (stopping_.exchange(true)) return;
  // The accept thread ends before its descriptor is closed and before threads_ is taken, so no
  // connection can be added behind the sweep below.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> threads;
  {
    sync::MutexLock lock(mu_);
    for (auto& c : conns_) c->close();
    threads.swap(threads_);
  }
  // Joined without mu_, which a serving thread needs to unregister its client on the way out;
  // holding it here would deadlock.
  for (auto& t : threads) t.join();
  sync::MutexLock lock(mu_);
  clients_.clear();
  conns_.clear();
}

std::size_t RelayServer::Registered() const {
  sync::MutexLock lock(mu_);
  return clients_.size();
}

bool RelayServer::HasClient(const rl::Key& key) const {
  sync::MutexLock lock(mu_);
  return clients_.contains(key);
}

std::vector<std::string> RelayServer::ApplicationNames() const {
  sync::MutexLock lock(mu_);
  return applicationNames_;
}

void RelayServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit is what lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    // Held over both insertions, so Stop finds the connection and its thread together.
    sync::MutexLock lock(mu_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn, fd] { serve(conn, fd); });
  }
}

void RelayServer::serve(std::shared_ptr<Conn> conn, int fd) {
  auto stream = rl::FramedStream::Handshake(fd, static_cast<SSL_CTX*>(tls_), false, nullptr, nullptr,
                                            std::chrono::steady_clock::now() + std::chrono::seconds(5), &stopping_);
  if (!stream) return;
  std::shared_ptr<rl::FramedStream> s = std::move(*stream);
  {
    sync::MutexLock lock(conn->mu);
    // Stop may have run close() during the handshake, when it had no stream to close; going on
    // would leave a connection that nobody closes.
    if (conn->closed) return;
    conn->stream = s;
  }
  const auto upgradeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (!behaviour_.upgradeAnswer.empty()) {
    if (!s->ReadHead(upgradeDeadline, &stopping_)) return;
    if (s->WriteRaw(behaviour_.upgradeAnswer, upgradeDeadline, &stopping_)) return;
    // The trailing space makes the status exactly 101. An answer starting "HTTP/1.1 403 " is
    // written and the connection then ends here.
    if (!behaviour_.upgradeAnswer.starts_with("HTTP/1.1 101 ")) return;
  } else if (s->ServerUpgrade(upgradeDeadline, &stopping_)) {
    return;
  }
  auto challenge = rl::NewServerChallenge();
  if (!challenge) return;
  s->Enqueue(challenge->frame);
  // Empty until a hello is verified; it decides whether onFrame expects the greeting or traffic,
  // and whether there is a client to unregister at the end.
  std::optional<rl::Key> self;
  auto onFrame = [&](const rl::Frame& f) -> Error {
    if (!self) {
      if (f.Type != rl::kFrameHello) return Error::New("expected a hello");
      auto hello = QB_TRY(rl::VerifyHello(*challenge, f.Payload));
      self = hello.nodeKey;
      {
        // A newer connection of the same key replaces the older one.
        sync::MutexLock lock(mu_);
        // Only the map entry changes hands: the older connection is not closed here and can still
        // send, but datagrams for the key now go to this one.
        clients_[*self] = conn;
        applicationNames_.push_back(hello.applicationName);
      }
      // Queued after the registration, so a client that has seen the accept is already counted by
      // Registered and found by HasClient.
      s->Enqueue(behaviour_.afterHello ? *behaviour_.afterHello : rl::EncodeFrame(rl::kFrameAccept, {}));
      return {};
    }
    switch (f.Type) {
      case rl::kFrameSend: {
        // The key in a send frame names the destination; the receive frame built below carries the
        // sender's key in its place.
        auto p = rl::SplitPacketPayload(f.Payload);
        std::shared_ptr<Conn> to;
        {
          sync::MutexLock lock(mu_);
          // A destination that is not registered leaves to empty: the datagram is dropped
          // uncounted and the sender gets no error.
          if (auto it = clients_.find(p.key); it != clients_.end()) to = it->second;
        }
        std::shared_ptr<rl::FramedStream> out;
        if (to) {
          sync::MutexLock lock(to->mu);
          // Copied out so that the enqueue below runs without the other connection's mutex, with
          // the copy keeping the stream alive.
          out = to->stream;
        }
        if (out) {
          // Counted before it can arrive, so a test that saw it arrive sees it counted.
          ++forwarded_;
          if (!out->Enqueue(rl::EncodePacketFrame(rl::kFrameReceive, *self, p.datagram))) --forwarded_;
        }
        return {};
      }
      case rl::kFramePing:
        if (behaviour_.silent) return {};
        s->Enqueue(rl::EncodeFrame(rl::kFramePong, f.Payload));
        return {};
      case rl::kFramePong:
        return {};
      // A second hello lands here too, since a greeting is accepted only while self is empty.
      default:
        return Error::New("unexpected frame from a client");
    }
  };
  (void)s->Run(onFrame, nullptr);
  if (self) {
    sync::MutexLock lock(mu_);
    // Erases the entry only if it is still this connection's. When A is replaced by B under the
    // same key and A ends later, the entry points to B and stays.
    if (auto it = clients_.find(*self); it != clients_.end() && it->second == conn) clients_.erase(it);
  }
}

}  // namespace qb::test
