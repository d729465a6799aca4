/*
 * Drives game deployments end to end over a temporary root that holds a journal, an instance
 * layout and files. Provisioning writes the signed adapter, archives and desired state. A world
 * object then opens that root, serves the archives over HTTPS and composes guards, activator, mod
 * carrying, failure conclusion, pipeline and dispatcher around one shared journal. Commands go in
 * through the dispatcher, the work goes on in a background run, and tests wait for that run before
 * they read the journal, the disk or the captured log. Crash tests run a child over the same root,
 * kill it at a named point and resume its command here.
 */
#include "base/sync/mutex.h"
#include "gamehost/execution/deploy/deployment_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/encoding/hex.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/http_provider.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/adapter/distribution/refresh_client.h"
#include "gamehost/deploy/download/resources.h"
#include "gamehost/protocol/control/actual_wire.h"
#include "gamehost/execution/observe/actual_sources.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/deploy/deployment/mod_test_files.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/crash_harness.h"
#include "gamehost/deploy/steamtoolchain/toolchain.h"
#include "platform/system_account.h"
#include "platform/tool_process.h"
#include "platform/tree_access.h"
#include "support/https_server.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/run_mark.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost::execution::deploy {
namespace {

using namespace std::chrono_literals;
using deployment::GameDeploymentRecord;
using gamehost::fixtures::MakeActual;
using gamehost::fixtures::MakeCommand;
using gamehost::fixtures::MakeDesired;
using gamehost::fixtures::T0;
namespace fsys = std::filesystem;

constexpr std::string_view kHost = "host-a";
// A mod manager ID, so that the mod journal can speak of the instance.
constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-0000000c0001";
constexpr std::string_view kRelease = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
// ResolveGameRelease compares against this ID to serve server-b.zip, and another ID gets
// server.zip. On the Steam channel both IDs lead to the same build, so an update there changes the
// release ID but not the published bytes.
constexpr std::string_view kReleaseB = "0190f5a2-4c1d-7b3e-8a9f-00000000a002";
constexpr std::string_view kSource = "valheim_official";
constexpr std::string_view kProfile = "linux_http";

// Bytes that do not compress, so the archive passes the ratio limit.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // The generator is a 32-bit xorshift that keeps the low byte of each state. The start value must
  // not be zero, because shifts and xors of zero give zero and the output would be one repeated
  // byte. With a fixed start the result depends on n alone, so a parent and a crash child build
  // the same files, and noise(4096) equals the first 4096 bytes of noise(300000).
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// The game's files as the publisher ships them, zipped by the zip tool.
const std::map<std::string, std::string>& gameFiles() {
  // The map is built on first use and not freed, so the reference stays valid until the process
  // ends, even while other statics are destroyed. The first entry is a shell script that sleeps,
  // and its path is the entrypoint named by the release and the adapter.
  static const auto* files = new std::map<std::string, std::string>{
      {"valheim_server.exe", "#!/bin/sh\nexec sleep 1000\n"},
      {"data/world.db", noise(300000)},
      {"version.txt", "0.217.46"},
  };
  return *files;
}

// What the fake SteamCMD installs: text files, as its transcript carries them.
const std::map<std::string, std::string>& steamFiles() {
  // The contents must stay free of double quotes and backslashes: Provision writes them into a
  // JSON transcript and escapes newlines alone.
  static const auto* files = new std::map<std::string, std::string>{
      {"valheim_server.exe", "#!/bin/sh\nexec sleep 1000\n"},
      {"version.txt", "0.217.46"},
  };
  return *files;
}

// The next release: one file changed, one added.
const std::map<std::string, std::string>& gameFilesB() {
  static const auto* files = [] {
    // Starts from a copy of the first release, so the three old names remain and data/patch.bin
    // makes four. An update that failed to replace version.txt, or an update back that left
    // patch.bin behind, would therefore show up in a comparison of the digest maps.
    auto* f = new std::map<std::string, std::string>(gameFiles());
    (*f)["version.txt"] = "0.218.2";
    (*f)["data/patch.bin"] = noise(4096);
    return f;
  }();
  return *files;
}

std::string readFile(const fsys::path& p) { return test::ReadFile(p); }

std::string sha256File(const fsys::path& p) { return encoding::HexEncode(crypto::Sha256Sum(readFile(p))); }

// The signed adapter: an ubuntu profile served by official HTTP artifacts,
// an install recipe of the four deployment steps and a configuration render.
json::Value manifestBody(bool steam) {
  using adapter::testutil::Parse;
  using adapter::testutil::Put;
  json::Value body = Parse(adapter::testutil::kManifestBody);
  // The Steam channel keeps the fixture's profile at index 1 and replaces its mutable roots, while
  // the HTTP channel replaces the whole profile. Both declare install/worlds as mutable data,
  // which is what lets a test put a world file there and expect it to survive an update.
  if (steam) {
    Put(body, "installation_profiles/1/layout/mutable_roots",
        Parse(R"([{"relative_path": "install/worlds", "purpose": "DATA"}])"));
  } else Put(body, "installation_profiles/1", Parse(R"({"profile_id": "linux_http", "platform_ids": ["ubuntu-amd64"],
      "source_id": "valheim_official", "provider": "OFFICIAL_HTTP", "compatibility_profile_id": "valheim_1",
      "artifact_bindings": [{"artifact_id": "server", "install_target": "game"}], "dependency_bindings": [],
      "layout": {"mutable_roots": [{"relative_path": "install/worlds", "purpose": "DATA"}], "config_bindings": [],
                 "save_roots": ["install/worlds"], "log_roots": []},
      "update_policy": "MANUAL_FORWARD_ONLY"})"));
  // The path is relative to the instance root: install is the install folder, and game is the
  // artifact's install target. The archive's valheim_server.exe thus lands at
  // install/game/valheim_server.exe, below the folder that installedDigests walks.
  Put(body, "process_profiles/0/executable_relative_path", json::Value::String("install/game/valheim_server.exe"));
  Put(body, "recipes/install", Parse(R"({"required_capabilities": ["DISTRIBUTION_V2"],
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
  return body;
}

// target() and updateCommand() both take their licence digest from here, so a signed target and an
// update payload agree on it unless a test changes one of them.
Digest licenseReceipt() {
  Digest d{};
  d.fill(7);
  return d;
}

// Tool packages are not part of these releases.
class NoTools final : public deployment::DeploymentTools {
 public:
  // Both overrides fail on purpose. An HTTP release that reached for a tool package would end in
  // an error here instead of passing unnoticed. For the Steam channel compose() puts the
  // toolchain's own tools in place of this object.
  Error PreparePackage(const Context&, const distribution::ToolPackageV1&) override {
    return Error::New("no tool packages in this test");
  }
  Error CopyJavaRuntime(const Context&, const distribution::ToolPackageV1&, const fs::Dir&) override {
    return Error::New("no tool packages in this test");
  }
};

// One node, built from a directory so that a crash child and the process
// that resumes after it open the same journal, layout and files: the real
// journal, the Linux adapter under the process supervisor, the real guards,
// activator and failure conclusion, and an HTTPS mirror of its own serving
// the game archive.
// The mod manager's journal as the deployment reads it: one committed set,
// an optional local protection, and the rebinds it was asked for.
class ScriptedModJournal final : public ModLifecycleJournal, public ModLocalProtectionStore {
 public:
  Result<ModSet> Actual(const Context&, const std::string&) override {
    // An empty set means that the instance has no committed mods and answers not found, which is
    // how the plain install and update tests run. HasRelocationProtection follows the same field,
    // so both answers change together once a test commits a set.
    if (!set) return Fail(modmanager::journal::ErrNotFound);
    return *set;
  }
  Result<bool> LocalProtectionRequired(const Context&, const std::string&) override { return protectedRoots; }
  Result<modmanager::journal::NativeApplication> CurrentNativeApplication(const Context&,
                                                                          const std::string&) override {
    return Fail(modmanager::journal::ErrNotFound);
  }
  Result<std::string> GateOwner(const Context&, const std::string&) override { return std::string(); }
  Result<bool> HasLifecycleRecovery(const Context&) override { return false; }
  Result<bool> HasRelocationProtection(const Context&, const std::string&) override { return set.has_value(); }
  Result<modmanager::journal::NativeHead> NativeHead(const Context&, const std::string&) override {
    // The error serves as a switch: when it is set, the head reports a native application in
    // progress, and when it is empty the journal has no head.
    if (!maintenance) return Fail(modmanager::journal::ErrNotFound);
    modmanager::journal::NativeHead head;
    head.State = modmanager::domain::NativeState("APPLYING");
    return head;
  }
  Error PurgeDeletedInstance(const Context&, const std::string&) override { return {}; }
  ModLocalProtectionStore* LocalProtection() override { return this; }
  Result<std::string> LocalProtectionRoots(const Context&, const std::string&) override {
    if (!protectedRoots) return Fail(modmanager::journal::ErrNotFound);
    return roots;
  }
  Error RebindLocalProtection(const Context&, const std::string&, const std::string& previous,
                              const std::string& next) override {
    if (!protectedRoots) return Error::New("no protection in this test");
    // The pair is recorded before roots takes the new digest, and previous is not compared with
    // roots here. A test that wants to check the old digest must copy roots before the update,
    // since afterwards the field holds the new one.
    rebinds.emplace_back(previous, next);
    roots = next;
    return {};
  }
  std::optional<ModSet> set;
  Error maintenance;
  // A local protection of the instance's roots, at the digest of roots.
  bool protectedRoots = false;
  std::string roots = encoding::HexEncode(crypto::Sha256Sum(std::string("roots before the update")));
  std::vector<std::pair<std::string, std::string>> rebinds;
};

// One node over one root. It also acts as the adapter source and the release catalogue, so the
// pipeline calls back into it while a run is going on. The order of use is Provision once per
// root, then open(), serve() and compose(), and then commands. The lambdas built in compose()
// capture this, so a World must stay where it is and outlive its runs.
class World final : public InstallAdapterLoader, public GameDistributionFacts {
 public:
  // The root stands for the data root, which the service holds as its own.
  explicit World(fsys::path root) : root_(std::move(root)) {
    ::qb::platform::AdoptServiceFolder(fs::Dir::Open(root_.string())->fd());
  }

  // First use of a root: the node's identity, credential pair, signed
  // adapter, desired state, active configuration and game archive.
  static void Provision(const fsys::path& root, bool steam = false, std::uint64_t permission_epoch = 1) {
    fsys::create_directories(root / "state");
    // The game archives are the same read-only bytes for every root: zip
    // makes them in the first root and the others get a copy.
    static std::map<std::string, std::string> archives;
    // The cache is keyed by the zip's name, so one name must stand for one set of files for the
    // life of the process. Only the first root gets the unpacked source folder; later roots
    // receive the zip bytes alone. The assertions inside return from the lambda, not from
    // Provision, which is why its calls are wrapped in ASSERT_NO_FATAL_FAILURE.
    auto archive = [&root](const std::string& dir, const std::string& zip,
                           const std::map<std::string, std::string>& files) {
      if (auto made = archives.find(zip); made != archives.end()) {
        std::ofstream(root / zip, std::ios::binary) << made->second;
        return;
      }
      fsys::path src = root / dir;
      for (const auto& [name, body] : files) {
        fsys::create_directories((src / name).parent_path());
        std::ofstream(src / name, std::ios::binary) << body;
      }
      // Zipping from inside the source folder makes the entry names relative to it, so
      // data/world.db is stored under that name and not below game-src. Error output is joined to
      // standard output so that the assertion can print it.
      auto [rc, out] = test::RunCommand("cd '" + src.string() + "' && zip -qr '" + (root / zip).string() +
                                        "' . 2>&1");
      ASSERT_EQ(rc, 0) << out;
      archives.emplace(zip, readFile(root / zip));
    };
    ASSERT_NO_FATAL_FAILURE(archive("game-src", "server.zip", gameFiles()));
    ASSERT_NO_FATAL_FAILURE(archive("game-src-b", "server-b.zip", gameFilesB()));
    // The signed adapter is the same read-only text for every root of a
    // channel, and signing it runs openssl, python3 and sha256sum: made once.
    const test::CliEd25519Key& key = test::SharedCliEd25519Key();
    // The key is the channel: manifestBody differs between HTTP and Steam and in nothing else, so
    // at most two signings happen in a process. Further input to the body would have to become
    // part of this key, or a root would receive the manifest of another one.
    static std::map<bool, adapter::testutil::SignedManifest> signedByChannel;
    auto signedIt = signedByChannel.find(steam);
    if (signedIt == signedByChannel.end()) {
      json::Value body = manifestBody(steam);
      json::Value declarations = json::Value::ArrayOf();
      declarations.Push(adapter::testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key));
      adapter::testutil::Set(body, "capability_declarations", std::move(declarations));
      signedIt = signedByChannel.emplace(steam, adapter::testutil::Sign(std::move(body), key)).first;
    }
    const adapter::testutil::SignedManifest& signed_manifest = signedIt->second;
    if (steam) {
      // The SteamCMD package: a launcher of the fake SteamCMD, which replays
      // the transcript, as a real package's steamcmd.sh runs linux32/steamcmd.
      fsys::path pub = root / "pub";
      // The package is given the transcript's path and not its text, so a test can rewrite the
      // transcript after Provision without building the package again. The root and pub are both
      // opened to tools because the path to the transcript runs through both.
      fsys::create_directories(pub);
      test::OpenToTools(root);
      test::OpenToTools(pub);
      ASSERT_EQ(test::MakeSteamCmdPackage(root / "pkgsrc", (pub / "transcript.json").string(),
                                          (root / "steamcmd_linux.tar.gz").string()),
                "");
      std::string files;
      for (const auto& [name, content] : steamFiles()) {
        std::string escaped;
        // A newline may not stand raw inside a JSON string, so it becomes a backslash and an n.
        // For example, the launcher script's two line ends turn into two such pairs, and the rest
        // of the text is copied as it is.
        for (char ch : content) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        files += std::string(files.empty() ? "" : ", ") + "\"" + name + "\": \"" + escaped + "\"";
      }
      // The app, build 77 and depot 2394012 with manifest 55 repeat what steamRelease() signs. The
      // two places must be changed together, because the install is expected to deliver exactly
      // the frozen build.
      std::ofstream(pub / "transcript.json")
          << R"j({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",
              "Loading Steam API...OK", "Waiting for user info...OK",
              " Update state (0x61) downloading, progress: 100.00 (1000 / 1000)",
              "Success! App '2394010' fully installed."], "files": {)j"
          << files << R"(}, "manifest": {"buildid": "77", "depots": {"2394012": "55"}}})";
      fsys::permissions(pub / "transcript.json", fsys::perms(0644));
      // The presence of this file is what marks a root as a Steam one; open() does not read its
      // text. It is written before the World below is opened, so that steam_ and the target's
      // profile are right when the desired state is saved. A crash child or a second World finds
      // the channel in the same way.
      std::ofstream(root / "channel") << "steam";
    }
    std::ofstream(root / "manifest.json", std::ios::binary) << signed_manifest.payload;
    std::ofstream(root / "manifest.pub", std::ios::binary)
        << std::string(key.PublicKey().begin(), key.PublicKey().end());
    std::ofstream(root / "manifest.rev") << signed_manifest.revision;

    // This World is opened but neither serves nor composes, as it is needed for its journal and
    // its command builders. It is destroyed when Provision returns, which closes the journal
    // before the test opens the root again.
    World w(root);
    w.open();
    ASSERT_NO_FATAL_FAILURE(testutil::InstallTestPair(*w.journal_, kHost));
    // The snapshot and its instance are both at revision 2, and installCommand() asks for desired
    // revision 2. The later signTarget() calls start at 3, so that they move the desired state
    // forward.
    DesiredSnapshot desired = MakeDesired(std::string(kHost), 2, permission_epoch);
    desired.Instances.push_back(w.desiredInstance());
    Error saved = SaveDesired(*w.journal_, Background(), desired);
    ASSERT_FALSE(saved) << saved.Message();
    // The actual snapshot begins at revision 1 and lists no installed instance state of its own
    // here. The first successful install reports actual revision 2.
    ASSERT_FALSE(SaveActual(*w.journal_, Background(), MakeActual(std::string(kHost), 1)));
    Command c = w.installCommand();
    // The configuration comes from the same command the tests will dispatch, so the active
    // configuration in the journal and the command's payload start out in agreement.
    auto [config, secrets] = ActiveConfigOf(c, std::get<ApplyConfigPayload>(*c.Payload), 1,
                                            w.adapterRevision(), T0());
    ASSERT_FALSE(ApplyActiveConfig(*w.journal_, Background(), config, secrets));
  }

  // Opens everything; the pipeline and the mirror included.
  void open() {
    // The order matters from here on: the layout, the storage anchor, the native adapter and the
    // supervisor each rest on what was opened before them. Files on disk are the sole input, so
    // the same call serves a fresh root and one left behind by a killed child.
    auto j = OpenJournal(Background(), JournalLocation{(root_ / "state" / "gamehost.db").string()},
                         JournalOptions{.clock = &clock_});
    ASSERT_TRUE(j) << j.error().Message();
    journal_ = std::move(*j);
    auto platform = newLocalDirectoryPlatform((root_ / "root").string());
    ASSERT_TRUE(platform) << platform.error().Message();
    auto layout = OpenDirectoryLayout(Background(), StorageRootCandidate{"local-default", 1}, *platform);
    ASSERT_TRUE(layout) << layout.error().Message();
    layout_ = std::make_shared<const DirectoryLayout>(std::move(*layout));
    // The adapter makes the instances' folders beneath the layout's root,
    // as the service binds it.
    auto anchor = std::make_shared<hostplatform::StorageRootAnchor>();
    // The lambda reads layout_ when it is called and not when it is bound. It therefore needs this
    // World to be alive, and it uses the layout that was opened just above.
    ASSERT_FALSE(anchor->Bind([this](const Context& ctx, std::string_view id) {
      return layout_->OpenStorageRoot(ctx, id);
    }));
    native_ = std::shared_ptr<runtime::NativeAdapter>(hostplatform::CurrentForLocalDesktop({.StorageRoot = anchor, .Clock = &SystemClockInstance()}));
    auto supervisor =
        runtime::NewProcessSupervisor(native_, std::make_shared<runtime::JournalStateStore>(*journal_), &clock_,
                                      runtime::SupervisorHooks::None(), log::Logger());
    ASSERT_TRUE(supervisor) << supervisor.error().Message();
    supervisor_ = std::move(*supervisor);
    std::string pub = readFile(root_ / "manifest.pub");
    std::array<std::uint8_t, 32> key{};
    // manifest.pub holds the raw key bytes with no encoding. The copy runs to the end of the
    // file's text, so the file must not hold more than the 32 bytes of the array.
    std::copy(pub.begin(), pub.end(), key.begin());
    // The list names the capabilities this node offers. DISTRIBUTION_V2 must be among them, since
    // the four install steps in manifestBody() require it.
    auto loaded = adapters_.Load(readFile(root_ / "manifest.json"), key,
                                 {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2"});
    ASSERT_TRUE(loaded) << loaded.error().Message();
    loaded_.emplace(std::move(*loaded));
    // The archives are kept in memory because they have two uses: serve() copies them into its
    // handlers, and ResolveGameRelease() computes the signed size and digest from them. A test can
    // make the two disagree by changing archive_ between those uses.
    archive_ = readFile(root_ / "server.zip");
    archiveB_ = readFile(root_ / "server-b.zip");
    steam_ = fsys::exists(root_ / "channel");
    if (steam_) steamArchive_ = readFile(root_ / "steamcmd_linux.tar.gz");
  }

  void serve(std::function<void()> on_request = {}) {
    // Calling this again replaces the server. The release's URLs are built from server_ when the
    // pipeline asks for them, so they follow the new one, and the certificate authority belongs to
    // the World, so the root certificate given to the provider in compose() still fits.
    server_ = std::make_unique<test::HttpsServer>(ca_.IssueServer());
    // The handler owns a copy of the bytes as they are now. A later change to archive_ alters the
    // signed digest but not what is served, until serve() is called again.
    std::string body = archive_;
    server_->Handle("/files/server.zip", [body, on_request](const test::HttpRequest& req, test::HttpResponse& res) {
      // The callback runs before the response is built. A callback that does not return thus holds
      // the download with no byte of this answer sent, which is how the crash child stops at its
      // download point.
      if (on_request) on_request();
      res = test::RangeResponse(req, body);
    });
    std::string bodyB = archiveB_;
    server_->Handle("/files/server-b.zip", [bodyB, on_request](const test::HttpRequest& req, test::HttpResponse& res) {
      if (on_request) on_request();
      res = test::RangeResponse(req, bodyB);
    });
    std::string steam = steamArchive_;
    server_->Handle("/steamcmd_linux.tar.gz",
                    [steam](const test::HttpRequest&, test::HttpResponse& res) { res.body = steam; });
  }

  void compose(std::function<void(std::string_view, std::string_view)> observe = {}) {
    // Builds from the inside out: guards, activator, mods, failure conclusion, pipeline and at
    // last the dispatcher, because each later part takes raw pointers to earlier ones. Tests may
    // call it again to install another observer or switch, provided no run is in progress.
    // steamEnvironment and platformToolStage are read here and must be set before; authorization,
    // releasePlatform, relayout and nodeKind are read during a run.
    DeploymentGuardParts g;
    g.Journal = journal_.get();
    g.Layout = [this](const Context& ctx, std::string_view id) { return layout_->Instance(ctx, id); };
    g.Native = native_.get();
    g.Facts = this;
    g.HostID = [](const Context&) -> Result<std::string> { return std::string(kHost); };
    guards_ = std::move(*deploymentActivationGuards::New(std::move(g)));
    activator_ = std::move(*deployment::NewGameDeploymentActivator(
        journal_.get(), guards_.get(),
        {.clock = &clock_, .storageRoot = [this](const Context& ctx, std::string_view id) {
           return layout_->OpenStorageRoot(ctx, id);
         }}));
    auto gameUpdate = std::make_shared<const ModGameUpdateParts>(ModGameUpdateParts{
        .Authorization = [this](const Context&, const Command&, const distribution::GameReleaseV1&, const ModSet&) {
          // Counts instead of judging, so a test can tell whether the authorisation was asked at
          // all. The counter is read after the run has been waited for.
          ++authorizations;
          return Error{};
        },
        .Files = [](const Context&, const ModManagementRoots& roots, const runtime::InstanceIdentity&)
            -> Result<ModManagementFileSet> {
          // The file set works on the real install and config folders, so carried mods are moved
          // and hashed on disk. The journal's answers are the scripted part.
          return ModManagementFileSet{
              .Files = std::make_shared<deployment::modtest::diskFiles>(roots.Install, roots.Config)};
        },
        .Platform = modPlatform()});
    mods_ = std::make_unique<GameDeploymentMods>(GameDeploymentModParts{
        .Journal = journal_.get(),
        .Activator = activator_.get(),
        .Native = native_.get(),
        .Layout = [this](const Context& ctx, std::string_view id) { return layout_->Instance(ctx, id); },
        .StorageRoot = [this](const Context& ctx, std::string_view id) { return layout_->OpenStorageRoot(ctx, id); },
        .Clock = &clock_,
        .PrivatePaths = [](const Context&, std::string_view, const InstanceDirectories& dirs) -> Result<ModPrivatePaths> {
          return ModPrivatePaths{dirs.Root + "/modmanager/staging", dirs.Root + "/modmanager/journal"};
        },
        .Mods = [this, gameUpdate] { return DeploymentModParts{.Journal = modJournal_, .GameUpdate = gameUpdate}; }});
    DeploymentFailureParts f;
    f.Journal = journal_.get();
    f.Activator = activator_.get();
    f.Clock = &clock_;
    f.Layout = [this] { return layout_; };
    f.ProcessRunning = [this](const Context& ctx, std::string_view id) { return processRunning(ctx, id); };
    // The stop fails instead of pretending to succeed. The deployments here start from stopped
    // instances, so a run that tried to stop a game would end in an error and fail its test.
    f.GracefulStop = [](const Context&, const Command&) { return Error::New("no game runs in this test"); };
    f.Logger = logger_;
    f.Mods = mods_.get();
    failure_ = std::move(*DeploymentFailureConclusion::New(std::move(f)));
    GameDeploymentParts p;
    p.Journal = journal_.get();
    p.Clock = &clock_;
    p.Plan = {.Journal = journal_.get(),
              .Layout = [this](const Context& ctx, std::string_view id) -> Result<InstanceDirectories> {
                InstanceDirectories dirs = QB_TRY(layout_->Instance(ctx, id));
                // The hook touches the directories that plan resolution sees, while the guards,
                // the mods and the failure conclusion read the layout unchanged. That split lets a
                // test pretend that an instance's directories moved in the middle of a run without
                // moving anything on disk.
                if (relayout) relayout(dirs);
                return dirs;
              },
              .Loader = this,
              .Facts = this,
              .Bindings = nullptr,
              .Secrets = [](std::string_view) -> ActiveSecretOpener {
                // Opening a secret is an error, so an install that came to depend on one would
                // fail here. The configuration used in these tests needs none.
                return [](const ActiveSecret&) -> Result<crypto::SecretBytes> {
                  return Fail(Error::New("no secrets in this test"));
                };
              }};
    p.Guards = guards_.get();
    p.Activator = activator_.get();
    p.Failure = failure_.get();
    // The provider trusts the World's own certificate authority and its dialer admits loopback
    // addresses, which the local mirror needs. Downloads run on the system clock, while the
    // journal and the deployment take their times from clock_.
    p.Acquisition.Providers.HTTP = deployment::HTTPProviderFactory(
        {.RootCAPEM = ca_.cert_pem(),
         .Dialer = std::make_shared<dialer::PinnedDialer>(
             dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true}),
         .Resources = &resources_,
         .Clock = &SystemClockInstance()});
    p.Acquisition.Tools = &tools_;
    p.Acquisition.StorageRoot = [this](const Context& ctx, std::string_view id) {
      return layout_->OpenStorageRoot(ctx, id);
    };
    p.InstanceRoot = [this](const Context& ctx, std::string_view id) { return layout_->OpenInstanceRoot(ctx, id); };
    // On the Steam channel the toolchain supplies both the provider and the tools, and replaces
    // the NoTools pointer set above. steamChain_ and steamTools_ are members because the pipeline
    // is given a plain pointer to the tools and goes on using it after compose() returns.
    if (steam_) {
      auto chain = steamcmd::SteamToolchain::New({.journal = journal_.get(),
                                                  .layout = [this] { return layout_; },
                                                  .native = native_.get(),
                                                  .helperExecutable = test::SteamToolHelperHostPath(),
                                                  .platform = {"UBUNTU", "24.04", "AMD64"},
                                                  .source = {.rootCAPEM = ca_.cert_pem(), .admitLoopbackForTests = true},
                                                  .logger = logger_,
                                                  .downloads = &observations_,
                                                  .clock = &SystemClockInstance()});
      ASSERT_TRUE(chain) << chain.error().Message();
      steamChain_ = std::move(*chain);
      steamTools_ = steamChain_->DeploymentTools();
      p.Acquisition.Providers.Steam = steamChain_->SteamProviderFactory();
      p.Acquisition.Tools = steamTools_.get();
    }
    p.Native = native_.get();
    p.Supervisor = supervisor_.get();
    p.ProcessRunning = [this](const Context& ctx, std::string_view id) { return processRunning(ctx, id); };
    p.GracefulStop = [](const Context&, const Command&) { return Error::New("no game runs in this test"); };
    // The identity is read from the journal on each call and its kind is then overridden if
    // nodeKind is set. A test can so play a remote node without provisioning one.
    p.Identity = [this](const Context& ctx) -> Result<NodeIdentity> {
      NodeIdentity identity = QB_TRY(LoadNodeIdentity(*journal_, ctx));
      if (!nodeKind.empty()) identity.Kind = nodeKind;
      return identity;
    };
    p.SteamEnvironment = steamEnvironment;
    p.OSFamily = "UBUNTU";
    p.Architecture = "AMD64";
    // The observer receives a kind and a name, such as phase and VERIFYING or step and
    // PLACE_PAYLOAD. It is called from the deployment's own run, so an observer that blocks holds
    // the run at that point, and data it shares with the test needs a lock, an atomic or a wait
    // for the run.
    p.Observe = std::move(observe);
    p.Logger = logger_;
    p.Downloads = &observations_;
    p.Mods = mods_.get();
    auto made = GameDeployments::New(std::move(p));
    ASSERT_TRUE(made) << made.error().Message();
    pipeline_ = std::move(*made);
    ::qb::gamehost::HandlerSet handlers;
    handlers.InstallInstance = std::make_shared<CommandHandlerFunc>(
        [this](const Context& ctx, Execution& e, const Command& c) -> Result<CommandResult> {
          const auto& payload = std::get<ApplyConfigPayload>(*c.Payload);
          // The final false is the restart flag, which an update takes from its payload instead.
          // The install target comes straight from the command, unlike the update's, which is
          // first checked against the journal.
          return pipeline_->startGameDeploymentCommand(ctx, e, c, payload.InstallationTarget, false);
        });
    // The release road of UPDATE_INSTANCE, as the assembly's handler takes it.
    handlers.UpdateInstance = std::make_shared<CommandHandlerFunc>(
        [this](const Context& ctx, Execution& e, const Command& c) -> Result<CommandResult> {
          const auto& payload = std::get<UpdateInstancePayload>(*c.Payload);
          // The target is resolved before any deployment starts. A payload that disagrees with the
          // signed target ends as a denied result that the dispatcher returns at once, not as a
          // dispatch error and not as a background run.
          Result<GameDeploymentTarget> target =
              updateDeploymentTarget(ctx, *journal_, this, c.TargetID, payload);
          if (!target) return installDeniedResult(clock_, target.error(), c);
          return pipeline_->startGameDeploymentCommand(ctx, e, c, *target, payload.RestartAfter);
        });
    dispatcher_ = std::move(*Dispatcher::New(journal_.get(), nullptr, handlers, nullptr));
  }

  // The platform's part of a game update: the stage parent below the
  // instance's root; with platformToolStage also the platform tool stage
  // and the seal of protected roots, which record what they were asked.
  ModGameUpdatePlatform modPlatform() {
    ModGameUpdatePlatform out;
    out.StageParent = [this](const Context& ctx, const std::string& id) -> Result<std::string> {
      std::string parent = QB_TRY(layout_->Instance(ctx, id)).Root + "/modmanager/game-updates";
      // Creating the folder is harmless when it exists, so repeated updates and a restarted node
      // can share it. It lies below the instance root but outside install, so the swap of the
      // install folder does not touch it.
      fsys::create_directories(parent);
      return parent;
    };
    // Without the switch the three callbacks below stay empty, and code that needs a platform seal
    // has to notice that. The switch is read when compose() builds the parts, so changing it later
    // has no effect until the next compose().
    if (!platformToolStage) return out;
    out.CreateToolStage = [this](const Context&, const std::string&, const std::string& parent,
                                 const std::string& name) -> Error {
      toolStages.push_back(parent + "/" + name);
      // The mode gives access to the owner alone. A folder that already exists makes mkdir fail,
      // so a leftover stage is reported and not reused. The path is recorded before the attempt,
      // so toolStages also shows a failed one.
      if (::mkdir((parent + "/" + name).c_str(), 0700) != 0) return Error::New("mkdir " + parent + "/" + name);
      return {};
    };
    out.SealLocalRoot = [this](const Context&, const ModManagementRoots&, const std::string& stage,
                               const runtime::InstanceIdentity& identity, const std::string& previous,
                               const std::string& tool) -> Result<std::string> {
      seals.push_back({stage, identity.InstanceID, previous, tool});
      // The digest is taken over the number of the call, so successive seals differ: the first is
      // the hash of the text seal 1 and the second that of seal 2. A test can tell from a digest
      // which of the seals was bound to the live roots.
      lastSeal = encoding::HexEncode(crypto::Sha256Sum("seal " + std::to_string(seals.size())));
      return lastSeal;
    };
    // Answers the latest seal without looking at the folders, so the live roots count as matching
    // whatever was sealed last.
    out.FingerprintLocalRoot = [this](const Context&, const ModManagementRoots&,
                                      const runtime::InstanceIdentity&) -> Result<std::string> { return lastSeal; };
    return out;
  }

  Result<bool> processRunning(const Context& ctx, std::string_view id) {
    runtime::JournalStateStore store(*journal_);
    // Reads the journal's process record and does not look for a live process. A record that is
    // present counts as running, and a journal error is passed on instead of being taken for a
    // stopped game.
    std::optional<runtime::RunningProcess> p = QB_TRY(store.LoadProcess(ctx, id));
    return p.has_value();
  }

  GameDeploymentTarget target() const {
    return {.GameReleaseID = std::string(kRelease), .SourceRevision = 3,
            .ProfileID = steam_ || fsys::exists(root_ / "channel") ? "steam_ubuntu" : std::string(kProfile),
            .UpdatePolicy = "MANUAL_FORWARD_ONLY", .LicenseReceiptSHA256 = licenseReceipt()};
  }
  std::string adapterRevision() const { return readFile(root_ / "manifest.rev"); }
  DesiredInstance desiredInstance() const {
    // Revision 2 matches installCommand(). The memory limit is 1 GiB and the disk reserve 5 GiB or
    // 5 percent, written as shifts of 30 bits. The adapter revision is read from the root, so it
    // names the manifest signed for this channel.
    return DesiredInstance{.InstanceID = std::string(kInstance),
                           .Revision = 2,
                           .State = DesiredStopped,
                           .AdapterRevision = adapterRevision(),
                           .ConfigRevision = 1,
                           .PortLeases = {{.PurposeKey = "GAME", .Protocol = "UDP", .ListenPort = 2456}},
                           .ResourcePolicy = {.PolicyRevision = 1,
                                              .MemoryLimitBytes = 1ULL << 30,
                                              .CPUWeight = 50,
                                              .DiskReserveBytes = 5ULL << 30,
                                              .DiskReservePercent = 5,
                                              .EstimateRevision = 1},
                           .InstallationTarget = target()};
  }
  // The server signs a new installation target into the desired state.
  void signTarget(std::string_view release, std::uint64_t revision) {
    DesiredInstance in = desiredInstance();
    // The instance and the snapshot move to the same revision, and the update command must carry
    // that number as its desired revision. The snapshot is replaced as a whole and holds this one
    // instance.
    in.Revision = revision;
    in.InstallationTarget->GameReleaseID = std::string(release);
    DesiredSnapshot desired = MakeDesired(std::string(kHost), revision);
    desired.Instances.push_back(in);
    Error saved = SaveDesired(*journal_, Background(), desired);
    ASSERT_FALSE(saved) << saved.Message();
  }
  Command updateCommand(std::uint64_t sequence, std::string_view release, std::uint64_t revision) const {
    // Operation IDs the mod manager can name, as the control server issues.
    char id[40];
    // The sequence fills the last four hex digits, so sequence 2 gives an ID that ends in
    // 0000000d0002. Install commands use 0000000c in that place, so an install and an update with
    // the same sequence stay distinct. The text is 36 characters and fits the buffer with its
    // terminator.
    std::snprintf(id, sizeof id, "0190f5a2-4c1d-7b3e-8a9f-0000000d%04x", static_cast<unsigned>(sequence));
    Command c = MakeCommand(CommandType::UpdateInstance, std::string(kHost), sequence, id, std::string(kInstance));
    c.DesiredRevision = revision;
    // The expected actual revision is taken from the journal at the moment the command is built.
    // Build the command after the previous one has concluded, or it will carry an outdated
    // revision. The journal must be open and hold both snapshots, as the results are used without
    // a test.
    auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
    for (const ActualInstance& in : snapshots->second->Instances) {
      if (in.InstanceID == kInstance) c.ExpectedActualRevision = in.Revision;
    }
    c.Payload = UpdateInstancePayload{.Component = "GAME", .GameReleaseID = std::string(release), .SourceRevision = 3,
                                      .UpdatePolicy = "MANUAL_FORWARD_ONLY", .LicenseReceiptSHA256 = licenseReceipt()};
    return c;
  }
  Command installCommand(std::uint64_t sequence = 1) const {
    // The control server issues version-7 IDs; the receipt carries the ID.
    char id[40];
    std::snprintf(id, sizeof id, "0190f5a2-4c1d-7b3e-8a9f-0000000c%04x", static_cast<unsigned>(sequence));
    Command c = MakeCommand(CommandType::Install, std::string(kHost), sequence, id, std::string(kInstance));
    c.DesiredRevision = 2;
    // The instance's actual revision: 0 before its first install.
    c.ExpectedActualRevision = 0;
    // Commands can be built before the journal is open, and then the revision stays 0. When the
    // instance is already recorded, for example after a refused install, its current revision is
    // used, so a further attempt with a new sequence is not rejected as outdated.
    if (journal_ != nullptr) {
      auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
      if (snapshots && snapshots->second) {
        for (const ActualInstance& in : snapshots->second->Instances) {
          if (in.InstanceID == kInstance) c.ExpectedActualRevision = in.Revision;
        }
      }
    }
    ApplyConfigPayload p = testutil::NorthConfigPayload();
    // The digest covers this exact JSON text, so spacing and key order count.
    p.ContentSHA256 = crypto::Sha256Sum(std::string_view(R"({"server_name":"North"})"));
    p.InstallationTarget = target();
    c.Payload = p;
    return c;
  }

  // ---- the adapter source and the catalog as the pipeline asks them
  Result<AdapterSource::Loaded> LoadForInstall(const Context& ctx, std::string_view host,
                                               std::string_view instance) override {
    // The desired state is read anew on each call, so a target signed by signTarget() reaches the
    // next deployment without another open(). The adapter itself is the one loaded at open(). An
    // instance that the snapshot lacks is an error that wraps ErrAdapterUnavailable.
    auto snapshots = QB_TRY(CurrentSnapshots(*journal_, ctx, host));
    for (const DesiredInstance& in : snapshots.first.Instances) {
      if (in.InstanceID == instance) return AdapterSource::Loaded{*loaded_, in};
    }
    return Fail(Errorf("%w: instance is outside the signed desired state", ErrAdapterUnavailable));
  }
  Error ResolveAuthorization(const Context&, std::string_view) override { return authorization; }
  Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveGameRelease(
      const Context&, std::string_view release_id) override {
    if (steam_) return steamRelease(release_id);
    distribution::GameReleaseV1 r;
    r.ReleaseID = std::string(release_id);
    r.GameID = "valheim";
    r.SourceID = std::string(kSource);
    r.SourceRevision = 3;
    r.PlatformID = releasePlatform;
    r.UpstreamVersion = "0.217.46";
    r.UpstreamIdentity = {.IdentityType = "HTTP_VERSION", .VersionID = "0.217.46"};
    r.ProviderPayload.PayloadType = "OFFICIAL_HTTP_ARTIFACTS";
    // Every ID other than kReleaseB resolves to the first archive, so an unknown release is not
    // refused here. Size and digest are computed from the bytes in memory at the time of the call,
    // and so stay right when an archive changes.
    const bool b = release_id == kReleaseB;
    const std::string& archive = b ? archiveB_ : archive_;
    r.ProviderPayload.Artifacts = std::vector<distribution::HTTPArtifact>{
        {.ArtifactID = "server", .URL = server_->URL(b ? "/files/server-b.zip" : "/files/server.zip"),
         .Filename = b ? "server-b.zip" : "server.zip", .Format = "ZIP",
         .SizeBytes = static_cast<std::int64_t>(archive.size()),
         .SHA256 = encoding::HexEncode(crypto::Sha256Sum(archive)), .InstallTarget = "game",
         .ExecutablePaths = {"valheim_server.exe"}}};
    // The shift by 20 bits makes both budgets 10 MiB, well above the roughly 300 kB of content.
    // The file limit of 100 below leaves similar room for at most four files.
    r.SizeBudget = {.InstalledBytes = 10 << 20, .RuntimeCopyBytes = 0, .TemporaryPeakBytes = 10 << 20};
    distribution::SourcePolicyV2 p;
    p.SourceID = std::string(kSource);
    p.Revision = 3;
    p.ProviderConfig.Provider = "OFFICIAL_HTTP";
    p.ProviderConfig.MetadataSourceAllowlist = std::vector<std::string>{server_->URL("/meta/")};
    // The archives lie under /files/, and the policy admits that prefix on the current server. A
    // new archive route has to stay below it, or the list has to grow with it.
    p.ProviderConfig.ArtifactSourceAllowlist = std::vector<std::string>{server_->URL("/files/")};
    p.CompatibilityPolicy.MaxFileCount = 100;
    return std::pair{std::move(r), std::move(p)};
  }
  Result<distribution::ToolPackageV1> ResolveToolPackage(const Context&, std::string_view id) override {
    // The catalogue knows one tool package, and only on the Steam channel. Other IDs answer not
    // found instead of a generic error.
    if (!steam_ || id != steamPackage().PackageID) return Fail(distribution::ErrObjectNotFound);
    return steamPackage();
  }

  // The signed SteamCMD package of the node's platform, served by the mirror.
  distribution::ToolPackageV1 steamPackage() const {
    // Size and digest come from the loaded package and the URL from the running server, so serve()
    // must come first. The ID is a fixed run of 64 characters that steamRelease() repeats in both
    // the release and the policy, and ResolveToolPackage() accepts no other.
    distribution::ToolPackageV1 pack;
    pack.PackageID = std::string(64, 'a');
    pack.Tool = "STEAMCMD";
    pack.PlatformID = "ubuntu-amd64";
    pack.Version = "1715811393";
    pack.URL = server_->URL("/steamcmd_linux.tar.gz");
    pack.ArchiveFormat = "TAR_GZ";
    pack.SizeBytes = static_cast<std::int64_t>(steamArchive_.size());
    pack.SHA256 = encoding::HexEncode(crypto::Sha256Sum(steamArchive_));
    pack.Entrypoint = "steamcmd.sh";
    pack.NativeSelfUpdatePolicy = "AUTHORIZED";
    return pack;
  }
  std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2> steamRelease(std::string_view release_id) {
    distribution::GameReleaseV1 r;
    // The release ID is the one field that varies here. The build stays at 77 with depot manifest
    // 55 for kRelease and kReleaseB alike, so a Steam update runs the whole pipeline and is
    // expected to end with the same game files.
    r.ReleaseID = std::string(release_id);
    r.GameID = "valheim";
    r.SourceID = "steam_official";
    r.SourceRevision = 3;
    r.PlatformID = releasePlatform;
    r.UpstreamVersion = "0.217.46";
    r.UpstreamIdentity = {.IdentityType = "STEAM_APP_BUILD", .AppID = "2394010", .Branch = "public",
                          .TargetOS = "linux", .BuildID = "77",
                          .Depots = std::vector<distribution::SteamDepotReference>{{"2394012", "55"}}};
    r.ProviderPayload = {.PayloadType = "STEAM_APP_INFO", .AppID = "2394010", .Branch = "public", .BuildID = "77",
                         .DepotManifests = std::vector<distribution::SteamDepotReference>{{"2394012", "55"}}};
    r.RuntimePackages = {{.PackageID = steamPackage().PackageID, .Version = "1715811393"}};
    r.SizeBudget = {.InstalledBytes = 10 << 20, .RuntimeCopyBytes = 0, .TemporaryPeakBytes = 10 << 20};
    distribution::SourcePolicyV2 p;
    p.SourceID = "steam_official";
    p.Revision = 3;
    p.ProviderConfig = {.Provider = "STEAMCMD", .AppID = "2394010", .GameID = "valheim", .Branch = "public",
                        .LoginMode = "ANONYMOUS", .TargetOS = "linux", .ToolPackageID = steamPackage().PackageID};
    // The entrypoint is given relative to the install folder and includes the game target, whereas
    // the HTTP artifact names its executable relative to the archive.
    p.CompatibilityPolicy.RequiredEntrypoints = {"game/valheim_server.exe"};
    p.CompatibilityPolicy.MaxFileCount = 100;
    return {std::move(r), std::move(p)};
  }

  // The install tree against the published files, by SHA-256.
  std::map<std::string, std::string> installedDigests() {
    std::map<std::string, std::string> out;
    // The walk starts at install/game, so worlds and mod files beside it do not appear and need
    // checks of their own. A missing folder gives an empty map, which is how tests state that
    // nothing was installed. The relative names match the keys of gameFiles(), so the two digest
    // maps can be compared directly.
    fsys::path game = fsys::path(layout_->Instance(Background(), kInstance)->Install) / "game";
    if (!fsys::exists(game)) return out;
    for (const auto& e : fsys::recursive_directory_iterator(game)) {
      if (e.is_regular_file()) out[fsys::relative(e.path(), game).string()] = sha256File(e.path());
    }
    return out;
  }
  static std::map<std::string, std::string> publishedDigests(
      const std::map<std::string, std::string>& files = gameFiles()) {
    std::map<std::string, std::string> out;
    for (const auto& [name, body] : files) out[name] = encoding::HexEncode(crypto::Sha256Sum(body));
    return out;
  }

  // Dispatches the install, waits for its background run; its result.
  std::optional<CommandResult> runInstall(const Command& c) {
    // Dispatch returns while the deployment is still running, so the journal has no final result
    // until waitForRun() comes back. Despite its name the helper takes update commands too, as it
    // acts on the command's ID alone.
    Dispatched d = dispatcher_->Dispatch(Background(), c);
    EXPECT_FALSE(d.Err) << d.Err.Message();
    pipeline_->waitForRun(c.ID);
    return resultOf(c);
  }
  std::optional<CommandResult> resultOf(const Command& c) {
    auto r = Record(*journal_, Background(), c.ID);
    // An empty answer stands for two cases: the journal has no such command, or the command has
    // not concluded. The crash tests rely on the second to show that the child was killed before
    // the end.
    if (!r) return std::nullopt;
    return r->Result;
  }
  GameDeploymentRecord recordOf(const Command& c) {
    auto r = deployment::LoadGameDeployment(*journal_, Background(), c.ID);
    // A journal error and a missing record both give a default record, so a check of Phase or
    // Activated fails with a readable difference and not with a crash.
    return r && r->found ? r->record : GameDeploymentRecord{};
  }

  // The deployment's error records, for a failure's message.
  std::string loggedErrors() const {
    std::string out;
    // The text holds every captured record with its attributes, not just those logged as errors,
    // so a failed assertion shows the whole course of the run.
    for (const auto& r : capture_->Records()) {
      out += r.message;
      for (const auto& [k, v] : r.attrs) out += " " + k + "=" + v;
      out += "\n";
    }
    return out;
  }

  // An empty error means that the catalogue authorises the release; a test sets it to withdraw the
  // authorisation.
  Error authorization;
  std::string releasePlatform = "ubuntu-amd64";
  // Changes the instance's directories as plan resolution reads them.
  std::function<void(InstanceDirectories&)> relayout;
  // Whether the platform makes the tool stage itself; what it was asked.
  bool platformToolStage = false;
  struct sealCall {
    std::string stage, instance, previous, tool;
  };
  std::vector<std::string> toolStages;
  std::vector<sealCall> seals;
  std::string lastSeal;
  // The node's kind as the pipeline sees it (empty: the journaled one) and
  // the native adapter's SteamCMD environment preparation.
  std::string nodeKind;
  runtime::SteamCMDEnvironmentPreparer* steamEnvironment = nullptr;

  fsys::path root_;
  // One second after T0, the time at which Provision stamps the configuration, so what the run
  // records is later than what was there before.
  ManualClock clock_{T0() + 1s};
  std::shared_ptr<test::LogCapture> capture_ = std::make_shared<test::LogCapture>();
  log::Logger logger_{capture_};
  // Members are destroyed in reverse order, so the dispatcher and the pipeline go first and the
  // journal, layout and adapter they point into go later. A new part belongs below the parts it
  // borrows from.
  std::unique_ptr<Journal> journal_;
  std::shared_ptr<const DirectoryLayout> layout_;
  std::shared_ptr<runtime::NativeAdapter> native_;
  std::shared_ptr<runtime::ProcessSupervisor> supervisor_;
  adapter::testutil::FixtureAdapterLoader adapters_;
  std::optional<adapter::Loaded> loaded_;
  std::string archive_;
  std::string archiveB_;
  test::TestCA ca_{"Deployment Test CA"};
  std::unique_ptr<test::HttpsServer> server_;
  download::HTTPDownloadResources resources_{SystemClockInstance()};
  NoTools tools_;
  bool steam_ = false;
  std::string steamArchive_;
  download::DeploymentDownloadObservations observations_;
  std::unique_ptr<steamcmd::SteamToolchain> steamChain_;
  std::unique_ptr<deployment::DeploymentTools> steamTools_;
  std::unique_ptr<deploymentActivationGuards> guards_;
  std::unique_ptr<deployment::GameDeploymentActivator> activator_;
  std::shared_ptr<ScriptedModJournal> modJournal_ = std::make_shared<ScriptedModJournal>();
  std::unique_ptr<GameDeploymentMods> mods_;
  int authorizations = 0;
  std::unique_ptr<DeploymentFailureConclusion> failure_;
  std::unique_ptr<GameDeployments> pipeline_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

class DeploymentPipelineTest : public ::testing::Test {
 protected:
  // The order is fixed: the tool groups are marked before a toolchain can start, the root is
  // provisioned and closed, and then the world is opened, served and composed. The fatal checks
  // stop the set-up at the first failure, so no test body runs on a half-built world.
  void SetUp() override {
    // The sweep a toolchain starts with takes only this program's groups.
    ::qb::platform::MarkToolGroupsOf(test::RunMark());
    ASSERT_NO_FATAL_FAILURE(World::Provision(dir_.path()));
    world_ = std::make_unique<World>(dir_.path());
    ASSERT_NO_FATAL_FAILURE(world_->open());
    world_->serve();
    ASSERT_NO_FATAL_FAILURE(world_->compose([this](std::string_view kind, std::string_view name) {
      // The observer is called from the background run while the test body may be reading, hence
      // the lock. A test that calls compose() again replaces this observer, and seen_ then stays
      // as it was.
      sync::MutexLock lock(mu_);
      seen_.push_back(std::string(kind) + ":" + std::string(name));
    }));
  }
  // Dispatches the install and waits for its background run.
  Dispatched install(const Command& c) {
    // Returns the dispatcher's answer and not the stored result. The difference matters for
    // refusals and repeated deliveries, which already carry a result here, while an accepted
    // deployment carries none.
    Dispatched d = world_->dispatcher_->Dispatch(Background(), c);
    world_->pipeline_->waitForRun(c.ID);
    return d;
  }

  // Declared before the world, so the world is destroyed first and closes its journal and server
  // while the folder still exists.
  test::TempDir dir_;
  std::unique_ptr<World> world_;
  sync::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

TEST_F(DeploymentPipelineTest, InstallRunsEveryPhaseAndCommitsTheReceiptAndTheSuccess) {
  Command c = world_->installCommand();
  Dispatched d = install(c);
  ASSERT_FALSE(d.Err) << d.Err.Message();
  EXPECT_FALSE(d.Outcome.Result) << "the run commits the result, not the dispatcher";

  std::optional<CommandResult> result = world_->resultOf(c);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->State, 1) << world_->loggedErrors();
  // The provisioned snapshot was at revision 1, and concluding the install moved it on by one.
  EXPECT_EQ(result->ActualRevision, 2u);
  EXPECT_EQ(world_->installedDigests(), World::publishedDigests());

  GameDeploymentRecord record = world_->recordOf(c);
  EXPECT_EQ(record.Phase, "SUCCEEDED");
  EXPECT_TRUE(record.Activated);
  EXPECT_EQ(record.StopState, "STOPPED");
  EXPECT_TRUE(record.ReceiptRecorded);
  EXPECT_EQ(record.PlatformID, "ubuntu-amd64");
  EXPECT_EQ(record.SourceID, kSource);
  EXPECT_FALSE(record.ContentProofSHA256.empty());
  auto fact = deployment::LoadGameInstallationFact(*world_->journal_, Background(), kInstance);
  ASSERT_TRUE(fact && fact->found) << (fact ? "no fact" : fact.error().Message());
  EXPECT_EQ(fact->fact.State, "READY");
  EXPECT_EQ(fact->fact.InstalledReleaseID, kRelease);

  // Every phase the driver worked was committed once, in order.
  std::vector<std::string> phases;
  {
    sync::MutexLock lock(mu_);
    for (const std::string& s : seen_) {
      // The observer's entries read like phase:ACQUIRING, and the prefix is six characters long.
      // Step entries are left out, so the comparison states the order and number of the phases
      // alone.
      if (s.starts_with("phase:")) phases.push_back(s.substr(6));
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"PREPARING_RUNTIME", "ACQUIRING", "VERIFYING", "ACTIVATING"}));
  // The verification and the activation each closed their local record,
  // the hash of the whole payload having moved the checkpoint to 74.
  std::map<std::string, std::map<std::string, std::string>> summaries;
  for (const auto& r : world_->capture_->Records()) {
    std::map<std::string, std::string> attrs(r.attrs.begin(), r.attrs.end());
    if (attrs["event_name"] == "game_deployment_local_summary") summaries[attrs["stage"]] = attrs;
  }
  EXPECT_EQ(summaries["VERIFYING"]["outcome"], "COMPLETED");
  EXPECT_EQ(summaries["VERIFYING"]["proof_mode"], "FULL_CONTENT");
  // The sum is the uncompressed size: 26 bytes of script, 300000 of noise and 8 of version text
  // make 300034. A verification that skipped a file or counted the archive's size would report
  // another number.
  std::size_t payload = 0;
  for (const auto& [name, body] : gameFiles()) payload += body.size();
  EXPECT_EQ(summaries["VERIFYING"]["bytes"], std::to_string(payload));
  EXPECT_TRUE(summaries["VERIFYING"].contains("HASH_STAGING_CONTENT_ms"));
  EXPECT_EQ(summaries["ACTIVATING"]["outcome"], "COMPLETED");
  EXPECT_EQ(summaries["ACTIVATING"]["acl_mode"], "FULL_TREE_WALK");
  EXPECT_TRUE(summaries["ACTIVATING"].contains("PLACE_PAYLOAD_ms"));
  auto snapshots = CurrentSnapshots(*world_->journal_, Background(), kHost);
  ASSERT_TRUE(snapshots && snapshots->second);
  ASSERT_EQ(snapshots->second->Instances.size(), 1u);
  EXPECT_EQ(snapshots->second->Instances[0].State, ActualStopped);
  // Nothing of the staging stays behind.
  fsys::path stage = fsys::path(world_->layout_->Instance(Background(), kInstance)->Temporary) / "game-deploy";
  EXPECT_FALSE(fsys::exists(stage / kRelease));

  // A repeated delivery answers the stored success and starts nothing.
  Dispatched again = install(c);
  ASSERT_FALSE(again.Err) << again.Err.Message();
  ASSERT_TRUE(again.Outcome.Result);
  EXPECT_EQ(again.Outcome.Result->State, 1);
}

TEST_F(DeploymentPipelineTest, TheHTTPDownloadMovesTheCommandCheckpoint) {
  // The checkpoint as the download left it, read when the driver has moved
  // on to verification and before that phase reports its own stage.
  Command c = world_->installCommand();
  std::optional<Checkpoint> downloaded;
  // This replaces the fixture's observer. The lambda writes downloaded on the run's thread, and
  // the test reads it after install() has waited for that run, so no lock is needed. The command
  // is built before the observer because the lambda looks it up by its ID.
  ASSERT_NO_FATAL_FAILURE(world_->compose([&](std::string_view kind, std::string_view name) {
    if (kind != "phase" || name != "VERIFYING") return;
    auto record = Record(*world_->journal_, Background(), c.ID);
    if (record) downloaded = record->Checkpoint;
  }));
  install(c);
  ASSERT_EQ(world_->resultOf(c)->State, 1) << world_->loggedErrors();
  ASSERT_TRUE(downloaded);
  // The whole of the one artifact: 20 + 49 × 1, written at once.
  EXPECT_EQ(downloaded->StageKey, "DOWNLOADING");
  EXPECT_EQ(downloaded->Progress, 69);
  EXPECT_EQ(downloaded->StateSHA256, crypto::Sha256Sum(c.ID + ":HTTP_DOWNLOAD:69"));
  EXPECT_FALSE(downloaded->Irreversible);
  // The acquisition's sample is withdrawn when it ends.
  EXPECT_FALSE(world_->observations_.Get(c.ID));
}

TEST_F(DeploymentPipelineTest, UpdateToANewerReleaseAndBackCarriesTheMutableRootsAndKeepsNoOldInstall) {
  Command install_cmd = world_->installCommand();
  install(install_cmd);
  ASSERT_EQ(world_->resultOf(install_cmd)->State, 1) << world_->loggedErrors();
  fsys::path installDir = world_->layout_->Instance(Background(), kInstance)->Install;
  fsys::path stage = fsys::path(world_->layout_->Instance(Background(), kInstance)->Temporary) / "game-deploy";
  // The worlds folder is a declared mutable root and is not part of either release. The file can
  // thus reach the new install only by being carried over from the old one.
  fsys::create_directories(installDir / "worlds");
  std::ofstream(installDir / "worlds" / "world.fwl") << "the players' world";

  // An update whose payload disagrees with the signed target deploys nothing.
  ASSERT_NO_FATAL_FAILURE(world_->signTarget(kReleaseB, 3));
  Command drifted = world_->updateCommand(2, kReleaseB, 3);
  // The signed target has source revision 3 and the payload now says 4, while everything else
  // agrees. The refusal comes back in the dispatcher's outcome, and the installed files are
  // checked to be those of the first release.
  std::get<UpdateInstancePayload>(*drifted.Payload).SourceRevision = 4;
  Dispatched refused = install(drifted);
  ASSERT_FALSE(refused.Err) << refused.Err.Message();
  ASSERT_TRUE(refused.Outcome.Result && refused.Outcome.Result->Failure);
  EXPECT_EQ(refused.Outcome.Result->Failure->Code, "INSTALL_TARGET_DRIFTED");
  EXPECT_EQ(world_->installedDigests(), World::publishedDigests());

  struct Step {
    std::string_view release;
    const std::map<std::string, std::string>* files;
  };
  // The refused command used up sequence 2, so the loop starts at 3. The first round signs
  // revision 3 again for the second release, and the round back to the first release uses sequence
  // 4 and revision 4. signTarget() reads the revision before updateCommand() advances it.
  std::uint64_t sequence = 3, revision = 3;
  for (const Step& step : {Step{kReleaseB, &gameFilesB()}, Step{kRelease, &gameFiles()}}) {
    SCOPED_TRACE(std::string(step.release));
    ASSERT_NO_FATAL_FAILURE(world_->signTarget(step.release, revision));
    Command update = world_->updateCommand(sequence++, step.release, revision++);
    Dispatched d = install(update);
    ASSERT_FALSE(d.Err) << d.Err.Message();
    std::optional<CommandResult> result = world_->resultOf(update);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->State, 1) << world_->loggedErrors();
    EXPECT_EQ(world_->installedDigests(), World::publishedDigests(*step.files));
    EXPECT_EQ(readFile(installDir / "worlds" / "world.fwl"), "the players' world");
    auto fact = deployment::LoadGameInstallationFact(*world_->journal_, Background(), kInstance);
    ASSERT_TRUE(fact && fact->found);
    EXPECT_EQ(fact->fact.InstalledReleaseID, step.release);
    EXPECT_EQ(fact->fact.LastOperationID, update.ID);
    EXPECT_FALSE(fsys::exists(stage / (std::string(step.release) + "-old"))) << "the old install is gone";
    EXPECT_FALSE(fsys::exists(stage / std::string(step.release)));
  }
}

TEST_F(DeploymentPipelineTest, RefusalsConcludeWithTheirStableCodeAndLeaveNoInstall) {
  struct Case {
    const char* name;
    void (*setup)(World&, Command&) = nullptr;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the catalog no longer authorizes the release",
       [](World& w, Command&) { w.authorization = deployment::ErrDeploymentAuthorizationRevoked; },
       "RELEASE_NOT_AUTHORIZED"},
      {"the release names another platform than the journaled record",
       [](World& w, Command&) { w.releasePlatform = "windows-amd64"; }, "INSTALL_TARGET_DRIFTED"},
      // The provider's own drift refusal has no row of its own.
      {"the mirror serves other bytes than the signed digest",
       [](World& w, Command&) {
         // The replacement has the same length, so the size agrees and the digest is what gives it
         // away. serve() copies the wrong bytes into its handler, and restoring archive_
         // afterwards makes the catalogue sign the digest of the real ones.
         w.archive_ = std::string(w.archive_.size(), 'x');
         w.serve();
         w.archive_ = readFile(w.root_ / "server.zip");
       },
       "GAME_DEPLOYMENT_FAILED"},
  };
  // Each case gets a fresh sequence and therefore a fresh command ID, since a repeated ID would be
  // answered with the earlier result. The world is shared, so authorisation, platform and server
  // are reset before each case changes one of them.
  std::uint64_t sequence = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    world_->authorization = {};
    world_->releasePlatform = "ubuntu-amd64";
    world_->serve();
    Command c = world_->installCommand(++sequence);
    tc.setup(*world_, c);
    Dispatched d = install(c);
    ASSERT_FALSE(d.Err) << d.Err.Message();
    std::optional<CommandResult> result = world_->resultOf(c);
    ASSERT_TRUE(result && result->Failure);
    EXPECT_EQ(result->Failure->Code, tc.code) << world_->loggedErrors();
    EXPECT_EQ(world_->recordOf(c).Phase, "FAILED");
    EXPECT_TRUE(world_->installedDigests().empty());
  }
}

