// The batch's activation reader, addActivation and the loader's once-only
// rule, on a frozen set built by hand and files served from memory.
#include <gtest/gtest.h>

#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/families/activation/activation_test_support.h"
#include "modmanager/executor/families/loader/loader_test_material.h"
#include "modmanager/planner/planner_test_plans.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using namespace testutil;
namespace activation = executor::families::activation;

const ManagedPath kTarget{ports::RootConfig, "mods.json"};

// One file in memory, or none (MOD_NOT_FOUND).
class memoryInstance final : public ports::InstanceFiles {
 public:
  std::optional<std::string> content;
  // The path and the limit are ignored and the same text is served for all targets, so when a
  // wrong path or a short limit is refused, the refusal does not come from here.
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ManagedPath&, const Decimal&) override {
    if (!content) return Fail(domain::CodeNotFound.AsError());
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<stringStream>(*content));
  }
  Error Replace(const Context&, const ManagedPath&, ports::Reader&, const Decimal&,
                const std::optional<Digest>&) override {
    return Error::New("read only");
  }
  Error Remove(const Context&, const ManagedPath&, const Digest&) override { return Error::New("read only"); }
};

// SetUp builds a plan with two packages and one target of two fields, and request() answers it
// exactly. Tests change the plan, the file or the request from this matching state, so a failure
// points to what they changed.
class BatchActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    set.document.Command.Action = "INSTALL";
    set.fields[kTarget] = {{"enabled", "BOOLEAN"}, {"name", "STRING"}};
    // Two packages in the result set the bound for owners: three owners are refused by count
    // before they are looked up.
    for (int n : {1, 2}) {
      planner::Resolved r;
      r.Identity = IdentityN(n);
      r.ContentSHA256 = ContentN(n);
      set.after[RefN(n).String()] = r;
    }
    set.stagedBytes = 1 << 20;
    files.content = R"({"enabled":false,"name":"a"})";
  }

  activation::Request request() {
    activation::Request a;
    a.Family = activation::testutil::familyDocument(
        "STRUCTURED_FILE_V1", "JSON", "CONFIG", "mods.json",
        R"([{"field_ref":"enabled","value_type":"BOOLEAN"},{"field_ref":"name","value_type":"STRING"}])");
    a.Target = kTarget;
    a.Owners = {{"enabled", "MOD"}, {"name", "MOD"}};
    a.Values = {{"enabled", true}, {"name", std::string("b")}};
    a.MaxBytes = 65536;
    return a;
  }

  frozenSet set;
  memoryInstance files;
  // Refers to files, so it is declared after it, and a test that resets the content changes what
  // the batch reads.
  readOnlyFiles view{files};
};

TEST_F(BatchActivation, RendersTheFileAgainstTheDigestItRead) {
  Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  // An Error is true when something failed, so ASSERT_FALSE here means success. The owners are
  // given out of order to show below that their order is kept.
  ASSERT_FALSE(batch.PrepareActivation(Background(), request(), {RefN(2), RefN(1)}));
  ASSERT_EQ(batch.files().size(), 1u);
  const preparedFile& f = batch.files()[0];
  EXPECT_EQ(f.target, kTarget);
  EXPECT_TRUE(f.mutable_);
  EXPECT_TRUE(f.strictBefore);
  // The digest of the old text stands both in the file to write and in the record of rendered
  // targets; the first ties the replacement to the bytes it was computed from.
  EXPECT_EQ(f.expected, Digest(sha(*files.content)));
  EXPECT_EQ(batch.configsView().at(kTarget), Digest(sha(*files.content)));
  EXPECT_EQ(f.owners, (std::vector<ID>{RefN(2), RefN(1)}));
  EXPECT_FALSE(verifyPrepared(Background(), f));
  auto body = f.open();
  ASSERT_TRUE(body);
  EXPECT_EQ(*executor::streamtest::readAll(**body), R"({"enabled":true,"name":"b"})");

  // One target renders once per batch.
  EXPECT_EQ(domain::CodeOf(batch.PrepareActivation(Background(), request(), {RefN(1)})), domain::CodeFileConflict);
}

