/*
 * Decodes source policies, checks them against their rules and verifies their signatures.
 * DecodeSourcePolicy binds the wire to a record, lets SourcePolicyV2::validate judge it and then
 * derives the signed forms; VerifySourcePolicy adds the time and signature checks. The validate
 * methods call one another from the policy downwards, passing the policy's platform ids to the
 * parts that must agree with them, and stop at the first failure. Their order matters, since some
 * later checks read optional members or rely on distinct ids that earlier checks have established.
 */
#include "gamehost/adapter/distribution/source_policy.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/encoding/ascii.h"
#include "base/strings/strings.h"
#include "gamehost/adapter/distribution/validators.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::distribution {

namespace {

constexpr std::size_t kWireLimit = 65536;
// Part of the signed bytes, so changing this text makes every signature made under it fail.
constexpr std::string_view kSourcePolicyTag = "quillbrook/game-source-policy/v2";
// Up to this bound every integer has an exact double representation, so readers that keep JSON
// numbers as doubles see the same value.
constexpr std::int64_t kMaxExactInteger = 9007199254740991;  // 2^53 - 1
constexpr std::string_view kManagedProfile = "MANAGED_FILENAME_CATALOG_V1";
constexpr std::string_view kOfficialCatalogProfile = "OFFICIAL_FILENAME_CATALOG_V1";
constexpr std::string_view kMojangProfile = "MOJANG_VERSION_MANIFEST_V1";

Error invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalid, detail); }

// Both ends are included.
bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// A list that may hold no two equal entries is judged as a whole (count and
// duplicates) before its members, so a duplicate is a set error even when
// the entries are malformed.
template <class T>
bool distinctWithin(const std::vector<T>& list, std::size_t lo, std::size_t hi) {
  // Counting first means the set is built only from a list of bounded length.
  if (list.size() < lo || list.size() > hi) return false;
  std::set<T> seen(list.begin(), list.end());
  return seen.size() == list.size();
}

// True for an empty list, so callers that need an entry check the count with distinctWithin first.
bool allMatch(const std::vector<std::string>& list, Pattern pattern) {
  return std::all_of(list.begin(), list.end(), [&](const std::string& s) { return Matches(pattern, s); });
}

bool allCertificateURLs(const std::vector<std::string>& list) {
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return validHTTPSCertificateURL(s); });
}

bool isOfficialHTTPProfile(std::string_view profile) {
  return profile == kMojangProfile || profile == kOfficialCatalogProfile || profile == kManagedProfile;
}

bool usesFilenameCatalog(std::string_view profile) {
  return profile == kOfficialCatalogProfile || profile == kManagedProfile;
}

// The caller passes the same seen set for each mirror of a catalog. A pair of platform and file
// name may occur once, while the same file name may serve two different platforms. The platform is
// tested before the pair is entered.
Error validateCatalogMirror(const FilenameCatalogArtifactMirror& m, const FilenameCatalogConfig& catalog,
                            const std::vector<std::string>& platformIDs,
                            std::set<std::pair<std::string, std::string>>& seen) {
  const bool ok = strings::Contains(platformIDs, m.PlatformID) && seen.emplace(m.PlatformID, m.Filename).second &&
                  Matches(Pattern::Filename, m.Filename) && m.Filename.starts_with(catalog.FilenamePrefix) &&
                  m.Filename.ends_with(".zip") && validHTTPSCertificateURL(m.URL) &&
                  Matches(Pattern::SHA256Hex, m.SHA256) && inRange(m.SizeBytes, 1, kMaxExactInteger);
  return ok ? Error() : invalid("filename catalog mirror declaration is invalid");
}

}  // namespace

