// The signed network snapshot and the signing-key manifest: the two protobuf
// wire messages in which the device API tells this device, for one room,
// what its overlay may reach, and which service key signed that. Holds the
// records they decode into, their strict decoders (wire rules and size
// limits only; content rules belong to verification) and the three
// canonical encodings that verification recomputes: the unsigned snapshot
// (covered by the snapshot signature), the network configuration (covered
// by NetworkConfigHash) and the unsigned signing key (covered by the root
// signature).
//
//   auto snapshot = QB_TRY(unmarshalSignedNetworkSnapshot(body));
//   auto key = QB_TRY(unmarshalSnapshotSigningKeyManifest(keysBody, snapshot.SigningKeyID));
//   bool canonical = marshalUnsignedNetworkSnapshot(snapshot) == snapshot.unsignedPayload;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "base/wire/wire.h"

namespace qb::desktop::service {

// Every decoding failure of the snapshot and the manifest returns this
// sentinel itself, never wrapped, and no partial record.
inline const Error ErrSnapshotInvalid = Error::New("network snapshot is invalid");

// An instant as the snapshot carries it: signed Unix milliseconds. Kept at
// millisecond resolution over the whole signed 64-bit range so that a
// decoded time encodes back to the very value that was signed; the
// nanosecond Time of the service only spans the years 1677 to 2262.
using SnapshotTime = std::chrono::sys_time<std::chrono::milliseconds>;

inline SnapshotTime SnapshotTimeFromUnixMilli(std::int64_t ms) { return SnapshotTime(std::chrono::milliseconds(ms)); }
inline std::int64_t SnapshotUnixMilli(SnapshotTime t) { return t.time_since_epoch().count(); }

// Limits of the decoder.
inline constexpr std::size_t maximumSnapshotMessage = 1048576;
inline constexpr std::size_t maximumSnapshotText = 128;
inline constexpr std::size_t maximumSnapshotRelayText = 512;
inline constexpr std::size_t maximumSnapshotSTUNText = 253;
inline constexpr std::size_t maximumSnapshotSTUNServers = 4;
inline constexpr std::uint64_t maximumSnapshotPort = 65535;

struct SnapshotPeer {
  std::string DeviceID;                  // 1
  encoding::Bytes NetworkPublicKey;      // 2
  encoding::Bytes DiscoPublicKey;        // 5
  std::string VirtualIPv4;               // 3
  std::vector<std::string> AllowedIPv4;  // 4, one field per prefix
  // Not on the wire: "DEVICE" or "GAME_HOST", set by whoever folds room
  // members and game hosts into one peer list.
  std::string resourceKind;

  friend bool operator==(const SnapshotPeer&, const SnapshotPeer&) = default;
};

struct SnapshotGameHost {
  std::string HostID;                    // 1
  encoding::Bytes NetworkPublicKey;      // 2
  std::string VirtualIPv4;               // 3
  std::vector<std::string> AllowedIPv4;  // 4
  encoding::Bytes DiscoPublicKey;        // 5
  std::uint64_t AuthorizationRevision = 0;  // 6
  std::uint64_t CredentialEpoch = 0;        // 7

  friend bool operator==(const SnapshotGameHost&, const SnapshotGameHost&) = default;
};

struct SnapshotRelay {
  std::string RelayID;              // 1
  std::string EndpointKind;         // 2, "DOMAIN" or "IPV4"
  std::string Endpoint;             // 3
  std::uint32_t TCPPort = 0;        // 4
  std::uint32_t UDPPort = 0;        // 5
  std::string TLSServerNameOrIP;    // 6
  std::string CertificateIdentity;  // 7
  std::uint32_t Priority = 0;       // 8
  std::string TLSVerificationMode;  // 9, schema 2 only: "LEAF_SHA256" or "WEBPKI_IP"

  friend bool operator==(const SnapshotRelay&, const SnapshotRelay&) = default;
};

struct SnapshotSTUNServer {
  std::string STUNServerID;   // 1
  std::string EndpointKind;   // 2, "IPV4" or "DOMAIN"
  std::string Endpoint;       // 3
  std::uint32_t UDPPort = 0;  // 4

  friend bool operator==(const SnapshotSTUNServer&, const SnapshotSTUNServer&) = default;
};

struct SnapshotRoomNetworkPolicy {
  std::uint64_t PolicyVersion = 0;                       // 1
  std::string Cohort;                                    // 2
  std::uint32_t DeviceLimit = 0;                         // 3
  std::optional<std::uint64_t> OfficialRelayLimitBPS;    // 4, absent and 0 differ
  std::string EntitlementSource;                         // 5
  std::uint64_t QuotaRevision = 0;                       // 6

