// The inspection port's listing of native outputs over a real install
// secured as the native output files port requires.
#include "modmanager/executor/managed_inspection.h"

#include <gtest/gtest.h>

#include "modmanager/executor/native_test_fixture.h"
#include "modmanager/executor/executor_test_roots.h"

namespace qb::modmanager::executor::nativetest {
namespace {

class InspectionOutputsTest : public NativeFilesTest {};

constexpr const char* kLua = "game/Mods/NativeMods/UE4SS/Mods/A/Scripts/main.lua";
constexpr const char* kInfo = "game/Mods/ManagedMods/A/Info.json";

TEST_F(InspectionOutputsTest, ListsTheFilesUnderTheRootsWithTheControlsReadBack) {
  put(kLua, "print(1)");
  put(kInfo, "{\"PackageName\":\"A\"}");
  auto port = ManagedInspectionFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(port) << port.error().Message();
  auto listed = (*port)->NativeOutputs(ctx, {install(kLua), install(kInfo)}, {install(kInfo)},
                                       {install(kUE4SS), install(kManaged)});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Target, install(kLua));
  EXPECT_EQ((*listed)[0].Size, 8u);
  EXPECT_EQ((*listed)[0].SHA256.String(), streamtest::sha256Hex("print(1)"));
  EXPECT_TRUE((*listed)[0].Content.empty()) << "not a control";
  EXPECT_EQ((*listed)[1].Target, install(kInfo));
  EXPECT_EQ((*listed)[1].Content, "{\"PackageName\":\"A\"}");

  // Without the targets registered the same files are refused; empty
  // roots list nothing.
  auto unregistered = (*port)->NativeOutputs(ctx, {}, {}, {install(kUE4SS), install(kManaged)});
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(HasCode(unregistered.error(), CodeFileConflict)) << unregistered.error().Message();
  stdfs::remove_all(at("game/Mods/NativeMods/UE4SS/Mods"));
  stdfs::remove_all(at("game/Mods/ManagedMods/A"));
  auto none = (*port)->NativeOutputs(ctx, {}, {}, {install(kUE4SS), install(kManaged)});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST_F(InspectionOutputsTest, AFileTheViewDoesNotRegisterIsRefused) {
  put(kLua, "print(1)");
  put("game/Mods/NativeMods/UE4SS/stray.dll", "x");
  auto port = ManagedInspectionFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(port) << port.error().Message();
  auto listed = (*port)->NativeOutputs(ctx, {install(kLua)}, {}, {install(kUE4SS)});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(HasCode(listed.error(), CodeFileConflict)) << listed.error().Message();
}

// The game's saves beside its mods, as a game keeps them below its own
// folder: the folder above both is only walked through, so the listing is
// not refused for them; a root inside a game-written path is.
TEST_F(InspectionOutputsTest, GameWrittenPathsBesideTheRootsDoNotStopTheListing) {
  put(kLua, "print(1)");
  options.Mutable = {install("game/Pal/Saved")};
  auto port = ManagedInspectionFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(port) << port.error().Message();
  auto listed = (*port)->NativeOutputs(ctx, {install(kLua)}, {}, {install(kUE4SS)});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Target, install(kLua));

  options.Mutable = {install("game/Mods/NativeMods")};
  auto inside = ManagedInspectionFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(inside) << inside.error().Message();
  auto refused = (*inside)->NativeOutputs(ctx, {install(kLua)}, {}, {install(kUE4SS)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasCode(refused.error(), CodeFileConflict)) << refused.error().Message();
}

}  // namespace
}  // namespace qb::modmanager::executor::nativetest
