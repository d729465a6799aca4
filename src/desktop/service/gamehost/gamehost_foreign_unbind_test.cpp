/*
 * Checks the summary and the release of a game host bound to another owner, mostly by sending
 * envelopes to a GameHostForeignBinding and reading the error code or payload it answers. The
 * fixture joins it to a local HTTPS server in the control server's place, a fake runtime that
 * records resets, and a secret store on disk for the pending key. A test first sets the runtime's
 * identity or the server's answer, then calls summary or unbind, then looks at the requests,
 * resets and stored key left behind. Key format, endpoint rewriting, key loading and error mapping
 * are tested through their free functions, without the fixture.
 */
#include "desktop/service/gamehost/gamehost_foreign_unbind.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/gamehost/gamehost_desktop_test_util.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "gamehost/nodestate/command/errors.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::desktop::service {
namespace {

constexpr std::string_view kSID = kDesktopTestSID;

// The runtime with a node client trusting the test CA, and a recorded reset.
class fakeRuntime final : public ForeignBindingRuntime {
 public:
  // Reads the public field on every call, so a test changes who owns the host by editing the field
  // between two requests.
  gamehost::NodeIdentity Identity() override { return identity; }
  Result<gamehost::InstalledCredentialPair> InstalledPair(const Context&) override { return pair; }
  // The client carries the test roots but no node key, so the key checks of foreignNodeClient are
  // not reached from the fixture and have a test of their own.
  Result<std::unique_ptr<LocalGameHostHTTPClient>> NodeClient(const Context&,
                                                              const gamehost::InstalledCredentialPair&) override {
    ++clients;
    http::Options options;
    options.root_ca_pem = rootsPEM;
    auto client = http::Client::New(std::move(options));
    if (!client) return Fail(client.error());
    return std::make_unique<LocalGameHostHTTPClient>(LocalGameHostHTTPClient{.Client = std::move(*client)});
  }
  Result<gamehost::NodeIdentity> ResetLocalBinding(const Context&, const ResetLocalBindingRequest& r) override {
    // Recorded before the error is returned, so failed resets count in the list too.
    resets.push_back(r);
    if (resetErr) return Fail(resetErr);
    // Only the returned value is unclaimed. The identity field stays bound to profile-9, so a
    // later unbind in the same test still finds a foreign host and goes to the server again.
    return gamehost::NodeIdentity{.BindingState = "UNCLAIMED"};
  }
  // The owner differs from the fixture's active profile-1, which makes the host foreign.
  // InstallationID must agree with pendingID(), HostID with the server's answers, and the epoch of
  // 4 is what the expected revision of a reset follows from.
  gamehost::NodeIdentity identity{.Kind = "LOCAL",
                                  .InstallationID = "install-1",
                                  .NodeID = "host-a",
                                  .HostID = "host-a",
                                  .OwnerAccountID = "acct-9",
                                  .OwnerProfileID = "profile-9",
                                  .BindingState = "BOUND",
                                  .CredentialEpoch = 4};
  gamehost::InstalledCredentialPair pair;
  std::string rootsPEM;
  int clients = 0;
  Error resetErr;
  std::vector<ResetLocalBindingRequest> resets;
};

// Starts from the case where everything succeeds: a foreground caller on profile-1, a host owned
// by profile-9, and a server that describes and releases it. A test changes only the part it is
// about.
class ForeignBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it is set, so ASSERT_FALSE on a call that returns one asserts
    // success. On a Result it asserts failure instead.
    ASSERT_FALSE(state_->SetForegroundSID(ctx_, std::string(kSID)));
    state_->ControlConnectionStateChanged("profile-1", "RECONNECTING");
    runtime_.rootsPEM = ca_.cert_pem();
    runtime_.pair.HostID = "host-a";
    // The path and query here must not reach the server: foreignControlEndpoint keeps the host and
    // port and puts the request's own path behind them.
    runtime_.pair.ControlEndpoint =
        "wss://127.0.0.1:" + std::to_string(server_.port()) + "/game-host-control/v1/connect?x=1";
    auto secrets = NewMachineSealedSecretStore((dir_.path() / "secrets").string());
    ASSERT_TRUE(secrets);
    secrets_ = *secrets;
    foreign_ = std::make_unique<GameHostForeignBinding>(GameHostForeignBindingOptions{
        .state = state_, .identities = identities_, .runtime = &runtime_, .secrets = secrets_, .clock = &clock_});
    // The unknown member "extra" is there to show that additional fields do not make a description
    // invalid.
    describe("200", R"({"host_id":"host-a","display_name":"Den PC","owner_email_mask":"a***@example.com","binding_state":"BOUND","extra":1})");
    answerUnbind(200, R"({"host_id":"host-a","state":"UNBOUND"})");
  }

  // Tests call this again after SetUp and rely on the newer answer replacing the earlier one. The
  // handler captures by value because it runs after the arguments are gone.
  void describe(std::string status, std::string body) {
    server_.Handle(std::string(kSelfDescriptionPath), [=](const test::HttpRequest&, test::HttpResponse& res) {
      res.status = std::stoi(status);
      res.body = body;
    });
  }
  void answerUnbind(int status, std::string body) {
    server_.Handle(std::string(kSelfUnbindPath), [=](const test::HttpRequest&, test::HttpResponse& res) {
      res.status = status;
      res.body = body;
    });
  }
  // Keys in the order the requests arrived, counted from the start of the test, so two attempts
  // can be compared by position. The body must be an object with the key as its sole member; its
  // size is read only once the key is known to be a string.
  std::vector<std::string> unbindKeys() {
    std::vector<std::string> keys;
    for (const auto& r : server_.Requests()) {
      if (r.path != kSelfUnbindPath) continue;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      auto v = json::Parse(r.body);
      const json::Value* key = v ? v->Find("idempotency_key") : nullptr;
      EXPECT_TRUE(key && key->is_string() && v->object().size() == 1) << r.body;
      if (key && key->is_string()) keys.push_back(key->string_value());
    }
    return keys;
  }

  ipc::Envelope summary(std::string_view sid = kSID) {
    return foreign_->HandleGetForeignBindingSummary(ctx_, std::string(sid), ipc::Envelope{});
  }
  // An unconfirmed request has an empty payload, which is still valid. Confirmation matters when
  // the server answers 401: without it the local binding stays, with it the reset goes ahead.
  ipc::Envelope unbind(bool confirmed) {
    ipc::Envelope request{.CorrelationID = encoding::Bytes(16, 0xab)};
    if (confirmed) request.Payload = {0x08, 0x01};
    return foreign_->HandleUnbindForeignLocalGameHost(ctx_, std::string(kSID), request);
  }
  // A success gives "status 1" instead of a code, so a failed comparison shows that the request
  // was unexpectedly accepted.
  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : "status " + std::to_string(e.Status); }
  std::string pendingID() { return secretReference("install-1", kSelfUnbindPendingPurpose); }

  Context ctx_ = Background();
  test::TempDir dir_;
  // Never advanced, so new keys share a known prefix: the 48-bit value 0x0190f5b27c3d becomes the
  // first twelve digits, "0190f5b2-7c3d".
  ManualClock clock_{Time(std::chrono::milliseconds(0x0190f5b27c3d))};
  test::TestCA ca_;
  // Must follow ca_, which issues its certificate, since members are initialised in declaration
  // order.
  test::HttpsServer server_{ca_.IssueServer()};
  std::shared_ptr<StateActor> state_ = std::make_shared<StateActor>(SystemClockInstance());
  std::shared_ptr<testOwnerIdentities> identities_ = std::make_shared<testOwnerIdentities>();
  std::shared_ptr<FileSecretStore> secrets_;
  fakeRuntime runtime_;
  // Declared last so that it is destroyed first: it points to runtime_ and clock_ without owning
  // them.
  std::unique_ptr<GameHostForeignBinding> foreign_;
};

