#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/time/clock.h"
#include "platform/holders_linux.h"
#include "platform/process_fd.h"
#include "platform/sock_diag_answer.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;

// How long one wait may block before the context is looked at again; a
// connect has no descriptor that a cancellation could wake.
constexpr Duration kCancelSlice = 50ms;
// How long the proof waits between looks at a peer that has not accepted.
constexpr int kAcceptPollMs = 5;

// Milliseconds until the context's deadline for poll, at most the slice.
// Sockets wait in real time, so a deadline is read on the system clock.
int pollTimeout(const Context& ctx, Duration slice) {
  Duration wait = slice;
  if (auto deadline = ctx.Deadline()) {
    wait = std::min(wait, std::max(Duration::zero(), *deadline - SystemClockInstance().Now()));
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

Error unproven(std::uint16_t port, std::string_view why) {
  return Errorf("%w: 127.0.0.1:%d %s", ErrLoopbackPeerUnproven, port, why);
}

using diagSocket = SockDiagSocket;

// The socket whose local end is 127.0.0.1:local_port and whose remote end is
// 127.0.0.1:remote_port, by one exact NETLINK_SOCK_DIAG lookup; nothing when
// there is none. The kernel falls back to a listener on the local port when
// no connection matches: that answer names no remote port and is none.
Result<std::optional<diagSocket>> diagConnection(int nl, std::uint16_t local_port, std::uint16_t remote_port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(remote_port);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(SysError("sock_diag request", errno));
  }
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("sock_diag reply", errno));
    const SockDiagAnswer answer =
        QB_TRY(ReadSockDiagAnswer(std::string_view(buffer, static_cast<std::size_t>(n)), local_port, remote_port));
    if (answer.Ended) return answer.Socket;
  }
}

}  // namespace

Result<SockDiagAnswer> ReadSockDiagAnswer(std::string_view bytes, std::uint16_t local_port,
                                          std::uint16_t remote_port) {
  // Read from a copy where a message header may be read in place.
  alignas(nlmsghdr) char buffer[8192];
  const std::size_t n = std::min(bytes.size(), sizeof buffer);
  std::memcpy(buffer, bytes.data(), n);
  // NLMSG_OK and NLMSG_NEXT, without their comparison of signed and
  // unsigned lengths.
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= n;) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > n - at) break;
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(const_cast<nlmsghdr*>(h)));
      if (e->error == 0) continue;
      if (e->error == -ENOENT) return SockDiagAnswer{.Ended = true};
      // The kernel's refusal is a negated errno; anything else is not its.
      if (e->error > 0 || e->error < -4095) return Fail(Error::New("sock_diag lookup: malformed answer"));
      return Fail(SysError("sock_diag lookup", -e->error));
    }
    if (h->nlmsg_type == NLMSG_DONE) return SockDiagAnswer{.Ended = true};
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(const_cast<nlmsghdr*>(h)));
    if (ntohs(m->id.idiag_sport) != local_port || ntohs(m->id.idiag_dport) != remote_port) {
      return SockDiagAnswer{.Ended = true};
    }
    return SockDiagAnswer{.Ended = true, .Socket = SockDiagSocket{m->idiag_state, m->idiag_uid, m->idiag_inode}};
  }
  return SockDiagAnswer{};
}

