// The kernel's answer to an exact NETLINK_SOCK_DIAG look-up of one loopback
// TCP connection, read from the bytes of one receive: how the proof of a
// loopback peer learns the owner and inode of the socket at the other end.
// The caller receives; this reads, so tests and fuzz targets give it bytes
// of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

// What the kernel reports of one TCP socket.
struct SockDiagSocket {
  std::uint8_t State = 0;
  unsigned UID = 0;
  unsigned Inode = 0;
};

struct SockDiagAnswer {
  // The answer ended in these bytes: with Socket, or with none matching.
  bool Ended = false;
  std::optional<SockDiagSocket> Socket;
};

// The kernel falls back to a listener on the local port when no connection
// matches: that answer names no remote port, and counts as none. A message
// too short for what it holds is passed over; the kernel's refusal other
// than "no such socket" is an error.
Result<SockDiagAnswer> ReadSockDiagAnswer(std::string_view bytes, std::uint16_t local_port,
                                          std::uint16_t remote_port);

}  // namespace qb::platform