TEST_F(BatchActivation, ValuesMustMatchThePlansFieldsExactly) {
  struct Case {
    const char* name;
    void (*edit)(activation::Request&) = nullptr;
    std::vector<ID> owners;
    domain::ErrorCode want;
  };
  // The first two rows fail on the count, three values or one against two fields; the next two
  // fail on the type. Three owners including RefN(3) give a file conflict while RefN(3) alone
  // gives a dependency conflict, because the count is tested before membership.
  const std::vector<Case> cases = {
      {"one value more", [](activation::Request& r) { r.Values["extra"] = true; }, {RefN(1)}, domain::CodeFileConflict},
      {"one value less", [](activation::Request& r) { r.Values.erase("name"); }, {RefN(1)}, domain::CodeFileConflict},
      {"text for a boolean", [](activation::Request& r) { r.Values["enabled"] = std::string("true"); }, {RefN(1)},
       domain::CodeFileConflict},
      {"list for a text", [](activation::Request& r) { r.Values["name"] = std::vector<std::string>{"b"}; }, {RefN(1)},
       domain::CodeFileConflict},
      {"a target without fields", [](activation::Request& r) { r.Target = {ports::RootConfig, "other.json"}; },
       {RefN(1)}, domain::CodeFileConflict},
      {"no owners outside an uninstall", [](activation::Request&) {}, {}, domain::CodeFileConflict},
      {"more owners than packages", [](activation::Request&) {}, {RefN(1), RefN(2), RefN(3)},
       domain::CodeFileConflict},
      {"an owner outside the result", [](activation::Request&) {}, {RefN(3)}, domain::CodeDependencyConflict},
      {"a repeated owner", [](activation::Request&) {}, {RefN(1), RefN(1)}, domain::CodeDependencyConflict},
  };
  for (const Case& c : cases) {
    // A new batch for each row, because a batch keeps its first failure and complete() would
    // report that one for all later rows.
    Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    activation::Request r = request();
    c.edit(r);
    EXPECT_EQ(domain::CodeOf(batch.PrepareActivation(Background(), r, c.owners)), c.want) << c.name;
    EXPECT_EQ(domain::CodeOf(batch.complete()), c.want) << c.name;
    EXPECT_TRUE(batch.files().empty()) << c.name;
  }
}

TEST_F(BatchActivation, TheReaderServesOneTargetUpToOneMebibyte) {
  Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  // Asked for directly, so the refusals below are not remembered as failures of the batch and can
  // be tried on one reader.
  auto reader = batch.newActivationReader(request());
  ASSERT_TRUE(reader);
  const Decimal mib = *domain::NewDecimal(1048576);
  EXPECT_TRUE((*reader)->Read(Background(), kTarget, mib));
  EXPECT_EQ((*reader)->observed(), Digest(sha(*files.content)));
  struct Case {
    const char* name;
    ManagedPath path;
    Decimal limit;
  };
  // Each row breaks one of the three conditions that are tested before the file is opened; 1048577
  // is refused although the file has only 28 bytes.
  for (const Case& c : {Case{"above 1 MiB", kTarget, *domain::NewDecimal(1048577)},
                        Case{"no maximum", kTarget, Decimal()},
                        Case{"another target", {ports::RootConfig, "other.json"}, mib}}) {
    EXPECT_EQ(domain::CodeOf((*reader)->Read(Background(), c.path, c.limit).error()), domain::CodeFileConflict)
        << c.name;
  }
  // n is 28. A limit of 28 reads up to 29 bytes, finds 28 and passes; a limit of 27 reads 28,
  // which is more than 27, and is a conflict.
  const std::size_t n = files.content->size();
  EXPECT_TRUE((*reader)->Read(Background(), kTarget, *domain::NewDecimal(n)));
  EXPECT_EQ(domain::CodeOf((*reader)->Read(Background(), kTarget, *domain::NewDecimal(n - 1)).error()),
            domain::CodeFileConflict);
  // An absent file is the bare code the families know as absence.
  files.content.reset();
  // The same reader is used again, now over a missing file. It must pass the error on unwrapped,
  // which is what isBareCode checks.
  auto absent = (*reader)->Read(Background(), kTarget, mib);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(executor::families::isBareCode(absent.error(), domain::CodeNotFound));
}

