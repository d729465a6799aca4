// The signed-release roads' fixtures: the control server signs a release
// of the fake game (its ZIP on an HTTPS mirror of the road's CA, which a
// test build trusts through its artifact root setting), the release's
// source policy and its authorization, and names the release as the
// instance's installation target; the SteamCMD form signs a Steam app
// build, the source's SteamCMD package (a tarball on the mirror whose
// steamcmd.sh runs the fake SteamCMD) and the package bound to the install.
// A road of another game names it through GameID and adjusts the manifest
// and what the fake SteamCMD installs.
#pragma once

#include "e2e/start_road.h"

#include "gamehost/adapter/distribution/distribution_test_util.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "support/steamcmd/fake_steamcmd.h"

namespace qb::e2e {

namespace dt = gamehost::distribution::testobjects;

inline constexpr std::string_view kReleaseA = "0190f5a2-4c1d-7b3e-8a9f-00000000f001";
inline constexpr std::string_view kReleaseB = "0190f5a2-4c1d-7b3e-8a9f-00000000f002";
inline constexpr std::string_view kProfile = "linux_http";
inline constexpr std::uint64_t kSourceRevision = 3;
inline constexpr std::string_view kDistribution = "/game-host/v1/distribution/v2/";
inline constexpr std::string_view kConfigurationEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b71";
// The control server names every command by a UUIDv7, and a deployment's
// installation receipt carries its command's identifier as the operation
// identifier, which the wire accepts only in that form.
inline constexpr std::string_view kInstallCommand = "0190f5a2-4c1d-7b3e-8a9f-0000000c0001";
inline constexpr std::string_view kUpdateToBCommand = "0190f5a2-4c1d-7b3e-8a9f-0000000c0002";
inline constexpr std::string_view kDriftCommand = "0190f5a2-4c1d-7b3e-8a9f-0000000c0003";
inline constexpr std::string_view kUpdateToACommand = "0190f5a2-4c1d-7b3e-8a9f-0000000c0004";

// What the fake SteamCMD prints as it installs the app whole.
inline constexpr std::string_view kSteamAppInstalledLines = R"j([
        "Steam Console Client (c) Valve Corporation - version 1715811393",
        "Loading Steam API...OK", "Waiting for user info...OK",
        " Update state (0x61) downloading, progress: 100.00 (1000 / 1000)",
        "Success! App '2394010' fully installed."])j";

// The service makes the account a tool runs as ("qb-tool-steamcmd",
// "qb-tool-workshop"); the last test program that uses one removes it. Held
// for as long as the test runs the tool.
inline std::unique_ptr<test::SharedSteamToolAccount> SharedToolAccount(std::string account) {
  std::shared_ptr<gamehost::runtime::NativeAdapter> adapter =
      gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper(ServiceExecutable(), SystemClockInstance());
  return std::make_unique<test::SharedSteamToolAccount>([adapter, account = std::move(account)] {
    if (auto id = adapter->PrepareIdentity(Background(), account)) {
      (void)platform::RemoveSystemAccount(Background(), id->Name, platform::NoRecordedFolders);
    }
  });
}

class ReleaseRoad : public StartRoad {
 protected:
  void SetUp() override {
    // Release A is the fake game alone; release B adds its version beside it.
    for (auto [name, version] : {std::pair{"server-a.zip", ""}, std::pair{"server-b.zip", "2"}}) {
      const std::string src = dir.File(std::string(name) + "-src");
      std::filesystem::create_directories(src);
      std::filesystem::copy_file(test::FakeGameExecutable(), src + "/qb-fake-game");
      std::string files = "qb-fake-game";
      if (*version != '\0') {
        std::ofstream(src + "/version.txt") << version;
        files += " version.txt";
      }
      releases[name] = ZipOnce(src, files, dir.File(name));
      ASSERT_FALSE(releases[name].empty()) << name;
    }
    StartRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service trusts the mirror's CA for release artifacts as for the
    // install's (StartRoad) only because this build honours test settings.
    for (const auto& [name, body] : releases) {
      mirror->Handle("/releases/" + name, [body, this](const test::HttpRequest& req, test::HttpResponse& res) {
        {
          sync::MutexLock lock(mu);
          ++downloads;
        }
        res = test::RangeResponse(req, body);
      });
    }
    ASSERT_NO_FATAL_FAILURE(ServeRelease(kReleaseA, "server-a.zip", 7));
    ASSERT_NO_FATAL_FAILURE(ServeRelease(kReleaseB, "server-b.zip", 8));
    ServePolicy();
  }

