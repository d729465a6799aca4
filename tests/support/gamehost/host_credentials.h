// Host credential bundles as the online service issues them, made by a test
// CA: a control and a transfer chain for the node's Ed25519 public key, each
// leaf with the claims extension and the purpose's private usage, and the
// bundle JSON around them. For tests that bind a game host.
//
//   test::TestCA ca("Host CA");
//   std::string bundle = test::IssueHostCredentialBundle(ca, {.HostID = host, ...});
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/time/time.h"
#include "support/test_ca.h"

namespace qb::test {

struct HostCredentialRequest {
  std::string OwnerAccountID;
  std::string HostID;  // also the node ID
  // 64 lower-case hexadecimal digits: SHA-256 of the installation ID.
  std::string InstallationIdentityDigest;
  std::array<std::uint8_t, 32> NodePublicKey{};
  std::int64_t CredentialEpoch = 1;
  std::string ControlEndpoint;   // the full wss URL
  std::string TransferEndpoint;  // likewise
  Time NotBefore{};
  Time NotAfter{};  // to the second; also the bundle's expires_at
};

// The bundle's JSON; throws (failing the test) when the claims are invalid.
std::string IssueHostCredentialBundle(const TestCA& ca, const HostCredentialRequest& request);

}  // namespace qb::test
