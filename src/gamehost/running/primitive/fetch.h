// The distribution runtime: the DISTRIBUTION primitive of an adapter's
// install recipe for one instance. RESOLVE checks that the artifact's
// official source resolves to a trusted descriptor with an active publisher
// key; FETCH downloads the artifact from the source's HTTPS mirrors into the
// instance's "distribution" staging folder (resuming a broken transfer at
// the next mirror with a range request), checks its signed size, SHA-256
// and the publisher's Ed25519 signature, and only then publishes
// "<id>.bin" and "<id>.pubsig"; VERIFY re-checks a staged artifact on disk.
//
//   auto rt = QB_TRY(DistributionRuntime::New(&resolver, &client, paths, openInstanceRoot, &clock));
//   QB_CHECK(rt->ExecuteDistribution(ctx, action));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/http/http.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {

inline const Error ErrDistributionSource = Error::New("official distribution source is unavailable or untrusted");
inline const Error ErrDistributionFetch = Error::New("distribution artifact fetch failed");
inline const Error ErrDistributionIntegrity = Error::New("distribution artifact integrity failed");
inline const Error ErrPublisherSignature = Error::New("artifact publisher signature is invalid");

// The response header that carries the publisher's signature of an artifact.
inline constexpr std::string_view kPublisherSignatureHeader = "X-Quillbrook-Publisher-Signature";

// The facts of a verified source descriptor the runtime reads.
struct ArtifactSource {
  // Mirror endpoints in the descriptor's order.
  std::vector<std::string> Endpoints;
  // The key of the ACTIVE publisher entry with this reference whose window
  // holds now; an error otherwise.
  std::function<Result<crypto::Ed25519PublicKey>(std::string_view reference, Time now)> ActivePublisherKey;
};

// Turns an official source ID into its verified descriptor.
class ArtifactSourceResolver {
 public:
  virtual ~ArtifactSourceResolver() = default;
  virtual Result<ArtifactSource> ResolveArtifactSource(const Context& ctx, std::string_view official_source_id) = 0;
};

// The bytes a publisher signs for an artifact: the domain tag, the source
// ID, the reference and the raw SHA-256, separated by zero bytes.
std::string PublisherSignedMessage(std::string_view official_source_id, std::string_view artifact_reference,
                                   const std::array<std::uint8_t, 32>& sha256);

// The publisher's signature as a mirror sends it in its header and the
// staged ".pubsig" holds it: the standard base64 (strict) of the 64 bytes.
Result<crypto::Ed25519Signature> DecodePublisherSignature(std::string_view text);

class DistributionRuntime {
 public:
  // The resolver and client are borrowed and must outlive the runtime.
  // open_root hands out the instance root (paths.Root) as the storage's
  // anchor gives it (the layout's OpenInstanceRoot), as for the archive
  // runtime: the staging folder is reached only beneath it. Absent: refused.
  // The publisher keys' windows are judged on clock, which must outlive the
  // runtime ("distribution runtime clock is required" without one).
  static Result<std::unique_ptr<DistributionRuntime>> New(ArtifactSourceResolver* resolver,
                                                          const http::Client* client,
                                                          const runtime::InstancePaths& paths,
                                                          ArchiveRuntime::RootOpener open_root, const Clock* clock);

  Error ExecuteDistribution(const Context& ctx, const adapter::DistributionAction& action);

  // The path of {Temporary}/distribution, confined to Root, for messages.
  Result<std::string> stagingRoot() const;
  // The same folder, made (0700) and opened beneath the held instance root.
  Result<fs::Dir> heldStagingRoot(const Context& ctx) const;
  // The staged file of an artifact identifier with the suffix.
  Result<std::string> stagedArtifactPath(std::string_view id, std::string_view suffix) const;

 private:
  DistributionRuntime(ArtifactSourceResolver* resolver, const http::Client* client, runtime::InstancePaths paths,
                      ArchiveRuntime::RootOpener open_root, const Clock& clock);
  Result<crypto::Ed25519PublicKey> resolvePublisherKey(const Context& ctx, const adapter::DistributionArtifact& a);
  Error fetchArtifact(const Context& ctx, const adapter::DistributionArtifact& a);
  Error verifyArtifact(const Context& ctx, const adapter::DistributionArtifact& a);

  ArtifactSourceResolver* resolver_;
  const http::Client* client_;
  runtime::InstancePaths paths_;
  ArchiveRuntime::RootOpener openRoot_;
  const Clock& clock_;
};

}  // namespace qb::gamehost
