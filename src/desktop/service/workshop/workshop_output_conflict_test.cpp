/*
 * Runs workshopOutputConflict against an in-memory journal and an in-memory file listing.
 * conflictFixture joins both fakes with a spec that has one shared root, and its run method calls
 * the check as package kSelf. Tests fill in what is on disk and who owned it, then compare the
 * returned path, where an empty string means no conflict. The fakes also check or record what they
 * are asked, which shows how often directories are listed.
 */
#include "desktop/service/workshop/workshop_output_conflict.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace ports = mm::ports;

const domain::ID kInstance("01890a5d-ac96-774b-bcce-b302099a8057");
const domain::ID kApplication("01890a5d-ac96-774b-bcce-b302099a8058");
// kSelf is the package being installed, kDep the owner of each dependency group that run builds,
// and kOther a package outside the installation.
const domain::ID kSelf("01890a5d-ac96-774b-bcce-b302099a8001");
const domain::ID kDep("01890a5d-ac96-774b-bcce-b302099a8002");
const domain::ID kOther("01890a5d-ac96-774b-bcce-b302099a8003");
// Any digest would do: the check asks only whether one is present, not what it is.
const std::string kSHA(64, 'a');

class fakeOutputJournal final : public workshopOutputJournal {
 public:
  std::vector<mm::journal::NativeOutput> inventory;
  // Makes the first journal call fail when set; a default Error means no failure.
  Error failure;
  Result<mm::journal::NativeApplication> NativeApplicationByID(const Context&, const domain::ID& instance,
                                                               const domain::ID& application) override {
    if (failure) return Fail(failure);
    EXPECT_EQ(instance, kInstance);
    EXPECT_EQ(application, kApplication);
    mm::journal::NativeApplication a;
    // Just this ID is filled in. The inventory call below expects it back, which proves that the
    // binding of the application found is the one used for the lookup.
    a.Begin.Binding.ApplicationID = application;
    return a;
  }
  Result<std::vector<mm::journal::NativeOutput>> LatestNativeInventory(
      const Context&, const mm::modwire::NativeApplicationBinding& binding) override {
    EXPECT_EQ(binding.ApplicationID, kApplication);
    return inventory;
  }
};

// Lists what a test put into each directory; a directory it did not fill
// does not exist.
class listingInspection final : public ports::InspectionFiles {
 public:
  std::map<std::string, std::vector<std::string>> present;  // directory -> files
  // Grows with each listing that gets past the failure check, including those of directories that
  // do not exist, and in the order asked.
  std::vector<std::string> listedRoots;
  Error failure;
  Result<std::vector<ports::ManagedPath>> Inventory(const Context&, const ports::ManagedPath&,
                                                    std::size_t) override {
    // An error and not an empty answer, so that a check which began to use this method would not
    // pass unnoticed.
    return Fail(Error::New("not used"));
  }
  Result<domain::Digest> Digest(const Context&, const ports::ManagedPath&, const ports::Decimal&) override {
    return Fail(Error::New("not used"));
  }
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ports::ManagedPath&,
                                                  const ports::Decimal&) override {
    return Fail(Error::New("not used"));
  }
  Result<std::vector<ports::InspectedFile>> NativeOutputs(const Context&, const std::vector<ports::ManagedPath>&,
                                                          const std::vector<ports::ManagedPath>& controls,
                                                          const std::vector<ports::ManagedPath>& roots) override {
    // The check is expected to name no control files and to ask for one directory at a time.
    EXPECT_TRUE(controls.empty());
    EXPECT_EQ(roots.size(), 1u);
    if (failure) return Fail(failure);
    listedRoots.push_back(roots.front().Relative.String());
    auto it = present.find(roots.front().Relative.String());
    if (it == present.end()) return Fail(domain::CodeNotFound.AsError());
    std::vector<ports::InspectedFile> out;
    for (const auto& f : it->second) out.push_back({.Target = {ports::RootInstall, domain::RelativePath(f)}});
    return out;
  }
};

// Files below game/Shared are shared file by file; other directories, such as game/Paks/Mine, fall
// under no rule of this catalog.
mm::workshoprules::GameSpec sharedSpec() {
  mm::workshoprules::GameSpec spec;
  spec.RuleCatalog["shared"] = {.RootTemplate = "game/Shared", .Ownership = mm::workshoprules::kSharedByFile};
  return spec;
}

mm::journal::NativeOutput owned(const std::string& path, std::vector<domain::ID> owners, bool observed = true) {
  mm::journal::NativeOutput o;
  o.Target = {ports::RootInstall, domain::RelativePath(path)};
  o.Owners = std::move(owners);
  // Left unset, the entry stands for a file that was recorded but not seen on disk, and its owners
  // must not count.
  if (observed) o.ObservedSHA256 = domain::Digest(kSHA);
  return o;
}

struct conflictFixture {
  mm::workshoprules::GameSpec spec = sharedSpec();
  mm::journal::NativeHead head;
  fakeOutputJournal journal;
  listingInspection files;
  // The head names a last application by default, so the inventory is read unless a test resets
  // it.
  conflictFixture() {
    head.Seed.InstanceID = kInstance;
    head.LastAppliedApplicationID = kApplication;
  }
  Result<std::string> run(const workshopDescribedOutputs& outputs,
                          const std::vector<workshopDescribedOutputs>& deps = {}) {
    std::vector<mm::planner::NativeBinding> bindings;
    // One binding per dependency keeps the lengths equal, which is why the test of unequal lengths
    // has to call the check directly.
    for (std::size_t i = 0; i < deps.size(); ++i) bindings.push_back({.PackageRef = kDep});
    return workshopOutputConflict(Background(), spec, head, journal, files, kSelf, outputs, bindings, deps);
  }
};

