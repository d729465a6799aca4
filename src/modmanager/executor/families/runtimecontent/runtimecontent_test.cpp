/*
 * Runs Prepare end to end over real zip files in a temporary folder, with the activation file kept
 * in memory. The fixture builds one request that passes, and the tests add packages to it or spoil
 * one part of it. Refusals are compared by error code, and the counters for file reads and space
 * reservations show how far a refused call got. A folder named stage serves as the staging root,
 * so what is left behind can be looked up on disk.
 */
#include "modmanager/executor/families/runtimecontent/runtimecontent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/families/activation/activation_test_support.h"
#include "modmanager/integration/integration.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::runtimecontent {
namespace {

using activation::testutil::code;
using activation::testutil::errOf;

const domain::ID kRefA = "01890a5d-ac96-774b-bcce-b302099a8057";
const domain::ID kRefB = "01890a5d-ac96-774b-bcce-b302099a8058";
const domain::ID kSource = "01890a5d-ac96-774b-bcce-b302099a8059";

// Builds the family document shared by layout and activation. The defaults are valid, and each
// argument replaces one part. file and extensions are pasted in as raw JSON, so they must bring
// their own braces, brackets and quotes, while family and target are plain text placed between
// quotes.
std::string material(std::string family = "RUNTIME_CONTENT_V1", std::string target = "Game/Content/Paks/Mods",
                     std::string file = R"({"root":"CONFIG","relative":"Mods/mods.json"})",
                     std::string extensions = R"([".pak"])") {
  return R"({"family":")" + family + R"(","strip_prefix":null,"mappings":[{"source":"content","target":{"root":"INSTALL","relative":")" +
         target + R"("}}],"allowed_extensions":)" + extensions +
         R"(,"runtime_variant":"ue4ss-dedicated","loader":null,"driver":{"driver":"STRUCTURED_FILE_V1","file":)" + file +
         R"(,"format":"JSON","fields":[{"field_ref":"enabled","value_type":"BOOLEAN"}],)"
         R"("loader_library":null,"target_assembly":null,"trusted_tool_id":null,"consumer_app_id":null}})";
}

class RuntimeContent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before it is opened as the staging root.
    std::filesystem::create_directory(dir_.path() / "stage");
    root_ = *fs::Dir::Open((dir_.path() / "stage").string());
  }

  std::shared_ptr<modarchive::testutil::fileSource> zipOf(const std::string& name,
                                                   const std::vector<std::pair<std::string, std::string>>& files) {
    auto zip = modarchive::testutil::zipFiles(dir_.path(), name, files);
    EXPECT_FALSE(zip.empty());
    auto f = std::make_shared<modarchive::testutil::fileSource>(zip);
    // The fixture keeps a share of each source because package() stores only a raw pointer, which
    // must stay valid until Prepare has read the archive.
    sources_.push_back(f);
    return f;
  }

  Package package(const domain::ID& ref, const std::shared_ptr<modarchive::testutil::fileSource>& src) {
    // The digest is well-formed text, not the hash of the zip, so these tests say nothing about a
    // digest mismatch. The reference doubles as the version text, which makes packages with
    // different references differ there too.
    return {{ref, kSource, "palworld-ue4ss", ref.String(), std::nullopt}, std::string(64, 'a'),
            {modarchive::FormatZip, src.get(), src->size(), {}}, {}};
  }

  // The variant, the field name and the target agree with the default material. A test that moves
  // the activation file must pass both a document and a target, since the two are set separately.
  Request request(std::string doc = material(),
                  ports::ManagedPath target = {ports::RootConfig, domain::RelativePath("Mods/mods.json")}) {
    Request r;
    r.InstalledVariant = "ue4ss-dedicated";
    r.ProtectedPaths = {{ports::RootInstall, domain::RelativePath("Game/Binaries")}};
    r.Activation.Family = std::move(doc);
    r.Activation.Target = std::move(target);
    r.Activation.Owners = {{"enabled", "MOD"}};
    r.Activation.Values = {{"enabled", true}};
    // The request points at the fixture's own file store and root, so it must not outlive the
    // fixture.
    r.Activation.Files = &files_;
    r.Activation.MaxBytes = 65536;
    r.Root = &root_;
    r.MaxStagedBytes = 1 << 20;
    // Grants every reservation and counts it; the release does nothing.
    r.Reserve = [this](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      ++reserved_;
      return staging::ReleaseFunc([] {});
    };
    return r;
  }

  // Declared first and so destroyed last, after the open root and the zip sources that live inside
  // it.
  qb::test::TempDir dir_;
  fs::Dir root_;
  activation::testutil::memoryFiles files_;
  std::vector<std::shared_ptr<modarchive::testutil::fileSource>> sources_;
  int reserved_ = 0;
};

// Guards the other tests: were the default material invalid, the refusals below could come from
// that and not from the change under test.
TEST_F(RuntimeContent, MaterialIsAValidFamily) {
  auto doc = integration::Validate("family", material());
  EXPECT_TRUE(doc) << doc.error().Message();
}

