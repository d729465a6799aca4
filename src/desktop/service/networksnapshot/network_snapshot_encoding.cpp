// The canonical encodings of the snapshot and its signing key. Signatures and
// the configuration hash are checked against these bytes, so every rule here
// (ascending numbers, empty and zero values left out) is part of what the
// device API signs.
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

namespace {

using encoding::Bytes;

// The cast keeps the two's complement bits, so an instant before 1970 survives the trip: -1 ms
// goes out as 18446744073709551615. An instant of exactly 0 ms becomes 0, which
// appendSnapshotVarint then leaves out.
std::uint64_t wireMilli(SnapshotTime t) { return static_cast<std::uint64_t>(SnapshotUnixMilli(t)); }

// Shared by peers and game hosts, whose prefix lists both use field number 4. The list order is
// kept as it stands, and an empty prefix writes nothing.
void appendAllowed(Bytes& out, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) appendSnapshotBytes(out, 4, p);
}

Bytes marshalSnapshotPolicy(const SnapshotRoomNetworkPolicy& p) {
  Bytes out;
  appendSnapshotVarint(out, 1, p.PolicyVersion);
  appendSnapshotBytes(out, 2, p.Cohort);
  appendSnapshotVarint(out, 3, p.DeviceLimit);
  // A present limit of 0 must still reach the wire, as tag 0x20 followed by 0x00. Sending it
  // through appendSnapshotVarint would drop it and make it look like an absent limit.
  if (p.OfficialRelayLimitBPS) appendSnapshotOptionalVarint(out, 4, *p.OfficialRelayLimitBPS);
  appendSnapshotBytes(out, 5, p.EntitlementSource);
  appendSnapshotVarint(out, 6, p.QuotaRevision);
  return out;
}

Bytes marshalSnapshotAdmission(const SnapshotRelayAdmission& a) {
  // Kind and ID form a nested message of their own, built first because its length precedes it. If
  // both are empty the nested message is empty, and field 1 disappears as well.
  Bytes peer;
  appendSnapshotBytes(peer, 1, a.PeerKind);
  appendSnapshotBytes(peer, 2, a.PeerID);
  Bytes out;
  appendSnapshotBytes(out, 1, peer);
  appendSnapshotBytes(out, 2, a.AttemptID);
  appendSnapshotBytes(out, 3, a.AdmissionID);
  appendSnapshotBytes(out, 4, a.State);
  appendSnapshotBytes(out, 5, a.Reason);
  appendSnapshotVarint(out, 6, a.ResourceVersion);
  appendSnapshotVarint(out, 7, a.PolicyRevision);
  if (a.ScheduleEpoch) appendSnapshotOptionalVarint(out, 8, *a.ScheduleEpoch);
  appendSnapshotBytes(out, 9, a.RelayID);
  // Presence decides here, not the value: an expiry at the Unix epoch is written as 0, unlike the
  // plain times of the snapshot.
  if (a.ExpiresAt) appendSnapshotOptionalVarint(out, 10, wireMilli(*a.ExpiresAt));
  return out;
}

}  // namespace

void appendSnapshotBytes(Bytes& out, std::uint32_t number, encoding::ByteView value) {
  // This also applies to nested records: a peer or relay with default values encodes to no bytes,
  // so its whole entry vanishes from the outer message.
  if (value.empty()) return;
  wire::AppendBytesField(out, number, value);
}

void appendSnapshotBytes(Bytes& out, std::uint32_t number, std::string_view value) {
  appendSnapshotBytes(out, number, encoding::AsBytes(value));
}

void appendSnapshotVarint(Bytes& out, std::uint32_t number, std::uint64_t value) {
  if (value == 0) return;
  wire::AppendVarintField(out, number, value);
}

void appendSnapshotOptionalVarint(Bytes& out, std::uint32_t number, std::uint64_t value) {
  wire::AppendVarintField(out, number, value);
}

// Fields go out by number, not in the order SnapshotPeer declares them. DiscoPublicKey is declared
// third but has number 5, so it follows the allowed prefixes; moving it would change the signed
// bytes.
Bytes marshalSnapshotPeer(const SnapshotPeer& peer) {
  Bytes out;
  appendSnapshotBytes(out, 1, peer.DeviceID);
  appendSnapshotBytes(out, 2, peer.NetworkPublicKey);
  appendSnapshotBytes(out, 3, peer.VirtualIPv4);
  appendAllowed(out, peer.AllowedIPv4);
  appendSnapshotBytes(out, 5, peer.DiscoPublicKey);
  return out;
}

Bytes marshalSnapshotGameHost(const SnapshotGameHost& host) {
  Bytes out;
  appendSnapshotBytes(out, 1, host.HostID);
  appendSnapshotBytes(out, 2, host.NetworkPublicKey);
  appendSnapshotBytes(out, 3, host.VirtualIPv4);
  appendAllowed(out, host.AllowedIPv4);
  appendSnapshotBytes(out, 5, host.DiscoPublicKey);
  appendSnapshotVarint(out, 6, host.AuthorizationRevision);
  appendSnapshotVarint(out, 7, host.CredentialEpoch);
  return out;
}

Bytes marshalSnapshotRelayForSchema(const SnapshotRelay& relay, std::uint32_t schema) {
  Bytes out;
  appendSnapshotBytes(out, 1, relay.RelayID);
  appendSnapshotBytes(out, 2, relay.EndpointKind);
  appendSnapshotBytes(out, 3, relay.Endpoint);
  appendSnapshotVarint(out, 4, relay.TCPPort);
  appendSnapshotVarint(out, 5, relay.UDPPort);
  appendSnapshotBytes(out, 6, relay.TLSServerNameOrIP);
  appendSnapshotBytes(out, 7, relay.CertificateIdentity);
  appendSnapshotVarint(out, 8, relay.Priority);
  // Under schema 1 a mode held in the record is silently left out of the bytes. validSchema1Policy
  // therefore refuses such a relay separately.
  if (schema == 2) appendSnapshotBytes(out, 9, relay.TLSVerificationMode);
  return out;
}

