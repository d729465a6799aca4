/*
 * Runs directory::Prepare on real zip archives in a temporary directory and inspects both the
 * result and what is left on disk. The fixture builds archives, packages and requests, and its
 * Reserve callback counts reservations and releases. Together with the number of entries below the
 * staging root, those counters show whether a refused request ever reached staging and whether a
 * closed or failed one gave everything back. The tests cover mapping, dependents, request limits
 * and archives with unacceptable entries.
 */
#include "modmanager/executor/families/directory/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::directory {
namespace {

const domain::ID kSource = "01890a5d-ac96-774b-bcce-b302099a8059";

// Builds a 36-character UUID, so the buffer needs 37 bytes with the terminator. Zero padding makes
// the byte order follow the number: ref(2) sorts before ref(3).
domain::ID ref(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-%012x", n);
  return domain::ID(buf);
}

// The prefix and the extensions are pasted in as raw JSON, which is why the default prefix carries
// its own quotes. Passing "7" therefore yields a number and breaks the schema.
std::string material(const std::string& family = "DIRECTORY_PACKAGE_V1", const std::string& prefix = R"("package")",
                     const std::string& extensions = R"([".dll", ".cfg"])") {
  return R"({"family": ")" + family + R"(", "strip_prefix": )" + prefix +
         R"(, "mappings": [{"source": "plugins", "target": {"root": "INSTALL", "relative": "BepInEx/plugins"}}],)"
         R"( "allowed_extensions": )" + extensions +
         R"(, "runtime_variant": null, "loader": null, "driver": null, "exact_files": ["README.md"]})";
}

// A valid material of the runtime content family.
const std::string kRuntimeMaterial =
    R"({"family":"RUNTIME_CONTENT_V1","strip_prefix":null,"mappings":[{"source":"content","target":{"root":"INSTALL",)"
    R"("relative":"Game/Content/Paks/Mods"}}],"allowed_extensions":[".pak"],"runtime_variant":"ue4ss-dedicated",)"
    R"("loader":null,"driver":{"driver":"STRUCTURED_FILE_V1","file":{"root":"CONFIG","relative":"Mods/mods.json"},)"
    R"("format":"JSON","fields":[{"field_ref":"enabled","value_type":"BOOLEAN"}],)"
    R"("loader_library":null,"target_assembly":null,"trusted_tool_id":null,"consumer_app_id":null}})";

// Each test gets its own temporary directory, sources and counters, so counts start at zero.
class Directory : public ::testing::Test {
 protected:
  // The staging root is a directory of its own, apart from the archives, so that stageDirs counts
  // nothing but staged output.
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "stage");
    root_ = *fs::Dir::Open((dir_.path() / "stage").string());
  }

  // The fixture keeps ownership and hands out a raw pointer. It stays valid when sources_ grows,
  // because the vector moves the unique_ptr and not the source itself.
  modarchive::testutil::fileSource* zipOf(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
    auto zip = modarchive::testutil::zipFiles(dir_.path(), name, files);
    EXPECT_FALSE(zip.empty());
    sources_.push_back(std::make_unique<modarchive::testutil::fileSource>(zip));
    return sources_.back().get();
  }

  // The input borrows src, which must outlive the package; sources from zipOf live as long as the
  // fixture.
  Package package(int n, modarchive::testutil::fileSource* src, std::string family = material()) {
    Package p;
    p.Owner = {ref(n), kSource, "valheim", "pkg-" + std::to_string(n), std::nullopt};
    p.ArtifactDigest = domain::Digest(std::string(64, 'a'));
    p.Input = {modarchive::FormatZip, src, src->size(), {}};
    p.Family = std::move(family);
    return p;
  }

  // Root points at the fixture's own handle and Reserve captures the fixture, so a request must
  // not outlive the test.
  Request request(std::vector<Package> packages) {
    Request r;
    r.Root = &root_;
    r.Packages = std::move(packages);
    r.MaxStagedBytes = 1 << 20;
    // Each successful reservation returns a function that counts its release, so equal counters
    // mean nothing stays reserved.
    r.Reserve = [this](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      ++reserved_;
      return staging::ReleaseFunc([this] { ++released_; });
    };
    return r;
  }

  // Counts the direct entries below the staging root without looking inside them; zero means
  // nothing was left behind.
  std::size_t stageDirs() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path() / "stage")) ++n;
    return n;
  }

  qb::test::TempDir dir_;
  fs::Dir root_;
  std::vector<std::unique_ptr<modarchive::testutil::fileSource>> sources_;
  int reserved_ = 0;
  int released_ = 0;
};