  friend bool operator==(const SnapshotRoomNetworkPolicy&, const SnapshotRoomNetworkPolicy&) = default;
};

struct SnapshotRelayAdmission {
  std::string PeerKind;                        // 1.1
  std::string PeerID;                          // 1.2
  std::string AttemptID;                       // 2
  std::string AdmissionID;                     // 3
  std::string State;                           // 4
  std::string Reason;                          // 5
  std::uint64_t ResourceVersion = 0;           // 6
  std::uint64_t PolicyRevision = 0;            // 7
  std::optional<std::uint64_t> ScheduleEpoch;  // 8, absent and 0 differ
  std::string RelayID;                         // 9
  std::optional<SnapshotTime> ExpiresAt;       // 10

  friend bool operator==(const SnapshotRelayAdmission&, const SnapshotRelayAdmission&) = default;
};

struct SignedNetworkSnapshot {
  std::uint32_t SchemaVersion = 0;  // 1, 1 or 2
  std::string SnapshotID;           // 2
  std::string TargetDeviceID;       // 3
  std::string RoomID;               // 4
  std::uint64_t ConfigVersion = 0;     // 5
  std::uint64_t SnapshotRevision = 0;  // 6
  encoding::Bytes NetworkConfigHash;   // 7, SHA-256 of marshalNetworkConfiguration
  SnapshotTime IssuedAt{};             // 8
  SnapshotTime ValidFrom{};            // 9
  SnapshotTime ExpiresAt{};            // 10
  std::string VirtualIPv4;             // 11
  std::vector<SnapshotPeer> Peers;              // 12
  std::vector<SnapshotGameHost> GameHosts;      // 16
  std::vector<SnapshotRelay> Relays;            // 13
  std::vector<SnapshotSTUNServer> STUNServers;  // 17, at most 4
  // Schema 2 only.
  std::optional<SnapshotRoomNetworkPolicy> NetworkPolicy;  // 18
  std::uint64_t ScheduleEpoch = 0;                         // 19
  std::string ActiveRelayID;                               // 20
  std::vector<SnapshotRelayAdmission> PeerAdmissions;      // 21
  std::uint64_t SessionGeneration = 0;                     // 22
  std::uint64_t NetworkKeyRevision = 0;                    // 23
  // Not on the wire: the service time and the local clock reading when the
  // network actor took the snapshot in.
  std::optional<Time> policyServerTime;
  std::optional<Time> policyReceivedAt;
  std::string SigningKeyID;   // 14
  encoding::Bytes Signature;  // 15, the last field of the message
  // The message exactly as received, and its prefix that the signature
  // covers (everything before field 15).
  encoding::Bytes Payload;
  encoding::Bytes unsignedPayload;

  // The service-clock time to judge the policy by at local time now:
  // IssuedAt until the network actor has recorded its policy clock, then
  // the server time plus the local time elapsed since (never negative).
  // Defined with the verification rules.
  SnapshotTime policyTime(Time now) const;
  // Whether the peer of kind ("DEVICE" or "GAME_HOST") and id may be
  // reached through the room's relay at time at (pass policyTime): always
  // in schema 1; in schema 2 only by its first admission, when that is a
  // current "ACTIVE" one for this schedule epoch and active relay.
  bool relayAllowedPeer(std::string_view kind, std::string_view id, SnapshotTime at) const;

  friend bool operator==(const SignedNetworkSnapshot&, const SignedNetworkSnapshot&) = default;
};

struct SnapshotSigningKey {
  std::string KeyID;              // 1
  std::string Purpose;            // 2
  encoding::Bytes PublicKey;      // 3
  SnapshotTime ActiveFrom{};      // 4
  SnapshotTime ActiveUntil{};     // 5
  std::string Status;             // 6
  encoding::Bytes RootSignature;  // 7

