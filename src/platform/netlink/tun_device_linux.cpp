#include "platform/netlink/tun_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/sync/mutex.h"
#include "platform/netlink/rtnetlink.h"

namespace qb::platform {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";
// The offload header before each packet (struct virtio_net_hdr of the
// kernel's ABI, whose header C++ cannot include), in host byte order.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
constexpr std::size_t kVnetHeader = sizeof(virtio_net_hdr);
static_assert(kVnetHeader == 10);
// The largest packet the kernel hands over with segmentation offload.
constexpr std::size_t kMaxOffloaded = 65535;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, v >> 16);
  store16(p + 2, v);
}
// The Internet checksum's running sum (RFC 1071) of p's big-endian 16-bit
// words, added to sum; 64 KiB cannot overflow it. Every segment of a burst
// is summed whole, so eight bytes go at a time, in the host's byte order:
// the ones' complement sum of byte-swapped words is the byte-swapped sum.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    acc += (w & 0xffffffffu) + (w >> 32);
  }
  for (; i + 1 < n; i += 2) {
    std::uint16_t w;
    std::memcpy(&w, p + i, sizeof w);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto folded = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  sum += folded;
  if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
  return sum;
}
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace

Error TunAvailable() {
  const int fd = open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errorf("%w: open %s: %s", ErrTunUnavailable, kTunPath, std::strerror(errno));
  close(fd);
  if (!hasNetAdmin()) return Errorf("%w: the process lacks CAP_NET_ADMIN", ErrTunUnavailable);
  return {};
}

Result<std::vector<int>> TunDeviceHolders(std::string_view name) {
  // /proc is the kernel's: each process's fd folder lists its descriptors
  // as links to what they hold, and fdinfo carries a tunnel queue's device.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return Fail(Errorf("list processes: %s", std::strerror(errno)));
  DIR* processes = ::fdopendir(proc);
  if (processes == nullptr) {
    const int err = errno;
    ::close(proc);
    return Fail(Errorf("list processes: %s", std::strerror(err)));
  }
  // A device's name is its network namespace's: a process of another
  // namespace holds a device of its own there, whatever its name.
  struct stat own {};
  if (::fstatat(proc, "thread-self/ns/net", &own, 0) != 0) {
    const int err = errno;
    ::closedir(processes);
    return Fail(Errorf("read this thread's network namespace: %s", std::strerror(err)));
  }
  const std::string wanted = "iff:\t" + std::string(name) + "\n";
  std::vector<int> holders;
  while (const dirent* process = ::readdir(processes)) {
    const std::string_view pid(process->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat theirs {};
    const std::string netns = std::string(pid) + "/ns/net";
    if (::fstatat(proc, netns.c_str(), &theirs, 0) != 0 || theirs.st_dev != own.st_dev ||
        theirs.st_ino != own.st_ino) {
      continue;
    }
    const std::string fdFolder = std::string(pid) + "/fd";
    const int fds = ::openat(proc, fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;
    DIR* list = ::fdopendir(fds);
    if (list == nullptr) {
      ::close(fds);
      continue;
    }
    bool holds = false;
    while (const dirent* fd = ::readdir(list)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(fds, fd->d_name, target, sizeof target);
      if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != kTunPath) continue;
      const std::string info = std::string(pid) + "/fdinfo/" + fd->d_name;
      const int in = ::openat(proc, info.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) continue;
      char text[1024];
      const ssize_t got = ::read(in, text, sizeof text - 1);
      ::close(in);
      if (got > 0 && std::string_view(text, static_cast<std::size_t>(got)).find(wanted) != std::string_view::npos) {
        holds = true;
        break;
      }
    }
    ::closedir(list);
    if (holds) holders.push_back(std::atoi(process->d_name));
  }
  ::closedir(processes);
  return holders;
}

Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view name, std::uint32_t mtu, std::string_view alias,
                                                   std::size_t queues) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(Errorf("tunnel device name %q is invalid", name));
  if (queues == 0) queues = 1;
  // TUNSETIFF attaches to a persistent device of the same name instead of
  // failing, so an existing link must be refused here to be noticed at all.
  if (auto existing = LinkByName(name)) {
    return Fail(Errorf("create tunnel device %s: %w", name, ErrNetlinkExists));
  } else if (!IsNetlinkNotFound(existing.error())) {
    return Fail(existing.error());
  }
  std::vector<int> fds;
  auto undo = [&](Error err) -> Result<std::unique_ptr<TunDevice>> {
    if (!fds.empty()) ioctl(fds.front(), TUNSETPERSIST, 0);
    for (int fd : fds) close(fd);
    return Fail(std::move(err));
  };
  for (std::size_t q = 0; q < queues; ++q) {
    const int fd = open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return undo(Errorf("%w: open %s: %s", ErrTunUnavailable, kTunPath, std::strerror(errno)));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (queues > 1 ? IFF_MULTI_QUEUE : 0);
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      const int err = errno;
      close(fd);
      if (q == 0) return undo(Errorf("create tunnel device %s: %s", name, std::strerror(err)));
      return undo(Errorf("attach queue %d of tunnel device %s: %s", q, name, std::strerror(err)));
    }
    fds.push_back(fd);
    // Persistent from its first queue on, like an adapter that outlives a
    // crashed service: the next run finds it by its alias and removes it.
    if (q == 0 && ioctl(fd, TUNSETPERSIST, 1) != 0) {
      return undo(Errorf("persist tunnel device %s: %s", name, std::strerror(errno)));
    }
  }
  auto link = LinkByName(name);
  if (!link) return undo(link.error());
  if (Error err = SetLinkAlias(link->Index, alias)) return undo(err);
  if (Error err = SetLinkMTU(link->Index, mtu)) return undo(err);
  if (Error err = SetLinkUp(link->Index)) return undo(err);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return undo(Errorf("tunnel device wake-up: %s", std::strerror(errno)));
  std::unique_ptr<TunDevice> dev(new TunDevice(wake, std::string(name), link->Index, mtu));
  for (int fd : fds) {
    // Segmentation offload: the kernel's TCP hands over whole bursts. A
    // kernel that refuses it still sends the header, empty.
    (void)ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    dev->queues_.push_back(std::make_unique<TunDevice::Queue>(fd, kVnetHeader + kMaxOffloaded));
  }
  dev->offload_ = true;
  return dev;
}

