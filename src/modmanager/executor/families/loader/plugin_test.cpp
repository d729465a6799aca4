#include "modmanager/executor/families/loader/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/domain/domain_test_codes.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/families/loader/loader_test_material.h"
#include "modmanager/executor/families/loader/loader_test_pe.h"
#include "modmanager/executor/families/material.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::loader {
namespace {

using domain::testutil::code;

const domain::ID kLoader = "01890a5d-ac96-774b-bcce-b302099a8001";
const domain::ID kPlugin = "01890a5d-ac96-774b-bcce-b302099a8002";
const domain::ID kOther = "01890a5d-ac96-774b-bcce-b302099a8003";
const domain::ID kSource = "01890a5d-ac96-774b-bcce-b302099a8009";
const domain::Digest kLoaderSHA = std::string(64, 'b');
const domain::Digest kPluginSHA = std::string(64, 'c');

const std::string kFamily = testutil::loaderFamily();
using testutil::kLoaderLayout;
// The same document as the server froze it: other key order and spacing.
const std::string kLoaderLayoutFrozen =
    R"({ "driver": null, "loader": null, "runtime_variant": null, "allowed_extensions": [".so", ".dll"],)"
    R"( "mappings": [{"target": {"relative": "libdoorstop.so", "root": "INSTALL"}, "source": "pack/libdoorstop.so"},)"
    R"( {"target": {"relative": "BepInEx/core", "root": "INSTALL"}, "source": "pack/BepInEx/core"}],)"
    R"( "strip_prefix": null, "family": "DIRECTORY_PACKAGE_V1" })";

domain::PackageIdentity identity(const domain::ID& ref) { return {ref, kSource, "bepinex", ref.String(), std::nullopt}; }

Installed installed(const domain::ID& ref, std::string version, domain::Digest sha, bool enabled = true) {
  return Installed{identity(ref), std::move(version), std::move(sha), enabled};
}

Resolved resolved(const domain::ID& ref, std::string version, domain::Digest sha, bool enabled = true) {
  Resolved r;
  static_cast<Installed&>(r) = installed(ref, std::move(version), std::move(sha), enabled);
  if (ref == kLoader) {
    r.Version = VersionModel{"ModPackageVersion", R"({"download_identity":{"artifact_id":"bepinex-linux","sha256":")" +
                                                      r.ContentSHA256->String() + R"("}})"};
  }
  return r;
}

PlanFileIntent expand(const domain::ID& owner, std::string path, std::string mapping) {
  return PlanFileIntent{"EXPAND", ports::RootInstall, domain::RelativePath(std::move(path)), {owner}, std::nullopt,
                        std::move(mapping)};
}

domain::InstanceContext linuxInstance() {
  return domain::InstanceContext{.InstanceID = "018f3a4e-7b1c-7d2e-9f00-000000000001",
                                 .HostID = "018f3a4e-7b1c-7d2e-9f00-000000000002",
                                 .GameID = "valheim",
                                 .RuntimeVariant = "dedicated",
                                 .OS = "linux",
                                 .Arch = "amd64",
                                 .BuildIdentity = "build 1",
                                 .InstanceRevision = domain::NewDecimal(7).value(),
                                 .ConfigRevision = domain::NewDecimal(1).value(),
                                 .ModGeneration = domain::NewDecimal(3).value(),
                                 .OwnerMode = "NEW",
                                 .ProcessState = "STOPPED",
                                 .Permissions = {.View = true, .Manage = true}};
}

// Nothing of the loader in the install yet.
class noFiles final : public FileReader {
 public:
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ports::ManagedPath&,
                                                  const domain::Decimal&) override {
    return Fail(domain::CodeNotFound.AsError());
  }
};

class LoaderPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "stage");
    root_ = *fs::Dir::Open((dir_.path() / "stage").string());
    loaderZip_ = zipOf("loader.zip", {{"pack/libdoorstop.so", "ELF"}, {"pack/BepInEx/core/BepInEx.Preloader.dll", "MZ"}});
    pluginZip_ = zipOf("plugin.zip", {{"plugins/Chat.dll", "MZchat"}});
  }

  std::shared_ptr<modarchive::testutil::fileSource> zipOf(const std::string& name,
                                                   const std::vector<std::pair<std::string, std::string>>& files) {
    auto zip = modarchive::testutil::zipFiles(dir_.path(), name, files);
    EXPECT_FALSE(zip.empty());
    return std::make_shared<modarchive::testutil::fileSource>(zip);
  }

  Artifact artifact(const domain::ID& ref) {
    auto& src = ref == kLoader ? loaderZip_ : pluginZip_;
    return Artifact{ref, ref == kLoader ? kLoaderSHA : kPluginSHA, {modarchive::FormatZip, src.get(), src->size(), {}}, {}};
  }

  // A first install of the loader with one plugin that requires it.
  Request firstInstall() {
    Request r;
    r.Instance = linuxInstance();
    r.ApprovedArch = "amd64";
    r.InstalledEngine = "MONO";
    r.Plan.Command = {"INSTALL", {{kPlugin, "1.0"}}, domain::NewDecimal(7).value(), domain::NewDecimal(3).value()};
    r.Plan.Solver.After = {resolved(kLoader, "5.4.22", kLoaderSHA), resolved(kPlugin, "1.0", kPluginSHA)};
    r.Plan.Solver.Edges = {Edge{kPlugin, kLoader, "bepinex", "5.4.22", true}};
    r.Plan.Files = {expand(kLoader, "libdoorstop.so", kLoaderLayoutFrozen),
                    expand(kLoader, "BepInEx/core", kLoaderLayout), expand(kPlugin, "BepInEx/plugins", kFamily)};
    r.Loader = kLoader;
    r.Plugins = {kPlugin};
    r.Family = kFamily;
    r.LoaderLayout = kLoaderLayout;
    r.Artifacts = {artifact(kLoader), artifact(kPlugin)};
    r.Staging.Root = &root_;
    r.Staging.ReservedTargets = {{ports::RootInstall, domain::RelativePath("valheim_server.x86_64")}};
    r.Staging.MaxStagedBytes = 1 << 20;
    r.Staging.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      return staging::ReleaseFunc([] {});
    };
    return r;
  }

  // The same loader committed before; only the plugin changes.
  Request pluginUpdate() {
    Request r = firstInstall();
    r.Plan.Command.Action = "UPDATE";
    r.Plan.Solver.Before = {installed(kLoader, "5.4.22", kLoaderSHA), installed(kPlugin, "0.9", std::string(64, 'd'))};
    r.PreviousLoader = kLoader;
    r.PreviousRequiredBy = {kPlugin};
    auto e = readExtension();
    r.PreviousExtension = e;
    r.Plan.Files = {expand(kPlugin, "BepInEx/plugins", kFamily)};
    r.Artifacts = {artifact(kPlugin)};
    return r;
  }

  static ports::StartupExtension readExtension() {
    ports::StartupExtension e;
    e.Driver = "DOORSTOP_MONO_V1";
    e.LinuxABI = "UNIX_1_5";
    e.LoaderLibrary = {ports::RootInstall, domain::RelativePath("libdoorstop.so")};
    e.TargetAssembly = {ports::RootInstall, domain::RelativePath("BepInEx/core/BepInEx.Preloader.dll")};
    return e;
  }

  qb::test::TempDir dir_;
  fs::Dir root_;
  std::shared_ptr<modarchive::testutil::fileSource> loaderZip_, pluginZip_;
  noFiles files_;
};

