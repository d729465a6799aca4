#include "tunneltransport/wireguard/io_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace qb::tunneltransport::wireguard {
namespace {

// Datagrams per recvmmsg and segments per GSO send.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxSegments = 64;
// A coalesced GRO receive holds at most 64 KiB.
constexpr std::size_t kRecvBuffer = 65536;

Error sysError(std::string_view what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// Waits until fd is readable or the waker fires; false for the waker.
Result<bool> waitReadable(int fd, const Waker& waker) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("poll"));
    }
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace

socklen_t ToSockaddr(const netip::AddrPort& ap, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    auto b = ap.addr().Unmap().As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  auto b = ap.addr().As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

netip::AddrPort FromSockaddr(const void* sa) {
  const auto* s = static_cast<const sockaddr*>(sa);
  if (s->sa_family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {netip::Addr::From4(b), ntohs(sin->sin_port)};
  }
  if (s->sa_family == AF_INET6) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return {netip::Addr::From16(b).Unmap(), ntohs(sin6->sin6_port)};
  }
  return {};
}

Result<std::shared_ptr<Waker>> Waker::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(sysError("eventfd"));
  return std::shared_ptr<Waker>(new Waker(fd));
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() {
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

// The receive side's buffers, made once: kBufferSets sets, taken in turn.
// Left uninitialised, so that only what receives write becomes resident.
struct UdpSocket::Receiver {
  Receiver() {
    for (auto& s : storage) s = std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kRecvBuffer);
  }
  std::unique_ptr<std::uint8_t[]> storage[UdpSocket::kBufferSets];
  std::size_t set = 0;
  mmsghdr msgs[kBatch]{};
  iovec iovs[kBatch]{};
  sockaddr_storage addrs[kBatch]{};
  alignas(cmsghdr) std::uint8_t controls[kBatch][CMSG_SPACE(sizeof(int))]{};
  std::vector<Datagram> out = std::vector<Datagram>(kBatch * kMaxSegments);
};

UdpSocket::UdpSocket(int fd, int family, std::uint16_t port, std::shared_ptr<Waker> waker)
    : fd_(fd), family_(family), port_(port), waker_(std::move(waker)), rx_(std::make_unique<Receiver>()) {}

UdpSocket::~UdpSocket() { ::close(fd_); }

std::size_t UdpSocket::BufferSet() const { return rx_->set; }

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(int family, std::uint16_t port, std::shared_ptr<Waker> waker) {
  int af = family == 6 ? AF_INET6 : AF_INET;
  int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sysError("udp socket"));
  int on = 1;
  if (af == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Large buffers absorb the bursts a batch of encryptions produces.
  int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (af == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = Errorf("bind udp port %d: %s", port, std::strerror(errno));
    ::close(fd);
    return Fail(err);
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t bound = FromSockaddr(&ss).port();
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, af, bound, std::move(waker)));
  s->gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  int seg = 0;
  socklen_t seglen = sizeof seg;
  s->gso_ = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seglen) == 0;
  return s;
}

Result<std::span<Datagram>> UdpSocket::Receive() {
  Receiver& r = *rx_;
  r.set = (r.set + 1) % kBufferSets;
  std::uint8_t* const storage = r.storage[r.set].get();
  for (;;) {
    bool readable = QB_TRY(waitReadable(fd_, *waker_));
    if (!readable) return Fail(ErrTransportClosed);
    for (std::size_t i = 0; i < kBatch; ++i) {
      r.iovs[i] = {storage + i * kRecvBuffer, kRecvBuffer};
      r.msgs[i].msg_hdr = {};
      r.msgs[i].msg_hdr.msg_name = &r.addrs[i];
      r.msgs[i].msg_hdr.msg_namelen = sizeof r.addrs[i];
      r.msgs[i].msg_hdr.msg_iov = &r.iovs[i];
      r.msgs[i].msg_hdr.msg_iovlen = 1;
      r.msgs[i].msg_hdr.msg_control = r.controls[i];
      r.msgs[i].msg_hdr.msg_controllen = sizeof r.controls[i];
    }
    int n = ::recvmmsg(fd_, r.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // An ICMP error of an earlier send surfaces here; it is not ours to stop on.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Fail(sysError("recvmmsg"));
    }
    std::size_t out = 0;
    for (int i = 0; i < n; ++i) {
      std::size_t len = r.msgs[i].msg_len;
      std::size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&r.msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&r.msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
      }
      netip::AddrPort from = FromSockaddr(&r.addrs[i]);
      std::uint8_t* base = storage + i * kRecvBuffer;
      for (std::size_t off = 0; off < len && out < r.out.size(); off += seg) {
        r.out[out++] = Datagram{from, std::span<std::uint8_t>(base + off, std::min(seg, len - off))};
      }
    }
    if (out > 0) return std::span<Datagram>(r.out.data(), out);
  }
}

namespace {

// The send side's arrays, one set per sending thread.
struct SendScratch {
  mmsghdr msgs[kBatch]{};
  iovec iovs[kBatch * kMaxSegments]{};
  sockaddr_storage addrs[kBatch]{};
  alignas(cmsghdr) std::uint8_t controls[kBatch][CMSG_SPACE(sizeof(std::uint16_t))]{};
};

}  // namespace