TEST_F(Directory, StagesEveryPackageIntoOneStageDirectory) {
  // README.md lies outside the mapped "plugins" directory, so two files are expected from the
  // three entries.
  auto* a = zipOf("a.zip", {{"package/plugins/A.dll", "aaa"}, {"package/README.md", "not mapped"}});
  auto* b = zipOf("b.zip", {{"package/plugins/sub/b.cfg", "bbbb"}});
  Package pa = package(1, a);
  // Given in reverse order, so that the check further down proves the sorting.
  pa.RequiredBy = {ref(3), ref(2)};
  auto got = Prepare(Background(), request({pa, package(2, b)}), SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  auto files = got->Files();
  ASSERT_EQ(files.size(), 2u);
  // The strip prefix "package" is removed, then "plugins" is mapped to "BepInEx/plugins"; the
  // directory "sub" in the second file is kept.
  EXPECT_EQ(files[0].Target.Relative.String(), "BepInEx/plugins/A.dll");
  EXPECT_EQ(files[0].Owner.PackageRef, ref(1));
  EXPECT_EQ(files[1].Target.Relative.String(), "BepInEx/plugins/sub/b.cfg");
  EXPECT_EQ(files[1].Size, 4);
  auto body = got->Open(1);
  ASSERT_TRUE(body);
  // The buffer matches the 4 bytes of "bbbb", so the one read below is expected to fill it.
  std::string text(4, '\0');
  ASSERT_TRUE((*body)->Read(std::as_writable_bytes(std::span(text))));
  EXPECT_EQ(text, "bbbb");
  EXPECT_FALSE((*body)->Close());

  // Dependents come sorted, as copies; unknown packages have none.
  std::vector<domain::ID> deps = got->RequiredBy(ref(1));
  EXPECT_EQ(deps, (std::vector<domain::ID>{ref(2), ref(3)}));
  // Clearing the returned vector must not change what the next call reports.
  deps.clear();
  EXPECT_EQ(got->RequiredBy(ref(1)).size(), 2u);
  EXPECT_TRUE(got->RequiredBy(ref(2)).empty());
  // ref(9) was never in the request, and it gets the same empty answer as a package without
  // dependents.
  EXPECT_TRUE(got->RequiredBy(ref(9)).empty());

  EXPECT_EQ(stageDirs(), 1u);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the close succeeded.
  EXPECT_FALSE(got->Close());
  EXPECT_EQ(stageDirs(), 0u);
  // Both packages share a single reservation, and it is released once.
  EXPECT_EQ(reserved_, 1);
  EXPECT_EQ(released_, 1);
}

// With the prefix gone, "plugins/a.dll" matches the mapping directly. The other entry now begins
// with "package", which no mapping covers, so it is left out.
TEST_F(Directory, AnEmptyStripPrefixOverrideTakesFilesFromTheArchiveRoot) {
  auto* a = zipOf("a.zip", {{"plugins/a.dll", "root level"}, {"package/plugins/b.dll", "below the prefix"}});
  Package p = package(1, a);
  p.StripPrefix = domain::RelativePath("");
  auto got = Prepare(Background(), request({p}), SystemClockInstance());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Files().size(), 1u);
  EXPECT_EQ(got->Files()[0].Target.Relative.String(), "BepInEx/plugins/a.dll");
  // Source is the path inside the archive, whereas Target is the path in the install.
  EXPECT_EQ(got->Files()[0].Source.String(), "plugins/a.dll");
}

TEST_F(Directory, DependentsAreBoundedOverTheWholeRequest) {
  auto* a = zipOf("a.zip", {{"package/plugins/a.dll", "a"}});
  auto* b = zipOf("b.zip", {{"package/plugins/b.dll", "b"}});
  // Numbers start at 1000, clear of the package references 1 and 2, so no package depends on
  // itself.
  auto dependents = [](int from, int count) {
    std::vector<domain::ID> out;
    for (int i = 0; i < count; ++i) out.push_back(ref(1000 + from + i));
    return out;
  };
  Package pa = package(1, a), pb = package(2, b);
  // Two lists of 1250 reach kMaxDependents exactly, which must still pass.
  pa.RequiredBy = dependents(0, 1250);
  pb.RequiredBy = dependents(5000, 1250);
  auto fits = Prepare(Background(), request({pa, pb}), SystemClockInstance());
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_FALSE(fits->Close());
  // The added reference is a new one, so the request fails for its total of 2501 and not for a
  // repeat.
  pb.RequiredBy.push_back(ref(99999));
  auto over = Prepare(Background(), request({pa, pb}), SystemClockInstance());
  ASSERT_FALSE(over);
  EXPECT_EQ(domain::CodeOf(over.error()), domain::CodeInvalidInput);
  // Only the request that fit made a reservation; the refused one stopped before staging.
  EXPECT_EQ(reserved_, 1);
}

