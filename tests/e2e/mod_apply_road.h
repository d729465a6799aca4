// The road of a signed mod plan applied through the real service, shared by
// the tests that apply one: the scripted control server sends
// APPLY_MOD_PLAN for an installed, stopped instance of the fake game, serves
// the command's authority and signed materials from its host-control API,
// and the package's release is served by a loopback release source. The
// node's mod receipts are reassembled and acknowledged as the server does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "e2e/release_road.h"
#include "e2e/start_road.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/chunks.h"
#include "modmanager/wire/commands.h"
#include "support/modplan/signed_release_plan.h"
#include "support/release_source.h"

namespace qb::e2e {

namespace hc = ::qb::modmanager::hostcontrol;
namespace mw = ::qb::modmanager::modwire;

inline constexpr std::string_view kPrincipal = "0190f5a2-4c1d-7b3e-8a9f-00000000e001";
inline constexpr std::string_view kApply = "0190f5a2-4c1d-7b3e-8a9f-00000000c101";
inline constexpr std::string_view kOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000d101";
inline constexpr std::uint32_t kMinor = 32;

// Over the start road, whose fake game is installed by its legacy recipe;
// a road whose game must come with an installation profile (a family that
// writes beside the game's files asks for its protected paths) applies over
// a signed-release road (ModApplyRoadOnRelease).
template <class Base>
class ModApplyRoadOn : public Base {
 protected:
  using Base::answers;
  using Base::desiredRevision;
  using Base::dir;
  using Base::extraEnvironment;
  using Base::instance;
  using Base::ManagedRoot;
  using Base::nextSequence;
  using Base::NextFrame;
  using Base::ProgramRoot;
  using Base::receipts;
  using Base::road;
  using Base::Run;
  using Base::Send;
  using Base::StartBound;
  using Base::StartService;
  using Base::StopService;
  using Base::TreeDigests;
  using Base::Want;
  using Base::WriteTestFile;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The mod, zipped by the zip tool.
    const std::string src = dir.File("mod-src");
    WriteModSource(src);
    auto [rc, out] = test::RunCommand("cd '" + src + "' && zip -qr '" + dir.File("pkg.zip") + "' package 2>&1");
    ASSERT_EQ(rc, 0) << out;
    asset = {.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11, .AssetID = 22,
             .Content = readFile(dir.File("pkg.zip"))};
    releases = std::make_unique<test::ReleaseSource>(releaseCA);
    releases->Add(asset);
    std::ofstream(dir.File("mod-source-root.pem")) << releaseCA.cert_pem();
    std::string hosts;
    for (const auto& [host, port] : releases->Hosts()) {
      hosts += (hosts.empty() ? "" : ",") + host + "=" + std::to_string(port);
    }
    extraEnvironment.push_back("QUILLBROOK_TEST_MOD_SOURCE_ROOT_CA=" + dir.File("mod-source-root.pem"));
    extraEnvironment.push_back("QUILLBROOK_TEST_MOD_SOURCE_HOSTS=" + hosts);
    plan = std::make_unique<test::SignedReleasePlan>(asset, Time(std::chrono::system_clock::now()));
  }

  // The mod's files below src/package: two plugin files below "plugins"
  // unless a road says otherwise.
  virtual void WriteModSource(const std::string& src) {
    WriteTestFile(src + "/package/plugins/a.dll", "alpha plugin");
    WriteTestFile(src + "/package/plugins/sub/b.dll", "beta plugin!");
  }

  // Starts the service bound to the road with the plan's runtime settings.
  std::unique_ptr<test::IPCClient> StartWithRuntimeSettings() {
    return this->StartBoundWithModSettings([this](const std::string& state) {
      WritePlanSettings(state);
      if (alsoInModState) alsoInModState(state);
    });
  }
  // What a road puts into the mod state folder beside the settings.
  std::function<void(const std::string& state)> alsoInModState;
  // The runtime settings the road's plan needs, into the mod state folder.
  virtual void WritePlanSettings(const std::string& state) { plan->WriteRuntimeSettings(state); }

