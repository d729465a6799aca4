/*
 * Stores adapter manifests in a folder under their content address and fetches them over HTTP. A
 * fetched body passes the header checks and the full verification before Activate writes it, first
 * the revision file and then the index that names it. A load reads the file, proves that its bytes
 * are the revision and verifies them against the caller's options each time. One mutex guards the
 * folder and the in-memory record of proven bytes, which saves repeated proofs and decodings but
 * never a verification.
 */
#include "gamehost/adapter/bundle_client.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/adapter/cache_files.h"
#include "gamehost/adapter/service_client.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/nodestate/trust/control_endpoint.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::string_view kIndexName = "index.json";
constexpr std::string_view kBundlePath = "/game-host/v1/adapters/revisions/";

// Wraps the sentinel, so that callers can match ErrManifestIntegrity with Is whatever the detail
// says.
Error integrity(std::string_view detail) { return Errorf("%w: %s", ErrManifestIntegrity, detail); }

// The revision becomes a file name as it stands, so callers pass only checked ones: 64 hexadecimal
// digits leave no room for a separator or a dot.
std::string revisionFile(std::string_view revision) { return std::string(revision) + ".json"; }

struct indexRecord {
  std::int64_t Version = 0;
  std::string Current;
  std::string Previous;
};
QB_JSON_FIELDS(indexRecord, field("version", &indexRecord::Version), field("current", &indexRecord::Current),
               field("previous", &indexRecord::Previous));

// The members in their fixed order, without white space or a newline.
std::string encodeIndex(const cacheIndex& index) {
  // Nothing is escaped here. Both values must have passed validAdapterRevision, in Activate or in
  // readIndex.
  std::string out = R"({"version":1,"current":")" + index.Current + '"';
  // Without a previous revision the member is left out, and readIndex sees the absent member as an
  // empty string.
  if (!index.Previous.empty()) out += R"(,"previous":")" + index.Previous + '"';
  out += '}';
  return out;
}

}  // namespace

bool validAdapterRevision(std::string_view revision) {
  return revision.size() == 64 && encoding::IsLowerHex(revision);
}

Error validateCachedRevision(std::string_view revision, std::string_view payload) {
  // One reading serves the canonical form and the typed decoding, which
  // would each read the payload into this same tree; the failures are told
  // in the same order as if each read its own.
  Result<json::Value> doc = canonicaljson::detail::readOneDocument(payload);
  if (!doc) return integrity("cached manifest has no canonical form");
  Manifest manifest;
  const Error decoded = canonicaljson::decodeStrictDocument(*doc, payload, manifest);
  // Building the canonical form consumes the tree, so the typed decoding has to run first. Its
  // error is held back until the canonical form and the revision have been judged.
  Result<CanonicalManifest> canonical = canonicalManifest(std::move(*doc));
  if (!canonical || canonical->Bytes.empty()) return integrity("cached manifest has no canonical form");
  if (!encoding::HexDecode(revision)) return integrity("cached revision is not hexadecimal");
  if (decoded) return Errorf("%w: cached manifest: %v", ErrManifestIntegrity, decoded);
  if (manifest.AdapterRevision != revision || manifest.CanonicalSHA256 != revision) {
    return integrity("cached manifest names another revision");
  }
  // The names inside the manifest are only claims; this digest ties the content to the revision.
  // It covers the canonical form, so another spelling of the same manifest passes here.
  if (encoding::HexEncode(canonical->Digest) != revision) return integrity("cached manifest is not its revision");
  return {};
}

Result<std::unique_ptr<FileCache>> NewFileCache(const std::string& root) {
  QB_CHECK(prepareCacheRoot(root, "adapter cache root must be canonical and absolute", "adapter cache root is unsafe"));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<FileCache>(new FileCache(root));
}

Result<fs::Dir> FileCache::validateRoot() const {
  // The folder is opened anew for each operation, so a root replaced after construction is noticed
  // at the next call.
  return openCacheRoot(root_, integrity("adapter cache root is unsafe"));
}

Result<std::string> FileCache::readRevision(const fs::Dir& root, std::string_view revision) {
  // A read error is passed on unwrapped, which lets the callers of LoadCached recognise
  // fs::ErrNotFound.
  std::string bytes = QB_TRY(readRegularFile(root, revisionFile(revision), MaximumManifestBytes));
  if (bytes.empty()) return Fail(integrity("cached manifest is empty"));
  // Whether bytes are a revision depends on nothing but the two: bytes
  // proved once are not decoded again, and any other bytes are.
  const crypto::Sha256Digest digest = crypto::Sha256Sum(bytes);
  if (auto known = proven_.find(revision); known != proven_.end() && known->second.Digest == digest) return bytes;
  QB_CHECK(validateCachedRevision(revision, bytes));
  // With 16 entries held, the next proof empties the map first, even if it is for a revision
  // already in it. Dropped entries cost only another proof and decoding.
  if (proven_.size() >= kProvenRevisions) proven_.clear();
  // Replacing the whole entry also drops the decoding of the earlier bytes, so Decoded always
  // belongs to Digest.
  proven_.insert_or_assign(std::string(revision), provenRevision{.Digest = digest, .Decoded = nullptr});
  return bytes;
}