TEST_F(RuntimeContent, StagesPackagesAndPreparesTheActivation) {
  auto a = zipOf("a.zip", {{"content/a.pak", "aaa"}});
  auto b = zipOf("b.zip", {{"content/sub/b.pak", "bbbb"}});
  Request r = request();
  r.Packages = {package(kRefA, a), package(kRefB, b)};
  auto got = Prepare(Background(), r, SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Content);
  auto staged = got->Content->Files();
  ASSERT_EQ(staged.size(), 2u);
  // The mapping replaces the leading "content" and keeps the rest: content/sub/b.pak lands at
  // Game/Content/Paks/Mods/sub/b.pak.
  EXPECT_EQ(staged[0].Target.Relative.String(), "Game/Content/Paks/Mods/a.pak");
  EXPECT_EQ(staged[1].Target.Relative.String(), "Game/Content/Paks/Mods/sub/b.pak");
  ASSERT_TRUE(got->Activation);
  EXPECT_EQ(got->Activation->content(), R"({"enabled":true})");
  // The staged content is closed by hand so that a failing Close is noticed.
  EXPECT_TRUE(got->Content->Close().ok());
}

TEST_F(RuntimeContent, WithoutPackagesOnlyTheActivation) {
  auto got = Prepare(Background(), request(), SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Content);
  EXPECT_TRUE(got->Activation);
  // No reservation was asked for, so staging was never entered.
  EXPECT_EQ(reserved_, 0);
  // Already enabled: no intent either.
  files_.content = R"({"enabled":true})";
  auto same = Prepare(Background(), request(), SystemClockInstance());
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Activation);
}

TEST_F(RuntimeContent, RefusesMaterialAndPathsBeforeStaging) {
  struct row {
    std::string name;
    // A plain function pointer is enough because the changes capture nothing.
    void (*change)(Request&) = nullptr;
    std::string want;
  };
  // Path conflicts are tried in both directions. Protecting Game/Content covers the default
  // mapping Game/Content/Paks/Mods from above, while mapping to Game would cover the protected
  // Game/Binaries. The two letter case rows differ on purpose: a variant must match exactly, but
  // paths that differ only in case still collide.
  std::vector<row> rows = {
      {"variant in another letter case", [](Request& r) { r.InstalledVariant = "UE4SS-dedicated"; },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"no installed variant", [](Request& r) { r.InstalledVariant = ""; }, "MOD_CAPABILITY_UNAVAILABLE"},
      {"protected paths only under CONFIG",
       [](Request& r) { r.ProtectedPaths = {{ports::RootConfig, domain::RelativePath("Saved")}}; },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"protected path under TEMPORARY",
       [](Request& r) { r.ProtectedPaths.push_back({ports::RootTemporary, domain::RelativePath("x")}); },
       "MOD_INVALID_INPUT"},
      {"mapping beside a protected parent",
       [](Request& r) { r.ProtectedPaths = {{ports::RootInstall, domain::RelativePath("Game/Content")}}; },
       "MOD_FILE_CONFLICT"},
      {"mapping above a protected path",
       [](Request& r) { r.Activation.Family = material("RUNTIME_CONTENT_V1", "Game"); }, "MOD_FILE_CONFLICT"},
      {"activation file protected in another letter case",
       [](Request& r) { r.ProtectedPaths.push_back({ports::RootConfig, domain::RelativePath("mods/MODS.json")}); },
       "MOD_FILE_CONFLICT"},
      {"directory family", [](Request& r) { r.Activation.Family = material("DIRECTORY_PACKAGE_V1"); },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"not JSON", [](Request& r) { r.Activation.Family = "{"; }, "MOD_INVALID_INPUT"},
      {"budget over 8 GiB", [](Request& r) { r.MaxStagedBytes = kMaxStagedBytes + 1; }, "MOD_INVALID_INPUT"},
      {"501 packages", [](Request& r) { r.Packages.resize(501); }, "MOD_INVALID_INPUT"},
      {"invalid owner", [](Request& r) { r.Packages.resize(1); }, "MOD_INVALID_INPUT"},
  };
  for (const row& r : rows) {
    // Each row starts from a fresh request, so one change cannot carry over into the next.
    Request req = request();
    r.change(req);
    EXPECT_EQ(code(errOf(Prepare(Background(), req, SystemClockInstance()))), r.want) << r.name;
  }
  // Neither the activation file was read nor space reserved in any row, so every refusal came
  // before the actual work.
  EXPECT_EQ(files_.reads, 0);
  EXPECT_EQ(reserved_, 0);
}

TEST_F(RuntimeContent, PackagesMayNotTakeTheActivationFile) {
  auto a = zipOf("a.zip", {{"content/a.pak", "aaa"}});
  Request twice = request();
  // The same reference twice is refused before either archive is staged.
  twice.Packages = {package(kRefA, a), package(kRefA, a)};
  EXPECT_EQ(code(errOf(Prepare(Background(), twice, SystemClockInstance()))), "MOD_FILE_CONFLICT");

  auto onto = zipOf("onto.zip", {{"content/mods.json", "{}"}});
  // The activation file lies inside the mapped folder, which the protection check permits, so the
  // conflict arises only when content/mods.json maps onto that same path. The .json extension is
  // allowed here so that the file is not turned away for its type first.
  Request r = request(material("RUNTIME_CONTENT_V1", "Game/Content/Paks/Mods",
                               R"({"root":"INSTALL","relative":"Game/Content/Paks/Mods/mods.json"})", R"([".json"])"),
                      {ports::RootInstall, domain::RelativePath("Game/Content/Paks/Mods/mods.json")});
  r.Packages = {package(kRefA, onto)};
  EXPECT_EQ(code(errOf(Prepare(Background(), r, SystemClockInstance()))), "MOD_FILE_CONFLICT");
  // Checked after both refusals: the second one happens during staging, and it too must leave no
  // files behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "stage"));
}

}  // namespace
}  // namespace qb::modmanager::executor::families::runtimecontent
