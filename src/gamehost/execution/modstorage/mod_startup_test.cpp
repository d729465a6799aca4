// Game starts of an instance with a committed mod loader, through the
// assembly's start extension and the real managed file port over
// directories of the test's own; the committed set is scripted. Also the
// protected paths of the signed fixture adapter.
#include "gamehost/execution/modstorage/mod_startup.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/execution/execution_test_util.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "platform/sid.h"

namespace qb::gamehost::execution {
namespace {

namespace ports = modmanager::ports;
namespace mdomain = modmanager::domain;
namespace mj = modmanager::journal;
namespace stdfs = std::filesystem;
using mj::testutil::TestID;

constexpr std::uint32_t kGame = 60001;
const std::string kLibrary = "libdoorstop.so";
const std::string kAssembly = "BepInEx/core/BepInEx.Preloader.dll";

std::string sha(const std::string& text) { return encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(text))); }

// The committed set is scripted; no mod work is ever unfinished.
class committedView final : public ModLifecycleJournal {
 public:
  Result<ModSet> Actual(const Context&, const std::string&) override {
    ++reads;
    if (!set) return Fail(modmanager::journal::ErrNotFound);
    return *set;
  }
  Result<mj::NativeApplication> CurrentNativeApplication(const Context&, const std::string&) override {
    return Fail(modmanager::journal::ErrNotFound);
  }
  Result<std::string> GateOwner(const Context&, const std::string&) override { return gate; }
  Result<bool> HasLifecycleRecovery(const Context&) override { return false; }
  Result<bool> HasRelocationProtection(const Context&, const std::string&) override { return false; }
  Result<bool> LocalProtectionRequired(const Context&, const std::string&) override { return false; }
  Result<mj::NativeHead> NativeHead(const Context&, const std::string&) override { return Fail(modmanager::journal::ErrNotFound); }
  Error PurgeDeletedInstance(const Context&, const std::string&) override { return {}; }
  ModLocalProtectionStore* LocalProtection() override { return nullptr; }

  std::optional<ModSet> set;
  std::string gate;
  int reads = 0;
};

class ModStartupTest : public testutil::AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    view_ = std::make_shared<committedView>();
    assembly_ = assemble(withModManagement({.Journal = view_}));
    ASSERT_TRUE(assembly_);

    auto dirs = env_.layout->Instance(Background(), instance_.String());
    ASSERT_TRUE(dirs) << dirs.error().Message();
    secured(dirs->Install, "INSTALL");
    secured(dirs->Config, "CONFIG");
    prepared_.InstanceID = instance_.String();
    prepared_.Identity = {instance_.String(), "qb-inst", ::qb::platform::SIDForUID(kGame), false};
    prepared_.Paths = {dirs->Root, dirs->Install, dirs->Config, dirs->Save, dirs->Log, dirs->Temporary};
    // The loader's files as a commit leaves them: written through the
    // managed file port, which secures each one.
    auto paths = modInstancePrivatePaths(Background(), env_.layout, env_.layout, instance_.String(), *dirs);
    ASSERT_TRUE(paths) << paths.error().Message();
    ModManagementRoots roots{dirs->Install, dirs->Config, paths->Temporary, paths->Journal, {}, {}};
    ASSERT_FALSE(AnchorModManagementRoots(Background(), *paths, roots));
    auto files = OpenModManagementFiles(Background(), roots, prepared_.Identity);
    ASSERT_TRUE(files) << files.error().Message();
    for (const auto& [relative, text] : {std::pair{kLibrary, "preload library"}, std::pair{kAssembly, "target assembly"}}) {
      modmanager::executor::streamtest::stringReader content(text);
      ASSERT_FALSE(files->Files->Replace(Background(), {ports::RootInstall, relative}, content,
                                         *mdomain::NewDecimal(1024), std::nullopt));
    }

    spec_.Executable = dirs->Install + "/game.x86_64";
    spec_.WorkingDirectory = dirs->Install;
    spec_.Arguments = {"-batchmode"};
    spec_.Environment = {"HOME=/srv", "doorstop_enabled=1", "Doorstop_Target_Assembly=/tmp/x.dll",
                         "LD_PRELOAD=/tmp/evil.so", "NOTE=DOORSTOP_ENABLED=1", "ld_preload_extra=kept"};
    spec_.StartupEnvironment = {"EARLIER=1"};
  }

  void secured(const std::string& path, const char* root) {
    stdfs::create_directories(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    modmanager::executor::managedACL acl{::geteuid(), kGame, false, std::nullopt};
    ASSERT_FALSE(acl.secure(fd, root, true));
    ::close(fd);
  }
  // Changes a file in place, as someone with write access to the install
  // could.
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(stdfs::path(prepared_.Paths.Install) / relative, std::ios::binary | std::ios::trunc) << text;
  }

  // A consistent set at generation 3 whose loader package is a member of
  // that generation and solely owns both of its files.
  ModSet committed(bool enabled = true) {
    ModSet set;
    set.InstanceID = instance_;
    set.Generation = *mdomain::NewDecimal(3);
    mj::SetMember member;
    member.Package.Identity.PackageRef = loader_;
    member.Package.Enabled = enabled;
    member.Package.Generation = *mdomain::NewDecimal(3);
    set.Items.push_back(member);
    set.Files.push_back({"INSTALL", kLibrary, {loader_}, sha("preload library"), false});
    set.Files.push_back({"INSTALL", kAssembly, {loader_}, sha("target assembly"), false});
    ports::StartupExtension e;
    e.Driver = "DOORSTOP_MONO_V1";
    e.LinuxABI = "UNIFIED_4";
    e.LoaderLibrary = {ports::RootInstall, kLibrary};
    e.TargetAssembly = {ports::RootInstall, kAssembly};
    set.Loader = mj::LoaderState{loader_, e};
    set.Consistency = "CONSISTENT";
    return set;
  }

  Result<runtime::ProcessSpec> start(const ModManagementFileFactory& files = OpenModManagementFiles) {
    return prepareModStartup(AssemblyForTests::SharedHost(*assembly_), Background(), prepared_, spec_, files, false);
  }
  std::string code(const Result<runtime::ProcessSpec>& got) {
    if (got) return "OK";
    const mdomain::ErrorCode c = mdomain::CodeOf(got.error());
    return c.Text().empty() ? got.error().Message() : c.Text();
  }

  std::unique_ptr<Assembly> assembly_;
  std::shared_ptr<committedView> view_;
  const mdomain::ID instance_ = TestID(100);
  const mdomain::ID loader_ = TestID(7);
  runtime::PreparedInstance prepared_;
  runtime::ProcessSpec spec_;
};