TEST_F(DeploymentPipelineTest, ACommandIDThatIsNotAVersion7UUIDIsRefusedBeforeAnythingIsJournaled) {
  // Each is a valid command identifier, but no receipt could carry it.
  const std::vector<std::pair<const char*, std::string>> ids = {
      {"version 4", "3f2b8c1e-9a4d-4e7f-b1c2-5d6e7f8091a2"},
      {"nil", "00000000-0000-0000-0000-000000000000"},
      {"upper case", "0190F5A2-4C1D-7B3E-8A9F-0000000C0001"},
      {"no hyphens", "0190f5a24c1d7b3e8a9f0000000c0001"},
      {"not a UUID", "cmd-1"},
  };
  std::uint64_t sequence = 0;
  for (const auto& [name, id] : ids) {
    SCOPED_TRACE(name);
    Command c = world_->installCommand(++sequence);
    c.ID = id;
    Dispatched d = install(c);
    ASSERT_FALSE(d.Err) << d.Err.Message();
    std::optional<CommandResult> result = world_->resultOf(c);
    ASSERT_TRUE(result && result->Failure);
    EXPECT_EQ(result->State, 3);
    EXPECT_EQ(result->Failure->Code, "INSTALL_EXECUTION_FAILED");
    // The refusal is stored as the command's result, which resultOf() finds, but there must be no
    // deployment record beside it. Found is checked apart from the read itself, so a journal error
    // does not pass for an absent record.
    auto record = deployment::LoadGameDeployment(*world_->journal_, Background(), c.ID);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->found) << "no deployment record for a refused ID";
    EXPECT_TRUE(world_->installedDigests().empty());
  }
  // A proper install after them leaves a snapshot that still encodes, with
  // the install's receipt in it.
  Command good = world_->installCommand(++sequence);
  install(good);
  ASSERT_EQ(world_->resultOf(good)->State, 1) << world_->loggedErrors();
  Result<ControlBytes> snapshot = MarshalActualObservation(*world_->journal_, Background(), kHost, T0(), 18,
                                                           observe::LocalActualObservationSources());
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  const std::string bytes(snapshot->begin(), snapshot->end());
  EXPECT_NE(bytes.find(good.ID), std::string::npos) << "the receipt names the install's operation";
}

