// The desktop's Workshop handoff operations in the real executable: the
// service offers them in its Hello only when local mod management carries
// the Workshop acquisition (a trusted SteamCMD package in its runtime
// settings), and then answers them behind the owner check of the bound node:
// a request that does not decode, a caller who is not the node's owner, and
// the owner asking for an acquisition no command handed over are each
// refused with their own code.
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <map>
#include <thread>

#include "desktop/ipc/hello.h"
#include "desktop/ipc/messages_workshop.h"
#include "e2e/executables.h"
#include "e2e/mod_apply_road.h"
#include "e2e/release_road.h"
#include "e2e/service_roads.h"
#include "e2e/workshop_road.h"
#include "modmanager/hostcontrol/workshop.h"
#include "modmanager/signing/canonical_json.h"
#include "support/link_race.h"
#include "support/modplan/signed_release_plan.h"
#include "support/modplan/signed_workshop_acquisition.h"
#include "support/modplan/signed_workshop_native_plan.h"

namespace qb::e2e {
namespace {

namespace mm = ::qb::modmanager;

// A mod-manager identifier (UUID v7), which every Workshop binding needs.
constexpr std::string_view kWorkshopAccount = "0190f5a2-4c1d-7b3e-8a9f-0123456789ab";
constexpr std::string_view kToolID = "0190a000-0000-7000-8000-000000000001";

// How long a sealed content's preflight may take to end: the service's
// worker looks for work every 5 s and tries a failed preflight again after
// 5, 10, 20, 40 and then every 60 s, and a loaded machine stretches each
// step. The waits end as soon as the preflights do.
constexpr auto kPreflightEnds = 180s;

// The runtime settings of the signed plan, with one trusted SteamCMD package
// for Workshop downloads when trusted is set, written owner-only into the
// mod state folder.
void WriteWorkshopSettings(const test::SignedReleasePlan& plan, const std::string& modState, bool trusted) {
  std::string text = plan.RuntimeSettings();
  if (trusted) {
    ASSERT_EQ(text.back(), '}');
    text.pop_back();
    text += R"(,"workshop_tools":{")" + std::string(kToolID) + R"(":")" + std::string(64, 'b') + R"("}})";
  }
  const std::string path = modState + "/runtime.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

class WorkshopRoad : public GameHostRoad {
 protected:
  void SetUp() override {
    GameHostRoad::SetUp();
    account = std::string(kWorkshopAccount);
  }

  // The runtime settings of the release road, with one trusted SteamCMD
  // package for Workshop downloads when trusted is set.
  // Starts bound with the settings, a trusted SteamCMD package in them when
  // trusted is set.
  std::unique_ptr<test::IPCClient> StartWithSettings(bool trusted) {
    return StartBoundWithModSettings([trusted](const std::string& state) {
      test::ReleaseAsset asset{.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11,
                               .AssetID = 22, .Content = "zip"};
      test::SignedReleasePlan plan(asset, Time(std::chrono::system_clock::now()));
      WriteWorkshopSettings(plan, state, trusted);
    });
  }

  // A desktop client that asks for the Workshop operations in its Hello,
  // after the first one left (the pipe serves one client at a time);
  // whether the service offered them.
  std::pair<std::unique_ptr<test::IPCClient>, bool> ConnectWorkshop(std::unique_ptr<test::IPCClient> first) {
    (void)first->Close();
    first.reset();
    std::unique_ptr<test::IPCClient> client = Connect();
    if (!client) return {nullptr, false};
    auto hello = client->Hello({.Capabilities = {std::string(ipc::WorkshopAcquisitionCapability)}});
    EXPECT_TRUE(hello) << hello.error().Message();
    const bool offered = hello && std::count(hello->Capabilities.begin(), hello->Capabilities.end(),
                                             std::string(ipc::WorkshopAcquisitionCapability)) == 1;
    return {std::move(client), offered};
  }

  static std::string Binding(std::string_view accountID) {
    return R"({"account_id":")" + std::string(accountID) + R"(","host_id":")" + std::string(ControlRoad::kHostID) +
           R"(","instance_id":"0190f5a2-4c1d-7b3e-8a9f-00000000a001","operation_id":)"
           R"("0190f5a2-4c1d-7b3e-8a9f-00000000a002","attempt":"1","session_revision":"1"})";
  }
  ipc::Envelope Claim(test::IPCClient& client, const std::string& json) {
    encoding::Bytes payload;
    wire::AppendStringField(payload, 1, json);
    ipc::Envelope request;
    request.Operation = ipc::OperationClaimWorkshopAcquisition;
    request.Payload = std::move(payload);
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }
  static std::string CodeOf(const ipc::Envelope& e) {
    return e.Error ? e.Error->Code : "status " + std::to_string(e.Status);
  }
};

TEST_F(WorkshopRoad, TheHandoffAnswersOnlyTheOwnerOfTheBoundNode) {
  std::unique_ptr<test::IPCClient> owner = StartWithSettings(true);
  ASSERT_TRUE(owner);
  auto [client, offered] = ConnectWorkshop(std::move(owner));
  ASSERT_TRUE(client);
  ASSERT_TRUE(offered) << "the service offered no Workshop handoff although it trusts a SteamCMD package\n"
                       << readFile(ProgramRoot() + "/logs/service.log");

  const ipc::Envelope unknown = Claim(*client, R"({"binding":)" + Binding(kWorkshopAccount) + R"(,"unknown":"1"})");
  EXPECT_EQ(CodeOf(unknown), "WORKSHOP_REQUEST_INVALID");
  ASSERT_TRUE(unknown.Error);
  EXPECT_EQ(unknown.Error->Category, ipc::ErrorValidation);

  const ipc::Envelope foreign =
      Claim(*client, R"({"binding":)" + Binding("0190f5a2-4c1d-7b3e-8a9f-0123456789ac") + "}");
  EXPECT_EQ(CodeOf(foreign), "WORKSHOP_NOT_AUTHORIZED");

  // The owner passes the owner check; no command handed this acquisition
  // over, so its authority is stale.
  const ipc::Envelope none = Claim(*client, R"({"binding":)" + Binding(kWorkshopAccount) + "}");
  EXPECT_EQ(CodeOf(none), "WORKSHOP_AUTHORIZATION_STALE");
  ASSERT_TRUE(none.Error);
  EXPECT_FALSE(none.Error->Retryable);
  ResetAndStop(*client);
}

TEST_F(WorkshopRoad, WithoutATrustedSteamCMDPackageNoHandoffIsOffered) {
  std::unique_ptr<test::IPCClient> owner = StartWithSettings(false);
  ASSERT_TRUE(owner);
  auto [client, offered] = ConnectWorkshop(std::move(owner));
  ASSERT_TRUE(client);
  EXPECT_FALSE(offered) << "the service offered a Workshop handoff nothing could ever feed";
  // The session refuses the operations outright.
  const ipc::Envelope refused = Claim(*client, R"({"binding":)" + Binding(kWorkshopAccount) + "}");
  EXPECT_EQ(refused.Status, ipc::StatusError);
  EXPECT_NE(CodeOf(refused), "WORKSHOP_AUTHORIZATION_STALE");
  ResetAndStop(*client);
}

// The Workshop acquisition command (type 27) through the control session of
// the real service: the node offers Workshop acquisition with check progress
// (minor 34) once it trusts a SteamCMD package, and the command goes to the
// Workshop job runtime, which starts a job only for a peer that negotiated
// the acquisition and whose host authority answers for the command.
class WorkshopCommandRoad : public WorkshopRoadOn<ModApplyRoad> {
 protected:
  std::unique_ptr<test::IPCClient> StartWithWorkshopSettings() {
    return StartBoundWithModSettings([this](const std::string& state) { WriteWorkshopSettings(*plan, state, true); });
  }

