// The game host's own mod path through the real service: the adapter of the
// fake game declares one mod profile over the Steam Workshop channel; the
// node refreshes the mod_source trust manifest and fetches the source's
// signed descriptor from the control server's API, resolves and downloads
// the mod from a loopback fake of the Steam Web API and its download host,
// and installs it beside the game (MUTATE_MODS). A mod update
// (UPDATE_INSTANCE of the component "MODS") replaces it by a newer file that
// the game refuses to start with: the failed start check rolls the update
// back, the previous mod files come back and the saves are restored from
// the safety backup. A maintenance schedule updates the mods the same way,
// as an occurrence the node runs on its own.
#include <set>

#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "e2e/start_road.h"
#include "support/gamehost/mod_channel.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kModsEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b81";
constexpr std::string_view kBackupEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b82";
constexpr std::string_view kSafetyBackup = "safety-before-mods";
// The mod journal admits lower-case letters, digits and hyphens in a source ID.
constexpr std::string_view kWorkshopSourceID = "steam-workshop";
constexpr std::string_view kModID = "1001";

// The plugin manifest the fake game's loader reads in each mod folder.
std::string modManifest(std::string_view identity, char digest, bool failStart) {
  return "identity=" + std::string(identity) + "\ndigest=" + std::string(64, digest) + "\n" +
         (failStart ? "start=fail\n" : "");
}

class ModChannelRoad : public StartRoad {
 protected:
  void SetUp() override {
    StartRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    channel = std::make_unique<test::FakeModChannel>(channelCA, 0);
    std::ofstream(dir.File("mod-channel-root.pem")) << channelCA.cert_pem();
    std::string hosts;
    for (const std::string& host : test::FakeModChannel::HostNames()) {
      hosts += (hosts.empty() ? "" : ",") + host + "=" + std::to_string(channel->Port());
    }
    extraEnvironment.push_back("QUILLBROOK_TEST_MOD_SOURCE_ROOT_CA=" + dir.File("mod-channel-root.pem"));
    extraEnvironment.push_back("QUILLBROOK_TEST_MOD_SOURCE_HOSTS=" + hosts);
    ServeModSource();
    channel->AddSteamItem(std::string(kModID),
                          test::MakeModZip({{"qb-mod.dll", modManifest("Quill.Channel", 'a', false)},
                                            {"plugin.dll", "first version"}}),
                          1714557600);
  }

