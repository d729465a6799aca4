/*
 * Decides whether a decoded snapshot may be used by this device, and afterwards answers which
 * peers it lets through the relay. VerifySnapshotBundle runs in stages: matching metadata, the
 * root's signature over the signing key, that key's signature over the snapshot, canonical form,
 * configuration hash, time window, and last the content rules. Those rules start in
 * validateSnapshotNetwork, which goes from peers to game hosts, relays, policy and STUN servers
 * and stops at the first failure. Game hosts are checked against sets gathered from the target and
 * the peers, so the peers come first. The validators keep no state between calls.
 */
#include "desktop/service/networksnapshot/network_snapshot_policy.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/encoding/base64.h"
#include "base/netip/netip.h"
#include "gamehost/protocol/portpreflight/messages.h"

namespace qb::desktop::service {
namespace {

using encoding::Bytes;
using encoding::ByteView;

// Revisions and epochs travel as unsigned 64-bit varints but must also fit a signed 64-bit
// integer, so 2^63 and above are refused.
constexpr std::uint64_t maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool positiveSigned(std::uint64_t v) { return v >= 1 && v <= maxSigned; }

// Copies the raw key bytes into a string so that they can be stored in an unordered_set. The
// result is binary, may hold zero bytes and is not meant for printing.
std::string keyText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An empty value also counts as all zero, so callers check the length first.
bool allZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// A dotted-decimal IPv4 address; the IPv4-mapped IPv6 form is not one.
std::optional<netip::Addr> plainIPv4(std::string_view text) {
  auto addr = netip::ParseAddr(text);
  if (!addr || !addr->Is4()) return std::nullopt;
  return *addr;
}

bool usableIPv4(std::string_view text) {
  auto addr = plainIPv4(text);
  return addr && !addr->IsUnspecified() && !addr->IsMulticast();
}

bool lowerHex64(std::string_view text) { return encoding::IsSHA256Hex(text); }

// The time to compare snapshot instants with: Time always fits in
// millisecond SnapshotTime, never the other way round.
SnapshotTime asSnapshotTime(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

// The four sets the game host rules check against.
struct memberSets {
  // Seeded by validateSnapshotNetwork with the target's ID and address and the peers' values, then
  // extended with each accepted game host.
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> addresses;
  std::unordered_set<std::string> networkKeys;
  std::unordered_set<std::string> discoKeys;
};

Error validateSnapshotPeers(const SignedNetworkSnapshot& s) {
  const std::string* previous = nullptr;
  for (const auto& peer : s.Peers) {
    // The strict comparison enforces ascending order and uniqueness at once: an equal ID fails
    // just as a smaller one does.
    if (!validCanonicalUUID(peer.DeviceID) || (previous && peer.DeviceID <= *previous) ||
        peer.NetworkPublicKey.size() != 32 || peer.DiscoPublicKey.size() != 32) {
      return Error::New("peer order or key is invalid");
    }
    previous = &peer.DeviceID;
    if (!plainIPv4(peer.VirtualIPv4)) return Error::New("peer virtual IPv4 is invalid");
    const std::string* previousRoute = nullptr;
    for (const auto& route : peer.AllowedIPv4) {
      if (!canonicalIPv4Prefix(route) || (previousRoute && route <= *previousRoute)) {
        return Error::New("allowed IPv4 route is invalid or not sorted");
      }
      previousRoute = &route;
    }
  }
  return {};
}

Error validateSnapshotGameHosts(const SignedNetworkSnapshot& s, memberSets& sets) {
  const std::string* previous = nullptr;
  for (const auto& host : s.GameHosts) {
    // A game host may share its ID with the target or a peer only in schema 2, where admissions
    // name the kind along with the ID. The key lookups catch a host that reuses a key of a peer or
    // of an earlier host.
    bool identity = validCanonicalUUID(host.HostID) && (!previous || host.HostID > *previous) &&
                    (s.SchemaVersion != 1 || !sets.ids.contains(host.HostID)) &&
                    host.NetworkPublicKey.size() == 32 && host.DiscoPublicKey.size() == 32 &&
                    !allZero(host.NetworkPublicKey) && !allZero(host.DiscoPublicKey) &&
                    host.NetworkPublicKey != host.DiscoPublicKey && host.AuthorizationRevision != 0 &&
                    host.CredentialEpoch != 0 && !sets.networkKeys.contains(keyText(host.NetworkPublicKey)) &&
                    !sets.discoKeys.contains(keyText(host.DiscoPublicKey));
    if (!identity) return Error::New("game host identity, order or authorization is invalid");
    previous = &host.HostID;
    if (!usableIPv4(host.VirtualIPv4) || sets.addresses.contains(host.VirtualIPv4) || host.AllowedIPv4.size() != 1 ||
        host.AllowedIPv4[0] != host.VirtualIPv4 + "/32") {
      return Error::New("game host virtual address or allowed route is invalid");
    }
    // Recorded after the host has passed, so that it does not collide with itself and the next
    // host is compared with it.
    sets.ids.insert(host.HostID);
    sets.addresses.insert(host.VirtualIPv4);
    sets.networkKeys.insert(keyText(host.NetworkPublicKey));
    sets.discoKeys.insert(keyText(host.DiscoPublicKey));
  }
  return {};
}

Error validateSnapshotRelays(const SignedNetworkSnapshot& s) {
  // Compares neighbours, starting at 1 so that an empty or single-entry list passes. A lower
  // Priority comes first and RelayID breaks ties: (1, "b") followed by (1, "a") is refused.
  for (std::size_t i = 1; i < s.Relays.size(); ++i) {
    const auto& a = s.Relays[i - 1];
    const auto& b = s.Relays[i];
    if (a.Priority > b.Priority || (a.Priority == b.Priority && a.RelayID > b.RelayID)) {
      return Error::New("relay candidates are not sorted");
    }
  }
  for (const auto& relay : s.Relays) {
    if (!validCanonicalUUID(relay.RelayID) || (relay.EndpointKind != "DOMAIN" && relay.EndpointKind != "IPV4") ||
        relay.Endpoint.empty() || relay.TCPPort < 1 || relay.TCPPort > maximumSnapshotPort || relay.UDPPort < 1 ||
        relay.UDPPort > maximumSnapshotPort || relay.TLSServerNameOrIP.empty()) {
      return Error::New("relay candidate is invalid");
    }
    // Handed on unchanged, so that ErrRelayTLSModeUnsupported stays distinct from the ordinary
    // relay errors.
    if (auto err = validateSnapshotRelayTrust(relay, s.SchemaVersion); err) return err;
  }
  return {};
}

bool validCohort(const SnapshotRoomNetworkPolicy& p) {
  if (p.Cohort == "FREE_V1") {
    return p.DeviceLimit == 3 && p.OfficialRelayLimitBPS == std::uint64_t{3000000} && p.EntitlementSource == "FREE" &&
           positiveSigned(p.QuotaRevision);
  }
  if (p.Cohort == "LEGACY") {
    // The relay limit must be absent here; a present limit of 0 is refused. Unlike in the other
    // cohort, QuotaRevision may be 0.
    return p.DeviceLimit >= 20 && !p.OfficialRelayLimitBPS && p.EntitlementSource == "LEGACY" &&
           p.QuotaRevision <= maxSigned;
  }
  return false;
}

bool validDenialReason(std::string_view reason) {
  static constexpr std::string_view reasons[] = {
      "FREE_RELAY_BUSY",     "NO_OFFICIAL_RELAY",       "CAPACITY_UNKNOWN", "RELAY_UNAVAILABLE",
      "POLICY_SYNC_TIMEOUT", "CLIENT_UPGRADE_REQUIRED", "PEER_OFFLINE",     "ROOM_UNAUTHORIZED"};
  return std::find(std::begin(reasons), std::end(reasons), reason) != std::end(reasons);
}

bool validAdmissionState(const SignedNetworkSnapshot& s, const SnapshotRelayAdmission& a) {
  if (a.State == "ACTIVE") {
    // An active admission must belong to this very snapshot: same non-zero schedule epoch, same
    // relay, and an expiry no later than the snapshot's own. Whether it has already expired is not
    // judged here, as no clock is at hand; relayAllowedPeer does that.
    return a.PolicyRevision != 0 && a.ScheduleEpoch && *a.ScheduleEpoch == s.ScheduleEpoch && s.ScheduleEpoch != 0 &&
           a.RelayID == s.ActiveRelayID && a.ExpiresAt && *a.ExpiresAt <= s.ExpiresAt && a.Reason.empty();
  }
  if (a.State == "DENIED") return validDenialReason(a.Reason);
  // Ended admissions may carry any reason text, or none.
  if (a.State == "EXPIRED" || a.State == "REVOKED" || a.State == "RELEASED") return true;
  if (a.State == "PREPARING") return a.Reason.empty();
  return false;
}

bool validSchema2Policy(const SignedNetworkSnapshot& s) {
  if (!s.NetworkPolicy || s.NetworkPolicy->PolicyVersion != 1) return false;
  if (!positiveSigned(s.SessionGeneration) || !positiveSigned(s.NetworkKeyRevision) || s.ScheduleEpoch > maxSigned) {
    return false;
  }
  if (!validCohort(*s.NetworkPolicy)) return false;
  // Relay, active ID and schedule epoch stand or fall together. Either there is no relay, no
  // active ID and epoch 0, or there is exactly one relay whose ID is the active one and a non-zero
  // epoch. Epoch 7 with an empty ActiveRelayID is refused.
  if (s.Relays.size() > 1 || s.ActiveRelayID.empty() != (s.ScheduleEpoch == 0) ||
      s.ActiveRelayID.empty() != s.Relays.empty() || (!s.Relays.empty() && s.Relays[0].RelayID != s.ActiveRelayID)) {
    return false;
  }
  // The target device is not a member: it never needs a relay admission
  // to reach itself.
  std::unordered_set<std::string> members;
  // The kind prefix keeps a device and a game host apart when they share a UUID.
  for (const auto& peer : s.Peers) members.insert("DEVICE/" + peer.DeviceID);
  for (const auto& host : s.GameHosts) members.insert("GAME_HOST/" + host.HostID);
  std::unordered_set<std::string> admissionIDs;
  std::string previous;
  bool first = true;
  for (const auto& a : s.PeerAdmissions) {
    std::string key = a.PeerKind + "/" + a.PeerID;
    // Keys must rise strictly, so a peer has at most one admission and "DEVICE/" entries precede
    // "GAME_HOST/" ones. A member without an admission is accepted here, but relayAllowedPeer then
    // refuses it the relay.
    if (!members.contains(key) || (!first && key <= previous)) return false;
    previous = std::move(key);
    first = false;
    if (!validCanonicalUUID(a.AttemptID) || !validCanonicalUUID(a.AdmissionID) ||
        !admissionIDs.insert(a.AdmissionID).second) {
      return false;
    }
    if (!positiveSigned(a.ResourceVersion) || a.PolicyRevision > maxSigned) return false;
    if (!validAdmissionState(s, a)) return false;
    if (!a.RelayID.empty() && !validCanonicalUUID(a.RelayID)) return false;
    // Bounds the epoch in the states where validAdmissionState does not compare it with the
    // snapshot's.
    if (a.ScheduleEpoch && *a.ScheduleEpoch > maxSigned) return false;
  }
  return true;
}

// The encodings leave these fields out under schema 1, so a value set here would be missing from
// the recomputed bytes and from the configuration hash. Refusing it keeps such values from having
// any effect.
bool validSchema1Policy(const SignedNetworkSnapshot& s) {
  return !s.NetworkPolicy && s.ScheduleEpoch == 0 && s.ActiveRelayID.empty() && s.PeerAdmissions.empty() &&
         s.SessionGeneration == 0 && s.NetworkKeyRevision == 0 &&
         std::none_of(s.Relays.begin(), s.Relays.end(),
                      [](const SnapshotRelay& r) { return !r.TLSVerificationMode.empty(); });
}

// ExpiresAt - IssuedAt == lease, without overflowing on extreme instants.
bool exactLease(SnapshotTime issued, SnapshotTime expires) {
  std::int64_t span = 0;
  // Decoded instants span the full signed 64-bit range. With an expiry at the maximum and an issue
  // time of -1 the plain subtraction would overflow, which is undefined behaviour, so this counts
  // as a wrong lease instead.
  if (__builtin_sub_overflow(SnapshotUnixMilli(expires), SnapshotUnixMilli(issued), &span)) return false;
  return span == snapshotLease.count();
}

Error invalid(std::string_view what) { return Errorf("%w: %s", ErrSnapshotInvalid, what); }

}  // namespace

bool canonicalIPv4Prefix(std::string_view text) {
  auto prefix = netip::ParsePrefix(text);
  if (!prefix || !prefix->addr().Is4()) return false;
  // Writing the parsed prefix back and comparing the text leaves one accepted spelling per prefix,
  // which the text ordering and the "/32" comparison of routes depend on.
  return prefix->addr().String() + "/" + std::to_string(prefix->bits()) == text;
}

Result<Bytes> ParseSnapshotRootPublicKey(std::string_view text) {
  auto key = encoding::RawURLEncoding.Decode(text);
  // Checks the encoding and the decoded length of 32 bytes, not whether the key suits its purpose.
  // Failure has its own sentinel, so a bad root key is not mistaken for a bad snapshot.
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return Fail(ErrSnapshotRootPublicKey);
  return std::move(*key);
}

// An HTTP Date header has whole-second resolution, so the true time lies somewhere in the second
// it names. For 12:00:05 the result is 12:00:05 and 12:00:06, the upper bound being exclusive.
std::pair<Time, Time> httpDateBounds(Time t) {
  // At the very start of the range the floored second is not representable:
  // the window is held at Time::min() there, as at the end.
  Time lower = t < Time::min() + std::chrono::seconds(1) ? Time::min() : std::chrono::floor<std::chrono::seconds>(t);
  // The comparison comes before the addition, because adding a second near Time::max() would
  // overflow.
  Time upper = lower > Time::max() - std::chrono::seconds(1) ? Time::max() : lower + std::chrono::seconds(1);
  return {lower, upper};
}

Error VerifySnapshotBundle(const SnapshotBundle& bundle, ByteView rootPublicKey, const DeviceIdentity& identity,
                           std::string_view roomID) {
  const auto& s = bundle.Snapshot;
  const auto& key = bundle.SigningKey;

  // Everything that needs no cryptography first, so a snapshot for another
  // device or room, or under a retired key, is refused before any signature
  // work.
  bool metadata = rootPublicKey.size() == crypto::kEd25519PublicKeySize &&
                  (s.SchemaVersion == 1 || s.SchemaVersion == 2) && s.TargetDeviceID == identity.DeviceID &&
                  s.RoomID == roomID && s.SigningKeyID == key.KeyID &&
                  s.Signature.size() == crypto::kEd25519SignatureSize && s.NetworkConfigHash.size() == 32 &&
                  key.Purpose == "NETWORK_SNAPSHOT" && key.Status == "ACTIVE" &&
                  key.PublicKey.size() == crypto::kEd25519PublicKeySize &&
                  key.RootSignature.size() == crypto::kEd25519SignatureSize && bundle.ServerTime != Time{};
  // A default ServerTime counts as missing, since the time window below cannot be judged without
  // it.
  if (!metadata) return invalid("snapshot identity or signing metadata is invalid");

  // Schema 1 carries no key revision, and a CredentialEpoch of 0 in the identity turns the
  // comparison off.
  if (s.SchemaVersion == 2 && identity.CredentialEpoch != 0 && s.NetworkKeyRevision != identity.CredentialEpoch) {
    return invalid("snapshot network key revision is invalid");
  }

  // Must precede the snapshot signature: the next check relies on key.PublicKey, which counts for
  // something only once the root has signed it.
  if (!crypto::Ed25519Verify(rootPublicKey, marshalUnsignedSnapshotSigningKey(key), key.RootSignature)) {
    return invalid("signing key root authorization is invalid");
  }
  if (!crypto::Ed25519Verify(key.PublicKey, s.unsignedPayload, s.Signature)) {
    return invalid("snapshot signature is invalid");
  }
  // The signature covers the bytes as received; only the canonical form
  // guarantees that every reader of those bytes sees the same snapshot.
  if (marshalUnsignedNetworkSnapshot(s) != s.unsignedPayload) return invalid("snapshot encoding is not canonical");

  auto hash = crypto::Sha256Sum(marshalNetworkConfiguration(s));
  // The hash length of 32 was settled with the metadata; the four-iterator form would also report
  // a length mismatch as unequal.
  if (!std::equal(hash.begin(), hash.end(), s.NetworkConfigHash.begin(), s.NetworkConfigHash.end())) {
    return invalid("snapshot configuration hash does not match");
  }

  // Both validity limits are measured against the end of the Date second. With a Date of 12:00:05
  // the bound is 12:00:06: a ValidFrom of 12:00:05.999 passes, one of 12:00:06 does not, and
  // ExpiresAt must be 12:00:06 or later. The key's window is applied to IssuedAt, not to the
  // current time, and excludes ActiveUntil itself.
  SnapshotTime upper = asSnapshotTime(httpDateBounds(bundle.ServerTime).second);
  bool window = s.IssuedAt >= key.ActiveFrom && s.IssuedAt < key.ActiveUntil && s.ValidFrom < upper &&
                s.ExpiresAt >= upper && exactLease(s.IssuedAt, s.ExpiresAt) && s.ValidFrom >= s.IssuedAt;
  if (!window) return invalid("snapshot lease or signing key time window is invalid");

  // Both errors are wrapped, so the general sentinel and the specific cause can each be recognised
  // by the caller.
  if (auto err = validateSnapshotNetwork(s); err) return Errorf("%w: %w", ErrSnapshotInvalid, err);
  return {};
}

Error validateSnapshotNetwork(const SignedNetworkSnapshot& s) {
  // An instant at the Unix epoch counts as missing, because the canonical encoding leaves a zero
  // time out. The revision and version must likewise be at least 1.
  bool identity = validCanonicalUUID(s.SnapshotID) && validCanonicalUUID(s.TargetDeviceID) &&
                  validCanonicalUUID(s.RoomID) && positiveSigned(s.ConfigVersion) &&
                  positiveSigned(s.SnapshotRevision) && s.IssuedAt != SnapshotTime{} &&
                  s.ValidFrom != SnapshotTime{} && s.ExpiresAt != SnapshotTime{} && !s.SigningKeyID.empty() &&
                  s.SigningKeyID.size() <= maximumSnapshotText;
  if (!identity) return Error::New("snapshot identity or version is invalid");
  if (!usableIPv4(s.VirtualIPv4)) return Error::New("target virtual IPv4 is invalid");

  if (auto err = validateSnapshotPeers(s); err) return err;

  memberSets sets;
  // The target is entered too, so that a game host cannot claim this device's own address.
  sets.ids.insert(s.TargetDeviceID);
  sets.addresses.insert(s.VirtualIPv4);
  for (const auto& peer : s.Peers) {
    sets.ids.insert(peer.DeviceID);
    sets.addresses.insert(peer.VirtualIPv4);
    sets.networkKeys.insert(keyText(peer.NetworkPublicKey));
    sets.discoKeys.insert(keyText(peer.DiscoPublicKey));
  }
  if (auto err = validateSnapshotGameHosts(s, sets); err) return err;
  if (auto err = validateSnapshotRelays(s); err) return err;
  if (auto err = validateSnapshotPolicy(s); err) return err;
  return validateSnapshotSTUNServers(s.STUNServers);
}

Error validateSnapshotRelayTrust(const SnapshotRelay& relay, std::uint32_t schema) {
  std::string_view mode = relay.TLSVerificationMode;
  // Schema 1 relays carry no mode and are read as pinned to a certificate hash. In schema 2 an
  // empty mode is not filled in and ends at the unsupported error below.
  if (schema == 1 && mode.empty()) mode = "LEAF_SHA256";
  if (mode == "WEBPKI_IP") {
    auto addr = plainIPv4(relay.Endpoint);
    // In this mode the server name must repeat the endpoint address, written in its standard form.
    // A certificate identity must be absent, so that a relay never states two kinds of trust at
    // once.
    if (schema != 2 || relay.EndpointKind != "IPV4" || !addr || addr->String() != relay.Endpoint ||
        relay.TLSServerNameOrIP != relay.Endpoint || !relay.CertificateIdentity.empty()) {
      return Error::New("relay IP trust identity is invalid");
    }
    return {};
  }
  if (mode == "LEAF_SHA256") {
    if (!lowerHex64(relay.CertificateIdentity)) return Error::New("relay certificate identity is invalid");
    return {};
  }
  return ErrRelayTLSModeUnsupported;
}

Error validateSnapshotPolicy(const SignedNetworkSnapshot& s) {
  // A schema other than 1 or 2 yields false, so this function can also be called without the
  // earlier schema check.
  bool valid = s.SchemaVersion == 1 ? validSchema1Policy(s) : s.SchemaVersion == 2 && validSchema2Policy(s);
  return valid ? Error() : ErrSnapshotInvalid;
}

Error validateSnapshotSTUNServers(const std::vector<SnapshotSTUNServer>& servers) {
  if (servers.size() > maximumSnapshotSTUNServers) return Error::New("too many STUN servers");
  std::unordered_set<std::string> endpoints;
  const std::string* previous = nullptr;
  for (const auto& server : servers) {
    // The same host may appear twice with different ports, but not with the same one. IDs rise
    // strictly, so duplicates fail there as well.
    if (!validCanonicalUUID(server.STUNServerID) || server.STUNServerID == "00000000-0000-0000-0000-000000000000" ||
        (previous && server.STUNServerID <= *previous) || server.UDPPort < 1 || server.UDPPort > maximumSnapshotPort ||
        !endpoints.insert(server.Endpoint + ":" + std::to_string(server.UDPPort)).second) {
      return Error::New("STUN server identity, order or port is invalid");
    }
    previous = &server.STUNServerID;
    if (server.EndpointKind == "IPV4") {
      if (!gamehost::portpreflight::PublicIPv4(server.Endpoint)) return Error::New("STUN IPv4 endpoint is not public");
    } else if (server.EndpointKind == "DOMAIN") {
      if (!validSnapshotDomain(server.Endpoint)) return Error::New("STUN domain endpoint is invalid");
    } else {
      return Error::New("STUN endpoint kind is invalid");
    }
  }
  return {};
}

bool validSnapshotDomain(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  if (netip::ParseAddr(name)) return false;
  std::size_t start = 0;
  // The bound includes name.size() so that the empty label after a trailing dot is seen: for "a."
  // the second round starts at 2, finds an empty label and refuses. For "a.b" start becomes 4
  // after the last label and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Lower case only: a name is compared as text elsewhere.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = end + 1;
  }
  return true;
}

SnapshotTime SignedNetworkSnapshot::policyTime(Time now) const {
  if (!policyReceivedAt) return IssuedAt;
  // Worked in milliseconds, where any two service times and their sum fit
  // with room to spare, so extreme clock readings cannot overflow.
  SnapshotTime server = asSnapshotTime(policyServerTime.value_or(Time{}));
  SnapshotTime local = asSnapshotTime(now);
  SnapshotTime received = asSnapshotTime(*policyReceivedAt);
  // With a server time of 1000 ms taken in at local 500 ms, a local now of 800 gives 1300. If the
  // local clock was set back to 400, the result stays at 1000 instead of running backwards.
  return local > received ? server + (local - received) : server;
}

bool SignedNetworkSnapshot::relayAllowedPeer(std::string_view kind, std::string_view id, SnapshotTime at) const {
  if (SchemaVersion == 1) return true;
  for (const auto& a : PeerAdmissions) {
    if (a.PeerKind != kind || a.PeerID != id) continue;
    // The first matching admission decides, and later ones are not looked at. The expiry is
    // exclusive: at an instant equal to ExpiresAt the peer is already refused.
    return a.State == "ACTIVE" && a.ExpiresAt && *a.ExpiresAt > at && a.ScheduleEpoch &&
           *a.ScheduleEpoch == ScheduleEpoch && a.RelayID == ActiveRelayID;
  }
  return false;
}

}  // namespace qb::desktop::service
