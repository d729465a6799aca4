/*
 * Exercises the candidate query and the evaluation behind it on real directories below the
 * fixture's temporary directory. A fake volume source supplies the volumes, and a fake platform
 * supplies real directory identities while refusing the calls that a query does not need. The
 * tests go through the assembly built in SetUp, whose storage-root row names the fixture's own
 * layout as the current root. Time moves only through the fixture's clock, which lets the
 * registration lifetime be tested without waiting.
 */
#include "gamehost/execution/data/storage_root_candidates.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/data/storageroot/candidates.h"

namespace qb::gamehost::execution::data {
namespace {

using testutil::AssemblyFixture;
namespace fsys = std::filesystem;

constexpr std::string_view kRequest = "01890a5d-ac96-774b-bcce-b302099a8057";

class ListedVolumes final : public StorageRootVolumeSource {
 public:
  Result<std::vector<StorageRootVolume>> ListStorageRootVolumes(const Context&) override {
    // Read on each call, so a test can switch between a failed and a working listing without
    // building a new assembly.
    if (fail) return Fail(Error::New("volumes cannot be listed"));
    return volumes;
  }
  std::vector<StorageRootVolume> volumes;
  bool fail = false;
};

// Identities as the storage-root platform gives them: device and inode.
class IdentityRoots final : public StorageRootPlatform {
 public:
  // Refuses, as the layout calls below do: a test that reached a real migration step would fail
  // instead of passing on a made-up success.
  Error HardenCandidate(const fs::Dir&) override { return Error::New("not in this test"); }
  Result<std::shared_ptr<const DirectoryLayout>> OpenHeldManagedLayout(const Context&, const StorageRootState&,
                                                                       const fs::Dir&) override {
    return Fail(Error::New("not in this test"));
  }
  Result<std::shared_ptr<const DirectoryLayout>> OpenManagedLayout(const Context&, const StorageRootState&) override {
    return Fail(Error::New("not in this test"));
  }
  Result<std::string> RootIdentity(const std::string& path) override { return DirectoryIdentity(path); }
};

class StorageRootCandidatesTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    root_ = env_.layout->RootIdentity().first;
    // The query answers UNAVAILABLE without a storage-root row, so one is stored first, ready and
    // at revision 1.
    auto row = EnsureStorageRootState(
        *journal_, Background(),
        StorageRootState{.RootID = "local-default", .Revision = 1, .Path = root_,
                         .Identity = env_.layout->RootIdentity().second, .State = "READY"});
    ASSERT_TRUE(row) << row.error().Message();
    Options o = options();
    // The assembly gets plain pointers to the fakes, which the fixture keeps alive.
    o.StorageRoot = &roots_;
    o.StorageRootVolumes = &volumes_;
    auto a = New(o);
    ASSERT_TRUE(a) << a.error().Message();
    assembly_ = std::move(*a);
  }

  // Makes the volume's directory but not the candidate inside it, which leaves its creation to the
  // code under test.
  StorageRootVolume volume(const std::string& name) {
    const std::string at = (dir_.path() / name).string();
    fsys::create_directories(at);
    return StorageRootVolume{.VolumeRoot = at, .Filesystem = "ext4", .TotalBytes = 100, .AvailableBytes = 1,
                             .VolumeIdentity = "uuid:" + name};
  }

  // Takes the whole way of a caller: first the query function, then a request to it.
  storagerootquery::Response ask() {
    auto query = AssemblyForTests::StorageRootCandidates(AssemblyForTests::Data(*assembly_), kHost);
    EXPECT_TRUE(query && *query);
    auto answer = (*query)(Background(), storagerootquery::Request{.RequestID = std::string(kRequest)});
    EXPECT_TRUE(answer);
    return *answer;
  }

  // Evaluates one volume directly, since the query drops refused candidates along with their
  // codes. A given current path replaces the one in the loaded copy of the row, and the journal
  // keeps its own.
  std::string blockers(const StorageRootVolume& v, std::string current = "") {
    auto row = LoadStorageRootState(*journal_, Background());
    EXPECT_TRUE(row);
    if (!current.empty()) row->Path = current;
    auto c = AssemblyForTests::EvaluateStorageRootCandidate(AssemblyForTests::Data(*assembly_), Background(), *row, v);
    std::string out;
    for (const std::string& b : c.BlockerCodes) out += (out.empty() ? "" : ",") + b;
    // Holds for each case that comes through here: safe exactly when there is no blocker.
    EXPECT_EQ(c.Safe, out.empty());
    return out;
  }