  std::string MirrorURL(std::string_view path) const {
    return "https://" + std::string(kMirrorHost) + ":" + std::to_string(mirror->port()) + std::string(path);
  }

  // The adapter in its signed-release form: a Linux installation profile of
  // official HTTP artifacts, an install recipe of the four deployment steps,
  // the fake game started with its query and status ports and checked by
  // TCP and A2S, and the fixture's INI configuration rendered at start.
  void AdjustManifest(json::Value& body) override {
    json::Value start = testutil::At(body, "recipes/start");
    json::Value process = testutil::At(body, "process_profiles");
    json::Value health = testutil::At(body, "health_profiles");
    // The road's health recipe counts players by A2S, so the update of a
    // server nobody plays on needs no maintenance confirmation.
    json::Value healthRecipe = testutil::At(body, "recipes/health");
    json::Value ports = testutil::At(body, "port_bundle");
    json::Value labels = testutil::At(body, "display/port_purpose_label_keys");
    body = testutil::Parse(testutil::kManifestBody);
    testutil::Put(body, "signing_key_id", json::Value::String("adapter-1"));
    testutil::Put(body, "supported_platforms/1/os_release", json::Value::String("12"));
    json::Value declarations = json::Value::ArrayOf();
    declarations.Push(
        testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", road.signers.at("adapter"), "adapter-1"));
    // The start renders the configuration, a capability of its own.
    json::Value configuration = testutil::SignedDeclaration("configuration", "CONFIGURATION", 5, "ACTIVE",
                                                            road.signers.at("adapter"), "adapter-1");
    testutil::Set(*configuration.Find("official_evidence"), "evidence_id",
                  json::Value::String(std::string(kConfigurationEvidenceID)));
    declarations.Push(std::move(configuration));
    testutil::Set(body, "capability_declarations", std::move(declarations));
    testutil::At(body, "capabilities").Push(json::Value::String("configuration"));
    testutil::Put(body, "installation_profiles/1", testutil::Parse(R"({"profile_id": "linux_http",
        "platform_ids": ["ubuntu-amd64"], "source_id": "valheim_official", "provider": "OFFICIAL_HTTP",
        "compatibility_profile_id": "valheim_1",
        "artifact_bindings": [{"artifact_id": "server", "install_target": "game"}], "dependency_bindings": [],
        "layout": {"mutable_roots": [{"relative_path": "install/worlds", "purpose": "DATA"}], "config_bindings": [],
                   "save_roots": ["install/worlds"], "log_roots": []},
        "update_policy": "MANUAL_FORWARD_ONLY"})"));
    testutil::Put(body, "recipes/install", testutil::Parse(R"({"required_capabilities": ["DISTRIBUTION_V2"],
        "steps": [
          {"step_id": "resolve", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
           "operation": "RESOLVE", "installation_profile_id": "SELECTED_PLATFORM"},
          {"step_id": "acquire", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
           "operation": "ACQUIRE", "installation_profile_id": "SELECTED_PLATFORM"},
          {"step_id": "verify", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
           "operation": "VERIFY", "installation_profile_id": "SELECTED_PLATFORM"},
          {"step_id": "activate", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
           "operation": "ACTIVATE", "installation_profile_id": "SELECTED_PLATFORM"}],
        "rollback_steps": []})"));
    // The start renders the fixture's INI profile before it launches.
    json::Value::Array& steps = testutil::At(start, "steps").array();
    steps.insert(steps.begin(), testutil::Parse(R"({"step_id": "configure", "primitive": "CONFIG_RENDER",
        "required_capability": "CONFIG_RENDER_V2", "operation": "RENDER_ATOMIC",
        "render_profile_id": "server_config"})"));
    testutil::At(start, "required_capabilities").Push(json::Value::String("CONFIG_RENDER_V2"));
    testutil::At(body, "required_capabilities").Push(json::Value::String("CONFIG_RENDER_V2"));
    testutil::Put(body, "config_render_profiles/0/target_relative_path", json::Value::String("config/server.cfg"));
    testutil::Put(body, "recipes/start", std::move(start));
    testutil::Put(body, "recipes/health", std::move(healthRecipe));
    testutil::Set(body, "process_profiles", std::move(process));
    testutil::Set(body, "health_profiles", std::move(health));
    testutil::Set(body, "port_bundle", std::move(ports));
    testutil::Put(body, "display/port_purpose_label_keys", std::move(labels));
  }

  std::string CapabilityEvidence() const override {
    return EvidenceEntry("CONFIGURATION", kConfigurationEvidenceID);
  }

  // The compatibility profile the releases are signed for, and the
  // entrypoint their source policy requires of an install.
  virtual std::string CompatibilityProfileID() const { return "valheim_1"; }
  virtual std::string GameEntrypoint() const { return "game/qb-fake-game"; }

  // A signed release of one archive on the mirror and the server's answer
  // that it may be installed.
  void ServeRelease(std::string_view id, const std::string& name, int sequence) {
    const std::string& archive = releases.at(name);
    const std::string sha = encoding::HexEncode(crypto::Sha256Sum(archive));
    const dt::TestObject artifact{{{"artifact_id", dt::q("server")},
                                   {"url", dt::q(MirrorURL("/releases/" + name))},
                                   {"filename", dt::q(name)},
                                   {"format", dt::q("ZIP")},
                                   {"size_bytes", std::to_string(archive.size())},
                                   {"sha256", dt::q(sha)},
                                   {"metadata_sha256", dt::hex64('e')},
                                   {"install_target", dt::q("game")},
                                   {"executable_paths", dt::arr({dt::q("qb-fake-game")})}}};
    const dt::TestObject identity{{{"identity_type", dt::q("HTTP_VERSION")},
                                   {"version_metadata_sha256", dt::hex64('d')},
                                   {"version_id", dt::q(name)},
                                   {"artifact_digests", dt::arr({dt::q(sha)})}}};
    const dt::TestObject payload{
        {{"payload_type", dt::q("OFFICIAL_HTTP_ARTIFACTS")}, {"artifacts", dt::arr({artifact.body()})}}};
    ServeSignedRelease(id, kSourceID, identity, payload, "[]", sequence);
  }

  // The server's signed release of a source, and its answer that the
  // release may be installed.
  void ServeSignedRelease(std::string_view id, std::string_view source, const dt::TestObject& identity,
                          const dt::TestObject& payload, const std::string& runtime_packages, int sequence) {
    const dt::TestObject budget{{{"installed_bytes", std::to_string(64 << 20)},
                                 {"runtime_copy_bytes", "0"},
                                 {"temporary_peak_bytes", std::to_string(64 << 20)},
                                 {"protected_data_reserve_bytes", "0"}}};
    const dt::TestObject release{{
        {"release_id", dt::q(id)},
        {"game_id", dt::q(GameID())},
        {"source_id", dt::q(source)},
        {"source_revision", std::to_string(kSourceRevision)},
        {"platform_id", dt::q("ubuntu-amd64")},
        {"upstream_version", dt::q("0.217.46")},
        {"upstream_identity", identity.body()},
        {"release_sequence", std::to_string(sequence)},
        {"upstream_published_at", dt::stamp(road.now - 24h)},
        {"observed_at", dt::stamp(road.now - 1min)},
        {"provider_payload", payload.body()},
        {"runtime_packages", runtime_packages},
        {"size_budget", budget.body()},
        {"compatibility_profile_id", dt::q(CompatibilityProfileID())},
        {"license_revision", dt::hex64('9')},
        {"signing_key_id", dt::q("distribution-1")},
    }};
    const std::string wire = release.wire(road.signers.at("distribution"), "quillbrook/game-release/v1");
    dt::MapKeyring keyring;
    keyring.Add("distribution-1", road.signers.at("distribution"));
    auto verified = gamehost::distribution::VerifyGameRelease(wire, &keyring, road.now);
    ASSERT_TRUE(verified) << verified.error().Message();
    road.server->Route(std::string(kDistribution) + "releases/" + std::string(id), [wire](test::WebSocketSession& s) {
      s.Respond(200, wire, {{"Content-Type", "application/json"}});
    });
    const std::string authorization = R"({"source_id":")" + std::string(source) +
                                      R"(","current_revision":3,"source_status":"ACTIVE","release_status":"READY",)"
                                      R"("signing_key_trusted":true,"catalog_revision":1})";
    road.server->Route(std::string(kDistribution) + "authorizations/" + std::string(id),
                       [authorization](test::WebSocketSession& s) {
                         s.Respond(200, authorization, {{"Content-Type", "application/json"}});
                       });
  }

  // The official HTTP source policy both releases are signed under: only
  // the mirror's release folder may serve their artifacts.
  void ServePolicy() {
    const dt::TestObject provider{{
        {"provider", dt::q("OFFICIAL_HTTP")},
        {"catalog_url", dt::q(MirrorURL("/meta/versions.json"))},
        {"metadata_source_allowlist", dt::arr({dt::q(MirrorURL("/meta"))})},
        {"artifact_source_allowlist", dt::arr({dt::q(MirrorURL("/releases"))})},
        {"stable_release_type", dt::q("release")},
    }};
    const dt::TestObject policy =
        dt::steamPolicy()
            .with("source_id", dt::q(kSourceID))
            .with("revision", std::to_string(kSourceRevision))
            .with("provider", dt::q("OFFICIAL_HTTP"))
            .with("discovery_profile", dt::q("MOJANG_VERSION_MANIFEST_V1"))
            .with("platform_ids", dt::arr({dt::q("ubuntu-amd64")}))
            .with("provider_config", provider.body())
            .with("dependency_policy", "[]")
            .with("compatibility_policy", dt::compatibility(dt::arr({dt::q("server")}))
                                              .with("supported_platform_ids", dt::arr({dt::q("ubuntu-amd64")}))
                                              .with("required_entrypoints", dt::arr({dt::q(GameEntrypoint())}))
                                              .body())
            .with("license_documents", "[]")
            .with("issued_at", dt::stamp(road.now - 1h))
            .with("signing_key_id", dt::q("distribution-1"));
    ServeSignedPolicy(kSourceID, policy);
  }

  // A source policy signed by the server at the releases' revision.
  void ServeSignedPolicy(std::string_view source, const dt::TestObject& policy) {
    const std::string wire = policy.wire(road.signers.at("distribution"), dt::kPolicyTag);
    dt::MapKeyring keyring;
    keyring.Add("distribution-1", road.signers.at("distribution"));
    auto verified = gamehost::distribution::VerifySourcePolicy(wire, &keyring, road.now);
    ASSERT_TRUE(verified) << verified.error().Message();
    road.server->Route(std::string(kDistribution) + "sources/" + std::string(source) + "/revisions/" +
                           std::to_string(kSourceRevision),
                       [wire](test::WebSocketSession& s) { s.Respond(200, wire, {{"Content-Type", "application/json"}}); });
  }

  static test::InstallationTargetDocument Target(std::string_view release) {
    return {.GameReleaseID = std::string(release), .SourceRevision = kSourceRevision,
            .ProfileID = std::string(kProfile)};
  }

  // The installed game files against an archive's, by SHA-256.
  void ExpectInstalled(const std::string& root, const std::string& name) {
    const std::string game = root + "/install/game";
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(game + "/qb-fake-game"))),
              encoding::HexEncode(crypto::Sha256Sum(readFile(test::FakeGameExecutable()))));
    if (name == "server-b.zip") {
      EXPECT_EQ(readFile(game + "/version.txt"), "2");
    } else {
      EXPECT_FALSE(std::filesystem::exists(game + "/version.txt")) << "a file of the other release stayed";
    }
  }

  // The deployment's own record: it succeeded with its activation receipt.
  void ExpectConcluded(const std::string& command, std::string_view release) {
    EXPECT_EQ(JournalQuery("SELECT phase || ' ' || receipt_recorded || ' ' || release_id FROM game_deployment_journal "
                           "WHERE operation_id = '" + command + "'"),
              "SUCCEEDED 1 " + std::string(release) + "\n");
    EXPECT_EQ(JournalQuery("SELECT state || ' ' || installed_release_id FROM instance_game_installations "
                           "WHERE instance_id = '" + instance + "'"),
              "READY " + std::string(release) + "\n");
  }

  // The installation receipt the node's last actual-state snapshot reports
  // for the instance (its field 8), as the server reads it: the release,
  // source revision, profile, state, content proof (the journal's), runtime
  // packages and operation of the concluded deployment.
  void ExpectReceiptReported(const std::string& command, std::string_view release, std::string_view profile,
                             const std::vector<std::string>& packages) {
    std::optional<wireFields> receipt;
    wire::FieldIterator it{encoding::ByteView(lastActual)};
    for (auto f = it.Next(); f && *f; f = it.Next()) {
      if ((*f)->number != 2) continue;
      wireFields entry = decodeFields(encoding::Bytes((*f)->bytes.begin(), (*f)->bytes.end()));
      if (entry.texts[1] != instance) continue;
      ASSERT_TRUE(entry.texts.contains(8)) << "the snapshot reports no installation receipt";
      const std::string& bytes = entry.texts[8];
      receipt = decodeFields(encoding::Bytes(bytes.begin(), bytes.end()));
    }
    ASSERT_TRUE(receipt) << "the snapshot does not name the instance";
    EXPECT_EQ(receipt->texts[1], release);
    EXPECT_EQ(receipt->numbers[3], kSourceRevision);
    EXPECT_EQ(receipt->texts[4], profile);
    EXPECT_EQ(receipt->texts[5], "READY");
    EXPECT_EQ(encoding::HexEncode(std::string_view(receipt->texts[8])) + "\n",
              JournalQuery("SELECT content_proof_sha256 FROM game_deployment_journal WHERE operation_id = '" +
                           command + "'"));
    // The last of the repeated field: the packages are sorted, one here at most.
    EXPECT_EQ(receipt->texts.contains(9) ? std::vector<std::string>{receipt->texts[9]} : std::vector<std::string>{},
              packages);
    EXPECT_GT(receipt->numbers[10], 0u) << "no install time";
    EXPECT_EQ(receipt->texts[11], command);
    EXPECT_GT(receipt->numbers[12], 0u);
  }

  std::map<std::string, std::string> releases;
  sync::Mutex mu;
  int downloads GUARDED_BY(mu) = 0;  // of the mirror's releases
};

