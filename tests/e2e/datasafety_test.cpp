// The storage surfaces of the real executable as the desktop application
// meets them: the instance storage request (operation 35) and the console
// page read (36) are answered by the local game host's own component
// whenever one is attached, and by "not ready" only when the service runs
// without a game host.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "e2e/service_process.h"
#include "gamehost/nodestate/trust/state.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::e2e {
namespace {

namespace ipc = desktop::ipc;

class StorageRoad : public ::testing::Test {
 protected:
  StorageRoad() { EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0); }
  ~StorageRoad() override {
    if (service.pid > 0) {
      ::kill(service.pid, SIGKILL);
      (void)waitExit(service.pid);
    }
  }

  // The public trust configuration that makes the service open its game host.


  void StartService(bool withGameHost) {
    std::vector<std::string> env = {
        "QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
        "QUILLBROOK_PIPE_DIR=" + dir.File("run"), "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())};
    if (withGameHost) env.push_back("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + testGameHostTrustConfig());
    service = spawn(ServiceExecutable(), {}, env, geteuid());
    ASSERT_GT(service.pid, 0);
    ASSERT_TRUE(waitForPipe(dir.File("run") + "/QuillBrook.Service.v1")) << "the service offered no pipe";
    auto connected = connectAsDesktopUser(dir.File("run") + "/QuillBrook.Service.v1");
    ASSERT_TRUE(connected) << connected.error().Message();
    client = std::move(*connected);
    ASSERT_TRUE(client->Hello());
  }

  void StopService() {
    (void)client->Close();
    ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
    (void)readAll(service.out);
    EXPECT_EQ(waitExit(service.pid), 0);
    service.pid = -1;
  }

  // Operation 35 with the JSON request in field 1 of its payload.
  ipc::Envelope Storage(const std::string& request, std::uint32_t minor = 0) {
    ipc::Envelope envelope;
    envelope.Operation = ipc::OperationInstanceStorage;
    envelope.ProtocolMinor = minor;
    wire::AppendStringField(envelope.Payload, 1, request);
    auto reply = client->Call(std::move(envelope));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }

  // Operation 36 for an instance with the byte limit.
  ipc::Envelope Console(std::uint64_t limit) {
    ipc::Envelope envelope;
    envelope.Operation = ipc::OperationReadInstanceConsole;
    wire::AppendStringField(envelope.Payload, 1, "0190f5a2-4c1d-7b3e-8a9f-000000000001");
    wire::AppendVarintField(envelope.Payload, 3, limit);
    auto reply = client->Call(std::move(envelope));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }

  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("(no error)"); }

  test::TempDir dir;
  Process service;
  std::unique_ptr<test::IPCClient> client;
};

const std::string kPrepare = R"({"host_id":"0190f5a2-4c1d-7b3e-8a9f-fedcba987654",)"
                             R"("instance_id":"0190f5a2-4c1d-7b3e-8a9f-000000000001","game_id":"valheim",)"
                             R"("parent":"","action":"PREPARE","host_key_version":1})";

TEST_F(StorageRoad, InstanceStorageIsNotReadyWithoutAGameHost) {
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  ipc::Envelope answer = Storage(kPrepare);
  EXPECT_EQ(answer.Status, ipc::StatusError);
  EXPECT_EQ(code(answer), "OPERATION_NOT_READY");
  EXPECT_EQ(code(Console(4352)), "OPERATION_NOT_READY");
  EXPECT_EQ(code(Console(4351)), "INSTANCE_CONSOLE_REQUEST_INVALID");
  ASSERT_NO_FATAL_FAILURE(StopService());
}

TEST_F(StorageRoad, InstanceStorageIsAnsweredByTheGameHostsComponent) {
  ASSERT_NO_FATAL_FAILURE(StartService(true));
  // A client too old for the request.
  EXPECT_EQ(code(Storage(kPrepare, 12)), "OPERATION_NOT_READY");
  // A request that does not decode, and a draft check from a minor-14 client.
  ipc::Envelope malformed = Storage(R"({"action":"PREPARE"})");
  EXPECT_EQ(code(malformed), "INSTANCE_STORAGE_SELECTION_STALE");
  ASSERT_TRUE(malformed.Error);
  EXPECT_EQ(malformed.Error->MessageKey, "error.validation_failed");
  std::string draft = kPrepare;
  draft.replace(draft.find("PREPARE"), 7, "CHECK_DRAFT");
  EXPECT_EQ(code(Storage(draft, 14)), "INSTANCE_STORAGE_CAPABILITY_REQUIRED");
  // A well-formed request from a caller that owns no bound host: the owner
  // check of the storage requests refuses it.
  ipc::Envelope unowned = Storage(kPrepare);
  EXPECT_EQ(code(unowned), "REPOSITORY_NOT_AUTHORIZED");
  ASSERT_TRUE(unowned.Error);
  EXPECT_EQ(unowned.Error->Category, ipc::ErrorAuthorization);
  // The console of an instance is read only by its owner.
  EXPECT_EQ(code(Console(65537)), "INSTANCE_CONSOLE_REQUEST_INVALID");
  EXPECT_EQ(code(Console(65536)), "INSTANCE_CONSOLE_NOT_AUTHORIZED");
  // The install directory of an instance: only for a client of minor 16,
  // and only to the host's owner.
  ipc::Envelope install;
  install.Operation = ipc::OperationReadInstanceInstallDirectory;
  wire::AppendStringField(install.Payload, 1,
                          R"({"host_id":"0190f5a2-4c1d-7b3e-8a9f-fedcba987654",)"
                          R"("instance_id":"0190f5a2-4c1d-7b3e-8a9f-000000000001"})");
  ipc::Envelope old = install;
  old.ProtocolMinor = 15;
  EXPECT_EQ(code(client->Call(std::move(old)).value()), "IPC_UPGRADE_REQUIRED");
  EXPECT_EQ(code(client->Call(std::move(install)).value()), "INSTANCE_DIRECTORY_NOT_AUTHORIZED");
  ASSERT_NO_FATAL_FAILURE(StopService());
}

}  // namespace
}  // namespace qb::e2e