void UdpSocket::sendEach(const msghdr& run) {
  for (std::size_t k = 0; k < run.msg_iovlen; ++k) {
    msghdr one{};
    one.msg_name = run.msg_name;
    one.msg_namelen = run.msg_namelen;
    one.msg_iov = &run.msg_iov[k];
    one.msg_iovlen = 1;
    for (;;) {
      if (::sendmsg(fd_, &one, 0) >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 100) > 0) continue;
      }
      break;  // this datagram is lost, as a plain send's would be
    }
  }
}

void UdpSocket::Send(std::span<const Outgoing> datagrams) {
  // On the heap, made by the first send of a thread: a thread-local array of
  // this size (78 KiB) would be part of every thread's static TLS, zeroed
  // and resident in each thread of the process, sending or not.
  thread_local std::unique_ptr<SendScratch> scratch;
  if (!scratch) scratch = std::make_unique<SendScratch>();
  SendScratch& s = *scratch;
  std::size_t i = 0;
  while (i < datagrams.size()) {
    std::size_t msgs = 0, iovs = 0;
    bool gso = gso_.load(std::memory_order_relaxed);
    while (i < datagrams.size() && msgs < kBatch) {
      const Outgoing& first = datagrams[i];
      mmsghdr& m = s.msgs[msgs];
      m = {};
      m.msg_hdr.msg_name = &s.addrs[msgs];
      m.msg_hdr.msg_namelen = ToSockaddr(first.to, family_, s.addrs[msgs]);
      m.msg_hdr.msg_iov = &s.iovs[iovs];
      std::size_t segs = 0, total = 0;
      std::size_t size = first.data.size();
      // A run: same destination, same size (the last may be shorter),
      // within 64 KiB.
      while (i < datagrams.size() && segs < (gso ? kMaxSegments : 1)) {
        const Outgoing& d = datagrams[i];
        if (segs > 0 && (d.to != first.to || d.data.size() > size || total + d.data.size() > 65000)) break;
        s.iovs[iovs++] = {const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
        total += d.data.size();
        ++segs;
        ++i;
        if (d.data.size() < size) break;
      }
      m.msg_hdr.msg_iovlen = segs;
      if (segs > 1) {
        m.msg_hdr.msg_control = s.controls[msgs];
        m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t seg = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      ++msgs;
    }
    std::size_t done = 0;
    while (done < msgs) {
      int r = ::sendmmsg(fd_, s.msgs + done, static_cast<unsigned>(msgs - done), 0);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      const msghdr& refused = s.msgs[done].msg_hdr;
      if (refused.msg_iovlen > 1 && (errno == EIO || errno == EMSGSIZE || errno == EINVAL)) {
        // The kernel refused to segment this run, not to send it: EIO where
        // the route or device cannot take segmented sends at all (plain
        // sends from now on), EMSGSIZE where the path's MTU is below the
        // datagrams' size (a plain send fragments them; other paths keep
        // segmenting), EINVAL for a count of segments this kernel does not
        // take. Its datagrams go one by one.
        if (errno == EIO) gso_.store(false);
        sendEach(refused);
      }
      // Otherwise this message is lost (no route, refused); go on with the
      // rest.
      ++done;
    }
  }
}

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name, std::shared_ptr<Waker> waker,
                                                   std::size_t queues) {
  if (name.size() >= IFNAMSIZ) return Fail(Errorf("tun device name %q is too long", name));
  if (queues == 0) queues = 1;
  std::vector<int> fds;
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
  };
  std::string bound = name;
  for (std::size_t q = 0; q < queues; ++q) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      Error err = sysError("open /dev/net/tun");
      closeAll();
      return Fail(err);
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (queues > 1 ? IFF_MULTI_QUEUE : 0);
    // The first queue makes the device (and names it when no name was
    // given); the others attach to it by that name.
    std::memcpy(ifr.ifr_name, bound.data(), bound.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      Error err = q == 0 ? Errorf("create tun device %q: %s", name, std::strerror(errno))
                         : Errorf("attach queue %d of tun device %q: %s", q, bound, std::strerror(errno));
      ::close(fd);
      closeAll();
      return Fail(err);
    }
    bound = ifr.ifr_name;
    fds.push_back(fd);
  }
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(fds), bound, std::move(waker)));
}

TunDevice::~TunDevice() {
  for (int fd : fds_) ::close(fd);
}

Result<std::size_t> TunDevice::Read(std::size_t queue, std::span<TunPacket> slots) {
  const int fd = fds_.at(queue);
  for (;;) {
    bool readable = QB_TRY(waitReadable(fd, *waker_));
    if (!readable) return Fail(ErrTransportClosed);
    std::size_t n = 0;
    while (n < slots.size()) {
      TunPacket& slot = slots[n];
      std::size_t room = slot.buffer.size() - kHeadroom - kTailroom;
      ssize_t r = ::read(fd, slot.buffer.data() + kHeadroom, room);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (n > 0) break;
        return Fail(sysError("read tun"));
      }
      if (r == 0) break;
      slot.length = static_cast<std::size_t>(r);
      slot.datagram = {};
      ++n;
    }
    if (n > 0) return n;
  }
}

void TunDevice::Write(std::size_t queue, std::span<const ByteView> packets) {
  const int fd = fds_.at(queue);
  for (ByteView p : packets) {
    for (;;) {
      ssize_t r = ::write(fd, p.data(), p.size());
      if (r >= 0) break;
      if (errno == EINTR) continue;
      write_drops_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
}

}  // namespace qb::tunneltransport::wireguard
