// Directory packages and activation files through the real executor: a
// signed plan whose package is a real zip archive, staged by the directory
// family and rendered by the activation family, committed into a temporary
// install tree; a failure while writing rolls every file back; hostile or
// foreign archives never reach the install.
#include <gtest/gtest.h>

#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/executor/families/activation/activation_test_support.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using namespace testutil;
namespace st = signing::testutil;
namespace directory = executor::families::directory;
namespace activation = executor::families::activation;

// Maps the archive's package/plugins tree to INSTALL mods/pkg-1: package/plugins/sub/b.dll loses
// the "package" prefix and lands at mods/pkg-1/sub/b.dll. package/README.txt lies outside
// "plugins", so it is never staged. The same text goes into the signed plan in canonical form and
// into each request as written here.
const std::string kDirectoryMaterial =
    R"({"family": "DIRECTORY_PACKAGE_V1", "strip_prefix": "package",)"
    R"( "mappings": [{"source": "plugins", "target": {"root": "INSTALL", "relative": "mods/pkg-1"}}],)"
    R"( "allowed_extensions": [".dll"], "runtime_variant": null, "loader": null, "driver": null})";

const std::string kActivationMaterial = activation::testutil::familyDocument(
    "STRUCTURED_FILE_V1", "JSON", "CONFIG", "mods.json", R"([{"field_ref":"enabled","value_type":"BOOLEAN"}])");

const ManagedPath kConfig{ports::RootConfig, "mods.json"};

// Each test gets a fresh tree with a signed plan and an executor whose Prepare hook runs the
// directory family first and the activation family second. A test that changes the plan after
// SetUp has to call sign() again before Apply.
class DirectoryCommit : public ::testing::Test, public CommitRig {
 protected:
  // The order matters: useArchive writes the artifact digest into the plan, the edits below fill
  // in the rest, and sign() comes after all of them so that the signature covers them.
  void SetUp() override {
    open(tree.path());
    stdfs::create_directory(tree.path() / "stage");
    stage = *fs::Dir::Open((tree.path() / "stage").string());
    useArchive(executor::modarchive::testutil::zipFiles(tree.path(), "pkg.zip",
                                       {{"package/plugins/a.dll", "alpha"}, {"package/plugins/sub/b.dll", "beta!"},
                                        {"package/README.txt", "not mapped"}}));

    auth.Plan.Grant.Context.ModGeneration = st::Dec(0);
    fixture.doc.Command.Generation = st::Dec(0);
    fixture.doc.Command.InstanceRevision = st::Dec(4);
    fixture.doc.Budget.InstalledBytes = st::Dec(1 << 20);
    fixture.doc.Budget.BackupBytes = st::Dec(1 << 20);
    fixture.doc.Budget.RequiredFreeBytes = st::Dec(4 << 20);
    // The plan holds the canonical form while directoryRequest passes the raw text; the two still
    // match because the batch does not compare spacing or key order.
    fixture.doc.Files->back().Mapping.text = *signing::CanonicalJSON(kDirectoryMaterial, 1 << 20);
    planner::FieldIntent field;
    field.Root = ports::RootConfig;
    field.Path = domain::RelativePath("mods.json");
    field.FieldRef = "enabled";
    field.ValueType = "BOOLEAN";
    field.Packages = {fixture.doc.After->back()};
    // Digest of the config file as it must be before the commit. The tests that call Apply
    // therefore write exactly these bytes with putConfig first.
    field.ExpectedSHA256 = Digest(sha(R"({"enabled":false})"));
    fixture.doc.Fields->push_back(field);
    fixture.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
    fixture.payload().RequiredDrivers = {"STRUCTURED_FILE_V1"};
    fixture.payload().ExpectedGeneration = 0;
    fixture.req.Principal.AccountID = auth.Scope.AccountID;
    fixture.req.ProtocolMinor = 32;
    fixture.req.Features.Management = true;
    fixture.req.Features.Families = {"DIRECTORY_PACKAGE_V1"};
    fixture.req.Features.Drivers = {"STRUCTURED_FILE_V1"};
    sign();

    access.grant = ports::AccessGrant{auth.Plan.Grant.Context, auth.Plan.Grant.AuthorizationRevision};
    wireSigned(access, locker, storage, verifier, st::kPlanNow);
    // Runs inside Apply. A failure of either family returns before prepared is set, so prepared is
    // true only once both have handed their files to the batch.
    exec.Prepare = [this](const Context& ctx, const Preparation&, Batch& batch) -> Error {
      QB_CHECK(batch.PrepareDirectory(ctx, directoryRequest()));
      activation::Request a;
      a.Family = kActivationMaterial;
      a.Target = kConfig;
      a.Owners = {{"enabled", "MOD"}};
      a.Values = {{"enabled", true}};
      a.MaxBytes = 65536;
      QB_CHECK(batch.PrepareActivation(ctx, a, {RefN(1)}));
      prepared = true;
      return {};
    };
  }

