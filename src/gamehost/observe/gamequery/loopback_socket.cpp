/*
 * Implements the deadline-bound TCP and UDP clients that the game queries use on loopback. The
 * dial functions check the address, let the platform layer connect and wrap the resulting
 * descriptor in a tcpConn. Every transfer tries a non-blocking call first and polls only when that
 * would block, so deadlines are enforced in the waits. TCP waits are ended early by Close from
 * another thread, UDP waits by looking at the context between short slices.
 */
#include "gamehost/observe/gamequery/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

// How long one wait may block before the context is looked at again; a
// connect or a datagram wait has no descriptor that a cancellation could wake.
constexpr Duration kCancelSlice = 50ms;

std::string errnoText(int err) { return std::strerror(err); }

Result<sockaddr_in> loopbackAddress(std::string_view address) {
  auto parsed = netip::ParseAddrPort(address);
  if (!parsed) return Fail(Errorf("dial tcp %s: %w", address, parsed.error()));
  if (!parsed->addr().Is4()) return Fail(Errorf("dial tcp %s: only IPv4 addresses are dialled", address));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(parsed->port());
  auto bytes = parsed->addr().As4();
  std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
  return sa;
}

// Milliseconds until the deadline for poll: -1 without one, 0 once passed.
// poll waits in real time, so a socket's deadline is on the system clock.
int pollTimeout(const std::optional<Time>& deadline, std::optional<Duration> cap = std::nullopt) {
  std::optional<Duration> wait;
  // Clamped at zero because poll takes a negative timeout to mean waiting forever.
  if (deadline) wait = std::max(Duration::zero(), *deadline - SystemClockInstance().Now());
  if (cap) wait = wait ? std::min(*wait, *cap) : *cap;
  if (!wait) return -1;
  // Rounded up: 0.4 ms rounded down would be 0, and the callers' loops would spin until the
  // deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  // Keeps the count within int. Waking early is harmless, since the callers check and poll again.
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

// On the system clock, as pollTimeout.
bool passed(const std::optional<Time>& deadline) {
  return deadline && SystemClockInstance().Now() >= *deadline;
}

// Owns the descriptor from construction to destruction. Close only marks and shuts down, so a
// thread still inside Read or Write never works on a number the system has reused.
class tcpConn final : public StreamConn {
 public:
  explicit tcpConn(int fd) : fd_(fd) {}
  ~tcpConn() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("read tcp: %w", ErrConnClosed));
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Checked again because a shutdown by Close makes recv return 0, which would otherwise look
      // like a normal end of stream.
      if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("read tcp: %w", ErrConnClosed));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("read tcp: %s", errnoText(errno)));
      // Reached only when nothing is ready, so data that has already arrived is still returned
      // after the deadline.
      QB_CHECK(wait(POLLIN, "read"));
    }
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("write tcp: %w", ErrConnClosed));
      // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
      // process. A partial send just moves the offset.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("write tcp: %s", errnoText(errno)));
      QB_CHECK(wait(POLLOUT, "write"));
    }
    return done;
  }

  Error SetDeadline(Time deadline) override {
    if (closed_.load(std::memory_order_acquire)) return Errorf("set deadline: %w", ErrConnClosed);
    sync::MutexLock lock(mu_);
    // A wait already in progress keeps the deadline it copied; the new one applies from the next
    // wait.
    deadline_ = deadline;
    return {};
  }

  Error Close() override {
    // The flag is set before the shutdown, so a thread woken by it finds the connection closed.
    // The exchange makes later calls do nothing.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    // Shutting down wakes a poll in progress on another thread; the
    // descriptor itself is released with the object, so it is never reused
    // under a call still inside it.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  Error wait(short events, const char* op) {
    std::optional<Time> deadline;
    {
      // Held only for the copy, so SetDeadline is not blocked for the length of a poll.
      sync::MutexLock lock(mu_);
      deadline = deadline_;
    }
    for (;;) {
      if (passed(deadline)) return Errorf("%s tcp: %w", op, ErrIOTimeout);
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, pollTimeout(deadline));
      // Also true for an error or hangup; the caller's next recv or send then reports which it
      // was.
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return Errorf("%s tcp: poll: %s", op, errnoText(errno));
    }
  }

  const int fd_;
  sync::Mutex mu_;
  std::optional<Time> deadline_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<StreamConn>> DialTCP(const Context& ctx, std::string_view address) {
  sockaddr_in sa = QB_TRY(loopbackAddress(address));
  std::array<std::uint8_t, 4> ip{};
  std::memcpy(ip.data(), &sa.sin_addr, ip.size());
  auto sock = platform::DialTCP4(ctx, ip, ntohs(sa.sin_port));
  if (!sock) return Fail(Errorf("dial tcp %s: %w", address, sock.error()));
  // Release gives up the descriptor, leaving tcpConn as its one owner.
  return std::shared_ptr<StreamConn>(std::make_shared<tcpConn>(sock->Release()));
}

