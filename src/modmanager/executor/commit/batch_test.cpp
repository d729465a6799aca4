/*
 * Drives a Batch with in-memory manifests to pin which staged files it admits, when it counts as
 * complete, how it checks artifacts and how it closes what it holds. BatchFixture turns an
 * editable plan into a frozen set, and the batches are built from that set or a changed copy of
 * it. Manifests move into the batch, so a counter kept outside them shows whether they were
 * closed. Errors are compared by domain code, with an empty code standing for success.
 */
#include "modmanager/executor/commit/batch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/executor/commit/commit_test_plans.h"

namespace qb::modmanager::commit {
namespace {

using testutil::ContentN;
using testutil::IdentityN;
using testutil::PlanFixture;
using testutil::RefN;

// Gives the digest as hex text, the form the Digest constructor takes below.
std::string sha(std::string_view text) {
  auto d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

// Staged files in memory; counts its Close.
class memoryManifest final : public manifest {
 public:
  std::vector<executor::staging::File> files;
  // Borrowed counter that must outlive the manifest; null turns counting off. Close has no guard
  // of its own, so a second close would show as 2.
  int* closed = nullptr;
  Error closeError;
  std::vector<executor::staging::File> Files() const override { return files; }
  // Fails for each index, so the cases rest on the File records and not on file content.
  Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t) const override {
    return Fail(domain::CodeWriteFailed.AsError());
  }
  Error Close() override {
    if (closed) ++*closed;
    return closeError;
  }
};

// The owner number feeds both the identity and the artifact digest, so the two agree unless a case
// changes one. The content hash is the same for all files.
executor::staging::File staged(int owner, const std::string& target, std::int64_t size = 3) {
  executor::staging::File f;
  f.Target = ManagedPath{ports::RootInstall, target};
  f.Owner = IdentityN(owner);
  f.ArtifactDigest = ContentN(owner);
  f.SHA256 = Digest(std::string(64, 'e'));
  f.Size = size;
  return f;
}

class memoryAt final : public ports::ReaderAt {
 public:
  explicit memoryAt(std::string d) : data(std::move(d)) {}
  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::uint64_t offset) override {
    // Must come before the subtraction, which would wrap for an offset past the end. With "abc",
    // offset 3 ends the stream, while offset 1 and a buffer of 8 yields 2 bytes.
    if (offset >= data.size()) return Fail(ports::ErrEndOfStream);
    std::size_t n = std::min<std::size_t>(buf.size(), data.size() - offset);
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
  }
  std::string data;
};

struct BatchFixture {
  PlanFixture plan;
  frozenSet set;
  // The change runs after the default families are set and before read(), so it can alter or
  // replace anything the set is built from. Null keeps the default plan.
  BatchFixture(void (*change)(PlanFixture&) = {}) {
    plan.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1", "NATIVE_SYNC_V1"};
    if (change) change(plan);
    set = *plan.read();
  }
};

TEST(Batch, FoldsStagedFilesOnlyUnderTheirOwnersRules) {
  BatchFixture f([](PlanFixture& p) {
    // The second file entry becomes a native sync one, so the table has rules of two families to
    // play against each other. The consumer_app_id reappears in the sync targets below.
    p.install(2);
    (*p.doc.Files)[1].Kind = "ACQUIRE_NATIVE";
    (*p.doc.Files)[1].Mapping.text = R"({"family":"NATIVE_SYNC_V1","driver":{"driver":"","consumer_app_id":"1623730"}})";
  });
  struct Case {
    const char* name;
    executor::staging::File file;
    std::vector<std::string> families;
    domain::ErrorCode want;
  } cases[] = {
      {"at the expand target", staged(1, "mods/pkg-1"), {"DIRECTORY_PACKAGE_V1"}, ""},
      {"below the expand target", staged(1, "mods/pkg-1/x.dll"), {"DIRECTORY_PACKAGE_V1"}, ""},
      {"outside every rule", staged(1, "mods/other"), {"DIRECTORY_PACKAGE_V1"}, "MOD_FILE_CONFLICT"},
      {"another family's rule", staged(1, "mods/pkg-1"), {"NATIVE_SYNC_V1"}, "MOD_FILE_CONFLICT"},
      {"at the sync directory itself", staged(2, "steamapps/workshop/content/1623730/pkg-2"), {"NATIVE_SYNC_V1"},
       "MOD_FILE_CONFLICT"},
      {"below the sync directory", staged(2, "steamapps/workshop/content/1623730/pkg-2/a.pak"), {"NATIVE_SYNC_V1"}, ""},
      {"owner outside the plan", staged(9, "mods/pkg-1"), {"DIRECTORY_PACKAGE_V1"}, "MOD_DEPENDENCY_CONFLICT"},
      {"other artifact", [] {
         // The owner is in the plan but the digest belongs to number 5, so a known identity alone
         // does not admit a file.
         auto s = staged(1, "mods/pkg-1");
         s.ArtifactDigest = ContentN(5);
         return s;
       }(), {"DIRECTORY_PACKAGE_V1"}, "MOD_DEPENDENCY_CONFLICT"},
      {"over the budget by one", staged(1, "mods/pkg-1", 11), {"DIRECTORY_PACKAGE_V1"}, "MOD_FILE_CONFLICT"},
  };
  for (const Case& c : cases) {
    // A new batch for each case, since a remembered failure or staged bytes would carry over into
    // the next one.
    Batch batch(f.set, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    int closed = 0;
    auto m = std::make_unique<memoryManifest>();
    m->files = {c.file};
    m->closed = &closed;
    Error err = batch.addManifest(std::move(m), c.families);
    EXPECT_EQ(domain::CodeOf(err), c.want) << c.name << ": " << err.Message();
    // A refused manifest leaves no file behind in the batch.
    EXPECT_EQ(batch.files().size(), c.want.empty() ? 1u : 0u) << c.name;
    EXPECT_FALSE(batch.close()) << c.name;
    EXPECT_EQ(closed, 1) << c.name << ": the manifest is closed whatever happened";
  }
}

TEST(Batch, CompleteRefusesWhatThePlanStillNeeds) {
  BatchFixture f;
  {
    Batch batch(f.set, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
    EXPECT_EQ(domain::CodeOf(batch.complete()), domain::CodeDependencyConflict) << "a rule that placed nothing";
    auto m = std::make_unique<memoryManifest>();
    m->files = {staged(1, "mods/pkg-1/a")};
    ASSERT_FALSE(batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"}));
    // The refusal above was not remembered: once a file lies below the rule's target, the same
    // batch completes.
    EXPECT_FALSE(batch.complete());
    // A failure the runtime ignored still refuses the batch, and the first
    // one stays.
    EXPECT_TRUE(batch.ReportUninstallInventory({}));
    (void)batch.rememberFailure(domain::CodeWriteFailed.AsError());
    EXPECT_EQ(domain::CodeOf(batch.complete()), domain::CodeInvalidInput);
  }
  {
    journal::ActualSet withLoader;
    // A loader in the actual set adds a condition to complete(), even though the staged files
    // already satisfy the plan.
    withLoader.Loader = journal::LoaderState{RefN(1), {}};
    Batch batch(f.set, withLoader, domain::InstanceContext{}, SystemClockInstance());
    auto m = std::make_unique<memoryManifest>();
    m->files = {staged(1, "mods/pkg-1/a")};
    ASSERT_FALSE(batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"}));
    EXPECT_EQ(domain::CodeOf(batch.complete()), domain::CodeCapabilityUnavailable) << "the loader was not prepared";
    // The accessor returns a reference, so setting it lifts the refusal on the same batch.
    batch.loaderPrepared() = true;
    EXPECT_FALSE(batch.complete());
  }
}

TEST(Batch, UninstallInventoryAndArtifacts) {
  // The action is set in both the command and the plan, and package 2 is entered in both Before
  // lists, so the views of the removal agree.
  BatchFixture uninstall([](PlanFixture& p) {
    p.doc.Command.Action = "UNINSTALL";
    p.plan.Action = "UNINSTALL";
    p.doc.Command.Items = {planner::PlanSelection{RefN(2), std::nullopt, std::nullopt, std::nullopt}};
    planner::Installed gone{IdentityN(2), "1.0.2", ContentN(2), true};
    p.doc.Solver.Before->push_back(gone);
    planner::PlanPackage was;
    was.Identity = IdentityN(2);
    was.Enabled = true;
    p.doc.Before->push_back(was);
  });
  journal::ActualSet before;
  journal::SetMember member;
  member.Package.Identity = IdentityN(2);
  before.Items = {member};
  Batch batch(uninstall.set, before, domain::InstanceContext{}, SystemClockInstance());
  auto m = std::make_unique<memoryManifest>();
  // Package 1 still needs its file; with it staged, the refusal below can only come from the
  // lacking inventory.
  m->files = {staged(1, "mods/pkg-1/a")};
  ASSERT_FALSE(batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"}));
  EXPECT_EQ(domain::CodeOf(batch.complete()), domain::CodeCapabilityUnavailable) << "removes a package, no inventory";
  // An empty inventory still counts as a report, which is why the second call is refused.
  ASSERT_FALSE(batch.ReportUninstallInventory({}));
  EXPECT_EQ(domain::CodeOf(batch.ReportUninstallInventory({})), domain::CodeInvalidInput) << "twice";

  // Artifacts: the plan's content digest, read back exactly.
  memoryAt artifact("abc");
  BatchFixture f;
  Batch other(f.set, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  const Digest abc(sha("abc"));
  EXPECT_EQ(domain::CodeOf(other.checkArtifact(Background(), RefN(1), abc, &artifact, 3)),
            domain::CodeDependencyConflict) << "not the plan's content digest";
  // Changes a copy, so f.set and the batch built from it keep the old digest.
  frozenSet matching = f.set;
  matching.after[RefN(1).String()].ContentSHA256 = abc;
  Batch good(matching, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  EXPECT_FALSE(good.checkArtifact(Background(), RefN(1), abc, &artifact, 3));
  // The digest matches the plan, but the stated size 2 falls short of the 3 bytes present: a file
  // conflict, not a dependency conflict.
  EXPECT_EQ(domain::CodeOf(good.checkArtifact(Background(), RefN(1), abc, &artifact, 2)), domain::CodeFileConflict);
  // One byte over 2 GiB, 2147483649. The shift needs the 64-bit operand, as 2 << 30 does not fit a
  // 32-bit int.
  EXPECT_EQ(domain::CodeOf(good.checkArtifact(Background(), RefN(1), abc, &artifact, (std::int64_t{2} << 30) + 1)),
            domain::CodeDependencyConflict);
  EXPECT_EQ(domain::CodeOf(good.checkArtifact(Background(), RefN(1), abc, nullptr, 3)), domain::CodeDependencyConflict);

  // Family material matches in canonical form, whatever its spacing.
  EXPECT_TRUE(good.matchesFamily(RefN(1), "DIRECTORY_PACKAGE_V1",
                                 R"({ "driver" : {"consumer_app_id":"", "driver":""}, "family":"DIRECTORY_PACKAGE_V1" })"));
  // A missing driver is not filled in with empty values, so this differs from the material above.
  EXPECT_FALSE(good.matchesFamily(RefN(1), "DIRECTORY_PACKAGE_V1", R"({"family":"DIRECTORY_PACKAGE_V1"})"));
}

TEST(Batch, CloseRunsEveryCloserAndJoinsTheirErrors) {
  BatchFixture f;
  Batch batch(f.set, journal::ActualSet{}, domain::InstanceContext{}, SystemClockInstance());
  int closed = 0;
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_unique<memoryManifest>();
    m->closed = &closed;
    // The first two closes fail and the third succeeds, so a count of 3 proves that an early error
    // does not stop the rest.
    if (i < 2) m->closeError = domain::CodeWriteFailed.AsError();
    (void)batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"});
  }
  Error err = batch.close();
  EXPECT_EQ(closed, 3);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeWriteFailed));
  EXPECT_FALSE(batch.close()) << "each closer runs once";
}

}  // namespace
}  // namespace qb::modmanager::commit
