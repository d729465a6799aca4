#include "desktop/service/gamehost/gamehost_ipc.h"

#include <gtest/gtest.h>

#include "desktop/service/gamehost/gamehost_desktop_test_util.h"

#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "desktop/service/ipchandler/ipc_handler.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/nodestate/trust/errors.h"
#include "support/log_capture.h"
#include "support/protoc_raw.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

const std::string kCaller(kDesktopTestSID);
const std::string kProfile = "0190a8f4-0000-7000-8000-00000000000a";
const std::string kAccount = "0190a8f4-0000-7000-8000-0000000000ac";

using ipc::ipctest::request;

std::string valueOf(const test::CapturedRecord& record, std::string_view key) {
  for (const auto& [k, v] : record.attrs) {
    if (k == key) return v;
  }
  return "<absent>";
}

// The IPC handler with the state actor, the identities and the local game
// host's requests over a real runtime in a temporary root.
struct gameHostRequests : ::testing::Test {
  void SetUp() override {
    auto store = NewMachineSealedSecretStore((dir.path() / "secrets").string());
    ASSERT_TRUE(store) << store.error().Message();
    secrets = *store;
    std::shared_ptr<gamehost::runtime::NativeAdapter> native =
        gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
    auto opened = OpenLocalGameHostCore(Background(), (dir.path() / "gamehost").string(), secrets, native,
                                        {.clock = &SystemClockInstance()});
    ASSERT_TRUE(opened) << opened.error().Message();
    gameHost = std::move(*opened);
    auto requests = NewLocalGameHostIPC(std::make_shared<LocalGameHostWithoutControl>(gameHost.runtime), secrets);
    ASSERT_TRUE(requests) << requests.error().Message();
    handler = std::make_shared<IPCHandler>(
        IPCHandlerComponents{
            .state = state, .identities = identities, .gameHost = *requests, .logger = log::Logger(logs)},
        SystemClockInstance());
  }
  void TearDown() override {
    handler.reset();
    gameHost.runtime.reset();
    if (gameHost.close) {
      EXPECT_FALSE(gameHost.close());
    }
  }
  ipc::Envelope call(ipc::Envelope e, const std::string& caller = kCaller) {
    return handler->Handle(Background(), caller, std::move(e));
  }
  std::string stateFields(const std::string& caller = kCaller) {
    ipc::Envelope answer = call(request(ipc::OperationGetLocalGameHostState), caller);
    EXPECT_EQ(answer.Status, ipc::StatusOK);
    EXPECT_EQ(answer.PayloadField, 46u);
    return test::ProtocDecodeRaw(answer.Payload);
  }

  test::TempDir dir;
  ManualClock clock;
  std::shared_ptr<FileSecretStore> secrets;
  OpenedLocalGameHost gameHost;
  std::shared_ptr<StateActor> state = NewStateActor(clock);
  std::shared_ptr<testOwnerIdentities> identities = std::make_shared<testOwnerIdentities>(
      DeviceIdentity{.ProfileID = kProfile, .AccountID = kAccount, .State = "ACTIVE"});
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
  std::shared_ptr<IPCHandler> handler;
};

