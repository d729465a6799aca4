/*
 * Turns a manifest payload into a Loaded record, refusing it at the first check that fails.
 * DecodeManifest handles what the bytes alone can prove: size, shape, rules and the digest over
 * the canonical form. Load then works through the signature, the release evidence, the capability
 * declarations, revocation and node compatibility, in that order. The content-addressed variants
 * run Load first and then compare the proven revision with the address. Revocation does not end
 * every load: some purposes go on, and the record carries the flag.
 */
#include "gamehost/adapter/load.h"

#include <algorithm>
#include <map>

#include "base/crypto/ed25519.h"
#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "gamehost/adapter/manifest_validation.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {

namespace {

// Part of the signed bytes, so a change here makes existing capability signatures fail.
constexpr std::string_view kCapabilityDomain = "quillbrook/game-adapter-capability/v1";

bool isLowerHex64(std::string_view text) { return encoding::IsSHA256Hex(text); }

// The text compared over every byte, so the time taken does not say where
// a forged digest first differs.
bool equalText(std::string_view a, std::string_view b) {
  return crypto::ConstantTimeEqual(encoding::AsBytes(a), encoding::AsBytes(b));
}

// The 32-byte Ed25519 keys key ids name, if the keyring has them, each asked
// of the keyring once in one load: a manifest names its signing key again
// for each capability declaration, and a keyring over the trust verifier
// verifies its stored trust manifest again for every lookup.
class loadKeys {
 public:
  explicit loadKeys(const Keyring& keyring) : keyring_(keyring) {}
  // The reference stays valid while more keys are added, because std::map does not move its nodes.
  // Load holds the manifest's key this way. A key that was not found is remembered as well, so it
  // is not looked up again.
  const std::optional<std::vector<std::uint8_t>>& find(std::string_view keyID) {
    auto it = found_.find(keyID);
    if (it == found_.end()) {
      std::optional<std::vector<std::uint8_t>> key = keyring_.LookupAdapterKey(keyID);
      // A key of the wrong length is treated as missing, so verifySignature receives only keys of
      // the size Ed25519 expects.
      if (key && key->size() != crypto::kEd25519PublicKeySize) key.reset();
      it = found_.emplace(std::string(keyID), std::move(key)).first;
    }
    return it->second;
  }

 private:
  const Keyring& keyring_;
  std::map<std::string, std::optional<std::vector<std::uint8_t>>, std::less<>> found_;
};

Result<bool> verifyDeclarations(const Manifest& manifest, const LoadOptions& options, loadKeys& keys);

// An unpadded URL-safe base64 Ed25519 signature over message under key.
bool verifySignature(const std::vector<std::uint8_t>& key, encoding::ByteView message, std::string_view text) {
  // Text that does not decode and a signature of the wrong length both give false, the same answer
  // as a signature that does not verify.
  Result<encoding::Bytes> sig = encoding::RawURLEncoding.Decode(text);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return false;
  return crypto::Ed25519Verify(key, message, *sig);
}

// The purposes that may go on with a revoked manifest. Load refuses the others, among them create,
// configure and start.
bool revokedManifestLoads(LoadPurpose purpose) {
  return purpose == PurposeInspect || purpose == PurposeStop || purpose == PurposeDelete || purpose == PurposeExport;
}

bool createsOrRuns(LoadPurpose purpose) {
  return purpose == PurposeCreate || purpose == PurposeConfigure || purpose == PurposeStart;
}

// The range test relies on the order of the purpose values, so a new purpose must fall between
// these two ends to be accepted. CapabilityEvidence is left out because it is needed only when a
// manifest declares capabilities; verifyDeclarations tests it then.
bool trustInputsComplete(const LoadOptions& options) {
  return options.Purpose >= PurposeInspect && options.Purpose <= PurposeExport && options.Keyring != nullptr &&
         options.Evidence != nullptr;
}

Error incompleteTrustInputs() { return Errorf("%w: loader trust inputs are incomplete", ErrManifestInvalid); }

Error sizeOutOfRange() { return Errorf("%w: manifest size is outside the allowed range", ErrManifestInvalid); }

}  // namespace