// ---- mods carried across a game update

// sha256sum's digest of each file, "missing" for one it cannot read.
std::map<std::string, std::string> sha256sums(const std::vector<fsys::path>& files) {
  std::map<std::string, std::string> out;
  for (const fsys::path& p : files) {
    // Uses the system tool so that the check does not rest on the hashing code under test. The
    // tool prints the digest first, and a SHA-256 digest is 64 hex characters; what follows is the
    // file name.
    auto [rc, text] = test::RunCommand("sha256sum '" + p.string() + "' 2>&1");
    out[p.string()] = rc == 0 ? text.substr(0, 64) : "missing";
  }
  return out;
}

// Writes the files into the live install and commits them as the
// instance's mod set in the scripted mod journal.
void commitInstallMods(World& w, const fsys::path& install, const std::map<std::string, std::string>& files) {
  // Replaces a set committed earlier and does not add to it. The digests are computed from the
  // given bodies, so the journal and the disk agree until a test changes one of them. Paths are
  // relative to the install folder, not to its game subfolder.
  ModSet set;
  set.InstanceID = std::string(kInstance);
  set.Generation = *modmanager::domain::NewDecimal(4);
  set.ObservedAt = T0();
  set.Consistency = "CONSISTENT";
  for (const auto& [rel, body] : files) {
    fsys::create_directories((install / rel).parent_path());
    std::ofstream(install / rel, std::ios::binary) << body;
    set.Files.push_back({.Root = "INSTALL", .RelativePath = rel, .Owners = {},
                         .SHA256 = encoding::HexEncode(crypto::Sha256Sum(body)), .Mutable = false});
  }
  w.modJournal_->set = set;
}

