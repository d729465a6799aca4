/*
 * Turns the wire text of a signed game release into a checked record and ties its two halves
 * together. DecodeGameRelease fills the record from closed JSON, runs GameReleaseV1::validate, and
 * then builds the signed object from the same wire text; VerifyGameRelease hands that result to
 * the signature and time check. Validation takes the release's own fields first, then the upstream
 * identity and the provider payload each alone, then their agreement, which relies on both being
 * well formed. The first failure ends the run, so the order of checks decides which message a
 * caller sees.
 */
#include "gamehost/adapter/distribution/game_release.h"

#include <algorithm>
#include <set>

#include "base/encoding/hex.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::distribution {

namespace {

constexpr std::size_t kWireLimit = 262144;
// Goes into the signed object together with the wire text, so signer and verifier must use the
// same bytes.
constexpr std::string_view kReleaseTag = "quillbrook/game-release/v1";
// Up to this value a JSON reader that keeps numbers as doubles still tells neighbouring integers
// apart; 9007199254740992 is refused.
constexpr std::int64_t kMaxSize = 9007199254740991;  // 2^53 - 1
// The discriminators are matched byte for byte, and a Steam identity has to travel with a Steam
// payload, an HTTP one with an HTTP payload.
constexpr std::string_view kSteamIdentity = "STEAM_APP_BUILD";
constexpr std::string_view kHTTPIdentity = "HTTP_VERSION";
constexpr std::string_view kSteamPayload = "STEAM_APP_INFO";
constexpr std::string_view kHTTPPayload = "OFFICIAL_HTTP_ARTIFACTS";

Error invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalid, detail); }

// Zero is a valid size; a negative one is not.
bool size(std::int64_t v) { return v >= 0 && v <= kMaxSize; }

// Bounds count code points, not bytes: 128 two-byte characters take 256 bytes and still fit a
// limit of 128.
bool chars(std::string_view text, std::size_t lo, std::size_t hi) {
  const std::size_t n = codePoints(text);
  return n >= lo && n <= hi;
}

bool sha(std::string_view text) { return Matches(Pattern::SHA256Hex, text); }

// n is even (40 or 64 digits), so the even-length rule of IsLowerHex holds.
bool lowerHex(std::string_view text, std::size_t n) { return text.size() == n && encoding::IsLowerHex(text); }

// Checks one artifact on its own. ArtifactID is left to ProviderPayload::validate, which needs the
// whole list to find repeats.
Error validateArtifact(const HTTPArtifact& a) {
  // Empty means no subdirectory and passes for each format. "bin" on a TAR_GZ artifact fails here,
  // before the format itself is checked.
  if (!a.ArchiveSubdirectory.empty() && (a.Format != "ZIP" || !safeRelativePath(a.ArchiveSubdirectory))) {
    return invalid("artifact archive subdirectory is invalid");
  }
  // The set drops repeats, so a smaller set shows a duplicate: run.sh twice gives 1 against 2. An
  // empty list passes.
  const std::set<std::string> paths(a.ExecutablePaths.begin(), a.ExecutablePaths.end());
  if (a.ExecutablePaths.size() > 16 || paths.size() != a.ExecutablePaths.size()) {
    return invalid("artifact executable set is invalid");
  }
  for (const std::string& p : a.ExecutablePaths) {
    if (!safeRelativePath(p)) return invalid("artifact executable path is unsafe");
  }
  if (!validHTTPSCertificateURL(a.URL) || !Matches(Pattern::Filename, a.Filename) ||
      (a.Format != "FILE" && a.Format != "ZIP" && a.Format != "TAR_GZ") || !size(a.SizeBytes) || !sha(a.SHA256) ||
      !sha(a.MetadataSHA256) || !safeRelativePath(a.InstallTarget)) {
    return invalid("artifact declaration is invalid");
  }
  // The upstream digest is optional, but once present both its algorithm and its value must hold.
  if (a.UpstreamDigest) {
    const std::string& alg = a.UpstreamDigest->Algorithm;
    if (alg != "SHA-1" && alg != "SHA-256") return invalid("upstream digest algorithm is unknown");
    // SHA-1 gives 20 bytes, so 40 digits; SHA-256 gives 32 bytes, so 64. Upper-case digits fail.
    if (!lowerHex(a.UpstreamDigest->Value, alg == "SHA-1" ? 40 : 64)) {
      return invalid("upstream digest value does not match its algorithm");
    }
  }
  return {};
}

}  // namespace

