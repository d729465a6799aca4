/*
 * Turns a plan of port offsets into a sorted, digest-sealed list of leases, checks such a list
 * against its own seal, and derives a firewall record from it. Building and validating share the
 * same field checks and digest function, so a bundle that one produces passes the other. The
 * firewall step validates its bundle first and derives nothing from one that fails. No state is
 * kept between calls.
 */
#include "gamehost/running/runtime/ports.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

namespace {

// Checked against the base alone: offsets are unsigned, so no lease can lie below the base.
constexpr std::uint16_t kMinimumBasePort = 1024;
constexpr std::size_t kMaximumLeases = 64;
constexpr std::size_t kMaximumInstanceIDBytes = 128;

Error buildRefusal(std::string_view why) {
  return NewFailure(kPortConflict, "validate_port_bundle", Error::New(std::string(why)));
}

Error verifyRefusal(std::string_view why) {
  return NewFailure(kPortConflict, "verify_port_bundle", Error::New(std::string(why)));
}

bool validProtocol(std::string_view protocol) { return protocol == kPortProtocolTCP || protocol == kPortProtocolUDP; }

// 1 to 64 bytes of upper-case ASCII letters, digits and single underscores,
// starting with a letter.
bool validPurpose(std::string_view purpose) {
  if (purpose.empty() || purpose.size() > 64) return false;
  if (purpose.front() < 'A' || purpose.front() > 'Z') return false;
  char previous = 0;
  for (char c : purpose) {
    bool upper = c >= 'A' && c <= 'Z';
    bool digit = c >= '0' && c <= '9';
    if (!upper && !digit && c != '_') return false;
    // Only a pair is refused; a single trailing underscore, as in GAME_, passes.
    if (c == '_' && previous == '_') return false;
    previous = c;
  }
  return true;
}

// SHA-256 over the base port and each lease's fields in list order, every
// value followed by a zero byte, with numbers in decimal; no domain tag.
std::string bundleDigest(std::uint16_t base_port, const std::vector<PortLease>& leases) {
  crypto::Sha256 h;
  // The explicit length matters: a view made from the literal alone would be empty, and without
  // separators "1","12" and "11","2" would hash alike.
  const std::string_view zero("\0", 1);
  h.Update(std::to_string(base_port));
  h.Update(zero);
  for (const PortLease& lease : leases) {
    h.Update(lease.Purpose);
    h.Update(zero);
    h.Update(lease.Protocol);
    h.Update(zero);
    h.Update(std::to_string(lease.ListenPort));
    h.Update(zero);
    h.Update(std::to_string(lease.ExternalPort));
    h.Update(zero);
  }
  // Adding, dropping or reordering a hashed field changes the identifier of every bundle already
  // stored, which Validate would then refuse.
  return encoding::HexEncode(h.Final());
}

bool validExposure(std::string_view exposure) {
  return exposure == kPortExposurePublic || exposure == kPortExposureRoom || exposure == kPortExposureInstanceLocal;
}

// The protocol is part of the key, so TCP and UDP may share a port number within one bundle.
std::string protocolPortKey(std::string_view protocol, unsigned port) { return fmt::format("{}:{}", protocol, port); }

}  // namespace

