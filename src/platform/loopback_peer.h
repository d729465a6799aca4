// TCP connections to a program on this machine's loopback address, and the
// one dial that may carry a secret there: a port number proves nothing, since
// any account may listen on a port the program has not bound yet (or has
// let go after a crash). DialProvenLoopbackTCP hands a connection over only
// once the kernel shows that the other end of it is held by the intended
// program: the peer socket's account (NETLINK_SOCK_DIAG) is the program's,
// and its inode is among the descriptors of a process of the program's
// resource group.
//
//   LoopbackOwner owner{.UID = game_uid, .Members = [&] { return group.Processes(); }};
//   Result<LoopbackSocket> sock = DialProvenLoopbackTCP(ctx, rcon_port, owner);
//   if (const auto* other = As<LoopbackPeerForeign>(sock.error())) ... other->UID
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::platform {

// The other end of the connection is not proven to be the intended
// program's; nothing may be sent on it (and the dial hands nothing back).
inline const Error ErrLoopbackPeerUnproven = Error::New("loopback peer is not proven to be the intended program");
// No account or resource group to prove a peer against was given: nothing
// was dialled.
inline const Error ErrLoopbackOwnerMissing = Error::New("loopback peer owner is not supplied");

// The payload of a refusal where the kernel named the peer's account, and it
// is another than the program's.
struct LoopbackPeerForeign {
  unsigned UID = 0;
};

// Whom the other end must belong to: the account the program runs as, and
// the processes of its resource group now (asked twice by each proof).
struct LoopbackOwner {
  std::optional<unsigned> UID;
  std::function<Result<std::vector<pid_t>>()> Members;
};

// A connected TCP socket, non-blocking and close-on-exec, closed with the
// object.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(other.Release()) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  // The descriptor, no longer closed by this object.
  int Release();

 private:
  int fd_ = -1;
};

// A plain connection to the IPv4 address and port, bounded by the context:
// for queries that send nothing secret.
Result<LoopbackSocket> DialTCP4(const Context& ctx, std::array<std::uint8_t, 4> address, std::uint16_t port);

// A connection to 127.0.0.1:port whose other end is proven to be owner's:
// the established socket that pairs with ours (found by our own port, which
// no one else can hold while ours is open) must report owner.UID, and once
// accepted its inode must be a descriptor of a process that owner.Members()
// lists both before and after the descriptors were read. A peer that has not
// accepted yet is waited for within the context. Refusals:
// ErrLoopbackOwnerMissing without a UID or a member list (nothing dialled),
// ErrLoopbackPeerUnproven otherwise, with a LoopbackPeerForeign payload when
// the peer is another account's. The connection is closed on every refusal.
Result<LoopbackSocket> DialProvenLoopbackTCP(const Context& ctx, std::uint16_t port, const LoopbackOwner& owner);

// The same proof for a connection another library opened and still holds
// open (an HTTP client's, from its hook before the request is sent): from
// 127.0.0.1:local_port to 127.0.0.1:port.
Error ProveLoopbackPeer(const Context& ctx, std::uint16_t local_port, std::uint16_t port, const LoopbackOwner& owner);

}  // namespace qb::platform
