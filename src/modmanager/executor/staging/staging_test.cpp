/*
 * Runs Prepare, PrepareTree and SweepTerminal against a real temporary directory, on archives made
 * by the zip tool and trees walked from memory. The fixture's Reserve counts reservations and
 * releases, and stageEntries lists what lies under the staging root, so a test can check after
 * success or refusal that the space came back and no directory was left. Requests point at root_
 * and packages point at archive sources without owning them, so the fixture keeps both alive. The
 * zip and sha256sum commands must be available to the shell.
 */
#include "modmanager/executor/staging/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::staging {
namespace {

using modarchive::testutil::fileSource;
using modarchive::testutil::memorySource;
using domain::CodeFileConflict;
using domain::CodeInvalidInput;
using domain::CodeWriteFailed;
using domain::HasCode;

// kRefA and kRefB tell packages apart by owner; the source and artifact digest are the same for
// all of them.
const domain::ID kRefA = "01890a5d-ac96-774b-bcce-b302099a8057";
const domain::ID kRefB = "01890a5d-ac96-774b-bcce-b302099a8058";
const domain::ID kSource = "01890a5d-ac96-774b-bcce-b302099a8059";
const domain::Digest kDigest = std::string(64, 'a');

domain::PackageIdentity owner(const domain::ID& ref) { return {ref, kSource, "steam", ref.String(), std::nullopt}; }

// The end of the stream arrives as a failed Read, so the loop stops at the first failure and
// returns what came before it.
std::string readAll(ports::Reader& r) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    // The staging root is a folder of its own, so the archives and their sources beside it do not
    // show up in stageEntries.
    std::filesystem::create_directory(dir_.path() / "stage");
    root_ = *fs::Dir::Open((dir_.path() / "stage").string());
  }

  // A zip of the given files, made by the zip tool.
  std::shared_ptr<fileSource> zipOf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    auto src = dir_.path() / ("src-" + name);
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories((src / path).parent_path());
      std::ofstream(src / path, std::ios::binary) << content;
    }
    // Runs inside the source folder, so entry names are relative to it and match the paths that
    // the layouts map.
    auto [rc, out] = qb::test::RunCommand("cd " + src.string() + " && zip -q -X -r " + (dir_.path() / name).string() + " .");
    EXPECT_EQ(rc, 0) << out;
    auto f = std::make_shared<fileSource>(dir_.path() / name);
    // package() stores only a raw pointer to the source, and this list keeps it valid until the
    // test ends.
    sources_.push_back(f);
    return f;
  }

  Package package(const domain::ID& ref, const std::shared_ptr<fileSource>& src, Layout layout) {
    return {owner(ref), kDigest, {modarchive::FormatZip, src.get(), src->size(), {}}, std::move(layout), {}};
  }

  // The default budget is 1 MiB. Required files, reserved targets and the verifier start out empty
  // and are set by the tests that need them.
  Request request(std::vector<Package> packages, std::uint64_t budget = 1 << 20) {
    Request r;
    r.Root = &root_;
    r.Packages = std::move(packages);
    r.MaxStagedBytes = budget;
    // Counts each call of the release function, so a reservation released twice would show as
    // released_ exceeding reserved_.
    r.Reserve = [this](const Context&, std::uint64_t staged, std::uint64_t) -> Result<ReleaseFunc> {
      ++reserved_;
      reservedBytes_ = staged;
      return ReleaseFunc([this] { ++released_; });
    };
    return r;
  }

  std::vector<std::string> stageEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "stage")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Maps the whole archive to Mods and allows .pak alone, so a package with any other file is
  // refused.
  static Layout mods() { return {"", {{".", {"INSTALL", "Mods"}}}, {".pak"}, {}}; }

  qb::test::TempDir dir_;
  fs::Dir root_;
  std::vector<std::shared_ptr<fileSource>> sources_;
  int reserved_ = 0;
  int released_ = 0;
  std::uint64_t reservedBytes_ = 0;
};