  // The control connection as this road's server opens it: mod management
  // and directory packages enabled at minor 32 (with the structured
  // activation family and its file driver when the road asks), then the
  // desired state.
  void OpenMods(test::ScriptedControlServer& script, std::string connection) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    // The node can uninstall the directory packages it commits, and says so.
    EXPECT_NE(encoding::ToString(hello->Payload).find("MOD_DIRECTORY_UNINSTALL_V1"), std::string::npos)
        << "the node does not offer directory uninstall";
    // The welcome lists its capabilities in ascending order.
    std::vector<std::string> enabled = {"MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_MANAGEMENT_V1"};
    if (grantMirror) enabled.push_back("MOD_DYNAMIC_COS_MIRROR_V1");
    if (activation) {
      enabled.push_back("MOD_DRIVER_STRUCTURED_FILE_V1");
      enabled.push_back("MOD_FAMILY_STRUCTURED_ACTIVATION_V1");
    }
    if (loader) {
      enabled.push_back("MOD_DRIVER_DOORSTOP_MONO_V1");
      enabled.push_back("MOD_FAMILY_LOADER_PLUGIN_V1");
    }
    if (runtimeContent) {
      enabled.push_back("MOD_DRIVER_STRUCTURED_FILE_V1");
      enabled.push_back("MOD_FAMILY_RUNTIME_CONTENT_V1");
    }
    std::sort(enabled.begin(), enabled.end());
    ASSERT_FALSE(script.Welcome({.Minor = minor,
                                 .ConnectionID = std::move(connection),
                                 .EnabledCapabilities = std::move(enabled),
                                 .CumulativeACKInterval = 1s}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
  }

  // The apply command of the signed plan, its authority (with and without
  // the materials) served by the control server's host-control API from
  // now on; sent at the next sequence.
  test::CommandDocument SendApply(test::ScriptedControlServer& script) {
    return SendApply(script, kApply, kOperation);
  }
  // The same under a command and operation of its own (a later apply of
  // the road).
  test::CommandDocument SendApply(test::ScriptedControlServer& script, std::string_view id,
                                  std::string_view operation) {
    target = {.HostID = std::string(ControlRoad::kHostID), .InstanceID = instance, .CommandID = std::string(id),
              .OperationID = std::string(operation), .AccountID = std::string(kPrincipal),
              .CommandSequence = nextSequence, .DesiredRevision = desiredRevision, .ConfigRevision = 1};
    mw::Command command = PlanCommand(target);
    auto encoded = mw::EncodeCommand(command, PlanFeatures(), minor);
    EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().Message());
    test::CommandDocument apply{.ID = std::string(id), .Type = 22, .TargetID = instance,
                                .DeclaredMinor = minor, .PayloadField = 30};
    if (!encoded) return apply;
    apply.Payload.assign(encoded->Bytes.begin(), encoded->Bytes.end());
    const std::string path = std::string(hc::kModCommandsPath) + std::string(id);
    for (bool materials : {false, true}) {
      const std::string answer = PlanAuthority(target, encoding::ByteView(apply.Payload), materials);
      road.server->Route(path + (materials ? "/materials" : ""), [answer](test::WebSocketSession& s) {
        s.Respond(200, answer, {{"Content-Type", "application/json"}});
      });
    }
    Send(script, apply);
    return apply;
  }

