// The trust verifier's persisted record: the public trust configuration it
// last bound, that configuration's digest and change time, the retired
// roots, the bindings of root, CA and key identifiers, and the watermarks of
// accepted manifests and mod sources. The game host journal keeps it as one
// JSON document; this header fixes the record and that document's form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"

namespace qb::gamehost::trust {

using Digest = std::array<std::uint8_t, 32>;

struct ManifestRoot {
  std::string RootID;
  std::string PublicKeyEd25519;  // canonical standard base64 of 32 bytes
  friend bool operator==(const ManifestRoot&, const ManifestRoot&) = default;
};
QB_JSON_FIELDS(ManifestRoot, field("root_id", &ManifestRoot::RootID),
               field("public_key_ed25519", &ManifestRoot::PublicKeyEd25519));

struct CARoot {
  std::string CAID;
  std::string CertificateDER;  // canonical standard base64 of one DER certificate
  friend bool operator==(const CARoot&, const CARoot&) = default;
};
QB_JSON_FIELDS(CARoot, field("ca_id", &CARoot::CAID), field("certificate_der", &CARoot::CertificateDER));

struct EndpointPolicy {
  std::string Origin;
  std::string Path;
  friend bool operator==(const EndpointPolicy&, const EndpointPolicy&) = default;
};
QB_JSON_FIELDS(EndpointPolicy, field("origin", &EndpointPolicy::Origin), field("path", &EndpointPolicy::Path));

struct PublicConfig {
  std::int64_t Version = 0;
  std::int64_t Revision = 0;
  // An empty list is written as null: nothing distinguishes a list never
  // made from an empty one in this record.
  std::vector<ManifestRoot> ManifestRoots;
  std::vector<CARoot> HostCARoots;
  EndpointPolicy ControlEndpoint;
  EndpointPolicy TransferEndpoint;
  friend bool operator==(const PublicConfig&, const PublicConfig&) = default;
};
QB_JSON_FIELDS(PublicConfig, field("version", &PublicConfig::Version), field("revision", &PublicConfig::Revision),
               field("manifest_roots", &PublicConfig::ManifestRoots, json::nullempty),
               field("host_ca_roots", &PublicConfig::HostCARoots, json::nullempty),
               field("control_endpoint", &PublicConfig::ControlEndpoint),
               field("transfer_endpoint", &PublicConfig::TransferEndpoint));

struct Watermark {
  std::int64_t Revision = 0;
  ::qb::gamehost::trust::Digest Digest{};
  std::vector<std::uint8_t> Wire;  // the accepted document; empty is written as null
  friend bool operator==(const Watermark&, const Watermark&) = default;
};
QB_JSON_FIELDS(Watermark, field("Revision", &Watermark::Revision), field("Digest", &Watermark::Digest),
               field("Wire", &Watermark::Wire, json::nullempty));

// A map that was never made (nullopt) is written as null and differs from an
// empty one: the verifier refuses a bound state whose maps are missing.
struct State {
  PublicConfig Config;
  Digest ConfigDigest{};
  Time ConfigChangedAt{};
  std::optional<std::map<std::string, bool>> RetiredManifestRoots;
  std::optional<std::map<std::string, bool>> RetiredCARoots;
  std::optional<std::map<std::string, std::string>> ManifestRootBindings;
  std::optional<std::map<std::string, std::string>> CARootBindings;
  std::optional<std::map<std::string, std::string>> KeyBindings;
  std::optional<std::map<std::string, std::string>> KeyPurposes;
  std::optional<std::map<std::string, Watermark>> Manifests;
  std::optional<std::map<std::string, Watermark>> ModSources;
  // The revision the bound configuration's revision last changed from: 0
  // when ConfigChangedAt is the first binding's stamp, which only says what
  // the clock read at the first start. A build before it wrote the state
  // without the member; such a stamp is taken as the first start's, unless
  // the journal kept the record of this very stamp (JournalTrustStore).
  std::optional<std::int64_t> ConfigChangedFrom;
  friend bool operator==(const State&, const State&) = default;
};
QB_JSON_FIELDS(State, field("Config", &State::Config), field("ConfigDigest", &State::ConfigDigest),
               field("ConfigChangedAt", &State::ConfigChangedAt),
               field("RetiredManifestRoots", &State::RetiredManifestRoots),
               field("RetiredCARoots", &State::RetiredCARoots),
               field("ManifestRootBindings", &State::ManifestRootBindings),
               field("CARootBindings", &State::CARootBindings), field("KeyBindings", &State::KeyBindings),
               field("KeyPurposes", &State::KeyPurposes), field("Manifests", &State::Manifests),
               field("ModSources", &State::ModSources),
               field("ConfigChangedFrom", &State::ConfigChangedFrom, json::omitempty));

// The stored document: members in field order, map keys sorted, digests as
// arrays of 32 integers, the change time as RFC 3339 text with nanoseconds.
Result<std::string> MarshalState(const State& state);

// Reads the stored document back; members it does not know are ignored, and
// names match as a Go decoder matches them.
Result<State> UnmarshalState(std::string_view document);

}  // namespace qb::gamehost::trust
