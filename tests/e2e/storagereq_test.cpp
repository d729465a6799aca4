// The local game host's storage requests of the real executable as the
// desktop application makes them: the backup repository is authorised,
// read, refused for folders that are not the user's own empty folder, and
// revoked; the mod install directory read answers from its component.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/uuid/uuid.h"
#include "e2e/service_roads.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;

class StorageRequestRoad : public GameHostRoad {
 protected:
  // An envelope of the operation; the client operation ID given or a new one.
  ipc::Envelope Send(test::IPCClient& client, ipc::Operation op, encoding::Bytes payload,
                     encoding::Bytes clientOperationID = {}, std::uint32_t minor = 0) {
    ipc::Envelope request;
    request.Operation = op;
    request.Payload = std::move(payload);
    request.ClientOperationID = std::move(clientOperationID);
    request.ProtocolMinor = minor;
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }

  static encoding::Bytes AuthorizePayload(const std::string& account, const std::string& folder) {
    encoding::Bytes p;
    wire::AppendStringField(p, 1, std::string(64, 'a'));
    wire::AppendStringField(p, 2, account);
    wire::AppendStringField(p, 3, ControlRoad::kHostID);
    wire::AppendStringField(p, 4, folder);
    return p;
  }
  static encoding::Bytes RevokePayload(std::uint64_t revision, bool confirmed) {
    encoding::Bytes p;
    wire::AppendStringField(p, 1, ControlRoad::kHostID);
    wire::AppendVarintField(p, 2, revision);
    wire::AppendVarintField(p, 3, confirmed ? 1 : 0);
    return p;
  }

  ipc::Envelope Authorize(test::IPCClient& client, const std::string& folder, encoding::Bytes id = {}) {
    return Send(client, ipc::OperationAuthorizeBackupRepository, AuthorizePayload(account, folder), std::move(id));
  }
  ipc::Envelope Revoke(test::IPCClient& client, std::uint64_t revision, bool confirmed = true) {
    return Send(client, ipc::OperationRevokeBackupRepository, RevokePayload(revision, confirmed));
  }
  // The selection as operation 23 shows it.
  wireFields Repository(test::IPCClient& client) {
    encoding::Bytes p;
    wire::AppendStringField(p, 1, ControlRoad::kHostID);
    ipc::Envelope answer = Send(client, ipc::OperationGetBackupRepository, p);
    EXPECT_EQ(answer.Status, ipc::StatusOK) << code(answer);
    EXPECT_EQ(answer.PayloadField, 52u);
    return decodeFields(answer.Payload);
  }
  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("(no error)"); }
};