  // The signed recovery resume (RESUME_MOD_RECOVERY_V1) of the apply's
  // operation, parked as the delivered receipt's body says, under the
  // command ID; its authority served by the host-control API from now on;
  // sent at the next sequence.
  test::CommandDocument SendResume(test::ScriptedControlServer& script, std::string_view id,
                                   const DeliveredReceipt& parked) {
    test::CommandDocument resume{.ID = std::string(id), .Type = 24, .TargetID = instance, .DeclaredMinor = minor,
                                 .PayloadField = 32};
    auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(parked.body);
    EXPECT_TRUE(body) << (body ? "" : body.error().Message()) << "\n" << parked.body;
    if (!body) return resume;
    test::ModPlanTarget t = target;
    t.CommandID = std::string(id);
    t.CommandSequence = nextSequence;
    auto encoded = mw::EncodeCommand(plan->ResumeCommand(t, *body), PlanFeatures(), minor);
    EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().Message());
    if (!encoded) return resume;
    resume.Payload.assign(encoded->Bytes.begin(), encoded->Bytes.end());
    const std::string path = std::string(hc::kModCommandsPath) + std::string(id);
    const std::string answer = plan->ResumeAuthority(t, encoding::ByteView(resume.Payload));
    for (const std::string& p : {path, path + "/materials"}) {
      road.server->Route(p, [answer](test::WebSocketSession& s) {
        s.Respond(200, answer, {{"Content-Type", "application/json"}});
      });
    }
    Send(script, resume);
    return resume;
  }

  // The signed plan a road applies: its command for the target, the
  // features it is encoded under and the server's authority of its body.
  virtual mw::Command PlanCommand(const test::ModPlanTarget& t) { return plan->Command(t); }
  virtual mw::Features PlanFeatures() const {
    mw::Features features;
    features.Management = true;
    features.Families = {"DIRECTORY_PACKAGE_V1"};
    if (activation) {
      features.Families.push_back("STRUCTURED_ACTIVATION_V1");
      features.Drivers = {"STRUCTURED_FILE_V1"};
    }
    if (loader) {
      features.Families.push_back("LOADER_PLUGIN_V1");
      features.Drivers = {"DOORSTOP_MONO_V1"};
    }
    if (runtimeContent) {
      features.Families.push_back("RUNTIME_CONTENT_V1");
      features.Drivers = {"STRUCTURED_FILE_V1"};
    }
    features.DynamicCOSMirror = grantMirror;
    return features;
  }
  virtual std::string PlanAuthority(const test::ModPlanTarget& t, encoding::ByteView body, bool materials) const {
    return plan->Authority(t, body, materials);
  }

  // Reads until the command's result; the first one.
  test::CommandResultDocument UntilResult(test::ScriptedControlServer& script, const std::string& command) {
    while (!answers.results.contains(command)) {
      if (!NextFrame(script)) return {};
    }
    return answers.results[command].front();
  }

  // Reads until the node delivered a receipt in the state (the terminal
  // receipt may follow the command's result).
  void UntilReceipt(test::ScriptedControlServer& script, std::string_view state) {
    while (std::none_of(receipts.begin(), receipts.end(), [&](const DeliveredReceipt& r) { return r.state == state; })) {
      if (!NextFrame(script)) return;
    }
  }

  test::CommandResultDocument Apply(test::ScriptedControlServer& script) {
    return UntilResult(script, SendApply(script).ID);
  }

  // One connection of the road: the mods opened, the game installed, the
  // apply sent and its result read (and, when a state is given, the
  // receipt in that state); the install folder as it was before the apply.
  struct AppliedPlan {
    std::map<std::string, std::string> before;
    test::CommandResultDocument result;
  };
  AppliedPlan InstallAndApply(std::string_view receipt = "") {
    AppliedPlan out;
    test::WebSocketSession* connection = road.server->NextConnection();
    EXPECT_NE(connection, nullptr) << "the node never dialled its control server";
    if (connection == nullptr) return out;
    {
      test::ScriptedControlServer script = road.Script(*connection);
      OpenMods(script, "conn-mods");
      if (!this->HasFatalFailure()) Install(script);
      if (!this->HasFatalFailure()) {
        out.before = TreeDigests(InstallDir());
        out.result = Apply(script);
        if (!receipt.empty()) UntilReceipt(script, receipt);
      }
      (void)script.socket().Close();
    }
    road.server->Release(connection);
    return out;
  }

  // The service started with the road's runtime settings (client, kept for
  // the road's end) and the plan applied: it must succeed, with its terminal
  // receipt at the server and named by the command's result.
  AppliedPlan ApplySucceeding(std::unique_ptr<test::IPCClient>& client) {
    client = StartWithRuntimeSettings();
    EXPECT_TRUE(client);
    if (!client) return {};
    AppliedPlan out = InstallAndApply("SUCCEEDED");
    if (this->HasFatalFailure()) return out;
    const test::CommandResultDocument& result = out.result;
    EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "") << "\n"
                                << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_FALSE(result.Failure);
    EXPECT_FALSE(receipts.empty());
    if (receipts.empty()) return out;
    EXPECT_EQ(receipts.back().state, "SUCCEEDED");
    EXPECT_EQ(encoding::HexEncode(result.TerminalStateSHA256), receipts.back().digest);
    return out;
  }

  // Gives the instance its configuration and installs the game (the
  // instance stays stopped).
  void Install(test::ScriptedControlServer& script) {
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, InstallCommand());
  }
  // The fake game by its legacy recipe.
  virtual test::CommandDocument InstallCommand() const {
    return test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {});
  }

  // The instance's install folder: the one whose game/qb-fake-game the
  // install placed.
  std::filesystem::path InstallDir() const {
    auto [rc, out] = test::RunCommand("find '" + ManagedRoot() + "' -path '*" + instance +
                                      "*/game/qb-fake-game' -type f -print -quit");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_FALSE(out.empty()) << "the fake game was not installed";
    return std::filesystem::path(out).parent_path().parent_path();
  }

  // The path of a file named name below the instance's folders other than
  // its install; empty when there is none.
  std::string InstanceFile(std::string_view name) const {
    auto [rc, out] = test::RunCommand("find '" + ManagedRoot() + "' -path '*" + instance + "*' -name '" +
                                      std::string(name) + "' -type f -not -path '" + InstallDir().string() +
                                      "/*' -print -quit");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The entries of the instance's artifact cache: the files named by a
  // cache key (64 lower-case hex digits), each with its content's SHA-256.
  std::map<std::string, std::string> CacheEntries() const {
    std::map<std::string, std::string> out;
    const std::filesystem::path cache = InstallDir().parent_path() / "modmanager" / "cache";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos) {
        out[name] = encoding::HexEncode(crypto::Sha256Sum(readFile(e.path().string())));
      }
    }
    return out;
  }

  test::TestCA releaseCA{"Release CA"};
  std::unique_ptr<test::ReleaseSource> releases;
  test::ReleaseAsset asset;
  std::unique_ptr<test::SignedReleasePlan> plan;
  test::ModPlanTarget target;
  // The wire minor the server speaks, and whether it negotiates the dynamic
  // mirror (minor 35) and grants artifacts through it.
  std::uint32_t minor = kMinor;
  bool grantMirror = false;
  // Whether the server negotiates the structured activation family and its
  // file driver (the plan must then carry them: AddActivation).
  bool activation = false;
  // Whether it negotiates the runtime content family and its file driver
  // (the plan must then be runtime content: AsRuntimeContent).
  bool runtimeContent = false;
  // Whether it negotiates the loader plugin family and the Doorstop driver
  // (the plan must then commit the loader: AsLoader).
  bool loader = false;
};