class DeploymentModsTest : public DeploymentPipelineTest {
 protected:
  void SetUp() override {
    DeploymentPipelineTest::SetUp();
    // The base release is installed with sequence 1 before any mods are committed, so updates in
    // the derived tests start at sequence 2 and desired revision 3.
    Command first = world_->installCommand();
    install(first);
    ASSERT_EQ(world_->resultOf(first)->State, 1) << world_->loggedErrors();
    InstanceDirectories dirs = *world_->layout_->Instance(Background(), kInstance);
    install_ = dirs.Install;
    config_ = dirs.Config;
    // What the mod manager committed: two install files and a config file.
    commitInstallMods(*world_, install_, {{"BepInEx/plugins/a.dll", noise(200000)}, {"Mods/b.pak", noise(5000)}});
    // The reference is taken after commitInstallMods(), which assigns the whole set. The config
    // file is added by hand because that helper writes below the install folder alone.
    ModSet& set = *world_->modJournal_->set;
    fsys::create_directories(config_);
    std::ofstream(config_ / "mods.cfg", std::ios::binary) << "enabled=a,b";
    set.Files.push_back({.Root = "CONFIG", .RelativePath = "mods.cfg", .Owners = {},
                         .SHA256 = encoding::HexEncode(crypto::Sha256Sum(std::string("enabled=a,b"))),
                         .Mutable = false});
    before_ = modDigests();
  }
  // sha256sum of every committed mod file where it lives now.
  std::map<std::string, std::string> modDigests() {
    return sha256sums({install_ / "BepInEx/plugins/a.dll", install_ / "Mods/b.pak", config_ / "mods.cfg"});
  }
  fsys::path stageParent() { return fsys::path(world_->layout_->Instance(Background(), kInstance)->Root) / "modmanager/game-updates"; }

