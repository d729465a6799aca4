// Whether this node can run a verified manifest for the purpose of a load,
// and which of the manifest's platforms is this node's: the manifest's
// adapter protocol version, node version range, required primitive
// capabilities and supported platforms against the node's facts. Pure
// functions; Load (load.h) calls checkCompatibility last.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

// Why a manifest is loaded. It selects the checks of the load and bounds the
// recipes, mod and player actions a plan may later use. Values 0 and above
// 7 are not purposes.
enum LoadPurpose : std::uint8_t {
  PurposeInspect = 1,
  PurposeCreate = 2,
  PurposeConfigure = 3,
  PurposeStart = 4,
  PurposeStop = 5,
  PurposeDelete = 6,
  PurposeExport = 7,
};

// The facts of this node a manifest is compared with.
struct NodeEnvironment {
  ProtocolVersion AdapterProtocolVersion{CurrentProtocolMajor, CurrentProtocolMinor};
  std::string NodeVersion;   // major.minor.patch
  std::string OSFamily;      // WINDOWS_DESKTOP, UBUNTU, ...
  std::string OSRelease;     // 10.0.19045, 24.04, ...
  std::string Architecture;  // AMD64, ...
  // The normalised primitive capability tokens this node executes.
  std::set<std::string> PrimitiveCapabilities;
};

// The selected platform (all fields empty when none was selected, which only
// the purposes without the full node checks allow), or an error wrapping
// ErrManifestCompatibility (and ErrManifestPlatform where no usable
// platform matches).
Result<Platform> checkCompatibility(LoadPurpose purpose, const Manifest& manifest, const NodeEnvironment& node);

// minimum <= version < maximumExclusive; false when any text is not a version.
bool NodeVersionInRange(std::string_view version, std::string_view minimum, std::string_view maximumExclusive);

// Three decimal parts without leading zeros, each at most 2147483647.
std::optional<std::array<std::uint32_t, 3>> parseVersion(std::string_view text);

// Whether the platform's os_release covers the node's release: exactly, as
// a member of an Ubuntu release set, or for WINDOWS_DESKTOP 10.0 any build
// 10.0.N with N of 10240 or more.
bool platformReleaseMatches(const Platform& platform, const NodeEnvironment& node);

// Whether the node understands the platform's release form: release sets
// need a valid set and a node of version 0.1.8 or later.
bool PlatformReleaseSyntaxSupported(const Platform& platform, const NodeEnvironment& node);

// 2 to 8 releases NN.NN joined by ",", strictly increasing, at most 64 bytes.
bool ValidUbuntuReleaseSet(std::string_view text);

}  // namespace qb::gamehost::adapter
