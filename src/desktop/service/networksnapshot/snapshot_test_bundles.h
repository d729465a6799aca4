// For tests: snapshots that pass every content rule, signed with keys made
// by the openssl tool (so what the verifier accepts came from a second
// implementation), as whole wire messages, signing-key manifests and
// bundles. Shared by the tests of the fetcher and of the network actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/time/time.h"
#include "base/wire/wire.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "support/ed25519_cli.h"

namespace qb::desktop::service::testutil {

inline SnapshotTime snapshotAt(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

// A schema 1 or 2 snapshot for device target in room, issued at issued,
// valid for the full 30 minutes, with two peers, a game host, a relay and
// two STUN servers; in schema 2 its network key revision is keyRevision
// (the credential epoch of the device). Its hash and signature are filled by a signer.
inline SignedNetworkSnapshot validTestSnapshot(std::uint32_t schema, const std::string& target, const std::string& room,
                                               Time issued, std::uint64_t configVersion = 7,
                                               std::uint64_t revision = 3, std::uint64_t keyRevision = 1) {
  using namespace std::chrono_literals;
  const std::string relay = "40000000-0000-4000-8000-000000000001";
  SignedNetworkSnapshot s;
  s.SchemaVersion = schema;
  s.SnapshotID = "50000000-0000-4000-8000-" + std::string(12 - std::to_string(configVersion * 1000 + revision).size(), '0') +
                 std::to_string(configVersion * 1000 + revision);
  s.TargetDeviceID = target;
  s.RoomID = room;
  s.ConfigVersion = configVersion;
  s.SnapshotRevision = revision;
  s.IssuedAt = snapshotAt(issued);
  s.ValidFrom = s.IssuedAt;
  s.ExpiresAt = s.IssuedAt + 30min;
  s.VirtualIPv4 = "100.64.0.2";
  s.Peers = {{.DeviceID = "20000000-0000-4000-8000-000000000001",
              .NetworkPublicKey = encoding::Bytes(32, 0x11),
              .DiscoPublicKey = encoding::Bytes(32, 0x12),
              .VirtualIPv4 = "100.64.0.3",
              .AllowedIPv4 = {"100.64.0.3/32", "100.64.9.0/24"}},
             {.DeviceID = "20000000-0000-4000-8000-000000000002",
              .NetworkPublicKey = encoding::Bytes(32, 0x21),
              .DiscoPublicKey = encoding::Bytes(32, 0x22),
              .VirtualIPv4 = "100.64.0.4",
              .AllowedIPv4 = {"100.64.0.4/32"}}};
  s.GameHosts = {{.HostID = "30000000-0000-4000-8000-000000000001",
                  .NetworkPublicKey = encoding::Bytes(32, 0x31),
                  .VirtualIPv4 = "100.64.0.9",
                  .AllowedIPv4 = {"100.64.0.9/32"},
                  .DiscoPublicKey = encoding::Bytes(32, 0x32),
                  .AuthorizationRevision = 4,
                  .CredentialEpoch = 2}};
  s.Relays = {{.RelayID = relay,
               .EndpointKind = "DOMAIN",
               .Endpoint = "relay1.example.net",
               .TCPPort = 443,
               .UDPPort = 3478,
               .TLSServerNameOrIP = "relay1.example.net",
               .CertificateIdentity = std::string(64, 'a'),
               .Priority = 10,
               .TLSVerificationMode = schema == 2 ? "LEAF_SHA256" : ""}};
  s.STUNServers = {{.STUNServerID = "60000000-0000-4000-8000-000000000001",
                    .EndpointKind = "IPV4",
                    .Endpoint = "93.184.216.34",
                    .UDPPort = 3478},
                   {.STUNServerID = "60000000-0000-4000-8000-000000000002",
                    .EndpointKind = "DOMAIN",
                    .Endpoint = "stun.example.net",
                    .UDPPort = 3478}};
  s.SigningKeyID = "key-test";
  if (schema == 2) {
    s.NetworkPolicy = SnapshotRoomNetworkPolicy{.PolicyVersion = 1,
                                                .Cohort = "FREE_V1",
                                                .DeviceLimit = 3,
                                                .OfficialRelayLimitBPS = 3000000,
                                                .EntitlementSource = "FREE",
                                                .QuotaRevision = 1};
    s.ScheduleEpoch = 11;
    s.ActiveRelayID = relay;
    s.SessionGeneration = 12;
    s.NetworkKeyRevision = keyRevision;
  }
  return s;
}

// A root key and a signing key it certifies, both made by openssl.
class TestSnapshotSigner {
 public:
  encoding::Bytes RootPublicKey() const { return encoding::Bytes(root_.PublicKey().begin(), root_.PublicKey().end()); }

  // The manifest entry of the signing key, active for a day either side of
  // around, signed by the root.
  SnapshotSigningKey KeyRecord(Time around, std::string keyID = "key-test") const {
    using namespace std::chrono_literals;
    SnapshotSigningKey k{.KeyID = std::move(keyID),
                         .Purpose = "NETWORK_SNAPSHOT",
                         .PublicKey = encoding::Bytes(signing_.PublicKey().begin(), signing_.PublicKey().end()),
                         .ActiveFrom = snapshotAt(around - 24h),
                         .ActiveUntil = snapshotAt(around + 24h),
                         .Status = "ACTIVE"};
    k.RootSignature = root_.Sign(marshalUnsignedSnapshotSigningKey(k));
    return k;
  }

  // A manifest of schema 1 holding the given entries.
  static encoding::Bytes Manifest(const std::vector<SnapshotSigningKey>& keys) {
    encoding::Bytes out;
    wire::AppendVarintField(out, 1, 1);
    for (const auto& k : keys) {
      encoding::Bytes entry = marshalUnsignedSnapshotSigningKey(k);
      wire::AppendBytesField(entry, 7, k.RootSignature);
      wire::AppendBytesField(out, 2, entry);
    }
    return out;
  }

  // The snapshot with its configuration hash, as the signed wire message.
  encoding::Bytes Sign(SignedNetworkSnapshot s) const {
    auto hash = crypto::Sha256Sum(marshalNetworkConfiguration(s));
    s.NetworkConfigHash.assign(hash.begin(), hash.end());
    encoding::Bytes message = marshalUnsignedNetworkSnapshot(s);
    const encoding::Bytes unsignedBytes = message;
    wire::AppendBytesField(message, 15, signing_.Sign(unsignedBytes));
    return message;
  }

  // The bundle a fetch of s would yield with the given Date.
  SnapshotBundle Bundle(const SignedNetworkSnapshot& s, Time serverTime) const {
    auto decoded = unmarshalSignedNetworkSnapshot(Sign(s));
    if (!decoded) throw std::runtime_error("test snapshot does not decode: " + decoded.error().Message());
    return {.Snapshot = *decoded, .SigningKey = KeyRecord(serverTime), .ServerTime = serverTime};
  }

 private:
  test::CliEd25519Key root_;
  test::CliEd25519Key signing_;
};

}  // namespace qb::desktop::service::testutil
