/*
 * Pins down the rules of the port values: which roots, paths, ABIs and signature purposes pass,
 * and how a path looks as JSON. An Error converts to true when it holds a failure, so EXPECT_FALSE
 * on a Validate call means that the value is accepted.
 */
#include "modmanager/ports/values.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "modmanager/ports/ports.h"

namespace qb::modmanager::ports {
namespace {

TEST(ManagedPath, RootsAndRelativeRules) {
  EXPECT_FALSE(ManagedPath({"INSTALL", "Mods/a.pak"}).Validate());
  EXPECT_FALSE(ManagedPath({"MOD_JOURNAL", "b/1"}).Validate());
  // Wrong case, an unknown name and the empty text all fail, because roots are compared exactly.
  for (const char* root : {"install", "STAGING", ""}) {
    EXPECT_TRUE(Is(ManagedPath({root, "a"}).Validate(), domain::ErrInvalidValue)) << root;
  }
  EXPECT_TRUE(Is(ManagedPath({"CONFIG", "../a"}).Validate(), domain::ErrInvalidValue));
}

TEST(ManagedPath, JSONUsesFieldNames) {
  ManagedPath p{"CONFIG", "Game.ini"};
  EXPECT_EQ(*json::Marshal(p), R"({"Root":"CONFIG","Relative":"Game.ini"})");
  auto back = json::Unmarshal<ManagedPath>(R"({"Root":"CONFIG","Relative":"Game.ini"})",
                                           json::DecodeOptions::Strict());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(StartupExtension, Rules) {
  // The valid base that the cases below copy and then break in one respect.
  StartupExtension ok{"DOORSTOP_MONO_V1", "", "UNIFIED_4", {"INSTALL", "doorstop/loader.dll"},
                      {"INSTALL", "BepInEx/core/Preloader.dll"}};
  EXPECT_FALSE(ok.Validate());
  StartupExtension none = ok;
  none.WindowsABI = "";
  EXPECT_FALSE(none.Validate());
  EXPECT_FALSE(Supported(LinuxDoorstopABI("")));

  // The Windows ABI is cleared before LEGACY_3 is set for Linux, so that case fails on the
  // unsupported text and not on the rule against two ABIs.
  struct Case {
    const char* name;
    void (*mutate)(StartupExtension&);
  } cases[] = {
      {"both ABIs", [](StartupExtension& e) { e.LinuxABI = "UNIX_1_5"; e.WindowsABI = "LEGACY_3"; }},
      {"Windows ABI as Linux", [](StartupExtension& e) { e.WindowsABI = ""; e.LinuxABI = "LEGACY_3"; }},
      {"assembly under CONFIG", [](StartupExtension& e) { e.TargetAssembly.Root = "CONFIG"; }},
      {"other driver", [](StartupExtension& e) { e.Driver = "DOORSTOP_MONO_V2"; }},
      {"bad library path", [](StartupExtension& e) { e.LoaderLibrary.Relative = "a/../b"; }},
  };
  for (const auto& c : cases) {
    StartupExtension e = ok;
    c.mutate(e);
    EXPECT_TRUE(Is(e.Validate(), domain::ErrInvalidValue)) << c.name;
  }
}

TEST(ModSignaturePurpose, ExactlySix) {
  EXPECT_FALSE(ModSignaturePurpose("MOD_WORKSHOP_ACQUISITION_V1").Validate());
  EXPECT_TRUE(ModSignaturePurpose("MOD_PLAN_V2").Validate());
  // Purposes are case-sensitive too.
  EXPECT_TRUE(ModSignaturePurpose("mod_plan_v1").Validate());
}

}  // namespace
}  // namespace qb::modmanager::ports
