/*
 * Moves evidence documents from the service or the disk into the registries that loading consults.
 * Bytes from either side pass through decodeEvidenceWire, which accepts a document only in its
 * canonical spelling, so equal documents have equal bytes and can be compared or hashed directly.
 * The client ties those bytes to the response's entity tag, and the cache uses them to tell a
 * repeated store from a changed one. Fetching does not store: a caller passes the document to the
 * cache itself, and calls Registries on whichever copy it uses.
 */
#include "gamehost/adapter/evidence.h"

#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "gamehost/adapter/bundle_client.h"
#include "gamehost/adapter/cache_files.h"
#include "gamehost/adapter/service_client.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/nodestate/trust/control_endpoint.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::string_view kEvidencePath = "/game-host/v1/adapters/revisions/";
constexpr std::string_view kUnsafeRoot = "adapter evidence cache root is unsafe";

// Parses the text and writes it out again in canonical form. Decoding compares the result with its
// input; Store uses it to turn marshalled members into the order the decoder demands.
Result<std::string> canonicalOf(std::string_view bytes) {
  json::Value doc = QB_TRY(canonicaljson::detail::readOneDocument(bytes));
  return canonicaljson::CanonicalJSON(doc);
}

}  // namespace

// The map's transparent comparison lets a string_view be looked up without building a string. An
// unknown identifier gives nullopt, not an error.
std::optional<ReleaseEvidence> StaticEvidenceRegistry::LookupReleaseEvidence(std::string_view evidenceID) const {
  auto it = Entries.find(evidenceID);
  if (it == Entries.end()) return std::nullopt;
  return it->second;
}

std::optional<CapabilityEvidence> StaticCapabilityEvidenceRegistry::LookupCapabilityEvidence(
    std::string_view evidenceID) const {
  auto it = Entries.find(evidenceID);
  if (it == Entries.end()) return std::nullopt;
  return it->second;
}

std::pair<StaticEvidenceRegistry, StaticCapabilityEvidenceRegistry> RevisionEvidence::Registries() const {
  std::pair<StaticEvidenceRegistry, StaticCapabilityEvidenceRegistry> out;
  // The adapter:: prefix is needed: inside this struct the plain names ReleaseEvidence and
  // CapabilityEvidence mean its members, not the types.
  out.first.Entries[ReleaseEvidenceID] = adapter::ReleaseEvidence{
      .GameID = ReleaseEvidence.GameID,
      .PlatformIDs = std::set<std::string>(ReleaseEvidence.PlatformIDs.begin(), ReleaseEvidence.PlatformIDs.end())};
  // Assigning by key means a repeated EvidenceID would silently keep the last record. Decoded
  // documents cannot have one, but a RevisionEvidence filled by hand can.
  for (const EvidenceCapability& c : CapabilityEvidence) {
    out.second.Entries[c.EvidenceID] = adapter::CapabilityEvidence{.GameID = c.GameID,
                                                                   .Capability = c.Capability,
                                                                   .OfficialSourceID = c.OfficialSourceID,
                                                                   .ContentSHA256 = c.ContentSHA256,
                                                                   .ObservedAt = c.ObservedAt};
  }
  return out;
}

Result<std::pair<std::string, RevisionEvidence>> decodeEvidenceWire(std::string_view wire) {
  RevisionEvidence doc;
  // decodeStrict returns an Error, which is true on failure. Running it first means unknown
  // members and trailing text are reported as not closed, before spelling is considered.
  if (canonicaljson::decodeStrict(wire, doc)) return Fail(Error::New("adapter evidence payload is not closed JSON"));
  std::string canonical = QB_TRY(canonicalOf(wire));
  // One blank after the opening brace is enough to fail here, although the JSON means the same.
  if (canonical != wire) return Fail(Error::New("adapter evidence payload is not canonical JSON"));
  if (doc.ReleaseEvidenceID.empty() || doc.ReleaseEvidence.GameID.empty() || doc.ReleaseEvidence.PlatformIDs.empty() ||
      doc.CapabilityEvidence.empty()) {
    return Fail(Error::New("adapter evidence record is incomplete"));
  }
  std::set<std::string, std::less<>> seen;
  for (const EvidenceCapability& c : doc.CapabilityEvidence) {
    if (c.EvidenceID.empty() || c.GameID.empty() || c.Capability.empty() || c.OfficialSourceID.empty() ||
        c.ContentSHA256.empty() || c.ObservedAt.empty()) {
      return Fail(Error::New("adapter capability evidence record is incomplete"));
    }
    // insert reports false for an identifier already present. Without this refusal two records
    // would collapse into one registry entry.
    if (!seen.insert(c.EvidenceID).second) {
      return Fail(Error::New("adapter capability evidence identifiers are duplicated"));
    }
  }
  return std::pair<std::string, RevisionEvidence>(std::move(canonical), std::move(doc));
}

Result<EvidenceClient> NewEvidenceClient(std::string_view controlEndpoint, const std::optional<http::Client>& client) {
  std::optional<std::string> origin = trust::ControlEndpointOrigin(controlEndpoint);
  // An absent client and one identityClient turns down both leave own empty, so they share one
  // error with a bad endpoint.
  std::optional<http::Client> own = client ? identityClient(*client) : std::nullopt;
  if (!origin || !own) return Fail(Error::New("evidence client requires a verified control endpoint and mTLS client"));
  return EvidenceClient(std::move(*own), std::move(*origin));
}