  // The node's hello, the welcome at minor with the capabilities, then the
  // desired state of the stopped instance.
  void OpenWorkshop(test::ScriptedControlServer& script, std::uint32_t minor, std::vector<std::string> capabilities,
                    bool install = false) {
    ASSERT_NO_FATAL_FAILURE(OpenWorkshopConnection(script, minor, std::move(capabilities)));
    // The instance's actual state, which the commands from now on expect;
    // installed when its folders are needed.
    if (install) return Install(script);
    Run(script, test::StopInstanceCommand("cmd-stop-" + std::to_string(nextSequence), instance, {}));
  }

  // An acquisition of the instance at the declared minor; its payload is
  // never read unless the runtime gets as far as the command's authority.
  test::CommandDocument Acquisition(std::string id, std::uint32_t minor) {
    test::CommandDocument c{.ID = std::move(id), .Type = 27, .TargetID = instance, .DeclaredMinor = minor,
                            .PayloadField = 35};
    c.Payload = {0x0a, 0x00};
    return c;
  }

  static void ExpectNotExecuted(const test::CommandResultDocument& result, const std::string& why) {
    EXPECT_EQ(result.State, 3u) << why;
    ASSERT_TRUE(result.Failure) << why;
    EXPECT_EQ(result.Failure->Code, "MOD_DISPATCH_NOT_EXECUTED") << why;
    EXPECT_FALSE(result.Failure->Retryable) << why;
    // The digest names the command and the code, so that the server can
    // tell this closing from any result of a run.
    EXPECT_EQ(encoding::HexEncode(result.TerminalStateSHA256),
              encoding::HexEncode(crypto::Sha256Sum(result.CommandID + ":MOD_DISPATCH_NOT_EXECUTED")))
        << why;
  }
};

TEST_F(WorkshopCommandRoad, AnAcquisitionThatCannotRunIsClosedAsNotExecuted) {
  std::unique_ptr<test::IPCClient> client = StartWithWorkshopSettings();
  ASSERT_TRUE(client);
  struct Case {
    std::string why;
    std::uint32_t minor;
    std::vector<std::string> capabilities;
    std::string command;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"a peer at minor 33 without Workshop check progress", 33,
       {"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1"}, "0190f5a2-4c1d-7b3e-8a9f-00000000c271", false},
      // The server's host-control API knows no such command: the authority
      // refusal proves that nothing of it ran.
      {"a command the server's authority does not know", 34,
       {"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1", "MOD_WORKSHOP_CHECK_PROGRESS_V1"},
       "0190f5a2-4c1d-7b3e-8a9f-00000000c272", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::WebSocketSession* connection = road.server->NextConnection();
    ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
    {
      test::ScriptedControlServer script = road.Script(*connection);
      ASSERT_NO_FATAL_FAILURE(OpenWorkshop(script, c.minor, c.capabilities));
      Send(script, Acquisition(c.command, c.minor));
      ExpectNotExecuted(UntilResult(script, c.command), c.why);
      EXPECT_EQ(road.server->Requests(std::string(hc::kModCommandsPath) + c.command + "/materials") > 0, c.asked)
          << "whether the command's authority was asked";
      (void)script.socket().Close();
    }
    road.server->Release(connection);
  }
  // Neither command left a Workshop event to deliver.
  auto [rc, events] = test::RunCommand("sqlite3 '" + ManagedRoot() +
                                       "/state/modmanager/db/journal.sqlite3' 'SELECT count(*) FROM workshop_events' 2>&1");
  EXPECT_EQ(rc, 0) << events;
  EXPECT_EQ(events, "0\n");
  ResetAndStop(*client);
}

// A Workshop item that needs a Steam login, through the real service: the
// control server sends the signed acquisition (user handoff only), the job
// accepts it and hands it to the desktop; the desktop test client prepares
// (operation 44: the ticket, its inbox and the signed SteamCMD package the
// policy trusts), places the item's files in the inbox as the desktop user
// and completes (operation 42). A completion with a tampered ticket is
// refused and changes nothing; the real one seals the inbox into the content
// store, and the SEALED event reaches the server and closes the command.
class WorkshopHandoffRoad : public WorkshopCommandRoad {
 protected:
  static constexpr std::string_view kCommand = "0190f5a2-4c1d-7b3e-8a9f-00000000c281";
  static constexpr std::string_view kOperationID = "0190f5a2-4c1d-7b3e-8a9f-00000000d281";

  void SetUp() override {
    WorkshopCommandRoad::SetUp();
    // The binding names the node's owner, whom the desktop acts for.
    account = std::string(kWorkshopAccount);
  }

  std::unique_ptr<test::IPCClient> StartWithAcquisitionSettings(const test::SignedWorkshopAcquisition& acquisition) {
    return StartBoundWithModSettings(
        [this, &acquisition](const std::string& state) { acquisition.WriteRuntimeSettings(*plan, state); });
  }

  ipc::Envelope Workshop(test::IPCClient& client, ipc::Operation op, const ipc::WorkshopAcquisitionMessage& m) {
    auto payload = ipc::MarshalWorkshopAcquisition(op, m, false);
    EXPECT_TRUE(payload) << payload.error().Message();
    ipc::Envelope request;
    request.Operation = op;
    if (payload) request.Payload = std::move(*payload);
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }
  template <class T>
  static std::optional<T> Answer(ipc::Operation op, const ipc::Envelope& e) {
    if (e.Status != ipc::StatusOK) return std::nullopt;
    auto m = ipc::UnmarshalWorkshopAcquisition(op, encoding::ByteView(e.Payload), true);
    EXPECT_TRUE(m) << m.error().Message();
    if (!m || !std::holds_alternative<T>(*m)) return std::nullopt;
    return std::get<T>(*m);
  }
  static std::string CodeOf(const ipc::Envelope& e) {
    return e.Error ? e.Error->Code : "status " + std::to_string(e.Status);
  }

  // Sends the signed acquisition of the instance with its authority served
  // from now on, and reads until the job accepted it.
  void SendAcquisition(test::ScriptedControlServer& script, test::SignedWorkshopAcquisition& acquisition) {
    WorkshopRoadOn<ModApplyRoad>::SendAcquisition(script, acquisition, kCommand, kOperationID);
  }

  Process Desktop(const test::SignedWorkshopAcquisition& acquisition, std::vector<std::string> more) {
    return DesktopHandoff(acquisition, kOperationID, std::move(more));
  }
  // The item's folder in the inbox, as the desktop's SteamCMD makes it.
  static std::string ItemFolder() {
    return "steamapps/workshop/content/" + std::string(test::kWorkshopApp) + "/" + std::string(test::kWorkshopItem);
  }
  // The desktop's arguments that place what its SteamCMD leaves: the item
  // below the app's Workshop content and the app's Workshop manifest naming
  // it; then more.
  static std::vector<std::string> PlacedItem(std::vector<std::string> more) {
    const std::string manifest = std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"") +
                                 std::string(test::kWorkshopApp) +
                                 "\"\n\t\"SizeOnDisk\"\t\t\"11\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" +
                                 std::string(test::kWorkshopItem) +
                                 "\"\n\t\t{\n\t\t\t\"size\"\t\t\"11\"\n\t\t\t\"timeupdated\"\t\t\"1700000000\"\n"
                                 "\t\t\t\"manifest\"\t\t\"77\"\n\t\t}\n\t}\n}\n";
    std::vector<std::string> args = {"--place", ItemFolder() + "/Mods/a.pak=pak-bytes", "--place",
                                     ItemFolder() + "/Info.json={}", "--place",
                                     "steamapps/workshop/appworkshop_" + std::string(test::kWorkshopApp) + ".acf=" +
                                         manifest};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The desktop's SteamCMD package served, the connection opened at minor 34
  // with the Workshop features, the instance installed.
  // With diagnostics the server offers the Workshop download diagnostics
  // too (its authority then says so: NegotiateDownloadDiagnostics).
  void OpenInstalled(bool diagnostics = false) {
    ServeDesktopSteamCMD();
    connection = road.server->NextConnection();
    ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
    control.emplace(road.Script(*connection));
    std::vector<std::string> capabilities = {"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1",
                                             "MOD_WORKSHOP_CHECK_PROGRESS_V1"};
    if (diagnostics) capabilities.emplace_back("MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1");
    ASSERT_NO_FATAL_FAILURE(OpenWorkshop(*control, 34, std::move(capabilities), true));
  }
  void StopWithNewClient() {
    std::unique_ptr<test::IPCClient> last = Connect();
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->Hello());
    ResetAndStop(*last);
  }

