/*
 * Checks signed source descriptors, verifies them, fetches them over HTTPS and caches them on
 * disk. Wire text goes through CanonicalSourceDescriptor first, which yields the canonical
 * document and the signing input. VerifySourceDescriptor, the client's fetch and the cache build
 * on that one function, so they share one notion of a well-formed descriptor. Fetching and caching
 * do not check the signature: a caller must run VerifySourceDescriptor before it relies on the
 * content. The cache serializes its file access with a mutex and compares revisions before it
 * writes.
 */
#include "gamehost/adapter/source_descriptor.h"

#include <algorithm>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/time/format.h"
#include "gamehost/adapter/cache_files.h"
#include "gamehost/adapter/service_client.h"
#include "gamehost/adapter/validation_primitives.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/adapter/distribution/validators.h"
#include "gamehost/nodestate/trust/control_endpoint.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::string_view kDomain = "quillbrook/game-distribution-source/v1";
constexpr std::string_view kChannel = "HTTPS_FIXED_MIRROR";
// Starts and ends with a slash, because the fetch joins origin, path and source ID without adding
// separators.
constexpr std::string_view kSourcesPath = "/game-host/v1/distribution/sources/";
constexpr std::string_view kUnsafeRoot = "distribution source cache root is unsafe";
constexpr std::size_t kMaximumEndpoints = 8;
constexpr std::size_t kMaximumPublisherKeys = 32;
// How far signed_at may lie ahead of the verifier's clock. With now at 08:00:00, a descriptor
// signed at 08:05:00 passes and one signed at 08:05:01 is refused.
constexpr auto kSigningLead = std::chrono::seconds(300);

// Wraps the sentinel with %w, so callers can match ErrSourceDescriptorInvalid with Is while the
// message still names the failed check.
Error invalid(std::string_view detail) { return Errorf("%w: %s", ErrSourceDescriptorInvalid, detail); }

// Reports only whether the text decodes. The length of the result is left to the callers, which
// compare it with the key or signature size they need.
std::optional<encoding::Bytes> base64Of(std::string_view text) {
  Result<encoding::Bytes> raw = encoding::StdEncoding.Decode(text);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

Error validateSourceEndpoints(const std::vector<std::string>& endpoints) {
  if (endpoints.empty() || endpoints.size() > kMaximumEndpoints) return invalid("endpoint count is invalid");
  // The views point into the strings of endpoints, which outlive the set, so no text is copied.
  std::set<std::string_view> seen;
  for (const std::string& e : endpoints) {
    // A fixed https origin, perhaps with a clean base path: lower-case host,
    // no user information, query or fragment, no "..".
    if (e.find_first_of("\\?#") != std::string::npos || !distribution::validHTTPSCertificateURL(e) ||
        e.find("..") != std::string::npos) {
      return invalid("endpoint URL is not a fixed HTTPS origin");
    }
    // Duplicates are found by exact bytes: two URLs that end in /Base and /base count as different
    // endpoints.
    if (!seen.insert(e).second) return invalid("endpoints are duplicated");
  }
  return {};
}

// Accepts a status as well-formed, not as usable: a RETIRED key passes here, but
// ActivePublisherKey hands out only keys that are ACTIVE.
bool knownStatus(std::string_view s) { return oneOf(s, {"ACTIVE", "RETIRED", "REVOKED", "UNKNOWN"}); }

Error validateSourcePublisherKeys(const std::vector<SourcePublisherKey>& keys) {
  if (keys.empty() || keys.size() > kMaximumPublisherKeys) return invalid("publisher key count is invalid");
  std::set<std::string_view> seen;
  for (const SourcePublisherKey& k : keys) {
    if (!matches(Pattern::asciiIdentifierPattern, k.PublisherKeyReference)) {
      return invalid("publisher key reference is invalid");
    }
    // Unique references let ActivePublisherKey stop at the first match and give the canonical sort
    // a single possible result.
    if (!seen.insert(k.PublisherKeyReference).second) return invalid("publisher key references are duplicated");
    // Only a start after the end is refused. A window whose two ends are equal passes, yet it
    // never yields a key, since ActivePublisherKey needs from <= now < until.
    if (!validUTCTimestamp(k.ActiveFrom) || !validUTCTimestamp(k.ActiveUntil) ||
        timestampAfter(k.ActiveFrom, k.ActiveUntil)) {
      return invalid("publisher key window is invalid");
    }
    if (!knownStatus(k.Status)) return invalid("publisher key status is unknown");
    std::optional<encoding::Bytes> raw = base64Of(k.PublicKeyEd25519);
    if (!raw || raw->size() != crypto::kEd25519PublicKeySize) return invalid("publisher key encoding is invalid");
  }
  return {};
}

// The ETag form of a document: the hex SHA-256 digest inside double quotes, which are part of the
// header value, so 66 characters in all.
std::string tagOf(std::string_view document) {
  return "\"" + encoding::HexEncode(crypto::Sha256Sum(document)) + "\"";
}

}  // namespace

