/*
 * Pins the outcome and the error text of the compatibility checks, using a small manifest and node
 * built by the helpers below. The tables go from whole calls of checkCompatibility, grouped by
 * load purpose, down to the version and release functions it rests on. Messages are compared in
 * full, so rewording an error or reordering the checks fails these tests. Each test changes only
 * the fields it is about and leaves the helpers' defaults to satisfy the rest.
 */
#include "gamehost/adapter/compatibility.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/errors.h"

namespace qb::gamehost::adapter {
namespace {

// The architecture is fixed to the one windowsNode reports, so a mismatch has to come from the
// node's side.
Platform platform(std::string id, std::string family, std::string release, std::string availability = "AVAILABLE") {
  Platform p;
  p.PlatformID = std::move(id);
  p.OSFamily = std::move(family);
  p.OSRelease = std::move(release);
  p.Architecture = "AMD64";
  p.Availability = std::move(availability);
  return p;
}

// Satisfies the default manifest in full: 0.2.0 lies within its version range and PROCESS_V2 is
// the one capability it requires. The protocol version stays at the struct's default.
NodeEnvironment windowsNode(std::string release = "10.0.19045") {
  NodeEnvironment n;
  n.NodeVersion = "0.2.0";
  n.OSFamily = "WINDOWS_DESKTOP";
  n.OSRelease = std::move(release);
  n.Architecture = "AMD64";
  n.PrimitiveCapabilities = {"PROCESS_V2", "SAVE_V1"};
  return n;
}

// Starts from windowsNode, so architecture and capabilities are the same and only version, family
// and release differ.
NodeEnvironment ubuntuNode(std::string version, std::string release) {
  NodeEnvironment n = windowsNode();
  n.NodeVersion = std::move(version);
  n.OSFamily = "UBUNTU";
  n.OSRelease = std::move(release);
  return n;
}

// Accepts node versions from 0.1.0 up to but not including 1.0.0. The stop recipe has its own
// capability list, apart from the manifest's, so that tests can vary the two separately.
Manifest manifest(std::vector<Platform> platforms) {
  Manifest m;
  m.AdapterProtocolVersion = {1, 19};
  m.NodeVersionRange = {"0.1.0", "1.0.0"};
  m.RequiredCapabilities = {{"PROCESS_V2"}};
  m.Recipes.Stop.RequiredCapabilities = {{"PROCESS_V2"}};
  m.SupportedPlatforms = std::move(platforms);
  return m;
}

// Gives an empty string for a success, so it can be streamed into an assertion without first
// testing the result.
std::string message(const Result<Platform>& r) { return r ? "" : r.error().Message(); }

// The default node must accept minors up to 19 and refuse 20, and it refuses another major on
// either side. One purpose stands for each path through the check: inspect, start and stop.
TEST(Compatibility, ProtocolVersionForEveryPurpose) {
  struct Case {
    std::int64_t major, minor;
    bool ok;
  } cases[] = {{1, 0, true}, {1, 19, true}, {1, 20, false}, {2, 0, false}, {0, 19, false}};
  for (const Case& c : cases) {
    for (LoadPurpose purpose : {PurposeInspect, PurposeStart, PurposeStop}) {
      Manifest m = manifest({platform("win", "WINDOWS_DESKTOP", "10.0")});
      m.AdapterProtocolVersion = {c.major, c.minor};
      Result<Platform> r = checkCompatibility(purpose, m, windowsNode());
      EXPECT_EQ(r.has_value(), c.ok) << c.major << "." << c.minor << " purpose " << int(purpose);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrManifestCompatibility));
        EXPECT_EQ(message(r), "game adapter manifest is incompatible: adapter protocol version is unsupported");
      }
    }
  }
}