  test::WebSocketSession* connection = nullptr;
  std::optional<test::ScriptedControlServer> control;
};

TEST_F(WorkshopHandoffRoad, ALoginRequiredItemIsSealedFromTheDesktopsInbox) {
  test::SignedWorkshopAcquisition acquisition(Time(std::chrono::system_clock::now()), {"USER_HANDOFF"});
  std::unique_ptr<test::IPCClient> owner = StartWithAcquisitionSettings(acquisition);
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(OpenInstalled());
  test::ScriptedControlServer& script = *control;

  ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, acquisition));
  (void)owner->Close();
  owner.reset();

  Process desktop = Desktop(acquisition, PlacedItem({"--manifest", "77"}));
  const std::string out = readAll(desktop.out);
  EXPECT_EQ(waitExit(desktop.pid), 0) << out;
  EXPECT_NE(out.find("response operation=PrepareWorkshopAcquisition status=OK"), std::string::npos)
      << out << readFile(ProgramRoot() + "/logs/service.log");
  const std::string inbox = InboxOf(out);
  ASSERT_FALSE(inbox.empty()) << out;
  EXPECT_EQ(inbox.rfind(ManagedRoot() + "/state/modmanager/workshop-handoff/", 0), 0u) << inbox;
  // The tampered ticket was refused; the real one sealed the inbox, which
  // is gone.
  EXPECT_NE(out.find("tampered response operation=CompleteWorkshopAcquisition status=ERROR category=NOT_FOUND code=WORKSHOP_TICKET_NOT_FOUND "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nresponse operation=CompleteWorkshopAcquisition status=OK"), std::string::npos)
      << out << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(std::filesystem::exists(inbox)) << "the sealed inbox was not removed";
  struct stat st {};
  ASSERT_EQ(::stat((ManagedRoot() + "/state/modmanager/workshop-handoff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "the inboxes' folder is open to others";
  // The desktop user's passage to its inbox ended with its ticket: no
  // folder from the data root down to the inboxes names that user any more.
  for (const std::string& folder : {ProgramRoot(), ManagedRoot(), ManagedRoot() + "/state",
                                    ManagedRoot() + "/state/modmanager", ManagedRoot() + "/state/modmanager/workshop-handoff"}) {
    const std::string acl = test::RunCommand("getfacl -pn --omit-header '" + folder + "' 2>&1").second;
    EXPECT_EQ(acl.find("user:" + std::to_string(desktopUID()) + ":"), std::string::npos) << folder << "\n" << acl;
  }

  // The sealed content's event reaches the server, which closes the command.
  ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, "SEALED"));

  test::CommandResultDocument result = UntilResult(script, std::string(kCommand));
  EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "");
  EXPECT_EQ(events.front(), "ACCEPTED");
  auto [rc, contents] = test::RunCommand("sqlite3 '" + ManagedRoot() +
                                         "/state/modmanager/db/journal.sqlite3' 'SELECT count(*) FROM workshop_contents' 2>&1");
  EXPECT_EQ(contents, "1\n") << rc;
  (void)script.socket().Close();
  road.server->Release(connection);
  StopWithNewClient();
}

// A desktop that prepared the handoff and then did nothing: its ticket
// lives no longer than the signed authorization. At the expiry the sweep
// revokes it, removes its inbox, and the revocation closes the command.
TEST_F(WorkshopHandoffRoad, AnAbandonedTicketEndsWithItsAuthorization) {
  std::unique_ptr<test::IPCClient> owner =
      StartWithAcquisitionSettings(test::SignedWorkshopAcquisition(Time(std::chrono::system_clock::now()), {"USER_HANDOFF"}));
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(OpenInstalled());
  test::ScriptedControlServer& script = *control;
  // Signed now, for half a minute.
  test::SignedWorkshopAcquisition acquisition(Time(std::chrono::system_clock::now()), {"USER_HANDOFF"}, 30s);
  ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, acquisition));
  (void)owner->Close();
  owner.reset();

  // The desktop holds its session past the expiry and never completes.
  Process desktop = Desktop(acquisition, {"--place", "partial.bin=half", "--abandon", "45"});
  ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, "REVOKED"));
  EXPECT_EQ(reasons.back(), "AUTHORIZATION_EXPIRED");
  test::CommandResultDocument result = UntilResult(script, std::string(kCommand));
  EXPECT_EQ(result.State, 4u);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, "AUTHORIZATION_EXPIRED");

  const std::string out = readAll(desktop.out);
  EXPECT_EQ(waitExit(desktop.pid), 0) << out;
  const std::string inbox = InboxOf(out);
  ASSERT_FALSE(inbox.empty()) << out << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(std::filesystem::exists(inbox)) << "the abandoned inbox was left behind";
  EXPECT_EQ(test::RunCommand("sqlite3 '" + ManagedRoot() +
                             "/state/modmanager/db/journal.sqlite3' \"SELECT state FROM workshop_tickets\"")
                .second,
            "REVOKED\n");
  (void)script.socket().Close();
  road.server->Release(connection);
  StopWithNewClient();
}

// A desktop that prepared the handoff and then gives up, in its own words:
// it finishes the ticket (operation 45) with a reason. A finish with a
// tampered ticket ends nothing; the real one ends the ticket with stage
// "REVOKED" for a user's cancel and "FAILED" for a failure, whose detailed
// reason reaches a control server without the Workshop download diagnostics
// folded. The receipt carries the ending event's sequence, the server
// receives that event and closes the command with its reason, the inbox is
// gone, and the ended ticket can no longer be completed.
struct FinishCase {
  const char* name;
  const char* reason;
  bool diagnostics;     // the server negotiated the Workshop download diagnostics
  const char* stage;    // of the receipt and of the ending event
  const char* sent;     // the ending event's reason, as the server receives it
  std::uint32_t state;  // of the command's result: 3 failed, 4 canceled
  friend void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }
};

class WorkshopHandoffFinishRoad : public WorkshopHandoffRoad, public testing::WithParamInterface<FinishCase> {};

