// A TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) the service owns: made
// persistent and marked with an interface alias, so that a device an earlier
// run could not remove (the process was killed) is found again by its mark
// and deleted over rtnetlink. Close removes the device.
//
// The device takes the kernel's TCP segmentation and checksum offloads
// (IFF_VNET_HDR, TUNSETOFFLOAD) where the kernel allows: a TCP stream then
// hands over up to 64 KiB in one read, which Read cuts into packets of the
// stream's segment size with their checksums, so one wake-up of the reader
// brings dozens of packets. Callers see plain IP packets either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // sizes[i]. Returns how many (at least one); one poll, and one read per
  // packet the kernel handed over (a segmented one fills several buffers,
  // its rest waiting for the next call), without allocation. One reader
  // at a time.
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes);
  Error Write(std::span<const std::uint8_t> packet);
  // Writes the packets in order; runs of one TCP stream's consecutive
  // segments go to the kernel as one packet with segmentation offload, as
  // its own receive offload would have merged them. The first failure.
  Error WriteBatch(std::span<const std::span<const std::uint8_t>> packets);
  // Wakes every reader, removes the device. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view, std::uint32_t, std::string_view);
  TunDevice(int fd, int wake, std::string name, std::uint32_t index, std::size_t mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), index_(index), mtu_(mtu) {}

  // Moves the packet read into scratch_ (after its offload header) into
  // buffers from index n on; a segmented one may leave a rest pending.
  std::size_t take(std::size_t len, std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                   std::size_t n);
  // Cuts pending segments into buffers from index n on; the new count.
  std::size_t drain(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes, std::size_t n);

  std::shared_mutex mu_;  // readers and writers share; Close takes it alone
  // How many packets from packets[i] on form one run WriteBatch merges.
  static std::size_t mergeable(std::span<const std::span<const std::uint8_t>> packets, std::size_t i);
  Error writeMerged(std::span<const std::span<const std::uint8_t>> run);
  Error writeOne(std::span<const std::uint8_t> packet);

  std::mutex read_mu_;    // the reader's scratch and pending segments
  std::mutex write_mu_;   // the writers' scratch
  std::vector<std::uint8_t> write_scratch_;
  std::vector<std::uint8_t> scratch_;
  std::size_t pending_len_ = 0;   // of the segmented packet in scratch_, 0: none
  std::size_t pending_next_ = 0;  // payload offset of its next segment
  std::size_t pending_mss_ = 0;
  bool offload_ = false;  // reads and writes carry the offload header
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
