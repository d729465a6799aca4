/*
 * Exercises DecodeMappingConfig from JSON text to the returned configuration and source table.
 * Most cases take a configuration known to be accepted, change one thing, marshal it and decode
 * the result, so that a refusal can be put down to that change. This rests on the unchanged
 * configuration passing, which the first test establishes. Key matching and trailing text are
 * tested by editing the marshalled text, because the struct cannot express an unknown key. The
 * ruleset test hashes one document in two forms to show which of them the key must match.
 */
#include "modmanager/providers/releases/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::releases {
namespace {

const char* kSource = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01";
const char* kWorkshopSource = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02";
const char* kRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a11";
// Has the length of a SHA-256 digest in hex, but is not the digest of any content used here. The
// parentheses matter: with braces the string would hold the two characters '@' and 'a'.
const std::string kDigest(64, 'a');

// The source passed here must be the ID of the mapping that will hold the package, or
// validateSource refuses it. The ecosystem is fixed; a case that needs another overwrites the
// field.
domain::PackageIdentity identity(const char* source, const char* ref, const char* package) {
  return {.PackageRef = ref, .SourceID = source, .EcosystemID = "palworld", .PackageID = package};
}

// Only the values that the cases on repeated pins vary are parameters. The app and item are fixed
// to those of the Workshop package in validConfig, so an added pin belongs to it.
providers::steam::Pin pin(const std::string& manifest, const std::string& handle, const std::string& updated) {
  return {.ConsumerAppID = "1623730", .PublishedFileID = "3001", .ManifestID = manifest, .HContentFile = handle,
          .UpdatedAt = updated, .Size = 10, .SHA256 = kDigest};
}

// A configuration that passes every rule: one release source, one Workshop
// source with one pin.
MappingConfig validConfig() {
  MappingConfig c;
  c.Version = 1;
  c.Scope = "TEST";
  // Must be well-formed JSON, since it becomes part of the marshalled document; the decoder hands
  // it on without examining it.
  c.Trust.text = R"({"schema_version":1,"records":[]})";
  SourceMapping release;
  release.ID = kSource;
  release.Revision = domain::NewDecimal(3).value();
  release.Format = "ZIP";
  // Of a version's fields validateSource tests only ArchiveStripPrefix, which stays unset here; a
  // case below sets it.
  Version v;
  v.ID = "https:mod-1:" + kDigest;
  v.ArtifactID = "mod-1";
  v.DisplayVersion = "1.0";
  v.Channel = "STABLE";
  v.PublishedAt = ParseRFC3339("2026-01-02T03:04:05Z").value();
  v.Size = 42;
  v.SHA256 = kDigest;
  v.License = "MIT";
  v.LicenseEvidence = "https://releases.example/LICENSE";
  v.DownloadURL = "https://releases.example/mod-1.zip";
  v.HTTPS = HTTPSDescriptor{"https://releases.example/mod-1.json", kDigest};
  release.Packages.push_back({identity(kSource, kRef, "mod"), "Mod", "Someone", "", {v}});
  c.Sources.push_back(release);

  SourceMapping workshop;
  workshop.ID = kWorkshopSource;
  workshop.Revision = domain::NewDecimal(1).value();
  providers::steam::PinnedMapping m{"1623730", "1623730", "2394010", {}};
  // The package ID repeats the pin's published file ID, 3001; a case below changes the pin's to
  // 3002 and expects a refusal.
  m.Packages.push_back({identity(kWorkshopSource, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a12", "3001"),
                        {pin("11", "21", "2026-01-02T03:04:05Z")}});
  workshop.Workshop = m;
  c.Sources.push_back(workshop);
  return c;
}

// Going through JSON tests the field bindings of the header along with the rules, as a member lost
// on the way would change the outcome.
Result<std::pair<MappingConfig, SourceTable>> decode(const MappingConfig& c) {
  return DecodeMappingConfig(json::Marshal(c).value());
}

// Accepted as it stands, with no engine and no entrypoint, so the layout cases have to change only
// what they are about.
RuntimeLayout layout() {
  RuntimeLayout l;
  l.GameID = "palworld";
  l.RuntimeVariant = "steam";
  l.OS = "linux";
  l.Arch = "amd64";
  l.BuildIdentity = "b1";
  l.Protected = {{ports::RootInstall, "Pal/Binaries"}};
  return l;
}

// Adds a tool as well, because a workspace without tools is refused; the callers then vary only
// the byte count around its two bounds.
void workspace(MappingConfig& c, std::uint64_t bytes) {
  c.WorkshopTools["0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a30"] = kDigest;
  c.WorkshopWorkspace = "/srv/workshop";
  c.WorkshopWorkspaceBytes = bytes;
}

TEST(MappingConfig, AValidDocumentGivesItsTrustAndOneTableEntryPerSource) {
  auto decoded = decode(validConfig());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  const auto& [config, table] = *decoded;
  EXPECT_EQ(config.Scope, "TEST");
  EXPECT_EQ(config.Trust.text, R"({"schema_version":1,"records":[]})");
  ASSERT_EQ(table.size(), 2u);
  // The table is looked up by ID and revision together, so this also shows that both were read
  // back unchanged.
  const SourceMapping& release = table.at({kSource, domain::NewDecimal(3).value()});
  ASSERT_EQ(release.Identities().size(), 1u);
  EXPECT_EQ(release.Identities()[0].PackageID, "mod");
  const SourceMapping& workshop = table.at({kWorkshopSource, domain::NewDecimal(1).value()});
  EXPECT_EQ(workshop.Identities()[0].PackageID, "3001");
  // The version names the app, item and manifest of the pin made in validConfig, and the digest is
  // that pin's, so its size of 10 comes back.
  auto size = workshop.Workshop->FixedSize(workshop.Identities()[0], "steam:1623730:3001:11", kDigest);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10);
  // The same version with another digest must fail as a stale plan instead of giving a size.
  EXPECT_TRUE(domain::HasCode(
      workshop.Workshop->FixedSize(workshop.Identities()[0], "steam:1623730:3001:11", std::string(64, 'b')).error(),
      domain::CodePlanStale));
}

TEST(MappingConfig, EveryBrokenRuleRefusesTheWholeDocument) {
  // Each case edits a fresh valid configuration; accepted tells whether the edited one must still
  // decode. Accepted cases sit next to refused ones to fix where a rule's limit lies.
  struct tc {
    const char* name;
    std::function<void(MappingConfig&)> change;
    bool accepted;
  };
  // Sources[1] is the Workshop source. The return type is spelled out because a lambda would
  // otherwise return a copy of the vector, and the edits would be lost.
  auto pins = [](MappingConfig& c) -> std::vector<providers::steam::Pin>& { return c.Sources[1].Workshop->Packages[0].Pins; };
  // Holds f by value, since the returned function runs in the loop below, long after the argument
  // is gone.
  auto withLayout = [](std::function<void(RuntimeLayout&)> f) {
    return [f](MappingConfig& c) {
      RuntimeLayout l = layout();
      f(l);
      c.RuntimeLayouts.push_back(l);
    };
  };
  const std::vector<tc> cases = {
      {"schema version 2", [](MappingConfig& c) { c.Version = 2; }, false},
      {"scope in lower case", [](MappingConfig& c) { c.Scope = "test"; }, false},
      {"seventeen sources",
       [](MappingConfig& c) {
         // Fifteen copies on top of the two sources present make 17, one above the limit. Their
         // revisions, 102 to 116, all differ, so the rule on repeats is not what refuses them.
         for (int i = 2; i < 17; ++i) {
           SourceMapping one = c.Sources[0];
           one.Revision = domain::NewDecimal(100 + i).value();
           c.Sources.push_back(one);
         }
       },
       false},
      {"the same id with another revision",
       [](MappingConfig& c) {
         SourceMapping one = c.Sources[0];
         one.Revision = domain::NewDecimal(4).value();
         c.Sources.push_back(one);
       },
       true},
      {"the same id and revision twice", [](MappingConfig& c) { c.Sources.push_back(c.Sources[0]); }, false},
      {"a Workshop source with a format", [](MappingConfig& c) { c.Sources[1].Format = "ZIP"; }, false},
      {"a release format of another kind", [](MappingConfig& c) { c.Sources[0].Format = "RAR"; }, false},
      {"a package without versions", [](MappingConfig& c) { c.Sources[0].Packages[0].Versions.clear(); }, false},
      {"a package of another source",
       [](MappingConfig& c) { c.Sources[0].Packages[0].Identity = identity(kWorkshopSource, kRef, "mod"); }, false},
      {"an invalid strip prefix",
       [](MappingConfig& c) { c.Sources[0].Packages[0].Versions[0].ArchiveStripPrefix = domain::RelativePath("../x"); },
       false},
      {"a workspace of 64 MiB less one byte", [](MappingConfig& c) { workspace(c, 67108863); }, false},
      {"a workspace of 64 MiB", [](MappingConfig& c) { workspace(c, 67108864); }, true},
      {"a workspace of 32 GiB", [](MappingConfig& c) { workspace(c, 34359738368); }, true},
      {"a workspace of 32 GiB and one byte", [](MappingConfig& c) { workspace(c, 34359738369); }, false},
      {"a workspace without tools",
       [](MappingConfig& c) {
         // Sets a size that is in range first, then removes the tools, which leaves the missing
         // tools as the only breach.
         workspace(c, 67108864);
         c.WorkshopTools.clear();
       },
       false},
      {"nine tools without a workspace",
       [](MappingConfig& c) {
         // The IDs end in 30 to 38 and are all distinct, as a repeated key would merge in the map
         // and leave fewer than nine.
         for (int i = 0; i < 9; ++i) c.WorkshopTools["0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a3" + std::to_string(i)] = kDigest;
       },
       false},
      {"a layout without engine or entrypoint", withLayout([](RuntimeLayout&) {}), true},
      {"a MONO layout without entrypoint", withLayout([](RuntimeLayout& l) { l.Engine = "MONO"; }), false},
      {"a build identity with a trailing space", withLayout([](RuntimeLayout& l) { l.BuildIdentity = "b1 "; }), false},
      {"a protected path under MOD_JOURNAL",
       withLayout([](RuntimeLayout& l) { l.Protected = {{ports::RootModJournal, "x"}}; }), false},
      {"a protected path twice", withLayout([](RuntimeLayout& l) { l.Protected.push_back(l.Protected[0]); }), false},
      {"two mod fields of one target with other references",
       withLayout([](RuntimeLayout& l) {
         l.ModFields = {{{ports::RootConfig, "a.ini"}, "x"}, {{ports::RootConfig, "a.ini"}, "y"}};
       }),
       true},
      {"one mod field twice",
       withLayout([](RuntimeLayout& l) {
         l.ModFields = {{{ports::RootConfig, "a.ini"}, "x"}, {{ports::RootConfig, "a.ini"}, "x"}};
       }),
       false},
      {"a layout twice",
       [](MappingConfig& c) {
         // One such layout passes on its own, so the refusal comes from the repeat.
         c.RuntimeLayouts.push_back(layout());
         c.RuntimeLayouts.push_back(layout());
       },
       false},
      {"a native content with empty info",
       [](MappingConfig& c) { c.NativeContents[kDigest] = {{}, {{"a", 1, kDigest}}}; },
       false},
      {"a native content without files", [](MappingConfig& c) { c.NativeContents[kDigest] = {{'x'}, {}}; }, false},
      {"a pin at the epoch", [&](MappingConfig& c) { pins(c)[0].UpdatedAt = "1970-01-01T00:00:00Z"; }, false},
      {"a pin one second after the epoch", [&](MappingConfig& c) { pins(c)[0].UpdatedAt = "1970-01-01T00:00:01Z"; },
       true},
      {"a pin with milliseconds", [&](MappingConfig& c) { pins(c)[0].UpdatedAt = "2026-01-02T03:04:05.123Z"; }, false},
      {"a pin with an offset", [&](MappingConfig& c) { pins(c)[0].UpdatedAt = "2026-01-02T03:04:05+01:00"; }, false},
      {"two pins of one manifest", [&](MappingConfig& c) { pins(c).push_back(pin("11", "22", "2026-01-03T03:04:05Z")); },
       false},
      {"two pins of one handle in one second",
       [&](MappingConfig& c) { pins(c).push_back(pin("12", "21", "2026-01-02T03:04:05Z")); }, false},
      {"one handle at two seconds", [&](MappingConfig& c) { pins(c).push_back(pin("12", "21", "2026-01-02T03:04:06Z")); },
       true},
      {"a pin of another consumer app", [&](MappingConfig& c) { pins(c)[0].ConsumerAppID = "1"; }, false},
      {"a pin of another item", [&](MappingConfig& c) { pins(c)[0].PublishedFileID = "3002"; }, false},
      {"a package with 33 pins",
       [&](MappingConfig& c) {
         // With the pin already present this makes 33. Manifests 100 to 131 and handles 200 to 231
         // are all different, so sharing one update time breaks no rule and only the count is
         // wrong.
         for (int i = 0; i < 32; ++i) pins(c).push_back(pin(std::to_string(100 + i), std::to_string(200 + i),
                                                             "2026-01-02T03:04:05Z"));
       },
       false},
      {"a package with 32 pins",
       [&](MappingConfig& c) {
         // One pin fewer than above: 31 added to the one present gives 32, the largest number
         // accepted.
         for (int i = 0; i < 31; ++i) pins(c).push_back(pin(std::to_string(100 + i), std::to_string(200 + i),
                                                             "2026-01-02T03:04:05Z"));
       },
       true},
      {"one item twice in one ecosystem",
       [](MappingConfig& c) {
         providers::steam::PinnedPackage again = c.Sources[1].Workshop->Packages[0];
         // A new reference keeps the copy from clashing by reference, so what repeats is the item
         // within its ecosystem.
         again.Identity.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a13";
         c.Sources[1].Workshop->Packages.push_back(again);
       },
       false},
      {"one item in two ecosystems",
       [](MappingConfig& c) {
         providers::steam::PinnedPackage again = c.Sources[1].Workshop->Packages[0];
         again.Identity.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a13";
         // The only difference from the case before, and enough to have the same item accepted.
         again.Identity.EcosystemID = "other";
         c.Sources[1].Workshop->Packages.push_back(again);
       },
       true},
  };
  for (const tc& c : cases) {
    MappingConfig config = validConfig();
    c.change(config);
    auto decoded = decode(config);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
    // A refusal must also carry the shared code, found through whatever key and cause the decoder
    // wrapped around it.
    if (!decoded) EXPECT_TRUE(Is(decoded.error(), domain::ErrInvalidValue)) << c.name;
  }
}

TEST(MappingConfig, KeysAreMatchedExactlyOrIgnoringCaseAndNothingElseIsRead) {
  const std::string text = json::Marshal(validConfig()).value();
  // The edits below work by position, so the text must begin with this very key.
  ASSERT_EQ(text.rfind("{\"schema_version\":1,", 0), 0u) << text.substr(0, 40);
  std::string folded = text;
  // Position 2 is just after the brace and the quote, and 14 is the length of schema_version.
  folded.replace(2, 14, "Schema_Version");
  EXPECT_TRUE(DecodeMappingConfig(folded)) << "a key differing only in case";
  // Dropping the first brace and writing a new one with the extra member keeps the text
  // well-formed JSON, so only the unknown key can be at fault.
  EXPECT_FALSE(DecodeMappingConfig("{\"extra\":true," + text.substr(1))) << "an unknown key";
  EXPECT_FALSE(DecodeMappingConfig(text + " x")) << "text after the document";
  EXPECT_TRUE(DecodeMappingConfig(text + " \n"));
}

TEST(MappingConfig, RulesetsMustBeKeyedByTheDigestOfTheirCompactSortedForm) {
  Result<integration::Document> ruleset = integration::Validate("ruleset", integration::testdocs::kRuleset);
  ASSERT_TRUE(ruleset) << ruleset.error().Message();
  const std::string compact = ruleset->JSON();
  const std::string written = integration::testdocs::kRuleset;
  // If the sample were already compact and sorted, both digests would be equal and the final check
  // would prove nothing.
  ASSERT_NE(written, compact);

  MappingConfig config = validConfig();
  const std::string key = encoding::HexEncode(crypto::Sha256Sum(compact));
  // The text goes in as written under the digest of its compact form; the decoded entry must then
  // hold the compact text.
  config.WorkshopRulesets[key].text = written;
  auto decoded = decode(config);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->first.WorkshopRulesets.at(key).text, compact);

  // Emptied first so that the wrongly keyed ruleset is the only one in the document.
  config.WorkshopRulesets.clear();
  config.WorkshopRulesets[encoding::HexEncode(crypto::Sha256Sum(written))].text = written;
  EXPECT_FALSE(decode(config)) << "keyed by the digest of the text as written";
}

}  // namespace
}  // namespace qb::modmanager::releases