Bytes marshalSnapshotSTUNServer(const SnapshotSTUNServer& server) {
  Bytes out;
  appendSnapshotBytes(out, 1, server.STUNServerID);
  appendSnapshotBytes(out, 2, server.EndpointKind);
  appendSnapshotBytes(out, 3, server.Endpoint);
  appendSnapshotVarint(out, 4, server.UDPPort);
  return out;
}

// The block takes six consecutive numbers from first. The snapshot passes 18 and gets 18 to 23;
// the network configuration passes 10 and gets 10 to 15. A policy that is present but has default
// values throughout encodes to nothing, just like an absent one.
void marshalSnapshotPolicyFields(Bytes& out, std::uint32_t first, const SignedNetworkSnapshot& s) {
  if (s.NetworkPolicy) appendSnapshotBytes(out, first, marshalSnapshotPolicy(*s.NetworkPolicy));
  appendSnapshotVarint(out, first + 1, s.ScheduleEpoch);
  appendSnapshotBytes(out, first + 2, s.ActiveRelayID);
  // One field per admission, in list order. Nothing is sorted here; validSchema2Policy checks the
  // order.
  for (const auto& a : s.PeerAdmissions) appendSnapshotBytes(out, first + 3, marshalSnapshotAdmission(a));
  appendSnapshotVarint(out, first + 4, s.SessionGeneration);
  appendSnapshotVarint(out, first + 5, s.NetworkKeyRevision);
}

Bytes marshalUnsignedNetworkSnapshot(const SignedNetworkSnapshot& s) {
  Bytes out;
  appendSnapshotVarint(out, 1, s.SchemaVersion);
  appendSnapshotBytes(out, 2, s.SnapshotID);
  appendSnapshotBytes(out, 3, s.TargetDeviceID);
  appendSnapshotBytes(out, 4, s.RoomID);
  appendSnapshotVarint(out, 5, s.ConfigVersion);
  appendSnapshotVarint(out, 6, s.SnapshotRevision);
  appendSnapshotBytes(out, 7, s.NetworkConfigHash);
  appendSnapshotVarint(out, 8, wireMilli(s.IssuedAt));
  appendSnapshotVarint(out, 9, wireMilli(s.ValidFrom));
  appendSnapshotVarint(out, 10, wireMilli(s.ExpiresAt));
  appendSnapshotBytes(out, 11, s.VirtualIPv4);
  for (const auto& p : s.Peers) appendSnapshotBytes(out, 12, marshalSnapshotPeer(p));
  for (const auto& r : s.Relays) appendSnapshotBytes(out, 13, marshalSnapshotRelayForSchema(r, s.SchemaVersion));
  // Number 15 is skipped after this because it belongs to the signature, which cannot cover
  // itself. Game hosts come after the key ID for the same reason of number order, although the
  // struct lists them before the relays.
  appendSnapshotBytes(out, 14, s.SigningKeyID);
  for (const auto& h : s.GameHosts) appendSnapshotBytes(out, 16, marshalSnapshotGameHost(h));
  for (const auto& st : s.STUNServers) appendSnapshotBytes(out, 17, marshalSnapshotSTUNServer(st));
  if (s.SchemaVersion == 2) marshalSnapshotPolicyFields(out, 18, s);
  return out;
}

// This message has its own numbering, so its bytes are not a slice of the snapshot: peers are
// field 12 there and 6 here. ConfigVersion and TargetDeviceID do take part, so two devices of one
// room get different hashes, and raising ConfigVersion alone changes the hash.
Bytes marshalNetworkConfiguration(const SignedNetworkSnapshot& s) {
  Bytes out;
  appendSnapshotVarint(out, 1, s.SchemaVersion);
  appendSnapshotBytes(out, 2, s.TargetDeviceID);
  appendSnapshotBytes(out, 3, s.RoomID);
  appendSnapshotVarint(out, 4, s.ConfigVersion);
  appendSnapshotBytes(out, 5, s.VirtualIPv4);
  for (const auto& p : s.Peers) appendSnapshotBytes(out, 6, marshalSnapshotPeer(p));
  for (const auto& r : s.Relays) appendSnapshotBytes(out, 7, marshalSnapshotRelayForSchema(r, s.SchemaVersion));
  for (const auto& h : s.GameHosts) appendSnapshotBytes(out, 8, marshalSnapshotGameHost(h));
  for (const auto& st : s.STUNServers) appendSnapshotBytes(out, 9, marshalSnapshotSTUNServer(st));
  if (s.SchemaVersion == 2) marshalSnapshotPolicyFields(out, 10, s);
  return out;
}

// RootSignature, field 7, is left out because it signs these bytes. Since they are rebuilt from
// the decoded values, a changed ActiveUntil or Status makes the root check in VerifySnapshotBundle
// fail.
Bytes marshalUnsignedSnapshotSigningKey(const SnapshotSigningKey& key) {
  Bytes out;
  appendSnapshotBytes(out, 1, key.KeyID);
  appendSnapshotBytes(out, 2, key.Purpose);
  appendSnapshotBytes(out, 3, key.PublicKey);
  appendSnapshotVarint(out, 4, wireMilli(key.ActiveFrom));
  appendSnapshotVarint(out, 5, wireMilli(key.ActiveUntil));
  appendSnapshotBytes(out, 6, key.Status);
  return out;
}

}  // namespace qb::desktop::service