  // The fakes are declared before the assembly, so they are destroyed after it.
  ListedVolumes volumes_;
  IdentityRoots roots_;
  std::unique_ptr<Assembly> assembly_;
  std::string root_;
};

TEST_F(StorageRootCandidatesTest, SafeVolumesAreRegisteredSortedAndKeptFor600Seconds) {
  // Listed out of order on purpose: the answer must be sorted by path, while the IDs follow the
  // listing.
  volumes_.volumes = {volume("vol-b"), volume("vol-a")};
  storagerootquery::Response first = ask();
  EXPECT_EQ(first.Status, "OK");
  EXPECT_EQ(first.RequestID, kRequest);
  EXPECT_EQ(first.ObservedAt, clock_.Now());
  ASSERT_EQ(first.Candidates.size(), 2u);
  EXPECT_EQ(first.Candidates[0].DisplayPathSummary, (dir_.path() / "vol-a/QuillBrookGameHost").string());
  EXPECT_TRUE(first.Candidates[0].Safe);
  EXPECT_EQ(first.Candidates[0].Filesystem, "ext4");
  EXPECT_EQ(first.Candidates[0].TotalBytes, 100u);
  EXPECT_EQ(first.Candidates[0].AvailableBytes, 1u);
  // Registered in the listed order: vol-b first.
  EXPECT_EQ(first.Candidates[1].CandidateID, "cand-1");
  EXPECT_EQ(first.Candidates[0].CandidateID, "cand-2");
  EXPECT_EQ(first.Candidates[0].CandidateRevision, 2u);
  // The zero byte is appended as a character, because inside a plain literal it would end the
  // string.
  const std::string digestInput = std::string("quillbrook/storageroot/volume/v1\nuuid:vol-a") + '\0' + "ext4";
  EXPECT_EQ(first.Candidates[0].VolumeIdentityDigest, crypto::Sha256Sum(digestInput));
  EXPECT_TRUE(fsys::is_directory(dir_.path() / "vol-a/QuillBrookGameHost"));
  EXPECT_TRUE(fsys::is_empty(dir_.path() / "vol-a/QuillBrookGameHost")) << "the write probe stayed behind";
  EXPECT_TRUE(storagerootquery::MarshalResponse(first)) << "the answer does not fit the wire";

  // One second short of the lifetime, the same directory gets its old ID back.
  clock_.Advance(std::chrono::seconds(599));
  storagerootquery::Response again = ask();
  EXPECT_EQ(again.Candidates[0].CandidateID, "cand-2");
  // Now 601 seconds after the first answer. The repeated query at 599 did not extend the
  // registration, so both volumes are registered anew: vol-b takes cand-3 and vol-a follows with
  // revision 4.
  clock_.Advance(std::chrono::seconds(2));
  storagerootquery::Response later = ask();
  EXPECT_EQ(later.Candidates[1].CandidateID, "cand-3");
  EXPECT_EQ(later.Candidates[0].CandidateRevision, 4u);

  // No volumes is a valid answer with status OK, unlike a listing that fails.
  volumes_.volumes.clear();
  storagerootquery::Response none = ask();
  EXPECT_EQ(none.Status, "OK");
  EXPECT_TRUE(none.Candidates.empty());
  EXPECT_EQ(none.ObservedAt, clock_.Now());
}