// Checks the catalog against the policy's platforms, whose ids must already be distinct.
// MirrorBaseURL is not judged here; validateManagedCatalog decides whether it may be set and what
// it must look like.
Error FilenameCatalogConfig::validate(const std::vector<std::string>& platformIDs) const {
  if (!Matches(Pattern::GameID, GameID) || !inRange(CatalogIndex, 0, 31) ||
      !Matches(Pattern::Filename, FilenamePrefix) || FilenamePrefix.size() > 128 ||
      VersionEncoding != "COMPACT_FOUR_PART_V1" || !validHTTPSCertificateURL(DownloadBaseURL)) {
    return invalid("filename catalog configuration is invalid");
  }
  // Equal sizes here and a successful lookup of each platform below together mean that the maps
  // cover exactly the policy's platforms. For platforms a and b, a map with a, b and c fails on
  // size, and one with a and c fails when b is looked up.
  if (PlatformSubdirectories.size() != platformIDs.size() || PlatformExecutables.size() != platformIDs.size() ||
      (ArtifactMirrors && ArtifactMirrors->size() > 32)) {
    return invalid("filename catalog configuration is invalid");
  }
  for (const std::string& platform : platformIDs) {
    auto subdirectory = PlatformSubdirectories.find(platform);
    auto executables = PlatformExecutables.find(platform);
    // The two end checks must stay in front, because the iterators are dereferenced right after
    // them. An executable list may be empty but the platform's entry may not be missing.
    if (subdirectory == PlatformSubdirectories.end() || executables == PlatformExecutables.end() ||
        !safeRelativePath(subdirectory->second) || !distinctWithin(executables->second, 0, 16)) {
      return invalid("filename catalog platform declaration is invalid");
    }
    for (const std::string& executable : executables->second) {
      if (!safeRelativePath(executable)) return invalid("filename catalog executable is unsafe");
    }
  }
  if (ArtifactMirrors) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const FilenameCatalogArtifactMirror& m : *ArtifactMirrors) {
      QB_CHECK(validateCatalogMirror(m, *this, platformIDs, seen));
    }
  }
  return {};
}

// Provider selects which group of fields must be filled, and the fields of the other group must be
// absent or empty. A config therefore cannot carry settings that its provider would leave unread.
Error ProviderConfig::validate(const std::vector<std::string>& platformIDs) const {
  if (Provider == "STEAMCMD") {
    // AllowedDepots is tested for presence before it is dereferenced, and the depot check below
    // relies on that too.
    if (!validUint32Decimal(AppID) || Branch != "public" || LoginMode != "ANONYMOUS" ||
        (TargetOS != hostplatform::kTargetOSWindows && TargetOS != hostplatform::kTargetOSLinux) ||
        !Matches(Pattern::SHA256Hex, ToolPackageID) || !AllowedDepots || !distinctWithin(*AllowedDepots, 1, 64)) {
      return invalid("SteamCMD provider config is invalid");
    }
    if (!std::all_of(AllowedDepots->begin(), AllowedDepots->end(),
                     [](const std::string& d) { return validUint32Decimal(d); })) {
      return invalid("SteamCMD depot identity is invalid");
    }
    // The game binding is optional: an empty GameID passes, a filled one must match the pattern.
    if (!GameID.empty() && !Matches(Pattern::GameID, GameID)) return invalid("SteamCMD game binding is invalid");
    if (FilenameCatalog || MetadataSourceAllowlist || ArtifactSourceAllowlist || !CatalogURL.empty() ||
        !StableReleaseType.empty()) {
      return invalid("SteamCMD provider config carries HTTP fields");
    }
  } else if (Provider == "OFFICIAL_HTTP") {
    // Runs before the general HTTP checks, so a fault in the catalog is reported with its own
    // message even when other fields are wrong as well.
    if (FilenameCatalog) QB_CHECK(FilenameCatalog->validate(platformIDs));
    if (!validHTTPSCertificateURL(CatalogURL) || !MetadataSourceAllowlist ||
        !distinctWithin(*MetadataSourceAllowlist, 1, 8) || !ArtifactSourceAllowlist ||
        !distinctWithin(*ArtifactSourceAllowlist, 1, 16) || StableReleaseType != "release") {
      return invalid("official HTTP provider config is invalid");
    }
    // Safe to dereference only because the condition above has returned for a missing list.
    if (!allCertificateURLs(*MetadataSourceAllowlist) || !allCertificateURLs(*ArtifactSourceAllowlist)) {
      return invalid("official HTTP source allowlist entry is invalid");
    }
    if (!AppID.empty() || !GameID.empty() || !Branch.empty() || !LoginMode.empty() || !TargetOS.empty() ||
        !ToolPackageID.empty() || AllowedDepots) {
      return invalid("official HTTP provider config carries SteamCMD fields");
    }
  } else {
    return invalid("provider config discriminator is unknown");
  }
  if (platformIDs.empty()) return invalid("provider config lacks platform scope");
  return {};
}