TEST_F(LoaderPlugin, FirstInstallStagesLoaderAndPlugin) {
  auto got = Prepare(Background(), firstInstall(), SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Content);
  std::vector<std::string> targets;
  for (const auto& f : got->Content->Files()) targets.push_back(f.Target.Relative.String());
  EXPECT_EQ(targets, (std::vector<std::string>{"BepInEx/core/BepInEx.Preloader.dll", "BepInEx/plugins/Chat.dll",
                                               "libdoorstop.so"}));
  EXPECT_EQ(got->RequiredBy, std::vector<domain::ID>{kPlugin});
  ASSERT_TRUE(got->Startup);
  EXPECT_EQ(*got->Startup, readExtension());
  EXPECT_TRUE(got->StartupEnabled);
  EXPECT_FALSE(got->Windows);
  EXPECT_TRUE(got->Content->Close().ok());

  Request arm = firstInstall();
  arm.Instance.Arch = arm.ApprovedArch = "arm64";
  EXPECT_EQ(code(Prepare(Background(), arm, SystemClockInstance())), "OK");
}

TEST_F(LoaderPlugin, UnchangedLoaderStagesOnlyThePlugin) {
  auto got = Prepare(Background(), pluginUpdate(), SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Content);
  ASSERT_EQ(got->Content->Files().size(), 1u);
  EXPECT_EQ(got->Content->Files()[0].Target.Relative.String(), "BepInEx/plugins/Chat.dll");

  Request both = pluginUpdate();
  both.Artifacts.push_back(artifact(kLoader));
  EXPECT_EQ(code(Prepare(Background(), both, SystemClockInstance())), "MOD_DEPENDENCY_CONFLICT");
  Request moved = pluginUpdate();
  moved.PreviousExtension->LinuxABI = "UNIFIED_4";
  EXPECT_EQ(code(Prepare(Background(), moved, SystemClockInstance())), "MOD_PLAN_STALE");
}

TEST_F(LoaderPlugin, RefusesWhatThePlanOrInstanceDoNotAllow) {
  struct row {
    std::string name;
    void (*change)(Request&) = nullptr;
    std::string want;
  };
  std::vector<row> rows = {
      {"instance running", [](Request& r) { r.Instance.ProcessState = "RUNNING"; }, "MOD_INSTANCE_NOT_STOPPED"},
      {"engine", [](Request& r) { r.InstalledEngine = "IL2CPP"; }, "MOD_CAPABILITY_UNAVAILABLE"},
      {"arm64 on Windows",
       [](Request& r) {
         r.Instance.OS = "windows";
         r.Instance.Arch = r.ApprovedArch = "arm64";
       },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"architecture not approved", [](Request& r) { r.ApprovedArch = "arm64"; }, "MOD_CAPABILITY_UNAVAILABLE"},
      {"stale revision", [](Request& r) { r.Plan.Command.ExpectedInstanceRevision = domain::NewDecimal(6).value(); },
       "MOD_PLAN_STALE"},
      {"staging not fresh", [](Request& r) { r.Staging.MaxStagedBytes = kMaxLoaderStagedBytes + 1; },
       "MOD_INVALID_INPUT"},
      {"blocked plan", [](Request& r) { r.Plan.Solver.Blocked = true; }, "MOD_INVALID_INPUT"},
      {"501 before entries",
       [](Request& r) {
         r.Plan.Solver.Before.assign(501, installed(kOther, "1", kPluginSHA));
       },
       "MOD_INVALID_INPUT"},
      {"invalid action", [](Request& r) { r.Plan.Command.Action = "REPAIR"; }, "MOD_INVALID_INPUT"},
      {"previous loader not installed", [](Request& r) { r.PreviousLoader = kOther; }, "MOD_PLAN_STALE"},
      {"dependent enabled, loader disabled",
       [](Request& r) { r.Plan.Solver.After[0].Enabled = false; }, "MOD_DEPENDENCY_CONFLICT"},
      {"edge for another loader version",
       [](Request& r) { r.Plan.Solver.Edges[0].VersionID = "5.4.21"; }, "MOD_DEPENDENCY_CONFLICT"},
      {"plugin without an edge", [](Request& r) { r.Plan.Solver.Edges.clear(); }, "MOD_DEPENDENCY_CONFLICT"},
      {"loader build not the pinned one",
       [](Request& r) { r.Plan.Solver.After[0].VersionID = "5.4.23"; r.Plan.Solver.Edges[0].VersionID = "5.4.23"; },
       "MOD_DEPENDENCY_CONFLICT"},
      {"loader artifact not the registered one",
       [](Request& r) { r.Plan.Solver.After[0].Version->JSON = R"({"download_identity":{"artifact_id":"x","sha256":"y"}})"; },
       "MOD_DEPENDENCY_CONFLICT"},
      {"frozen target missing", [](Request& r) { r.Plan.Files.erase(r.Plan.Files.begin()); }, "MOD_PLAN_STALE"},
      {"frozen target twice", [](Request& r) { r.Plan.Files.push_back(r.Plan.Files[0]); }, "MOD_PLAN_STALE"},
      {"frozen layout differs",
       [](Request& r) { r.Plan.Files[2].Mapping = std::string(kFamily).replace(kFamily.find("plugins\""), 7, "plugin2"); },
       "MOD_PLAN_STALE"},
      {"no reserved install target", [](Request& r) { r.Staging.ReservedTargets.clear(); },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"reserved target on a start-up file",
       [](Request& r) { r.Staging.ReservedTargets.push_back({ports::RootInstall, domain::RelativePath("libdoorstop.so")}); },
       "MOD_FILE_CONFLICT"},
      {"both ABIs in the material",
       [](Request& r) {
         r.Family.replace(r.Family.find("\"linux_doorstop_abi\""), 0, R"("windows_doorstop_abi":"UNIFIED_4",)");
       },
       "MOD_INVALID_INPUT"},
  };
  for (const row& r : rows) {
    Request req = firstInstall();
    r.change(req);
    EXPECT_EQ(code(Prepare(Background(), req, SystemClockInstance())), r.want) << r.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "stage"));
}