// Guards both places where an ID becomes part of a name: the request path in the fetch and the
// file name in the cache.
bool validSourceRouteID(std::string_view id) { return distribution::Matches(distribution::Pattern::OfficialSourceID, id); }

Result<CanonicalDescriptor> CanonicalSourceDescriptor(std::string_view wire) {
  SourceDescriptor d;
  // Closed means that an unknown member is refused, and so is text after the object, such as a
  // second "{}".
  if (canonicaljson::decodeStrict(wire, d)) return Fail(invalid("payload is not closed JSON"));
  // The ID inside the document meets its own check besides the route pattern: valheim_Community is
  // refused here.
  if (!safeOfficialSourceID(d.SourceID) || d.ChannelType != kChannel) {
    return Fail(invalid("source identity or channel type is invalid"));
  }
  if (d.Revision < 1 || !validUTCTimestamp(d.SignedAt) ||
      !distribution::Matches(distribution::Pattern::SigningKeyID, d.SigningKeyID)) {
    return Fail(invalid("descriptor header is invalid"));
  }
  // Only the encoding is checked at this stage. A signature that decodes to the wrong length
  // passes here and is refused as untrusted by VerifySourceDescriptor.
  if (!base64Of(d.Signature)) return Fail(invalid("descriptor signature encoding is invalid"));
  QB_CHECK(validateSourceEndpoints(d.Endpoints));
  QB_CHECK(validateSourcePublisherKeys(d.PublisherKeys));

  // The signed form orders the keys by reference; the document's own
  // order is kept in the descriptor handed back.
  std::vector<SourcePublisherKey> sorted = d.PublisherKeys;
  // std::sort is not stable, but the references are already known to be unique, so there are no
  // ties and the order is fully determined. Documents that differ only in key order thus share one
  // signing input and one signature.
  std::sort(sorted.begin(), sorted.end(), [](const SourcePublisherKey& a, const SourcePublisherKey& b) {
    return a.PublisherKeyReference < b.PublisherKeyReference;
  });
  // The body is the document without its signature, which the record
  // leaves out when empty.
  SourceDescriptor signedDoc = d;
  signedDoc.PublisherKeys = std::move(sorted);
  SourceDescriptor body = signedDoc;
  body.Signature.clear();
  Result<std::string> canonicalBody = canonicaljson::CanonicalJSON(body);
  Result<std::string> canonicalDocument = canonicaljson::CanonicalJSON(signedDoc);
  if (!canonicalBody || !canonicalDocument) return Fail(invalid("canonical encoding failed"));
  CanonicalDescriptor out;
  out.Document = std::move(*canonicalDocument);
  out.SigningInput.reserve(kDomain.size() + 1 + canonicalBody->size());
  out.SigningInput.append(kDomain);
  // The zero byte marks where the tag ends and the JSON begins. It must be appended as a
  // character, since a C string literal would end at it.
  out.SigningInput.push_back('\0');
  out.SigningInput.append(*canonicalBody);
  out.Descriptor = std::move(d);
  return out;
}

