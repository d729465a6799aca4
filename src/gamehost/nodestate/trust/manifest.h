// Trust manifests: the Ed25519 keys allowed to sign one kind of document (a
// purpose), each with a validity window and a status, signed by a manifest
// root of the public trust configuration. The Verifier accepts a manifest
// (AcceptManifest) and hands out its keys (LookupKey); ManifestClient fetches
// a purpose's manifest from the service API and hands it to the Verifier.
//
//   auto client = QB_TRY(trust::NewManifestClient(control_endpoint, http_client, verifier));
//   QB_CHECK(client.Refresh(ctx, "adapter", clock.Now()));
//   auto key = QB_TRY(verifier.LookupKey(ctx, "adapter", key_id, clock.Now()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/trust/state.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::trust {

// The largest manifest response body taken.
inline constexpr std::size_t maximumTrustManifestResponseBytes = 65536;

struct ManifestKey {
  std::string KeyID;
  std::string PublicKeyEd25519;  // canonical standard base64 of 32 bytes
  std::string ActiveFrom;        // inclusive
  std::string ActiveUntil;       // exclusive
  std::string Status;            // ACTIVE, RETIRED, REVOKED or UNKNOWN
  friend bool operator==(const ManifestKey&, const ManifestKey&) = default;
};
QB_JSON_FIELDS(ManifestKey, field("key_id", &ManifestKey::KeyID),
               field("public_key_ed25519", &ManifestKey::PublicKeyEd25519),
               field("active_from", &ManifestKey::ActiveFrom), field("active_until", &ManifestKey::ActiveUntil),
               field("status", &ManifestKey::Status));

struct Manifest {
  std::string Purpose;
  std::int64_t Revision = 0;
  std::vector<ManifestKey> Keys;
  std::string SignedAt;
  std::string RootSignature;  // canonical standard base64 of 64 bytes
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
QB_JSON_FIELDS(Manifest, field("purpose", &Manifest::Purpose), field("revision", &Manifest::Revision),
               field("keys", &Manifest::Keys), field("signed_at", &Manifest::SignedAt),
               field("root_signature", &Manifest::RootSignature));

// A decoded, checked manifest (keys sorted by key id), its canonical bytes
// (without root_signature) and the bytes the root signs.
struct CanonicalManifestResult {
  ::qb::gamehost::trust::Manifest Manifest;
  std::string Canonical;
  std::string SigningInput;
};

// Decodes wire closed and checks every member; every failure is ErrInvalid.
Result<CanonicalManifestResult> CanonicalManifest(std::string_view wire);

// Whether purpose is one of "adapter", "node-release", "control-signing",
// "distribution" and "mod_source".
bool validPurpose(std::string_view purpose);

struct VerifiedManifest {
  ::qb::gamehost::trust::Manifest Manifest;
  ::qb::gamehost::trust::Digest Digest{};  // SHA-256 of the canonical bytes
};

// Checks wire, its purpose against both purposes given, its signing time
// against now and its signature against roots (in order).
Result<VerifiedManifest> verifyManifest(std::string_view wire, const std::vector<ManifestRoot>& roots,
                                        std::string_view pathPurpose, std::string_view consumePurpose, Time now);

// Fetches trust manifests from the https origin of the control endpoint.
// Holds no mutable state: one client may serve several callers.
class ManifestClient {
 public:
  ManifestClient() = default;

  // Fetches purpose's manifest and accepts it at now. ErrInvalid for bad
  // arguments, ErrUntrusted for any response that is not a plain 200 with
  // an exact JSON body, then whatever AcceptManifest returns.
  Error Refresh(const Context& ctx, std::string_view purpose, Time now) const;

 private:
  friend Result<ManifestClient> NewManifestClient(std::string_view controlEndpoint,
                                                  const std::optional<http::Client>& client, Verifier verifier);
  Error fetchManifest(const Context& ctx, std::string_view purpose, Time now) const;

  std::optional<http::Client> client_;
  std::string origin_;
  Verifier verifier_;
};

// controlEndpoint must be "wss://" host[:port] "/game-host-control/v1/connect"
// exactly (no user information, query or fragment); the client and the
// verifier must be present. Else ErrInvalid.
Result<ManifestClient> NewManifestClient(std::string_view controlEndpoint, const std::optional<http::Client>& client,
                                         Verifier verifier);

}  // namespace qb::gamehost::trust
