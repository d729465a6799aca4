#include "desktop/service/localmods/local_mod_native_factory.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/test_packages.h"

namespace qb::desktop::service {
namespace {

namespace pw = modmanager::executor::native::palworld::testing;
using modmanager::domain::CodePlanStale;
using modmanager::domain::HasCode;
using modmanager::journal::NativeOutput;
using modmanager::journal::SetMember;

SetMember member(bool enabled, const std::string& version = "v1.2.0") {
  const auto c = pw::catalogue();
  SetMember m;
  m.Package.Identity = c.r.Identity;
  m.Package.InstalledVersion = modmanager::domain::InstalledVersion{version, c.r.Version.ContentSHA256};
  m.Package.Enabled = enabled;
  return m;
}

std::map<modmanager::domain::ID, modmanager::executor::native::palworld::Description> described() {
  const auto d = pw::betterChat();
  return {{d.PackageRef(), d}};
}

// What the last run left: BetterChat's code and install record, observed.
std::vector<NativeOutput> deployedBaseline(bool withManifest) {
  NativeOutput code;
  code.Target = {modmanager::ports::RootInstall, pw::kPrefix + "/main.lua"};
  code.Owners = {pw::kPackageRef};
  code.Classification = "CODE";
  code.ObservedSHA256 = pw::sha(pw::kScript);
  std::vector<NativeOutput> out{code};
  if (withManifest) {
    NativeOutput manifest = code;
    manifest.Target.Relative = pw::kManaged + "/InstallManifest.json";
    manifest.Classification = "GENERATED_CONTROL";
    out.push_back(manifest);
  }
  return out;
}

TEST(NativeRunClassification, AFirstRunDeploysEveryEnabledPackageFresh) {
  auto run = classifyNativeRun({member(true)}, described(), {}, {}, {});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Active.size(), 1U);
  EXPECT_TRUE(run->Preserved.empty());
  EXPECT_TRUE(run->Retired.empty());
  EXPECT_EQ(run->ActiveIntents.at(pw::kPackageRef), "FRESH");
  ASSERT_EQ(run->Packages.size(), 1U);
  EXPECT_EQ(run->Packages[0].DeploymentResult, "VERIFIED");
  EXPECT_EQ(run->Packages[0].LoadState, "NOT_CHECKED");
  // Exactly the package's outputs, sorted, each owned by it alone.
  std::vector<std::string> outputs;
  for (const auto& o : run->Layout.Outputs) {
    outputs.push_back(o.Target.Relative.String());
    EXPECT_EQ(o.Owners, std::vector<modmanager::domain::ID>{pw::kPackageRef});
  }
  EXPECT_TRUE(std::is_sorted(outputs.begin(), outputs.end()));
  EXPECT_EQ(outputs.size(), pw::betterChat().Outputs().size());
  EXPECT_TRUE(run->UpgradeCollisionFiles.empty());
  // The two fixed roots are always there; no directory lies outside them.
  EXPECT_EQ(run->Layout.OutputRoots.front().Relative.String(), "game/Mods/ManagedMods");
  for (const auto& d : run->Layout.Directories) {
    const std::string& r = d.Relative.String();
    EXPECT_TRUE(r.starts_with("game/Mods/ManagedMods") || r.starts_with("game/Mods/NativeMods/UE4SS")) << r;
  }

  auto disabled = classifyNativeRun({member(false)}, described(), {}, {}, {});
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->Active.empty());
  EXPECT_EQ(disabled->Packages[0].DeploymentResult, "NOT_DEPLOYED_DISABLED");
}

TEST(NativeRunClassification, TheLastRunDecidesReuseUpgradePreserveAndRemoval) {
  auto reuse = classifyNativeRun({member(true)}, described(), {member(true)}, described(), deployedBaseline(true));
  ASSERT_TRUE(reuse) << reuse.error().Message();
  EXPECT_EQ(reuse->ActiveIntents.at(pw::kPackageRef), "REUSE");
  auto fresh = classifyNativeRun({member(true)}, described(), {member(true)}, described(), deployedBaseline(false));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ActiveIntents.at(pw::kPackageRef), "FRESH");

  auto upgrade =
      classifyNativeRun({member(true)}, described(), {member(true, "v1.1.0")}, described(), deployedBaseline(true));
  ASSERT_TRUE(upgrade) << upgrade.error().Message();
  EXPECT_EQ(upgrade->ActiveIntents.at(pw::kPackageRef), "UPGRADE");
  EXPECT_EQ(upgrade->Retired.size(), 1U);

  auto preserved = classifyNativeRun({member(false)}, described(), {member(true)}, described(), deployedBaseline(true));
  ASSERT_TRUE(preserved) << preserved.error().Message();
  EXPECT_EQ(preserved->Preserved.size(), 1U);
  EXPECT_EQ(preserved->Packages[0].DeploymentResult, "PRESERVED_DISABLED");
  auto stale =
      classifyNativeRun({member(false)}, described(), {member(true, "v1.1.0")}, described(), deployedBaseline(true));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(HasCode(stale.error(), CodePlanStale));

  auto removed = classifyNativeRun({}, {}, {member(true)}, described(), deployedBaseline(true));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->Retired.size(), 1U);
  ASSERT_EQ(removed->Packages.size(), 1U);
  EXPECT_TRUE(removed->Packages[0].PendingRemoval);
  EXPECT_EQ(removed->Packages[0].DeploymentResult, "REMOVED");
  EXPECT_FALSE(removed->Packages[0].DesiredEnabled);
}

}  // namespace
}  // namespace qb::desktop::service