TEST_F(BatchActivation, AnUninstallMayRenderForNobody) {
  set.document.Command.Action = "UNINSTALL";
  // With a file present the read would record a digest, and addActivation could go on to stage a
  // file instead of returning early.
  files.content.reset();
  Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  // Not read, no owners: nothing is written, yet the target counts as rendered.
  ASSERT_FALSE(batch.PrepareActivation(Background(), request(), {}));
  EXPECT_TRUE(batch.files().empty());
  ASSERT_TRUE(batch.configsView().contains(kTarget));
  EXPECT_TRUE(batch.configsView().at(kTarget).empty());
  EXPECT_FALSE(batch.complete());
}

TEST_F(BatchActivation, TheLoaderIsPreparedAtMostOnce) {
  executor::families::loader::Request empty;
  {
    Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    EXPECT_EQ(domain::CodeOf(batch.PrepareLoader(Background(), empty)), domain::CodeCapabilityUnavailable)
        << "the command does not allow a loader";
  }
  set.loaderAllowed = true;
  {
    Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    // This call gets past the permission check and uses up the one attempt before the family
    // refuses the request, so the next call is turned away by the batch itself.
    Error first = batch.PrepareLoader(Background(), empty);
    EXPECT_TRUE(first) << "an empty request fails in the family";
    EXPECT_EQ(domain::CodeOf(batch.PrepareLoader(Background(), empty)), domain::CodeCapabilityUnavailable);
    // The second call's code does not replace the first one, which is still what complete()
    // reports.
    EXPECT_EQ(domain::CodeOf(batch.complete()), domain::CodeOf(first)) << "the first failure is kept";
  }
  set.document.Command.Action = "CHANGE_LOADER";
  // The plan selects RefN(2) as the loader while the request below names RefN(1), so the batch
  // refuses before the family is called.
  set.document.Command.Items = {planner::PlanSelection{RefN(2), "1.0.2", std::nullopt, std::nullopt}};
  {
    Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    executor::families::loader::Request other;
    other.Loader = RefN(1);
    EXPECT_EQ(domain::CodeOf(batch.PrepareLoader(Background(), other)), domain::CodeDependencyConflict);
  }
}