TEST(ForeignUnbindKeys, ValidKeysAndNewKeys) {
  EXPECT_TRUE(validSelfUnbindKey("0190f5b2-7c3d-7a4e-8f00-0123456789ab"));
  // Each text breaks one rule: upper-case digits, version 4 at position 14, "c" at 19, 35
  // characters, no dash at 8, and a "g" that is no hexadecimal digit.
  for (std::string_view bad : {"0190F5B2-7C3D-7A4E-8F00-0123456789AB", "0190f5b2-7c3d-4a4e-8f00-0123456789ab",
                               "0190f5b2-7c3d-7a4e-cf00-0123456789ab", "0190f5b2-7c3d-7a4e-8f00-0123456789a",
                               "0190f5b2x7c3d-7a4e-8f00-0123456789ab", "0190f5b2-7c3d-7a4e-8f00-0123456789ag"}) {
    EXPECT_FALSE(validSelfUnbindKey(bad)) << bad;
  }
  auto key = newSelfUnbindIdempotencyKey(Time(std::chrono::milliseconds(0x0190f5b27c3d)), crypto::SystemRandom());
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("0190f5b2-7c3d-7")) << *key;
  EXPECT_TRUE(validSelfUnbindKey(*key)) << *key;
}

TEST(ForeignControlEndpoint, KeepsHostAndPortAndReplacesThePath) {
  gamehost::InstalledCredentialPair pair;
  pair.ControlEndpoint = "wss://control.example.com:8443/game-host-control/v1/connect?token=1#f";
  EXPECT_EQ(foreignControlEndpoint("/game-host/v1/self-unbind", pair).value_or(""),
            "https://control.example.com:8443/game-host/v1/self-unbind");
  // In order: no scheme, an empty host, user information before the host, and an empty scheme.
  for (std::string bad : {"control.example.com", "wss:///x", "wss://user@host/x", "://host/x"}) {
    pair.ControlEndpoint = bad;
    EXPECT_FALSE(foreignControlEndpoint("/p", pair)) << bad;
  }
}