Result<DecodedManifest> DecodeManifest(std::string_view payload) {
  if (payload.empty() || payload.size() > MaximumManifestBytes) return Fail(sizeOutOfRange());
  // One reading serves the typed decoding, the raw shape check and the
  // canonical form: each would read the payload into this same tree.
  Result<json::Value> doc = canonicaljson::detail::readOneDocument(payload);
  if (!doc) return Fail(Errorf("%w: %v", ErrManifestInvalid, doc.error()));
  DecodedManifest out;
  Manifest& manifest = out.Manifest;
  if (Error err = canonicaljson::decodeStrictDocument(*doc, payload, manifest)) {
    return Fail(Errorf("%w: %v", ErrManifestInvalid, err));
  }
  // Both checks must precede canonicalManifest, which takes the tree by move and strips members
  // from it.
  QB_CHECK(validateRawShape(*doc));
  QB_CHECK(manifest.validate());

  out.Canonical = QB_TRY(canonicalManifest(std::move(*doc)));
  // The manifest states its digest twice, as canonical_sha256 and as adapter_revision. Neither is
  // part of the digested form, so each can hold the digest without changing it. The first is
  // compared as decoded bytes and the second as text.
  const std::string revision = encoding::HexEncode(out.Canonical.Digest);
  Result<encoding::Bytes> declared = encoding::HexDecode(manifest.CanonicalSHA256);
  bool digestHolds = declared && crypto::ConstantTimeEqual(*declared, out.Canonical.Digest);
  bool revisionHolds = equalText(manifest.AdapterRevision, revision);
  if (!digestHolds || !revisionHolds) {
    return Fail(Errorf("%w: canonical SHA-256 mismatch", ErrManifestIntegrity));
  }
  return out;
}

Result<Loaded> Load(std::string_view payload, const LoadOptions& options) {
  // The size and the trust inputs are checked before the payload is read.
  if (payload.empty() || payload.size() > MaximumManifestBytes) return Fail(sizeOutOfRange());
  if (!trustInputsComplete(options)) return Fail(incompleteTrustInputs());
  DecodedManifest decoded = QB_TRY(DecodeManifest(payload));
  return Load(decoded, options);
}

// Takes the digest and the checked record as DecodeManifest produced them and does not compute
// them again, so decoded must come from there and stay unaltered.
Result<Loaded> Load(const DecodedManifest& decoded, const LoadOptions& options) {
  if (!trustInputsComplete(options)) return Fail(incompleteTrustInputs());
  const Manifest& manifest = decoded.Manifest;

  loadKeys keys(*options.Keyring);
  const std::optional<std::vector<std::uint8_t>>& key = keys.find(manifest.SigningKeyID);
  if (!key) return Fail(Errorf("%w: signing key is unavailable", ErrManifestIntegrity));
  // The signature covers the 32 raw digest bytes, not their hex text.
  if (!verifySignature(*key, decoded.Canonical.Digest, manifest.Signature)) {
    return Fail(Errorf("%w: Ed25519 signature is invalid", ErrManifestIntegrity));
  }

  std::optional<ReleaseEvidence> evidence = options.Evidence->LookupReleaseEvidence(manifest.ReleaseEvidenceID);
  if (!evidence || evidence->GameID != manifest.GameID || evidence->PlatformIDs.empty()) {
    return Fail(ErrManifestEvidence);
  }
  // Evidence may cover more platforms than the manifest supports, but not fewer.
  for (const Platform& p : manifest.SupportedPlatforms) {
    if (!evidence->PlatformIDs.contains(p.PlatformID)) return Fail(ErrManifestEvidence);
  }

  // Runs for every purpose, so a declaration with a bad signature or without evidence stops the
  // load even where a revoked manifest would be let through.
  bool revoked = QB_TRY(verifyDeclarations(manifest, options, keys));
  const Revocations& r = options.Revocations;
  revoked = revoked || r.SigningKeyIDs.contains(manifest.SigningKeyID) ||
            r.AdapterRevisions.contains(manifest.AdapterRevision) || r.EvidenceIDs.contains(manifest.ReleaseEvidenceID);
  if (revoked && !revokedManifestLoads(options.Purpose)) return Fail(ErrManifestRevoked);

  // The creation profile matters only when the caller asks for it and the purpose creates,
  // configures or starts. Inspecting or deleting a manifest without one still works.
  if (options.RequireCreationProfile && createsOrRuns(options.Purpose) &&
      (manifest.AdapterProtocolVersion.Minor < 4 || !manifest.CreationProfile)) {
    return Fail(ErrManifestCompatibility);
  }

  Platform selected = QB_TRY(checkCompatibility(options.Purpose, manifest, options.Node));

  Loaded loaded;
  // The caller's copy; decoding the same bytes again gives the same record.
  loaded.Manifest = manifest;
  loaded.CanonicalBytes = decoded.Canonical.Bytes;
  loaded.SelectedPlatform = std::move(selected);
  loaded.Revoked = revoked;
  loaded.revoked_ = revoked;
  loaded.purpose_ = options.Purpose;
  // A second copy beside the public Manifest. SelectedInstallationProfile reads this one, so a
  // later change to the public record does not alter the profiles it searches.
  loaded.verifiedManifest_ = manifest;
  loaded.nodePrimitiveCapabilities_ = options.Node.PrimitiveCapabilities;
  return loaded;
}