TEST_F(Staging, StagesSortedFilesWithDigestsAndCloses) {
  auto a = zipOf("a.zip", {{"z.pak", "zed"}, {"b/y.pak", "why"}, {"readme.md", "skipped? no"}});
  auto b = zipOf("b.zip", {{"tools/run", "#!"}});
  Layout onlyPak{"", {{".", {"INSTALL", "Mods"}}}, {".pak", ".md"}, {}};
  Layout tool{"", {{"tools/run", {"INSTALL", "Bin/run"}}}, {}, {"tools/run"}};
  Request r = request({package(kRefA, a, onlyPak), package(kRefB, b, tool)}, 100);
  // Met by the second package, which stages Bin/run with 2 bytes under the owner kRefB.
  r.RequiredFiles[{"INSTALL", "Bin/run"}] = kRefB;
  auto m = Prepare(Background(), r, SystemClockInstance());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(reserved_, 1);
  // The whole budget is reserved up front, not the 19 bytes that the four files add up to.
  EXPECT_EQ(reservedBytes_, 100u);

  std::vector<File> files = m->Files();
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> targets;
  for (const auto& f : files) targets.push_back(f.Target.Relative.String());
  // The order runs across packages: Bin/run comes first although its package was given second.
  EXPECT_EQ(targets, (std::vector<std::string>{"Bin/run", "Mods/b/y.pak", "Mods/readme.md", "Mods/z.pak"}));
  // Source is the path inside the archive, without the mapped "Mods" directory.
  EXPECT_EQ(files[3].Source.String(), "z.pak");
  EXPECT_EQ(files[0].Owner, owner(kRefB));
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto reader = m->Open(i);
    ASSERT_TRUE(reader);
    std::string content = readAll(**reader);
    EXPECT_FALSE((*reader)->Close());
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), files[i].Size);
    // Compares with an independent SHA-256. The contents hold no single quote, so they can stand
    // quoted in the shell command.
    auto [rc, sum] = qb::test::RunCommand("printf '%s' '" + content + "' | sha256sum");
    EXPECT_EQ(sum.substr(0, 64), files[i].SHA256.String()) << targets[i];
  }
  EXPECT_EQ(readAll(**m->Open(3)), "zed");
  // With four files, index 4 is the first one out of range.
  EXPECT_TRUE(HasCode(m->Open(4).error(), CodeInvalidInput));

  // The stage directory has the recognisable shape, with owner-only access.
  auto names = stageEntries();
  ASSERT_EQ(names.size(), 1u);
  // 4 bytes of "mod-" and 26 random characters make 30.
  EXPECT_TRUE(names[0].starts_with("mod-") && names[0].size() == 30) << names[0];
  EXPECT_EQ(std::filesystem::status(dir_.path() / "stage" / names[0]).permissions(), std::filesystem::perms::owner_all);

  EXPECT_FALSE(m->Close());
  // The second Close reports success but does nothing, so the release count below stays at 1.
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(released_, 1);
  EXPECT_TRUE(stageEntries().empty());
  EXPECT_TRUE(HasCode(m->Open(0).error(), CodeInvalidInput));
}