// The same install through the SteamCMD provider: the release names a Steam
// app build, and the server signs the source's SteamCMD package (a tarball
// on the mirror whose steamcmd.sh runs the fake SteamCMD) and the package
// bound to this install. The node fetches and checks the package, runs the
// fake SteamCMD as its tool account into the staging, verifies the app it
// installed and activates it.
inline constexpr std::string_view kSteamSource = "steam_official";
inline constexpr std::string_view kSteamRelease = "0190f5a2-4c1d-7b3e-8a9f-00000000f003";
inline constexpr std::string_view kSteamInstallCommand = "0190f5a2-4c1d-7b3e-8a9f-0000000c0005";

// A tool's SteamCMD package for a road: a tarball on the mirror whose
// steamcmd.sh runs the fake SteamCMD with the transcript (the package and
// the transcript readable by the tool accounts), signed in the distribution
// catalog by the road's distribution key.
struct ServedSteamCmd {
  std::string tarball;
  std::string packageID;
};
inline ServedSteamCmd ServeSteamCmdPackage(const test::TempDir& dir, test::HttpsServer& mirror, ControlRoad& road,
                                           const std::string& transcript) {
  ServedSteamCmd out;
  test::OpenToTools(dir.path());
  const std::string pub = dir.File("steam-pub");
  std::filesystem::create_directories(pub);
  test::OpenToTools(pub);
  EXPECT_EQ(test::MakeSteamCmdPackage(pub + "/pkg", pub + "/transcript.json", dir.File("steamcmd_linux.tar.gz")), "");
  std::ofstream(pub + "/transcript.json") << transcript;
  std::filesystem::permissions(pub + "/transcript.json", std::filesystem::perms(0644));
  out.tarball = readFile(dir.File("steamcmd_linux.tar.gz"));
  out.packageID = encoding::HexEncode(crypto::Sha256Sum(out.tarball));
  mirror.Handle("/tools/steamcmd_linux.tar.gz",
                [tarball = out.tarball](const test::HttpRequest&, test::HttpResponse& res) { res.body = tarball; });
  const std::string url = "https://" + std::string(kMirrorHost) + ":" + std::to_string(mirror.port()) +
                          "/tools/steamcmd_linux.tar.gz";
  const std::string package = dt::steamcmdPackage()
                                  .with("package_id", dt::q(out.packageID))
                                  .with("platform_id", dt::q("ubuntu-amd64"))
                                  .with("version", dt::q("1715811393"))
                                  .with("url", dt::q(url))
                                  .with("archive_format", dt::q("TAR_GZ"))
                                  .with("size_bytes", std::to_string(out.tarball.size()))
                                  .with("sha256", dt::q(out.packageID))
                                  .with("entrypoint", dt::q("steamcmd.sh"))
                                  .with("signing_key_id", dt::q("distribution-1"))
                                  .wire(road.signers.at("distribution"), dt::kToolTag);
  road.server->Route(std::string(kDistribution) + "tools/" + out.packageID, [package](test::WebSocketSession& s) {
    s.Respond(200, package, {{"Content-Type", "application/json"}});
  });
  return out;
}