Result<Loaded> LoadContentAddressed(std::string_view payload, const ContentAddress& address,
                                    const LoadOptions& options) {
  Loaded loaded = QB_TRY(Load(payload, options));
  if (!address.matches(loaded.Manifest.AdapterRevision)) {
    return Fail(Errorf("%w: content address mismatch", ErrManifestIntegrity));
  }
  return loaded;
}

Result<Loaded> LoadContentAddressed(const DecodedManifest& decoded, const ContentAddress& address,
                                    const LoadOptions& options) {
  Loaded loaded = QB_TRY(Load(decoded, options));
  if (!address.matches(loaded.Manifest.AdapterRevision)) {
    return Fail(Errorf("%w: content address mismatch", ErrManifestIntegrity));
  }
  return loaded;
}

// The tag must be the revision between double quotes, as a strong HTTP entity tag is written, so a
// weak tag with a W/ prefix fails. Both comparisons run before their results are joined.
bool ContentAddress::matches(std::string_view revision) const {
  if (!isLowerHex64(PathRevision)) return false;
  bool tagHolds = equalText(StrongETag, "\"" + PathRevision + "\"");
  bool revisionHolds = equalText(PathRevision, revision);
  return tagHolds && revisionHolds;
}

// Returns a copy. The result is empty when no profile lists the selected platform, which includes
// manifests below minor 7, as they have no profiles.
std::optional<InstallationProfile> Loaded::SelectedInstallationProfile() const {
  for (const InstallationProfile& p : verifiedManifest_.InstallationProfiles) {
    if (std::find(p.PlatformIDs.begin(), p.PlatformIDs.end(), SelectedPlatform.PlatformID) != p.PlatformIDs.end()) {
      return p;
    }
  }
  return std::nullopt;
}

Result<CanonicalManifest> canonicalManifest(std::string_view payload) {
  Result<json::Value> doc = canonicaljson::detail::readOneDocument(payload);
  if (!doc) return Fail(Errorf("%w: parse canonical input: %v", ErrManifestInvalid, doc.error()));
  return canonicalManifest(std::move(*doc));
}

Result<CanonicalManifest> canonicalManifest(json::Value doc) {
  if (!doc.is_object()) return Fail(Errorf("%w: manifest root must be an object", ErrManifestInvalid));
  // signing_key_id stays in: the signature binds the key that made it.
  std::erase_if(doc.object(), [](const json::Member& m) {
    // Only members of the root object are removed. A nested member with one of these names stays
    // in the digest, such as the signature inside a capability declaration.
    return m.key == "adapter_revision" || m.key == "canonical_sha256" || m.key == "signature";
  });
  Result<std::string> bytes = canonicaljson::CanonicalJSON(doc);
  if (!bytes) return Fail(Errorf("%w: canonicalize manifest: %v", ErrManifestInvalid, bytes.error()));
  CanonicalManifest out;
  // The digest must be taken before the bytes are moved out on the next line.
  out.Digest = crypto::Sha256Sum(*bytes);
  out.Bytes = std::move(*bytes);
  return out;
}