TEST_P(WorkshopHandoffFinishRoad, AFinishedTicketEndsWithTheDesktopsReason) {
  const FinishCase& c = GetParam();
  test::SignedWorkshopAcquisition acquisition(Time(std::chrono::system_clock::now()), {"USER_HANDOFF"});
  if (c.diagnostics) acquisition.NegotiateDownloadDiagnostics();
  std::unique_ptr<test::IPCClient> owner = StartWithAcquisitionSettings(acquisition);
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(OpenInstalled(c.diagnostics));
  test::ScriptedControlServer& script = *control;
  ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, acquisition));
  (void)owner->Close();
  owner.reset();
  const std::uint64_t before = sequences.back();

  Process desktop = Desktop(acquisition, {"--place", "partial.bin=half", "--manifest", "77", "--finish", c.reason});
  const std::string out = readAll(desktop.out);
  EXPECT_EQ(waitExit(desktop.pid), 0) << out;
  const std::string inbox = InboxOf(out);
  ASSERT_FALSE(inbox.empty()) << out << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_NE(out.find("tampered response operation=FinishWorkshopAcquisition status=ERROR category=NOT_FOUND code=WORKSHOP_TICKET_NOT_FOUND "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nresponse operation=FinishWorkshopAcquisition status=OK "), std::string::npos)
      << out << readFile(ProgramRoot() + "/logs/service.log");
  // The ending event is the command's next after the last one the server
  // acknowledged: the tampered finish wrote none.
  EXPECT_NE(out.find("finished stage=" + std::string(c.stage) + " event_seq=" + std::to_string(before + 1) + "\n"),
            std::string::npos)
      << out;
  // The ended ticket is not reserved for a seal. Whether the sweep has
  // already forgotten the ended grant decides which refusal answers: the
  // reservation of a ticket no longer issued, or no grant for the binding.
  const std::size_t late = out.find("late response operation=CompleteWorkshopAcquisition status=ERROR ");
  ASSERT_NE(late, std::string::npos) << out;
  const std::string refusal = out.substr(late, out.find('\n', late) - late);
  EXPECT_TRUE(refusal.find("category=CONFLICT code=WORKSHOP_TICKET_CONFLICT message_key=error.conflict ") !=
                  std::string::npos ||
              refusal.find("category=CONFLICT code=WORKSHOP_AUTHORIZATION_STALE message_key=error.authorization ") !=
                  std::string::npos)
      << refusal;

  // The inbox is gone, and the desktop user cannot make it again: nothing
  // the grant gave is left.
  EXPECT_FALSE(std::filesystem::exists(inbox)) << "the finished ticket's inbox was left behind";
  if (desktopUID() != geteuid()) {
    Process again = spawn("/bin/mkdir", {inbox}, {}, desktopUID());
    (void)readAll(again.out);
    EXPECT_NE(waitExit(again.pid), 0) << "the desktop user could make the inbox again";
    EXPECT_FALSE(std::filesystem::exists(inbox));
  }

  // The ending event reaches the server, which acknowledges it, and closes
  // the command with the event's reason.
  ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, c.stage));
  EXPECT_EQ(reasons.back(), c.sent);
  EXPECT_EQ(sequences.back(), before + 1);
  test::CommandResultDocument result = UntilResult(script, std::string(kCommand));
  EXPECT_EQ(result.State, c.state);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, c.sent);

  const std::string journal = "sqlite3 '" + ManagedRoot() + "/state/modmanager/db/journal.sqlite3' ";
  EXPECT_EQ(test::RunCommand(journal + "\"SELECT state || ' ' || stage || ' ' || inbox_removed FROM workshop_tickets\"")
                .second,
            "REVOKED " + std::string(c.stage) + " 1\n");
  EXPECT_EQ(test::RunCommand(journal + "'SELECT count(*) FROM workshop_contents'").second, "0\n")
      << "the ended ticket's inbox was sealed";
  (void)script.socket().Close();
  road.server->Release(connection);
  StopWithNewClient();
}

INSTANTIATE_TEST_SUITE_P(
    WorkshopHandoffFinish, WorkshopHandoffFinishRoad,
    testing::Values(FinishCase{"UserCanceled", "USER_CANCELED", false, "REVOKED", "USER_CANCELED", 4},
                    FinishCase{"RetryableFailureFolded", "STEAM_CONNECT_TIMEOUT", false, "FAILED",
                               "NETWORK_UNAVAILABLE", 3},
                    FinishCase{"RetryableFailureWithDiagnostics", "STEAM_CONNECT_TIMEOUT", true, "FAILED",
                               "STEAM_CONNECT_TIMEOUT", 3}),
    [](const testing::TestParamInfo<FinishCase>& info) { return std::string(info.param.name); });

// The desktop user writes its inbox, and while the service seals it the
// user exchanges the item's folder with a link to another user's copy of
// an item (a racer of the desktop's uid, in a loop or right after the
// service's first open of the folder). The other user's tree never
// changes, none of its bytes reaches the service's trees, and a completion
// answered SEALED holds the bytes the desktop placed.
class WorkshopInboxRaceRoad : public WorkshopHandoffRoad, public testing::WithParamInterface<int> {};

TEST_P(WorkshopInboxRaceRoad, AnItemFolderSwappedForALinkNeverSealsAnotherUsersFiles) {
  const int afterOpens = GetParam();
  test::SignedWorkshopAcquisition acquisition(Time(std::chrono::system_clock::now()), {"USER_HANDOFF"});
  std::unique_ptr<test::IPCClient> owner = StartWithAcquisitionSettings(acquisition);
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(OpenInstalled());
  test::ScriptedControlServer& script = *control;
  ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, acquisition));
  (void)owner->Close();
  owner.reset();

  const std::string victim = dir.File("victim");
  std::filesystem::create_directories(victim + "/Mods");
  std::ofstream(victim + "/Mods/a.pak") << "VICTIM-SECRET";
  std::ofstream(victim + "/Info.json") << "{}";
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim + "' && chmod -R go-rwx '" + victim + "'").first, 0);
  const test::TreeState victimBefore = test::SnapshotTree(victim);

  const std::string go = dir.File("go");
  Process desktop = Desktop(acquisition, PlacedItem({"--manifest", "77", "--hold", go}));
  // Up to "placed": the inbox is filled and the desktop waits.
  std::string out;
  for (char c; out.find("placed\n") == std::string::npos;) {
    pollfd p{desktop.out, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())), 0) << out;
    ASSERT_EQ(::read(desktop.out, &c, 1), 1) << out;
    out += c;
  }
  const std::string inbox = InboxOf(out);
  ASSERT_FALSE(inbox.empty()) << out;
  auto racer = test::LinkRacer::Start({.uid = desktopUID(), .gid = desktopUID(), .folder = inbox + "/" + ItemFolder(),
                                       .decoy = victim, .max_swaps = 1500, .after_opens = afterOpens,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::ofstream(go).close();
  out += readAll(desktop.out);
  const int desktopExit = waitExit(desktop.pid);
  const std::size_t swaps = racer->Stop();
  // After an open the seal may be done (and the inbox gone) before the
  // racer's first exchange; the loop races it until the end, or until the
  // service removed the inbox under it (the racer then stops without its
  // count).
  if (afterOpens == 0) {
    EXPECT_TRUE(swaps > 0 || racer->output().find("stopped: exchange") != std::string::npos) << racer->output();
  }

  EXPECT_EQ(test::DiffTrees(victimBefore, test::SnapshotTree(victim)), "");
  EXPECT_NE(test::RunCommand("grep -rl VICTIM-SECRET '" + ProgramRoot() + "'").first, 0)
      << "the other user's file reached the service's trees";
  const bool sealed = out.find("\nresponse operation=CompleteWorkshopAcquisition status=OK") != std::string::npos;
  // A completion the race made the service refuse is the client's exit 3.
  EXPECT_EQ(desktopExit, sealed ? 0 : 3) << out;
  const std::string contents = test::RunCommand("sqlite3 '" + ManagedRoot() +
                                                "/state/modmanager/db/journal.sqlite3' 'SELECT count(*) FROM workshop_contents'")
                                   .second;
  EXPECT_EQ(contents, sealed ? "1\n" : "0\n") << out;
  if (sealed) {
    EXPECT_EQ(test::RunCommand("grep -rlx pak-bytes '" + ProgramRoot() + "' | grep -c workshop-content").second, "1\n")
        << "answered SEALED without the desktop's bytes in the store";
  }
  (void)script.socket().Close();
  road.server->Release(connection);
  StopWithNewClient();
}

INSTANTIATE_TEST_SUITE_P(WorkshopInboxRace, WorkshopInboxRaceRoad, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("InALoop") : "AfterOpen" + std::to_string(info.param);
                         });