class SteamReleaseRoad : public ReleaseRoad {
 protected:
  void SetUp() override {
    ReleaseRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServedSteamCmd tool = ServeSteamCmdPackage(dir, *mirror, road, SteamTranscript());
    ASSERT_FALSE(HasFailure());
    tarball = std::move(tool.tarball);
    packageID = std::move(tool.packageID);
    ASSERT_NO_FATAL_FAILURE(ServeSteam());
  }

  // The Steam build the release names and the fake SteamCMD installs.
  virtual std::string SteamBuildID() const { return "77"; }
  // What the fake SteamCMD prints and installs.
  virtual std::string SteamTranscript() const {
    return R"j({"lines": )j" + std::string(kSteamAppInstalledLines) + R"j(,
      "files": {"qb-fake-game": "#!/bin/sh\nexec sleep 1000\n", "version.txt": "0.217.46"},
      "manifest": {"buildid": ")j" + SteamBuildID() + R"j(", "depots": {"2394012": "55"}}})j";
  }

  std::unique_ptr<test::SharedSteamToolAccount> SteamToolAccount() { return SharedToolAccount("qb-tool-steamcmd"); }

  // Opens the connection, gives the instance its configuration and installs
  // the signed Steam release through the fake SteamCMD.
  void InstallSteamRelease(test::ScriptedControlServer& script, std::string connection) {
    installationTarget = {.GameReleaseID = std::string(kSteamRelease), .SourceRevision = kSourceRevision,
                          .ProfileID = "steam_ubuntu"};
    ASSERT_NO_FATAL_FAILURE(Open(script, std::move(connection), "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallReleaseCommand(std::string(kSteamInstallCommand), instance, 1,
                                            std::string(kSchemaRevision), *installationTarget, {}));
  }

  // The adapter's Ubuntu profile is the SteamCMD one.
  void AdjustManifest(json::Value& body) override {
    ReleaseRoad::AdjustManifest(body);
    testutil::Put(body, "installation_profiles/1", testutil::Parse(R"({"profile_id": "steam_ubuntu",
        "platform_ids": ["ubuntu-amd64"], "source_id": "steam_official", "provider": "STEAMCMD",
        "compatibility_profile_id": "valheim_1", "artifact_bindings": [], "dependency_bindings": [],
        "layout": {"mutable_roots": [{"relative_path": "install/worlds", "purpose": "DATA"}], "config_bindings": [],
                   "save_roots": ["install/worlds"], "log_roots": []},
        "update_policy": "MANUAL_FORWARD_ONLY"})"));
  }

  void ServeSteam() {
    ASSERT_NO_FATAL_FAILURE(ServeSteamRelease(kSteamRelease, kSteamInstallCommand, SteamBuildID(), "55", 9));
    ServeSignedPolicy(
        kSteamSource,
        dt::steamPolicy()
            .with("source_id", dt::q(kSteamSource))
            .with("revision", std::to_string(kSourceRevision))
            .with("platform_ids", dt::arr({dt::q("ubuntu-amd64")}))
            .with("provider_config", dt::steamProvider()
                                         .with("target_os", dt::q("linux"))
                                         .with("tool_package_id", dt::q(packageID))
                                         .body())
            .with("dependency_policy", "[]")
            .with("compatibility_policy", dt::compatibility("[]")
                                              .with("supported_platform_ids", dt::arr({dt::q("ubuntu-amd64")}))
                                              .with("required_entrypoints", dt::arr({dt::q(GameEntrypoint())}))
                                              .body())
            .with("license_documents", "[]")
            .with("issued_at", dt::stamp(road.now - 1h))
            .with("signing_key_id", dt::q("distribution-1")));
  }

  // A signed Steam release of the app at a build (its one depot at a
  // manifest), and the SteamCMD package bound to the operation that
  // deploys it.
  void ServeSteamRelease(std::string_view release, std::string_view operation, const std::string& build,
                         const std::string& depotManifest, int sequence) {
    const test::CliEd25519Key& signer = road.signers.at("distribution");
    const std::string binding = dt::binding()
                                    .with("operation_id", dt::q(operation))
                                    .with("instance_id", dt::q(instance))
                                    .with("host_id", dt::q(ControlRoad::kHostID))
                                    .with("game_release_id", dt::q(release))
                                    .with("source_id", dt::q(kSteamSource))
                                    .with("source_revision", std::to_string(kSourceRevision))
                                    .with("platform_id", dt::q("ubuntu-amd64"))
                                    .with("original_package_id", dt::q(packageID))
                                    .with("selected_package_id", dt::q(packageID))
                                    .with("selected_at", dt::stamp(road.now - 1min))
                                    .with("signing_key_id", dt::q("distribution-1"))
                                    .wire(signer, dt::kBindingTag);
    road.server->Route(std::string(kDistribution) + "steamcmd/bootstrap-bindings/" + std::string(operation),
                       [binding](test::WebSocketSession& s) {
                         s.Respond(200, binding, {{"Content-Type", "application/json"}});
                       });
    const dt::TestObject depot{{{"depot_id", dt::q("2394012")}, {"manifest_id", dt::q(depotManifest)}}};
    const dt::TestObject identity{{{"identity_type", dt::q("STEAM_APP_BUILD")}, {"app_id", dt::q("2394010")},
                                   {"branch", dt::q("public")}, {"target_os", dt::q("linux")},
                                   {"build_id", dt::q(build)}, {"depots", dt::arr({depot.body()})}}};
    const dt::TestObject payload{{{"payload_type", dt::q("STEAM_APP_INFO")}, {"app_id", dt::q("2394010")},
                                  {"branch", dt::q("public")}, {"build_id", dt::q(build)},
                                  {"app_info_sha256", dt::hex64('c')},
                                  {"depot_manifests", dt::arr({depot.body()})}}};
    const std::string runtime = dt::arr({dt::TestObject{{{"package_id", dt::q(packageID)},
                                                         {"version", dt::q("1715811393")},
                                                         {"size_bytes", "0"}}}.body()});
    ASSERT_NO_FATAL_FAILURE(ServeSignedRelease(release, kSteamSource, identity, payload, runtime, sequence));
  }

  std::string tarball;
  std::string packageID;
};


