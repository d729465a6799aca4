/*
 * Runs one port check at a time as a lease. Begin validates the message, claims the single active
 * slot under mu_, binds the listeners, starts their tasks and opens the firewall last, then leaves
 * a watcher thread waiting for the lease's context to end. To stop a lease, End and Close cancel
 * that context and wait for the done signal; the teardown itself happens in finish, run by the
 * watcher or, when preparation fails, by Begin. The manager's mu_ guards the active lease, the
 * remembered results and the watchers, and is never held while threads are joined or the firewall
 * is called.
 */
#include "gamehost/running/portpreflight/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/chan/chan.h"
#include "base/crypto/secret.h"
#include "base/sync/mutex.h"
#include "gamehost/running/portpreflight/probe.h"

namespace qb::gamehost::portpreflight {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRemembered = 256;
// Compared with the lease's one connection counter, so a check with several TCP listeners shares
// the 32 among them.
constexpr int kConnectionsPerListener = 32;
// Counted from the start of the lease whose rules could not be removed: a lease begun at 0 s that
// fails its cleanup at 10 s blocks new checks for another 13 s.
constexpr Duration kQuarantine = 23s;
constexpr int kPollMs = 50;

std::string peerHost(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

void wipe(encoding::Bytes& b) {
  crypto::Wipe(b);
  b.clear();
}

}  // namespace

// One check from Begin to teardown. The tasks hold a plain pointer to it, which stays valid
// because finish joins them while its caller still holds a shared_ptr.
struct Manager::lease {
  portpreflight::Begin begin;
  Context ctx;
  CancelFunc cancel;
  sync::Signal done;
  std::atomic<bool> stopping{false};
  sync::Mutex mu;
  std::vector<int> sockets GUARDED_BY(mu);
  std::vector<std::thread> tasks GUARDED_BY(mu);
  std::atomic<int> connections{0};
  // Read and written under the manager's mu_.
  Closed closed;
  Time startedAt{};
  bool ready = false;
  std::once_flag finished;

