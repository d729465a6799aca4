// Capabilities, capability declarations, platforms and legacy artifacts.
#include <set>

#include "gamehost/adapter/compatibility.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/validation_primitives.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::adapter {

namespace {

// Exact comparison with thirteen upper-case names, so tokens must already be normalised.
// validateCapabilityDeclarations uses the same number as its upper limit, since there is at most
// one declaration for each name; a new name here needs that limit raised.
bool productCapability(std::string_view t) {
  return oneOf(t, {"PLAYER_COUNT", "CONFIGURATION", "MODS", "PLAYER_LIST", "PLAYER_KICK", "PLAYER_BAN",
                   "PLAYER_WHITELIST", "BACKUP", "RESTORE", "GAME_UPDATE", "ADAPTER_UPDATE", "MOD_UPDATE",
                   "PUBLIC_REACHABILITY"});
}

}  // namespace

// Holds the same eleven names as kNodePrimitiveCapabilities, in a separate list. A name added to
// only one of them would be advertised but refused in manifests, or the reverse. Whether
// distribution is ready plays no part here.
bool primitiveCapabilityKnown(std::string_view t) {
  return oneOf(t, {"DISTRIBUTION_V1", "ARCHIVE_V1", "CONFIG_RENDER_V1", "PROCESS_V1", "HEALTH_QUERY_V1", "SAVE_V1",
                   "MOD_V1", "PLAYER_ACTION_V1", "DISTRIBUTION_V2", "PROCESS_V2", "CONFIG_RENDER_V2"});
}

// A manifest may offer no product capability at all, but it must require at least one primitive.
Error validateCapabilities(const std::vector<Capability>& product, const std::vector<PrimitiveCapability>& primitive) {
  std::set<std::string_view> seen;
  for (const Capability& c : product) {
    // insert reports false for a token already in the set, which makes this one test cover both
    // unknown and repeated values.
    if (!productCapability(c.Token) || !seen.insert(c.Token).second) {
      return invalid("product capabilities contain an unknown or duplicate value");
    }
  }
  if (primitive.empty()) return invalid("required primitive capabilities are empty");
  seen.clear();
  for (const PrimitiveCapability& c : primitive) {
    // Because tokens are normalised as they are decoded, "save-v1" and "SAVE_V1" in one manifest
    // count as duplicates.
    if (!primitiveCapabilityKnown(c.Token) || !seen.insert(c.Token).second) {
      return invalid("primitive capabilities contain an unknown or duplicate value");
    }
  }
  return {};
}

// Matches declarations to the offered capabilities one to one, then checks the form of each
// declaration's evidence, signature and revocation fields. The signature text is only matched
// against a pattern here, not verified cryptographically.
Error validateCapabilityDeclarations(std::int64_t minor, const std::vector<Capability>& product,
                                     const std::vector<CapabilityDeclaration>& declarations) {
  if (declarations.size() > 13) return invalid("capability declaration count exceeds the schema limit");
  if (minor > 0 && declarations.size() != product.size()) {
    return invalid("protocol minor one requires exactly one declaration for every capability");
  }
  // At minor 0 declarations are optional, but only as a whole: an empty list passes, while a
  // partial one goes on to the coverage check at the end.
  if (minor == 0 && declarations.empty()) return {};
  std::set<std::string_view> offered;
  for (const Capability& c : product) offered.insert(c.Token);
  std::set<std::string_view> declared;
  for (const CapabilityDeclaration& d : declarations) {
    // Each declaration must name an offered capability and may do so once. Together with equal
    // counts this proves full coverage without a second search.
    if (!offered.contains(d.Capability.Token) || !declared.insert(d.Capability.Token).second) {
      return invalid("capability declaration is extra or duplicated");
    }
    const CapabilityOfficialEvidence& e = d.OfficialEvidence;
    if (!matches(Pattern::uuidPattern, e.EvidenceID) || !safeOfficialSourceID(e.OfficialSourceID) ||
        !matches(Pattern::sha256Pattern, e.ContentSHA256) || !validUTCTimestamp(e.ObservedAt)) {
      return invalid("capability official evidence is invalid");
    }
    const CapabilitySignature& s = d.Signature;
    if (s.Algorithm != "ED25519" || s.SigningKeyID.empty() || s.SigningKeyID.size() > 128 ||
        !matches(Pattern::base64URLSignaturePattern, s.Signature)) {
      return invalid("capability signature declaration is invalid");
    }
    const CapabilityRevocation& r = d.Revocation;
    if (r.RegistryRevision <= 0 || !validUTCTimestamp(r.CheckedAt)) return invalid("capability revocation gate is invalid");
    // A declaration marked REVOKED still passes when its times are consistent, so acceptance here
    // does not mean that the capability is active.
    if (r.Status == "ACTIVE") {
      if (!r.RevokedAt.empty()) return invalid("active capability cannot carry a revocation time");
    } else if (r.Status == "REVOKED") {
      // The revocation time is validated before it is compared, and it may equal the check time:
      // revoked at 10:00 and checked at 10:00 passes, revoked at 10:01 does not.
      if (!validUTCTimestamp(r.RevokedAt) || timestampAfter(r.RevokedAt, r.CheckedAt)) {
        return invalid("revoked capability has an invalid revocation time");
      }
    } else {
      return invalid("capability revocation status is unknown");
    }
  }
  // Matters at minor 0, where the counts were not compared earlier: three capabilities with two
  // valid declarations get this far and are refused here.
  if (declared.size() != product.size()) return invalid("capability declaration coverage is incomplete");
  return {};
}