TEST_F(LoaderPlugin, LoaderReplacementNeedsItsOwnCommand) {
  // Another version of the same loader.
  Request r = pluginUpdate();
  r.Plan.Solver.After[0] = resolved(kLoader, "5.4.22", kLoaderSHA);
  r.Plan.Solver.Before[0] = installed(kLoader, "5.4.21", std::string(64, 'e'));
  r.Plan.Files.push_back(expand(kLoader, "libdoorstop.so", kLoaderLayout));
  r.Plan.Files.push_back(expand(kLoader, "BepInEx/core", kLoaderLayout));
  r.Artifacts.push_back(artifact(kLoader));
  EXPECT_EQ(code(Prepare(Background(), r, SystemClockInstance())), "MOD_DEPENDENCY_CONFLICT");
  r.Plan.Command = {"CHANGE_LOADER", {{kLoader, "5.4.22"}}, r.Plan.Command.ExpectedInstanceRevision,
                    r.Plan.Command.ExpectedGeneration};
  EXPECT_EQ(code(Prepare(Background(), r, SystemClockInstance())), "OK");
  r.Plan.Command.Items.push_back({kPlugin, "1.0"});
  EXPECT_EQ(code(Prepare(Background(), r, SystemClockInstance())), "MOD_DEPENDENCY_CONFLICT");
}

TEST_F(LoaderPlugin, PlanWithoutLoader) {
  Request r = firstInstall();
  r.Loader = "";
  r.Plugins.clear();
  r.Plan.Solver.After.pop_back();
  r.Plan.Solver.After.clear();
  r.Plan.Solver.Edges.clear();
  r.Artifacts.clear();
  auto got = Prepare(Background(), r, SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Content);
  EXPECT_FALSE(got->Startup);
  r.Artifacts = {artifact(kPlugin)};
  EXPECT_EQ(code(Prepare(Background(), r, SystemClockInstance())), "MOD_INVALID_INPUT");

  // Removing the loader while a plugin that required it stays.
  Request removal = pluginUpdate();
  removal.Loader = "";
  removal.Plugins.clear();
  removal.Plan.Solver.After = {resolved(kPlugin, "1.0", kPluginSHA)};
  removal.Plan.Solver.Edges.clear();
  removal.Artifacts.clear();
  EXPECT_EQ(code(Prepare(Background(), removal, SystemClockInstance())), "MOD_DEPENDENCY_CONFLICT");
}