// An anonymous Workshop item through the real service: the node's own
// SteamCMD (the signed package the Workshop source trusts, a tarball on the
// mirror whose steamcmd.sh runs the fake SteamCMD) downloads it as the
// Workshop tool account, the tree is sealed into the content store, and the
// SEALING and SEALED events reach the server, which closes the command. The
// sealed copy in the instance's own store is what SteamCMD wrote, file by
// file, and stays there for a plan once its preflight has ended.
// The anonymous item's files as the fake SteamCMD writes them.
const std::map<std::string, std::string> kAnonymousItem = {{"Info.json", "{}"}, {"Mods/a.pak", "pak-bytes"}};

std::string sha256Of(std::string_view s) { return encoding::HexEncode(crypto::Sha256Sum(s)); }

class WorkshopAnonymousRoad : public WorkshopHandoffRoad {
 protected:
  // The item the fake SteamCMD downloads.
  virtual const std::map<std::string, std::string>& Item() const { return kAnonymousItem; }

  void SetUp() override {
    WorkshopHandoffRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // (The start road has the service trust the mirror's CA for artifacts.)
    // SteamCMD prints the item's download and writes its files.
    const std::string transcript = R"({"lines": [], "workshop": )" + WorkshopDownloadTranscript(Item(), "77") + "}";
    ServedSteamCmd tool = ServeSteamCmdPackage(dir, *StartRoad::mirror, road, transcript);
    ASSERT_FALSE(HasFailure());
    packageID = tool.packageID;
  }

  // Checks the sealed copy of the item against what SteamCMD wrote: its
  // index lists each file, in byte order of the path, with its size and
  // SHA-256, the numbered copies hold exactly those bytes, the index's tree
  // digest is the SHA-256 of one "path\tsize\tsha256\n" line per file, and
  // nobody but the service may enter the folder.
  void ExpectSealedCopyOfTheItem(const std::string& sealed) {
    struct stat st {};
    ASSERT_EQ(::stat(sealed.c_str(), &st), 0) << sealed << " is not in the store";
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the sealed copy is open to others";
    auto index = json::Parse(readFile(sealed + "/index.json"));
    ASSERT_TRUE(index && index->is_object()) << "the sealed copy has no readable index";
    const json::Value* listed = index->Find("files");
    ASSERT_TRUE(listed != nullptr && listed->is_array());
    ASSERT_EQ(listed->array().size(), Item().size());
    std::string lines;
    std::size_t at = 0;
    for (const auto& [path, content] : Item()) {
      SCOPED_TRACE(path);
      const json::Value& f = listed->array()[at];
      const json::Value* name = f.Find("path");
      const json::Value* size = f.Find("size");
      const json::Value* sha = f.Find("sha256");
      ASSERT_TRUE(name && name->is_string() && size && size->is_number() && sha && sha->is_string());
      EXPECT_EQ(name->string_value(), path);
      EXPECT_EQ(size->number_text(), std::to_string(content.size()));
      EXPECT_EQ(sha->string_value(), sha256Of(content));
      EXPECT_EQ(sha256Of(readFile(sealed + "/" + std::to_string(at))), sha256Of(content))
          << "the copy differs from what SteamCMD wrote";
      lines += path + "\t" + std::to_string(content.size()) + "\t" + sha256Of(content) + "\n";
      ++at;
    }
    const json::Value* tree = index->Find("sha256");
    ASSERT_TRUE(tree != nullptr && tree->is_string());
    EXPECT_EQ(tree->string_value(), sha256Of(lines));
  }

  // The road: the item downloaded by the node's SteamCMD, sealed into the
  // instance's store and reported, its copy exactly what SteamCMD wrote.
  void DownloadsAndSeals();

  std::string packageID;
};

TEST_F(WorkshopAnonymousRoad, AnAnonymousItemIsDownloadedBySteamCMDAndSealed) { DownloadsAndSeals(); }

void WorkshopAnonymousRoad::DownloadsAndSeals() {
  std::unique_ptr<test::SharedSteamToolAccount> toolAccount = SharedToolAccount("qb-tool-workshop");
  test::SignedWorkshopAcquisition settings(Time(std::chrono::system_clock::now()), {"ANONYMOUS_DOWNLOAD"});
  settings.TrustToolPackage(packageID);
  std::unique_ptr<test::IPCClient> owner = StartWithAcquisitionSettings(settings);
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(OpenInstalled());
  test::ScriptedControlServer& script = *control;
  test::SignedWorkshopAcquisition acquisition(Time(std::chrono::system_clock::now()), {"ANONYMOUS_DOWNLOAD"});
  acquisition.TrustToolPackage(packageID);
  acquisition.AllowFiles(std::max<std::size_t>(1000, Item().size()));
  ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, acquisition));

  ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, "SEALED"));
  EXPECT_NE(std::find(events.begin(), events.end(), "ANONYMOUS_DOWNLOADING"), events.end());
  test::CommandResultDocument result = UntilResult(script, std::string(kCommand));
  EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "");
  EXPECT_EQ(test::RunCommand("sqlite3 '" + ManagedRoot() +
                             "/state/modmanager/db/journal.sqlite3' 'SELECT acknowledged FROM workshop_contents'")
                .second,
            "1\n");

  // The item was acquired for no consumer of the service and with no
  // native deployment to check it against: its preflight ends without a
  // verdict for the server, and the sealed copy stays in the instance's own
  // store for a plan to commit.
  const std::string journal = "sqlite3 '" + ManagedRoot() + "/state/modmanager/db/journal.sqlite3' ";
  std::string done;
  for (const auto until = std::chrono::steady_clock::now() + kPreflightEnds; std::chrono::steady_clock::now() < until;) {
    done = test::RunCommand(journal + "'SELECT preflight_done FROM workshop_contents'").second;
    if (done != "0\n") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(done, "1\n") << "the sealed content's preflight did not end\n"
                         << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_EQ(road.server->Requests(std::string(mm::hostcontrol::kWorkshopPreflightPath)), 0);
  std::string reference = test::RunCommand(journal + "'SELECT reference FROM workshop_contents'").second;
  while (!reference.empty() && reference.back() == '\n') reference.pop_back();
  ASSERT_EQ(reference.size(), 64u) << reference;
  ASSERT_NO_FATAL_FAILURE(ExpectSealedCopyOfTheItem(InstanceRoot() + "/modmanager/workshop-content/" + reference));
  (void)script.socket().Close();
  road.server->Release(connection);
  ResetAndStop(*owner);
}

// The same road at scale, with the service's soft limit of open files at
// systemd's default of 1024: an item of 20,000 files in nested folders is
// sealed, the handles the copy holds following the tree's depth.
class WorkshopAnonymousRoadAtScale : public WorkshopAnonymousRoad {
 protected:
  const std::map<std::string, std::string>& Item() const override {
    return TwentyThousandFileItem();
  }
  void SetUp() override {
    serviceOpenFiles = 1024;
    workshopWait = std::chrono::minutes(15);
    WorkshopAnonymousRoad::SetUp();
  }
};

TEST_F(WorkshopAnonymousRoadAtScale, AnItemOfTwentyThousandFilesIsSealedUnderSystemdsOpenFileLimit) {
  DownloadsAndSeals();
}