// Serves both the identity's and the payload's list, so the two follow one order and can later be
// compared entry by entry. An absent list and an empty one fail alike.
Error validateSteamDepotList(const std::optional<std::vector<SteamDepotReference>>& depots) {
  if (!depots || depots->empty() || depots->size() > 64) return invalid("Steam depot list bound is invalid");
  for (std::size_t i = 0; i < depots->size(); ++i) {
    const SteamDepotReference& d = (*depots)[i];
    // The entry is checked before its position, so 998 followed by 1006 with manifest "x" reports
    // a bad reference, not a bad order.
    if (!validUint32Decimal(d.DepotID) || !validUint64Decimal(d.ManifestID)) {
      return invalid("Steam depot reference is invalid");
    }
    // Compares text, not numbers: "1006" comes before "998" because '1' sorts before '9'. The
    // strict comparison also refuses one depot listed twice with different manifests.
    if (i > 0 && !((*depots)[i - 1].DepotID < d.DepotID)) {
      return invalid("Steam depot list is not in ascending unique order");
    }
  }
  return {};
}

// Each branch checks its own channel's fields and then demands that the other channel's are unset,
// so a record cannot carry facts for both.
Error UpstreamIdentity::validate() const {
  if (IdentityType == kHTTPIdentity) {
    if (!sha(VersionMetadataSHA256) || !chars(VersionID, 1, 128)) return invalid("HTTP identity header is invalid");
    if (!ArtifactDigests || ArtifactDigests->empty() || ArtifactDigests->size() > 16) {
      return invalid("HTTP artifact digest set is invalid");
    }
    // Strict ascending order rules out duplicates and leaves one valid spelling of a digest set,
    // which the agreement check depends on.
    for (std::size_t i = 1; i < ArtifactDigests->size(); ++i) {
      if (!((*ArtifactDigests)[i - 1] < (*ArtifactDigests)[i])) return invalid("HTTP artifact digest set is invalid");
    }
    for (const std::string& d : *ArtifactDigests) {
      if (!sha(d)) return invalid("HTTP artifact digest is invalid");
    }
    // Depots is tested for presence, so even an empty list counts as a Steam field.
    if (!AppID.empty() || !Branch.empty() || !TargetOS.empty() || !BuildID.empty() || Depots) {
      return invalid("HTTP identity carries Steam fields");
    }
    return {};
  }
  if (IdentityType == kSteamIdentity) {
    if (!validUint32Decimal(AppID) || !chars(Branch, 1, 64) ||
        (TargetOS != hostplatform::kTargetOSWindows && TargetOS != hostplatform::kTargetOSLinux) ||
        !validUint64Decimal(BuildID)) {
      return invalid("Steam identity header is invalid");
    }
    QB_CHECK(validateSteamDepotList(Depots));
    if (!VersionMetadataSHA256.empty() || !VersionID.empty() || ArtifactDigests) {
      return invalid("Steam identity carries HTTP fields");
    }
    return {};
  }
  return invalid("upstream identity discriminator is unknown");
}

// Gives a copy of the Steam fields, or nullopt for another type. It does not validate: on an
// unchecked record an absent depot list comes out as an empty one.
std::optional<SteamAppBuildIdentity> UpstreamIdentity::Steam() const {
  if (IdentityType != kSteamIdentity) return std::nullopt;
  return SteamAppBuildIdentity{IdentityType, AppID, Branch, TargetOS, BuildID, Depots.value_or(std::vector<SteamDepotReference>{})};
}

std::optional<HTTPVersionIdentity> UpstreamIdentity::HTTP() const {
  if (IdentityType != kHTTPIdentity) return std::nullopt;
  return HTTPVersionIdentity{IdentityType, VersionMetadataSHA256, VersionID, ArtifactDigests.value_or(std::vector<std::string>{})};
}

