#include "modmanager/journalrecords/actual_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "base/json/json.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

// The journal stores the ports' own values, not copies of them.
static_assert(std::is_same_v<ManagedPath, ports::ManagedPath>);
static_assert(std::is_same_v<StartupExtension, ports::StartupExtension>);

using namespace testutil;

const domain::ID kInstance = TestID(100);

TEST(ActualSet, NormalFormSortsAndTruncates) {
  ActualSet s = TestSet(kInstance, 4, {203, 201, 202});
  s.Files[0].Owners = {TestID(203), TestID(201)};
  s.Dependencies = {{TestID(203), TestID(201)}, {TestID(201), TestID(202)}};
  s.ObservedAt = FromUnixMilli(1700000000123) + std::chrono::nanoseconds(456789);
  ActualSet in = s;
  auto out = normalizeActual(s, kInstance, 4);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(s, in);
  ASSERT_EQ(out->Items.size(), 3u);
  EXPECT_EQ(out->Items[0].Package.Identity.PackageRef, TestID(201));
  EXPECT_EQ(out->Items[2].Package.Identity.PackageRef, TestID(203));
  EXPECT_EQ(out->Files[0].RelativePath.String(), "mods/201.dll");
  EXPECT_EQ(out->Files[2].Owners, (std::vector<domain::ID>{TestID(201), TestID(203)}));
  EXPECT_EQ(out->Dependencies[0].From, TestID(201));
  auto text = json::Marshal(*out);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"observed_at\":\"2023-11-14T22:13:20.123456Z\""), std::string::npos) << *text;
  // A normal set is its own normal form.
  auto again = normalizeActual(*out, kInstance, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

TEST(ActualSet, EmptyListsEncode) {
  ActualSet s = TestSet(kInstance, 0, {});
  auto out = normalizeActual(s, kInstance, 0);
  ASSERT_TRUE(out);
  auto text = json::Marshal(*out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"instance_id\":\"" + kInstance.String() +
                       "\",\"generation\":\"0\",\"items\":[],\"files\":[],\"consistency\":\"CONSISTENT\","
                       "\"observed_at\":\"2023-11-14T22:13:20Z\"}");
}

TEST(ActualSet, RefusesWhatAStoredSetMayNotHold) {
  StartupExtension ext{.Driver = "DOORSTOP_MONO_V1",
                       .LinuxABI = "",
                       .WindowsABI = "UNIFIED_4",
                       .LoaderLibrary = {"INSTALL", "mods/201.dll"},
                       .TargetAssembly = {"INSTALL", "mods/202.dll"}};
  struct Case {
    const char* name;
    std::function<void(ActualSet&)> edit;
  } cases[] = {
      {"other generation", [](ActualSet& s) { s.Generation = *domain::NewDecimal(5); }},
      {"other instance", [](ActualSet& s) { s.InstanceID = TestID(101); }},
      {"unknown consistency", [](ActualSet& s) { s.Consistency = "UNKNOWN"; }},
      {"zero time", [](ActualSet& s) { s.ObservedAt = Time{}; }},
      {"item of another generation", [](ActualSet& s) { s.Items[0].Package.Generation = *domain::NewDecimal(3); }},
      {"same reference twice", [](ActualSet& s) { s.Items[1].Package.Identity.PackageRef = TestID(201); }},
      {"same package twice", [](ActualSet& s) { s.Items[1].Package.Identity.PackageID = "pkg-201"; }},
      {"invalid package", [](ActualSet& s) { s.Items[0].Package.LoadState = "SOMETIMES"; }},
      {"unknown owner", [](ActualSet& s) { s.Files[0].Owners = {TestID(299)}; }},
      {"no owner", [](ActualSet& s) { s.Files[0].Owners.clear(); }},
      {"owner twice", [](ActualSet& s) { s.Files[0].Owners = {TestID(201), TestID(201)}; }},
      {"file twice", [](ActualSet& s) { s.Files[1].RelativePath = s.Files[0].RelativePath; }},
      {"file below another root", [](ActualSet& s) { s.Files[0].Root = "TEMPORARY"; }},
      {"bad path", [](ActualSet& s) { s.Files[0].RelativePath = "mods/../x"; }},
      {"bad digest", [](ActualSet& s) { s.Files[0].SHA256 = "ABC"; }},
      {"self dependency", [](ActualSet& s) { s.Dependencies = {{TestID(201), TestID(201)}}; }},
      {"unknown dependency", [](ActualSet& s) { s.Dependencies = {{TestID(201), TestID(299)}}; }},
      {"dependency twice",
       [](ActualSet& s) { s.Dependencies = {{TestID(201), TestID(202)}, {TestID(201), TestID(202)}}; }},
      {"mutable loader library",
       [&](ActualSet& s) {
         s.Loader = LoaderState{TestID(201), ext};
         s.Files[0].Mutable = true;
       }},
      {"loader library shared",
       [&](ActualSet& s) {
         s.Loader = LoaderState{TestID(201), ext};
         s.Files[0].Owners = {TestID(201), TestID(202)};
       }},
      {"loader file missing",
       [&](ActualSet& s) {
         s.Loader = LoaderState{TestID(201), ext};
         s.Loader->Extension.TargetAssembly.Relative = "mods/none.dll";
       }},
      {"both ABIs",
       [&](ActualSet& s) {
         s.Loader = LoaderState{TestID(201), ext};
         s.Loader->Extension.LinuxABI = "UNIX_1_5";
       }},
  };
  for (const Case& c : cases) {
    ActualSet s = TestSet(kInstance, 4, {201, 202});
    c.edit(s);
    auto out = normalizeActual(s, kInstance, 4);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(Is(out.error(), domain::ErrInvalidValue)) << c.name;
  }
  // The loader whose library and assembly are its own immutable files passes.
  ActualSet s = TestSet(kInstance, 4, {201, 202});
  s.Files[1].Owners = {TestID(201)};
  s.Loader = LoaderState{TestID(201), ext};
  EXPECT_TRUE(normalizeActual(s, kInstance, 4));
}

TEST(ActualSet, RetainedFiles) {
  EXPECT_FALSE(validateRetained({{"a/b.cfg", "USER_MODIFIED"}, {"c", "SHARED_DEPENDENCY"}}));
  EXPECT_TRUE(Is(validateRetained({{"a", "OTHER"}}), domain::ErrInvalidValue));
  EXPECT_TRUE(Is(validateRetained({{"a", "UNKNOWN_FILE"}, {"a", "MUTABLE_CONFIG"}}), domain::ErrInvalidValue));
  EXPECT_TRUE(Is(validateRetained({{"/a", "UNKNOWN_FILE"}}), domain::ErrInvalidValue));
}

}  // namespace
}  // namespace qb::modmanager::journal