  fsys::path install_, config_;
  std::map<std::string, std::string> before_;
};

TEST_F(DeploymentModsTest, AnUpdateCarriesTheCommittedModFilesIntoTheNewInstall) {
  ASSERT_NO_FATAL_FAILURE(world_->signTarget(kReleaseB, 3));
  Command update = world_->updateCommand(2, kReleaseB, 3);
  install(update);
  std::optional<CommandResult> result = world_->resultOf(update);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->State, 1) << world_->loggedErrors();
  // The release and the mods are checked apart: installedDigests() sees the game folder, while the
  // mod files lie beside it or in the config folder. Either check alone could pass with the other
  // half lost.
  EXPECT_EQ(world_->installedDigests(), World::publishedDigests(gameFilesB()));
  EXPECT_EQ(modDigests(), before_) << "every mod file whole in the new install";
  EXPECT_EQ(world_->authorizations, 0) << "a set of files without packages asks no authorisation";
  // The preserve was bound to this deployment in the journal.
  auto marker = NodeOperation(world_->journal_.get(), Background(), "MAINTENANCE",
                              "game-mod-preserve-" + modUpdateToken(update.ID));
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_EQ(marker->State, "SUCCEEDED");
  EXPECT_FALSE(fsys::exists(stageParent() / ("game-update-" + update.ID)));
  EXPECT_FALSE(fsys::exists(stageParent() / ("game-update-" + update.ID + "-old")));
}