// Builds the domain text, a zero byte and the canonical JSON of the three signed values. Signer
// and verifier must produce identical bytes, so a renamed key or an added member breaks existing
// signatures.
Result<std::string> CapabilitySigningBytes(const CapabilityDeclaration& declaration) {
  const std::string& digest = declaration.OfficialEvidence.ContentSHA256;
  const std::int64_t registry = declaration.Revocation.RegistryRevision;
  if (declaration.Capability.Token.empty() || !isLowerHex64(digest) || registry <= 0) {
    return Fail(Error::New("capability signing input is invalid"));
  }
  json::Value body = json::Value::ObjectOf();
  body.Add("capability", json::Value::String(declaration.Capability.Token));
  body.Add("evidence_content_sha256", json::Value::String(digest));
  body.Add("revocation_registry_revision", json::Value::Int(registry));
  std::string canonical = QB_TRY(canonicaljson::CanonicalJSON(body));
  std::string out(kCapabilityDomain);
  // Appended as a char, so the zero byte really enters the string; an empty-looking string literal
  // would add nothing. It marks where the domain ends.
  out += '\0';
  out += canonical;
  return out;
}

// Checks the declarations alone, with a key cache of its own. A manifest without declarations
// gives false before the keyring is needed.
Result<bool> verifyCapabilityDeclarations(const Manifest& manifest, const LoadOptions& options) {
  if (manifest.CapabilityDeclarations.empty()) return false;
  if (options.Keyring == nullptr) return Fail(Errorf("%w: loader trust inputs are incomplete", ErrManifestInvalid));
  loadKeys keys(*options.Keyring);
  return verifyDeclarations(manifest, options, keys);
}

namespace {

// Returns whether a declaration is revoked and fails when one cannot be proven. Revocation does
// not end the loop, so the declarations after it are still verified.
Result<bool> verifyDeclarations(const Manifest& manifest, const LoadOptions& options, loadKeys& keys) {
  if (manifest.CapabilityDeclarations.empty()) return false;
  if (options.CapabilityEvidence == nullptr) {
    return Fail(Errorf("%w: capability evidence registry is unavailable", ErrManifestEvidence));
  }
  const Revocations& r = options.Revocations;
  bool revoked = false;
  for (const CapabilityDeclaration& d : manifest.CapabilityDeclarations) {
    const std::string& token = d.Capability.Token;
    const CapabilityOfficialEvidence& official = d.OfficialEvidence;
    std::optional<CapabilityEvidence> found = options.CapabilityEvidence->LookupCapabilityEvidence(official.EvidenceID);
    // The registry entry must agree in every compared field. An identifier that exists but belongs
    // to another game or capability counts as no match.
    if (!found || found->GameID != manifest.GameID || found->Capability != token ||
        found->OfficialSourceID != official.OfficialSourceID || found->ContentSHA256 != official.ContentSHA256 ||
        found->ObservedAt != official.ObservedAt) {
      return Fail(Errorf("%w: capability %s has no matching official evidence", ErrManifestEvidence, token));
    }
    const std::optional<std::vector<std::uint8_t>>& key = keys.find(d.Signature.SigningKeyID);
    if (!key) return Fail(Errorf("%w: capability %s signing key is unavailable", ErrManifestIntegrity, token));
    Result<std::string> message = CapabilitySigningBytes(d);
    if (!message || !verifySignature(*key, encoding::AsBytes(*message), d.Signature.Signature)) {
      return Fail(Errorf("%w: capability %s signature is invalid", ErrManifestIntegrity, token));
    }
    // A declaration older than the registry revision in the options counts as revoked: with 5
    // there, a declaration made at 4 is revoked and one made at 5 is not.
    if (d.Revocation.Status == "REVOKED" || r.SigningKeyIDs.contains(d.Signature.SigningKeyID) ||
        r.EvidenceIDs.contains(official.EvidenceID) || d.Revocation.RegistryRevision < r.CapabilityRegistryRevision) {
      revoked = true;
    }
  }
  return revoked;
}

}  // namespace

}  // namespace qb::gamehost::adapter