TEST(ForeignNodeClient, AKeyOfAnotherLengthIsRefusedBeforeAnyNetworkCall) {
  test::TempDir dir;
  auto secrets = NewMachineSealedSecretStore((dir.path() / "secrets").string());
  ASSERT_TRUE(secrets);
  gamehost::InstalledCredentialPair pair;
  pair.AuthenticationSecretRef = secretReference("install-1", kGameHostNodeAuthenticationPurpose);
  // The sizes on either side of the required 64 bytes, so neither a short key nor a long one is
  // cut or padded to fit.
  for (std::size_t size : {63u, 65u}) {
    ASSERT_FALSE((*secrets)->Save(Background(), pair.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose,
                                  encoding::Bytes(size, 7)));
    auto client = foreignNodeClient(Background(), pair, **secrets, SystemClockInstance());
    ASSERT_FALSE(client);
    EXPECT_TRUE(Is(client.error(), ErrIdentityAuthorization)) << size;
    EXPECT_EQ(ipcForeignBindingError(client.error()).Error->Code, "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED");
  }
  // A key that is absent gives the same error as one of the wrong length.
  ASSERT_FALSE((*secrets)->Delete(Background(), pair.AuthenticationSecretRef));
  auto missing = foreignNodeClient(Background(), pair, **secrets, SystemClockInstance());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrIdentityAuthorization));
}

TEST(ForeignBindingErrors, FirstMatchingRowInOrder) {
  struct row {
    Error err;
    std::string code;
    bool retryable;
  };
  // The first row matches through wrapping. The second matches two errors at once and must give
  // the conflict, which shows that the epoch error is tested before the indeterminate one. The
  // last matches none and falls to the retryable default.
  for (const row& r : std::vector<row>{
           {Wrap(ErrIdentityRequiresRegistration, "x: %w"), "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED", false},
           {Join(gamehost::ErrCredentialEpoch, ErrForeignBindingIndeterminate), "GAME_HOST_FOREIGN_UNBIND_CONFLICT", true},
           {ErrLocalBindingBusy, "GAME_HOST_FOREIGN_UNBIND_CONFLICT", true},
           {ErrForeignBindingNotApplicable, "GAME_HOST_FOREIGN_UNBIND_NOT_APPLICABLE", false},
           {ErrForeignBindingIndeterminate, "GAME_HOST_FOREIGN_UNBIND_INDETERMINATE", true},
           {Error::New("connection refused"), "GAME_HOST_FOREIGN_BINDING_UNAVAILABLE", true},
       }) {
    ipc::Envelope e = ipcForeignBindingError(r.err);
    ASSERT_TRUE(e.Error);
    EXPECT_EQ(e.Error->Code, r.code) << r.err.Message();
    EXPECT_EQ(e.Error->Retryable, r.retryable) << r.code;
  }
}