TEST_F(Staging, DroppedOrMovedManifestsReleaseOnce) {
  auto a = zipOf("a.zip", {{"a.pak", "aaa"}});
  // The same request serves three preparations, and the counters run on through the whole test.
  Request r = request({package(kRefA, a, mods())});

  // Dropped while open: the directory goes and the space comes back.
  {
    auto m = Prepare(Background(), r, SystemClockInstance());
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(stageEntries().size(), 1u);
  }
  EXPECT_EQ(released_, 1);
  EXPECT_TRUE(stageEntries().empty());

  // Moved: the new owner holds everything, the old one nothing.
  auto first = Prepare(Background(), r, SystemClockInstance());
  ASSERT_TRUE(first) << first.error().Message();
  Manifest moved = std::move(*first);
  EXPECT_TRUE(first->Files().empty());
  EXPECT_TRUE(HasCode(first->Open(0).error(), CodeInvalidInput));
  // Closing the moved-from manifest succeeds without releasing anything; the count of 1 is still
  // from the block above.
  EXPECT_FALSE(first->Close());
  EXPECT_EQ(released_, 1);
  ASSERT_TRUE(moved.Open(0));
  EXPECT_EQ(readAll(**moved.Open(0)), "aaa");

  // Assigned over: the manifest it replaces is closed first.
  auto second = Prepare(Background(), r, SystemClockInstance());
  ASSERT_TRUE(second) << second.error().Message();
  // The stages of moved and second exist side by side until the assignment.
  EXPECT_EQ(stageEntries().size(), 2u);
  moved = std::move(*second);
  // Assigning drops the stage that moved held, which is the second release, and leaves only the
  // directory it took over.
  EXPECT_EQ(released_, 2);
  EXPECT_EQ(stageEntries().size(), 1u);
  EXPECT_EQ(readAll(**moved.Open(0)), "aaa");
  EXPECT_FALSE(moved.Close());
  EXPECT_EQ(released_, 3);
  EXPECT_TRUE(stageEntries().empty());
  // moved is closed by now, so neither wrapping it nor replacing first, which was emptied earlier,
  // releases anything more.
  first = Result<Manifest>(std::move(moved));
  EXPECT_EQ(released_, 3);
  EXPECT_EQ(reserved_, 3);
}

TEST_F(Staging, RefusalsLeaveNothingBehind) {
  // "A.pak" and "a.pak" sit in separate archives, since they would be one file in a source folder
  // on a file system that ignores case.
  auto upper = zipOf("upper.zip", {{"A.pak", "one"}});
  auto lower = zipOf("lower.zip", {{"a.pak", "two"}});
  auto other = zipOf("other.zip", {{"notes/x.txt", "n"}});
  auto empty = zipOf("empty.zip", {{"Bin/e.pak", ""}});
  const Error verifyErr = Error::New("verifier refused");

  struct Case {
    const char* name;
    std::function<Request()> make;
    Error wantErr;             // matched by identity when set
    domain::ErrorCode wantCode;
  } cases[] = {
      {"targets differing in case", [&] { return request({package(kRefA, upper, mods()), package(kRefB, lower, mods())}); },
       {}, CodeFileConflict},
      {"package staging nothing",
       [&] {
         // No entry lies under "elsewhere", so target() selects nothing and reports no error; the
         // refusal comes from the package having staged no file.
         Layout notes{"", {{"elsewhere", {"INSTALL", "Mods"}}}, {".pak"}, {}};
         return request({package(kRefA, upper, mods()), package(kRefB, other, notes)});
       },
       {}, CodeFileConflict},
      {"required by another package",
       [&] {
         Request r = request({package(kRefA, upper, mods())});
         // The path is staged, but by kRefA, so the required file counts as not found.
         r.RequiredFiles[{"INSTALL", "Mods/A.pak"}] = kRefB;
         return r;
       },
       {}, CodeFileConflict},
      {"required but empty",
       [&] {
         // Bin/e.pak is staged at the required path by the right owner, but with 0 bytes it does
         // not meet the requirement.
         Request r = request({package(kRefA, empty, {"", {{".", {"INSTALL", "Game"}}}, {".pak"}, {}})});
         r.RequiredFiles[{"INSTALL", "Game/Bin/e.pak"}] = kRefA;
         return r;
       },
       {}, CodeFileConflict},
      {"reserved target taken",
       [&] {
         Request r = request({package(kRefA, upper, mods())});
         // Differs from the staged Mods/A.pak in case alone, which is enough to collide.
         r.ReservedTargets = {{"INSTALL", "mods/a.pak"}};
         return r;
       },
       {}, CodeFileConflict},
      {"reserved target contains a file",
       [&] {
         Request r = request({package(kRefA, upper, mods())});
         // Reserving a directory also bars the files below it.
         r.ReservedTargets = {{"INSTALL", "Mods"}};
         return r;
       },
       {}, CodeFileConflict},
      {"budget one byte short", [&] { return request({package(kRefA, upper, mods())}, 2); }, {}, CodeFileConflict},
      {"verifier refuses",
       [&] {
         Request r = request({package(kRefA, upper, mods())});
         r.VerifyPrepared = [&](const Context&, const Manifest& m) {
           // The verifier runs after the files are staged and can already list them.
           EXPECT_EQ(m.Files().size(), 1u);
           return verifyErr;
         };
         return r;
       },
       verifyErr, {}},
      {"file outside the layout",
       [&] { return request({package(kRefA, other, mods())}); }, {}, CodeFileConflict},
  };
  for (const auto& c : cases) {
    // The counters belong to the fixture, so each case starts them from zero.
    reserved_ = released_ = 0;
    auto m = Prepare(Background(), c.make(), SystemClockInstance());
    ASSERT_FALSE(m) << c.name;
    if (c.wantErr) {
      // The verifier's own error must come back, not one translated to a domain code.
      EXPECT_TRUE(Is(m.error(), c.wantErr)) << c.name << ": " << m.error().Message();
    } else {
      EXPECT_TRUE(HasCode(m.error(), c.wantCode)) << c.name << ": " << m.error().Message();
    }
    // Compared with each other rather than with 1, so the check also holds for a case that is
    // refused before it reserves.
    EXPECT_EQ(released_, reserved_) << c.name;
    EXPECT_TRUE(stageEntries().empty()) << c.name;
  }

  // With the budget equal to the sum the same package stages.
  auto exact = Prepare(Background(), request({package(kRefA, upper, mods())}, 3), SystemClockInstance());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_FALSE(exact->Close());
}