Result<std::shared_ptr<const DecodedManifest>> FileCache::decodedLocked(std::string_view revision,
                                                                        std::string_view bytes) {
  auto known = proven_.find(revision);
  // readRevision has just proved these bytes under the same lock; anything
  // else is decoded without being kept.
  const bool kept = known != proven_.end() && known->second.Digest == crypto::Sha256Sum(bytes);
  if (kept && known->second.Decoded) return known->second.Decoded;
  auto decoded = std::make_shared<const DecodedManifest>(QB_TRY(DecodeManifest(bytes)));
  // Later loads of the same bytes share this const object, and the shared pointer keeps it alive
  // for its users when the map is cleared.
  if (kept) known->second.Decoded = decoded;
  return decoded;
}

Result<cacheIndex> FileCache::readIndex(const fs::Dir& root) const {
  // An index is far below a kibibyte; the cap only stops a planted file.
  std::string bytes = QB_TRY(readRegularFile(root, kIndexName, 4096));
  indexRecord record;
  // A malformed index becomes an integrity error, while a missing one has already left as
  // fs::ErrNotFound. Activate relies on that difference.
  if (Error err = canonicaljson::decodeStrict(bytes, record)) return Fail(Errorf("%w: cache index: %v", ErrManifestIntegrity, err));
  // Previous may be empty but may not repeat Current; Activate never writes such a pair.
  if (record.Version != 1 || !validAdapterRevision(record.Current) ||
      (!record.Previous.empty() && !validAdapterRevision(record.Previous)) || record.Previous == record.Current) {
    return Fail(integrity("cache index is invalid"));
  }
  return cacheIndex{.Current = std::move(record.Current), .Previous = std::move(record.Previous)};
}

Error FileCache::Activate(std::string_view revision, std::string_view payload) {
  if (!validAdapterRevision(revision) || payload.empty() || payload.size() > MaximumManifestBytes) {
    return integrity("activated revision or payload is invalid");
  }
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(validateRoot());
  QB_CHECK(validateCachedRevision(revision, payload));
  const std::string name = revisionFile(revision);
  Result<std::string> stored = readRegularFile(root, name, MaximumManifestBytes + 1);
  if (!stored) {
    // Only a missing file leads to a write. Any other read failure, such as a directory in its
    // place, ends the activation.
    if (!Is(stored.error(), fs::ErrNotFound)) return stored.error();
    // The revision file goes before the index, so the index never names a file still to be
    // written. If a later step fails, the file stays, and a repeated call finds it and carries on.
    QB_CHECK(atomicWriteFile(root, name, payload));
  } else if (*stored != payload) {
    return integrity("immutable cache revision changed");
  }
  Result<cacheIndex> index = readIndex(root);
  // A missing index means a first activation; a damaged one is reported and not overwritten.
  if (!index && !Is(index.error(), fs::ErrNotFound)) return index.error();
  // Without this return the current revision would become its own previous one, which readIndex
  // refuses.
  if (index && index->Current == revision) return {};
  // With current A and previous B, activating C gives current C and previous A. B leaves the
  // index, but its file stays.
  cacheIndex next{.Current = std::string(revision), .Previous = index ? index->Current : std::string()};
  return atomicWriteFile(root, kIndexName, encodeIndex(next));
}

Result<FileCache::CurrentState> FileCache::currentLocked() {
  fs::Dir root = QB_TRY(validateRoot());
  cacheIndex index = QB_TRY(readIndex(root));
  CurrentState out;
  out.Bytes = QB_TRY(readRevision(root, index.Current));
  out.Revision = std::move(index.Current);
  // A previous revision that the index names must be readable and proven too, or the whole call
  // fails.
  if (!index.Previous.empty()) out.PreviousBytes = QB_TRY(readRevision(root, index.Previous));
  return out;
}

Result<FileCache::CurrentState> FileCache::Current() {
  sync::MutexLock lock(mu_);
  return currentLocked();
}