TunDevice::~TunDevice() {
  Close();
  close(wake_);
}

Result<std::size_t> TunDevice::Read(std::size_t queue, std::span<const std::span<std::uint8_t>> buffers,
                                    std::span<std::size_t> sizes) {
  if (buffers.empty() || sizes.size() < buffers.size()) return Fail(Error::New("read tunnel device: no buffers"));
  if (queue >= queues_.size()) return Fail(Errorf("read tunnel device: no queue %d", queue));
  Queue& q = *queues_[queue];
  sync::ReaderLock lock(mu_);
  sync::MutexLock reading(q.read_mu);
  for (;;) {
    if (closed_) return Fail(Error::New("tunnel device is closed"));
    // The rest of a segmented packet comes first, without waiting.
    std::size_t n = drain(q, buffers, sizes, 0);
    if (n == buffers.size()) return n;
    if (n == 0) {
      pollfd fds[2] = {{q.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("poll tunnel device: %s", std::strerror(errno)));
      }
      if (fds[1].revents != 0) return Fail(Error::New("tunnel device is closed"));
    }
    // The descriptor is non-blocking: read until the queue is empty, the
    // buffers are used up or a segmented packet has a rest left.
    while (n < buffers.size() && q.pending_len == 0) {
      const ssize_t r = offload_ ? read(q.fd, q.scratch.data(), q.scratch.size())
                                 : read(q.fd, buffers[n].data(), buffers[n].size());
      if (r > 0) {
        if (offload_) {
          n = take(q, static_cast<std::size_t>(r), buffers, sizes, n);
        } else {
          sizes[n++] = static_cast<std::size_t>(r);
        }
        continue;
      }
      if (r == 0 || errno == EAGAIN) break;
      if (errno == EINTR) continue;
      if (n > 0) break;  // the error shows again at the next call
      return Fail(Errorf("read tunnel device: %s", std::strerror(errno)));
    }
    if (n > 0) return n;
  }
}

std::size_t TunDevice::take(Queue& q, std::size_t len, std::span<const std::span<std::uint8_t>> buffers,
                            std::span<std::size_t> sizes, std::size_t n) {
  if (len <= kVnetHeader) return n;
  virtio_net_hdr h;
  std::memcpy(&h, q.scratch.data(), kVnetHeader);
  std::uint8_t* p = q.scratch.data() + kVnetHeader;
  const std::size_t plen = len - kVnetHeader;
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);
  if (gso == VIRTIO_NET_HDR_GSO_TCPV4 || gso == VIRTIO_NET_HDR_GSO_TCPV6) {
    q.pending_len = plen;
    q.pending_next = 0;
    q.pending_mss = h.gso_size;
    return drain(q, buffers, sizes, n);
  }
  if (gso != VIRTIO_NET_HDR_GSO_NONE) return n;  // a kind not asked for
  if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
    // The checksum field holds the pseudo-header's sum; the rest is ours.
    const std::size_t start = h.csum_start, field = start + h.csum_offset;
    if (field + 2 > plen) return n;
    std::uint16_t sum = fold(sum16(p + start, plen - start, 0));
    if (sum == 0 && h.csum_offset == 6) sum = 0xffff;  // UDP sends a zero sum as all ones
    store16(p + field, sum);
  }
  if (plen > buffers[n].size()) return n;
  std::memcpy(buffers[n].data(), p, plen);
  sizes[n] = plen;
  return n + 1;
}

