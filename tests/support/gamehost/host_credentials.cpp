/*
 * Builds the JSON credential bundle a host receives, from two leaf certificates that a test CA
 * issues for one request. Each leaf carries the same encoded claims apart from its purpose, which
 * also selects an extended key usage. The two issued chains are then written as arrays of base64
 * DER beside the request's endpoints, epoch and expiry.
 */
#include "support/gamehost/host_credentials.h"

#include <stdexcept>
#include <vector>

#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "gamehost/nodestate/trust/credential.h"

namespace qb::test {
namespace {

// Keeps the chain in the order the CA returned it. Two certificates give ["...","..."], with the
// comma only from the second on, and an empty chain gives []. Standard base64 has no character
// that JSON must escape.
std::string chainJSON(const IssuedCert& cert) {
  std::string out = "[";
  for (std::size_t i = 0; i < cert.chain_der.size(); ++i) {
    out += (i ? ",\"" : "\"") + encoding::StdEncoding.Encode(encoding::AsBytes(cert.chain_der[i])) + "\"";
  }
  return out + "]";
}

IssuedCert issueLeaf(const TestCA& ca, const HostCredentialRequest& request, std::string_view purpose) {
  namespace trust = gamehost::trust;
  trust::Claims claims;
  claims.Version = 1;
  claims.OwnerAccountID = request.OwnerAccountID;
  claims.InstallationIdentityDigest = request.InstallationIdentityDigest;
  claims.HostID = request.HostID;
  claims.NodeID = request.HostID;
  claims.CredentialEpoch = request.CredentialEpoch;
  claims.Purpose = std::string(purpose);
  // Invalid claims stop here by exception, before the CA is asked for anything.
  auto der = trust::EncodeClaims(claims);
  if (!der) throw std::runtime_error("encode host claims: " + der.error().Message());
  CertOptions options;
  options.common_name = "node";
  options.dns_names = {};
  options.ip_addresses = {};
  options.ed25519_public_key = request.NodePublicKey;
  options.key_usage = "critical,digitalSignature";
  options.extended_key_usage = "clientAuth," + std::string(trust::PurposeEKU(purpose));
  // The DER is copied by iterator range because it may hold zero bytes, which would cut short a C
  // string.
  options.extensions.push_back({std::string(trust::ClaimsOID()), std::string(der->begin(), der->end()), false});
  options.not_before = request.NotBefore;
  options.not_after = request.NotAfter;
  return ca.Issue(options);
}

}  // namespace

// The request's strings go into the JSON unescaped, so they must hold no quote, backslash or
// control character.
std::string IssueHostCredentialBundle(const TestCA& ca, const HostCredentialRequest& request) {
  const IssuedCert control = issueLeaf(ca, request, gamehost::trust::PurposeLocalControl);
  const IssuedCert transfer = issueLeaf(ca, request, gamehost::trust::PurposeTransfer);
  return R"({"credential_bundle_version":2,"host_id":")" + request.HostID + R"(","node_id":")" + request.HostID +
         R"(","certificate_chain":)" + chainJSON(control) + R"(,"transfer_certificate_chain":)" +
         chainJSON(transfer) + R"(,"credential_epoch":)" + std::to_string(request.CredentialEpoch) +
         R"(,"expires_at":")" + FormatRFC3339Nano(request.NotAfter) + R"(","control_endpoint":")" +
         request.ControlEndpoint + R"(","transfer_endpoint":")" + request.TransferEndpoint + R"("})";
}

}  // namespace qb::test
