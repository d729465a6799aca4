// The desktop requests that need the runtime's control part, sent through the
// IPC handler to a bound and started node whose control part was never made:
// each is refused (as not ready, or the mod directory read as finding no
// directory), and none starts a job.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/gamehost/gamehost_desktop_test_util.h"
#include "desktop/service/gamehost/gamehost_ipc.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/ipchandler/ipc_handler.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"
#include "support/protoc_raw.h"

namespace qb::desktop::service {
namespace {

constexpr std::string_view kDevice = "0190f5a2-4c1d-7b3e-8a9f-00000000d001";

TEST(LocalGameHostControlRefusal, EachOperationNeedingTheControlPartIsRefused) {
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  std::shared_ptr<StateActor> state = NewStateActor(f.clock);
  ASSERT_FALSE(state->SetForegroundSID(Background(), std::string(kDesktopTestSID)));
  state->ControlConnectionStateChanged(kProfile, "RECONNECTING");
  auto identities = std::make_shared<testOwnerIdentities>(DeviceIdentity{
      .ProfileID = std::string(kProfile), .AccountID = std::string(kAccount), .DeviceID = std::string(kDevice), .State = "ACTIVE"});
  auto node = std::make_shared<LocalGameHostWithoutControl>(f.opened.runtime);
  auto requests = NewLocalGameHostIPC(node, f.secrets);
  ASSERT_TRUE(requests) << requests.error().Message();
  auto lifecycle = NewLocalGameHostLifecycle(state, identities, node, {});
  ASSERT_TRUE(lifecycle) << lifecycle.error().Message();
  auto handler = std::make_shared<IPCHandler>(
      IPCHandlerComponents{
          .state = state, .identities = identities, .gameHost = *requests, .gameHostLifecycle = *lifecycle},
      SystemClockInstance());
  // Started as a node that declined its exit hook, with no control part.
  ASSERT_FALSE(declineLateHooks(f.runtime(), &f));
  auto [run, stop] = WithCancel(Background());
  ASSERT_FALSE(f.runtime().Start(run));
  auto call = [&](ipc::Operation op, encoding::Bytes payload) {
    return handler->Handle(Background(), std::string(kDesktopTestSID), ipc::ipctest::request(op, std::move(payload)));
  };

  // The drain is asked with the revision of an impact the preflight just
  // authorised, so that only the runtime can refuse it.
  auto drainAfterPreflight = [&]() -> ipc::Envelope {
    encoding::Bytes preflight;
    wire::AppendVarintField(preflight, 1, ipc::ImpactLogout);
    ipc::Envelope impact = call(ipc::OperationPreflightGameHostImpact, preflight);
    EXPECT_EQ(impact.Status, ipc::StatusOK) << (impact.Error ? impact.Error->Code : "");
    std::smatch revision;
    const std::string fields = test::ProtocDecodeRaw(impact.Payload);
    EXPECT_TRUE(std::regex_search(fields, revision, std::regex("(^|\n)2: ([0-9]+)\n"))) << fields;
    encoding::Bytes drain;
    wire::AppendVarintField(drain, 1, revision.empty() ? 1 : std::stoull(revision[2].str()));
    wire::AppendVarintField(drain, 2, ipc::ImpactLogout);
    wire::AppendVarintField(drain, 3, 1);
    return call(ipc::OperationDrainGameHostInstances, drain);
  };
  const std::string folder = (f.dir.path() / "target").string();
  struct row {
    std::string name;
    std::function<ipc::Envelope()> ask;
    std::string code = "OPERATION_NOT_READY";
  };
  const std::vector<row> rows = {
      {"change the storage root",
       [&] {
         encoding::Bytes p;
         wire::AppendStringField(p, 1, std::string(64, 'a'));
         wire::AppendStringField(p, 2, std::string(kHost));
         wire::AppendVarintField(p, 3, 1);
         wire::AppendVarintField(p, 4, 1);
         wire::AppendStringField(p, 5, folder);
         return call(ipc::OperationChangeGameHostStorageRoot, p);
       }},
      {"export a managed data item",
       [&] {
         encoding::Bytes p;
         wire::AppendStringField(p, 1, "0190f5a2-4c1d-7b3e-8a9f-00000000e001");
         wire::AppendVarintField(p, 2, 1);
         wire::AppendStringField(p, 3, std::string(64, 'b'));
         wire::AppendStringField(p, 5, std::string(kHost));
         wire::AppendStringField(p, 6, "0190f5a2-4c1d-7b3e-8a9f-00000000e002");
         wire::AppendStringField(p, 7, std::string(kDevice));
         wire::AppendStringField(p, 8, folder);
         wire::AppendStringField(p, 9, "export.zip");
         return call(ipc::OperationExportManagedDataItem, p);
       }},
      {"drain the game host", drainAfterPreflight},
      // Without the control part there is no local mod management, so no
      // package has a directory: the read finds none rather than waiting.
      {"read a mod's install directory",
       [&] {
         // An instance of the node whose install folder is there.
         const std::string instance = "0190f5a2-4c1d-7b3e-8a9f-00000000e003";
         auto snap = gamehost::fixtures::MakeDesired(std::string(kHost), 2);
         snap.Instances.push_back(
             gamehost::DesiredInstance{.InstanceID = instance, .Revision = 1, .State = gamehost::DesiredStopped});
         EXPECT_FALSE(gamehost::SaveDesired(f.runtime().Journal(), Background(), snap));
         std::filesystem::create_directories(f.runtime().ManagedLayout().RootIdentity().first + "/instances/" +
                                             instance + "/install/game/Mods");
         encoding::Bytes p;
         wire::AppendStringField(p, 1,
                                 "{\"host_id\":\"" + std::string(kHost) + "\",\"instance_id\":\"" + instance +
                                     "\",\"package_ref\":\"0190f5a2-4c1d-7b3e-8a9f-00000000e004\"}");
         return call(ipc::OperationReadModInstallDirectory, p);
       },
       "MOD_DIRECTORY_MISSING"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const ipc::Envelope answer = r.ask();
    EXPECT_EQ(answer.Status, ipc::StatusError);
    ASSERT_TRUE(answer.Error);
    EXPECT_EQ(answer.Error->Code, r.code);
  }
  // Nothing was begun: no job holds the runtime, and a reset is not busy.
  const LifecycleRuntimeView view = f.runtime().LifecycleView();
  EXPECT_FALSE(view.controlReady);
  EXPECT_FALSE(view.storageRootJobRunning || view.exportJobRunning);
  {
    sync::MutexLock lock(f.runtime().Lifecycle().mutex);
    EXPECT_FALSE(f.runtime().Lifecycle().cancelSet);
  }
  EXPECT_TRUE(node->Capabilities().empty()) << "no control part, nothing offered";
  handler.reset();
  lifecycle->reset();
  requests->reset();
  node.reset();
  EXPECT_FALSE(f.runtime().Drain(Background()));
  stop();
}

}  // namespace
}  // namespace qb::desktop::service