TEST_F(ModStartupTest, AnInstanceWithoutACommittedLoaderStartsWithTheSpecItWasGiven) {
  auto none = start();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, spec_) << "no journal row";
  view_->set = committed();
  view_->set->Loader.reset();
  auto plain = start(nullptr);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, spec_) << "a set without a loader needs no files at all";
  // An instance the mod manager cannot name is not its business.
  prepared_.InstanceID = "inst-1";
  const int reads = view_->reads;
  auto foreign = start();
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, spec_);
  EXPECT_EQ(view_->reads, reads);
}

TEST_F(ModStartupTest, ACommittedLoaderStartsWithItsVerifiedEnvironmentAndNoInheritedLoaderVariables) {
  view_->set = committed();
  auto got = start();
  ASSERT_TRUE(got) << got.error().Message();
  const std::string install = prepared_.Paths.Install;
  EXPECT_EQ(got->StartupEnvironment,
            (std::vector<std::string>{"DOORSTOP_ENABLED=1", "DOORSTOP_TARGET_ASSEMBLY=" + install + "/" + kAssembly,
                                      "LD_PRELOAD=" + install + "/" + kLibrary}));
  // Names compare upper-cased; values are never looked at.
  EXPECT_EQ(got->Environment, (std::vector<std::string>{"HOME=/srv", "NOTE=DOORSTOP_ENABLED=1", "ld_preload_extra=kept"}));
  EXPECT_EQ(got->Executable, spec_.Executable);
  EXPECT_EQ(got->Arguments, spec_.Arguments);

  // Disabled, the loader's files are still checked, and nothing is added.
  view_->set = committed(false);
  auto disabled = start();
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_TRUE(disabled->StartupEnvironment.empty());
  EXPECT_EQ(disabled->Environment, got->Environment);
}