TEST_F(BatchActivation, RuntimeContentStagesItsPackagesAndRendersItsFile) {
  // One text serves twice: in canonical form as the plan's rule for the package and as written in
  // the request. The mapping takes content to Game/Mods, so content/a.pak should land at
  // Game/Mods/a.pak.
  const std::string material =
      R"({"family":"RUNTIME_CONTENT_V1","strip_prefix":null,"mappings":[{"source":"content","target":{"root":"INSTALL",)"
      R"("relative":"Game/Mods"}}],"allowed_extensions":[".pak"],"runtime_variant":"ue4ss-dedicated",)"
      R"("loader":null,"driver":{"driver":"STRUCTURED_FILE_V1","file":{"root":"CONFIG","relative":"mods.json"},)"
      R"("format":"JSON","fields":[{"field_ref":"enabled","value_type":"BOOLEAN"}],)"
      R"("loader_library":null,"target_assembly":null,"trusted_tool_id":null,"consumer_app_id":null}})";
  ::qb::test::TempDir dir;
  auto zip = executor::modarchive::testutil::zipFiles(dir.path(), "rt.zip", {{"content/a.pak", "aaa"}});
  ASSERT_FALSE(zip.empty());
  executor::modarchive::testutil::fileSource source(zip);
  std::ifstream in(zip, std::ios::binary);
  // Hash of the archive file itself, not of its entries; the plan's content digest and the
  // request's artifact digest both carry it.
  const Digest artifact(sha(std::string(std::istreambuf_iterator<char>(in), {})));
  set.after[RefN(1).String()].ContentSHA256 = artifact;
  set.rules[RefN(1).String()] = {
      contentRule{"RUNTIME_CONTENT_V1", {ports::RootInstall, "Game/Mods"}, *signing::CanonicalJSON(material, 1 << 20)}};
  // The material has one field, so the plan must list one as well; the fixture's two would fail
  // the count check.
  set.fields.clear();
  set.fields[kTarget] = {{"enabled", "BOOLEAN"}};
  files.content = R"({"enabled":false})";
  stdfs::create_directory(dir.path() / "stage");
  fs::Dir stage = *fs::Dir::Open((dir.path() / "stage").string());

  auto request = [&] {
    executor::families::runtimecontent::Request r;
    r.InstalledVariant = "whatever the runtime says";
    r.ProtectedPaths = {{ports::RootInstall, "Game/Binaries"}};
    r.Packages = {{IdentityN(1), artifact, {executor::modarchive::FormatZip, &source, source.size(), {}}, {}}};
    r.Activation.Family = material;
    r.Activation.Target = kTarget;
    r.Activation.Owners = {{"enabled", "MOD"}};
    r.Activation.Values = {{"enabled", true}};
    r.Activation.MaxBytes = 65536;
    r.Root = &stage;
    // More than the plan's 1 << 20; PrepareRuntime lowers it to what the batch has left.
    r.MaxStagedBytes = 8 << 20;
    r.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<executor::staging::ReleaseFunc> {
      return executor::staging::ReleaseFunc([] {});
    };
    return r;
  };
  domain::InstanceContext instance;
  instance.RuntimeVariant = "ue4ss-dedicated";
  {
    Batch batch(set, &view, journal::ActualSet{}, instance, SystemClockInstance());
    ASSERT_FALSE(batch.PrepareRuntime(Background(), request(), {RefN(1)}));
    ASSERT_EQ(batch.files().size(), 2u);
    EXPECT_EQ(batch.files()[0].target, (ManagedPath{ports::RootInstall, "Game/Mods/a.pak"}));
    EXPECT_FALSE(batch.files()[0].mutable_);
    EXPECT_EQ(batch.files()[1].target, kTarget);
    EXPECT_TRUE(batch.files()[1].mutable_);
    EXPECT_FALSE(batch.complete()) << "the rule placed a file and the field's file was rendered";
    // The staged bytes are still on disk after complete() and are gone once close() has run.
    EXPECT_FALSE(stdfs::is_empty(dir.path() / "stage"));
    EXPECT_FALSE(batch.close());
    EXPECT_TRUE(stdfs::is_empty(dir.path() / "stage"));
  }
  {
    // The variant is the grant's, never the runtime's.
    instance.RuntimeVariant = "other-variant";
    // The request is unchanged from the passing block; only the context's variant no longer equals
    // the material's ue4ss-dedicated.
    Batch batch(set, &view, journal::ActualSet{}, instance, SystemClockInstance());
    EXPECT_EQ(domain::CodeOf(batch.PrepareRuntime(Background(), request(), {RefN(1)})),
              domain::CodeCapabilityUnavailable);
    instance.RuntimeVariant = "ue4ss-dedicated";
  }
  {
    // Material other than the plan's is stale before anything is read.
    Batch batch(set, &view, journal::ActualSet{}, instance, SystemClockInstance());
    auto r = request();
    r.Activation.Family = activation::testutil::familyDocument("STRUCTURED_FILE_V1", "JSON", "CONFIG", "mods.json",
                                                           R"([{"field_ref":"enabled","value_type":"BOOLEAN"}])");
    EXPECT_EQ(domain::CodeOf(batch.PrepareRuntime(Background(), r, {RefN(1)})), domain::CodePlanStale);
    EXPECT_TRUE(batch.files().empty());
  }
}

