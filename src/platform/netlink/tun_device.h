// A TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) the service owns: made
// persistent and marked with an interface alias, so that a device an earlier
// run could not remove (the process was killed) is found again by its mark
// and deleted over rtnetlink. Close removes the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

inline const Error ErrTunUnavailable = Error::New("tunnel device is unavailable");

// Whether this process can make TUN devices: /dev/net/tun opens and the
// process holds CAP_NET_ADMIN. ErrTunUnavailable, wrapped with the reason,
// when not.
Error TunAvailable();

class TunDevice {
 public:
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }
  std::uint32_t Index() const { return index_; }
  std::size_t MTU() const { return mtu_; }

  // Blocks until a packet arrives or Close, then reads every packet ready,
  // up to buffers.size(): packet i into buffers[i], its length into
  // sizes[i]. Returns how many (at least one); one poll and one read each,
  // without allocation.
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes);
  Error Write(std::span<const std::uint8_t> packet);
  // Wakes every reader, removes the device. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view, std::uint32_t, std::string_view);
  TunDevice(int fd, int wake, std::string name, std::uint32_t index, std::size_t mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), index_(index), mtu_(mtu) {}

  std::shared_mutex mu_;  // readers and writers share; Close takes it alone
  int fd_;
  int wake_;
  bool closed_ = false;
  const std::string name_;
  const std::uint32_t index_;
  const std::size_t mtu_;
};

// Makes the device `name`, persistent, with the alias and MTU, and brings it
// up. ErrNetlinkExists (wrapped) when a link of that name exists already,
// whoever made it; nothing is left behind on any failure.
Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view name, std::uint32_t mtu, std::string_view alias);

}  // namespace qb::platform