TEST_F(Staging, ReservationAndInvalidRequests) {
  auto a = zipOf("a.zip", {{"a.pak", "x"}});
  Request refusedConflict = request({package(kRefA, a, mods())});
  refusedConflict.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<ReleaseFunc> {
    // The conflict is wrapped in further text, and Prepare still has to find the code and answer
    // with a conflict.
    return Fail(Errorf("volume: %w", domain::CodeFileConflict.AsError()));
  };
  EXPECT_EQ(domain::CodeOf(Prepare(Background(), refusedConflict, SystemClockInstance()).error()), CodeFileConflict);
  Request refusedOther = refusedConflict;
  refusedOther.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<ReleaseFunc> {
    // An error without a conflict code is reported as a write failure.
    return Fail(Error::New("disk full"));
  };
  EXPECT_EQ(domain::CodeOf(Prepare(Background(), refusedOther, SystemClockInstance()).error()), CodeWriteFailed);
  Request noRelease = refusedConflict;
  // Reserve succeeds but returns an empty function; with nothing to call for the release, Prepare
  // refuses it.
  noRelease.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<ReleaseFunc> { return ReleaseFunc(); };
  EXPECT_EQ(domain::CodeOf(Prepare(Background(), noRelease, SystemClockInstance()).error()), CodeWriteFailed);

  struct Case {
    const char* name;
    void (*mutate)(Request&) = nullptr;
  } cases[] = {
      {"no packages", [](Request& r) { r.Packages.clear(); }},
      {"no root", [](Request& r) { r.Root = nullptr; }},
      {"no reserve", [](Request& r) { r.Reserve = nullptr; }},
      {"budget overflow", [](Request& r) { r.MaxStagedBytes = UINT64_MAX; r.RecoveryBytes = 1; }},
      {"required outside INSTALL", [](Request& r) { r.RequiredFiles[{"CONFIG", "a"}] = kRefA; }},
      {"required with bad owner", [](Request& r) { r.RequiredFiles[{"INSTALL", "a"}] = "nope"; }},
      {"invalid owner", [](Request& r) { r.Packages[0].Owner.PackageRef = "x"; }},
      {"invalid digest", [](Request& r) { r.Packages[0].ArtifactDigest = "ABC"; }},
      {"invalid layout", [](Request& r) { r.Packages[0].Layout.Mappings.clear(); }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid request, so the one mutation is the only reason for the
    // refusal.
    Request r = request({package(kRefA, a, mods())});
    c.mutate(r);
    EXPECT_EQ(domain::CodeOf(Prepare(Background(), r, SystemClockInstance()).error()), CodeInvalidInput) << c.name;
  }
  // Failed reservations and invalid requests are both turned away before a directory is made.
  EXPECT_TRUE(stageEntries().empty());
}

TEST_F(Staging, PrepareTree) {
  // The declared size is kept apart from the data, so a case can announce more or fewer bytes than
  // it delivers.
  struct treeFile {
    std::string path;
    std::int64_t declared;
    std::string data;
  };
  auto walkOf = [](std::vector<treeFile> files) {
    // The files are captured by value, because the returned walker runs after walkOf has returned.
    return [files](const Context&, const modarchive::Visitor& visit) -> Error {
      for (const auto& f : files) {
        memorySource src(f.data);
        struct seq final : ports::Reader {
          memorySource& s;
          std::uint64_t pos = 0;
          explicit seq(memorySource& m) : s(m) {}
          Result<std::size_t> Read(std::span<std::byte> b) override {
            auto n = s.ReadAt(b, pos);
            // ReadAt takes a position, so the reader advances its own to turn the source into a
            // stream.
            if (n) pos += *n;
            return n;
          }
        } body(src);
        // A refusal from the visitor ends the walk and is passed on to PrepareTree.
        QB_CHECK(visit({f.path, f.declared}, body));
      }
      return {};
    };
  };
  Tree tree{owner(kRefA), kDigest, {"INSTALL", "Workshop/123"}, walkOf({{"b.bin", 3, "bbb"}, {"a/c.txt", 1, "c"}})};
  // PrepareTree takes its files from the tree and refuses a request that lists packages.
  Request r = request({});
  // PrepareTree insists on a verifier, so even one that accepts everything has to be set.
  r.VerifyPrepared = [](const Context&, const Manifest&) { return Error(); };
  auto m = PrepareTree(Background(), r, tree, SystemClockInstance());
  ASSERT_TRUE(m) << m.error().Message();
  auto files = m->Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Target, (ports::ManagedPath{"INSTALL", "Workshop/123/a/c.txt"}));
  // b.bin was walked first and written first, but sorts after a/c.txt and so has index 1.
  EXPECT_EQ(readAll(**m->Open(1)), "bbb");
  EXPECT_FALSE(m->Close());

  // "short" declares 5 bytes and delivers 3, which fails once its slot is written. "long" declares
  // 2 and delivers 3, which shows only when the rest of the body is drained. The others are a path
  // that climbs out of the tree and a tree without files.
  for (auto bad : {std::vector<treeFile>{{"short", 5, "abc"}}, std::vector<treeFile>{{"long", 2, "abc"}},
                   std::vector<treeFile>{{"../x", 1, "x"}}, std::vector<treeFile>{}}) {
    Tree t = tree;
    t.Walk = walkOf(bad);
    EXPECT_EQ(domain::CodeOf(PrepareTree(Background(), r, t, SystemClockInstance()).error()), CodeFileConflict);
  }
  Request noVerifier = request({});
  EXPECT_EQ(domain::CodeOf(PrepareTree(Background(), noVerifier, tree, SystemClockInstance()).error()), CodeInvalidInput);
  Tree config = tree;
  config.Target.Root = "CONFIG";
  EXPECT_EQ(domain::CodeOf(PrepareTree(Background(), r, config, SystemClockInstance()).error()), CodeInvalidInput);
  EXPECT_TRUE(stageEntries().empty());
  // Also covers the preparations that failed midway: each reservation was released exactly as
  // often as it was made.
  EXPECT_EQ(released_, reserved_);
}