namespace {

// Whether one of the descriptors that the /proc folder of a process lists is
// the socket of that inode (its link reads "socket:[<inode>]").
Result<bool> holdsSocket(int proc_dir, unsigned inode) {
  int fds = ::openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return Fail(SysError("open process descriptors", errno));
  DIR* dir = ::fdopendir(fds);
  if (dir == nullptr) {
    int err = errno;
    ::close(fds);
    return Fail(SysError("list process descriptors", err));
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  char target[64];
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A member of the owner's group whose descriptors hold the socket: each
// listed process is held by a pidfd and its /proc folder opened while that
// pidfd shows it running (so the folder is that process's, not a later one
// given the same pid), and the one that holds the socket must be listed
// again after it was read, still running: it held its pid all along, so it
// is the member the second list names.
Result<bool> memberHolds(const LoopbackOwner& owner, unsigned inode) {
  std::vector<pid_t> listed = QB_TRY(owner.Members());
  for (pid_t pid : listed) {
    auto process = ProcessFD::Open(pid);
    if (!process) continue;
    detail::fdHolder dir{::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || process->Exited()) continue;
    auto holds = holdsSocket(dir.fd, inode);
    if (!holds || !*holds) continue;
    std::vector<pid_t> again = QB_TRY(owner.Members());
    if (std::find(again.begin(), again.end(), pid) != again.end() && !process->Exited()) return true;
  }
  return false;
}

Error proveConnection(const Context& ctx, std::uint16_t local_port, std::uint16_t port, const LoopbackOwner& owner) {
  detail::fdHolder nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return SysError("open sock_diag", errno);
  for (;;) {
    // The server's side of our connection: its local port is the one dialled,
    // its remote port ours.
    std::optional<diagSocket> peer = QB_TRY(diagConnection(nl.fd, port, local_port));
    if (!peer) return unproven(port, "has no socket paired with ours");
    // A connection the server has not taken from its queue of half-open
    // ones, or one already closed down to its time-wait, reports neither
    // account nor inode; one it has queued reports the listener's account,
    // and an inode once accepted.
    if (peer->State == TCP_TIME_WAIT) return unproven(port, "closed the connection");
    if (peer->State != TCP_SYN_RECV) {
      if (peer->UID != *owner.UID) {
        return Error::Typed("127.0.0.1:" + std::to_string(port) + " is held by the account of uid " +
                                std::to_string(peer->UID),
                            LoopbackPeerForeign{peer->UID}, ErrLoopbackPeerUnproven);
      }
      if (peer->State != TCP_ESTABLISHED) return unproven(port, "closed the connection");
      if (peer->Inode != 0) {
        bool held = QB_TRY(memberHolds(owner, peer->Inode));
        if (!held) return unproven(port, "is held by no process of the program's resource group");
        return {};
      }
    }
    if (ctx.Err()) return Errorf("%w: 127.0.0.1:%d did not accept: %w", ErrLoopbackPeerUnproven, port, Cause(ctx));
    (void)::poll(nullptr, 0, std::min(kAcceptPollMs, pollTimeout(ctx, kCancelSlice)));
  }
}

Error provePeer(const Context& ctx, int fd, std::uint16_t port, const LoopbackOwner& owner) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return SysError("getsockname", errno);
  sockaddr_in remote{};
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) return SysError("getpeername", errno);
  if (remote.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(remote.sin_port) != port ||
      local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    return unproven(port, "is not the connection that was dialled");
  }
  return proveConnection(ctx, ntohs(local.sin_port), port, owner);
}


}  // namespace

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int LoopbackSocket::Release() { return std::exchange(fd_, -1); }

Result<LoopbackSocket> DialTCP4(const Context& ctx, std::array<std::uint8_t, 4> address, std::uint16_t port) {
  if (ctx.Err()) return Fail(Cause(ctx));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), address.size());
  LoopbackSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return Fail(SysError("socket", errno));
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return sock;
  if (errno != EINPROGRESS && errno != EINTR) return Fail(SysError("connect", errno));
  for (;;) {
    if (ctx.Err()) return Fail(Cause(ctx));
    pollfd p{sock.fd(), POLLOUT, 0};
    int r = ::poll(&p, 1, pollTimeout(ctx, kCancelSlice));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(SysError("connect", err));
  return sock;
}

Result<LoopbackSocket> DialProvenLoopbackTCP(const Context& ctx, std::uint16_t port, const LoopbackOwner& owner) {
  if (!owner.UID || !owner.Members) return Fail(Errorf("dial 127.0.0.1:%d: %w", port, ErrLoopbackOwnerMissing));
  LoopbackSocket sock = QB_TRY(DialTCP4(ctx, {127, 0, 0, 1}, port));
  QB_CHECK(provePeer(ctx, sock.fd(), port, owner));
  return sock;
}

Error ProveLoopbackPeer(const Context& ctx, std::uint16_t local_port, std::uint16_t port, const LoopbackOwner& owner) {
  if (!owner.UID || !owner.Members) return Errorf("prove 127.0.0.1:%d: %w", port, ErrLoopbackOwnerMissing);
  return proveConnection(ctx, local_port, port, owner);
}

}  // namespace qb::platform
