// The Linux transport of the engine: the UDP socket with batched receives
// and sends (recvmmsg/sendmmsg, with UDP GRO and GSO when the kernel takes
// them) and the TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI), read in
// batches. Both wait in poll beside an eventfd, so Close wakes a blocked
// reader at once.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"
#include "tunneltransport/wireguard/device.h"

namespace qb::tunneltransport::wireguard {

inline const Error ErrTransportClosed = Error::New("tunnel transport closed");

// A wake-up for blocked readers, shared by the sockets of one engine.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> New();
  ~Waker();
  void Wake();
  int fd() const { return fd_; }

 private:
  explicit Waker(int fd) : fd_(fd) {}
  int fd_;
};

class UdpSocket {
 public:
  // A socket bound to port on every address of the family (4 or 6); port 0
  // lets the kernel choose.
  static Result<std::unique_ptr<UdpSocket>> Bind(int family, std::uint16_t port, std::shared_ptr<Waker> waker);
  ~UdpSocket();

  std::uint16_t LocalPort() const { return port_; }
  bool Gro() const { return gro_; }
  bool Gso() const { return gso_; }

  // Waits for datagrams and returns those of one recvmmsg, split into
  // their segments where the kernel coalesced them. Their bytes lie in one
  // of kBufferSets sets of buffers, taken in turn (BufferSet: the set of
  // the last call's), so they stay valid for kBufferSets - 1 more calls: a
  // caller may hand them on while it receives the next batches. The list
  // of views itself is valid until the next call. ErrTransportClosed once
  // the waker fired.
  static constexpr std::size_t kBufferSets = 4;
  Result<std::span<Datagram>> Receive();
  std::size_t BufferSet() const;

  // Sends the datagrams; runs of equal size to one destination go out as
  // one segmented send where GSO is available. Safe from several threads.
  void Send(std::span<const Outgoing> datagrams);

 private:
  struct Receiver;
  UdpSocket(int fd, int family, std::uint16_t port, std::shared_ptr<Waker> waker);
  // Sends each datagram of a run the kernel refused to segment on its own.
  void sendEach(const msghdr& run);
  int fd_;
  int family_;
  std::uint16_t port_;
  bool gro_ = false;
  std::atomic<bool> gso_{false};
  std::shared_ptr<Waker> waker_;
  std::unique_ptr<Receiver> rx_;
};

class TunDevice {
 public:
  // Opens (or creates) the TUN device `name`; an empty name lets the
  // kernel pick "tunN". With more than one queue the device is made
  // multi-queue: the kernel hands each flow's packets to one queue, chosen
  // by the flow's hash (or by the queue its packets last came in by), so
  // one reader per queue keeps every flow in order.
  static Result<std::unique_ptr<TunDevice>> Open(const std::string& name, std::shared_ptr<Waker> waker,
                                                 std::size_t queues = 1);
  ~TunDevice();

  const std::string& Name() const { return name_; }
  std::size_t Queues() const { return fds_.size(); }

  // Waits for packets on the queue and reads as many as are ready, up to
  // slots.size(), each into its slot's buffer after kHeadroom. Returns how
  // many. One reader a queue.
  Result<std::size_t> Read(std::size_t queue, std::span<TunPacket> slots);
  // Writes each packet by the queue; a packet the device refuses is
  // dropped and counted.
  void Write(std::size_t queue, std::span<const ByteView> packets);
  std::uint64_t WriteDrops() const { return write_drops_.load(); }

 private:
  TunDevice(std::vector<int> fds, std::string name, std::shared_ptr<Waker> waker)
      : fds_(std::move(fds)), name_(std::move(name)), waker_(std::move(waker)) {}
  std::vector<int> fds_;  // one a queue
  std::string name_;
  std::shared_ptr<Waker> waker_;
  std::atomic<std::uint64_t> write_drops_{0};
};

netip::AddrPort FromSockaddr(const void* sa);
// The socket address of ap for a socket of the family (AF_INET: an IPv4 or
// IPv4-mapped address; AF_INET6: any, IPv4 in its mapped form); its length.
socklen_t ToSockaddr(const netip::AddrPort& ap, int family, sockaddr_storage& ss);

}  // namespace qb::tunneltransport::wireguard