TEST_F(LoaderPlugin, DisabledPreviousDependentStaysRequired) {
  Request r = pluginUpdate();
  r.Plugins.clear();
  r.Plan.Solver.Before[1] = installed(kPlugin, "1.0", kPluginSHA, false);
  r.Plan.Solver.After[1] = resolved(kPlugin, "1.0", kPluginSHA, false);
  r.Plan.Solver.Edges.clear();
  r.Plan.Files.clear();
  r.Artifacts.clear();
  auto got = Prepare(Background(), r, SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->RequiredBy, std::vector<domain::ID>{kPlugin});
  EXPECT_FALSE(got->Content);

  // Both disabled with the edge is accepted too.
  Request off = firstInstall();
  off.Plan.Solver.After[0].Enabled = false;
  off.Plan.Solver.After[1].Enabled = false;
  EXPECT_EQ(code(Prepare(Background(), off, SystemClockInstance())), "OK");
}

// On Windows the staged proxy must be an x86-64 DLL, and the configuration
// beside the executable is rendered for the commit to write.
TEST_F(LoaderPlugin, WindowsStagesAProxyAndRendersItsConfiguration) {
  auto windowsRequest = [&](const std::string& proxy) {
    Request r = firstInstall();
    r.Instance.OS = "windows";
    auto replace = [](std::string& s, const std::string& from, const std::string& to) {
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    };
    replace(r.Family, R"("linux_doorstop_abi":"UNIX_1_5")", R"("windows_doorstop_abi":"UNIFIED_4")");
    replace(r.Family, R"("relative":"libdoorstop.so")", R"("relative":"Game/winhttp.dll")");
    replace(r.Family, R"("relative":"BepInEx/)", R"("relative":"Game/BepInEx/)");
    std::string layout =
        R"({"family":"DIRECTORY_PACKAGE_V1","strip_prefix":null,)"
        R"("mappings":[{"source":"pack/winhttp.dll","target":{"root":"INSTALL","relative":"Game/winhttp.dll"}},)"
        R"({"source":"pack/BepInEx/core","target":{"root":"INSTALL","relative":"Game/BepInEx/core"}}],)"
        R"("allowed_extensions":[".dll"],"runtime_variant":null,"loader":null,"driver":null})";
    r.LoaderLayout = layout;
    r.Plan.Files = {expand(kLoader, "Game/winhttp.dll", layout), expand(kLoader, "Game/BepInEx/core", layout),
                    expand(kPlugin, "Game/BepInEx/plugins", r.Family)};
    loaderZip_ = zipOf("win-" + std::to_string(proxy.size()) + std::to_string(proxy[0x84]) + ".zip",
                       {{"pack/winhttp.dll", proxy}, {"pack/BepInEx/core/BepInEx.Preloader.dll", "MZ"}});
    r.Artifacts = {artifact(kLoader), artifact(kPlugin)};
    r.Staging.ReservedTargets = {{ports::RootInstall, domain::RelativePath("Game/Server.exe")}};
    r.Windows = WindowsRequest{{ports::RootInstall, domain::RelativePath("Game/Server.exe")}, &files_, "", ""};
    return r;
  };
  auto got = Prepare(Background(), windowsRequest(testutil::peImage(128, 0x8664, 0x2022)), SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Windows);
  EXPECT_EQ(got->Windows->Config.Relative.String(), "Game/doorstop_config.ini");
  EXPECT_EQ(got->Windows->configContent(),
            "[General]\r\nenabled=true\r\ntarget_assembly=BepInEx\\core\\BepInEx.Preloader.dll\r\n");
  ASSERT_TRUE(got->Content);
  EXPECT_EQ(got->Content->Files().size(), 3u);
  EXPECT_TRUE(got->Content->Close().ok());

  EXPECT_EQ(code(Prepare(Background(), windowsRequest(testutil::peImage(128, 0x014C, 0x2102, 0x010B)), SystemClockInstance())),
            "MOD_CAPABILITY_UNAVAILABLE");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "stage"));
}

}  // namespace
}  // namespace qb::modmanager::executor::families::loader
