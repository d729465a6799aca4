// Port probing, the checks of firewall ownership records, and the rules an
// owner keeps in its own nftables table.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "base/sync/mutex.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "platform/overlay_device.h"

namespace qb::gamehost::hostplatform {
namespace {

// The probe's ports, closed from the last opened to the first.
class socketGuard final : public runtime::PortGuard {
 public:
  // Takes over the open descriptors. Each one keeps its port taken until Close or the destructor
  // runs.
  explicit socketGuard(std::vector<int> fds) : fds_(std::move(fds)) {}
  ~socketGuard() override { (void)Close(); }

  // May be called again: the list is emptied under the lock, so a later call, the destructor's
  // included, closes nothing twice and returns no error.
  Error Close() override {
    sync::MutexLock lock(mu_);
    Error first;
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      // The close comes first in the condition, so a failure does not stop the remaining
      // descriptors from being closed; only the first error is kept.
      if (::close(*it) != 0 && !first) first = Errorf("close probed port: %s", std::strerror(errno));
    }
    fds_.clear();
    return first;
  }

 private:
  sync::Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
};

// Returns a descriptor the caller must close; the port stays taken as long as it is open.
Result<int> takePort(const runtime::PortLease& lease) {
  bool tcp = lease.Protocol == runtime::kPortProtocolTCP;
  int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("open port %d: %s", lease.ListenPort, std::strerror(errno)));
  if (tcp) {
    // As a game's own listener would, so a connection lingering in TIME_WAIT
    // does not count as taken.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(lease.ListenPort);
  // For TCP the bind alone proves too little: with SO_REUSEADDR, Linux lets several sockets bind
  // one port while none of them listens. The listen makes the claim exclusive. UDP has no such
  // step.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (tcp && ::listen(fd, 16) != 0)) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("listen %s 0.0.0.0:%d: %s", lease.Protocol, lease.ListenPort, std::strerror(err)));
  }
  return fd;
}