TEST_F(StorageRootCandidatesTest, EachBlockerHasItsCase) {
  // Left over by an earlier migration: still safe.
  StorageRootVolume earlier = volume("earlier");
  for (const char* name : {".qb-migration", "backups", "instances", "repository", "retained"}) {
    fsys::create_directories(fsys::path(earlier.VolumeRoot) / "QuillBrookGameHost" / name);
  }
  EXPECT_EQ(blockers(earlier), "");

  StorageRootVolume full = volume("full");
  fsys::create_directories(fsys::path(full.VolumeRoot) / "QuillBrookGameHost");
  // A single file that no migration leaves behind is enough to refuse the directory.
  std::ofstream(fsys::path(full.VolumeRoot) / "QuillBrookGameHost/notes.txt") << "mine";
  EXPECT_EQ(blockers(full), "NOT_EMPTY");

  StorageRootVolume linked = volume("linked");
  // The link leads to a directory that has just been judged safe, so it is the link itself that
  // gets refused.
  fsys::create_directory_symlink(dir_.path() / "earlier", fsys::path(linked.VolumeRoot) / "QuillBrookGameHost");
  EXPECT_EQ(blockers(linked), "UNSAFE_PATH");
  // The path is not absolute, so it is refused before the disk is touched.
  EXPECT_EQ(blockers(StorageRootVolume{.VolumeRoot = "relative/vol", .Filesystem = "ext4"}), "UNSAFE_PATH");
  // A volume reached through a link on the way (a folder its user can swap):
  // nothing is made where the link leads, nothing is offered.
  StorageRootVolume elsewhere = volume("elsewhere");
  fsys::create_directory_symlink(elsewhere.VolumeRoot, dir_.path() / "through");
  EXPECT_EQ(blockers(StorageRootVolume{.VolumeRoot = (dir_.path() / "through").string(), .Filesystem = "ext4"}),
            "UNSAFE_PATH");
  EXPECT_FALSE(fsys::exists(fsys::path(elsewhere.VolumeRoot) / "QuillBrookGameHost"));

  // The current root, a volume whose candidate holds it, and one inside it.
  StorageRootVolume current = volume("current");
  // The candidate was never created on this volume: the comparison with the current root works on
  // the path alone.
  EXPECT_EQ(blockers(current, current.VolumeRoot + "/QuillBrookGameHost"), "CURRENT_ROOT");
  EXPECT_EQ(blockers(current, current.VolumeRoot + "/QuillBrookGameHost/inner"), "OVERLAPS_EXISTING_ROOT");
  const fsys::path root(root_);
  // The reverse nesting: the volume is the current root itself, so its candidate would lie inside
  // it.
  EXPECT_EQ(blockers(StorageRootVolume{.VolumeRoot = root_, .Filesystem = "ext4"}), "OVERLAPS_EXISTING_ROOT");
  EXPECT_FALSE(fsys::exists(root / "QuillBrookGameHost")) << "a blocked candidate was created";
  EXPECT_FALSE(fsys::exists(fsys::path(current.VolumeRoot) / "QuillBrookGameHost"));

  // Permission bits do not stop root, for whom this case would be judged writable.
  if (::geteuid() != 0) {
    StorageRootVolume locked = volume("locked");
    // Without the write bit on the volume, the candidate directory cannot be made in it.
    fsys::permissions(locked.VolumeRoot, fsys::perms::owner_read | fsys::perms::owner_exec);
    EXPECT_EQ(blockers(locked), "NOT_WRITABLE");
  }
  // Unsafe candidates are not carried: the wire names every candidate by
  // its registration.
  volumes_.volumes = {full, earlier};
  storagerootquery::Response answer = ask();
  ASSERT_EQ(answer.Candidates.size(), 1u);
  EXPECT_EQ(answer.Candidates[0].DisplayPathSummary, earlier.VolumeRoot + "/QuillBrookGameHost");
}

TEST_F(StorageRootCandidatesTest, AMigrationOrAFailedListingAnswersUnavailable) {
  volumes_.volumes = {volume("vol-a")};
  volumes_.fail = true;
  storagerootquery::Response failed = ask();
  EXPECT_EQ(failed.Status, "UNAVAILABLE");
  EXPECT_TRUE(failed.Candidates.empty());
  // Cleared so that the next UNAVAILABLE can only come from the row and not from the listing.
  volumes_.fail = false;

  const std::string target = (dir_.path() / "vol-a/QuillBrookGameHost").string();
  fsys::create_directories(target);
  auto identity = DirectoryIdentity(target);
  ASSERT_TRUE(identity);
  // Names revision 1, the one stored in SetUp. The target is a real directory with its real
  // identity.
  ASSERT_TRUE(MarkStorageRootMigrating(*journal_, Background(), 1, target, *identity));
  EXPECT_EQ(ask().Status, "UNAVAILABLE");

  // Without a volume source there is no query; without a host ID, an error.
  assembly_.reset();
  // Built from the plain options, which name no volume source. The result is then a success that
  // holds an empty function, so the test looks at both layers.
  auto a = New(options());
  ASSERT_TRUE(a);
  auto none = AssemblyForTests::StorageRootCandidates(AssemblyForTests::Data(**a), kHost);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(AssemblyForTests::StorageRootCandidates(AssemblyForTests::Data(**a), "").error(),
            ErrStorageRootCandidatesUnavailable);
}

}  // namespace
}  // namespace qb::gamehost::execution::data