Result<FileCache::CurrentLoad> FileCache::LoadCurrent(const LoadOptions& options) {
  // Current takes and releases the lock itself, so the verification below does not block other
  // users of the cache.
  CurrentState current = QB_TRY(Current());
  ContentAddress address{.PathRevision = current.Revision, .StrongETag = "\"" + current.Revision + "\""};
  adapter::Loaded loaded = QB_TRY(LoadContentAddressed(current.Bytes, address, options));
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(validateRoot());
  Result<cacheIndex> again = readIndex(root);
  // An activation may have run during the verification. An index that is gone or unreadable counts
  // as a change as well, so this step fails with an integrity error and not with fs::ErrNotFound.
  if (!again || again->Current != current.Revision) {
    return Fail(integrity("cache index changed while the current revision was loaded"));
  }
  return CurrentLoad{.Loaded = std::move(loaded),
                     .PreviousRevision = std::move(again->Previous),
                     .PreviousBytes = std::move(current.PreviousBytes)};
}

Result<adapter::Loaded> FileCache::LoadCached(std::string_view revision, const LoadOptions& options) {
  if (!validAdapterRevision(revision)) return Fail(integrity("cached revision is invalid"));
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(validateRoot());
  std::string bytes = QB_TRY(readRevision(root, revision));
  std::shared_ptr<const DecodedManifest> decoded = QB_TRY(decodedLocked(revision, bytes));
  // The quotes are part of a strong entity tag, so the tag is the revision between two quote
  // characters.
  const std::string tag = "\"" + std::string(revision) + "\"";
  adapter::Loaded loaded =
      QB_TRY(LoadContentAddressed(*decoded, ContentAddress{.PathRevision = std::string(revision), .StrongETag = tag},
                                  options));
  // The file must still be the revision once the verification is done.
  if (Result<std::string> again = readRevision(root, revision); !again) return Fail(again.error());
  return loaded;
}

Result<BundleClient> NewBundleClient(std::string_view controlEndpoint, const std::optional<http::Client>& client,
                                     FileCache* cache) {
  // Only the origin of the control endpoint is kept; FetchAndActivate appends its own path to it.
  std::optional<std::string> origin = trust::ControlEndpointOrigin(controlEndpoint);
  std::optional<http::Client> own = client ? identityClient(*client) : std::nullopt;
  if (!origin || !own || cache == nullptr) {
    return Fail(Error::New("adapter client requires a verified LOCAL_CONTROL endpoint, mTLS client, and cache"));
  }
  return BundleClient(std::move(*own), std::move(*origin), cache);
}

Result<adapter::Loaded> BundleClient::FetchAndActivate(const Context& ctx, std::string_view revision,
                                                       const LoadOptions& options) const {
  // The revision goes into the URL and a file name, so a malformed one is refused before any
  // request.
  if (cache_ == nullptr || !validAdapterRevision(revision)) return Fail(integrity("invalid adapter revision"));
  const std::string url = origin_ + std::string(kBundlePath) + std::string(revision) + "/bundle";
  const std::string tag = "\"" + std::string(revision) + "\"";
  std::optional<std::uint64_t> declared;
  auto head = [&](const http::Response& res) -> Error {
    std::optional<std::string_view> length = res.Header("Content-Length");
    if (length) declared = http::ParseContentLength(*length);
    std::optional<std::string_view> etag = res.Header("ETag");
    // The length must be declared, so a chunked answer without Content-Length is refused. The tag
    // must match exactly: W/ before it or missing quotes fail.
    if (!res.redirect_url.empty() || res.status != 200 || hasHeader(res, "Content-Range") ||
        hasHeader(res, "Accept-Ranges") || !declared || *declared < 1 || *declared > MaximumManifestBytes ||
        !etag || *etag != tag) {
      return integrity("adapter response metadata is invalid");
    }
    // Letter case counts in this comparison, while a parameter such as a charset does not.
    if (mediaTypeAsWritten(res) != kAdapterMediaType) return integrity("adapter response media type is invalid");
    return {};
  };
  ServiceExchange x = serviceGet(ctx, client_, url, kAdapterMediaType, MaximumManifestBytes, head);
  if (x.transport) return Fail(Wrap(x.transport, "fetch content-addressed adapter: %w"));
  if (x.refused) return Fail(x.refused);
  // The head callback fills declared, so it may be read only after the transport and refusal
  // returns above.
  if (x.body_error || x.overflow || x.body.size() != *declared) {
    return Fail(integrity("adapter response length mismatch"));
  }
  adapter::Loaded loaded = QB_TRY(
      LoadContentAddressed(x.body, ContentAddress{.PathRevision = std::string(revision), .StrongETag = tag}, options));
  // Activate proves only the content address, so the signature and option checks have to come
  // before it. If storing fails, the fetch fails too, although the manifest was verified.
  QB_CHECK(cache_->Activate(revision, x.body));
  return loaded;
}

}  // namespace qb::gamehost::adapter