// A first install of a Doorstop loader with one plugin, through the batch:
// the loader family sees the frozen plan, never the runtime's copy of it.
TEST_F(BatchActivation, TheLoaderJoinsTheBatchWithItsStartupExtension) {
  namespace loader = executor::families::loader;
  ::qb::test::TempDir dir;
  // Builds an archive and returns its source with the digest of the whole file, the value that
  // later stands in both the plan and the artifact.
  auto zipOf = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    auto zip = executor::modarchive::testutil::zipFiles(dir.path(), name, entries);
    EXPECT_FALSE(zip.empty());
    std::ifstream in(zip, std::ios::binary);
    return std::pair{std::make_unique<executor::modarchive::testutil::fileSource>(zip),
                     Digest(sha(std::string(std::istreambuf_iterator<char>(in), {})))};
  };
  // The entries carry a leading pack/ that is missing in the expected targets: pack/libdoorstop.so
  // ends as libdoorstop.so.
  auto [loaderZip, loaderSHA] =
      zipOf("loader.zip", {{"pack/libdoorstop.so", "ELF"}, {"pack/BepInEx/core/BepInEx.Preloader.dll", "MZ"}});
  auto [pluginZip, pluginSHA] = zipOf("plugin.zip", {{"plugins/Chat.dll", "MZchat"}});
  const ID loaderRef = RefN(1), pluginRef = RefN(2);
  const std::string family = loader::testutil::loaderFamily(loaderSHA.String());
  const std::string& layout = loader::testutil::kLoaderLayout;

  // Drops the fixture's packages and, with the next line, its mods.json fields; this test renders
  // no activation file, so a listed target would stay open.
  set.after.clear();
  set.fields.clear();
  set.loaderAllowed = true;
  // Both lists are optional and must exist before the push_back calls below; loaderPlanView skips
  // an absent list.
  set.document.Solver.After.emplace();
  set.document.Files.emplace();
  // Writes the same package to both places that are read: the document, from which the loader's
  // view is copied, and set.after, which the batch uses for its own lookups.
  auto resolve = [&](const ID& ref, const std::string& version, const Digest& digest, std::string_view identity) {
    planner::Resolved r;
    r.Identity = planner::testutil::Identity(ref.String());
    r.VersionID = version;
    r.ContentSHA256 = digest;
    r.Enabled = true;
    std::string model = planner::testutil::VersionJSON(ref.String(), version);
    // identity is only a switch: its text is not used, and a non-empty value adds the download
    // identity.
    if (!identity.empty()) {
      const std::string none = R"("download_identity":null)";
      // If the version text no longer held this exact member, find would give npos and replace
      // would throw.
      model.replace(model.find(none), none.size(),
                    R"("download_identity":{"source_revision":"1","version_id":")" + version +
                        R"(","artifact_id":"bepinex-linux","content_revision":"r","sha256":")" + digest.String() +
                        R"(","pinning":"IMMUTABLE"})");
    }
    auto parsed = providers::NewModel("ModPackageVersion", model);
    EXPECT_TRUE(parsed) << parsed.error().Message();
    r.Version = *parsed;
    set.document.Solver.After->push_back(r);
    set.after[ref.String()] = r;
  };
  resolve(loaderRef, "5.4.22", loaderSHA, "loader");
  resolve(pluginRef, "1.0", pluginSHA, "");
  set.document.Solver.Edges = {planner::Edge{pluginRef, loaderRef, "bepinex", "5.4.22", true, {}}};
  // Only the plugin is selected; the loader comes in through the edge. That is allowed because
  // only CHANGE_LOADER requires the loader itself to be the selected item.
  set.document.Command.Items = {planner::PlanSelection{pluginRef, "1.0", std::nullopt, std::nullopt}};
  // Keeps the document's file intents and the batch's rules in step: one call adds the same
  // destination to both, with the mapping as written in the first and in canonical form in the
  // second.
  auto expand = [&](const ID& ref, const char* path, const std::string& mapping, const char* ruleFamily) {
    planner::FileIntent f;
    f.Kind = "EXPAND";
    f.Root = ports::RootInstall;
    f.Path = domain::RelativePath(path);
    f.PackageRefs = {ref};
    f.Mapping.text = mapping;
    set.document.Files->push_back(f);
    set.rules[ref.String()].push_back(
        contentRule{ruleFamily, {ports::RootInstall, path}, *signing::CanonicalJSON(mapping, 1 << 20)});
  };
  // The loader has two rules and the plugin one, and complete() at the end needs a file placed
  // under each.
  expand(loaderRef, "libdoorstop.so", layout, "DIRECTORY_PACKAGE_V1");
  expand(loaderRef, "BepInEx/core", layout, "DIRECTORY_PACKAGE_V1");
  expand(pluginRef, "BepInEx/plugins", family, "LOADER_PLUGIN_V1");

  stdfs::create_directory(dir.path() / "stage");
  fs::Dir stage = *fs::Dir::Open((dir.path() / "stage").string());
  domain::InstanceContext instance = signing::testutil::MutableContext();
  instance.OS = "linux";
  set.document.Command.InstanceRevision = instance.InstanceRevision;
  set.document.Command.Generation = instance.ModGeneration;
  Batch batch(set, &view, journal::ActualSet{}, instance, SystemClockInstance());
  loader::Request r;
  r.ApprovedArch = "amd64";
  r.InstalledEngine = "MONO";
  r.Plan.Command.Action = "UNINSTALL";  // the runtime's view is replaced by the frozen plan's
  r.PreviousLoader = pluginRef;         // so is its word on the previous loader
  r.Loader = loaderRef;
  r.Plugins = {pluginRef};
  r.Family = family;
  r.LoaderLayout = layout;
  r.Artifacts = {{loaderRef, loaderSHA, {executor::modarchive::FormatZip, loaderZip.get(), loaderZip->size(), {}}, {}},
                 {pluginRef, pluginSHA, {executor::modarchive::FormatZip, pluginZip.get(), pluginZip->size(), {}}, {}}};
  r.Staging.Root = &stage;
  r.Staging.ReservedTargets = {{ports::RootInstall, "valheim_server.x86_64"}};
  r.Staging.MaxStagedBytes = 1 << 20;
  r.Staging.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<executor::staging::ReleaseFunc> {
    return executor::staging::ReleaseFunc([] {});
  };
  Error prepared = batch.PrepareLoader(Background(), r);
  ASSERT_FALSE(prepared) << prepared.Message();
  std::vector<std::string> targets;
  for (const preparedFile& f : batch.files()) targets.push_back(f.target.Relative.String());
  // The expected order is by path across both packages, with upper case before lower, so the
  // plugin's file stands between the loader's two.
  EXPECT_EQ(targets, (std::vector<std::string>{"BepInEx/core/BepInEx.Preloader.dll", "BepInEx/plugins/Chat.dll",
                                               "libdoorstop.so"}));
  ASSERT_TRUE(batch.loaderView());
  EXPECT_EQ(batch.loaderView()->PackageRef, loaderRef);
  EXPECT_EQ(batch.loaderView()->Extension.LoaderLibrary, (ManagedPath{ports::RootInstall, "libdoorstop.so"}));
  EXPECT_FALSE(batch.complete()) << "every rule placed a file and the loader was prepared";
  EXPECT_FALSE(batch.close());
  EXPECT_TRUE(stdfs::is_empty(dir.path() / "stage"));
}

TEST_F(BatchActivation, WithoutTheInstanceViewReadsRefuse) {
  // The null view is accepted here and fails only when the family reads through the reader, whose
  // code comes back unchanged.
  Batch batch(set, nullptr, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  EXPECT_EQ(domain::CodeOf(batch.PrepareActivation(Background(), request(), {RefN(1)})),
            domain::CodeCapabilityUnavailable);
}

}  // namespace
}  // namespace qb::modmanager::commit