  // The adapter installs mods from the Steam Workshop into install/mods,
  // where the fake game loads them, and backs the saves up.
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "capabilities", testutil::Parse(R"(["backup", "mods"])"));
    json::Value declaration =
        testutil::SignedDeclaration("mods", "MODS", 5, "ACTIVE", road.signers.at("adapter"), "adapter-1");
    testutil::Set(*declaration.Find("official_evidence"), "evidence_id",
                  json::Value::String(std::string(kModsEvidenceID)));
    testutil::At(body, "capability_declarations").Push(std::move(declaration));
    AddBackupCapability(body, kBackupEvidenceID);
    testutil::At(body, "required_capabilities").Push(json::Value::String("MOD_V1"));
    testutil::Put(body, "mod_profiles", testutil::Parse(R"([{"mod_profile_id": "workshop",
        "official_source_id": ")" + sourceID + R"(", "source_profile": "STEAM_WORKSHOP_V1",
        "mod_id_kind": "UNSIGNED_INTEGER", "install_relative_path": "install/mods",
        "operations": ["INSTALL", "UPDATE"], "publisher_signature_policy": "ALLOW_HASH_IDENTITY_WITH_WARNING",
        "allow_install_scripts": false, "rollback_required": true,
        "load_binding": {"config_field": "mods", "encoding": "DECIMAL_IDS_CSV"}}])"));
    // The enabled mods reach the game as its start option.
    testutil::At(body, "configuration_schema/fields").Push(testutil::Parse(R"({"field_id": "mods",
        "group_id": "general", "label_key": "field.rate", "value_kind": "STRING", "required": false,
        "string_constraints": {"min_length": 0, "max_length": 4096, "format": "PLAIN"}, "depends_on": [],
        "secret": false, "restart_required": true, "ui_hint": "MULTILINE", "order": 5})"));
    testutil::At(body, "process_profiles/0/argv").Push(testutil::Parse(R"({"kind": "FIELD_VALUE",
        "field_id": "mods", "prefix": "--mod-ids=", "suffix": "", "omit_if_unset": true})"));
  }
  std::string CapabilityEvidence() const override {
    return EvidenceEntry("MODS", kModsEvidenceID) + EvidenceEntry("BACKUP", kBackupEvidenceID);
  }

  // The source's descriptor, signed with the mod_source manifest's key as
  // the service API signs it: the context tag, a zero byte and the
  // canonical object without its signature.
  void ServeModSource() {
    const std::string body = std::string(R"({"api_endpoint":")") + std::string(gamehost::trust::SteamWebAPIOrigin) +
                             std::string(gamehost::trust::SteamPublishedFileDetailsPath) +
                             R"(","channel_type":"STEAM_WORKSHOP_V1","download_host_allowlist":["modchannel.test"],)"
                             R"("revision":1,"signed_at":")" +
                             FormatRFC3339Nano(road.now - 1min) + R"(","signing_key_id":"mod_source-1","source_id":")" +
                             sourceID + "\"";
    std::string input = "quillbrook/game-mod-source/v1";
    input.push_back('\0');
    input += body + "}";
    const std::string signature =
        encoding::StdEncoding.Encode(road.signers.at("mod_source").Sign(encoding::AsBytes(input)));
    const std::string descriptor = body + R"(,"signature":")" + signature + "\"}";
    road.server->Route("/game-host/v1/mod-sources/" + sourceID,
                       [descriptor](test::WebSocketSession& s) {
                         s.Respond(200, descriptor, {{"Content-Type", "application/json"}});
                       });
  }

  // MUTATE_MODS (type 8) of the instance's mods.
  test::CommandDocument MutateMods(std::string id, std::string operation, std::vector<std::string> items) const {
    test::CommandDocument c{.ID = std::move(id), .Type = 8, .TargetID = instance, .IssuedAt = {}, .PayloadField = 23};
    wire::AppendStringField(c.Payload, 1, operation);
    for (const std::string& item : items) wire::AppendStringField(c.Payload, 2, item);
    return c;
  }
  // UPDATE_INSTANCE (type 7) of the component "MODS", protected by the
  // safety backup, stopping the game and starting it again.
  test::CommandDocument UpdateMods(std::string id) const {
    test::CommandDocument c{.ID = std::move(id), .Type = 7, .TargetID = instance, .IssuedAt = {}, .PayloadField = 26};
    wire::AppendStringField(c.Payload, 1, "MODS");
    wire::AppendVarintField(c.Payload, 3, 1);
    wire::AppendVarintField(c.Payload, 4, 1);
    wire::AppendStringField(c.Payload, 5, std::string(kSafetyBackup));
    return c;
  }

  // Configures and installs the stopped game, without mods.
  void InstallGame(test::ScriptedControlServer& script) {
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {}));
  }

  // Installs the game and the first file of the mod through the channel,
  // puts a world in the saves, backs it up while the game is down, and
  // moves the world on; the mod's installed files.
  std::map<std::string, std::string> Prepare(test::ScriptedControlServer& script) {
    InstallGame(script);
    if (HasFailure()) return {};
    // A mod change moves the instance to a revision of its own.
    Want(script, NextRevision(), "STOPPED");
    Run(script, MutateMods("cmd-mods", "INSTALL", {std::string(kModID)}));
    if (HasFailure()) return {};
    EXPECT_GE(road.server->Requests("/game-host/v1/mod-sources/" + sourceID), 1);
    EXPECT_EQ(channel->Downloads(), 1u);
    std::map<std::string, std::string> installed = TreeDigests(ModDir());
    EXPECT_EQ(installed["./plugin.dll"], encoding::HexEncode(crypto::Sha256Sum(std::string("first version"))));
    std::filesystem::create_directories(std::filesystem::path(World()).parent_path());
    std::ofstream(World()) << "the friends' world, day 412";
    Run(script, test::CreateBackupCommand("cmd-safety", instance, std::string(kSafetyBackup), {}));
    if (HasFailure()) return {};
    std::ofstream(World(), std::ios::trunc) << "the friends' world, day 413";
    return installed;
  }

  // The mod's newer file, which the game refuses to start with when asked.
  void PublishSecondVersion(bool failStart) {
    channel->AddSteamItem(std::string(kModID),
                          test::MakeModZip({{"qb-mod.dll", modManifest("Quill.Channel", 'b', failStart)},
                                            {"plugin.dll", "second version"}}),
                          1714557600 + 3600);
  }

  // The update road with a kill in it: the game, the first mod and the
  // safety backup prepared, the newer file published (holding the game's
  // start when asked), before() run, the update sent; once until() holds
  // the service is killed, started again and given the unfinished command
  // once more, whose one result must be the rollback. The mod's first files.
  std::map<std::string, std::string> InterruptedUpdate(bool holdStart, const std::function<void()>& before,
                                                       const std::function<bool()>& until) {
    std::unique_ptr<test::IPCClient> client = StartBound();
    EXPECT_TRUE(client);
    if (!client) return {};
    test::WebSocketSession* session = road.server->NextConnection();
    EXPECT_NE(session, nullptr) << "the node never dialled its control server";
    if (session == nullptr) return {};
    test::CommandDocument update = UpdateMods("cmd-update-mods");
    std::uint64_t updateSequence = 0;
    std::map<std::string, std::string> installed;
    {
      test::ScriptedControlServer script = road.Script(*session);
      Open(script, "conn-1", "STOPPED");
      installed = Prepare(script);
      if (HasFailure()) return {};
      channel->AddSteamItem(std::string(kModID),
                            test::MakeModZip({{"qb-mod.dll", modManifest("Quill.Channel", 'b', false) +
                                                                 (holdStart ? "start=hold\n" : "")},
                                              {"plugin.dll", "second version"}}),
                            1714557600 + 3600);
      before();
      Want(script, NextRevision(), "RUNNING");
      update.DesiredRevision = desiredRevision;
      update.ExpectedActualRevision = actualRevision;
      update.IssuedAt = Time(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
      updateSequence = nextSequence++;
      EXPECT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(updateSequence, {update})));
      for (const auto deadline = std::chrono::steady_clock::now() + kHangLimit; !until();) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << "the update never reached the kill point\n" << readFile(ProgramRoot() + "/logs/service.log");
          return {};
        }
        std::this_thread::sleep_for(20ms);
      }
      (void)script.socket().Close();
    }
    road.server->Release(session);
    (void)client->Close();
    client.reset();
    EXPECT_EQ(::kill(service.pid, SIGKILL), 0);
    (void)waitExit(service.pid);
    ::close(service.out);
    service.pid = -1;
    EXPECT_FALSE(answers.results.contains(update.ID)) << "the update ended before the kill";
    channel->SetDelivery(std::string(kModID), {});

    road.server->ReleaseWaiting();
    StartService();
    if (HasFatalFailure()) return {};
    session = road.server->NextConnection();
    EXPECT_NE(session, nullptr) << "the restarted node never dialled its control server";
    if (session == nullptr) return {};
    {
      test::ScriptedControlServer script = road.Script(*session);
      Open(script, "conn-2", "RUNNING");
      EXPECT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(updateSequence, {update})));
      while (!answers.results.contains(update.ID)) {
        if (!NextFrame(script)) break;
      }
      EXPECT_TRUE(answers.results.contains(update.ID)) << readFile(ProgramRoot() + "/logs/service.log");
      if (!answers.results.contains(update.ID)) return {};
      const test::CommandResultDocument result = answers.results[update.ID].front();
      if (result.ActualRevision != 0) actualRevision = result.ActualRevision;
      EXPECT_EQ(result.State, 5u);
      EXPECT_EQ(result.Failure ? result.Failure->Code : "", "MOD_UPDATE_ROLLED_BACK")
          << readFile(ProgramRoot() + "/logs/service.log");
      EXPECT_EQ(GamePID(), -1) << "the game was left running";
      // Whatever else the connection carries, the result is not repeated.
      Want(script, NextRevision(), "STOPPED");
      EXPECT_EQ(answers.results[update.ID].size(), 1u);
      (void)script.socket().Close();
    }
    road.server->Release(session);
    client = Connect();
    EXPECT_TRUE(client);
    if (client) {
      EXPECT_TRUE(client->Hello());
      ResetAndStop(*client);
    }
    return installed;
  }

  std::string OccurrenceState(const std::string& id) {
    return JournalQuery("SELECT state FROM occurrence_journal WHERE occurrence_id = '" + id + "'");
  }
  // The occurrence of the instance's mod update, due now.
  test::OccurrenceDocument ScheduledModUpdate(std::string id, std::string schedule, bool allowStop,
                                              bool restartAfter) const {
    const Time now = Time(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    return {.OccurrenceID = std::move(id), .ScheduleID = std::move(schedule), .ScheduledAt = now,
            .StartDeadline = now + std::chrono::minutes(30), .Action = "UPDATE_MODS", .InstanceID = instance,
            .AllowStop = allowStop, .RestartAfter = restartAfter};
  }
  // Sends the occurrence in a signed window of its own (of the occurrence's
  // schedule revision, which the window must carry) and waits until the
  // node's scheduler ended it; its terminal state.
  std::string RunOccurrence(test::ScriptedControlServer& script, std::uint64_t window,
                            test::OccurrenceDocument occurrence) {
    occurrence.ScheduleRevision = window;
    EXPECT_FALSE(script.Send(gamehost::ControlFrameOccurrenceWindow,
                             test::SignedOccurrenceWindowPayload(window, {occurrence},
                                                                 std::string(ControlRoad::kSigningKeyID),
                                                                 road.signers.at("control-signing"))));
    std::string state;
    for (const auto until = std::chrono::steady_clock::now() + 3 * kHangLimit;
         std::chrono::steady_clock::now() < until;) {
      state = OccurrenceState(occurrence.OccurrenceID);
      if (state == "SUCCEEDED\n" || state == "FAILED\n") break;
      std::this_thread::sleep_for(200ms);
    }
    return state;
  }
  // Reads until an actual snapshot reports the occurrence's outcome (field
  // 7: 1 its ID, 2 its state, 4 its end, 5 its failure with the code in 2);
  // every outcome any snapshot read reported of it, as "state code end".
  std::set<std::string> UntilOccurrenceFact(test::ScriptedControlServer& script, const std::string& id) {
    for (int frames = 0; frames < 200; ++frames) {
      if (lastKind == gamehost::ControlFrameActualStateSnapshot) {
        wire::FieldIterator it{encoding::ByteView(lastActual)};
        for (auto f = it.Next(); f && *f; f = it.Next()) {
          if ((*f)->number != 7) continue;
          wireFields fact = decodeFields(encoding::Bytes((*f)->bytes.begin(), (*f)->bytes.end()));
          if (fact.texts[1] != id) continue;
          const std::string failure = fact.texts.contains(5)
                                          ? decodeFields(encoding::Bytes(fact.texts[5].begin(), fact.texts[5].end())).texts[2]
                                          : "";
          outcomes[id].insert(fact.texts[2] + " " + failure + " " + encoding::HexEncode(fact.texts[4]));
        }
        if (outcomes.contains(id)) return outcomes[id];
      }
      if (!NextFrame(script)) break;
    }
    ADD_FAILURE() << "no actual snapshot reported " << id;
    return {};
  }

  // A desired revision above every revision so far.
  std::uint64_t NextRevision() const { return std::max(desiredRevision, actualRevision) + 1; }

  std::string ModDir() const { return InstanceRoot() + "/install/mods/" + std::string(kModID); }
  std::string World() const { return InstanceRoot() + "/save/worlds/world.db"; }

  // The source the adapter's mod profile names and the server describes.
  std::string sourceID = std::string(kWorkshopSourceID);
  test::TestCA channelCA{"Mod Channel CA"};
  std::unique_ptr<test::FakeModChannel> channel;
  // What the actual snapshots read so far reported of each occurrence.
  std::map<std::string, std::set<std::string>> outcomes;
};