TEST_F(gameHostRequests, StateBindAndResetPassTheGate) {
  EXPECT_EQ(stateFields(), "5: \"UNKNOWN\"\n6: \"UNKNOWN\"\n9: 0\n17: \"FOREGROUND_NOT_ESTABLISHED\"\n");
  // The caller's identifier is compared without blanks and letter case.
  ASSERT_FALSE(state->SetForegroundSID(Background(), kCaller));
  EXPECT_EQ(stateFields(" s-1-22-1-1000 "), "5: \"UNKNOWN\"\n6: \"UNKNOWN\"\n9: 0\n17: \"CONTROL_PROFILE_NOT_READY\"\n");

  ASSERT_FALSE(state->Resynchronize(Background(), identities->owner()));
  const std::string unclaimed = stateFields();
  const auto identity = gameHost.runtime->Identity();
  // The installation (field 1) and the profile (field 3) are random UUID text,
  // which the raw decoder takes for a nested message whenever its bytes happen
  // to parse as one: the installation's bytes are found in the answer as a
  // length-delimited field 1 (tag 0x0a, its length, its text) instead.
  {
    ipc::Envelope answer = call(request(ipc::OperationGetLocalGameHostState));
    ASSERT_LT(identity.InstallationID.size(), 128u);
    std::string field1 = "\x0a";
    field1 += static_cast<char>(identity.InstallationID.size());
    field1 += identity.InstallationID;
    const std::string payload(answer.Payload.begin(), answer.Payload.end());
    EXPECT_NE(payload.find(field1), std::string::npos) << unclaimed;
  }
  EXPECT_NE(unclaimed.find("\n3"), std::string::npos) << unclaimed;
  EXPECT_NE(unclaimed.find("5: \"UNCLAIMED\""), std::string::npos) << unclaimed;
  EXPECT_NE(unclaimed.find("9: 1\n"), std::string::npos) << unclaimed;
  EXPECT_NE(unclaimed.find("16: \"0.1.111\""), std::string::npos) << unclaimed;
  // Key bytes, too, may read as a nested message to the raw decoder.
  for (const std::string field : {"10", "11", "12", "13"}) {
    EXPECT_TRUE(unclaimed.find("\n" + field + ": ") != std::string::npos ||
                unclaimed.find("\n" + field + " {") != std::string::npos)
        << field << unclaimed;
  }
  EXPECT_EQ(unclaimed.find("\n4: "), std::string::npos) << unclaimed;

  // A bind for a profile that is not the active one is refused by the gate
  // and not logged.
  encoding::Bytes bind;
  wire::AppendStringField(bind, 1, kAccount);
  wire::AppendStringField(bind, 2, "0190a8f4-0000-7000-8000-00000000000b");
  wire::AppendStringField(bind, 3, "0190a8f4-0000-7000-8000-0000000000ff");
  wire::AppendStringField(bind, 4, "{}");
  wire::AppendBytesField(bind, 5, encoding::Bytes(32, 1));
  wire::AppendVarintField(bind, 6, 1);
  const std::size_t logged = logs->Records().size();
  ipc::Envelope refused = call(request(ipc::OperationBindLocalGameHost, bind));
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Code, "GAME_HOST_BIND_NOT_AUTHORIZED");
  EXPECT_EQ(logs->Records().size(), logged);

  // A reset of a node that is not bound is a conflict, logged at its stage.
  encoding::Bytes reset;
  wire::AppendStringField(reset, 1, kAccount);
  wire::AppendStringField(reset, 2, kProfile);
  wire::AppendStringField(reset, 3, "0190a8f4-0000-7000-8000-0000000000ff");
  wire::AppendVarintField(reset, 4, 2);
  ipc::Envelope conflict = call(request(ipc::OperationResetLocalGameHost, reset));
  ASSERT_TRUE(conflict.Error);
  EXPECT_EQ(conflict.Error->Code, "GAME_HOST_RESET_CONFLICT");
  auto records = logs->Records();
  ASSERT_EQ(records.size(), logged + 1);
  EXPECT_EQ(valueOf(records.back(), "event_name"), "local_host_reset");
  EXPECT_EQ(valueOf(records.back(), "stage"), "preflight");
  EXPECT_EQ(valueOf(records.back(), "error_id"), "GAME_HOST_RESET_CONFLICT");
  EXPECT_EQ(valueOf(records.back(), "correlation_id"), "abababababababababababababababab");
}

TEST(LocalGameHostIPCMappers, FirstMatchingRowWins) {
  struct row {
    ipc::Envelope (*mapper)(const Error&);
    Error err;
    ipc::IPCError want;
  };
  const Error other = Error::New("disk on fire");
  auto wrapped = [](const Error& e) { return Wrap(e, "bind: %w"); };
  auto verify = [](const Error& e) { return Errorf("%w: %w", ErrLocalHostCredentialVerify, e); };
  const row rows[] = {
      {ipcGameHostBindError, ErrIdentityRequiresRegistration, {2, "GAME_HOST_BIND_NOT_AUTHORIZED", "error.authorization"}},
      {ipcGameHostBindError, wrapped(gamehost::ErrSequenceConflict), {3, "GAME_HOST_BIND_CONFLICT", "error.conflict"}},
      {ipcGameHostBindError, verify(gamehost::trust::ErrCertificateExpired),
       {2, "GAME_HOST_CREDENTIAL_INVALID", "error.authorization"}},
      {ipcGameHostBindError, other, {5, "GAME_HOST_BIND_FAILED", "error.service_unavailable"}},
      {ipcGameHostResetError, ErrIdentityNotFound, {2, "GAME_HOST_RESET_NOT_AUTHORIZED", "error.authorization"}},
      {ipcGameHostResetError, wrapped(gamehost::ErrCredentialEpoch), {3, "GAME_HOST_RESET_CONFLICT", "error.conflict"}},
      {ipcGameHostResetError, wrapped(ErrLocalBindingBusy),
       {3, "GAME_HOST_RESET_BUSY", "error.conflict", true, 2000u}},
      {ipcGameHostResetError, other, {5, "GAME_HOST_RESET_FAILED", "error.service_unavailable"}},
  };
  for (const row& r : rows) {
    ipc::Envelope e = r.mapper(r.err);
    EXPECT_EQ(e.Status, ipc::StatusError);
    EXPECT_EQ(e.Error.value_or(ipc::IPCError{}), r.want) << r.err.Message();
  }
  namespace trust = gamehost::trust;
  for (auto [err, detail] : {std::pair{trust::ErrCertificateNotYetValid, "not_yet_valid"},
                             std::pair{Join(trust::ErrUntrusted, trust::ErrCertificateExpired), "expired"},
                             std::pair{Join(trust::ErrUntrusted, trust::ErrEndpointMismatch), "endpoint_mismatch"},
                             std::pair{trust::ErrRollback, "trust_state_rollback"},
                             std::pair{trust::ErrUntrusted, "untrusted"}, std::pair{trust::ErrInvalid, "invalid_input"},
                             std::pair{other, "unclassified"}}) {
    EXPECT_EQ(localHostCredentialVerifyDetail(verify(err)), detail);
  }
}

}  // namespace
}  // namespace qb::desktop::service