  // The package of the current archive, as the release runtime hands it over.
  directory::Request directoryRequest() {
    // The request borrows the stage directory and the archive reader by pointer; both belong to
    // the fixture, which outlives every request made here.
    directory::Request r;
    r.Root = &stage;
    directory::Package p;
    p.Owner = IdentityN(1);
    p.ArtifactDigest = artifactDigest;
    p.Input = {executor::modarchive::FormatZip, source.get(), source->size(), {}};
    p.Family = kDirectoryMaterial;
    r.Packages = {p};
    // More than the plan's budget needs; PrepareDirectory lowers it to the bytes the batch has
    // left when that is less.
    r.MaxStagedBytes = 8 << 20;
    // Grants every reservation and has nothing to release, so space accounting cannot decide a
    // test's outcome.
    r.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<executor::staging::ReleaseFunc> {
      return executor::staging::ReleaseFunc([] {});
    };
    return r;
  }

  // Makes zip the current archive and puts the digest of its real bytes into the plan, which makes
  // any earlier signature outdated. The ASSERT leaves only this helper, not the test that called
  // it.
  void useArchive(const stdfs::path& zip) {
    ASSERT_FALSE(zip.empty());
    source = std::make_unique<executor::modarchive::testutil::fileSource>(zip);
    artifactDigest = Digest(sha(::qb::test::ReadFile(zip)));
    fixture.doc.Solver.After->back().ContentSHA256 = artifactDigest;
  }
  void sign() { SignPlan(fixture, auth); }

  void putConfig(const std::string& content) {
    stringStream in(content);
    ASSERT_FALSE(files->Replace(Background(), kConfig, in, dec(content.size()), std::nullopt));
  }
  // Digests of all files under install and config, keyed like "install/mods/pkg-1/a.dll". The
  // journal and stage directories are not included, so the tests check those separately.
  std::map<std::string, std::string> everything() {
    std::map<std::string, std::string> out;
    for (const char* root : {"install", "config"}) {
      for (const auto& [path, digest] : treeDigest(tree.path() / root)) out[std::string(root) + "/" + path] = digest;
    }
    return out;
  }

  ::qb::test::TempDir tree;
  // Declared after tree, as is source, so both are destroyed before the temporary directory that
  // holds their files.
  fs::Dir stage;
  std::unique_ptr<executor::modarchive::testutil::fileSource> source;
  Digest artifactDigest;
  bool prepared = false;
  PlanFixture fixture;
  signing::PlanAuthorization auth = st::authorization();
  fakeAccess access;
  // Has to follow auth, because members are initialized in declaration order and this one reads
  // auth.Scope.InstanceID.
  rigLocker locker{*this, auth.Scope.InstanceID};
  rigStorage storage{*this};
  // The verifier's clock stands still at kPlanNow, inside the key's validity period, so results do
  // not depend on the day the tests run.
  signing::Verifier verifier = signing::NewVerifier(
      st::TrustFor(st::Key(), st::At("2026-01-01T00:00:00Z"), st::At("2027-01-01T00:00:00Z"), 1, 4),
      [] { return st::kPlanNow; });
};

TEST_F(DirectoryCommit, StagesTheArchiveAndRendersTheActivationIntoTheInstall) {
  put("keep/user.txt", "the user's own file");
  putConfig(R"({"enabled":false})");
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  // Compared as a whole map, so an extra file such as the unmapped README would fail the test just
  // as a missing one would.
  const std::map<std::string, std::string> want = {{"install/keep/user.txt", sha("the user's own file")},
                                                   {"install/mods/pkg-1/a.dll", sha("alpha")},
                                                   {"install/mods/pkg-1/sub/b.dll", sha("beta!")},
                                                   {"config/mods.json", sha(R"({"enabled":true})")}};
  EXPECT_EQ(everything(), want);
  // The committed state owns the staged files immutably and the rendered
  // file mutably; staging and before-images are gone.
  ASSERT_TRUE(receipt->Body.Actual);
  std::map<std::string, bool> owned;
  for (const journal::OwnedFile& f : receipt->Body.Actual->Files) {
    owned[f.Root + "/" + f.RelativePath.String()] = f.Mutable;
    EXPECT_EQ(f.Owners, std::vector<ID>{RefN(1)});
  }
  EXPECT_EQ(owned, (std::map<std::string, bool>{
                       {"CONFIG/mods.json", true}, {"INSTALL/mods/pkg-1/a.dll", false}, {"INSTALL/mods/pkg-1/sub/b.dll", false}}));
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage"));
}

