// Distribution source descriptors: the signed description of one official
// distribution source (its channel type, the fixed HTTPS origins of its
// mirrors and the publisher keys that sign its artifacts), signed with a key
// of purpose "distribution". CanonicalSourceDescriptor checks the form,
// VerifySourceDescriptor the signature, DistributionSourceClient fetches a
// descriptor from the service API and SourceDescriptorCache keeps the
// verified ones, moving each source only to a higher revision.
//
//   auto [canonical, descriptor] = QB_TRY(client.FetchSourceDescriptor(ctx, "valheim_official"));
//   auto verified = QB_TRY(adapter::VerifySourceDescriptor(canonical, keyring, clock.Now()));
//   auto key = QB_TRY(verified.ActivePublisherKey("valheim_release", clock.Now()));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"

namespace qb::gamehost::adapter {

inline const Error ErrSourceDescriptorInvalid = Error::New("distribution source descriptor is invalid");
inline const Error ErrSourceDescriptorUntrusted = Error::New("distribution source descriptor is untrusted");

// The largest descriptor taken from the wire.
inline constexpr std::size_t kMaximumSourceDescriptorBytes = 65536;

struct SourcePublisherKey {
  std::string PublisherKeyReference;
  std::string PublicKeyEd25519;
  std::string ActiveFrom;
  std::string ActiveUntil;
  std::string Status;
};
QB_JSON_FIELDS(SourcePublisherKey, field("publisher_key_reference", &SourcePublisherKey::PublisherKeyReference),
               field("public_key_ed25519", &SourcePublisherKey::PublicKeyEd25519),
               field("active_from", &SourcePublisherKey::ActiveFrom),
               field("active_until", &SourcePublisherKey::ActiveUntil), field("status", &SourcePublisherKey::Status));

struct SourceDescriptor {
  std::string SourceID;
  std::string ChannelType;
  std::vector<std::string> Endpoints;
  std::vector<SourcePublisherKey> PublisherKeys;
  std::int64_t Revision = 0;
  std::string SignedAt;
  std::string SigningKeyID;
  std::string Signature;

  // The 32-byte key of the first publisher key of the reference, only
  // while it is ACTIVE and active_from <= now < active_until:
  // ErrSourceDescriptorUntrusted otherwise; ErrSourceDescriptorInvalid for
  // a malformed reference, a zero time or an undecodable key.
  Result<crypto::Ed25519PublicKey> ActivePublisherKey(std::string_view reference, Time now) const;
};
QB_JSON_FIELDS(SourceDescriptor, field("source_id", &SourceDescriptor::SourceID),
               field("channel_type", &SourceDescriptor::ChannelType),
               field("endpoints", &SourceDescriptor::Endpoints),
               field("publisher_keys", &SourceDescriptor::PublisherKeys),
               field("revision", &SourceDescriptor::Revision), field("signed_at", &SourceDescriptor::SignedAt),
               field("signing_key_id", &SourceDescriptor::SigningKeyID),
               field("signature", &SourceDescriptor::Signature, omitempty));

// The keys of purpose "distribution" the verifier may use.
class DistributionKeyring {
 public:
  virtual ~DistributionKeyring() = default;
  virtual std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view keyID) const = 0;
};

struct CanonicalDescriptor {
  std::string Document;      // the canonical JSON with the signature: served and cached in this form
  std::string SigningInput;  // domain tag, zero byte, the canonical JSON without the signature
  SourceDescriptor Descriptor;
};

// Reads wire closed and checks every member; each failure wraps
// ErrSourceDescriptorInvalid.
Result<CanonicalDescriptor> CanonicalSourceDescriptor(std::string_view wire);

// The canonical form, then the signature by a key of the keyring over the
// signing input, signed at most 300 seconds after now; the bare
// ErrSourceDescriptorUntrusted for every trust failure.
Result<SourceDescriptor> VerifySourceDescriptor(std::string_view wire, const DistributionKeyring* keyring, Time now);

class DistributionSourceClient {
 public:
  // GET /game-host/v1/distribution/sources/<id>: the canonical document
  // and the descriptor it holds, not yet verified.
  Result<std::pair<std::string, SourceDescriptor>> FetchSourceDescriptor(const Context& ctx,
                                                                         std::string_view sourceID) const;

  const http::Client& client() const { return client_; }
  const std::string& origin() const { return origin_; }

 private:
  friend Result<DistributionSourceClient> NewDistributionSourceClient(std::string_view,
                                                                     const std::optional<http::Client>&);
  DistributionSourceClient(http::Client client, std::string origin)
      : client_(std::move(client)), origin_(std::move(origin)) {}
  http::Client client_;
  std::string origin_;
};

// "distribution source client requires a verified control endpoint and
// mTLS client".
Result<DistributionSourceClient> NewDistributionSourceClient(std::string_view controlEndpoint,
                                                             const std::optional<http::Client>& client);

class SourceDescriptorCache {
 public:
  SourceDescriptorCache(const SourceDescriptorCache&) = delete;
  SourceDescriptorCache& operator=(const SourceDescriptorCache&) = delete;

  // The stored canonical document, nothing when none is stored or the
  // stored file no longer reads as a descriptor. Not verified here.
  Result<std::optional<std::string>> Load(std::string_view sourceID);
  // Stores a checked canonical document; over a stored descriptor only one
  // of a higher revision ("cached distribution source descriptor cannot
  // roll back"); the identical document again is no change.
  Error Store(std::string_view sourceID, std::string_view canonical);

 private:
  friend Result<std::unique_ptr<SourceDescriptorCache>> NewSourceDescriptorCache(const std::string& root);
  explicit SourceDescriptorCache(std::string root) : root_(std::move(root)) {}
  const std::string root_;
  // Guards no data: one Load or Store of the folder's files at a time, so
  // two stores never interleave their roll-back check and their write.
  sync::Mutex mu_;
};

// "distribution source cache root must be canonical and absolute",
// "distribution source cache root is unsafe".
Result<std::unique_ptr<SourceDescriptorCache>> NewSourceDescriptorCache(const std::string& root);

// ^[A-Za-z_][A-Za-z0-9_-]{0,127}$: the source IDs of routes and cache files.
bool validSourceRouteID(std::string_view id);

}  // namespace qb::gamehost::adapter