TEST_F(Staging, SweepRemovesOnlyItsOwnShape) {
  auto stage = dir_.path() / "stage";
  auto make = [&](const std::string& dir, std::vector<std::string> files, bool subdir = false) {
    std::filesystem::create_directory(stage / dir);
    for (const auto& f : files) std::ofstream(stage / dir / f) << "x";
    if (subdir) std::filesystem::create_directory(stage / dir / "sub");
  };
  const std::string name = "mod-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One of the two directories that must go: a fitting name and nothing but slot files.
  make(name, {"0", "1", "2"});
  // An empty directory with a fitting name is swept too; it holds nothing that is not a slot.
  make("mod-ABCDEFGHIJKLMNOPQRSTUVWXY2", {});
  // "007" is not how a slot is written, so the directory stays, together with its valid "0".
  make("mod-ABCDEFGHIJKLMNOPQRSTUVWXY3", {"0", "007"});
  // A subdirectory is not a regular file, so this one is left as it is.
  make("mod-ABCDEFGHIJKLMNOPQRSTUVWXY4", {"0"}, true);
  make("mod-abcdefghijklmnopqrstuvwxyz", {"0"});
  make("mod-ABCDEFGHIJKLMNOPQRSTUVWXY1", {"0"});  // '1' is outside base32
  make("other", {"0"});
  std::ofstream(stage / "mod-ABCDEFGHIJKLMNOPQRSTUVWXY5") << "a regular file";
  // The link's name fits, but it is not a directory itself. Following it would reach "other" and
  // its file "0", which the last check of this part expects to find.
  std::filesystem::create_directory_symlink(stage / "other", stage / "mod-ABCDEFGHIJKLMNOPQRSTUVWXY6");

  SweepResult r = SweepTerminal(Background(), root_);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 2);
  auto left = stageEntries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"mod-ABCDEFGHIJKLMNOPQRSTUVWXY1", "mod-ABCDEFGHIJKLMNOPQRSTUVWXY3",
                                            "mod-ABCDEFGHIJKLMNOPQRSTUVWXY4", "mod-ABCDEFGHIJKLMNOPQRSTUVWXY5",
                                            "mod-ABCDEFGHIJKLMNOPQRSTUVWXY6", "mod-abcdefghijklmnopqrstuvwxyz", "other"}));
  EXPECT_TRUE(std::filesystem::exists(stage / "other" / "0"));

  // A preparation's leftover, such as one whose process stopped, is swept.
  auto a = zipOf("a.zip", {{"a.pak", "x"}});
  auto m = Prepare(Background(), request({package(kRefA, a, mods())}), SystemClockInstance());
  ASSERT_TRUE(m);
  // The manifest is still open, so its directory is on disk just as a stopped process would leave
  // it.
  EXPECT_EQ(SweepTerminal(Background(), root_).Removed, 1);
}

