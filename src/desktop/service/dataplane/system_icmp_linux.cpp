/*
 * Sends a single ICMP echo request over a raw IPv4 socket and times the matching reply. The socket
 * is tied first to the device and then to the source address, so the request leaves by the tunnel
 * or the call fails. After the send, a loop polls in short slices and drops each packet that is
 * not the awaited reply, until one matches, the context ends or the time runs out. Nothing is
 * shared between calls: each has its own socket and random identifier.
 */
#include "desktop/service/dataplane/system_icmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/crypto/random.h"

namespace qb::desktop::service {
namespace {

constexpr std::size_t kEchoData = 32;

// Internet checksum: adds big-endian 16-bit words, folds the carries back into the low half and
// inverts. For an echo with id 0x1234, sequence 1 and zero data, 0x0800 + 0x1234 + 0x0001 =
// 0x1a35, which gives 0xe5ca.
std::uint16_t checksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2 == 1) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

sockaddr_in socketAddress(netip::Addr a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const auto octets = a.As4();
  std::memcpy(&sa.sin_addr, octets.data(), 4);
  return sa;
}

// Owns the descriptor, so every early return below closes it.
struct icmpSocket {
  int v = -1;
  ~icmpSocket() {
    if (v >= 0) ::close(v);
  }
};

}  // namespace

Result<Duration> systemICMPEcho(const Context& ctx, netip::Addr source, netip::Addr destination,
                                std::string_view device, Duration timeout) {
  if (Error err = ctx.Err()) return Fail(err);
  if (!source.Is4() || !destination.Is4()) {
    return Fail(Error::New("system ICMP requires IPv4 source and destination addresses"));
  }
  // A raw socket needs CAP_NET_RAW; without it the call fails here.
  icmpSocket s{::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)};
  if (s.v < 0) return Fail(Errorf("open system ICMP socket: %s", std::strerror(errno)));
  const std::string name(device);
  if (::setsockopt(s.v, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
    return Fail(Errorf("bind system ICMP socket to the tunnel device: %s", std::strerror(errno)));
  }
  const sockaddr_in from = socketAddress(source);
  if (::bind(s.v, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return Fail(Errorf("bind system ICMP socket to the tunnel address: %s", std::strerror(errno)));
  }

  auto random = crypto::RandomBytes(2);
  if (!random) return Fail(random.error());
  const std::uint16_t id = static_cast<std::uint16_t>((*random)[0] << 8 | (*random)[1]);
  constexpr std::uint16_t seq = 1;
  std::array<std::uint8_t, 8 + kEchoData> request{};
  request[0] = ICMP_ECHO;
  request[4] = static_cast<std::uint8_t>(id >> 8);
  request[5] = static_cast<std::uint8_t>(id);
  request[7] = seq;
  // Must run while bytes 2 and 3 are still zero, since the sum covers its own field.
  const std::uint16_t sum = checksum(request.data(), request.size());
  request[2] = static_cast<std::uint8_t>(sum >> 8);
  request[3] = static_cast<std::uint8_t>(sum);

  const sockaddr_in to = socketAddress(destination);
  const auto sent = std::chrono::steady_clock::now();
  if (::sendto(s.v, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(request.size())) {
    return Fail(Errorf("send system ICMP echo: %s", std::strerror(errno)));
  }
  const auto limit = sent + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  std::array<std::uint8_t, 1500> reply{};
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) break;
    // Short slices, so a cancelled measurement is not held.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    pollfd p{s.v, POLLIN, 0};
    // The division to milliseconds rounds down, so the added one keeps the last fraction from
    // becoming a zero wait that spins.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
    if (ready < 0 && errno != EINTR) return Fail(Errorf("wait for system ICMP echo: %s", std::strerror(errno)));
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const ssize_t n = ::recvfrom(s.v, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
    // A failed read is not reported; the loop goes on until the limit.
    if (n <= 0) continue;
    // Raw IPv4 sockets deliver the IP header too. Its low nibble counts 32-bit words: 0x45 gives 5
    // * 4 = 20 bytes before the ICMP part.
    const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
    if (static_cast<std::size_t>(n) < header + 8 || peer.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    const std::uint8_t* icmp = reply.data() + header;
    const std::uint16_t gotID = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
    const std::uint16_t gotSeq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    // A raw socket also sees ICMP traffic meant for other programs, so type, identifier and
    // sequence must all match. An ICMP error is skipped as well and ends in the time-out.
    if (icmp[0] != ICMP_ECHOREPLY || gotID != id || gotSeq != seq) continue;
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent);
  }
  return Fail(Error::New("system ICMP did not receive a successful reply"));
}

}  // namespace qb::desktop::service