  // Compares text, so a source matches only in the dotted form inet_ntop writes, such as 8.8.8.8.
  bool allowed(const std::string& host) const {
    return std::find(begin.SourceIPv4s.begin(), begin.SourceIPv4s.end(), host) != begin.SourceIPv4s.end();
  }
  // The response to an authentic request for one of the ports, or nothing.
  std::optional<encoding::Bytes> respond(encoding::ByteView received, const std::vector<Port>& ports) const {
    if (ctx.Err()) return std::nullopt;
    for (const Port& port : ports) {
      // Ports that share a socket are told apart by the packet itself: with GAME and QUERY both on
      // UDP 27015, a QUERY probe fails against GAME and matches on the next pass.
      auto [challenge, ok] = Authenticate(received, begin, port, false);
      if (!ok) continue;
      if (auto answer = Packet(begin, port, challenge, true)) return std::move(*answer);
    }
    return std::nullopt;
  }
  void spawn(std::function<void()> task) {
    sync::MutexLock lock(mu);
    tasks.emplace_back(std::move(task));
  }
};

std::unique_ptr<Manager> Manager::New(Firewall* firewall, const Clock& clock, ManagerOptions options) {
  if (firewall == nullptr) return nullptr;
  return std::unique_ptr<Manager>(new Manager(*firewall, clock, std::move(options)));
}

Manager::~Manager() {
  // Waits without a time limit, since the threads use this object; the watchers are then joined
  // outside mu_, which finish needs to complete.
  Close(Background());
  std::vector<std::thread> watchers;
  {
    sync::MutexLock lock(mu_);
    watchers.swap(watchers_);
  }
  for (std::thread& t : watchers) t.join();
}

void Manager::joinFinished() {
  std::vector<std::thread> watchers;
  {
    sync::MutexLock lock(mu_);
    if (active_ != nullptr) return;  // its watcher may still run
    watchers.swap(watchers_);
  }
  for (std::thread& t : watchers) t.join();
}

Error Manager::prepare(const Context& ctx, const std::shared_ptr<lease>& l) {
  std::map<std::string, std::vector<Port>> groups;
  // Ports with the same protocol and number share one socket: GAME and QUERY on UDP 27015 both
  // land under "UDP:27015".
  for (const Port& p : l->begin.Ports) groups[p.Protocol + ":" + std::to_string(p.ListenPort)].push_back(p);
  for (auto& [key, ports] : groups) {
    const bool tcp = ports.front().Protocol == "TCP";
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errorf("open %s listener: %s", key, std::strerror(errno));
    {
      sync::MutexLock lock(l->mu);
      // Recorded before bind, so finish closes the descriptor whichever later step fails.
      l->sockets.push_back(fd);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ports.front().ListenPort);
    if (::inet_pton(AF_INET, listenAddress_.c_str(), &sa.sin_addr) != 1) return Error::New("invalid listen address");
    if (tcp) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (tcp && ::listen(fd, 64) != 0)) {
      return Errorf("listen on %s: %s", key, std::strerror(errno));
    }
    lease* raw = l.get();
    if (tcp) {
      l->spawn([raw, fd, ports] {
        while (!raw->stopping) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, kPollMs) <= 0) continue;
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          const int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (conn < 0) continue;
          if (!raw->allowed(peerHost(peer)) || raw->connections >= kConnectionsPerListener) {
            ::close(conn);
            continue;
          }
          // Raised here and not in the new task, so the next accept already sees this connection
          // in the count.
          ++raw->connections;
          raw->spawn([raw, conn, ports] {
            // One exchange within 1 s: exactly 128 bytes in, the answer out.
            const auto deadline = std::chrono::steady_clock::now() + 1s;
            encoding::Bytes in(packetSize);
            std::size_t got = 0;
            while (got < packetSize && !raw->stopping && std::chrono::steady_clock::now() < deadline) {
              pollfd p{conn, POLLIN, 0};
              if (::poll(&p, 1, kPollMs) <= 0) continue;
              const ssize_t n = ::read(conn, in.data() + got, packetSize - got);
              if (n <= 0) break;
              got += static_cast<std::size_t>(n);
            }
            if (got == packetSize) {
              if (auto answer = raw->respond(in, ports)) {
                std::size_t sent = 0;
                while (sent < answer->size() && std::chrono::steady_clock::now() < deadline) {
                  pollfd p{conn, POLLOUT, 0};
                  if (::poll(&p, 1, kPollMs) <= 0) continue;
                  const ssize_t n = ::write(conn, answer->data() + sent, answer->size() - sent);
                  if (n <= 0) break;
                  sent += static_cast<std::size_t>(n);
                }
              }
            }
            ::close(conn);
            --raw->connections;
          });
        }
      });
    } else {
      l->spawn([raw, fd, ports] {
        // One byte larger than a packet: a longer datagram is cut to 129 bytes and fails the size
        // test, where a 128-byte buffer would make it look exact.
        std::uint8_t buf[packetSize + 1];
        while (!raw->stopping) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, kPollMs) <= 0) continue;
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
          if (n != static_cast<ssize_t>(packetSize) || !raw->allowed(peerHost(peer))) continue;
          if (auto answer = raw->respond(encoding::ByteView(buf, packetSize), ports)) {
            ::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
          }
        }
      });
    }
  }
  // Opened last, so admitted traffic finds its listeners bound, and a failed bind never reaches
  // Open.
  return firewall_.Open(ctx, l->begin);
}