// Marshals the record, reads it back as a tree and hashes the canonical form, so the order in
// which the fields are bound does not affect the hash. It does not call validate, so that remains
// the caller's part.
Result<crypto::Sha256Digest> UpstreamIdentity::IdentityHash() const {
  Result<std::string> encoded = json::Marshal(*this);
  if (!encoded) return Fail(Errorf("%w: identity encoding failed", ErrInvalid));
  Result<json::Value> tree = parseJSONTree(*encoded);
  if (!tree) return Fail(ErrInvalid);
  Result<std::string> canonical = canonicaljson::CanonicalJSON(*tree);
  if (!canonical) return Fail(Errorf("%w: identity canonical encoding failed", ErrInvalid));
  return crypto::Sha256Sum(*canonical);
}

Error ProviderPayload::validate() const {
  if (PayloadType == kSteamPayload) {
    if (!validUint32Decimal(AppID) || !chars(Branch, 1, 64) || !validUint64Decimal(BuildID) || !sha(AppInfoSHA256)) {
      return invalid("Steam payload header is invalid");
    }
    QB_CHECK(validateSteamDepotList(DepotManifests));
    if (Artifacts) return invalid("Steam payload carries HTTP artifacts");
    return {};
  }
  if (PayloadType == kHTTPPayload) {
    if (!Artifacts || Artifacts->empty() || Artifacts->size() > 16) return invalid("HTTP artifact set bound is invalid");
    std::set<std::string> ids;
    for (const HTTPArtifact& a : *Artifacts) {
      // A failed insert means the id was already seen; repeated and malformed ids share one
      // message.
      if (!ids.insert(a.ArtifactID).second || !Matches(Pattern::StableID, a.ArtifactID)) {
        return invalid("artifact identity is invalid");
      }
      QB_CHECK(validateArtifact(a));
    }
    if (!AppID.empty() || !Branch.empty() || !BuildID.empty() || !AppInfoSHA256.empty() || DepotManifests) {
      return invalid("HTTP payload carries Steam fields");
    }
    return {};
  }
  return invalid("provider payload discriminator is unknown");
}

std::optional<SteamProviderPayload> ProviderPayload::Steam() const {
  if (PayloadType != kSteamPayload) return std::nullopt;
  return SteamProviderPayload{PayloadType, AppID, Branch, BuildID, DepotManifests.value_or(std::vector<SteamDepotReference>{}), AppInfoSHA256};
}

std::optional<HTTPProviderPayload> ProviderPayload::HTTP() const {
  if (PayloadType != kHTTPPayload) return std::nullopt;
  return HTTPProviderPayload{PayloadType, Artifacts.value_or(std::vector<HTTPArtifact>{})};
}

Error SizeBudget::validate() const {
  // The download size may be absent, and is then not checked; the other four sizes default to 0
  // and are always checked.
  if (DownloadBytes && !size(*DownloadBytes)) return invalid("download budget is out of range");
  for (std::int64_t v : {InstalledBytes, RuntimeCopyBytes, TemporaryPeakBytes, ProtectedDataReserveBytes}) {
    if (!size(v)) return invalid("size budget is out of range");
  }
  return {};
}