  friend bool operator==(const SnapshotSigningKey&, const SnapshotSigningKey&) = default;
};

// What one fetch yields: the snapshot, the manifest entry of its signing
// key and the service time of the snapshot response's Date header.
struct SnapshotBundle {
  SignedNetworkSnapshot Snapshot;
  SnapshotSigningKey SigningKey;
  Time ServerTime{};
};

// ---- decoding

// The schema (1 or 2) from the first field 1, which must be a varint; every
// field before it is skipped whole, groups included.
Result<std::uint32_t> snapshotWireSchema(encoding::ByteView data);

// Decodes a snapshot message of at most 1 MiB, with Payload and
// unsignedPayload filled. Fields may come in any order; verification
// requires the canonical one.
Result<SignedNetworkSnapshot> unmarshalSignedNetworkSnapshot(encoding::ByteView data);

// Decodes every entry of the manifest and returns the one whose KeyID is
// keyID. Refuses a manifest whose schema is not 1, one without that key or
// with two entries for it, and one with any malformed entry.
Result<SnapshotSigningKey> unmarshalSnapshotSigningKeyManifest(encoding::ByteView data, std::string_view keyID);

// Record readers: the bytes of one nested record.
Result<SnapshotPeer> unmarshalSnapshotPeer(encoding::ByteView data);
Result<SnapshotGameHost> unmarshalSnapshotGameHost(encoding::ByteView data);
Result<SnapshotRelay> unmarshalSnapshotRelayForSchema(encoding::ByteView data, std::uint32_t schema);
Result<SnapshotSTUNServer> unmarshalSnapshotSTUNServer(encoding::ByteView data);
Result<SnapshotSigningKey> unmarshalSnapshotSigningKey(encoding::ByteView data);
Result<SnapshotRelayAdmission> unmarshalSnapshotAdmission(encoding::ByteView data);

// Reads the value of schema 2 field number (18 to 23), whose tag of wire
// type type was just read, from rest into snapshot; returns the input
// after the field.
Result<encoding::ByteView> unmarshalSnapshotPolicyField(SignedNetworkSnapshot& snapshot, std::uint32_t number,
                                                        wire::WireType type, encoding::ByteView rest);

// One field of a policy, admission or admission peer message.
struct snapshotPolicyValue {
  bool present = false;
  std::uint64_t varint = 0;
  encoding::ByteView bytes;  // a view into the decoded input
};

// Reads a message whose field n has the wire type expected[n-1]; the
// result has one entry per field number, index 0 unused. Refuses other
// numbers, other wire types and repeats.
Result<std::vector<snapshotPolicyValue>> decodeSnapshotPolicyMessage(encoding::ByteView data,
                                                                     std::span<const wire::WireType> expected);

// ---- canonical encodings: ascending field numbers, empty texts and byte
// strings and zero numbers left out. They do not fail.

// Fields 1 to 14, 16, 17 and for schema 2 the policy block from 18: a
// canonical snapshot message is this followed by field 15.
encoding::Bytes marshalUnsignedNetworkSnapshot(const SignedNetworkSnapshot& snapshot);
// What NetworkConfigHash is taken over: none of the identity, revision,
// times, hash, key or signature, so a reissue keeps the hash.
encoding::Bytes marshalNetworkConfiguration(const SignedNetworkSnapshot& snapshot);
// Fields 1 to 6 of the key, recomputed from the values: what the root signs.
encoding::Bytes marshalUnsignedSnapshotSigningKey(const SnapshotSigningKey& key);

encoding::Bytes marshalSnapshotPeer(const SnapshotPeer& peer);
encoding::Bytes marshalSnapshotGameHost(const SnapshotGameHost& host);
// Field 9 is written only for schema 2.
encoding::Bytes marshalSnapshotRelayForSchema(const SnapshotRelay& relay, std::uint32_t schema);
encoding::Bytes marshalSnapshotSTUNServer(const SnapshotSTUNServer& server);
// The schema 2 block from field number first: the policy, ScheduleEpoch,
// ActiveRelayID, each admission, SessionGeneration, NetworkKeyRevision.
void marshalSnapshotPolicyFields(encoding::Bytes& out, std::uint32_t first, const SignedNetworkSnapshot& snapshot);

// Field writers of the canonical encodings.
// Tag, length and value; nothing for an empty value.
void appendSnapshotBytes(encoding::Bytes& out, std::uint32_t number, encoding::ByteView value);
void appendSnapshotBytes(encoding::Bytes& out, std::uint32_t number, std::string_view value);
// Tag and value; nothing for 0.
void appendSnapshotVarint(encoding::Bytes& out, std::uint32_t number, std::uint64_t value);
// Tag and value, 0 included: for optional fields that are present.
void appendSnapshotOptionalVarint(encoding::Bytes& out, std::uint32_t number, std::uint64_t value);

}  // namespace qb::desktop::service