// An empty text passes, so callers check lengths themselves.
bool ownerCharacters(std::string_view text) {
  for (char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

// All or nothing: the first port that cannot be taken releases those already held. A TCP and a UDP
// lease may share a number, but the same protocol and port twice fails at the second bind.
Result<std::unique_ptr<runtime::PortGuard>> probePortBundle(const runtime::PortBundle& bundle) {
  QB_CHECK(bundle.Validate());
  std::vector<int> fds;
  auto close_all = [&] {
    for (auto it = fds.rbegin(); it != fds.rend(); ++it) ::close(*it);
    fds.clear();
  };
  for (const runtime::PortLease& lease : bundle.Leases) {
    if (lease.Protocol != runtime::kPortProtocolTCP && lease.Protocol != runtime::kPortProtocolUDP) {
      close_all();
      return Fail(ErrUnsupportedPortProtocol);
    }
    auto fd = takePort(lease);
    if (!fd) {
      close_all();
      return Fail(fd.error());
    }
    fds.push_back(*fd);
  }
  return std::unique_ptr<runtime::PortGuard>(std::make_unique<socketGuard>(std::move(fds)));
}

// The marker ends up in the table name, and the marker and hash in quoted rule comments, so
// neither may hold a quote, space or line break.
Error validateFirewallOwnership(const runtime::PortBundle& bundle, const runtime::FirewallOwnership& ownership) {
  QB_CHECK(bundle.Validate());
  if (ownership.InstanceID.empty() || ownership.Marker.size() < 8 || ownership.ExpectedHash.size() != 64) {
    return ErrFirewallIncomplete;
  }
  if (!ownerCharacters(ownership.Marker + ownership.ExpectedHash)) return ErrFirewallCharacter;
  return {};
}

// OpaqueID is read as a list of rule names joined by semicolons, and each must carry this
// ownership's prefix. With marker "abcd1234" and a hash starting "0123456789abcdef",
// "QuillBrook-abcd1234-0123456789abcdef-00" passes; one foreign name refuses the whole list.
Error checkFirewallRemoval(const runtime::FirewallOwnership& ownership) {
  // A semicolon is refused in the marker and hash because it would split a name in two. The names
  // checked below are already split at semicolons.
  auto unsafe = [](std::string_view text, bool allow_semicolon) {
    return text.find_first_of(allow_semicolon ? "\"=\\\r\n" : "\"=;\\\r\n") != std::string_view::npos;
  };
  if (ownership.InstanceID.empty() || ownership.Marker.empty() || ownership.OpaqueID.empty() ||
      ownership.ExpectedHash.size() != 64 || unsafe(ownership.Marker + ownership.ExpectedHash, false)) {
    return ErrFirewallOwnershipUnavailable;
  }
  std::string prefix = "QuillBrook-" + ownership.Marker + "-" + ownership.ExpectedHash.substr(0, 16) + "-";
  std::string_view rest = ownership.OpaqueID;
  for (;;) {
    size_t semi = rest.find(';');
    std::string_view name = rest.substr(0, semi);
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() || unsafe(name, true)) {
      return ErrFirewallOwnerChanged;
    }
    // The end is tested only after the name was checked, so a trailing semicolon leaves an empty
    // last name, which is refused.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

// Name i belongs to lease i, and firewallRuleset pairs them by position. The index has at least
// two digits: 00, 01, and later 100.
std::vector<std::string> firewallRuleNames(const runtime::PortBundle& bundle,
                                           const runtime::FirewallOwnership& ownership) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < bundle.Leases.size(); ++i) {
    char index[24];
    std::snprintf(index, sizeof index, "%02zu", i);
    names.push_back("QuillBrook-" + ownership.Marker + "-" + ownership.ExpectedHash.substr(0, 16) + "-" + index);
  }
  return names;
}

// "ab-12" gives "quillbrook_ab_12". A marker that passed ownerCharacters has no underscore of its
// own, so two such markers never share a table.
std::string firewallTableName(std::string_view marker) {
  std::string name = "quillbrook_";
  for (char c : marker) name += c == '-' ? '_' : c;
  return name;
}

qb::platform::NftTable firewallTable(const runtime::FirewallOwnership& ownership) {
  qb::platform::NftTable table{qb::platform::NftFamily::Inet, firewallTableName(ownership.Marker)};
  // The same prefix firewallRuleNames puts before the index, so it matches all names of this
  // ownership.
  table.legacyRuleMark = "QuillBrook-" + ownership.Marker + "-" + ownership.ExpectedHash.substr(0, 16) + "-";
  return table;
}

// Returns the two chains only, without an enclosing table. The names must come from the same
// bundle, since a lease without a name gets no rule.
std::string firewallRuleset(const runtime::PortBundle& bundle, const std::vector<std::string>& names, uid_t account) {
  // Both chains accept: they open the bundle's ports and mark the instance
  // account's traffic from them, and leave everything else to the host's
  // own rules. Only a port the manifest makes public is admitted from every
  // interface; one it keeps to the room is admitted only from the overlay's
  // tunnel device and loopback, and any other only from loopback: dropped
  // from every other interface. A priority just ahead of the usual filter
  // chains.
  std::string in = "chain input {\n  type filter hook input priority filter - 5; policy accept;\n";
  std::string out = "chain output {\n  type filter hook output priority filter - 5; policy accept;\n";
  for (std::size_t i = 0; i < bundle.Leases.size() && i < names.size(); ++i) {
    const runtime::PortLease& lease = bundle.Leases[i];
    std::string proto = lease.Protocol == runtime::kPortProtocolTCP ? "tcp" : "udp";
    std::string match = proto + " dport " + std::to_string(lease.ListenPort);
    std::string comment = " comment \"" + names[i] + "\"\n";
    // Loopback is the starting point, so an exposure not recognised below stays at the narrowest
    // reach.
    std::vector<std::string_view> interfaces = {"lo"};
    if (lease.Exposure == runtime::kPortExposurePublic) {
      interfaces.clear();
    } else if (lease.Exposure == runtime::kPortExposureRoom) {
      interfaces = {"lo", qb::platform::kOverlayDeviceName, qb::platform::kOverlayFallbackDeviceName};
    }
    // An empty list stands for every interface and needs no drop.
    if (interfaces.empty()) {
      in += "  " + match + " counter accept" + comment;
    } else {
      // The accepts must precede the drop, because the first verdict ends the chain. A room lease
      // on port 27015 gets three accepts and one drop here, plus the output rule below, all five
      // under one name.
      for (std::string_view name : interfaces) {
        in += "  iifname \"" + std::string(name) + "\" " + match + " counter accept" + comment;
      }
      in += "  " + match + " counter drop" + comment;
    }
    out += "  meta skuid " + std::to_string(account) + " " + proto + " sport " + std::to_string(lease.ListenPort) +
           " counter accept" + comment;
  }
  return in + "}\n" + out + "}\n";
}

}  // namespace qb::gamehost::hostplatform