// An anonymous Workshop item committed into a Palworld server through the
// real service: the game is installed through SteamCMD (the fake game
// standing in for the server, pinned as the verified server executable by
// this test build), the node's own SteamCMD (the same package, whose
// transcript also serves the item's download) acquires the item, which is
// sealed into the instance's content store; the control server then sends
// the signed native plan that commits the sealed copy (its Workshop
// evidence naming the acquisition and the copy), with the instance granted
// as the Palworld dedicated server on windows/amd64, as the Palworld
// integrations name it. The commit checks the stopped instance against the
// integration's runtime profile, streams the sealed copy into the game's
// Workshop folder, and the plan's terminal receipt says SUCCEEDED; the
// consumed copy is then retired from the store.
class WorkshopNativeRoad : public WorkshopRoadOn<ModApplyRoadOn<PalworldSteamRoad>> {
 protected:
  static constexpr std::string_view kAcquire = "0190f5a2-4c1d-7b3e-8a9f-00000000c291";
  static constexpr std::string_view kAcquireOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000d291";

  void SetUp() override {
    WorkshopRoadOn<ModApplyRoadOn<PalworldSteamRoad>>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The acquisition's binding names the node's owner; the plan is the
    // owner's too, whose acquisition it commits.
    account = std::string(kWorkshopAccount);
    extraEnvironment.push_back(test::FakePalworldServerPin());
    const Time now(std::chrono::system_clock::now());
    acquisition.emplace(now, std::vector<std::string>{"ANONYMOUS_DOWNLOAD"});
    acquisition->TrustToolPackage(packageID);
    workshopPlan.emplace(test::FakeGameSHA256(), now, *acquisition);
  }

  // The server's install and the item's download from one SteamCMD package.
  std::string SteamTranscript() const override {
    std::string transcript = PalworldSteamRoad::SteamTranscript();
    transcript.pop_back();
    return transcript + R"(, "workshop": )" +
           WorkshopDownloadTranscript(test::WorkshopNativeItem(), test::kWorkshopNativeManifest) + "}";
  }

  // The server by its signed Steam release.
  test::CommandDocument InstallCommand() const override {
    return test::InstallReleaseCommand(std::string(kSteamInstallCommand), instance, 1, std::string(kSchemaRevision),
                                       *installationTarget, {});
  }
  void WritePlanSettings(const std::string& state) override { workshopPlan->WriteRuntimeSettings(state); }
  mw::Command PlanCommand(const test::ModPlanTarget& t) override {
    return workshopPlan->Command(owners(t), sealed);
  }
  mw::Features PlanFeatures() const override { return test::NativePlanFeatures(); }
  std::string PlanAuthority(const test::ModPlanTarget& t, encoding::ByteView body, bool materials) const override {
    return workshopPlan->Authority(owners(t), body, materials);
  }
  test::ModPlanTarget owners(test::ModPlanTarget t) const {
    t.AccountID = account;
    return t;
  }

  std::string JournalOf(const std::string& statement) {
    return test::RunCommand("sqlite3 -cmd '.timeout 10000' '" + ManagedRoot() +
                            "/state/modmanager/db/journal.sqlite3' \"" + statement + "\" 2>&1")
        .second;
  }

  // Waits until the sealed contents' preflights ended as want says. The
  // node runs them under its control session and a closed session stops
  // them until the next one is up, so a caller that wants them to end
  // keeps its session open meanwhile.
  bool UntilPreflightsEnded(std::string want) {
    std::string done;
    for (const auto until = std::chrono::steady_clock::now() + kPreflightEnds; std::chrono::steady_clock::now() < until;) {
      // In the order the contents were sealed.
      done = JournalOf(
          "SELECT group_concat(preflight_done) FROM (SELECT preflight_done FROM workshop_contents ORDER BY rowid)");
      if (done == want) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(done, want) << readFile(ProgramRoot() + "/logs/service.log");
    return done == want;
  }

  std::optional<test::SignedWorkshopAcquisition> acquisition;
  std::optional<test::SignedWorkshopNativePlan> workshopPlan;
  test::SealedWorkshopItem sealed;
};

TEST_F(WorkshopNativeRoad, AnAnonymousItemIsSealedAndCommittedIntoThePalworldServer) {
  std::unique_ptr<test::SharedSteamToolAccount> steamAccount = SteamToolAccount();
  std::unique_ptr<test::SharedSteamToolAccount> workshopAccount = SharedToolAccount("qb-tool-workshop");
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);

  // The server installed, then the item acquired on a connection with the
  // Workshop features.
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenWorkshopConnection(
        script, 34, {"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1", "MOD_WORKSHOP_CHECK_PROGRESS_V1"}));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, *acquisition, kAcquire, kAcquireOperation));
    ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, "SEALED"));
    const test::CommandResultDocument acquired = UntilResult(script, std::string(kAcquire));
    EXPECT_EQ(acquired.State, 1u) << (acquired.Failure ? acquired.Failure->Code : "");
    sealed.Binding = mw::Binding{mm::domain::ID(std::string(ControlRoad::kHostID)), mm::domain::ID(instance),
                                 mm::domain::ID(std::string(kAcquire)), mm::domain::ID(std::string(kAcquireOperation)), 1,
                                 target.CommandSequence};
    // Acquired for no consumer of the service, its preflight ends without
    // a verdict and the sealed copy stays for the plan.
    ASSERT_TRUE(UntilPreflightsEnded("1\n"));
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  std::string done;
  sealed.Reference = JournalOf("SELECT reference FROM workshop_contents");
  while (!sealed.Reference.empty() && sealed.Reference.back() == '\n') sealed.Reference.pop_back();
  ASSERT_EQ(sealed.Reference.size(), 64u) << sealed.Reference;
  const std::string copy = InstanceRoot() + "/modmanager/workshop-content/" + sealed.Reference;
  ASSERT_TRUE(std::filesystem::exists(copy + "/index.json")) << copy;

  // The plan that commits it, on a connection with the native features.
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server again";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    auto tokens = mw::Tokens(PlanFeatures());
    ASSERT_TRUE(tokens);
    ASSERT_NO_FATAL_FAILURE(OpenWorkshopConnection(script, minor, *tokens, "conn-native-mods"));
    const test::CommandResultDocument applied = Apply(script);
    EXPECT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    UntilReceipt(script, "SUCCEEDED");
    ASSERT_FALSE(receipts.empty());
    EXPECT_EQ(receipts.back().state, "SUCCEEDED");
    EXPECT_EQ(encoding::HexEncode(applied.TerminalStateSHA256), receipts.back().digest);
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  // The item's files lie in the game's Workshop folder, in its source
  // directory, exactly as SteamCMD wrote them, and the mod journal owns
  // them for the item.
  const std::string install = InstanceRoot() + "/install/";
  for (const auto& [path, content] : test::WorkshopNativeItem()) {
    const std::string committed = test::SignedWorkshopNativePlan::CommittedPath(path);
    EXPECT_EQ(readFile(install + committed), content) << committed;
    EXPECT_EQ(JournalOf("SELECT sha256 FROM owned_files WHERE relative_path = '" + committed + "'"),
              encoding::HexEncode(crypto::Sha256Sum(content)) + "\n")
        << committed;
  }
  // The game's mod settings enable the item from that folder; the game may
  // change them, so the journal does not own them.
  const std::string settings = readFile(install + "game/Mods/PalModSettings.ini");
  EXPECT_NE(settings.find("ActiveModList=PalPak"), std::string::npos) << settings;
  EXPECT_NE(settings.find("WorkshopRootDir="), std::string::npos) << settings;
  EXPECT_EQ(JournalOf("SELECT COUNT(*) FROM owned_files WHERE relative_path = 'game/Mods/PalModSettings.ini'"), "0\n");
  // The commit consumed the sealed copy: retired in the journal, gone from
  // the store.
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    done = JournalOf("SELECT preflight_done FROM workshop_contents");
    if (done == "2\n" && !std::filesystem::exists(copy)) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(done, "2\n");
  EXPECT_FALSE(std::filesystem::exists(copy)) << "the consumed copy stayed in the store";
  ResetAndStop(*client);
}