TEST_F(DeploymentModsTest, ACandidateChangedAfterVerificationFailsTheSwitchAndKeepsTheOldInstallWithItsMods) {
  ASSERT_NO_FATAL_FAILURE(world_->signTarget(kReleaseB, 3));
  Command update = world_->updateCommand(2, kReleaseB, 3);
  const fsys::path candidate = stageParent() / ("game-update-" + update.ID);
  ASSERT_NO_FATAL_FAILURE(world_->compose([&](std::string_view kind, std::string_view name) {
    // The activating phase is announced after the verification has passed, so the extra file is
    // one that the verification cannot have seen. The write happens on the run's own thread,
    // before that phase goes on.
    if (kind == "phase" && name == "ACTIVATING") std::ofstream(candidate / "intruder.dll") << "planted";
  }));
  install(update);
  std::optional<CommandResult> result = world_->resultOf(update);
  ASSERT_TRUE(result && result->Failure);
  // An update refused before the switch keeps its stage of the refusal.
  EXPECT_EQ(result->Failure->Code, "UPDATE_PRE_ACTIVATION_MOD_FILE_CONFLICT") << world_->loggedErrors();
  EXPECT_EQ(world_->installedDigests(), World::publishedDigests()) << "the old release stays live";
  EXPECT_EQ(modDigests(), before_) << "and its mods with it";
  EXPECT_FALSE(world_->recordOf(update).Activated);
  EXPECT_FALSE(fsys::exists(candidate)) << "the failed deployment's mod stage is discarded";
}

TEST_F(DeploymentModsTest, AnAcquisitionWhoseInstanceDirectoriesMovedSinceTheStageWasBoundIsRefused) {
  ASSERT_NO_FATAL_FAILURE(world_->signTarget(kReleaseB, 3));
  Command update = world_->updateCommand(2, kReleaseB, 3);
  std::atomic<bool> moved = false;
  // The directories are resolved again as the acquisition begins, after the
  // stage was bound in the ones the phase's plan was resolved with.
  world_->relayout = [&moved](InstanceDirectories& dirs) {
    // The flag is raised when the acquisition is announced, so the plan resolved earlier has the
    // true folder and the next one a folder with a changed name. Guards and mods still read the
    // layout unchanged.
    if (moved) dirs.Temporary += "-elsewhere";
  };
  ASSERT_NO_FATAL_FAILURE(world_->compose([&](std::string_view kind, std::string_view name) {
    if (kind == "phase" && name == "ACQUIRING") moved = true;
  }));
  install(update);
  std::optional<CommandResult> result = world_->resultOf(update);
  ASSERT_TRUE(result && result->Failure);
  EXPECT_EQ(result->Failure->Code, "UPDATE_PRE_ACTIVATION_MOD_ROOT_PROTECTION_REQUIRED") << world_->loggedErrors();
  EXPECT_EQ(world_->installedDigests(), World::publishedDigests()) << "the old release stays live";
  EXPECT_EQ(modDigests(), before_) << "and its mods with it";
  EXPECT_FALSE(fsys::exists(stageParent() / ("game-update-" + update.ID))) << "nothing was staged";
}

TEST_F(DeploymentModsTest, UpdatesThatCannotCarryTheModsAreRefusedBeforeTheInstallChanges) {
  struct Case {
    const char* name;
    void (*change)(ModSet&) = nullptr;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a set not consistent", [](ModSet& s) { s.Consistency = "DRIFTED"; },
       "UPDATE_PRE_ACTIVATION_MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN"},
      {"a set of another instance", [](ModSet& s) { s.InstanceID = "0190f5a2-4c1d-7b3e-8a9f-0000000c0002"; },
       "UPDATE_PRE_ACTIVATION_MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN"},
      {"a mod file on a required entrypoint",
       [](ModSet& s) { s.Files[0].RelativePath = "game/valheim_server.exe"; }, "UPDATE_PRE_ACTIVATION_MOD_FILE_CONFLICT"},
  };
  std::uint64_t sequence = 2, revision = 3;
  // Each case starts from this copy, so the changes do not add up. The files on disk stay as they
  // were committed, which is why before_ remains the right comparison in every round.
  const ModSet committed = *world_->modJournal_->set;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModSet set = committed;
    c.change(set);
    world_->modJournal_->set = set;
    ASSERT_NO_FATAL_FAILURE(world_->signTarget(kReleaseB, revision));
    // The cases run with sequences 2, 3 and 4 and revisions 3, 4 and 5. A new target is signed for
    // each, so a refusal comes from the changed set and not from an outdated revision.
    Command update = world_->updateCommand(sequence++, kReleaseB, revision++);
    install(update);
    std::optional<CommandResult> result = world_->resultOf(update);
    ASSERT_TRUE(result && result->Failure);
    EXPECT_EQ(result->Failure->Code, c.code) << world_->loggedErrors();
    EXPECT_EQ(world_->installedDigests(), World::publishedDigests());
    EXPECT_EQ(modDigests(), before_);
  }
}

// The SteamCMD tool account the toolchain prepares goes with the last test
// that uses it.
struct RemoveToolAccount {
  // The callback uses the native adapter, so the adapter must still exist when this object goes.
  // Tests declare it after the world, and it is thus destroyed before it. The account's name is
  // looked up at removal, and a failed lookup leaves nothing to remove.
  explicit RemoveToolAccount(runtime::NativeAdapter* native)
      : shared([native] {
          auto id = native->PrepareIdentity(Background(), steamcmd::kSteamToolIdentity);
          if (id) (void)::qb::platform::RemoveSystemAccount(Background(), id->Name, ::qb::platform::NoRecordedFolders);
        }) {}
  test::SharedSteamToolAccount shared;
};

