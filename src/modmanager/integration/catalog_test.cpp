// The catalog lookups of an integration over entries that differ in
// version, family, icon and digest.
#include <gtest/gtest.h>

#include "modmanager/integration/integration.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::integration {
namespace {

using testdocs::Edit;

// Must equal the source_ref that withEntry() writes, id and revision "3" alike, or the lookups
// find nothing.
const Reference kSource{"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", *domain::NewDecimal(3)};

// The entry added by withEntry() has no package_ref, so this PackageRef does not restrict it. The
// source and ecosystem must match the document before any entry is considered.
domain::PackageIdentity identity(std::string package = "denikson-BepInExPack_Valheim") {
  return domain::PackageIdentity{.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a99",
                                 .SourceID = kSource.ID,
                                 .EcosystemID = "valheim",
                                 .PackageID = std::move(package),
                                 .RuntimeIdentity = std::nullopt};
}

// Returns a bare member without a leading comma, which the caller has to add. The digest is one
// character repeated 64 times, so two icons differ in content by that character alone.
std::string icon(const std::string& asset, const std::string& path, char digest) {
  return R"("icon_asset": {"asset_id": ")" + asset + R"(", "path": ")" + path + R"(", "sha256": ")" +
         std::string(64, digest) + R"(", "mime": "image/png", "width": 256, "height": 256, "alt": "Icon",
         "source_url": "https://thunderstore.io/icon", "observed_at": "2026-11-30T08:00:00Z"})";
}

// kIntegration with a second entry: the same package in another version.
std::string withEntry(const std::string& extra_fields, const std::string& version = "5.4.2300",
                      const std::string& package = "denikson-BepInExPack_Valheim") {
  // The replaced text includes the end of the array, so the new entry comes last and the original
  // stays first. The new entry has no install_family unless extra_fields brings one, and
  // extra_fields must begin with a comma.
  return Edit(testdocs::kIntegration, R"("install_family": "LOADER_PLUGIN_V1"}])",
              R"("install_family": "LOADER_PLUGIN_V1"}, {"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"},
    "package_id": ")" + package + R"(", "version_id": ")" + version + R"(", "server_support": "SERVER", "runtime": "UNKNOWN", "client_requirement": "REQUIRED",
    "evidence_refs": ["https://evidence.example.org/bepinex2"])" + extra_fields + "}]");
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. After a failure the test goes on with an empty document.
Document validated(const std::string& text) {
  Result<Document> d = Validate("integration", text);
  EXPECT_TRUE(d) << d.error().Message() << "\n" << text;
  return d ? *d : Document();
}

TEST(Catalog, QualificationsAreFoundBySourcePackageAndVersion) {
  const Document doc = validated(withEntry(""));
  auto first = doc.CatalogQualification(kSource, identity(), "5.4.2202");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Runtime, "VERIFIED");
  EXPECT_EQ(first->InstallFamily, "LOADER_PLUGIN_V1");
  EXPECT_EQ(first->EvidenceRefs, std::vector<std::string>{"https://evidence.example.org/bepinex"});
  auto second = doc.CatalogQualification(kSource, identity(), "5.4.2300");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Runtime, "UNKNOWN");
  EXPECT_FALSE(doc.CatalogQualification(kSource, identity(), "5.4.2400"));
  EXPECT_FALSE(doc.CatalogQualification(kSource, identity("other"), "5.4.2202"));
  // Same source id but revision 4 instead of 3: a reference matches only with both parts.
  EXPECT_FALSE(doc.CatalogQualification(Reference{kSource.ID, *domain::NewDecimal(4)}, identity(), "5.4.2202"));
  domain::PackageIdentity foreign = identity();
  foreign.EcosystemID = "other";
  EXPECT_FALSE(doc.CatalogQualification(kSource, foreign, "5.4.2202"));
  // Neither entry comes from the Workshop, and the first one is what decides.
  EXPECT_FALSE(doc.HasWorkshopCatalog());

  // The family: the entry's own, else the integration's one family that is
  // not an activation; two such families tell nothing.
  EXPECT_EQ(doc.PackageFamily(kSource, identity(), "5.4.2202"), "LOADER_PLUGIN_V1");
  EXPECT_EQ(doc.PackageFamily(kSource, identity(), "5.4.2300"), "");
}

