// The tunnel's firewall rules: the fixed family of allow rules of a room
// network (the service's UDP transport in both directions, and ICMP, TCP and
// UDP between this PC's virtual address and the room's peers on the tunnel
// interface), kept in an nftables table of the service's own that is
// replaced, checked and removed whole, in one transaction each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/service/dataplane/network_host.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

inline constexpr std::string_view kNetworkFirewallGroup = "QuillBrook.Network.v1";
inline constexpr std::string_view kNetworkFirewallOwner = "QuillBrook owned network rules v1";
// The nftables table (family inet) that holds the rules.
inline constexpr std::string_view kNetworkFirewallTable = "quillbrook_network_v1";

inline const Error ErrFirewallRulesMismatch =
    Error::New("network firewall rules are missing or do not match the authorized snapshot");
inline const Error ErrFirewallOwnershipConflict = Error::New("network firewall rule ownership conflict");
inline const Error ErrFirewallPolicyBlocked = Error::New("network firewall rules are blocked by managed policy");

struct networkFirewallRule {
  std::string Name;
  std::string Direction;  // "Inbound" or "Outbound"
  int Protocol = 0;       // 1, 6 or 17
  // The tunnel transport's own UDP port stands for the service's program:
  // a packet filter on this platform sees ports, not programs.
  std::uint16_t TransportPort = 0;
  std::string InterfaceAlias;  // "" for none
  std::string LocalAddress;    // "Any" or the virtual IPv4 address
  std::vector<std::string> RemoteAddresses;

  friend bool operator==(const networkFirewallRule&, const networkFirewallRule&) = default;
};

// The rules of a snapshot for the tunnel interface and the transport port.
Result<std::vector<networkFirewallRule>> buildNetworkFirewallRules(const SignedNetworkSnapshot& snapshot,
                                                                   std::string_view interfaceAlias,
                                                                   std::uint16_t transportPort);

// The rules as nft's table body (what stands between the table's braces).
std::string renderNetworkFirewall(const std::vector<networkFirewallRule>& rules);
// SHA-256 over the JSON of the rule list.
crypto::Sha256Digest networkFirewallDigest(const std::vector<networkFirewallRule>& rules);

// The owned table and its verification cache.
class networkFirewall {
 public:
  networkFirewall(networkHost& host, const Clock& clock) : host_(host), clock_(clock) {}

  // "APPLY" replaces the table with the rules and checks it; "CHECK" checks
  // it (answered from a verification less than 15 s old).
  Error reconcile(const Context& ctx, std::string_view operation, const std::vector<networkFirewallRule>& rules)
      EXCLUDES(cacheMu_);
  Error remove(const Context& ctx) EXCLUDES(cacheMu_);
  void invalidate() EXCLUDES(cacheMu_);
  // "unverified", "verified", "failed" or "removed".
  std::string status() const;
  std::uint32_t health() const { return health_.load(); }

 private:
  bool fresh(const crypto::Sha256Digest& digest, Time now) EXCLUDES(cacheMu_);
  Error run(std::string_view operation, const std::vector<networkFirewallRule>& rules) EXCLUDES(cacheMu_);
  Error foreignDrops(const std::vector<networkFirewallRule>& rules);

  networkHost& host_;
  const Clock& clock_;
  std::atomic<std::uint32_t> health_{0};  // 0 unverified, 1 verified, 2 failed, 3 removed
  sync::Mutex cacheMu_;
  crypto::Sha256Digest verifiedDigest_ GUARDED_BY(cacheMu_) = {};
  Time verifiedAt_ GUARDED_BY(cacheMu_) = {};
  bool verifiedValid_ GUARDED_BY(cacheMu_) = false;
  // What the kernel listed right after the last successful APPLY: a check
  // compares the table against it, so any rule added, changed or removed
  // since shows.
  std::string appliedListing_ GUARDED_BY(cacheMu_);
  crypto::Sha256Digest appliedDigest_ GUARDED_BY(cacheMu_) = {};
};

}  // namespace qb::desktop::service