// A SteamCMD environment preparation that counts its calls and answers
// what the test set.
class ScriptedSteamEnvironment final : public runtime::SteamCMDEnvironmentPreparer {
 public:
  Error PrepareSteamCMDEnvironment(const Context&) override {
    // Counts the call before it answers, so a refused preparation counts too. An empty answer
    // means success.
    ++calls;
    return answer;
  }
  int calls = 0;
  Error answer;
};

// Whether the deployment logged a record of the event.
bool loggedEvent(const test::LogCapture& capture, std::string_view event) {
  for (const auto& r : capture.Records()) {
    for (const auto& [k, v] : r.attrs) {
      if (k == "event_name" && v == event) return true;
    }
  }
  return false;
}

TEST_F(DeploymentModsTest, TheToolStageSealRefusesAnyButTheUnprivilegedSteamCmdToolAndAnUnprotectedInstance) {
  RemoveToolAccount remove{world_->native_.get()};
  auto steam = world_->native_->PrepareIdentity(Background(), steamcmd::kSteamToolIdentity);
  ASSERT_TRUE(steam) << steam.error().Message();
  struct Case {
    const char* name;
    void (*change)(runtime::InstanceIdentity&) = nullptr;
    bool platform;  // the platform seals protected roots
  };
  const std::vector<Case> cases = {
      {"another tool", [](runtime::InstanceIdentity& t) { t.InstanceID = "qb-tool-workshop"; }, true},
      {"a privileged tool", [](runtime::InstanceIdentity& t) { t.Privileged = true; }, true},
      {"a tool without its account", [](runtime::InstanceIdentity& t) { t.OpaqueID.clear(); }, true},
      {"no seal of the platform", [](runtime::InstanceIdentity&) {}, false},
      {"an instance not protected locally", [](runtime::InstanceIdentity&) {}, true},
  };
  gameDeploymentPlan plan;
  plan.directories = *world_->layout_->Instance(Background(), kInstance);
  GameDeploymentRecord record;
  record.InstanceID = std::string(kInstance);
  record.OperationID = "0190f5a2-4c1d-7b3e-8a9f-0000000d0009";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch takes effect in compose(), so the parts are built anew for each case. Four cases
    // run with a platform seal and are refused for another reason; the fourth has the proper tool
    // but no seal to call.
    world_->platformToolStage = c.platform;
    ASSERT_NO_FATAL_FAILURE(world_->compose());
    runtime::InstanceIdentity tool = *steam;
    c.change(tool);
    // The method is called directly, with a plan that holds just the directories and a record that
    // holds just the two IDs. The last case changes nothing in the tool: it is refused because
    // protectedRoots is false in the scripted journal.
    Error err = world_->mods_->sealModSteamToolStage(Background(), plan, record, tool);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, deployment::ErrModRootProtected)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("storage relocation has no protection proof for the committed mod roots"))
        << err.Message();
    EXPECT_TRUE(world_->seals.empty()) << "nothing was sealed";
  }
}

TEST(DeploymentSteamPipeline, InstallOfASteamCmdReleaseRunsTheToolAndInstallsTheFrozenBuild) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path(), /*steam=*/true));
  World w(dir.path());
  ASSERT_NO_FATAL_FAILURE(w.open());
  w.serve();
  // The desktop's own node is LOCAL: its environment is not prepared.
  ScriptedSteamEnvironment environment;
  w.steamEnvironment = &environment;
  ASSERT_NO_FATAL_FAILURE(w.compose());
  RemoveToolAccount remove{w.native_.get()};
  Command c = w.installCommand();
  std::optional<CommandResult> result = w.runInstall(c);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->State, 1) << w.loggedErrors();
  // The game files SteamCMD wrote are the install, as SteamCMD wrote them.
  std::map<std::string, std::string> installed = w.installedDigests();
  // Looks up the expected names and does not compare whole maps, so other files that the tool may
  // leave in the install are tolerated. A missing file gives an empty digest and fails.
  for (const auto& [name, content] : steamFiles()) {
    EXPECT_EQ(installed[name], encoding::HexEncode(crypto::Sha256Sum(content))) << name;
  }
  EXPECT_EQ(w.recordOf(c).Phase, "SUCCEEDED");
  EXPECT_EQ(environment.calls, 0);
  EXPECT_FALSE(loggedEvent(*w.capture_, "steam_environment_preparing"));
  // The download was sealed for the instance as SteamCMD released it, so
  // the activation opened only the mutable roots instead of walking it.
  std::string aclMode;
  // The value stays empty if no activation summary was logged, so a missing record fails the
  // comparison as well. If there were several, the last would count.
  for (const auto& r : w.capture_->Records()) {
    std::map<std::string, std::string> attrs(r.attrs.begin(), r.attrs.end());
    if (attrs["event_name"] == "game_deployment_local_summary" && attrs["stage"] == "ACTIVATING") {
      aclMode = attrs["acl_mode"];
    }
  }
  EXPECT_EQ(aclMode, "INHERITED_FAST_PATH") << w.loggedErrors();
}

// The attributes of the deployment's "game_deployment_failed" record.
std::map<std::string, std::string> failedRecord(const test::LogCapture& capture) {
  for (const auto& r : capture.Records()) {
    std::map<std::string, std::string> attrs(r.attrs.begin(), r.attrs.end());
    // The first matching record wins, and an empty map means that none was logged. Callers check
    // for that first, because reading an absent key with the index operator gives an empty text
    // and not an error.
    if (attrs["event_name"] == "game_deployment_failed") return attrs;
  }
  return {};
}

TEST(DeploymentSteamPipeline, AFailedSteamCmdRunIsLoggedWithItsExitCodeReasonAndHints) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path(), /*steam=*/true));
  // SteamCMD refuses the app and exits with 8.
  std::ofstream(dir.path() / "pub" / "transcript.json")
      << R"j({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",
          "Loading Steam API...OK", "Waiting for user info...OK",
          "ERROR! Failed to install app '2394010' (No subscription)"], "exit": 8})j";
  World w(dir.path());
  ASSERT_NO_FATAL_FAILURE(w.open());
  w.serve();
  ScriptedSteamEnvironment environment;
  w.steamEnvironment = &environment;
  ASSERT_NO_FATAL_FAILURE(w.compose());
  RemoveToolAccount remove{w.native_.get()};
  Command c = w.installCommand();
  std::optional<CommandResult> result = w.runInstall(c);
  ASSERT_TRUE(result && result->Failure);
  EXPECT_EQ(w.recordOf(c).Phase, "FAILED");
  std::map<std::string, std::string> logged = failedRecord(*w.capture_);
  ASSERT_FALSE(logged.empty()) << w.loggedErrors();
  EXPECT_EQ(logged["steam_exit_code"], "8");
  EXPECT_EQ(logged["steam_failure"], "NONZERO_EXIT");
  // "failed to install app" and "no subscription", in the hint table's order.
  EXPECT_EQ(logged["steam_output_hints"], "APP_INSTALL_FAILED,APP_ACCESS_DENIED");
  EXPECT_EQ(logged["error_code"], result->Failure->Code);
  EXPECT_FALSE(logged.contains("network_phase")) << "no tool download failed";
}

TEST(DeploymentSteamPipeline, AFailedSteamCmdDownloadIsLoggedWithItsNetworkDiagnosis) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path(), /*steam=*/true));
  World w(dir.path());
  ASSERT_NO_FATAL_FAILURE(w.open());
  w.serve();
  // The mirror no longer has the package.
  w.server_->Handle("/steamcmd_linux.tar.gz", [](const test::HttpRequest&, test::HttpResponse& res) {
    res.status = 404;
    res.body = "gone";
  });
  ScriptedSteamEnvironment environment;
  w.steamEnvironment = &environment;
  ASSERT_NO_FATAL_FAILURE(w.compose());
  RemoveToolAccount remove{w.native_.get()};
  Command c = w.installCommand();
  std::optional<CommandResult> result = w.runInstall(c);
  ASSERT_TRUE(result && result->Failure);
  std::map<std::string, std::string> logged = failedRecord(*w.capture_);
  ASSERT_FALSE(logged.empty()) << w.loggedErrors();
  EXPECT_EQ(logged["status_code"], "404") << w.loggedErrors();
  EXPECT_EQ(logged["network_error_kind"], "http_status");
  EXPECT_EQ(logged["network_timeout"], "false");
  // An answer with a status ended the request after it was read.
  EXPECT_EQ(logged["network_phase"], "done");
  // The source classifies the scope only from a transport failure's address.
  EXPECT_TRUE(logged.contains("target_scope"));
  EXPECT_TRUE(logged.contains("address_family"));
  EXPECT_FALSE(logged.contains("steam_exit_code")) << "SteamCMD never ran";
}

TEST(DeploymentSteamPipeline, AnUpdateWithModsRunsSteamCmdInAPrivateToolStageAndCarriesTheMods) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path(), /*steam=*/true));
  World w(dir.path());
  ASSERT_NO_FATAL_FAILURE(w.open());
  w.serve();
  ScriptedSteamEnvironment environment;
  w.steamEnvironment = &environment;
  ASSERT_NO_FATAL_FAILURE(w.compose());
  RemoveToolAccount remove{w.native_.get()};
  Command c = w.installCommand();
  ASSERT_EQ(w.runInstall(c)->State, 1) << w.loggedErrors();
  InstanceDirectories dirs = *w.layout_->Instance(Background(), kInstance);
  const fsys::path install = dirs.Install;
  // The mod lies beside the game folder, so the Steam files do not overlap with it. Its digest is
  // taken before the update, since the update replaces the install folder around it.
  commitInstallMods(w, install, {{"Mods/steam.pak", noise(70000)}});
  const auto before = sha256sums({install / "Mods/steam.pak"});

  ASSERT_NO_FATAL_FAILURE(w.signTarget(kReleaseB, 3));
  Command update = w.updateCommand(2, kReleaseB, 3);
  std::optional<CommandResult> result = w.runInstall(update);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->State, 1) << w.loggedErrors();
  std::map<std::string, std::string> installed = w.installedDigests();
  // The same files are expected as after the first install, because both release IDs resolve to
  // build 77. What the update proves is the path through the tool stage and the carried mod.
  for (const auto& [name, content] : steamFiles()) {
    EXPECT_EQ(installed[name], encoding::HexEncode(crypto::Sha256Sum(content))) << name;
  }
  EXPECT_EQ(sha256sums({install / "Mods/steam.pak"}), before);
  EXPECT_FALSE(fsys::exists(fsys::path(dirs.Temporary) / "game-deploy" / ("mod-tool-" + update.ID)))
      << "the tool stage moved on as a whole";
}