TEST(WorkshopOutputConflict, FilesInCodeDirectoriesMustBeTheGroupsOwnOrSharedWithOneOwner) {
  const workshopDescribedOutputs pak{{.Path = "game/Paks/Mine/a.pak", .Class = "CODE"}};
  {
    conflictFixture f;
    f.head.LastAppliedApplicationID.reset();
    EXPECT_EQ(*f.run(pak), "") << "a directory that does not exist yet";
    f.files.present["game/Paks/Mine"] = {"game/Paks/Mine/old.pak"};
    EXPECT_EQ(*f.run(pak), "game/Paks/Mine/old.pak") << "nothing owned: any present file conflicts";
  }
  {
    conflictFixture f;
    f.files.present["game/Paks/Mine"] = {"game/Paks/Mine/a.pak"};
    // Claimed, and owned by the package alone: the one combination accepted outside a shared root
    // in this block.
    f.journal.inventory = {owned("game/Paks/Mine/a.pak", {kSelf})};
    EXPECT_EQ(*f.run(pak), "");
    // Being among the owners is not enough; the second owner makes the package's own file a
    // conflict.
    f.journal.inventory = {owned("game/Paks/Mine/a.pak", {kSelf, kOther})};
    EXPECT_EQ(*f.run(pak), "game/Paks/Mine/a.pak") << "two owners";
    f.journal.inventory = {owned("game/Paks/Mine/a.pak", {kSelf}, false)};
    EXPECT_EQ(*f.run(pak), "game/Paks/Mine/a.pak") << "an entry never observed owns nothing";
  }
  {
    // Under a shared root, an unclaimed file needs exactly one owner.
    conflictFixture f;
    const workshopDescribedOutputs shared{{.Path = "game/Shared/mine.lua", .Class = "CODE"}};
    f.files.present["game/Shared"] = {"game/Shared/theirs.lua"};
    f.journal.inventory = {owned("game/Shared/theirs.lua", {kOther})};
    EXPECT_EQ(*f.run(shared), "");
    // With the owner gone, the same file is a stray one and is refused even under the shared root.
    f.journal.inventory = {};
    EXPECT_EQ(*f.run(shared), "game/Shared/theirs.lua");
  }
}

TEST(WorkshopOutputConflict, EachGroupExaminesItsCodeDirectoriesOnceAgainstItsOwnOwner) {
  conflictFixture f;
  // The first two outputs share a directory and must cause one listing together. The third is
  // data, so game/Config must not be listed at all.
  const workshopDescribedOutputs mine{{.Path = "game/Paks/Mine/a.pak", .Class = "CODE"},
                                      {.Path = "game/Paks/Mine/b.pak", .Class = "CODE"},
                                      {.Path = "game/Config/x.ini", .Class = "MUTABLE_DATA"}};
  const workshopDescribedOutputs dep{{.Path = "game/Paks/Mine/c.pak", .Class = "CODE"}};
  f.files.present["game/Paks/Mine"] = {"game/Paks/Mine/a.pak"};
  f.journal.inventory = {owned("game/Paks/Mine/a.pak", {kSelf})};
  auto r = f.run(mine, {dep});
  ASSERT_TRUE(r);
  // The dependency examines the same directory for itself, and a.pak is
  // not its own.
  EXPECT_EQ(*r, "game/Paks/Mine/a.pak");
  // Two entries, one for each group: a.pak and b.pak count once for the package, c.pak once for
  // the dependency.
  EXPECT_EQ(f.files.listedRoots, (std::vector<std::string>{"game/Paks/Mine", "game/Paks/Mine"}));

  // An output at the install root examines ".".
  f.files.listedRoots.clear();
  // Nothing was put into ".", so the listing answers "not found" and no conflict comes back, yet
  // the request itself is recorded.
  EXPECT_EQ(*f.run({{.Path = "loader.dll", .Class = "CODE"}}), "");
  EXPECT_EQ(f.files.listedRoots, (std::vector<std::string>{"."}));
}

TEST(WorkshopOutputConflict, JournalAndPortFailuresAreErrors) {
  const workshopDescribedOutputs pak{{.Path = "game/Paks/Mine/a.pak", .Class = "CODE"}};
  conflictFixture f;
  const Error broken = Error::New("disk gone");
  f.journal.failure = broken;
  EXPECT_TRUE(Is(f.run(pak).error(), broken));
  // The journal is read before the files, so its failure has to be cleared or it would hide the
  // one set next.
  f.journal.failure = {};
  f.files.failure = broken;
  EXPECT_TRUE(Is(f.run(pak).error(), broken));
  f.files.failure = {};
  // No bindings against one dependency.
  auto unequal = workshopOutputConflict(Background(), f.spec, f.head, f.journal, f.files, kSelf, pak, {}, {pak});
  EXPECT_TRUE(domain::HasCode(unequal.error(), domain::CodeInvalidInput));
}

}  // namespace
}  // namespace qb::desktop::service