// The Palworld dedicated server at the build its native integration pins
// (app 2394010, build 25247047), installed through SteamCMD. The fake game
// stands in for the server: the fake SteamCMD places it at the server's
// executable path, and it is started from its game folder with
// --palworld-workshop, so that it deploys the active packages of its
// Workshop root as the server does. Palworld counts players only by its
// authenticated REST metrics, which the fake game does not serve, so this
// adapter declares no player count; the server writes its logs and saves
// below Pal/Saved, its one mutable root.
inline constexpr std::string_view kPalworldServer = "Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe";

class PalworldSteamRoad : public SteamReleaseRoad {
 protected:
  void SetUp() override {
    serverFiles = dir.File("palworld-server");
    std::filesystem::create_directories(serverFiles);
    std::filesystem::copy_file(test::FakeGameExecutable(), serverFiles + "/PalServer");
    std::filesystem::permissions(serverFiles + "/PalServer", std::filesystem::perms(0755));
    test::OpenToTools(serverFiles);
    installationTarget = {.GameReleaseID = std::string(kSteamRelease), .SourceRevision = kSourceRevision,
                          .ProfileID = "steam_ubuntu"};
    SteamReleaseRoad::SetUp();
  }

  std::string GameID() const override { return "palworld"; }
  std::string CompatibilityProfileID() const override { return "palworld_1"; }
  std::string GameEntrypoint() const override { return "game/" + std::string(kPalworldServer); }
  std::string SteamBuildID() const override { return "25247047"; }
  std::string SteamTranscript() const override {
    return R"j({"lines": )j" + std::string(kSteamAppInstalledLines) + R"j(,
      "copies": {")j" + std::string(kPalworldServer) + R"j(": ")j" + serverFiles + R"j(/PalServer"},
      "manifest": {"buildid": ")j" + SteamBuildID() + R"j(", "depots": {"2394012": "55"}}})j";
  }

  void AdjustManifest(json::Value& body) override {
    SteamReleaseRoad::AdjustManifest(body);
    testutil::Put(body, "game_id", json::Value::String(GameID()));
    testutil::Set(body, "capabilities", testutil::Parse(R"(["configuration"])"));
    json::Value declarations = json::Value::ArrayOf();
    for (const json::Value& d : testutil::At(body, "capability_declarations").array()) {
      if (d.Find("capability")->string_value() != "player-count") declarations.Push(d);
    }
    testutil::Set(body, "capability_declarations", std::move(declarations));
    testutil::Set(body, "player_count_profiles", json::Value::ArrayOf());
    testutil::Put(body, "installation_profiles/0/compatibility_profile_id",
                  json::Value::String(CompatibilityProfileID()));
    testutil::Put(body, "installation_profiles/0/game_entrypoint", json::Value::String(std::string(kPalworldServer)));
    testutil::Put(body, "installation_profiles/1", testutil::Parse(R"({"profile_id": "steam_ubuntu",
        "platform_ids": ["ubuntu-amd64"], "source_id": "steam_official", "provider": "STEAMCMD",
        "compatibility_profile_id": "palworld_1", "artifact_bindings": [], "dependency_bindings": [],
        "layout": {"mutable_roots": [{"relative_path": "install/game/Pal/Saved", "purpose": "DATA"}],
                   "config_bindings": [], "save_roots": [], "log_roots": []},
        "update_policy": "MANUAL_FORWARD_ONLY",
        "game_entrypoint": "game/)" + std::string(kPalworldServer) + R"("})"));
    testutil::Drop(body, "process_profiles/0/executable_relative_path");
    testutil::Put(body, "process_profiles/0/executable_binding", testutil::Parse(R"({"kind": "INSTALLATION_ENTRYPOINT"})"));
    testutil::Put(body, "process_profiles/0/working_directory_relative_path", json::Value::String("install/game"));
    json::Value& argv = testutil::At(body, "process_profiles/0/argv");
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": "--palworld-workshop"})"));
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": "."})"));
  }

  std::string serverFiles;
};

}  // namespace qb::e2e