// The want column does double duty: it holds the platform identifier when the check succeeds and
// the message after the prefix when it fails.
TEST(Compatibility, FullChecksForCreateConfigureStart) {
  const std::string prefix = "game adapter manifest is incompatible: ";
  struct Case {
    std::string name;
    Manifest m;
    NodeEnvironment node;
    std::string want;  // the selected platform id, or the message after the prefix
    bool platformError = false;
  };
  Manifest lacking = manifest({platform("win", "WINDOWS_DESKTOP", "10.0")});
  // The node lacks both MOD_V1 and DISTRIBUTION_V2. The message must name MOD_V1, which comes
  // first in the manifest's order.
  lacking.RequiredCapabilities = {{"PROCESS_V2"}, {"MOD_V1"}, {"DISTRIBUTION_V2"}};
  NodeEnvironment old = windowsNode();
  // Equal to the range's exclusive maximum, so the version must be refused.
  old.NodeVersion = "1.0.0";
  NodeEnvironment otherArch = windowsNode();
  otherArch.Architecture = "ARM64";
  Case cases[] = {
      {"selects the first match", manifest({platform("ubuntu", "UBUNTU", "24.04"), platform("win", "WINDOWS_DESKTOP", "10.0"),
                                            platform("win2", "WINDOWS_DESKTOP", "10.0")}),
       windowsNode(), "win"},
      {"node version", manifest({platform("win", "WINDOWS_DESKTOP", "10.0")}), old,
       "node version is outside the allowed range"},
      {"first missing capability", lacking, windowsNode(), "node lacks primitive capability MOD_V1"},
      {"architecture", manifest({platform("win", "WINDOWS_DESKTOP", "10.0")}), otherArch,
       "game adapter platform is unsupported: no exact platform match", true},
      {"no later fallback", manifest({platform("win", "WINDOWS_DESKTOP", "10.0", "EVIDENCE_PENDING"),
                                      platform("win2", "WINDOWS_DESKTOP", "10.0")}),
       windowsNode(), "game adapter platform is unsupported: matching platform has not passed evidence validation", true},
      {"release set on an old node", manifest({platform("ubuntu", "UBUNTU", "22.04,24.04")}),
       ubuntuNode("0.1.7", "24.04"), "node lacks explicit release set support"},
      {"release set on a new node", manifest({platform("ubuntu", "UBUNTU", "22.04,24.04")}),
       ubuntuNode("0.1.8", "24.04"), "ubuntu"},
  };
  for (const Case& c : cases) {
    for (LoadPurpose purpose : {PurposeCreate, PurposeConfigure, PurposeStart}) {
      Result<Platform> r = checkCompatibility(purpose, c.m, c.node);
      // A case that expected an error but succeeded still fails here, because its want text is not
      // the selected platform's identifier.
      if (r) {
        EXPECT_EQ(r->PlatformID, c.want) << c.name;
        continue;
      }
      EXPECT_EQ(message(r), prefix + c.want) << c.name;
      EXPECT_TRUE(Is(r.error(), ErrManifestCompatibility)) << c.name;
      // Only platform failures wrap the second error as well; version, capability and release set
      // failures must not, so callers can tell them apart.
      EXPECT_EQ(Is(r.error(), ErrManifestPlatform), c.platformError) << c.name;
    }
  }
}

TEST(Compatibility, OtherPurposesSelectWithoutRequiring) {
  // An old node, a missing capability, an unavailable platform in a release
  // set it cannot read: inspection still selects the platform.
  Manifest m = manifest({platform("ubuntu", "UBUNTU", "22.04,24.04", "EVIDENCE_PENDING")});
  m.RequiredCapabilities = {{"MOD_V1"}};
  // Version 0.1.7 is just below the 0.1.8 that release sets need, yet the set is still matched,
  // since these purposes skip the syntax check.
  NodeEnvironment node = ubuntuNode("0.1.7", "24.04");
  for (LoadPurpose purpose : {PurposeInspect, PurposeDelete, PurposeExport, PurposeStop}) {
    Result<Platform> r = checkCompatibility(purpose, m, node);
    ASSERT_TRUE(r) << int(purpose) << ": " << message(r);
    EXPECT_EQ(r->PlatformID, "ubuntu");
  }
  // No platform matches: nothing is selected and the check still holds.
  Result<Platform> none = checkCompatibility(PurposeInspect, m, windowsNode());
  ASSERT_TRUE(none);
  // An empty platform is how a success without a match is told from a selected one.
  EXPECT_EQ(*none, Platform{});

  // A stop needs the stop recipe's capabilities, and only those.
  m.Recipes.Stop.RequiredCapabilities = {{"PROCESS_V2"}, {"SAVE_V1"}, {"PLAYER_ACTION_V1"}};
  // The manifest still requires MOD_V1, which the node also lacks. Naming PLAYER_ACTION_V1 shows
  // that only the stop recipe's list was read.
  Result<Platform> stop = checkCompatibility(PurposeStop, m, node);
  EXPECT_EQ(message(stop), "game adapter manifest is incompatible: node lacks safety capability PLAYER_ACTION_V1");
  EXPECT_TRUE(checkCompatibility(PurposeExport, m, node));
}