// Gives the fields that belong to SteamCMD, or nothing for another provider. A missing depot list
// becomes an empty one, which validate would have refused, so callers that need at least one depot
// must validate first.
std::optional<SteamcmdProviderConfig> ProviderConfig::Steam() const {
  if (Provider != "STEAMCMD") return std::nullopt;
  return SteamcmdProviderConfig{AppID,    GameID,        Branch, LoginMode,
                                TargetOS, ToolPackageID, AllowedDepots.value_or(std::vector<std::string>{})};
}

// The HTTP counterpart of Steam: missing allowlists come out empty here, although validate
// requires both to have entries. FilenameCatalog stays optional, since not every HTTP profile uses
// one.
std::optional<OfficialHTTPProviderConfig> ProviderConfig::HTTP() const {
  if (Provider != "OFFICIAL_HTTP") return std::nullopt;
  return OfficialHTTPProviderConfig{CatalogURL, MetadataSourceAllowlist.value_or(std::vector<std::string>{}),
                                    ArtifactSourceAllowlist.value_or(std::vector<std::string>{}),
                                    StableReleaseType, FilenameCatalog};
}

// Kind splits declarations into two shapes. A system dependency names a detector and a help page,
// a managed one names a tool and a version range, and each refuses the other's fields.
// DependencyID is left to the policy, which also has to compare it with its siblings.
Error DependencyDeclaration::validate() const {
  if (!distinctWithin(Platforms, 1, 32)) return invalid("dependency platform set is invalid");
  if (!allMatch(Platforms, Pattern::PlatformID)) return invalid("dependency platform identity is invalid");
  if (Kind == "SYSTEM") {
    if ((Detector != "WINDOWS_VC_RUNTIME" && Detector != "LINUX_OS_RELEASE") ||
        !validHTTPSCertificateURL(OfficialHelpURL) || !ToolID.empty() || AllowedVersionRange) {
      return invalid("system dependency declaration is invalid");
    }
    return {};
  }
  if (Kind == "MANAGED_TOOL" || Kind == "MANAGED_RUNTIME") {
    if (!Matches(Pattern::StableID, ToolID) || !AllowedVersionRange ||
        !validVersionRange(AllowedVersionRange->Minimum, AllowedVersionRange->MaximumExclusive) ||
        !Detector.empty() || !OfficialHelpURL.empty()) {
      return invalid("managed dependency declaration is invalid");
    }
    return {};
  }
  return invalid("dependency kind is unknown");
}

