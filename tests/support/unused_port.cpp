/*
 * Draws random ports between kLowest and the start of the kernel's ephemeral range until one is
 * new to this process and can be bound for both TCP and UDP. The probing sockets are closed again,
 * so nothing reserves the port; a process-wide set behind a mutex keeps later calls from returning
 * it again.
 */
#include "support/unused_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "base/sync/mutex.h"

namespace qb::test {

namespace {

// The lowest port handed out, above the ports common servers listen on.
constexpr unsigned kLowest = 10000;

// Falls back to 32768 when the range cannot be read or starts at 11000 or lower, which would leave
// at most 1000 ports to draw from.
unsigned ephemeralLowest() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(range >> low) || low <= kLowest + 1000) return 32768;
  return low;
}

bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding the wildcard address also fails when the port is taken on just one address, such as
  // 127.0.0.1.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports handed out so far in this process, and the generator that picks
// them.
struct handedOut {
  sync::Mutex mu;
  std::set<std::uint16_t> given GUARDED_BY(mu);
  std::mt19937 random GUARDED_BY(mu){std::random_device{}()};
};

}  // namespace

std::uint16_t UnusedPort() {
  static handedOut ports;
  sync::MutexLock lock(ports.mu);
  const unsigned high = ephemeralLowest();
  // Both bounds are inclusive: with high at 32768 the draw is from 10000 to 32767.
  std::uniform_int_distribution<unsigned> pick(kLowest, high - 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(ports.random));
    if (ports.given.contains(port)) continue;
    if (!bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port)) continue;
    ports.given.insert(port);
    return port;
  }
  std::fprintf(stderr, "no unused port below %u\n", high);
  std::abort();
}

}  // namespace qb::test