TEST_F(ForeignBindingTest, SummaryOfAHostBoundToAnotherOwner) {
  ipc::Envelope answer = summary();
  ASSERT_EQ(answer.Status, ipc::StatusOK) << code(answer);
  EXPECT_EQ(answer.PayloadField, 74u);
  EXPECT_EQ(answer.Payload, ipc::MarshalForeignBindingSummary(
                                {.HostID = "host-a", .DisplayName = "Den PC", .OwnerEmailMask = "a***@example.com"}));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/game-host/v1/self-description");

  // Not foreign: the caller's own host, or an unclaimed one; nothing is asked.
  runtime_.identity.OwnerProfileID = "profile-1";
  runtime_.identity.OwnerAccountID = "acct-1";
  EXPECT_EQ(summary().Payload, ipc::MarshalForeignBindingSummary({}));
  EXPECT_EQ(code(unbind(true)), "GAME_HOST_FOREIGN_UNBIND_NOT_APPLICABLE");
  runtime_.identity.BindingState = "UNCLAIMED";
  EXPECT_EQ(summary().Payload, ipc::MarshalForeignBindingSummary({}));
  // Still the one request of the first summary: ownership is decided from the local identity
  // before the server is contacted.
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A caller other than the foreground user is refused, whoever owns the host.
  EXPECT_EQ(code(summary("S-1-22-1-2000")), "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED");
  EXPECT_EQ(code(foreign_->HandleGetForeignBindingSummary(ctx_, std::string(kSID), {.Payload = {0xff}})),
            "GAME_HOST_FOREIGN_SUMMARY_INVALID");
  // Without identities, runtime and secrets attached() is false. State and clock are still given
  // because they are required.
  GameHostForeignBinding detached({.state = state_, .clock = &clock_});
  EXPECT_EQ(code(detached.HandleGetForeignBindingSummary(ctx_, std::string(kSID), {})), "OPERATION_NOT_READY");
}

TEST_F(ForeignBindingTest, SelfDescriptionsThatAreNotThisNodesAreRefused) {
  // An answer that parses but does not prove this host bound to a masked owner is an authorization
  // failure, which is not retryable. Broken JSON or a 503 says nothing about the binding and is
  // reported as unavailable, which is.
  for (const auto& [status, body, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"200", R"({"host_id":"host-b","owner_email_mask":"m","binding_state":"BOUND"})", "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED"},
           {"200", R"({"host_id":"host-a","owner_email_mask":"m","binding_state":"UNBOUND"})", "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED"},
           {"200", R"({"host_id":"host-a","owner_email_mask":"","binding_state":"BOUND"})", "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED"},
           {"200", R"({"host_id":"host-a","owner_email_mask":"m","binding_state":"BOUND"} {})", "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED"},
           {"200", "{", "GAME_HOST_FOREIGN_BINDING_UNAVAILABLE"},
           {"503", "", "GAME_HOST_FOREIGN_BINDING_UNAVAILABLE"},
       }) {
    describe(status, body);
    EXPECT_EQ(code(summary()), want) << body;
  }
}

TEST_F(ForeignBindingTest, IndeterminateUnbindIsRetriedWithTheSameKeyAndForcedOnConfirmation) {
  answerUnbind(401, "");
  EXPECT_EQ(code(unbind(false)), "GAME_HOST_FOREIGN_UNBIND_INDETERMINATE");
  EXPECT_TRUE(runtime_.resets.empty());
  auto stored = secrets_->Load(ctx_, pendingID(), kSelfUnbindPendingPurpose);
  ASSERT_TRUE(stored) << "the key stays for the next attempt";

  // The server still answers 401 here; the confirmation alone lets the reset run.
  ipc::Envelope forced = unbind(true);
  ASSERT_EQ(forced.Status, ipc::StatusOK) << code(forced);
  EXPECT_EQ(forced.PayloadField, 0u);
  ASSERT_EQ(runtime_.resets.size(), 1u);
  EXPECT_EQ(runtime_.resets[0].AccountID, "acct-9");
  EXPECT_EQ(runtime_.resets[0].ProfileID, "profile-9");
  EXPECT_EQ(runtime_.resets[0].HostID, "host-a");
  // One more than the identity's CredentialEpoch: 4 + 1 = 5.
  EXPECT_EQ(runtime_.resets[0].ExpectedBoundRevision, 5u);
  std::vector<std::string> keys = unbindKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[0], std::string(stored->text()));
  EXPECT_TRUE(keys[0].starts_with("0190f5b2-7c3d-7"));
  EXPECT_FALSE(secrets_->Load(ctx_, pendingID(), kSelfUnbindPendingPurpose)) << "deleted after the reset";
}