void Manager::finish(const std::shared_ptr<lease>& l) {
  std::call_once(l->finished, [&] {
    l->cancel();
    l->stopping = true;
    Closed closed{.CheckID = l->begin.CheckID, .BundleDigest = l->begin.BundleDigest, .ListenersClosed = true};
    // Every task ends within one poll once stopping is set; the connection
    // tasks a listener started are joined after it.
    for (;;) {
      std::vector<std::thread> tasks;
      {
        sync::MutexLock lock(l->mu);
        // Swapped out and joined without l->mu: a listener that is just accepting takes that lock
        // in spawn, and joining it under the lock would deadlock.
        tasks.swap(l->tasks);
      }
      if (tasks.empty()) break;
      for (std::thread& t : tasks) t.join();
    }
    {
      sync::MutexLock lock(l->mu);
      // Closed only after the joins, as a freed descriptor number could be reused by another part
      // of the process while a task still polls it.
      for (int fd : l->sockets) {
        if (::close(fd) != 0 && errno != EBADF) closed.ListenersClosed = false;
      }
      l->sockets.clear();
    }
    // Built on Background because the lease's own context is already cancelled and could end the
    // removal at once.
    auto [cleanup, cancel] = WithTimeout(Background(), CleanupTimeout, clock_);
    closed.TemporaryRulesRemoved = !firewall_.Remove(cleanup, l->begin.CheckID);
    cancel();
    if (!closed.ListenersClosed || !closed.TemporaryRulesRemoved) closed.ReasonCode = "PUBLIC_PREFLIGHT_CLEANUP_FAILED";
    sync::MutexLock lock(mu_);
    // Wiped after the joins, since respond reads the key, and under mu_, since Begin encodes the
    // active lease's message there.
    wipe(l->begin.Key);
    l->closed = closed;
    // Stored in the same locked step that clears active_, so End finds the check in one place or
    // the other.
    completed_[l->begin.CheckID] = completedLease{closed, l->begin.Deadline + RuleLease};
    if (!closed.TemporaryRulesRemoved) quarantineUntil_ = l->startedAt + kQuarantine;
    if (active_ == l) active_.reset();
    l->done.Close();
  });
}