// The control server's native application endpoints, as it answers a
// node that brackets a start with native mods: a begin names one new
// application bound to the start it was asked for, for the account that
// applied the plan at the road's credential epoch; every event is
// acknowledged as accepted, in the state it reports, at the application's
// next revision. What the node sent is kept for the test.
struct ServedNativeApplications {
  static constexpr std::string_view kApplicationID = "0190f5a2-4c1d-7b3e-8a9f-00000000a301";

  void Routes(ControlRoad& road, std::string account) {
    road.server->Route(std::string(hc::kNativeBeginPath), [this, account](test::WebSocketSession& s) {
      Result<json::Value> body = json::Parse(s.Body());
      auto text = [&](const char* key) {
        const json::Value* v = body && body->is_object() ? body->Find(key) : nullptr;
        return v != nullptr && v->is_string() ? v->string_value() : std::string();
      };
      {
        sync::MutexLock lock(mu);
        begins.push_back(s.Body());
      }
      const std::string binding = R"({"account_id":")" + account + R"(","host_id":")" +
                                  std::string(ControlRoad::kHostID) + R"(","instance_id":")" + text("instance_id") +
                                  R"(","start_command_id":")" + text("start_command_id") + R"(","application_id":")" +
                                  std::string(kApplicationID) + R"(","prepared_generation":")" +
                                  text("prepared_generation") + R"(","set_sha256":")" + text("set_sha256") +
                                  R"(","policy_sha256":")" + text("policy_sha256") +
                                  R"(","credential_epoch":"1","authorization_revision":"1"})";
      s.Respond(200,
                R"({"application_id":")" + std::string(kApplicationID) +
                    R"(","revision":"1","event_seq":"0","binding":)" + binding + "}",
                {{"Content-Type", "application/json"}});
    });
    road.server->Route(std::string(hc::kNativeEventsPath), [this](test::WebSocketSession& s) {
      Result<json::Value> body = json::Parse(s.Body());
      auto text = [&](const char* key) {
        const json::Value* v = body && body->is_object() ? body->Find(key) : nullptr;
        return v != nullptr && v->is_string() ? v->string_value() : std::string();
      };
      // Delivery is at least once: an event sent again (its answer was late
      // or lost on a loaded machine) is answered as before and kept once, by
      // its sequence, as the server keeps it.
      std::string revision;
      {
        sync::MutexLock lock(mu);
        if (seenSequences.insert(text("event_seq")).second) events.push_back({text("kind"), text("state"), s.Body()});
        revision = std::to_string(events.size() + 1);
      }
      s.Respond(200,
                R"({"application_id":")" + text("application_id") + R"(","accepted_event_seq":")" +
                    text("event_seq") + R"(","event_sha256":")" + text("event_sha256") + R"(","revision":")" +
                    revision + R"(","state":")" + text("state") + R"("})",
                {{"Content-Type", "application/json"}});
    });
  }

  struct Event {
    std::string kind;
    std::string state;
    std::string body;
  };
  std::vector<std::string> Begins() const EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    return begins;
  }
  std::vector<Event> Events() const EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    return events;
  }

  mutable sync::Mutex mu;
  std::set<std::string> seenSequences GUARDED_BY(mu);
  std::vector<std::string> begins GUARDED_BY(mu);
  std::vector<Event> events GUARDED_BY(mu);
};

using ModApplyRoad = ModApplyRoadOn<StartRoad>;

// Over the signed-release road: the instance's game is release A, installed
// through its adapter's Linux installation profile.
class ModApplyRoadOnRelease : public ModApplyRoadOn<ReleaseRoad> {
 protected:
  void SetUp() override {
    // The desired state names the release the install brings.
    installationTarget = Target(kReleaseA);
    ModApplyRoadOn<ReleaseRoad>::SetUp();
  }

  test::CommandDocument InstallCommand() const override {
    return test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision),
                                       Target(kReleaseA), {});
  }
};

}  // namespace qb::e2e