// The first entry has no icon and the second has one, so the second replaces it although its
// runtime is UNKNOWN and the first one's is VERIFIED. Runtime plays no part in the choice.
TEST(Catalog, ByPackagePrefersAnEntryWithAnIcon) {
  const Document doc = validated(withEntry(", " + icon("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a80", "icons/pack.png", 'e')));
  auto q = doc.CatalogQualificationByPackage(kSource, identity());
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->IconAsset);
  EXPECT_EQ(q->Runtime, "UNKNOWN");
  // An icon of an entry whose runtime is UNKNOWN is served; another digest is not.
  EXPECT_TRUE(doc.CatalogIcon(kSource, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a80", std::string(64, 'e')));
  // The asset id is right, so the digest alone makes this lookup fail.
  EXPECT_FALSE(doc.CatalogIcon(kSource, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a80", std::string(64, 'f')));
  auto digests = doc.AssetDigests();
  ASSERT_TRUE(digests);
  EXPECT_EQ(digests->at("icons/pack.png"), domain::Digest(std::string(64, 'e')));
}

TEST(Catalog, AssetDigestsRefuseOnePathWithTwoDigests) {
  std::string doc = withEntry(", " + icon("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a80", "icons/pack.png", 'e'));
  // Gives the first entry an icon too, with another asset id and digest but the same path. Only
  // the path is the key in AssetDigests(), so the differing ids do not keep the two apart.
  doc = Edit(doc, R"("install_family": "LOADER_PLUGIN_V1"})",
             R"("install_family": "LOADER_PLUGIN_V1", )" + icon("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a81", "icons/pack.png", 'f') + "}");
  ASSERT_FALSE(doc.empty());
  // The document itself still validates; the clash shows up only when the digests are collected.
  EXPECT_TRUE(Is(validated(doc).AssetDigests().error(), domain::ErrInvalidValue));
}

TEST(Catalog, TheLoaderArtifactNeedsExactlyOnePublishingEntry) {
  const std::string published = R"(, "install_family": "DIRECTORY_PACKAGE_V1",
    "content_sha256": "5555555555555555555555555555555555555555555555555555555555555555")";
  // The added entry has no install family or content digest here, so nothing publishes the loader.
  EXPECT_FALSE(validated(withEntry("")).LoaderArtifact());
  // The version and digest repeat those of the loader family, which is what makes this entry
  // qualify; the package name plays no part.
  const std::string once = withEntry(published, "5.4.2202", "BepInEx-Loader");
  auto a = validated(once).LoaderArtifact();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PackageID, "BepInEx-Loader");
  // The artifact id is taken from the loader family, unlike the package id and source, which come
  // from the catalog entry.
  EXPECT_EQ(a->ArtifactID, "bepinex-5.4.2202");
  EXPECT_EQ(a->Source, kSource);
  // A second publishing entry makes it ambiguous.
  std::string twice = once;
  // Inserts after the brace of the last "}]" in the text, between the final entry and the end of
  // its array. The new entry shares version and digest with the previous one and differs in
  // package, which is enough to make the lookup give up.
  twice.insert(twice.rfind("}]") + 1, R"(, {"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"},
    "package_id": "other-Pack", "version_id": "5.4.2202", "server_support": "SERVER", "runtime": "VERIFIED",
    "client_requirement": "NONE", "evidence_refs": ["https://evidence.example.org/other"])" + published + "}");
  EXPECT_FALSE(validated(twice).LoaderArtifact());
}

}  // namespace
}  // namespace qb::modmanager::integration
