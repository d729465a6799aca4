// The signed native plan is one the host accepts: its integration validates
// against the pinned server (the fake game), the plan is read with its native
// part for a first install, its frozen policy is the integration's native
// material, and each package's tree is described by the Palworld package
// model, the loader bringing the module the start verification waits for.
#include "support/modplan/signed_native_plan.h"

#include <gtest/gtest.h>

#include "base/encoding/ascii.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/gamehost/fake_game/fake_game.h"

namespace qb::test {
namespace {

namespace mm = ::qb::modmanager;
namespace pw = ::qb::modmanager::executor::native::palworld;

TEST(SignedNativePlan, IsAcceptedWithItsNativePreparation) {
  ASSERT_FALSE(mm::integration::PinTestPalworldServerSHA256(FakeGameSHA256()));
  SignedNativePlan plan(FakeGameSHA256(), Time(std::chrono::system_clock::now()));

  auto material = mm::integration::Validate("integration", plan.Integration());
  ASSERT_TRUE(material) << material.error().Message();
  auto source = mm::integration::Validate("source", plan.Source());
  ASSERT_TRUE(source) << source.error().Message();
  // Another server executable's digest makes the document invalid here.
  SignedNativePlan other(std::string(64, 'e'), Time(std::chrono::system_clock::now()));
  EXPECT_FALSE(mm::integration::Validate("integration", other.Integration()));

  const ModPlanTarget target{.HostID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a1",
                             .InstanceID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a2",
                             .CommandID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a3",
                             .OperationID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a4",
                             .AccountID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a5"};
  (void)plan.Command(target);
  const mm::commit::NativeChecks checks = mm::commit::PlannerNativeChecks();
  auto set = mm::commit::readPlan(plan.Authorization().Plan, plan.Fixture().req, &checks);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(set->native);
  ASSERT_TRUE(set->nativeTarget);
  EXPECT_EQ(set->native->ExpectedRevision, 1u);
  EXPECT_EQ(set->nativeTarget->Items.size(), 2u);
  EXPECT_EQ(set->nativeTarget->Files.size(), 4u);
  EXPECT_FALSE(checks.NativeExecutionPolicy(plan.Fixture().doc, *material));
  auto bindings = checks.NativeBindings(*material);
  ASSERT_TRUE(bindings) << bindings.error().Message();
  ASSERT_EQ(bindings->size(), 2u);

  bool loaderModule = false;
  for (const NativePlanPackage& p : plan.Packages()) {
    pw::Request r;
    r.Material = &*material;
    r.Source = {p.Identity.SourceID, mm::signing::testutil::Dec(3)};
    r.Identity = p.Identity;
    r.Version = mm::domain::InstalledVersion{p.VersionID, mm::domain::Digest(p.Digest)};
    r.ContentRevision = p.Asset.Tag;
    r.InfoBytes = p.Info;
    for (const auto& [path, content] : p.Tree) {
      r.Files.push_back({mm::domain::RelativePath(path), content.size(), mm::domain::Digest(ReleaseSource::Digest(content))});
    }
    auto described = pw::Describe(r);
    ASSERT_TRUE(described) << p.Name << ": " << described.error().Message();
    for (const pw::Output& o : described->Outputs()) {
      const std::string path = o.File.Path.String();
      if (o.Class == pw::kClassCode && encoding::ToLowerASCII(path.substr(path.rfind('/') + 1)) == "ue4ss.dll") {
        loaderModule = true;
      }
    }
  }
  EXPECT_TRUE(loaderModule) << "no package brings the loader module";
}

}  // namespace
}  // namespace qb::test