Result<PortBundle> BuildPortBundle(std::uint16_t base_port, const std::vector<PortRequirement>& requirements) {
  if (base_port < kMinimumBasePort || requirements.empty() || requirements.size() > kMaximumLeases) {
    return Fail(buildRefusal("invalid port bundle"));
  }
  std::set<std::string> purposes;
  std::set<std::string> ports;
  std::vector<PortLease> leases;
  leases.reserve(requirements.size());
  for (const PortRequirement& r : requirements) {
    if (!validPurpose(r.Purpose) || !validProtocol(r.Protocol)) return Fail(buildRefusal("invalid port requirement"));
    // The sum is taken in a wider type so that it cannot wrap: 65000 + 536 gives 65536 and is
    // refused, where 16 bits would give 0.
    unsigned port = unsigned{base_port} + r.Offset;
    if (port > 65535) return Fail(buildRefusal("port exceeds range"));
    if (!purposes.insert(r.Purpose).second) return Fail(buildRefusal("duplicate purpose"));
    if (!ports.insert(protocolPortKey(r.Protocol, port)).second) return Fail(buildRefusal("duplicate protocol port"));
    auto listen = static_cast<std::uint16_t>(port);
    if (!validExposure(r.Exposure)) return Fail(buildRefusal("invalid port exposure"));
    leases.push_back(PortLease{r.Purpose, r.Protocol, listen, listen, r.Exposure});
  }
  // Must agree with the key order in Validate. Protocol and port pairs are already distinct here,
  // so the purpose never has to decide.
  std::sort(leases.begin(), leases.end(), [](const PortLease& a, const PortLease& b) {
    return std::tie(a.Protocol, a.ListenPort, a.Purpose) < std::tie(b.Protocol, b.ListenPort, b.Purpose);
  });
  PortBundle bundle;
  // Hashed after sorting, which makes the identifier independent of input order, and before the
  // leases are moved away.
  bundle.BundleID = bundleDigest(base_port, leases);
  bundle.BasePort = base_port;
  bundle.Leases = std::move(leases);
  return bundle;
}

Error PortBundle::Validate() const {
  // The digest covers the leases in their stored order, so a reordered
  // bundle fails here before the order check below is reached.
  if (BasePort < kMinimumBasePort || Leases.empty() || Leases.size() > kMaximumLeases || BundleID.size() != 64 ||
      BundleID != bundleDigest(BasePort, Leases)) {
    return verifyRefusal("port bundle digest mismatch");
  }
  std::set<std::string> purposes;
  std::set<std::string> ports;
  std::string previous;
  for (const PortLease& lease : Leases) {
    if (lease.ListenPort < BasePort || lease.ListenPort != lease.ExternalPort || !validProtocol(lease.Protocol) ||
        !validPurpose(lease.Purpose) || !validExposure(lease.Exposure)) {
      return verifyRefusal("invalid port lease");
    }
    // Padding to five digits makes text order match numeric order: 08211 sorts before 10000, while
    // 8211 would sort after it.
    std::string key = fmt::format("{}:{:05}:{}", lease.Protocol, lease.ListenPort, lease.Purpose);
    // Equal keys count as out of order, so an exact repeat is reported here and not as a
    // duplicate. An empty previous key marks the first lease.
    if (!previous.empty() && key <= previous) return verifyRefusal("port bundle is not canonical");
    previous = std::move(key);
    // Sorting does not bring equal purposes together, since protocol and port come first, so a set
    // is needed to find them.
    if (!purposes.insert(lease.Purpose).second) return verifyRefusal("duplicate port purpose");
    if (!ports.insert(protocolPortKey(lease.Protocol, lease.ListenPort)).second) {
      return verifyRefusal("duplicate protocol port");
    }
  }
  return {};
}

Result<FirewallOwnership> FirewallOwnershipFor(std::string_view instance_id, const PortBundle& bundle) {
  // The validation error is not passed on: the ownership step reports only
  // that no ownership could be derived.
  if (instance_id.empty() || instance_id.size() > kMaximumInstanceIDBytes || bundle.Validate()) {
    return Fail(NewFailure(kFirewallApplyFailed, "build_firewall_ownership"));
  }
  crypto::Sha256Digest instance_digest = crypto::Sha256Sum(instance_id);
  // Eight digest bytes give 16 hex digits, so the marker has a fixed length whatever the instance
  // identifier holds. Taking 16 characters of BundleID relies on the validation above, which
  // requires 64.
  std::string marker = "qb-" + encoding::HexEncode(encoding::ByteView(instance_digest.data(), 8)) + "-" +
                       bundle.BundleID.substr(0, 16);
  // The marker carries only a prefix of the bundle identifier; hashing the whole identifier as
  // well ties the record to the full digest. This must precede the move of the marker below.
  crypto::Sha256 h;
  h.Update(marker);
  h.Update(std::string_view("\0", 1));
  h.Update(bundle.BundleID);
  FirewallOwnership owner;
  owner.InstanceID = std::string(instance_id);
  owner.Marker = std::move(marker);
  owner.ExpectedHash = encoding::HexEncode(h.Final());
  return owner;
}

}  // namespace qb::gamehost::runtime