// Stage directories beyond one batch of the listing, some of them among
// names the sweep leaves, are all removed, and the root listed by a
// handle that cannot be read is MOD_WRITE_FAILED.
TEST_F(Staging, SweepCoversEveryBatchOfTheRoot) {
  auto stage = dir_.path() / "stage";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 150 stage directories and 150 others make 300 entries, which takes at least five batches of
  // 64.
  for (int i = 0; i < 150; ++i) {
    // The last two characters count in base 32, so all names differ: 149 gives 149 / 32 = 4, 'E',
    // and 149 % 32 = 21, 'V'. With 4 + 24 + 2 = 30 bytes they have the length of a stage name.
    std::string name = "mod-" + std::string(24, 'A') + alphabet[i / 32] + alphabet[i % 32];
    std::filesystem::create_directory(stage / name);
    std::ofstream(stage / name / "0") << "x";
    std::filesystem::create_directory(stage / ("kept-" + std::to_string(i)));
  }
  SweepResult r = SweepTerminal(Background(), root_);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 150);
  EXPECT_EQ(stageEntries().size(), 150u);
  for (const auto& name : stageEntries()) EXPECT_TRUE(name.starts_with("kept-")) << name;

  // A default-constructed Dir has no directory open, so the listing itself fails before any entry
  // is seen.
  SweepResult unreadable = SweepTerminal(Background(), fs::Dir());
  EXPECT_TRUE(HasCode(unreadable.Err, CodeWriteFailed)) << unreadable.Err.Message();
  EXPECT_EQ(unreadable.Removed, 0);
}

}  // namespace
}  // namespace qb::modmanager::executor::staging