// The range under test runs from 1.2.3 inclusive to 1.3.0 exclusive. The malformed spellings, such
// as a leading zero, a missing or fourth part, a sign or a trailing space, must count as outside.
TEST(Compatibility, NodeVersionRange) {
  struct Case {
    std::string version;
    bool inside;
  } cases[] = {{"1.2.3", true}, {"1.2.99", true}, {"1.3.0", false}, {"1.2.2", false},
               {"01.2.3", false}, {"1.2", false}, {"1.2.3.4", false}, {"1.2.-3", false},
               {"1.2.3 ", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(NodeVersionInRange(c.version, "1.2.3", "1.3.0"), c.inside) << c.version;
  EXPECT_FALSE(NodeVersionInRange("1.2.3", "1.2", "1.3.0"));
  EXPECT_TRUE(parseVersion("2147483647.0.0"));
  // One above the limit still fits the 32-bit integer, so the explicit bound has to refuse it; the
  // next value is too large to parse at all.
  EXPECT_FALSE(parseVersion("2147483648.0.0"));
  EXPECT_FALSE(parseVersion("99999999999999999999.0.0"));
  // Parts compare as numbers, not as text.
  EXPECT_TRUE(NodeVersionInRange("0.10.0", "0.9.0", "0.11.0"));
}

// Sets that are out of order, duplicated or misspelt must not match even when they contain the
// node's release. The nine-release set takes 53 bytes, within the length limit, so it is the count
// that refuses it.
TEST(Compatibility, PlatformReleases) {
  struct Case {
    std::string family, release, node;
    bool matches;
  } cases[] = {
      {"UBUNTU", "22.04,24.04", "24.04", true},
      {"UBUNTU", "22.04,24.04", "22.04", true},
      {"UBUNTU", "22.04,24.04", "20.04", false},
      {"UBUNTU", "24.04,22.04", "24.04", false},
      {"UBUNTU", "22.04,22.04", "22.04", false},
      {"UBUNTU", "22.4,24.04", "24.04", false},
      {"UBUNTU", "16.04,18.04,20.04,22.04,23.04,23.10,24.04,24.10,25.04", "24.04", false},
      {"UBUNTU", "22.04", "22.04", true},
      {"UBUNTU", "22.04", "22.04.1", false},
      {"WINDOWS_DESKTOP", "10.0", "10.0.19045", true},
      {"WINDOWS_DESKTOP", "10.0", "10.0.10240", true},
      {"WINDOWS_DESKTOP", "10.0", "10.0", true},
      {"WINDOWS_DESKTOP", "10.0", "10.0.9600", false},
      {"WINDOWS_DESKTOP", "10.0", "10.0.10239", false},
      {"WINDOWS_DESKTOP", "10.0", "10.0.19045.1", false},
      {"WINDOWS_DESKTOP", "10.0", "10.0.", false},
      {"WINDOWS_DESKTOP", "10.0", "10.0.-20000", false},
      {"WINDOWS_DESKTOP", "10.0.19045", "10.0.22631", false},
      // Only Ubuntu reads a comma as a release set.
      {"WINDOWS_DESKTOP", "22.04,24.04", "24.04", false},
  };
  for (const Case& c : cases) {
    // The node stays a Windows one even for the Ubuntu rows. That works because
    // platformReleaseMatches takes the family from the platform only.
    NodeEnvironment node = windowsNode(c.node);
    EXPECT_EQ(platformReleaseMatches(platform("p", c.family, c.release), node), c.matches)
        << c.family << " " << c.release << " on " << c.node;
  }
  // Eight releases is the largest count allowed.
  EXPECT_TRUE(ValidUbuntuReleaseSet("16.04,18.04,20.04,22.04,23.04,23.10,24.04,24.10"));
  EXPECT_FALSE(ValidUbuntuReleaseSet("22.04"));
  EXPECT_FALSE(ValidUbuntuReleaseSet("22.04,"));
  EXPECT_FALSE(ValidUbuntuReleaseSet("22.04, 24.04"));

  // "0.1" has two parts and does not parse, which counts as not supporting release sets, while a
  // single release needs no version at all.
  NodeEnvironment unparsable = ubuntuNode("0.1", "24.04");
  EXPECT_FALSE(PlatformReleaseSyntaxSupported(platform("p", "UBUNTU", "22.04,24.04"), unparsable));
  EXPECT_TRUE(PlatformReleaseSyntaxSupported(platform("p", "UBUNTU", "24.04"), unparsable));
}

}  // namespace
}  // namespace qb::gamehost::adapter
