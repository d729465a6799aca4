// Trusting a fetched snapshot: the verification chain from the build-time
// root key through the signing key to the snapshot's signature, canonical
// form, configuration hash and time windows, and the structural rules of
// the room network that its contents must obey. Also the two readings of a
// verified snapshot that later users share (the policy clock and relay
// permission, as SignedNetworkSnapshot members) and the one-second window
// an HTTP Date header stands for.
//
//   auto root = QB_TRY(ParseSnapshotRootPublicKey(settings.SnapshotRootPublicKey));
//   if (auto err = VerifySnapshotBundle(bundle, root, identity, roomID); err) return err;
//
// Every function here is pure and may run on any thread.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "tunneltransport/transport/relay_map.h"

namespace qb::desktop::service {

inline const Error ErrSnapshotRootPublicKey =
    Error::New("snapshot root public key must be raw URL-safe Base64 Ed25519");

// The data plane refuses a relay whose TLS verification mode it does not
// know with the transport's sentinel; the content rules return that same
// one, so that an older client reports the same upgrade need wherever it
// meets the mode.
using tunneltransport::ErrRelayTLSModeUnsupported;

// Exactly 30 minutes from IssuedAt to ExpiresAt.
inline constexpr std::chrono::milliseconds snapshotLease = std::chrono::minutes(30);

// The 32-byte key from its unpadded URL-safe Base64 text (43 characters);
// anything else is ErrSnapshotRootPublicKey.
Result<encoding::Bytes> ParseSnapshotRootPublicKey(std::string_view text);

// Runs the whole chain and returns its first failure, which wraps
// ErrSnapshotInvalid (and for the content rules their own error too).
// Only identity.DeviceID and identity.CredentialEpoch are read.
Error VerifySnapshotBundle(const SnapshotBundle& bundle, encoding::ByteView rootPublicKey,
                           const DeviceIdentity& identity, std::string_view roomID);

// A Date header has whole seconds, so a server time t stands for
// [lower, upper): t truncated to the second and one second later (held at
// Time::max() at the very end of the range, and at Time::min() at its very
// start).
std::pair<Time, Time> httpDateBounds(Time t);

// The content rules; the first one broken, as a plain error.
Error validateSnapshotNetwork(const SignedNetworkSnapshot& snapshot);
Error validateSnapshotRelayTrust(const SnapshotRelay& relay, std::uint32_t schema);
// Every failure is ErrSnapshotInvalid itself.
Error validateSnapshotPolicy(const SignedNetworkSnapshot& snapshot);
Error validateSnapshotSTUNServers(const std::vector<SnapshotSTUNServer>& servers);
bool validSnapshotDomain(std::string_view name);
// An IPv4 prefix written exactly as its canonical text (no mapped or IPv6
// address, blanks or leading zeros); the address need not be masked, since
// the server writes the member's own address with the room's prefix length.
bool canonicalIPv4Prefix(std::string_view text);

}  // namespace qb::desktop::service