TEST_F(DirectoryCommit, AFailureWhileWritingRestoresEveryFile) {
  put("keep/user.txt", "the user's own file");
  putConfig(R"({"enabled":false})");
  const auto before = everything();
  // Once COMMITTING is recorded, the staged copy of the last file is
  // changed under the executor: its write must fail the digest check.
  int afterPrepare = 0;
  bool tampered = false;
  std::map<std::string, std::string> images;
  exec.OnReceiptRecorded = [&] {
    // Receipts recorded before preparation finished are not counted, since the first condition
    // returns before the increment. Testing for exactly 2 makes the hook act once and ignore the
    // receipts that follow.
    if (!prepared || ++afterPrepare != 2) return;
    // Copied now because the journal directory is empty again by the end of the rollback.
    images = treeDigest(tree.path() / "journal");
    for (const auto& e : stdfs::recursive_directory_iterator(tree.path() / "stage")) {
      if (e.is_regular_file() && ::qb::test::ReadFile(e.path()) == "beta!") {
        // "BETA!" has the same five bytes in length as "beta!", so only the digest can tell them
        // apart. The temporary stream closes at the end of the statement, which puts the bytes on
        // disk before the executor goes on.
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "BETA!";
        tampered = true;
      }
    }
  };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  // Without this the test could pass although the staged file was never found and changed.
  ASSERT_TRUE(tampered);
  // The one file that existed had its before-image saved before writing.
  ASSERT_EQ(images.size(), 1u);
  // Only config/mods.json existed before; the two dll files are new, so they have no earlier
  // content to save.
  EXPECT_EQ(images.begin()->second, sha(R"({"enabled":false})"));
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK");
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << err.Message();
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());
}

// The second entry climbs out of its mapped directory with "..". The archive's digest is put into
// the plan and signed again, so the artifact check passes and the refusal has to come from the
// entry itself.
TEST_F(DirectoryCommit, AHostileArchiveNeverReachesTheInstall) {
  auto [rc, out] = qb::test::RunCommand(
      "cd " + tree.path().string() +
      " && python3 -c \"import zipfile\n"
      "with zipfile.ZipFile('slip.zip','w') as z:\n"
      "  z.writestr('package/plugins/a.dll', b'a'); z.writestr('package/plugins/../../../../evil.dll', b'b')\n\"");
  ASSERT_EQ(rc, 0) << out;
  useArchive(tree.path() / "slip.zip");
  sign();
  putConfig(R"({"enabled":false})");
  const auto before = everything();
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  // Unlike FAILED_ROLLED_BACK in the test above, this state says the failure came before any file
  // was written.
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeFileConflict);
  EXPECT_EQ(everything(), before);
  // everything() looks only below install and config, so the directory above them needs its own
  // check.
  EXPECT_FALSE(stdfs::exists(tree.path() / "evil.dll"));
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage"));
}

// The batch's own checks of a directory request, before the family runs.
TEST_F(DirectoryCommit, TheBatchHoldsEachPackageToThePlan) {
  fixture.plan.Grant.Context.ModGeneration = st::Dec(0);
  Result<frozenSet> read = fixture.read();
  ASSERT_TRUE(read) << read.error().Message();
  const frozenSet& set = *read;
  const readOnlyFiles view(*files);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. An empty want means
    // that the request must be accepted.
    void (*edit)(directory::Package&) = nullptr;
    domain::ErrorCode want;
  };
  // Reordered keys still match the plan, but one added member, even an empty "exact_files" list,
  // is other material. In the last case the reader is still there but one byte short, so the
  // digest of what is read differs from the plan's.
  const std::vector<Case> cases = {
      {"same material, other spacing and key order", [](directory::Package& p) {
         p.Family = R"({"driver":null,"loader":null,"runtime_variant":null,"allowed_extensions":[".dll"],)"
                    R"("mappings":[{"target":{"relative":"mods/pkg-1","root":"INSTALL"},"source":"plugins"}],)"
                    R"("strip_prefix":"package","family":"DIRECTORY_PACKAGE_V1"})";
       }, domain::ErrorCode()},
      {"other material", [](directory::Package& p) { p.Family = kDirectoryMaterial.substr(0, kDirectoryMaterial.size() - 1) + R"(, "exact_files": []})"; },
       domain::CodePlanStale},
      {"artifact digest not the plan's", [](directory::Package& p) { p.ArtifactDigest = Digest(std::string(64, 'e')); },
       domain::CodeDependencyConflict},
      {"artifact without reader", [](directory::Package& p) { p.Input.Reader = nullptr; }, domain::CodeDependencyConflict},
      {"artifact bytes not its digest", [](directory::Package& p) { p.Input.Size -= 1; }, domain::CodeFileConflict},
  };
  for (const Case& c : cases) {
    // A new batch for each case, because a batch remembers its first failure and would carry it
    // into the next one.
    Batch batch(set, &view, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    directory::Request r = directoryRequest();
    c.edit(r.Packages[0]);
    Error err = batch.PrepareDirectory(Background(), r);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      // a.dll and sub/b.dll; the README is not mapped.
      EXPECT_EQ(batch.files().size(), 2u) << c.name;
    } else {
      EXPECT_EQ(domain::CodeOf(err), c.want) << c.name << ": " << err.Message();
      // Ignored by the runtime, the failure still stops the batch.
      EXPECT_EQ(domain::CodeOf(batch.complete()), c.want) << c.name;
    }
    EXPECT_FALSE(batch.close());
  }
  // Closing each batch must have removed what it staged, including the files of the accepted case.
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage"));
}

}  // namespace
}  // namespace qb::modmanager::commit
