// The credential pair the node's identity and rotation tests install.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "gamehost/nodestate/node/node_identity.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::fixtures {

// A fingerprint of 32 bytes b.
inline Fingerprint FilledFingerprint(std::uint8_t b) {
  Fingerprint f;
  f.fill(b);
  return f;
}

// The LOCAL pair of host-1 owned by acct-1 (profile prof-1) at epoch, whose
// authentication secret is auth: fingerprints of ones and twos, the example
// endpoints, installed just after T0 and valid for a day.
inline InstalledCredentialPair LocalCredentialPair(std::uint64_t epoch, std::string auth) {
  using namespace std::chrono_literals;
  return InstalledCredentialPair{.Kind = "LOCAL",
                                 .HostID = "host-1",
                                 .NodeID = "host-1",
                                 .OwnerAccountID = "acct-1",
                                 .OwnerProfileID = "prof-1",
                                 .CredentialEpoch = epoch,
                                 .AuthenticationSecretRef = std::move(auth),
                                 .BundleJSON = {'{', '}'},
                                 .ControlFingerprint = FilledFingerprint(1),
                                 .TransferFingerprint = FilledFingerprint(2),
                                 .ControlEndpoint = "wss://control.example.com/v1",
                                 .TransferEndpoint = "wss://transfer.example.com/v1",
                                 .ExpiresAt = T0() + 24h,
                                 .InstalledAt = T0() + 1s + 500us};
}

}  // namespace qb::gamehost::fixtures