// The returned map points at the elements of platforms, so that vector must outlive the map and
// must not be resized or moved from element by element meanwhile.
Result<PlatformsByID> validatePlatforms(const std::vector<Platform>& platforms, const Locales& locales) {
  if (platforms.empty() || platforms.size() > 32) return Fail(invalid("platform count is outside the schema limit"));
  PlatformsByID out;
  // Looked up once for all platforms. If the reference locale is absent, the first platform that
  // passes the other checks fails as not localized.
  auto reference = locales.find(std::string(referenceLocale));
  for (const Platform& p : platforms) {
    if (!matches(Pattern::gameIDPattern, p.PlatformID) || p.Architecture != "AMD64" ||
        !oneOf(p.OSFamily, {hostplatform::kOSFamilyWindowsDesktop, hostplatform::kOSFamilyWindowsServer,
                            hostplatform::kOSFamilyUbuntu}) || p.OSRelease.empty() ||
        p.OSRelease.size() > 64 || !matches(Pattern::localeKeyPattern, p.DisplayKey) ||
        !oneOf(p.Availability, {"AVAILABLE", "UNAVAILABLE", "UNVERIFIED"})) {
      return Fail(invalid("platform declaration is invalid"));
    }
    // A comma marks a set of releases, which only the Ubuntu family may use. A single release
    // without a comma skips this check for every family.
    if (p.OSRelease.find(',') != std::string::npos &&
        (p.OSFamily != hostplatform::kOSFamilyUbuntu || !ValidUbuntuReleaseSet(p.OSRelease))) {
      return Fail(invalid("platform release set is invalid"));
    }
    if (p.Availability == "AVAILABLE") {
      if (!p.UnavailableReasonKey.empty()) return Fail(invalid("available platform carries an unavailable reason"));
    } else if (!matches(Pattern::localeKeyPattern, p.UnavailableReasonKey)) {
      return Fail(invalid("unavailable platform lacks a safe reason key"));
    }
    if (out.contains(p.PlatformID)) return Fail(invalid("platform identifiers are duplicated"));
    // The reason key may be empty only for an available platform, as checked above, so the empty
    // case needs no localized text.
    bool localized = reference != locales.end() && reference->second.Entries.contains(p.DisplayKey) &&
                     (p.UnavailableReasonKey.empty() || reference->second.Entries.contains(p.UnavailableReasonKey));
    if (!localized) return Fail(invalid("platform references a missing localized string"));
    out.emplace(p.PlatformID, &p);
  }
  return out;
}

// Needs the map from validatePlatforms, so platforms are validated first. The result likewise
// points into artifacts and is usable only while those elements stay in place.
Result<ArtifactsByID> validateArtifacts(const std::vector<DistributionArtifact>& artifacts,
                                        const PlatformsByID& platforms) {
  if (artifacts.empty() || artifacts.size() > 32) {
    return Fail(invalid("distribution artifact count is outside the schema limit"));
  }
  ArtifactsByID out;
  for (const DistributionArtifact& a : artifacts) {
    const ArtifactIntegrity& i = a.Integrity;
    // Sizes run from 1 byte to 2^40 bytes inclusive, that is 1,099,511,627,776.
    if (!matches(Pattern::asciiIdentifierPattern, a.DistributionArtifactID) ||
        !safeOfficialSourceID(a.OfficialSourceID) || !matches(Pattern::artifactReferencePattern, a.ArtifactReference) ||
        looksLikeURL(a.ArtifactReference) || a.PlatformIDs.empty() || a.PlatformIDs.size() > 32 || i.SizeBytes < 1 ||
        i.SizeBytes > (std::int64_t{1} << 40) || !matches(Pattern::sha256Pattern, i.SHA256) ||
        i.PublisherSignaturePolicy != "REQUIRED" || !matches(Pattern::asciiIdentifierPattern, i.PublisherKeyReference)) {
      return Fail(invalid("distribution artifact declaration is invalid"));
    }
    if (out.contains(a.DistributionArtifactID)) return Fail(invalid("distribution artifact identifiers are duplicated"));
    // A new set for each artifact: two artifacts may serve the same platform, but one artifact may
    // not list it twice.
    std::set<std::string_view> seen;
    for (const std::string& id : a.PlatformIDs) {
      if (!platforms.contains(id) || !seen.insert(id).second) {
        return Fail(invalid("distribution artifact references an unknown or duplicate platform"));
      }
    }
    out.emplace(a.DistributionArtifactID, &a);
  }
  return out;
}

}  // namespace qb::gamehost::adapter
