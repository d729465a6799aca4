/*
 * Exercises the rebuilding of launch descriptions with a handmade preparation of the BetterChat
 * package. The fixture makes a preparation that agrees with itself, and the tests either use it as
 * it is or copy it and alter one thing. Whether native material validates depends on the pinned
 * server digest of the build, so the tests that describe packages skip themselves on one side of
 * that condition or the other; the plan and count tests run on both.
 */
#include "desktop/service/localmods/local_mod_native_descriptions.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace pw = modmanager::executor::native::palworld::testutil;
using modmanager::domain::CodePlanStale;
using modmanager::domain::HasCode;
using modmanager::journal::NativePreparation;
using modmanager::journal::SetMember;

// The policy projection as an independent canonicaliser writes it: the
// five members (null where absent), keys sorted, no white space.
std::string projection(const std::string& document) {
  // The document travels as a file, so its quotes never meet the shell. The directory object has
  // to live until the command has finished.
  test::TempDir dir;
  const auto path = dir.Write("doc.json", document);
  auto [status, out] = test::RunCommand(
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
      "keys=['native_deployment','runtime_profiles','output_profiles','verification_profiles','catalog_qualifications']; "
      "sys.stdout.write(json.dumps({k: d.get(k) for k in keys}, sort_keys=True, separators=(',',':'), "
      "ensure_ascii=False))\" " +
      path.string());
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The native test integration with the digests of the BetterChat package
// the Palworld model's tests stage.
std::string material() {
  // The search resumes behind the inserted text, so a replacement that contains the searched
  // string cannot loop.
  std::string doc = modmanager::integration::testdocs::kNative;
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (auto at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size())) {
      doc.replace(at, from.size(), to);
    }
  };
  replaceAll(std::string(64, '7'), pw::sha(pw::kInfo));
  replaceAll(std::string(64, '8'), pw::treeSHA(pw::kTree));
  replaceAll(std::string(64, 'a'), pw::sha(pw::kScript));
  // The size is a JSON string in the document, so the quotes stay around the number.
  replaceAll(R"("size_bytes": "2048")", R"("size_bytes": ")" + std::to_string(pw::kScript.size()) + R"(")");
  return doc;
}

class NativeDescriptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.HostID = "01890a5d-ac96-774b-bcce-b302099a8002";
    p.AccountID = "01890a5d-ac96-774b-bcce-b302099a8001";
    p.Material.text = material();
    // Order matters: the policy is projected from the finished material, and the digest is taken
    // from that policy. Changing the material later without redoing both makes the preparation
    // stale.
    p.Policy.text = projection(p.Material.text);
    p.PolicySHA256 = pw::sha(p.Policy.text);
    // No packages are needed here: without retained, dynamic or Workshop evidence,
    // nativeDescriptions returns before it compares members with the deployment.
    p.Deployment.text = R"({"packages": []})";
    const auto c = pw::catalogue();
    // Keyed as nativeDescriptions looks it up, by reference and version together.
    p.Infos = std::map<std::string, json::Bytes>{
        {modmanager::planner::NativeInfoKey(c.r.Identity.PackageRef, c.r.Version.VersionID),
         json::Bytes(pw::kInfo.begin(), pw::kInfo.end())}};
    std::vector<modmanager::journal::NativeSourceFile> sources;
    for (const auto& [path, content] : pw::kTree) {
      sources.push_back({"game/Mods/Workshop/1/" + path, content.size(), pw::sha(content)});
    }
    // Files of other directories, one whose name merely starts with "1".
    sources.push_back({"game/Mods/Workshop/10/Scripts/other.lua", 1, pw::sha("x")});
    sources.push_back({"game/Mods/Workshop/2/Scripts/main.lua", 1, pw::sha("y")});
    p.Sources = sources;
    member.Package.Identity = c.r.Identity;
    member.Package.InstalledVersion = c.r.Version;
    member.Package.Enabled = true;
  }

  NativePreparation p;
  SetMember member;
};

TEST_F(NativeDescriptionsTest, WithoutThePinnedServerDigestNoNativeMaterialValidates) {
  // The reverse of the condition in the next two tests, so a given build runs either this test or
  // those.
  if (!modmanager::integration::PalworldServerSHA256().empty()) GTEST_SKIP() << "this build pins the server";
  auto described = nativeDescriptions(p, {member});
  ASSERT_FALSE(described);
  // The validator's refusal, unchanged: not a stale preparation.
  EXPECT_FALSE(HasCode(described.error(), CodePlanStale)) << described.error().Message();
}

