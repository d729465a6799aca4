#include "platform/netlink/tun_device.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/netlink/rtnetlink.h"

namespace qb::platform {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";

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

Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view name, std::uint32_t mtu, std::string_view alias) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(Errorf("tunnel device name %q is invalid", name));
  // TUNSETIFF attaches to a persistent device of the same name instead of
  // failing, so an existing link must be refused here to be noticed at all.
  if (auto existing = LinkByName(name)) {
    return Fail(Errorf("create tunnel device %s: %w", name, ErrNetlinkExists));
  } else if (!IsNetlinkNotFound(existing.error())) {
    return Fail(existing.error());
  }
  const int fd = open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("%w: open %s: %s", ErrTunUnavailable, kTunPath, std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Errorf("create tunnel device %s: %s", name, std::strerror(err)));
  }
  auto undo = [&](Error err) -> Result<std::unique_ptr<TunDevice>> {
    ioctl(fd, TUNSETPERSIST, 0);
    close(fd);
    return Fail(std::move(err));
  };
  // Persistent, like an adapter that outlives a crashed service: the next
  // run finds it by its alias and removes it.
  if (ioctl(fd, TUNSETPERSIST, 1) != 0) return undo(Errorf("persist tunnel device %s: %s", name, std::strerror(errno)));
  auto link = LinkByName(name);
  if (!link) return undo(link.error());
  if (Error err = SetLinkAlias(link->Index, alias)) return undo(err);
  if (Error err = SetLinkMTU(link->Index, mtu)) return undo(err);
  if (Error err = SetLinkUp(link->Index)) return undo(err);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return undo(Errorf("tunnel device wake-up: %s", std::strerror(errno)));
  return std::unique_ptr<TunDevice>(new TunDevice(fd, wake, std::string(name), link->Index, mtu));
}

TunDevice::~TunDevice() {
  Close();
  close(wake_);
}

Result<std::size_t> TunDevice::Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes) {
  if (buffers.empty() || sizes.size() < buffers.size()) return Fail(Error::New("read tunnel device: no buffers"));
  std::shared_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Error::New("tunnel device is closed"));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll tunnel device: %s", std::strerror(errno)));
    }
    if (fds[1].revents != 0) return Fail(Error::New("tunnel device is closed"));
    // The descriptor is non-blocking: read until the queue is empty or the
    // buffers are used up.
    std::size_t n = 0;
    while (n < buffers.size()) {
      const ssize_t r = read(fd_, buffers[n].data(), buffers[n].size());
      if (r > 0) {
        sizes[n++] = static_cast<std::size_t>(r);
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

Error TunDevice::Write(std::span<const std::uint8_t> packet) {
  std::shared_lock lock(mu_);
  if (closed_) return Error::New("tunnel device is closed");
  const ssize_t n = write(fd_, packet.data(), packet.size());
  if (n < 0) return Errorf("write tunnel device: %s", std::strerror(errno));
  return {};
}

void TunDevice::Close() {
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  ioctl(fd_, TUNSETPERSIST, 0);
  close(fd_);  // the device goes with its last descriptor
}

}  // namespace qb::platform