// The form is checked before the keyring and the clock, so a malformed document gives
// ErrSourceDescriptorInvalid even when the keyring is null. Later failures all give the same bare
// ErrSourceDescriptorUntrusted and do not tell the caller which trust check failed.
Result<SourceDescriptor> VerifySourceDescriptor(std::string_view wire, const DistributionKeyring* keyring, Time now) {
  CanonicalDescriptor c = QB_TRY(CanonicalSourceDescriptor(wire));
  if (keyring == nullptr || now == Time{}) return Fail(ErrSourceDescriptorUntrusted);
  Result<Time> signedAt = ParseRFC3339(c.Descriptor.SignedAt);
  if (!signedAt || *signedAt > now + kSigningLead) return Fail(ErrSourceDescriptorUntrusted);
  std::optional<encoding::Bytes> signature = base64Of(c.Descriptor.Signature);
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) return Fail(ErrSourceDescriptorUntrusted);
  std::optional<crypto::Ed25519PublicKey> key = keyring->LookupDistributionKey(c.Descriptor.SigningKeyID);
  // The signature is checked over the rebuilt signing input, not the received bytes, so spacing
  // and key order on the wire do not matter.
  if (!key || !crypto::Ed25519Verify(*key, encoding::AsBytes(c.SigningInput), *signature)) {
    return Fail(ErrSourceDescriptorUntrusted);
  }
  return std::move(c.Descriptor);
}