TEST_F(NativeDescriptionsTest, ACataloguePackageIsDescribedFromThePreparation) {
  if (modmanager::integration::PalworldServerSHA256().empty()) GTEST_SKIP() << "native material needs the pinned server";
  auto described = nativeDescriptions(p, {member});
  ASSERT_TRUE(described) << described.error().Message();
  ASSERT_EQ(described->size(), 1U);
  const auto& d = described->at(member.Package.Identity.PackageRef);
  EXPECT_EQ(d.Info().PackageName, "BetterChat");
  // Equal outputs show that the source paths were cut down to the package's own tree and that the
  // files of directories 10 and 2 stayed out.
  EXPECT_EQ(d.Outputs(), pw::betterChat().Outputs());
}

TEST_F(NativeDescriptionsTest, APreparationThatDisagreesWithItselfIsStale) {
  struct row {
    std::string name;
    std::function<void(NativePreparation&, std::vector<SetMember>&)> set;
  };
  if (modmanager::integration::PalworldServerSHA256().empty()) GTEST_SKIP() << "native material needs the pinned server";
  // The rows reach different checks: the projection comparison, the policy digest, the set of seen
  // references, the missing version, and a version "v9" for which no binding exists.
  const std::vector<row> rows = {
      {"policy with white space",
       [](NativePreparation& q, auto&) {
         // The digest is recomputed for the altered text, so the digest check passes and the
         // comparison with the projection has to refuse it.
         q.Policy.text = " " + q.Policy.text;
         q.PolicySHA256 = pw::sha(q.Policy.text);
       }},
      {"policy digest of other bytes", [](NativePreparation& q, auto&) { q.PolicySHA256 = std::string(64, '0'); }},
      {"the same package twice", [&](auto&, std::vector<SetMember>& m) { m.push_back(member); }},
      {"a member without version", [](auto&, std::vector<SetMember>& m) { m[0].Package.InstalledVersion.reset(); }},
      {"a member of another version",
       [](auto&, std::vector<SetMember>& m) { m[0].Package.InstalledVersion->VersionID = "v9"; }},
  };
  for (const auto& r : rows) {
    // Each row works on fresh copies, so no alteration carries over to the next.
    auto q = p;
    std::vector<SetMember> members{member};
    r.set(q, members);
    auto described = nativeDescriptions(q, members);
    ASSERT_FALSE(described) << r.name;
    EXPECT_TRUE(HasCode(described.error(), CodePlanStale)) << r.name << ": " << described.error().Message();
  }
}

TEST_F(NativeDescriptionsTest, ThePreparedPlanAndItsEvidence) {
  // Works without the pinned server, because decoding the plan does not validate the material. The
  // fixture leaves Action empty, which is read as INSTALL.
  auto plan = nativePreparedPlan(p);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Command.Action.String(), "INSTALL");

  std::string many = R"({"packages": [)";
  // Makes 65 entries, one more than the limit of 64. They are otherwise well formed, so that the
  // count is what gets refused.
  for (int i = 0; i < 65; ++i) {
    many += std::string(i ? "," : "") +
            R"({"identity": {"package_ref": "r", "source_id": "s", "ecosystem_id": "e", "package_id": "p"},
               "version": {"version_id": "v", "download_identity": {"sha256": "x"}}})";
  }
  auto q = p;
  q.Deployment.text = many + "]}";
  EXPECT_TRUE(HasCode(nativePreparedPlan(q).error(), CodePlanStale));

  // An empty list is stale as retained evidence but accepted as the applied list.
  q = p;
  q.RetainedPackages.text = "[]";
  EXPECT_TRUE(HasCode(nativePreparedPlan(q).error(), CodePlanStale));
  q = p;
  q.NativeApplied.text = "[]";
  EXPECT_TRUE(nativePreparedPlan(q));
}

// Covers a list, an object, broken JSON and an empty text; the last three count as 0.
TEST(NativeRetainedCount, CountsAListOnly) {
  NativePreparation p;
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"[{}, {}, {}]", 3}, {R"({"a": 1})", 0}, {"[", 0}, {"", 0}}) {
    p.RetainedPackages.text = text;
    EXPECT_EQ(countNativeRetainedPackages(p), want) << text;
  }
}

}  // namespace
}  // namespace qb::desktop::service