// A mod change sent at the revision the installation already reached has no
// next revision: the command ends with "STALE_REVISION" before anything is
// fetched, and the session carries the same change at a new revision.
TEST_F(ModChannelRoad, AModChangeWithoutANextRevisionEndsStaleAndTheSessionGoesOn) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-stale", "STOPPED"));
    InstallGame(script);
    ASSERT_FALSE(HasFailure());
    const test::CommandResultDocument stale =
        RunToResult(script, MutateMods("cmd-mods-stale", "INSTALL", {std::string(kModID)}));
    EXPECT_EQ(stale.State, 3u) << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_TRUE(stale.Failure) << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(stale.Failure->Code, "STALE_REVISION");
    EXPECT_TRUE(stale.Failure->Retryable);
    EXPECT_EQ(channel->Downloads(), 0u);
    EXPECT_FALSE(std::filesystem::exists(ModDir()));

    Want(script, NextRevision(), "STOPPED");
    Run(script, MutateMods("cmd-mods", "INSTALL", {std::string(kModID)}));
    EXPECT_EQ(channel->Downloads(), 1u);
    EXPECT_TRUE(std::filesystem::exists(ModDir() + "/plugin.dll"));
    // A configuration whose own value of the mod list field would not pass
    // is checked as each start checks it: with the enabled mods in that
    // field, which the start always puts there.
    const std::string overlong = R"({"mods":")" + std::string(4100, '9') + R"("})";
    Run(script, test::ApplyConfigCommand("cmd-apply-mods", instance, 1, std::string(kSchemaRevision), overlong, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// A source ID with "_" passes the adapter's and the descriptor's checks but
// is none the mod journal records: the install is refused as the profile
// this node cannot use, before the source is asked or anything downloaded.
class ModChannelUnrecordableSourceRoad : public ModChannelRoad {
 protected:
  ModChannelUnrecordableSourceRoad() { sourceID = "steam_workshop"; }
};

TEST_F(ModChannelUnrecordableSourceRoad, AnInstallFromAnUnrecordableSourceIsRefusedBeforeAnyDownload) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-source", "STOPPED"));
    InstallGame(script);
    ASSERT_FALSE(HasFailure());
    Want(script, NextRevision(), "STOPPED");
    const test::CommandResultDocument refused =
        RunToResult(script, MutateMods("cmd-mods", "INSTALL", {std::string(kModID)}));
    EXPECT_EQ(refused.State, 3u) << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_TRUE(refused.Failure) << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(refused.Failure->Code, "MOD_PROFILE_UNAVAILABLE");
    EXPECT_FALSE(refused.Failure->Retryable);
    EXPECT_EQ(road.server->Requests("/game-host/v1/mod-sources/" + sourceID), 0);
    EXPECT_EQ(channel->Downloads(), 0u);
    EXPECT_FALSE(std::filesystem::exists(ModDir()));
    // The session goes on.
    Run(script, test::StopInstanceCommand("cmd-stop-1", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

TEST_F(ModChannelRoad, AModUpdateThatFailsItsStartCheckRollsBackToThePreviousModsAndSave) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-mods", "STOPPED"));
    const std::map<std::string, std::string> installed = Prepare(script);
    ASSERT_FALSE(HasFailure());

    PublishSecondVersion(true);
    Want(script, NextRevision(), "RUNNING");
    const test::CommandResultDocument updated = RunToResult(script, UpdateMods("cmd-update-mods"));
    EXPECT_EQ(updated.State, 5u) << (updated.Failure ? updated.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_TRUE(updated.Failure);
    EXPECT_EQ(updated.Failure->Code, "MOD_UPDATE_ROLLED_BACK");
    EXPECT_TRUE(updated.Failure->Retryable);
    EXPECT_EQ(channel->Downloads(), 2u) << "the newer file was fetched";
    // The game was started with the newer mod and refused it.
    EXPECT_TRUE(EventuallyConsole("MOD START FAILED")) << ::testing::PrintToString(ConsoleLines());

    // The previous mod files are back, the saves are the safety backup's,
    // and the game is not left running.
    EXPECT_EQ(TreeDigests(ModDir()), installed);
    EXPECT_EQ(readFile(World()), "the friends' world, day 412");
    EXPECT_EQ(GamePID(), -1);

    // Started again, the game loads the previous mod.
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    ASSERT_FALSE(HasFailure());
    const std::string marker = "QB_MOD_LOAD_V1 " + encoding::RawURLEncoding.Encode(std::string("Quill.Channel")) +
                               " " + std::string(64, 'a') + " LOADED";
    EXPECT_TRUE(EventuallyConsole("STDOUT " + marker)) << ::testing::PrintToString(ConsoleLines());
    Want(script, NextRevision(), "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// The service dies (SIGKILL) while the update downloads the newer file; the
// server delivers the unfinished command again to the restarted node, which
// rolls the journaled batch back and reports the command once. No item
// reached its files before the kill: the previous mod stays, and the saves,
// which nothing touched, are not put back.
TEST_F(ModChannelRoad, AModUpdateInterruptedByAKilledServiceIsRolledBackAndReportedOnce) {
  const std::map<std::string, std::string> installed = InterruptedUpdate(false, [this] {
    channel->SetDelivery(std::string(kModID), {.mode = test::FakeModChannel::Mode::Stall});
  }, [this] { return channel->Downloads() >= 2; });
  if (HasFatalFailure()) return;
  EXPECT_EQ(TreeDigests(ModDir()), installed);
  EXPECT_EQ(readFile(World()), "the friends' world, day 413");
}

// The service dies while the update's start check waits for the game, which
// the newer mod keeps from getting ready: the new files are in place and the
// game runs. Delivered again, the command stops the game, puts the previous
// mod back, restores the saves from the safety backup and reports the
// rollback once.
TEST_F(ModChannelRoad, AModUpdateKilledDuringItsStartCheckStopsTheGameAndRestoresModsAndSave) {
  const std::map<std::string, std::string> installed =
      InterruptedUpdate(true, [] {}, [this] { return EventuallyConsole("MOD START HELD"); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(TreeDigests(ModDir()), installed);
  EXPECT_EQ(readFile(World()), "the friends' world, day 412");
}

// A maintenance schedule updates the mods: the node's scheduler runs the
// occurrence as the update command would, with the occurrence's own safety
// backup, and the game runs the newer mod afterwards; the outcome reaches
// the server in the actual state, one outcome however often it is reported.
// A second occurrence that may not stop the now running game is refused by
// the update and stops nothing.
TEST_F(ModChannelRoad, AScheduledModUpdateRunsAsAnOccurrenceAndOneThatMayNotStopTheGameIsRefused) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-scheduled-mods", "STOPPED"));
    Prepare(script);
    ASSERT_FALSE(HasFailure());

    PublishSecondVersion(false);
    Want(script, NextRevision(), "RUNNING");
    const std::string updated = RunOccurrence(script, 1, ScheduledModUpdate("occ-mods-1", "sched-mods", true, true));
    ASSERT_EQ(updated, "SUCCEEDED\n") << ServiceLogLinesWith("occ-mods-1") << "\n"
                                       << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(channel->Downloads(), 2u) << "the newer file was fetched once";
    EXPECT_EQ(JournalQuery("SELECT json_extract(CAST(record_json AS TEXT), '$.checkpoint') FROM occurrence_journal "
                           "WHERE occurrence_id = 'occ-mods-1'"),
              "MOD_UPDATE_FINISHED\n");
    // The newer files, by their digests.
    const std::map<std::string, std::string> newer = TreeDigests(ModDir());
    EXPECT_EQ(newer.at("./plugin.dll"), encoding::HexEncode(crypto::Sha256Sum(std::string("second version"))));
    EXPECT_EQ(newer.at("./qb-mod.dll"),
              encoding::HexEncode(crypto::Sha256Sum(modManifest("Quill.Channel", 'b', false))));
    // The occurrence's own safety backup: "mod-safety-" and 32 hexadecimal digits.
    const std::string backup = JournalQuery("SELECT backup_id || ' ' || state FROM backup_index "
                                            "WHERE backup_id LIKE 'mod-safety-%'");
    EXPECT_EQ(backup.size(), std::string("mod-safety- READY\n").size() + 32) << backup;
    EXPECT_EQ(backup.substr(backup.size() - 6), "READY\n") << backup;
    // The game started again with the newer mod loaded.
    const pid_t running = GamePID();
    EXPECT_GT(running, 0) << "the updated game is not running";
    const std::string marker = "QB_MOD_LOAD_V1 " + encoding::RawURLEncoding.Encode(std::string("Quill.Channel")) +
                               " " + std::string(64, 'b') + " LOADED";
    EXPECT_TRUE(EventuallyConsole("STDOUT " + marker)) << ::testing::PrintToString(ConsoleLines());
    const std::set<std::string> reported = UntilOccurrenceFact(script, "occ-mods-1");
    ASSERT_EQ(reported.size(), 1u) << ::testing::PrintToString(reported);
    EXPECT_EQ(reported.begin()->rfind("SUCCEEDED  ", 0), 0u) << *reported.begin();

    // A newer file again, but the occurrence may not stop the running game.
    channel->AddSteamItem(std::string(kModID),
                          test::MakeModZip({{"qb-mod.dll", modManifest("Quill.Channel", 'c', false)},
                                            {"plugin.dll", "third version"}}),
                          1714557600 + 7200);
    const std::string refused =
        RunOccurrence(script, 2, ScheduledModUpdate("occ-mods-2", "sched-mods-gentle", false, false));
    EXPECT_EQ(refused, "FAILED\n") << ServiceLogLinesWith("occ-mods-2") << "\n"
                                    << readFile(ProgramRoot() + "/logs/service.log");
    // The update reached its result (its final checkpoint), which the
    // executor records as the failure of the occurrence under its own code.
    EXPECT_EQ(JournalQuery("SELECT json_extract(CAST(record_json AS TEXT), '$.checkpoint') || ' ' || "
                           "json_extract(CAST(record_json AS TEXT), '$.failure_code') FROM occurrence_journal "
                           "WHERE occurrence_id = 'occ-mods-2'"),
              "MOD_UPDATE_FINISHED MAINTENANCE_EXECUTION_FAILED\n");
    EXPECT_EQ(GamePID(), running) << "the refused update stopped the game";
    EXPECT_EQ(TreeDigests(ModDir()), newer);
    const std::set<std::string> failed = UntilOccurrenceFact(script, "occ-mods-2");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
    EXPECT_EQ(failed.begin()->rfind("FAILED MAINTENANCE_EXECUTION_FAILED ", 0), 0u) << *failed.begin();
    // The first occurrence's outcome stayed the one it was.
    EXPECT_EQ(UntilOccurrenceFact(script, "occ-mods-1"), reported);

    Want(script, NextRevision(), "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
