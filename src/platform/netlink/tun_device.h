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
//
// With several queues (IFF_MULTI_QUEUE) the kernel hands each flow's
// packets to one queue, by the flow's hash or by the queue its packets last
// came in by, so a reader per queue keeps each flow in order while the
// flows are read and written side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb::platform {

inline const Error ErrTunUnavailable = Error::New("tunnel device is unavailable");

// Whether this process can make TUN devices: /dev/net/tun opens and the
// process holds CAP_NET_ADMIN. ErrTunUnavailable, wrapped with the reason,
// when not.
Error TunAvailable();

// The processes (by pid) of the calling thread's network namespace that
// hold a queue of the tunnel device name open: every descriptor of
// /dev/net/tun whose kernel record (fdinfo's "iff:") names it. A persistent device no process holds is one whose owner has
// ended. Processes that end or deny a look during the scan are skipped.
Result<std::vector<int>> TunDeviceHolders(std::string_view name);

class TunDevice {
 public:
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }
  std::uint32_t Index() const { return index_; }
  std::size_t MTU() const { return mtu_; }

  std::size_t Queues() const { return queues_.size(); }

  // Blocks until a packet arrives on the queue or Close, then reads every
  // packet ready, up to buffers.size(): packet i into buffers[i], its
  // length into sizes[i]. Returns how many (at least one); one poll, and
  // one read per packet the kernel handed over (a segmented one fills
  // several buffers, its rest waiting for the next call), without
  // allocation. One reader a queue at a time.
  Result<std::size_t> Read(std::size_t queue, std::span<const std::span<std::uint8_t>> buffers,
                           std::span<std::size_t> sizes);
  // Queue 0's.
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes) {
    return Read(0, buffers, sizes);
  }
  Error Write(std::span<const std::uint8_t> packet);
  // Writes the packets in order by the queue; runs of one TCP stream's
  // consecutive segments go to the kernel as one packet with segmentation
  // offload, as its own receive offload would have merged them. The first
  // failure.
  Error WriteBatch(std::size_t queue, std::span<const std::span<const std::uint8_t>> packets);
  Error WriteBatch(std::span<const std::span<const std::uint8_t>> packets) { return WriteBatch(0, packets); }
  // Wakes every reader, removes the device. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view, std::uint32_t, std::string_view,
                                                            std::size_t);
  // One queue's descriptor, its reader's scratch and pending segments, and
  // its writers' scratch.
  struct Queue {
    Queue(int queue_fd, std::size_t scratch_size) : fd(queue_fd), scratch(scratch_size) {}
    // Read and written with the device's mu_ held shared, closed by Close
    // with it held alone.
    const int fd;
    sync::Mutex read_mu;
    std::vector<std::uint8_t> scratch GUARDED_BY(read_mu);
    std::size_t pending_len GUARDED_BY(read_mu) = 0;   // of the segmented packet in scratch, 0: none
    std::size_t pending_next GUARDED_BY(read_mu) = 0;  // payload offset of its next segment
    std::size_t pending_mss GUARDED_BY(read_mu) = 0;
    // A single packet goes to the descriptor without it; a merged run is
    // built in write_scratch.
    sync::Mutex write_mu;
    std::vector<std::uint8_t> write_scratch GUARDED_BY(write_mu);
  };
  TunDevice(int wake, std::string name, std::uint32_t index, std::size_t mtu)
      : wake_(wake), name_(std::move(name)), index_(index), mtu_(mtu) {}

  // Moves the packet read into q's scratch (after its offload header) into
  // buffers from index n on; a segmented one may leave a rest pending.
  std::size_t take(Queue& q, std::size_t len, std::span<const std::span<std::uint8_t>> buffers,
                   std::span<std::size_t> sizes, std::size_t n) REQUIRES(q.read_mu);
  // Cuts q's pending segments into buffers from index n on; the new count.
  static std::size_t drain(Queue& q, std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                           std::size_t n) REQUIRES(q.read_mu);

  sync::SharedMutex mu_;  // readers and writers share; Close takes it alone
  // How many packets from packets[i] on form one run WriteBatch merges.
  static std::size_t mergeable(std::span<const std::span<const std::uint8_t>> packets, std::size_t i);
  Error writeMerged(Queue& q, std::span<const std::span<const std::uint8_t>> run) EXCLUDES(q.write_mu);
  Error writeOne(Queue& q, std::span<const std::uint8_t> packet);

  // queues_ and offload_ are set by CreateTunDevice before the device is
  // handed out, and only read after.
  std::vector<std::unique_ptr<Queue>> queues_;
  bool offload_ = false;  // reads and writes carry the offload header
  int wake_;
  bool closed_ GUARDED_BY(mu_) = false;
  const std::string name_;
  const std::uint32_t index_;
  const std::size_t mtu_;
};

// Makes the device `name`, persistent, with the alias and MTU, and brings it
// up; with more than one queue, multi-queue. ErrNetlinkExists (wrapped) when
// a link of that name exists already, whoever made it; nothing is left
// behind on any failure.
Result<std::unique_ptr<TunDevice>> CreateTunDevice(std::string_view name, std::uint32_t mtu, std::string_view alias,
                                                   std::size_t queues = 1);

}  // namespace qb::platform
