#include "gamehost/execution/desktop_faces.h"

#include <gtest/gtest.h>

#include "gamehost/execution/assembly.h"
#include "gamehost/execution/execution_test_util.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"

namespace qb::gamehost::execution {
namespace {

using testutil::AssemblyFixture;

class DesktopFacesTest : public AssemblyFixture {};

// The desktop calls every operation of a face without asking first: one
// left empty would throw at its first use in the service. Only the runtime
// telemetry (a node without process metrics) and the staging passage's
// close (a node without tools) may be absent, each pair together.
TEST_F(DesktopFacesTest, EveryOperationTheDesktopCallsIsSet) {
  std::unique_ptr<Assembly> a = assemble();
  ASSERT_NE(a, nullptr);

  const HostFace host = a->DesktopHost();
  EXPECT_EQ(&host.Environment, &env_);
  EXPECT_EQ(&host.Journal, journal_.get());
  EXPECT_EQ(&host.Clock, &clock_);

  const RunningFace running = a->DesktopRunning();
  EXPECT_TRUE(running.CompleteMissingInstance && running.RefuseUnsafeInstanceFolders && running.WithDesktopDrain &&
              running.DrainDesktopInstance);

  const DataFace data = a->DesktopData();
  EXPECT_TRUE(data.RecoverInterruptedRestores && data.DesktopStorageRootIdle && data.RunDesktopStorageRoot &&
              data.MeasureInstanceSaveSets && data.BackupInventoryReporter && data.CopyManagedExport);

  const DeployFace deploy = a->DesktopDeploy();
  EXPECT_TRUE(deploy.GameDistributionReady && deploy.StopGameDeployments);

  const ObserveFace observe = a->DesktopObserve();
  EXPECT_TRUE(observe.PlayerQuery && observe.EnvironmentQuery && observe.PopulationSource);
  EXPECT_EQ(static_cast<bool>(observe.RuntimeTelemetry), static_cast<bool>(observe.ResetRuntimeTelemetry));

  const WorkshopToolFace tools = a->DesktopWorkshopTool();
  EXPECT_TRUE(tools.Ready && tools.Shared && tools.ForInstance && tools.ForPolicy && tools.ForInstancePolicy &&
              tools.Package && tools.CleanupInstanceWorkspace);

  const ModsFace mods = a->DesktopMods();
  EXPECT_TRUE(mods.NativeRoots && mods.WithNativeMutation && mods.WorkshopInstance && mods.WorkshopCommitInstance &&
              mods.ProtectedPaths);
}

// The faces act on the assembly's roads: the desktop drain runs its work
// under the running road's lifecycle lock and hands back the work's own
// failure; this node has no Workshop tool, so none is lent and its package
// is refused as unavailable rather than reported empty.
TEST_F(DesktopFacesTest, TheFacesActOnTheAssemblysRoads) {
  std::unique_ptr<Assembly> a = assemble();
  ASSERT_NE(a, nullptr);

  const Error failed = Error::New("the drain's work failed");
  int ran = 0;
  Error got = a->DesktopRunning().WithDesktopDrain(Background(), [&](const Context&) {
    ++ran;
    return failed;
  });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(Is(got, failed)) << got.Message();

  const WorkshopToolFace tools = a->DesktopWorkshopTool();
  EXPECT_FALSE(tools.Ready());
  EXPECT_EQ(tools.Shared(), nullptr);
  auto package = tools.Package(Background(), modmanager::integration::WorkshopCheckPolicy{});
  ASSERT_FALSE(package);
  EXPECT_TRUE(modmanager::domain::HasCode(package.error(), modmanager::domain::CodeCapabilityUnavailable))
      << package.error().Message();
}

}  // namespace
}  // namespace qb::gamehost::execution