// Meant to run after both halves have passed their own validate, since it compares the lists as
// they stand.
Error GameReleaseV1::validateIdentityPayloadAgreement() const {
  const bool steam_identity = UpstreamIdentity.IdentityType == kSteamIdentity;
  const bool steam_payload = ProviderPayload.PayloadType == kSteamPayload;
  // Two unknown types also agree at this point, both being non-Steam; the discriminator checks
  // further down catch them.
  if (steam_identity != steam_payload) return invalid("upstream identity and provider payload disagree on channel");
  if (steam_identity) {
    const distribution::UpstreamIdentity& i = UpstreamIdentity;
    const distribution::ProviderPayload& p = ProviderPayload;
    // TargetOS has no counterpart in the payload, so it is not compared.
    if (i.AppID != p.AppID || i.Branch != p.Branch || i.BuildID != p.BuildID || !sha(p.AppInfoSHA256)) {
      return invalid("Steam identity and payload restate different facts");
    }
    // Vector equality is enough because both lists are already in strict order.
    if (i.Depots.value_or(std::vector<SteamDepotReference>{}) !=
        p.DepotManifests.value_or(std::vector<SteamDepotReference>{})) {
      return invalid("Steam depot sets disagree between identity and payload");
    }
    return {};
  }
  if (UpstreamIdentity.IdentityType != kHTTPIdentity) return invalid("upstream identity discriminator is unknown");
  if (ProviderPayload.PayloadType != kHTTPPayload) return invalid("provider payload discriminator is unknown");
  std::vector<std::string> digests;
  for (const HTTPArtifact& a : ProviderPayload.Artifacts.value_or(std::vector<HTTPArtifact>{})) {
    digests.push_back(a.SHA256);
  }
  // Artifacts may come in any order while the identity's digests are ascending, so sort before
  // comparing: payload digests 2, 1 become 1, 2. Two artifacts with one digest give 2, 2, which no
  // strictly ascending list can equal.
  std::sort(digests.begin(), digests.end());
  if (digests != UpstreamIdentity.ArtifactDigests.value_or(std::vector<std::string>{})) {
    return invalid("HTTP artifact digests disagree between identity and payload");
  }
  return {};
}

Error GameReleaseV1::validate() const {
  if (!Matches(Pattern::UUIDv7, ReleaseID)) return invalid("release identity is not a UUIDv7");
  if (!Matches(Pattern::GameID, GameID)) return invalid("game identity is invalid");
  if (!Matches(Pattern::OfficialSourceID, SourceID) || SourceRevision < 1) return invalid("source binding is invalid");
  if (!Matches(Pattern::PlatformID, PlatformID)) return invalid("platform identity is invalid");
  if (!chars(UpstreamVersion, 1, 128)) return invalid("upstream version display is invalid");
  if (ReleaseSequence < 1) return invalid("release sequence is not positive");
  // The parsed times are dropped; these two lines check the form alone and do not compare the
  // times with each other.
  if (!parseUTCSecond(UpstreamPublishedAt)) return invalid("upstream published time is invalid");
  if (!parseUTCSecond(ObservedAt)) return invalid("observed time is invalid");
  if (!Matches(Pattern::SigningKeyID, SigningKeyID)) return invalid("signing key identity is invalid");
  // Checks the encoding of the signature, not whether it matches.
  if (!SignatureBytes(Signature)) return invalid("signature encoding is invalid");
  QB_CHECK(UpstreamIdentity.validate());
  QB_CHECK(ProviderPayload.validate());
  QB_CHECK(validateIdentityPayloadAgreement());
  if (RuntimePackages.size() > 8) return invalid("runtime packages exceed the bound");
  for (const RuntimePackageReference& r : RuntimePackages) {
    if (!sha(r.PackageID) || !chars(r.Version, 1, 64) || !size(r.SizeBytes) || !size(r.ExpandedSizeBytes)) {
      return invalid("runtime package reference is invalid");
    }
  }
  // Inside this class the name means the member, which hides the type; hence the namespace prefix
  // in the field declarations.
  QB_CHECK(SizeBudget.validate());
  if (!Matches(Pattern::StableID, CompatibilityProfileID) || !sha(LicenseRevision)) {
    return invalid("compatibility or license binding is invalid");
  }
  return {};
}

Result<SignedRecord<GameReleaseV1>> DecodeGameRelease(std::string_view wire) {
  SignedRecord<GameReleaseV1> out;
  QB_CHECK(decodeClosedJSON(wire, kWireLimit, out.Record));
  QB_CHECK(out.Record.validate());
  // Comes last, so a record that breaks a rule yields no signed object. The signature is still
  // unverified when this function returns.
  out.Signed = QB_TRY(signedObject(wire, kReleaseTag));
  return out;
}

// The member pointer tells the shared check which field holds the signing time. A failed decode is
// passed in as it is, as a Result.
Result<SignedRecord<GameReleaseV1>> VerifyGameRelease(std::string_view wire, const Keyring* keyring, Time now) {
  return verifyDecoded(DecodeGameRelease(wire), &GameReleaseV1::ObservedAt, keyring, now);
}

}  // namespace qb::gamehost::distribution