TEST_F(Directory, RefusesBadRequestsBeforeStagingAnything) {
  auto* a = zipOf("a.zip", {{"package/plugins/a.dll", "a"}});
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing and use only names at
    // namespace scope.
    void (*edit)(Request&) = nullptr;
    domain::ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"no packages", [](Request& r) { r.Packages.clear(); }, domain::CodeInvalidInput},
      {"budget over 8 GiB", [](Request& r) { r.MaxStagedBytes = kMaxStagedBytes + 1; }, domain::CodeInvalidInput},
      {"self dependent", [](Request& r) { r.Packages[0].RequiredBy = {ref(1)}; }, domain::CodeInvalidInput},
      {"repeated dependent", [](Request& r) { r.Packages[0].RequiredBy = {ref(2), ref(2)}; },
       domain::CodeInvalidInput},
      {"invalid dependent", [](Request& r) { r.Packages[0].RequiredBy = {domain::ID("nope")}; },
       domain::CodeInvalidInput},
      {"bad strip prefix", [](Request& r) { r.Packages[0].StripPrefix = domain::RelativePath("../up"); },
       domain::CodeInvalidInput},
      {"runtime content material", [](Request& r) { r.Packages[0].Family = kRuntimeMaterial; },
       domain::CodeCapabilityUnavailable},
      {"material failing its schema", [](Request& r) { r.Packages[0].Family = material("DIRECTORY_PACKAGE_V1", "7"); },
       domain::CodeInvalidInput},
      {"not JSON", [](Request& r) { r.Packages[0].Family = "{"; }, domain::CodeInvalidInput},
      {"one package twice", [](Request& r) { r.Packages.push_back(r.Packages[0]); }, domain::CodeFileConflict},
  };
  // Each case edits a fresh, valid request, so the edit alone accounts for the error.
  for (const Case& c : cases) {
    Request r = request({package(1, a)});
    c.edit(r);
    auto got = Prepare(Background(), r, SystemClockInstance());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(domain::CodeOf(got.error()), c.want) << c.name << ": " << got.error().Message();
  }
  // Checked after the whole table: no case may have reached the Reserve callback or created a
  // directory.
  EXPECT_EQ(reserved_, 0);
  EXPECT_EQ(stageDirs(), 0u);
}

TEST_F(Directory, HostileArchivesAreRefusedAndLeaveNothingStaged) {
  // Python's zipfile allows full control over entry names and attributes. The first archive holds
  // an ordinary file followed by a name that climbs above the archive root; the second stores an
  // entry whose Unix mode bits mark it as a symbolic link.
  auto [rc, out] = qb::test::RunCommand(
      "cd " + dir_.path().string() +
      " && python3 -c \"import zipfile\n"
      "with zipfile.ZipFile('slip.zip','w') as z:\n"
      "  z.writestr('package/plugins/ok.dll', b'a'); z.writestr('package/plugins/../../../evil.dll', b'b')\n"
      "i = zipfile.ZipInfo('package/plugins/link.dll'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
      "with zipfile.ZipFile('link.zip','w') as z:\n"
      "  z.writestr(i, b'/etc/passwd')\n\"");
  ASSERT_EQ(rc, 0) << out;
  for (const char* name : {"slip.zip", "link.zip"}) {
    sources_.push_back(std::make_unique<modarchive::testutil::fileSource>(dir_.path() / name));
    auto got = Prepare(Background(), request({package(1, sources_.back().get())}), SystemClockInstance());
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(domain::CodeOf(got.error()), domain::CodeFileConflict) << name << ": " << got.error().Message();
    // For slip.zip this also covers the ordinary entry, which must not remain once its neighbour
    // is refused.
    EXPECT_EQ(stageDirs(), 0u) << name;
  }
  // Compares the counters with each other instead of a fixed number, so it holds whether the
  // refusal comes before or after the reservation.
  EXPECT_EQ(released_, reserved_);
}

}  // namespace
}  // namespace qb::modmanager::executor::families::directory