Error CompatibilityPolicy::validate() const {
  if (!Matches(Pattern::StableID, ProfileID)) return invalid("compatibility profile identity is invalid");
  if (!distinctWithin(SupportedPlatformIDs, 1, 32)) return invalid("supported platform set is invalid");
  if (!allMatch(SupportedPlatformIDs, Pattern::PlatformID)) return invalid("supported platform identity is invalid");
  if (ReleaseKind != "STABLE") return invalid("release kind is not STABLE");
  // An empty list is accepted and means that the range check below has nothing to test.
  if (!AllowedJavaMajors.empty() && !distinctWithin(AllowedJavaMajors, 0, 8)) {
    return invalid("allowed Java majors are invalid");
  }
  if (!std::all_of(AllowedJavaMajors.begin(), AllowedJavaMajors.end(),
                   [](std::int64_t major) { return inRange(major, 1, 32767); })) {
    return invalid("allowed Java major is out of range");
  }
  // The list must be present even when it is empty, because SourcePolicyV2::validate dereferences
  // it after this method succeeds.
  if (!RequiredArtifactIDs || !distinctWithin(*RequiredArtifactIDs, 0, 16)) {
    return invalid("required artifact set is invalid");
  }
  if (!allMatch(*RequiredArtifactIDs, Pattern::StableID)) return invalid("required artifact identity is invalid");
  if (!distinctWithin(RequiredEntrypoints, 1, 16)) return invalid("required entrypoint set is invalid");
  if (!std::all_of(RequiredEntrypoints.begin(), RequiredEntrypoints.end(),
                   [](const std::string& p) { return safeRelativePath(p); })) {
    return invalid("required entrypoint is not a safe relative path");
  }
  // A missing budget and a budget of 0 both pass here; validateManagedCatalog asks for more and
  // wants a positive one.
  if (MaxDownloadBytes && !inRange(*MaxDownloadBytes, 0, kMaxExactInteger)) {
    return invalid("download budget is out of range");
  }
  if (!inRange(MaxExpandedBytes, 1, kMaxExactInteger) || !inRange(MaxFileCount, 1, kMaxExactInteger)) {
    return invalid("expansion bounds are out of range");
  }
  return {};
}

Error SourcePolicyV2::validate() const {
  if (SchemaVersion != 2) return invalid("schema version is not 2");
  if (!Matches(Pattern::OfficialSourceID, SourceID)) return invalid("source identity is invalid");
  if (Revision < 1) return invalid("revision is not positive");
  if (!Matches(Pattern::SigningKeyID, SigningKeyID)) return invalid("signing key identity is invalid");
  // Tests only the encoding of the signature. Whether it matches the content is settled by
  // verifyDecoded, after this method has passed.
  if (!SignatureBytes(Signature)) return invalid("signature encoding is invalid");
  if (!parseUTCSecond(IssuedAt)) return invalid("issued_at is not a UTC second timestamp");
  if (Provider != "STEAMCMD" && Provider != "OFFICIAL_HTTP") return invalid("provider is unknown");
  if (Provider == "STEAMCMD" && DiscoveryProfile != "STEAM_APP_INFO_V1") {
    return invalid("SteamCMD source must use the Steam app-info profile");
  }
  if (Provider == "OFFICIAL_HTTP") {
    if (!isOfficialHTTPProfile(DiscoveryProfile)) return invalid("official HTTP discovery profile is unknown");
    // Compares two booleans, so it fails both ways: a catalog under the Mojang profile is refused,
    // and so is a filename catalog profile without a catalog.
    if (ProviderConfig.FilenameCatalog.has_value() != usesFilenameCatalog(DiscoveryProfile)) {
      return invalid("HTTP discovery profile and catalog config disagree");
    }
  }
  // Has to precede the provider check, whose comparison of map sizes with the number of platforms
  // holds only for distinct ids.
  if (!distinctWithin(PlatformIDs, 1, 32)) return invalid("platform set is invalid");
  if (!allMatch(PlatformIDs, Pattern::PlatformID)) return invalid("platform identity is invalid");
  QB_CHECK(ProviderConfig.validate(PlatformIDs));
  QB_CHECK(validateManagedCatalog());
  if (DependencyPolicy.size() > 8) return invalid("dependency policy exceeds the bound");
  std::set<std::string> dependencies;
  for (const DependencyDeclaration& d : DependencyPolicy) {
    // insert reports false for an id already in the set, so a second declaration with the same id
    // is refused even if the rest of it differs.
    if (!dependencies.insert(d.DependencyID).second || !Matches(Pattern::StableID, d.DependencyID)) {
      return invalid("dependency identity is invalid");
    }
    QB_CHECK(d.validate());
  }
  QB_CHECK(CompatibilityPolicy.validate());
  // Must follow CompatibilityPolicy.validate, which guarantees that the list is present. SteamCMD
  // needs it empty and official HTTP needs at least one entry: for HTTP the left side is false, so
  // an empty list makes the sides differ.
  if ((Provider == "STEAMCMD") != CompatibilityPolicy.RequiredArtifactIDs->empty()) {
    return invalid("artifact requirements do not match provider");
  }
  if (LicenseDocuments.size() > 8) return invalid("license documents exceed the bound");
  std::set<std::string> licenses;
  for (const LicenseDocument& l : LicenseDocuments) {
    if (!licenses.insert(l.LicenseID).second || !Matches(Pattern::StableID, l.LicenseID)) {
      return invalid("license identity is invalid");
    }
    // The title length is counted in bytes, so a title in a non-Latin script reaches 128 with
    // fewer characters. The revision must be a SHA-256 in hex, not a version number.
    if (!Matches(Pattern::SHA256Hex, l.Revision) || l.Title.empty() || l.Title.size() > 128 ||
        !validHTTPSCertificateURL(l.OfficialURL)) {
      return invalid("license document is invalid");
    }
  }
  return {};
}