Result<crypto::Ed25519PublicKey> SourceDescriptor::ActivePublisherKey(std::string_view reference, Time now) const {
  // A malformed reference or a zero time is a caller's mistake and gives the invalid error; a
  // well-formed reference that is not in the list gives the untrusted one.
  if (!matches(Pattern::asciiIdentifierPattern, reference) || now == Time{}) return Fail(ErrSourceDescriptorInvalid);
  auto it = std::find_if(PublisherKeys.begin(), PublisherKeys.end(),
                         [&](const SourcePublisherKey& k) { return k.PublisherKeyReference == reference; });
  if (it == PublisherKeys.end()) return Fail(ErrSourceDescriptorUntrusted);
  Result<Time> from = ParseRFC3339(it->ActiveFrom);
  Result<Time> until = ParseRFC3339(it->ActiveUntil);
  // The end is exclusive: a key active until 2027-01-01T00:00:00Z is already refused at that
  // instant.
  if (it->Status != "ACTIVE" || !from || !until || now < *from || !(now < *until)) {
    return Fail(ErrSourceDescriptorUntrusted);
  }
  std::optional<encoding::Bytes> raw = base64Of(it->PublicKeyEd25519);
  if (!raw || raw->size() != crypto::kEd25519PublicKeySize) return Fail(ErrSourceDescriptorInvalid);
  crypto::Ed25519PublicKey out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

Result<DistributionSourceClient> NewDistributionSourceClient(std::string_view controlEndpoint,
                                                             const std::optional<http::Client>& client) {
  std::optional<std::string> origin = trust::ControlEndpointOrigin(controlEndpoint);
  // Stays empty both when no client was given and when identityClient cannot provide one with the
  // identity encoding; both end in the same error below.
  std::optional<http::Client> own = client ? identityClient(*client) : std::nullopt;
  if (!origin || !own) {
    return Fail(Error::New("distribution source client requires a verified control endpoint and mTLS client"));
  }
  return DistributionSourceClient(std::move(*own), std::move(*origin));
}

Result<std::pair<std::string, SourceDescriptor>> DistributionSourceClient::FetchSourceDescriptor(
    const Context& ctx, std::string_view sourceID) const {
  // Runs before the URL is built, so a refused ID causes no request.
  if (!validSourceRouteID(sourceID) || sourceID.find_first_of("/\\?#") != std::string_view::npos) {
    return Fail(Error::New("invalid official source ID for descriptor fetch"));
  }
  const std::string url = origin_ + std::string(kSourcesPath) + std::string(sourceID);
  std::optional<std::uint64_t> declared;
  // Runs inside serviceGet before any body byte is taken and fills declared through the reference.
  // A refusal here therefore also spares reading the body.
  auto head = [&](const http::Response& res) -> Error {
    if (hasHeader(res, "Content-Range") || hasHeader(res, "Accept-Ranges")) {
      return Error::New("distribution source response metadata is invalid");
    }
    if (res.status != 200) return Errorf("distribution source route answered %d", res.status);
    // A response without Content-Length, such as a chunked one, leaves declared empty and is
    // refused below.
    if (auto length = res.Header("Content-Length")) declared = http::ParseContentLength(*length);
    if (!declared || *declared < 1 || *declared > kMaximumSourceDescriptorBytes) {
      return Error::New("distribution source response length is invalid");
    }
    if (mediaTypeAsWritten(res) != "application/json") return Error::New("distribution source media type is invalid");
    return {};
  };
  ServiceExchange x = serviceGet(ctx, client_, url, "application/json", kMaximumSourceDescriptorBytes, head);
  if (x.transport) return Fail(Wrap(x.transport, "fetch distribution source descriptor: %w"));
  if (x.refused) return Fail(x.refused);
  // declared is certain to hold a value here: the head check refuses when it is empty, and the
  // refusal has already returned.
  if (x.body_error || x.overflow || x.body.size() != *declared) {
    return Fail(Error::New("distribution source response length mismatch"));
  }
  CanonicalDescriptor c = QB_TRY(CanonicalSourceDescriptor(x.body));
  // The body must equal its canonical form byte for byte, so one extra space is enough to refuse
  // it.
  if (c.Document != x.body) return Fail(Error::New("distribution source payload is not canonical JSON"));
  // An absent ETag compares as an empty optional and so differs from the expected tag, which
  // refuses the response without a separate test.
  if (x.head->Header("ETag") != std::optional<std::string_view>(tagOf(c.Document))) {
    return Fail(Error::New("distribution source ETag does not match the canonical digest"));
  }
  if (c.Descriptor.SourceID != sourceID) return Fail(Error::New("distribution source identity does not match the route"));
  return std::pair<std::string, SourceDescriptor>(std::move(c.Document), std::move(c.Descriptor));
}

Result<std::unique_ptr<SourceDescriptorCache>> NewSourceDescriptorCache(const std::string& root) {
  QB_CHECK(prepareCacheRoot(root, "distribution source cache root must be canonical and absolute", kUnsafeRoot));
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  return std::unique_ptr<SourceDescriptorCache>(new SourceDescriptorCache(root));
}

Result<std::optional<std::string>> SourceDescriptorCache::Load(std::string_view sourceID) {
  // Must come before the file name is formed: an ID such as "../etc" would otherwise reach the
  // path.
  if (!validSourceRouteID(sourceID)) return Fail(Error::New("cached distribution source ID is invalid"));
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(openCacheRoot(root_, Error::New(std::string(kUnsafeRoot))));
  Result<std::string> stored = readRegularFile(root, std::string(sourceID) + ".json", kMaximumSourceDescriptorBytes);
  if (!stored) {
    // A missing or damaged entry counts as absent; the next store replaces it.
    if (Is(stored.error(), fs::ErrNotFound) || Is(stored.error(), fs::ErrTooLarge)) return std::nullopt;
    return Fail(stored.error());
  }
  // A file that can be read but fails the descriptor checks also counts as absent. Other read
  // errors are returned, so the caller can tell them from an empty cache.
  if (!CanonicalSourceDescriptor(*stored)) return std::nullopt;
  return std::move(*stored);
}

Error SourceDescriptorCache::Store(std::string_view sourceID, std::string_view canonical) {
  if (!validSourceRouteID(sourceID)) return Error::New("cached distribution source ID is invalid");
  // Checked before the lock is taken, so a malformed document neither waits for the mutex nor
  // touches the folder.
  CanonicalDescriptor next = QB_TRY(CanonicalSourceDescriptor(canonical));
  const std::string name = std::string(sourceID) + ".json";
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(openCacheRoot(root_, Error::New(std::string(kUnsafeRoot))));
  Result<std::string> stored = readRegularFile(root, name, kMaximumSourceDescriptorBytes);
  if (stored) {
    // Must come before the revision check, which would refuse the same document because its
    // revision is equal, not higher.
    if (*stored == next.Document) return {};
    Result<CanonicalDescriptor> current = CanonicalSourceDescriptor(*stored);
    // Equal revisions are refused too: with revision 5 stored, a different document of revision 5
    // fails and one of revision 6 passes. A stored file that no longer parses has no revision to
    // compare and does not block the write.
    if (current && current->Descriptor.Revision >= next.Descriptor.Revision) {
      return Error::New("cached distribution source descriptor cannot roll back");
    }
  } else if (!Is(stored.error(), fs::ErrNotFound) && !Is(stored.error(), fs::ErrTooLarge)) {
    return stored.error();
  }
  // Writes the rebuilt canonical form rather than the caller's bytes, so key order and spacing in
  // the file do not depend on the caller.
  return atomicWriteFile(root, name, next.Document);
}

}  // namespace qb::gamehost::adapter