Ready Manager::Begin(const Context& ctx, const portpreflight::Begin& begin) {
  joinFinished();
  const Time now = clock_.Now();
  Ready ready{.CheckID = begin.CheckID, .BundleDigest = begin.BundleDigest, .ReasonCode = "PUBLIC_PREFLIGHT_UNAVAILABLE"};
  auto ports = [&](bool bound) {
    ready.Ports.clear();
    for (const Port& p : begin.Ports) ready.Ports.push_back({p.PurposeKey, p.Protocol, p.ListenPort, bound});
  };
  ports(false);
  auto leaseLeft = [&](const lease& l) -> std::int64_t {
    const std::optional<Time> deadline = l.ctx.Deadline();
    return deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_.Now()).count() : 0;
  };
  {
    // Encoded only to reject a message that does not marshal; the bytes are wiped because begin
    // carries the key.
    Result<encoding::Bytes> encoded = MarshalBegin(begin);
    if (!encoded) return ready;
    wipe(*encoded);
  }
  if (!(begin.Deadline > now) || begin.Deadline > now + QueryTimeout) return ready;
  std::shared_ptr<lease> l;
  {
    sync::UniqueLock lock(mu_);
    std::erase_if(completed_, [&](const auto& entry) { return !(entry.second.expiry > now); });
    if (auto done = completed_.find(begin.CheckID); done != completed_.end()) {
      if (done->second.closed.BundleDigest == begin.BundleDigest) ready.ReasonCode = "PUBLIC_PREFLIGHT_STALE";
      return ready;
    }
    // A lease that is still preparing, or whose context has ended, does not match here and falls
    // through to BUSY.
    if (active_ != nullptr && active_->ready && !active_->ctx.Err() && active_->begin.CheckID == begin.CheckID &&
        active_->begin.BundleDigest == begin.BundleDigest) {
      Result<encoding::Bytes> a = MarshalBegin(active_->begin);
      Result<encoding::Bytes> b = MarshalBegin(begin);
      // The whole encodings are compared, so a Begin with the same ID and digest but another
      // source address is refused as UNAVAILABLE.
      const bool same = a && b && crypto::ConstantTimeEqual(*a, *b);
      if (a) wipe(*a);
      if (b) wipe(*b);
      const std::int64_t left = leaseLeft(*active_);
      lock.Unlock();
      if (!same) return ready;
      if (left <= 0) {
        ready.ReasonCode = "PUBLIC_PREFLIGHT_STALE";
        return ready;
      }
      ready.IsReady = true;
      ready.ReasonCode.clear();
      ready.LeaseMilliseconds = static_cast<std::uint64_t>(left);
      ports(true);
      return ready;
    }
    // At 256 remembered checks new ones are refused; dropping an entry early would let its Begin
    // run twice.
    if (active_ != nullptr || now < quarantineUntil_ || completed_.size() >= kRemembered) {
      ready.ReasonCode = "PUBLIC_PREFLIGHT_BUSY";
      return ready;
    }
    l = std::make_shared<lease>();
    l->begin = begin;  // the key, the ports and the sources copied
    const Time end = std::min(begin.Deadline, now + ListenerLease);
    std::tie(l->ctx, l->cancel) = WithDeadline(ctx, end, clock_);
    l->startedAt = now;
    // Claimed under the same lock as the tests above, so two concurrent Begins cannot both start a
    // lease.
    active_ = l;
  }
  Error prepared;
  {
    auto [prep, cancel] = WithTimeout(l->ctx, CleanupTimeout, clock_);
    prepared = prepare(prep, l);
    cancel();
  }
  if (prepared || l->ctx.Err()) {
    finish(l);
    logger_.Warn("public port check refused: its ports could not be opened",
                 {{"check_id", begin.CheckID},
                  {"error", prepared ? prepared : Error::New("the check's lease ended during preparation")}});
    ready.ReasonCode = "PUBLIC_PREFLIGHT_LISTEN_FAILED";
    ready.CleanupComplete = l->closed.ListenersClosed && l->closed.TemporaryRulesRemoved;
    return ready;
  }
  {
    sync::MutexLock lock(mu_);
    l->ready = true;
  }
  const std::int64_t left = leaseLeft(*l);
  if (left > 0) {
    ready.IsReady = true;
    ready.ReasonCode.clear();
    ready.LeaseMilliseconds = static_cast<std::uint64_t>(left);
    ports(true);
  } else {
    // The lease stays active even then; the watcher below tears it down like any other.
    ready.ReasonCode = "PUBLIC_PREFLIGHT_TIMEOUT";
  }
  std::thread watcher([this, l] {
    l->ctx.Done().Wait();
    finish(l);
  });
  sync::MutexLock lock(mu_);
  watchers_.push_back(std::move(watcher));
  return ready;
}

Closed Manager::End(const Context& ctx, const portpreflight::End& end) {
  Closed failure{.CheckID = end.CheckID, .BundleDigest = end.BundleDigest,
                 .ReasonCode = "PUBLIC_PREFLIGHT_CLEANUP_FAILED"};
  std::shared_ptr<lease> l;
  {
    sync::MutexLock lock(mu_);
    if (auto done = completed_.find(end.CheckID); done != completed_.end()) {
      return done->second.closed.BundleDigest == end.BundleDigest ? done->second.closed : failure;
    }
    if (active_ == nullptr || active_->begin.CheckID != end.CheckID ||
        active_->begin.BundleDigest != end.BundleDigest) {
      return failure;
    }
    l = active_;
    // Only wakes whoever runs finish: the watcher, or a Begin still in prepare.
    l->cancel();
  }
  bool finished = false;
  chan::Select(sync::SignalCase(l->done, [&] { finished = true; }), DoneCase(ctx));
  // ctx ended first. The teardown goes on, and a later End gets its stored result.
  if (!finished) return failure;
  sync::MutexLock lock(mu_);
  return l->closed;
}

void Manager::Close(const Context& ctx) {
  std::shared_ptr<lease> l;
  {
    sync::MutexLock lock(mu_);
    l = active_;
    if (l != nullptr) l->cancel();
  }
  if (l == nullptr) return;
  chan::Select(sync::SignalCase(l->done), DoneCase(ctx));
}

}  // namespace qb::gamehost::portpreflight
