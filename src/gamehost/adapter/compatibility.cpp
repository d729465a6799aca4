/*
 * Decides whether a node may load a manifest and which of the manifest's platforms it counts as.
 * checkCompatibility runs its checks in a fixed order and returns at the first failure, so that
 * order decides which message a caller sees. Create, configure and start go through the full list,
 * while the other purposes need only the protocol version, plus the stop recipe's capabilities for
 * a stop. Platform choice goes through firstMatch and platformReleaseMatches, and versions are
 * compared as the three numbers parseVersion yields. Nothing here keeps state between calls.
 */
#include "gamehost/adapter/compatibility.h"

#include <charconv>
#include <vector>

#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::adapter {

namespace {

using hostplatform::kOSFamilyUbuntu;
using hostplatform::kOSFamilyWindowsDesktop;

// The first node version that reads Ubuntu release sets.
constexpr std::array<std::uint32_t, 3> kReleaseSetNodeVersion = {0, 1, 8};

// Keeps empty parts, so "22.04," gives "22.04" and "" and an empty text gives one empty part; the
// callers rely on this to reject stray separators. The parts are views into text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The comma alone makes a release a set, valid or not. A malformed set is therefore refused as a
// set instead of being compared as a plain release.
bool isReleaseSet(const Platform& platform) {
  return platform.OSFamily == kOSFamilyUbuntu && platform.OSRelease.find(',') != std::string::npos;
}

// The first platform of the manifest's document order that this node's
// family, architecture and release fit.
const Platform* firstMatch(const Manifest& manifest, const NodeEnvironment& node) {
  for (const Platform& p : manifest.SupportedPlatforms) {
    if (p.OSFamily == node.OSFamily && p.Architecture == node.Architecture && platformReleaseMatches(p, node)) {
      return &p;
    }
  }
  return nullptr;
}

// The first token of required the node lacks, if any.
const PrimitiveCapability* firstMissing(const std::vector<PrimitiveCapability>& required,
                                        const NodeEnvironment& node) {
  for (const PrimitiveCapability& c : required) {
    if (!node.PrimitiveCapabilities.contains(c.Token)) return &c;
  }
  return nullptr;
}

}  // namespace

Result<Platform> checkCompatibility(LoadPurpose purpose, const Manifest& manifest, const NodeEnvironment& node) {
  const ProtocolVersion& want = manifest.AdapterProtocolVersion;
  // The major must be equal, while the node's minor may be higher than the manifest's: a node at
  // 1.19 takes a manifest for 1.0 but not one for 1.20.
  if (want.Major != node.AdapterProtocolVersion.Major || node.AdapterProtocolVersion.Minor < want.Minor) {
    return Fail(Errorf("%w: adapter protocol version is unsupported", ErrManifestCompatibility));
  }
  if (purpose == PurposeCreate || purpose == PurposeConfigure || purpose == PurposeStart) {
    const VersionRange& range = manifest.NodeVersionRange;
    if (!NodeVersionInRange(node.NodeVersion, range.Minimum, range.MaximumExclusive)) {
      return Fail(Errorf("%w: node version is outside the allowed range", ErrManifestCompatibility));
    }
    if (const PrimitiveCapability* missing = firstMissing(manifest.RequiredCapabilities, node)) {
      return Fail(Errorf("%w: node lacks primitive capability %s", ErrManifestCompatibility, missing->Token));
    }
    const Platform* match = firstMatch(manifest, node);
    if (match == nullptr) {
      return Fail(Errorf("%w: %w: no exact platform match", ErrManifestCompatibility, ErrManifestPlatform));
    }
    // firstMatch ignores the node's version, so a node too old for release sets still finds its
    // platform and gets this specific message rather than "no exact platform match".
    if (!PlatformReleaseSyntaxSupported(*match, node)) {
      return Fail(Errorf("%w: node lacks explicit release set support", ErrManifestCompatibility));
    }
    // Only the first match counts: a later entry never stands in for one
    // that has not passed its evidence validation.
    if (match->Availability != "AVAILABLE") {
      return Fail(Errorf("%w: %w: matching platform has not passed evidence validation", ErrManifestCompatibility,
                         ErrManifestPlatform));
    }
    return *match;
  }
  if (purpose == PurposeStop) {
    // A stop looks at the stop recipe's own list and not at manifest.RequiredCapabilities, so a
    // node lacking something only other recipes need can still stop.
    if (const PrimitiveCapability* missing = firstMissing(manifest.Recipes.Stop.RequiredCapabilities, node)) {
      return Fail(Errorf("%w: node lacks safety capability %s", ErrManifestCompatibility, missing->Token));
    }
  }
  // Inspect, stop, delete and export select a platform when one matches and
  // go on without one otherwise.
  const Platform* match = firstMatch(manifest, node);
  return match == nullptr ? Platform{} : *match;
}