Result<std::shared_ptr<StreamConn>> DialProvenTCP(const Context& ctx, std::string_view address,
                                                  const platform::LoopbackOwner& owner) {
  sockaddr_in sa = QB_TRY(loopbackAddress(address));
  if (sa.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    return Fail(Errorf("dial tcp %s: a secret is only sent to 127.0.0.1", address));
  }
  auto sock = platform::DialProvenLoopbackTCP(ctx, ntohs(sa.sin_port), owner);
  if (!sock) return Fail(Errorf("dial tcp %s: %w", address, sock.error()));
  return std::shared_ptr<StreamConn>(std::make_shared<tcpConn>(sock->Release()));
}

Error ReadFull(StreamConn& conn, std::span<std::uint8_t> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    std::size_t n = QB_TRY(conn.Read(buffer.subspan(have)));
    // With 8 bytes wanted, an end after 3 is ErrUnexpectedEOF and an end before the first is
    // ErrEOF. An empty buffer succeeds without reading.
    if (n == 0) return have == 0 ? ErrEOF : ErrUnexpectedEOF;
    have += n;
  }
  return {};
}

Result<std::unique_ptr<LoopbackUDP>> LoopbackUDP::Open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("listen udp: socket: %s", errnoText(errno)));
  // Wrapped at once so that the error returns below close the descriptor.
  std::unique_ptr<LoopbackUDP> sock(new LoopbackUDP(fd));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port is still zero here, which lets the system choose one.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Fail(Errorf("listen udp 127.0.0.1:0: %s", errnoText(errno)));
  }
  // Connected, so that only the server's own datagrams are received.
  sockaddr_in remote = local;
  remote.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return Fail(Errorf("dial udp 127.0.0.1:%d: %s", port, errnoText(errno)));
  }
  return sock;
}

LoopbackUDP::~LoopbackUDP() { ::close(fd_); }

Error LoopbackUDP::SetDeadline(Time deadline) {
  // Not locked, unlike in tcpConn, so it must not change while another thread is sending or
  // receiving.
  deadline_ = deadline;
  return {};
}

Error LoopbackUDP::Send(std::span<const std::uint8_t> datagram) {
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) != datagram.size()) return Errorf("write udp: %w", ErrShortWrite);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (passed(deadline_)) return Errorf("write udp: %w", ErrIOTimeout);
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, pollTimeout(deadline_, kCancelSlice));
      continue;
    }
    return Errorf("write udp: %s", errnoText(errno));
  }
}

Result<std::size_t> LoopbackUDP::Receive(std::span<std::uint8_t> buffer, const Context& ctx) {
  for (;;) {
    // MSG_TRUNC reports the datagram's full length, hence the min: 2000 bytes arriving for a
    // 1400-byte buffer return 1400. A result of 0 is an empty datagram, not an end of stream.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return std::min(static_cast<std::size_t>(n), buffer.size());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("read udp: %s", errnoText(errno)));
    // Looked at only after recv found nothing, so a queued datagram is delivered even if the
    // context has ended.
    if (ctx.Err()) return Fail(Errorf("read udp: %w", Cause(ctx)));
    if (passed(deadline_)) return Fail(Errorf("read udp: %w", ErrIOTimeout));
    pollfd p{fd_, POLLIN, 0};
    // Each wait lasts at most one slice, so a cancellation is noticed after about 50 ms.
    int r = ::poll(&p, 1, pollTimeout(deadline_, kCancelSlice));
    if (r < 0 && errno != EINTR) return Fail(Errorf("read udp: poll: %s", errnoText(errno)));
  }
}

}  // namespace qb::gamehost