TEST_F(StorageRequestRoad, TheBackupRepositoryIsAuthorisedReadAndRevokedByItsOwner) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  // Nothing chosen yet.
  wireFields none = Repository(*client);
  EXPECT_EQ(none.texts[1], "");
  EXPECT_EQ(none.texts[2], "");
  EXPECT_EQ(none.texts[3], "NOT_CONFIGURED");
  EXPECT_EQ(none.numbers[4], 0u);

  // Folders that are not the user's own empty folder are refused.
  const std::string used = UserFolder("used");
  std::ofstream(used + "/notes.txt") << "mine";
  ipc::Envelope inUse = Authorize(*client, used);
  EXPECT_EQ(code(inUse), "REPOSITORY_IN_USE");
  EXPECT_EQ(inUse.Error->Category, ipc::ErrorConflict);
  EXPECT_EQ(inUse.Error->MessageKey, "error.repository_in_use");
  const std::string open = UserFolder("open");
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  EXPECT_EQ(code(Authorize(*client, open)), "REPOSITORY_UNSAFE") << "others can read it";
  const std::string repo = UserFolder("Backups of my worlds");
  EXPECT_EQ(code(Authorize(*client, repo + "/")), "REPOSITORY_UNSAFE") << "not in its clean form";
  EXPECT_EQ(code(Authorize(*client, "/")), "REPOSITORY_UNSAFE");
  ipc::Envelope otherAccount = Send(*client, ipc::OperationAuthorizeBackupRepository,
                                    AuthorizePayload("0190f5a2-4c1d-7b3e-8a9f-00000000abcd", repo));
  EXPECT_EQ(code(otherAccount), "REPOSITORY_NOT_AUTHORIZED");
  EXPECT_EQ(otherAccount.Error->Category, ipc::ErrorAuthorization);
  EXPECT_EQ(code(Send(*client, ipc::OperationAuthorizeBackupRepository, AuthorizePayload(account, repo), {}, 8)),
            "OPERATION_NOT_READY");

  // The empty folders a backup executor leaves are no backup data.
  for (const char* sub : {"backups", "quarantine", ".staging"}) {
    stdfs::create_directory(repo + "/" + sub);
    ASSERT_EQ(::chown((repo + "/" + sub).c_str(), desktopUID(), desktopUID()), 0);
  }
  const encoding::Bytes first(16, 0x11);
  ipc::Envelope authorized = Authorize(*client, repo, first);
  ASSERT_EQ(authorized.Status, ipc::StatusOK) << code(authorized);
  EXPECT_EQ(authorized.PayloadField, 52u);
  wireFields shown = decodeFields(authorized.Payload);
  const std::string repositoryID = "11111111-1111-1111-1111-111111111111";
  EXPECT_EQ(shown.texts[1], repositoryID) << "the first authorization's operation ID";
  EXPECT_EQ(shown.texts[2], "\u2026/Backups of my worlds");
  EXPECT_EQ(shown.texts[3], "AUTHORIZED");
  EXPECT_EQ(shown.numbers[4], 1u);

  // The same request again replays without a change.
  ipc::Envelope again = Authorize(*client, repo, first);
  ASSERT_EQ(again.Status, ipc::StatusOK) << code(again);
  EXPECT_EQ(decodeFields(again.Payload).numbers[4], 1u);
  EXPECT_EQ(Repository(*client).numbers[4], 1u);

  // Revoking needs the confirmation, the current revision and an empty folder.
  EXPECT_EQ(code(Revoke(*client, 1, false)), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(code(Revoke(*client, 7)), "REPOSITORY_STALE");
  std::ofstream(repo + "/backups/b.zip") << "zip";
  EXPECT_EQ(code(Revoke(*client, 1)), "REPOSITORY_IN_USE");
  stdfs::remove(repo + "/backups/b.zip");
  ipc::Envelope revoked = Revoke(*client, 1);
  ASSERT_EQ(revoked.Status, ipc::StatusOK) << code(revoked);
  EXPECT_EQ(revoked.PayloadField, ipc::JobResponsePayloadField);
  EXPECT_EQ(decodeFields(revoked.Payload).texts[2], "SUCCEEDED");
  wireFields after = Repository(*client);
  EXPECT_EQ(after.texts[1], repositoryID);
  EXPECT_EQ(after.texts[3], "NOT_CONFIGURED");
  EXPECT_EQ(after.numbers[4], 2u);

  // The same folder again keeps its repository; another folder is another
  // repository, so nothing recorded for the first resolves below it.
  ipc::Envelope back = Authorize(*client, repo);
  ASSERT_EQ(back.Status, ipc::StatusOK) << code(back);
  EXPECT_EQ(decodeFields(back.Payload).texts[1], repositoryID);
  EXPECT_EQ(decodeFields(back.Payload).numbers[4], 3u);
  const std::string moved = UserFolder("moved");
  const encoding::Bytes third(16, 0x33);
  ipc::Envelope other = Authorize(*client, moved, third);
  ASSERT_EQ(other.Status, ipc::StatusOK) << code(other);
  wireFields movedShown = decodeFields(other.Payload);
  EXPECT_EQ(movedShown.texts[1], "33333333-3333-3333-3333-333333333333");
  EXPECT_EQ(movedShown.texts[2], "\u2026/moved");
  EXPECT_EQ(movedShown.numbers[4], 4u);

  // A folder that others can now reach must be authorised again.
  ASSERT_EQ(::chmod(moved.c_str(), 0750), 0);
  EXPECT_EQ(Repository(*client).texts[3], "REAUTHORIZATION_REQUIRED");
  EXPECT_EQ(decodeFields(Call(*client, ipc::OperationGetLocalGameHostState).Payload).texts[6],
            "REAUTHORIZATION_REQUIRED")
      << "the local game host's state shows the repository as its read does";
  EXPECT_EQ(code(Revoke(*client, 4)), "REPOSITORY_UNSAFE");
  ASSERT_EQ(::chmod(moved.c_str(), 0700), 0);
  EXPECT_EQ(Repository(*client).texts[3], "AUTHORIZED");

  (void)client->Close();
  StopService();
}

TEST_F(StorageRequestRoad, TheModInstallDirectoryReadAnswersFromItsComponent) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  auto read = [&](const std::string& host, const std::string& package, std::uint32_t minor = 0) {
    encoding::Bytes p;
    wire::AppendStringField(p, 1, "{\"host_id\":\"" + host + "\",\"instance_id\":\"0190f5a2-4c1d-7b3e-8a9f-000000000001\","
                                  "\"package_ref\":\"" + package + "\"}");
    return Send(*client, ipc::OperationReadModInstallDirectory, p, {}, minor);
  };
  const std::string host(ControlRoad::kHostID);
  const std::string package = "0190f5a2-4c1d-7b3e-8a9f-0000000000a1";
  ipc::Envelope old = read(host, package, 19);
  EXPECT_EQ(code(old), "IPC_UPGRADE_REQUIRED");
  EXPECT_EQ(old.Error->MessageKey, "error.ipc_upgrade_required");
  EXPECT_EQ(code(read(host, "0190F5A2-4C1D-7B3E-8A9F-0000000000A1")), "VALIDATION_FAILED");
  ipc::Envelope other = read("0190f5a2-4c1d-7b3e-8a9f-00000000beef", package);
  EXPECT_EQ(code(other), "MOD_DIRECTORY_NOT_AUTHORIZED");
  EXPECT_EQ(other.Error->Category, ipc::ErrorUnavailable);
  // Before the control server said which instances it wants, no directory
  // of any is handed out.
  EXPECT_EQ(code(read(host, package)), "MOD_DIRECTORY_UNSAFE");
  (void)client->Close();
  StopService();
}

}  // namespace
}  // namespace qb::e2e