TEST_F(ForeignBindingTest, ServerReleaseThenResetAndWhatFailsKeepsTheKey) {
  // A stored key that is no version 7 text is replaced.
  ASSERT_FALSE(secrets_->Save(ctx_, pendingID(), kSelfUnbindPendingPurpose,
                              encoding::AsBytes(std::string_view("0190f5b2-7c3d-4a4e-8f00-0123456789ab"))));
  // The server has already released the host when the reset fails, so the key must survive for the
  // repeat.
  runtime_.resetErr = ErrLocalBindingBusy;
  EXPECT_EQ(code(unbind(false)), "GAME_HOST_FOREIGN_UNBIND_CONFLICT");
  auto kept = secrets_->Load(ctx_, pendingID(), kSelfUnbindPendingPurpose);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(validSelfUnbindKey(kept->text()));

  runtime_.resetErr = {};
  ASSERT_EQ(unbind(false).Status, ipc::StatusOK);
  std::vector<std::string> keys = unbindKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]) << "the repeat after a failed reset sends the same key";

  // The successful unbind above deleted its key, so the first of these attempts makes a new one.
  // None may reach the reset, as a 409 or an answer for another host or state is no proof of
  // release.
  for (const auto& [status, body, want] : std::vector<std::tuple<int, std::string, std::string>>{
           {403, "", "GAME_HOST_FOREIGN_UNBIND_INDETERMINATE"},
           {409, "", "GAME_HOST_FOREIGN_BINDING_UNAVAILABLE"},
           {200, R"({"host_id":"host-b","state":"UNBOUND"})", "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED"},
           {200, R"({"host_id":"host-a","state":"BOUND"})", "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED"},
       }) {
    answerUnbind(status, body);
    EXPECT_EQ(code(unbind(false)), want) << status << " " << body;
  }
  // The busy reset and the successful one; the four refusals added none.
  EXPECT_EQ(runtime_.resets.size(), 2u);
}

TEST(LocalGameHostForeignBinding, AnUnclaimedRuntimeIsNotBoundToAnotherOwner) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto state = std::make_shared<StateActor>(SystemClockInstance());
  ASSERT_FALSE(state->SetForegroundSID(Background(), std::string(kSID)));
  state->ControlConnectionStateChanged("profile-1", "RECONNECTING");
  EXPECT_FALSE(NewLocalGameHostForeignBinding(state, nullptr, nullptr, f.secrets, {}));
  auto unclocked = NewGameHostForeignBinding({.state = state, .secrets = f.secrets});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "local game host foreign binding clock is required");
  // A role around an opened runtime with no control connection, so the identity comes from the
  // runtime's own state rather than from a fake.
  auto node = std::make_shared<LocalGameHostWithoutControl>(opened->runtime);
  auto foreign = NewLocalGameHostForeignBinding(state, std::make_shared<testOwnerIdentities>(), node, f.secrets, {});
  ASSERT_TRUE(foreign) << foreign.error().Message();
  ipc::Envelope answer = (*foreign)->HandleGetForeignBindingSummary(Background(), std::string(kSID), {});
  ASSERT_EQ(answer.Status, ipc::StatusOK);
  EXPECT_EQ(answer.Payload, ipc::MarshalForeignBindingSummary({}));
  // An unclaimed host gives an empty summary but an error here: there is nothing to show, and
  // nothing to release.
  ipc::Envelope unbind = (*foreign)->HandleUnbindForeignLocalGameHost(Background(), std::string(kSID), {});
  ASSERT_TRUE(unbind.Error);
  EXPECT_EQ(unbind.Error->Code, "GAME_HOST_FOREIGN_UNBIND_NOT_APPLICABLE");
  auto lifecycle = NewLocalGameHostLifecycle(state, std::make_shared<testOwnerIdentities>(), node, {});
  ASSERT_TRUE(lifecycle) << lifecycle.error().Message();
  // Resets the shared pointer inside the Result, not the binding. The objects built over the node
  // go first, then the node and the runtime, so none of them still holds the runtime when close
  // runs.
  foreign->reset();
  lifecycle->reset();
  node.reset();
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

}  // namespace
}  // namespace qb::desktop::service