bool SourcePolicyV2::IsManagedMirror() const {
  return Provider == "OFFICIAL_HTTP" && DiscoveryProfile == kManagedProfile;
}

// Takes the game and the environment out of a mirror root. A path of "/downloads/games/g1/testing"
// yields the pair g1 and testing, provided g1 matches the game id pattern and the host is not the
// production one.
Result<std::pair<std::string, std::string>> ManagedMirrorScope(std::string_view address) {
  const Error badURL = invalid("managed mirror URL is invalid");
  // Segments are compared as raw text below, so percent escapes and backslashes, which could spell
  // the same path in another way, are refused at the start.
  if (address.find_first_of("\\% \t\r\n") != std::string_view::npos) return Fail(badURL);
  constexpr std::string_view kScheme = "https://";
  if (address.size() < kScheme.size() || !encoding::EqualFoldASCII(address.substr(0, kScheme.size()), kScheme)) {
    return Fail(badURL);
  }
  std::string_view rest = address.substr(kScheme.size());
  // Without a slash, find returns npos and min turns it into the full length. The host is then all
  // of the rest and the path is empty, which the namespace check refuses.
  const std::size_t authorityEnd = std::min(rest.find('/'), rest.size());
  const std::string_view host = rest.substr(0, authorityEnd);
  const std::string_view path = rest.substr(authorityEnd);
  // User information, a port, a query (even a bare "?") and a fragment are
  // all refused; so is a host that is not already lower case.
  if (host.empty() || host.find_first_of("@:?#") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos ||
      std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return Fail(badURL);
  }
  if (!path.starts_with('/')) return Fail(invalid("managed mirror path namespace is invalid"));
  std::vector<std::string_view> segments;
  // Empty segments are kept, so a trailing slash produces a fifth, empty segment and fails the
  // count of four. A doubled slash fails in the same way.
  for (std::string_view p = path.substr(1);;) {
    const std::size_t slash = p.find('/');
    segments.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (segments.size() != 4 || segments[0] != "downloads" || segments[1] != "games") {
    return Fail(invalid("managed mirror path namespace is invalid"));
  }
  if (!Matches(Pattern::GameID, segments[2]) || (segments[3] != "production" && segments[3] != "testing")) {
    return Fail(invalid("managed mirror game or environment is invalid"));
  }
  // The rule works in one direction: a testing root may not use the production host, but a
  // production root on another host is accepted.
  if (segments[3] == "testing" && host == productionDownloadMirrorHost) {
    return Fail(invalid("testing mirror uses production host"));
  }
  // The segments are views into address; the pair holds its own strings and so outlives the
  // caller's text.
  return std::pair<std::string, std::string>(segments[2], segments[3]);
}

// Returns game, environment and mirror root, in that order. The game in the root's path must equal
// the catalog's GameID, so a policy for one game cannot point at the folder of another.
Result<std::tuple<std::string, std::string, std::string>> SourcePolicyV2::ManagedMirrorIdentity() const {
  const std::optional<FilenameCatalogConfig>& catalog = ProviderConfig.FilenameCatalog;
  if (!IsManagedMirror() || !catalog) return Fail(invalid("source policy is not a managed HTTP mirror"));
  auto [game, environment] = QB_TRY(ManagedMirrorScope(catalog->MirrorBaseURL));
  // game is moved from in the return below, so this comparison has to come first.
  if (game != catalog->GameID) return Fail(invalid("managed mirror root game does not match source game_id"));
  return std::tuple<std::string, std::string, std::string>(std::move(game), std::move(environment),
                                                           catalog->MirrorBaseURL);
}

Error SourcePolicyV2::validateManagedCatalog() const {
  const std::optional<FilenameCatalogConfig>& catalog = ProviderConfig.FilenameCatalog;
  if (DiscoveryProfile != kManagedProfile) {
    // Other profiles may have a catalog, but not a mirror root, which would have no effect on
    // them.
    if (catalog && !catalog->MirrorBaseURL.empty()) return invalid("unmanaged catalog carries mirror root");
    return {};
  }
  // True only for a list that is present and holds exactly this one value.
  const auto single = [](const std::optional<std::vector<std::string>>& list, std::string_view value) {
    return list && list->size() == 1 && list->front() == value;
  };
  // Runs before CompatibilityPolicy.validate, so it tests the optional members for presence
  // itself. The catalog test must stay ahead of the terms that dereference it. Both allowlists are
  // pinned to one address each: metadata to the catalog's own URL, artifacts to the mirror root.
  const bool ok = Provider == "OFFICIAL_HTTP" && catalog && !catalog->ArtifactMirrors &&
                  single(ProviderConfig.MetadataSourceAllowlist, ProviderConfig.CatalogURL) &&
                  single(ProviderConfig.ArtifactSourceAllowlist, catalog->MirrorBaseURL) &&
                  CompatibilityPolicy.RequiredArtifactIDs && CompatibilityPolicy.RequiredArtifactIDs->size() == 1 &&
                  CompatibilityPolicy.MaxDownloadBytes && *CompatibilityPolicy.MaxDownloadBytes > 0;
  if (!ok) return invalid("managed HTTP mirror source policy is invalid");
  // Only the success or the error is used here; callers that need the values ask
  // ManagedMirrorIdentity again.
  auto identity = ManagedMirrorIdentity();
  return identity ? Error() : identity.error();
}

Result<SignedRecord<SourcePolicyV2>> DecodeSourcePolicy(std::string_view wire) {
  SignedRecord<SourcePolicyV2> out;
  // The closed decoding must come before signedObject, which reads the wire again without looking
  // for repeated names. Validation sits between them, so no canonical forms are computed for a
  // policy that breaks its rules.
  QB_CHECK(decodeClosedJSON(wire, kWireLimit, out.Record));
  QB_CHECK(out.Record.validate());
  out.Signed = QB_TRY(signedObject(wire, kSourcePolicyTag));
  return out;
}

// A failed decoding or validation is returned unchanged by verifyDecoded, so callers can tell
// ErrInvalid for a bad policy from ErrUntrusted for a bad signature, key or time.
Result<SignedRecord<SourcePolicyV2>> VerifySourcePolicy(std::string_view wire, const Keyring* keyring, Time now) {
  return verifyDecoded(DecodeSourcePolicy(wire), &SourcePolicyV2::IssuedAt, keyring, now);
}

}  // namespace qb::gamehost::distribution