Result<RevisionEvidence> EvidenceClient::FetchEvidence(const Context& ctx, std::string_view revision) const {
  // The revision becomes part of the URL path, so its form is checked before the address is built.
  if (!validAdapterRevision(revision)) return Fail(Error::New("invalid adapter revision for evidence fetch"));
  const std::string url = origin_ + std::string(kEvidencePath) + std::string(revision) + "/evidence";
  // Set by the head check and read again once the body is in, to compare promised and received
  // sizes.
  std::optional<std::uint64_t> declared;
  // Judges status and headers; an empty Error accepts the response. Range headers are refused
  // before the status is looked at.
  auto head = [&](const http::Response& res) -> Error {
    if (hasHeader(res, "Content-Range") || hasHeader(res, "Accept-Ranges")) {
      return Error::New("adapter evidence response metadata is invalid");
    }
    if (res.status != 200) return Errorf("adapter evidence route answered %d", res.status);
    if (auto length = res.Header("Content-Length")) declared = http::ParseContentLength(*length);
    // A response without Content-Length leaves declared empty and is refused here, so a chunked
    // answer does not pass.
    if (!declared || *declared < 1 || *declared > kMaximumEvidenceBytes) {
      return Error::New("adapter evidence response length is invalid");
    }
    if (mediaTypeAsWritten(res) != "application/json") return Error::New("adapter evidence media type is invalid");
    return {};
  };
  ServiceExchange x = serviceGet(ctx, client_, url, "application/json", kMaximumEvidenceBytes, head);
  if (x.transport) return Fail(Wrap(x.transport, "fetch adapter evidence: %w"));
  if (x.refused) return Fail(x.refused);
  // Reading *declared is valid only after the two returns above: a head that was accepted has set
  // it. A body shorter than promised fails even if reading it raised no error.
  if (x.body_error || x.overflow || x.body.size() != *declared) {
    return Fail(Error::New("adapter evidence response length mismatch"));
  }
  auto [canonical, doc] = QB_TRY(decodeEvidenceWire(x.body));
  // The tag is the lower-case hex digest inside double quotes. Canonical equals the body at this
  // point, so this also covers the bytes received.
  const std::string tag = "\"" + encoding::HexEncode(crypto::Sha256Sum(canonical)) + "\"";
  // Comparing optionals makes a missing ETag unequal to the tag, so it is refused as well.
  if (x.head->Header("ETag") != std::optional<std::string_view>(tag)) {
    return Fail(Error::New("adapter evidence ETag does not match the canonical digest"));
  }
  return doc;
}

Result<std::unique_ptr<EvidenceCache>> NewEvidenceCache(const std::string& root) {
  QB_CHECK(prepareCacheRoot(root, "adapter evidence cache root must be canonical and absolute", kUnsafeRoot));
  // make_unique cannot reach the private constructor, hence the plain new inside this friend
  // function.
  return std::unique_ptr<EvidenceCache>(new EvidenceCache(root));
}

Result<std::optional<RevisionEvidence>> EvidenceCache::Load(std::string_view revision) {
  if (!validAdapterRevision(revision)) return Fail(Error::New("cached evidence revision is invalid"));
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(openCacheRoot(root_, Error::New(std::string(kUnsafeRoot))));
  Result<std::string> stored = readRegularFile(root, std::string(revision) + ".json", kMaximumEvidenceBytes);
  if (!stored) {
    // An oversized file counts as absent, like a missing one. Other read errors are returned, so a
    // failing disk is not taken for an empty cache.
    if (Is(stored.error(), fs::ErrNotFound) || Is(stored.error(), fs::ErrTooLarge)) return std::nullopt;
    return Fail(stored.error());
  }
  Result<std::pair<std::string, RevisionEvidence>> decoded = decodeEvidenceWire(*stored);
  if (!decoded) return std::nullopt;
  return std::move(decoded->second);
}

Error EvidenceCache::Store(std::string_view revision, const RevisionEvidence& evidence) {
  if (!validAdapterRevision(revision)) return Error::New("cached evidence revision is invalid");
  std::string encoded = QB_TRY(json::Marshal(evidence));
  std::string canonical = QB_TRY(canonicalOf(encoded));
  // Puts the document through the reader's own rules before the folder is touched, so an
  // incomplete one is refused with the decoder's message and nothing is written.
  if (auto checked = decodeEvidenceWire(canonical); !checked) return checked.error();
  const std::string name = std::string(revision) + ".json";
  sync::MutexLock lock(mu_);
  fs::Dir root = QB_TRY(openCacheRoot(root_, Error::New(std::string(kUnsafeRoot))));
  Result<std::string> stored = readRegularFile(root, name, kMaximumEvidenceBytes);
  if (stored) {
    // Storing the same document again succeeds without a write.
    if (*stored == canonical) return {};
    // A stored file that still decodes is a different valid document and must stay. One that does
    // not decode falls through and is overwritten.
    if (decodeEvidenceWire(*stored)) return Error::New("immutable cached evidence changed");
  } else if (!Is(stored.error(), fs::ErrNotFound) && !Is(stored.error(), fs::ErrTooLarge)) {
    return stored.error();
  }
  // Reached only when the file is missing, oversized or unreadable as evidence. The lock is still
  // held, so the check above and this write act as one step.
  return atomicWriteFile(root, name, canonical);
}

}  // namespace qb::gamehost::adapter