// The arrays compare part by part from the major down, so 0.10.0 lies above 0.9.0. A malformed
// bound makes the range match no version.
bool NodeVersionInRange(std::string_view version, std::string_view minimum, std::string_view maximumExclusive) {
  auto v = parseVersion(version);
  auto lo = parseVersion(minimum);
  auto hi = parseVersion(maximumExclusive);
  if (!v || !lo || !hi) return false;
  return *lo <= *v && *v < *hi;
}

std::optional<std::array<std::uint32_t, 3>> parseVersion(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    // Each version has a single spelling: "0" passes, but "01" and an empty part do not.
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    for (char c : p) {
      if (!isDigit(c)) return std::nullopt;
    }
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // A part such as 4294967296 overflows the 32-bit result and is reported through ec, while
    // 2147483648 still fits and is caught by the explicit limit.
    if (ec != std::errc() || end != p.data() + p.size() || n > 2147483647u) return std::nullopt;
    out[i] = n;
  }
  return out;
}

// Doesn't compare family or architecture with the node; firstMatch does that before calling.
bool platformReleaseMatches(const Platform& platform, const NodeEnvironment& node) {
  if (isReleaseSet(platform)) {
    if (!ValidUbuntuReleaseSet(platform.OSRelease)) return false;
    for (std::string_view member : split(platform.OSRelease, ',')) {
      if (member == node.OSRelease) return true;
    }
    return false;
  }
  if (platform.OSRelease == node.OSRelease) return true;
  constexpr std::string_view kWindows10 = "10.0.";
  if (platform.OSFamily == kOSFamilyWindowsDesktop && platform.OSRelease == "10.0" &&
      node.OSRelease.size() > kWindows10.size() && node.OSRelease.starts_with(kWindows10)) {
    // The size test above guarantees at least one character here, so build[0] exists. "10.0.19045"
    // leaves "19045", which passes, while "19045.1" stops parsing at the dot and fails the end
    // test.
    std::string_view build = std::string_view(node.OSRelease).substr(kWindows10.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
    return ec == std::errc() && end == build.data() + build.size() && isDigit(build[0]) && n > 10239;
  }
  return false;
}

bool PlatformReleaseSyntaxSupported(const Platform& platform, const NodeEnvironment& node) {
  if (!isReleaseSet(platform)) return true;
  if (!ValidUbuntuReleaseSet(platform.OSRelease)) return false;
  auto version = parseVersion(node.NodeVersion);
  return version && *version >= kReleaseSetNodeVersion;
}

bool ValidUbuntuReleaseSet(std::string_view text) {
  // Eight releases with their commas take 47 bytes, so this bound never refuses a valid set; it
  // stops long text before it is split.
  if (text.size() > 64) return false;
  std::vector<std::string_view> parts = split(text, ',');
  if (parts.size() < 2 || parts.size() > 8) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() != 5 || !isDigit(p[0]) || !isDigit(p[1]) || p[2] != '.' || !isDigit(p[3]) || !isDigit(p[4])) {
      return false;
    }
    // Text order equals numeric order because each part has the fixed form NN.NN. Strict growth
    // also rules out duplicates.
    if (i > 0 && !(p > parts[i - 1])) return false;
  }
  return true;
}

}  // namespace qb::gamehost::adapter