TEST_F(ModStartupTest, TheLoaderMustStillBeWhatWasCommitted) {
  // The preload library is read by handle and held to its digest at every
  // start: a library changed on disk after the commit never reaches the
  // dynamic linker, enabled or not.
  write(kLibrary, "preload library, changed");
  view_->set = committed();
  EXPECT_EQ(code(start()), "MOD_FILE_CONFLICT");
  view_->set = committed(false);
  EXPECT_EQ(code(start()), "MOD_FILE_CONFLICT");
  write(kLibrary, "preload library");
  EXPECT_EQ(code(start()), "OK");

  // A library shared with another package is not the loader's own.
  view_->set = committed();
  view_->set->Files[0].Owners.push_back(TestID(8));
  EXPECT_NE(code(start()), "OK");
  // A member of another generation, or a set not consistent, needs recovery.
  view_->set = committed();
  view_->set->Items[0].Package.Generation = *mdomain::NewDecimal(2);
  EXPECT_EQ(code(start()), "MOD_RECOVERY_REQUIRED");
  view_->set = committed();
  view_->set->Consistency = "INCONSISTENT";
  EXPECT_EQ(code(start()), "MOD_RECOVERY_REQUIRED");
  // Unfinished mod work refuses the start before the set is read.
  view_->set = committed();
  view_->gate = TestID(200).String();
  EXPECT_EQ(code(start()), ErrModRecoveryRequired.Message());
  view_->gate.clear();
  // Without a file factory a committed loader cannot be checked.
  EXPECT_EQ(code(start(nullptr)), "MOD_CAPABILITY_UNAVAILABLE");
  // Only Linux starts are prepared here.
  ModManagementFileSet none;
  auto other = modStartupSpec(Background(), "windows", committed(), none, spec_);
  EXPECT_EQ(code(other), "MOD_CAPABILITY_UNAVAILABLE");
}

// ---- protected paths

TEST(ModProtectedPaths, EntrypointsAndTheInstallAndConfigTargetsOfTheBindings) {
  const test::CliEd25519Key& key = test::SharedCliEd25519Key();
  json::Value body = adapter::testutil::Parse(adapter::testutil::kManifestBody);
  json::Value declarations = json::Value::ArrayOf();
  declarations.Push(adapter::testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key));
  adapter::testutil::Set(body, "capability_declarations", std::move(declarations));
  json::Value& layout = *body.Find("installation_profiles")->array()[1].Find("layout");
  *layout.Find("mutable_roots") = adapter::testutil::Parse(
      R"([{"relative_path": "install/config", "purpose": "CONFIG_EFFECTIVE"},
          {"relative_path": "config", "purpose": "CONFIG_EFFECTIVE"},
          {"relative_path": "save", "purpose": "DATA"}])");
  json::Value& bindings = *layout.Find("config_bindings");
  bindings = json::Value::ArrayOf();
  for (const char* target : {"install/config/server.cfg", "config/admins.txt", "save/skipped.cfg"}) {
    bindings.Push(adapter::testutil::Parse(std::string(R"({"render_profile_id": "server_config", "target_relative_path": ")") +
                                           target + "\"}"));
  }
  auto signed_body = adapter::testutil::Sign(std::move(body), key);
  adapter::testutil::FixtureAdapterLoader loader;
  auto loaded = loader.Load(signed_body.payload, key, {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1",
                                                       "PROCESS_V2"});
  ASSERT_TRUE(loaded) << loaded.error().Message();

  auto paths = modProtectedPaths(*loaded, "valheim", mdomain::RelativePath());
  ASSERT_TRUE(paths) << paths.error().Message();
  std::vector<std::string> got;
  for (const ports::ManagedPath& p : *paths) got.push_back(p.Root.String() + ":" + p.Relative.String());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().rfind("INSTALL:", 0), 0u);
  // Only targets whose first segment is exactly "install" or "config".
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
            (std::vector<std::string>{"INSTALL:config/server.cfg", "CONFIG:admins.txt"}));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& p) { return p.find("skipped") != std::string::npos; }),
            0);
  // The entrypoint named must be one of them; another game is refused.
  const std::string first = paths->front().Relative.String();
  EXPECT_TRUE(modProtectedPaths(*loaded, "valheim", mdomain::RelativePath(first)));
  EXPECT_EQ(mdomain::CodeOf(modProtectedPaths(*loaded, "valheim", mdomain::RelativePath("other.exe")).error()),
            mdomain::CodeCapabilityUnavailable);
  Error other = modProtectedPaths(*loaded, "terraria", mdomain::RelativePath()).error();
  EXPECT_EQ(mdomain::CodeOf(other), mdomain::CodeCapabilityUnavailable);
  // The refusal says what is missing, for the log of the mod command.
  EXPECT_NE(other.Message().find("another game"), std::string::npos) << other.Message();
}

}  // namespace
}  // namespace qb::gamehost::execution