// The Workshop preflight of an item the desktop downloaded, run to its
// verdict through the real service: the acquisition's integration is the
// Palworld native deployment (not acquisition-only), so once the desktop's
// handoff over the pipe sealed the item the node checks it against the
// installed server (the authority and its grant, the sealed content of this
// very target, the instance facts, the documents, then the instance's
// read-only files) and submits the verdict to the control server. Before the
// mod manager took the install over, the local users may still write in it,
// so its files cannot be judged: the item is refused as a local file
// conflict, without its file list, and its preflight ends.
class WorkshopPreflightRoad : public WorkshopNativeRoad {
 protected:
  void SetUp() override {
    WorkshopNativeRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Downloaded by the desktop (the policy's SteamCMD package), checked
    // against the native deployment.
    const Time now(std::chrono::system_clock::now());
    acquisition.emplace(now, std::vector<std::string>{"USER_HANDOFF"});
    workshopPlan.emplace(test::FakeGameSHA256(), now, *acquisition);
    workshopPlan->PreflightThrough(*acquisition);
  }

  // The desktop takes the handoff of the operation and places the item's
  // files as its SteamCMD leaves them (below the app's Workshop content,
  // with the app's Workshop manifest naming the item), then completes.
  void DesktopDownloads(const test::SignedWorkshopAcquisition& a, std::string_view operation,
                        const std::map<std::string, std::string>& item) {
    const std::string content = "steamapps/workshop/content/" + std::string(test::kWorkshopApp) + "/" +
                                std::string(test::kWorkshopItem) + "/";
    std::size_t total = 0;
    std::vector<std::string> args;
    for (const auto& [path, bytes] : item) {
      args.insert(args.end(), {"--place", content + path + "=" + bytes});
      total += bytes.size();
    }
    const std::string size = std::to_string(total);
    const std::string manifest =
        std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"") + std::string(test::kWorkshopApp) +
        "\"\n\t\"SizeOnDisk\"\t\t\"" + size + "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" +
        std::string(test::kWorkshopItem) + "\"\n\t\t{\n\t\t\t\"size\"\t\t\"" + size +
        "\"\n\t\t\t\"timeupdated\"\t\t\"1700000000\"\n\t\t\t\"manifest\"\t\t\"" +
        std::string(test::kWorkshopNativeManifest) + "\"\n\t\t}\n\t}\n}\n";
    args.insert(args.end(), {"--place", "steamapps/workshop/appworkshop_" + std::string(test::kWorkshopApp) +
                                            ".acf=" + manifest,
                             "--manifest", std::string(test::kWorkshopNativeManifest)});
    Process desktop = DesktopHandoff(a, operation, std::move(args));
    const std::string out = readAll(desktop.out);
    EXPECT_EQ(waitExit(desktop.pid), 0) << out;
    EXPECT_NE(out.find("\nresponse operation=CompleteWorkshopAcquisition status=OK"), std::string::npos)
        << out << readFile(ProgramRoot() + "/logs/service.log");
  }

  // Acquires the item through the desktop on a connection with the
  // Workshop features: the command accepted, the handoff taken and
  // completed by the desktop, the SEALED event delivered and the command
  // closed as succeeded; then waits for the server's count-th preflight
  // submission, which it returns decoded, and, before it closes the
  // session, for the preflights to have ended as ended says.
  mm::hostcontrol::WorkshopPreflightSubmission AcquireThroughDesktop(
      test::SignedWorkshopAcquisition& a, std::string_view command, std::string_view operation,
      const std::map<std::string, std::string>& item, std::size_t count, std::string_view connectionID,
      const std::string& ended) {
    test::WebSocketSession* connection = road.server->NextConnection();
    EXPECT_NE(connection, nullptr) << "the node never dialled its control server";
    if (connection == nullptr) return {};
    std::vector<std::string> bodies;
    {
      test::ScriptedControlServer script = road.Script(*connection);
      [&] {
        ASSERT_NO_FATAL_FAILURE(OpenWorkshopConnection(
            script, 34, {"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1", "MOD_WORKSHOP_CHECK_PROGRESS_V1"},
            std::string(connectionID)));
        if (count == 1) ASSERT_NO_FATAL_FAILURE(Install(script));
        ASSERT_NO_FATAL_FAILURE(SendAcquisition(script, a, command, operation));
        ASSERT_NO_FATAL_FAILURE(DesktopDownloads(a, operation, item));
        ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, "SEALED"));
        const test::CommandResultDocument acquired = UntilResult(script, std::string(command));
        EXPECT_EQ(acquired.State, 1u) << (acquired.Failure ? acquired.Failure->Code : "");
        // The preflight runs while a control session is open.
        bodies = PreflightSubmissions(count);
        // The server holding the submission is not the end: the node
        // still reads the answer and records the preflight's end, under
        // this session.
        ASSERT_TRUE(UntilPreflightsEnded(ended));
      }();
      (void)script.socket().Close();
    }
    road.server->Release(connection);
    if (HasFatalFailure() || bodies.size() < count) return {};
    auto submission = json::Unmarshal<mm::hostcontrol::WorkshopPreflightSubmission>(bodies[count - 1]);
    EXPECT_TRUE(submission) << bodies[count - 1];
    EXPECT_EQ(submission ? submission->Evidence.Binding.OperationID.String() : "", operation);
    return submission ? *submission : mm::hostcontrol::WorkshopPreflightSubmission{};
  }

  // Starts the service and leaves the pipe to the desktop's handoff (it
  // serves one client at a time), with the desktop's SteamCMD and the
  // server's verdict route.
  void StartForTheDesktop() {
    std::unique_ptr<test::IPCClient> owner = StartWithRuntimeSettings();
    ASSERT_TRUE(owner);
    (void)owner->Close();
    owner.reset();
    ServeDesktopSteamCMD();
    ServePreflightVerdicts();
  }
};

TEST_F(WorkshopPreflightRoad, AnItemOnAnInstallTheLocalUsersMayWriteIsRefused) {
  std::unique_ptr<test::SharedSteamToolAccount> steamAccount = SteamToolAccount();
  ASSERT_NO_FATAL_FAILURE(StartForTheDesktop());

  const mm::hostcontrol::WorkshopPreflightSubmission verdict =
      AcquireThroughDesktop(*acquisition, kAcquire, kAcquireOperation, test::WorkshopNativeItem(), 1, "conn-first", "1\n");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(verdict.Blocked);
  EXPECT_EQ(verdict.LocalBlockCode, "LOCAL_FILE_CONFLICT");
  EXPECT_TRUE(verdict.Content.Files.empty());
  // Bound to the sealed item and its manifest.
  EXPECT_EQ(verdict.Evidence.Manifest, test::kWorkshopNativeManifest);
  EXPECT_EQ(verdict.Evidence.TreeSHA256.String(), workshopPlan->TreeSHA256());
  EXPECT_EQ(verdict.Evidence.FileCount, test::WorkshopNativeItem().size());
  EXPECT_EQ(verdict.Evidence.BaselineSHA256.String().size(), 64u);
  ASSERT_NO_FATAL_FAILURE(UntilPreflightsEnded("1\n"));
  EXPECT_EQ(JournalOf("SELECT count(*) FROM owned_files"), "0\n");

  std::unique_ptr<test::IPCClient> last = Connect();
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->Hello());
  ResetAndStop(*last);
}