TEST(DeploymentSteamPipeline, AnUpdateOfProtectedModsRunsSteamCmdInThePlatformStageAndSealsItForTheInstance) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path(), /*steam=*/true));
  World w(dir.path());
  ASSERT_NO_FATAL_FAILURE(w.open());
  w.serve();
  ScriptedSteamEnvironment environment;
  w.steamEnvironment = &environment;
  // Must come before compose(), which builds the platform's callbacks. The protection itself is
  // switched on after the first install, so that install runs without it.
  w.platformToolStage = true;
  ASSERT_NO_FATAL_FAILURE(w.compose());
  RemoveToolAccount remove{w.native_.get()};
  Command c = w.installCommand();
  ASSERT_EQ(w.runInstall(c)->State, 1) << w.loggedErrors();
  InstanceDirectories dirs = *w.layout_->Instance(Background(), kInstance);
  const fsys::path install = dirs.Install;
  commitInstallMods(w, install, {{"Mods/steam.pak", noise(70000)}});
  w.modJournal_->protectedRoots = true;
  // Copied before the update, because the rebind overwrites the field with the new seal and the
  // old digest is needed for the checks below.
  const std::string roots = w.modJournal_->roots;
  const auto before = sha256sums({install / "Mods/steam.pak"});

  ASSERT_NO_FATAL_FAILURE(w.signTarget(kReleaseB, 3));
  Command update = w.updateCommand(2, kReleaseB, 3);
  std::optional<CommandResult> result = w.runInstall(update);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->State, 1) << (result->Failure ? result->Failure->Code : "") << "\n" << w.loggedErrors();
  std::map<std::string, std::string> installed = w.installedDigests();
  for (const auto& [name, content] : steamFiles()) {
    EXPECT_EQ(installed[name], encoding::HexEncode(crypto::Sha256Sum(content))) << name;
  }
  EXPECT_EQ(sha256sums({install / "Mods/steam.pak"}), before);
  // The platform made the protected stage, and SteamCMD wrote into it.
  const std::string stage = dirs.Root + "/modmanager/game-updates/game-update-" + update.ID;
  EXPECT_EQ(w.toolStages, std::vector<std::string>{stage});
  EXPECT_FALSE(fsys::exists(fsys::path(dirs.Temporary) / "game-deploy" / ("mod-tool-" + update.ID)))
      << "no private tool stage";
  // Sealed for the instance first as the tool released it, naming the
  // tool's account, then as a whole once the mods were preserved.
  auto tool = w.native_->PrepareIdentity(Background(), steamcmd::kSteamToolIdentity);
  ASSERT_TRUE(tool) << tool.error().Message();
  ASSERT_EQ(w.seals.size(), 2u);
  EXPECT_EQ(w.seals[0].stage, stage);
  EXPECT_EQ(w.seals[0].instance, kInstance);
  EXPECT_EQ(w.seals[0].previous, roots);
  EXPECT_EQ(w.seals[0].tool, tool->OpaqueID);
  EXPECT_FALSE(w.seals[0].tool.empty());
  EXPECT_EQ(w.seals[1].stage, stage);
  EXPECT_EQ(w.seals[1].tool, "");
  // Only the whole seal is bound to the live roots after the swap.
  ASSERT_EQ(w.modJournal_->rebinds.size(), 1u);
  EXPECT_EQ(w.modJournal_->rebinds[0].first, roots);
  // lastSeal is the digest of the second call. Had the first seal been bound as well or instead,
  // the count or this value would differ.
  EXPECT_EQ(w.modJournal_->rebinds[0].second, w.lastSeal);
}

TEST(DeploymentSteamPipeline, ARemoteNodePreparesTheSteamEnvironmentBeforeItAcquires) {
  struct Case {
    const char* name;
    bool preparer;
    Error answer;
    std::string code;  // empty: the install succeeds
  };
  const std::vector<Case> cases = {
      {"the native adapter cannot prepare it", false, {}, "STEAM_ENVIRONMENT_UNAVAILABLE"},
      {"the preparation is busy", true,
       runtime::NewFailure("STEAM_ENVIRONMENT_BUSY", "prepare_steam_environment"), "STEAM_ENVIRONMENT_BUSY"},
      {"the environment is ready", true, {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path(), /*steam=*/true));
    World w(dir.path());
    ASSERT_NO_FATAL_FAILURE(w.open());
    w.serve();
    // The kind is overridden after the journal was provisioned and is read when the pipeline asks
    // for the identity. The case without a preparer leaves steamEnvironment null, which must end
    // in its own code.
    w.nodeKind = "REMOTE";
    ScriptedSteamEnvironment environment;
    environment.answer = k.answer;
    if (k.preparer) w.steamEnvironment = &environment;
    ASSERT_NO_FATAL_FAILURE(w.compose());
    RemoveToolAccount remove{w.native_.get()};
    Command c = w.installCommand();
    std::optional<CommandResult> result = w.runInstall(c);
    ASSERT_TRUE(result);
    // A busy preparer was still called once, so the count follows its presence and not its
    // success. The preparing event follows the same rule, while the ready event belongs to the
    // successful case alone.
    EXPECT_EQ(environment.calls, k.preparer ? 1 : 0);
    EXPECT_EQ(loggedEvent(*w.capture_, "steam_environment_preparing"), k.preparer);
    if (k.code.empty()) {
      ASSERT_EQ(result->State, 1) << w.loggedErrors();
      EXPECT_TRUE(loggedEvent(*w.capture_, "steam_environment_ready"));
      EXPECT_EQ(w.recordOf(c).Phase, "SUCCEEDED");
    } else {
      ASSERT_TRUE(result->Failure) << w.loggedErrors();
      EXPECT_EQ(result->Failure->Code, k.code);
      EXPECT_FALSE(loggedEvent(*w.capture_, "steam_environment_ready"));
      EXPECT_TRUE(w.installedDigests().empty()) << "nothing was acquired";
    }
  }
}

// ---- crash safety

// Where a crash child stops: the text of root/stop_at, "phase:<name>",
// "step:<name>" or "download".
std::string stopPoint(const fsys::path& root) { return readFile(root / "stop_at"); }

TEST(DeploymentCrashChild, InstallsUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const fsys::path root(setup->path);
  const std::string stop = stopPoint(root);
  const int reports = setup->reports;
  auto halt = [reports] {
    // The report goes out first, so the parent knows that the point was reached before it kills
    // the process. The thread then sleeps without end, which holds the run, or the download's
    // request, exactly there: nothing after the point can happen.
    test::Report(reports, 1);
    for (;;) std::this_thread::sleep_for(1h);
  };
  World w(root);
  ASSERT_NO_FATAL_FAILURE(w.open());
  w.serve(stop == "download" ? std::function<void()>(halt) : std::function<void()>{});
  ASSERT_NO_FATAL_FAILURE(w.compose([&](std::string_view kind, std::string_view name) {
    // The text download has no colon and so can match no kind and name. That point is reached
    // through the server's callback instead, and the two hooks do not interfere.
    if (std::string(kind) + ":" + std::string(name) == stop) halt();
  }));
  // Both builders derive the ID from the sequence, so the parent can build the same command later
  // without any message from the child. The presence of the update file selects the second
  // release.
  Command c = fsys::exists(root / "update") ? w.updateCommand(2, kReleaseB, 3) : w.installCommand();
  Dispatched d = w.dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(d.Err) << d.Err.Message();
  w.pipeline_->waitForRun(c.ID);
  // A misspelt or skipped stop point ends here with 2 instead of 1, and the parent reports it
  // instead of testing a deployment that was not interrupted.
  test::Report(reports, 2);  // finished without reaching the stop point
}

TEST(DeploymentCrash, AKilledDeploymentIsFinishedByTheNextStartWithEveryFileIntact) {
  const std::vector<std::string> points = {
      "phase:PREPARING_RUNTIME", "phase:ACQUIRING",     "download",          "phase:VERIFYING",
      "phase:ACTIVATING",        "step:STAGE_OLD_INSTALL", "step:PLACE_PAYLOAD", "step:MARK_ACTIVATED",
      "step:PROJECT_CONFIG",     "step:RECORD_INSTALL_RECEIPT",
  };
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    test::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path()));
    std::ofstream(dir.path() / "stop_at") << point;
    auto child = test::CrashChild::Start("DeploymentCrashChild.InstallsUntilKilled", dir.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t report = 0;
    ASSERT_TRUE(child.Read(report)) << "the child ended before its stop point";
    ASSERT_EQ(report, 1) << "the child never reached its stop point";
    // The process is killed without unwinding, so what the next World finds is what had reached
    // the journal and the disk by then.
    child.Kill();

    // The restarted node: the control processor resumes the unfinished
    // command, whose run finishes it from the journaled phase.
    World w(dir.path());
    ASSERT_NO_FATAL_FAILURE(w.open());
    w.serve();
    ASSERT_NO_FATAL_FAILURE(w.compose());
    // Sequence 1 gives the same ID that the child used, so this is the child's command and not a
    // new one. The new server may have other URLs, which the resumed run learns from the
    // catalogue.
    Command c = w.installCommand();
    ASSERT_FALSE(w.resultOf(c)) << "nothing was concluded before the crash";
    ASSERT_FALSE(w.pipeline_->ResumeGameDeployment(Background(), c));
    w.pipeline_->waitForRun(c.ID);
    std::optional<CommandResult> result = w.resultOf(c);
    ASSERT_TRUE(result) << "the resumed run concluded the command";
    // Both outcomes are checked for consistency first, so a rollback that left files behind is
    // reported as such. The check after the branches then demands success for every stop point.
    if (result->State == 1) {
      EXPECT_EQ(w.installedDigests(), World::publishedDigests());
      EXPECT_EQ(w.recordOf(c).Phase, "SUCCEEDED");
    } else {
      // Rolled back: the instance holds no part of the new release.
      EXPECT_TRUE(w.installedDigests().empty()) << (result->Failure ? result->Failure->Code : "");
      EXPECT_EQ(w.recordOf(c).Phase, "FAILED");
    }
    EXPECT_EQ(result->State, 1) << w.loggedErrors();
  }
}

// An update of an installed release killed at each boundary of its phases
// (download, verification, extraction into the staging, activation and
// configuration): the restarted node concludes it once, with the instance
// wholly on the old release or wholly on the new one and the players' world
// untouched; the command delivered again answers that one result.
TEST(DeploymentCrash, AKilledUpdateLeavesTheOldReleaseOrTheNewOneAndConcludesOnce) {
  const std::vector<std::string> points = {
      "phase:PREPARING_RUNTIME", "phase:ACQUIRING",  "download",           "phase:VERIFYING",
      "phase:ACTIVATING",        "step:STAGE_OLD_INSTALL", "step:PLACE_PAYLOAD", "step:MARK_ACTIVATED",
      "step:PROJECT_CONFIG",     "step:RECORD_INSTALL_RECEIPT",
  };
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    test::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(World::Provision(dir.path()));
    fsys::path world;
    {
      // The scope ends before the child starts, so this World has closed the journal and the
      // server by then. The target is signed inside it, and the child finds desired revision 3 in
      // the journal when it builds its update.
      World w(dir.path());
      ASSERT_NO_FATAL_FAILURE(w.open());
      w.serve();
      ASSERT_NO_FATAL_FAILURE(w.compose());
      std::optional<CommandResult> installed = w.runInstall(w.installCommand());
      ASSERT_TRUE(installed && installed->State == 1) << w.loggedErrors();
      world = fsys::path(w.layout_->Instance(Background(), kInstance)->Install) / "worlds" / "world.fwl";
      fsys::create_directories(world.parent_path());
      std::ofstream(world) << "the players' world";
      ASSERT_NO_FATAL_FAILURE(w.signTarget(kReleaseB, 3));
    }
    std::ofstream(dir.path() / "stop_at") << point;
    std::ofstream(dir.path() / "update") << "B";
    auto child = test::CrashChild::Start("DeploymentCrashChild.InstallsUntilKilled", dir.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t report = 0;
    ASSERT_TRUE(child.Read(report)) << "the child ended before its stop point";
    ASSERT_EQ(report, 1) << "the child never reached its stop point";
    child.Kill();

    World w(dir.path());
    ASSERT_NO_FATAL_FAILURE(w.open());
    w.serve();
    ASSERT_NO_FATAL_FAILURE(w.compose());
    Command c = w.updateCommand(2, kReleaseB, 3);
    ASSERT_FALSE(w.resultOf(c)) << "nothing was concluded before the crash";
    ASSERT_FALSE(w.pipeline_->ResumeGameDeployment(Background(), c));
    w.pipeline_->waitForRun(c.ID);
    std::optional<CommandResult> result = w.resultOf(c);
    ASSERT_TRUE(result) << "the resumed run concluded the command";
    auto fact = deployment::LoadGameInstallationFact(*w.journal_, Background(), kInstance);
    ASSERT_TRUE(fact && fact->found);
    // The files and the installation fact must name the same release, whichever it is. A mixed
    // state, such as new files under a fact that still names the old release, fails in either
    // branch.
    if (result->State == 1) {
      EXPECT_EQ(w.installedDigests(), World::publishedDigests(gameFilesB()));
      EXPECT_EQ(fact->fact.InstalledReleaseID, kReleaseB);
    } else {
      EXPECT_EQ(w.installedDigests(), World::publishedDigests()) << (result->Failure ? result->Failure->Code : "");
      EXPECT_EQ(fact->fact.InstalledReleaseID, kRelease);
    }
    EXPECT_EQ(fact->fact.State, "READY");
    EXPECT_EQ(readFile(world), "the players' world");
    // Delivered again, the command answers its one result and runs nothing.
    Dispatched again = w.dispatcher_->Dispatch(Background(), c);
    ASSERT_FALSE(again.Err) << again.Err.Message();
    ASSERT_TRUE(again.Outcome.Result);
    // Compares the whole result with the one stored before, so a second run that ended in success
    // with another revision or time would be noticed too.
    EXPECT_EQ(*again.Outcome.Result, *result);
    EXPECT_EQ(*w.resultOf(c), *result);
    EXPECT_EQ(result->State, 1) << w.loggedErrors();
  }
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
