// Name resolution for the engine's relay and STUN hosts, on the calling
// thread and cancellable: the lookup (the hosts file, then the name servers
// of resolv.conf or those configured) runs through c-ares on sockets the
// caller's thread polls, so a stop request ends it within 100 ms however
// long a name server stays silent. The system resolver (getaddrinfo) cannot
// be interrupted, which would make a closing engine wait out its time-out.
//
//   auto addrs = QB_TRY(resolve::Lookup({}, "relay.example", resolve::Family::Any, deadline,
//                                       [&] { return stop.load(); }));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"

namespace qb::tunneltransport::resolve {

inline const Error ErrCanceled = Error::New("name resolution canceled");

struct Config {
  // Name servers as "address" or "address:port" (an IPv6 address in
  // brackets when a port follows); empty: those of /etc/resolv.conf.
  std::vector<std::string> servers;
};

enum class Family { IPv4, IPv6, Any };

using Deadline = std::chrono::steady_clock::time_point;

// The addresses of host in the family, in the resolver's order of
// preference (RFC 6724). An address literal answers itself. Fails when the
// name has no address of the family, at the deadline, or with ErrCanceled
// once stopped answers true (asked at least every 100 ms).
Result<std::vector<netip::Addr>> Lookup(const Config& config, const std::string& host, Family family,
                                        Deadline deadline, const std::function<bool()>& stopped);

}  // namespace qb::tunneltransport::resolve