std::size_t TunDevice::drain(Queue& q, std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                             std::size_t n) {
  if (q.pending_len == 0) return n;
  const std::uint8_t* p = q.scratch.data() + kVnetHeader;
  const std::size_t plen = q.pending_len;
  auto drop = [&]() REQUIRES(q.read_mu) {
    q.pending_len = 0;
    return n;
  };
  if (plen < 20) return drop();
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t iph = v4 ? (p[0] & 0xfu) * 4u : 40;
  if (iph < 20 || plen < iph + 20 || (v4 ? p[9] : p[6]) != 6) return drop();
  const std::size_t tcph = (p[iph + 12] >> 4) * 4u;
  const std::size_t hl = iph + tcph;
  if (tcph < 20 || plen < hl) return drop();
  const std::size_t payload = plen - hl;
  const std::size_t mss = q.pending_mss ? q.pending_mss : std::max<std::size_t>(payload, 1);
  while (n < buffers.size() && q.pending_len != 0) {
    const std::size_t off = q.pending_next;
    const std::size_t chunk = std::min(mss, payload - off);
    const bool last = off + chunk >= payload;
    std::uint8_t* o = buffers[n].data();
    if (buffers[n].size() < hl + chunk) return drop();
    std::memcpy(o, p, hl);
    std::memcpy(o + hl, p + hl + off, chunk);
    const std::size_t total = hl + chunk;
    if (v4) {
      store16(o + 2, static_cast<std::uint32_t>(total));
      store16(o + 4, load16(p + 4) + static_cast<std::uint32_t>(off / mss));
      store16(o + 10, 0);
      store16(o + 10, fold(sum16(o, iph, 0)));
    } else {
      store16(o + 4, static_cast<std::uint32_t>(total - 40));
    }
    std::uint8_t* tcp = o + iph;
    store32(tcp + 4, load32(p + iph + 4) + static_cast<std::uint32_t>(off));
    if (!last) tcp[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH end the burst only
    if (off > 0) tcp[13] &= static_cast<std::uint8_t>(~0x80);  // CWR starts it only
    const std::uint32_t pseudo = (v4 ? sum16(o + 12, 8, 0) : sum16(o + 8, 32, 0)) + 6 + static_cast<std::uint32_t>(tcph + chunk);
    store16(tcp + 16, 0);
    store16(tcp + 16, fold(sum16(tcp, tcph + chunk, pseudo)));
    sizes[n++] = total;
    q.pending_next = off + chunk;
    if (last) q.pending_len = 0;
  }
  return n;
}

Error TunDevice::Write(std::span<const std::uint8_t> packet) {
  sync::ReaderLock lock(mu_);
  if (closed_) return Error::New("tunnel device is closed");
  return writeOne(*queues_.front(), packet);
}

Error TunDevice::writeOne(Queue& q, std::span<const std::uint8_t> packet) {
  // An empty offload header: the packet is whole and its checksums done.
  virtio_net_hdr none{};
  iovec iov[2] = {{&none, kVnetHeader}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  const ssize_t n = offload_ ? writev(q.fd, iov, 2) : write(q.fd, packet.data(), packet.size());
  if (n < 0) return Errorf("write tunnel device: %s", std::strerror(errno));
  return {};
}

namespace {

// A TCP segment the write side may merge: IPv4 without options or IPv6
// without extension headers, not fragmented, flags ACK and at most PSH.
struct Segment {
  bool v4 = false;
  std::size_t iph = 0, hl = 0, payload = 0;
  std::uint32_t seq = 0;
  bool push = false;
};

std::optional<Segment> tcpSegment(std::span<const std::uint8_t> p) {
  Segment s;
  if (p.size() < 40) return std::nullopt;
  s.v4 = (p[0] >> 4) == 4;
  if (s.v4) {
    if (p[0] != 0x45 || p[9] != 6 || load16(p.data() + 2) != p.size()) return std::nullopt;
    if ((load16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
    s.iph = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 60 || p[6] != 6 || load16(p.data() + 4) + 40u != p.size()) return std::nullopt;
    s.iph = 40;
  } else {
    return std::nullopt;
  }
  const std::uint8_t* t = p.data() + s.iph;
  const std::size_t tcph = (t[12] >> 4) * 4u;
  if (tcph < 20 || s.iph + tcph > p.size()) return std::nullopt;
  if ((t[13] & ~0x08) != 0x10) return std::nullopt;  // ACK, perhaps PSH; nothing else
  s.hl = s.iph + tcph;
  s.payload = p.size() - s.hl;
  s.seq = load32(t + 4);
  s.push = t[13] & 0x08;
  return s;
}

}  // namespace

std::size_t TunDevice::mergeable(std::span<const std::span<const std::uint8_t>> packets, std::size_t i) {
  auto first = tcpSegment(packets[i]);
  if (!first || first->payload == 0 || first->push) return 1;
  const std::span<const std::uint8_t> a = packets[i];
  const std::size_t mss = first->payload;
  std::size_t total = a.size();
  std::uint32_t next = first->seq + static_cast<std::uint32_t>(mss);
  std::size_t n = 1;
  while (i + n < packets.size()) {
    const std::span<const std::uint8_t> b = packets[i + n];
    auto s = tcpSegment(b);
    if (!s || s->v4 != first->v4 || s->hl != first->hl || s->seq != next || s->payload == 0 || s->payload > mss) break;
    if (total + s->payload > kMaxOffloaded) break;
    // The same stream with the same header but for the sequence number,
    // the flags and the checksums: addresses, ports, acknowledgement,
    // window and options, and for IPv4 its service type and time to live.
    const std::size_t addr = first->v4 ? 12 : 8;
    if (std::memcmp(a.data() + addr, b.data() + addr, first->iph - addr) != 0) break;
    if (first->v4 ? (a[1] != b[1] || a[8] != b[8]) : std::memcmp(a.data(), b.data(), 4) != 0) break;
    const std::uint8_t* ta = a.data() + first->iph;
    const std::uint8_t* tb = b.data() + first->iph;
    if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0 ||
        std::memcmp(ta + 18, tb + 18, first->hl - first->iph - 18) != 0) {
      break;
    }
    total += s->payload;
    next += static_cast<std::uint32_t>(s->payload);
    ++n;
    // Only the last segment of a run may be short or pushed.
    if (s->payload < mss || s->push) break;
  }
  return n;
}

Error TunDevice::writeMerged(Queue& q, std::span<const std::span<const std::uint8_t>> run) {
  const Segment first = *tcpSegment(run[0]);
  sync::MutexLock writing(q.write_mu);
  if (q.write_scratch.empty()) q.write_scratch.resize(kVnetHeader + kMaxOffloaded);
  std::uint8_t* o = q.write_scratch.data() + kVnetHeader;
  std::memcpy(o, run[0].data(), first.hl);
  std::size_t len = first.hl;
  bool push = false;
  for (auto seg : run) {
    const std::size_t hl = first.hl;
    std::memcpy(o + len, seg.data() + hl, seg.size() - hl);
    len += seg.size() - hl;
    push = push || (seg[first.iph + 13] & 0x08);
  }
  if (first.v4) {
    store16(o + 2, static_cast<std::uint32_t>(len));
    store16(o + 10, 0);
    store16(o + 10, fold(sum16(o, 20, 0)));
  } else {
    store16(o + 4, static_cast<std::uint32_t>(len - 40));
  }
  std::uint8_t* tcp = o + first.iph;
  if (push) tcp[13] |= 0x08;
  // The checksum is left to the kernel, as its receive offload leaves it:
  // the field holds the pseudo-header's sum, the header says where it goes.
  const std::uint32_t pseudo = (first.v4 ? sum16(o + 12, 8, 0) : sum16(o + 8, 32, 0)) + 6 +
                               static_cast<std::uint32_t>(len - first.iph);
  store16(tcp + 16, static_cast<std::uint16_t>(~fold(pseudo)));
  virtio_net_hdr h{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = first.v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  h.hdr_len = static_cast<std::uint16_t>(first.hl);
  h.gso_size = static_cast<std::uint16_t>(first.payload);
  h.csum_start = static_cast<std::uint16_t>(first.iph);
  h.csum_offset = 16;
  std::memcpy(q.write_scratch.data(), &h, kVnetHeader);
  const ssize_t n = write(q.fd, q.write_scratch.data(), kVnetHeader + len);
  if (n < 0) return Errorf("write tunnel device: %s", std::strerror(errno));
  return {};
}

Error TunDevice::WriteBatch(std::size_t queue, std::span<const std::span<const std::uint8_t>> packets) {
  if (queue >= queues_.size()) return Errorf("write tunnel device: no queue %d", queue);
  Queue& q = *queues_[queue];
  sync::ReaderLock lock(mu_);
  if (closed_) return Error::New("tunnel device is closed");
  Error first;
  for (std::size_t i = 0; i < packets.size();) {
    const std::size_t n = offload_ ? mergeable(packets, i) : 1;
    Error err = n == 1 ? writeOne(q, packets[i]) : writeMerged(q, packets.subspan(i, n));
    if (err && !first) first = err;
    i += n;
  }
  return first;
}

void TunDevice::Close() {
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  sync::WriterLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!queues_.empty()) ioctl(queues_.front()->fd, TUNSETPERSIST, 0);
  for (auto& q : queues_) close(q->fd);  // the device goes with its last descriptor
}

}  // namespace qb::platform