// Once a plan committed the first item, taking the install over, the same
// item acquired again through the desktop is checked in full (the authority
// and its grant at the committed mod generation, the instance facts, the
// runtime, the baseline, the sealed tree against its seal, the game's
// Workshop rules, the authority asked afresh) and admitted: the verdict is
// not blocked and carries the sealed tree as checked (each file with its
// size and SHA-256, in path order, and the Info.json bytes) for the item's
// source directory, the mod settings as they were when the check began, and
// the baseline it was judged on.
TEST_F(WorkshopPreflightRoad, AnItemOnAnInstallTheModManagerTookOverIsAdmittedWithItsSealedFiles) {
  static constexpr std::string_view kAgain = "0190f5a2-4c1d-7b3e-8a9f-00000000c292";
  static constexpr std::string_view kAgainOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000d292";
  const Time now(std::chrono::system_clock::now());
  test::SignedWorkshopAcquisition again(now, {"USER_HANDOFF"});
  workshopPlan->PreflightThrough(again);

  std::unique_ptr<test::SharedSteamToolAccount> steamAccount = SteamToolAccount();
  ASSERT_NO_FATAL_FAILURE(StartForTheDesktop());

  // The first item, refused before the takeover, is sealed for the plan.
  const mm::hostcontrol::WorkshopPreflightSubmission first =
      AcquireThroughDesktop(*acquisition, kAcquire, kAcquireOperation, test::WorkshopNativeItem(), 1, "conn-first", "1\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(first.Blocked);
  ASSERT_NO_FATAL_FAILURE(UntilPreflightsEnded("1\n"));

  // A plan commits it, and the mod manager takes the install over.
  sealed.Binding = mw::Binding{mm::domain::ID(std::string(ControlRoad::kHostID)), mm::domain::ID(instance),
                               mm::domain::ID(std::string(kAcquire)), mm::domain::ID(std::string(kAcquireOperation)), 1,
                               target.CommandSequence};
  sealed.Reference = JournalOf("SELECT reference FROM workshop_contents");
  while (!sealed.Reference.empty() && sealed.Reference.back() == '\n') sealed.Reference.pop_back();
  ASSERT_EQ(sealed.Reference.size(), 64u) << sealed.Reference;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server again";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    auto tokens = mw::Tokens(PlanFeatures());
    ASSERT_TRUE(tokens);
    ASSERT_NO_FATAL_FAILURE(OpenWorkshopConnection(script, minor, *tokens, "conn-native-mods"));
    const test::CommandResultDocument applied = Apply(script);
    ASSERT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    UntilReceipt(script, "SUCCEEDED");
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  // The commit consumed the sealed copy.
  ASSERT_NO_FATAL_FAILURE(UntilPreflightsEnded("2\n"));
  // The server's grant names the generation the plan committed.
  again.AtModGeneration(1);

  const mm::hostcontrol::WorkshopPreflightSubmission admitted =
      AcquireThroughDesktop(again, kAgain, kAgainOperation, test::WorkshopNativeItem(), 2, "conn-again", "2,1\n");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(admitted.Blocked) << admitted.LocalBlockCode << "\n" << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_TRUE(admitted.LocalBlockCode.empty()) << admitted.LocalBlockCode;
  // The principal and the acquisition the content was sealed for.
  EXPECT_EQ(admitted.Principal.AccountID.String(), kWorkshopAccount);
  EXPECT_EQ(admitted.Principal.SessionRevision, again.Signed().Binding.SessionRevision);
  EXPECT_EQ(admitted.Evidence.Target, again.Signed().Binding.Target);
  EXPECT_EQ(admitted.Evidence.Binding.HostID.String(), ControlRoad::kHostID);
  EXPECT_EQ(admitted.Evidence.Binding.InstanceID.String(), instance);
  EXPECT_EQ(admitted.Evidence.Binding.CommandID.String(), kAgain);
  EXPECT_EQ(admitted.Evidence.Binding.Attempt, 1u);
  EXPECT_EQ(admitted.Evidence.AttemptID.String(), again.AttemptID());
  // Bound to its own seal, the item's manifest and tree, and to the
  // baseline it was judged on.
  std::string reference = JournalOf("SELECT reference FROM workshop_contents WHERE operation_id = '" +
                                    std::string(kAgainOperation) + "'");
  while (!reference.empty() && reference.back() == '\n') reference.pop_back();
  EXPECT_EQ(admitted.Evidence.SealedRef.String(), reference);
  EXPECT_NE(reference, sealed.Reference) << "the second acquisition has a seal of its own";
  EXPECT_EQ(admitted.Evidence.Manifest, test::kWorkshopNativeManifest);
  EXPECT_EQ(admitted.Evidence.TreeSHA256.String(), workshopPlan->TreeSHA256());
  EXPECT_EQ(admitted.Evidence.FileCount, test::WorkshopNativeItem().size());
  std::uint64_t total = 0;
  for (const auto& [path, content] : test::WorkshopNativeItem()) total += content.size();
  EXPECT_EQ(admitted.Evidence.TotalBytes, total);
  EXPECT_EQ(admitted.Evidence.BaselineSHA256.String().size(), 64u) << "the verdict is bound to what it judged";
  EXPECT_NE(admitted.Evidence.BaselineSHA256.String(), first.Evidence.BaselineSHA256.String());
  // The ruleset the source pins, by identity and as the server sent it.
  auto canonicalRuleset = mm::signing::CanonicalJSON(again.Ruleset(), 1 << 20);
  ASSERT_TRUE(canonicalRuleset);
  EXPECT_EQ(admitted.Evidence.Ruleset.ID.String(), "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64");
  EXPECT_EQ(admitted.Evidence.Ruleset.Revision.String(), "2");
  EXPECT_EQ(admitted.Evidence.Ruleset.SHA256.String(), sha256Of(*canonicalRuleset));
  auto sentRuleset = json::Parse(admitted.Ruleset.text);
  auto givenRuleset = json::Parse(again.Ruleset());
  ASSERT_TRUE(sentRuleset && givenRuleset) << admitted.Ruleset.text;
  EXPECT_EQ(*sentRuleset, *givenRuleset);
  // The item's source directory is named by its Workshop item ID.
  EXPECT_EQ(admitted.SourceDirectory, std::stoull(std::string(test::kWorkshopItem)));
  ASSERT_EQ(admitted.Content.Files.size(), test::WorkshopNativeItem().size());
  std::size_t at = 0;
  for (const auto& [path, content] : test::WorkshopNativeItem()) {
    const mm::hostaccess::NativeSourceFile& f = admitted.Content.Files[at++];
    EXPECT_EQ(f.Path.String(), path);
    EXPECT_EQ(f.Size, content.size()) << path;
    EXPECT_EQ(f.SHA256.String(), sha256Of(content)) << path;
  }
  EXPECT_EQ(std::string(admitted.Content.Info.begin(), admitted.Content.Info.end()),
            test::WorkshopNativeItem().at("Info.json"));
  // The committed mod settings were there when the check began.
  const std::string settings = readFile(InstanceRoot() + "/install/game/Mods/PalModSettings.ini");
  ASSERT_TRUE(admitted.ActivationSHA256);
  EXPECT_EQ(admitted.ActivationSHA256->String(), sha256Of(settings));
  // A plain pass is not logged; the refusal of the first item was.
  EXPECT_EQ(ServiceLogLinesWith("mod_workshop_preflight_blocked").find(std::string(kAgainOperation)),
            std::string::npos);
  EXPECT_NE(ServiceLogLinesWith("mod_workshop_preflight_blocked").find(std::string(kAcquireOperation)),
            std::string::npos);
  EXPECT_EQ(ServiceLogLinesWith("mod_workshop_preflight_delegated").find(std::string(kAgainOperation)),
            std::string::npos);
  // Admitted, the sealed copy waits for the plan that commits it.
  ASSERT_NO_FATAL_FAILURE(UntilPreflightsEnded("2,1\n"));

  std::unique_ptr<test::IPCClient> last = Connect();
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->Hello());
  ResetAndStop(*last);
}

}  // namespace
}  // namespace qb::e2e
