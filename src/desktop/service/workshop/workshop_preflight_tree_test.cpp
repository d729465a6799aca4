/*
 * Checks the steps of the tree preflight against hand-made input, without a real content store.
 * The reading tests pass a source whose inspect function is empty, so readWorkshopSealedTree has
 * to visit and hash the streams itself; visiting plays back a list of files and can count how
 * often their streams are read. The other tests build bindings, file lists and installed items
 * directly.
 */
#include "desktop/service/workshop/workshop_preflight_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/service/workshop/workshop_preflight_files.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/ports/streams.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace ports = mm::ports;

const domain::ID kDep("01890a5d-ac96-774b-bcce-b302099a8002");
const domain::ID kOther("01890a5d-ac96-774b-bcce-b302099a8003");

// The text goes in as raw JSON, so a case can also pass the bare word null or a field of the wrong
// type.
mm::planner::NativeBinding declaring(std::string package) {
  mm::planner::NativeBinding b;
  b.PackageRef = kDep;
  b.Package.text = std::move(package);
  return b;
}

TEST(WorkshopPreflightTree, TheSourceDirectoryIsTheItemAndNoDeclaredPackagesOwn) {
  // A directory that differs from the item adds one issue and a claim by declared packages
  // another, however many claim it: hence 1 for two claiming bindings and 2 where both apply.
  const struct {
    const char* name;
    std::uint64_t directory;
    std::string item;
    std::vector<std::string> declared;
    std::size_t issues;
  } cases[] = {
      {"the item itself", 4711, "4711", {R"({"source_directory_id":"12","other":1})", "null"}, 0},
      {"a leading zero", 4711, "04711", {}, 1},
      {"claimed by two bindings, raised once", 4711, "4711",
       {R"({"source_directory_id":"4711"})", R"({"source_directory_id":"4711"})"}, 1},
      {"both", 4711, "04711", {R"({"source_directory_id":"4711"})"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<mm::planner::NativeBinding> declared;
    for (const auto& d : c.declared) declared.push_back(declaring(d));
    workshopIssues issues;
    ASSERT_FALSE(workshopSourceDirectoryClaims(c.directory, c.item, declared, issues)) << c.name;
    ASSERT_EQ(issues.size(), c.issues) << c.name;
    for (const auto& i : issues) {
      EXPECT_EQ(i.Code, "WORKSHOP_SOURCE_DIRECTORY_CONFLICT");
      EXPECT_EQ(i.Object, "source_directory");
    }
  }
  workshopIssues issues;
  // A number where a string belongs is an error of the declaration, not a finding, even though its
  // digits match the directory.
  EXPECT_TRUE(workshopSourceDirectoryClaims(4711, "4711", {declaring(R"({"source_directory_id":4711})")}, issues));
  EXPECT_EQ(workshopDependencyContentKey(kDep, "v<1"), "[\"" + kDep.String() + "\",\"v\\u003c1\"]");
}

// Counts the reads of a sealed file's stream.
class textReader final : public ports::Reader {
 public:
  explicit textReader(std::string data) : inner_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Counted before the inner call, so the call that meets the end of the stream counts as well.
    ++reads;
    return inner_.Read(buf);
  }
  int reads = 0;

 private:
  mm::executor::streamtest::stringReader inner_;
};

struct sealedFile {
  std::string path;
  std::int64_t announced;
  std::string data;
};

// A store read that visits the files as given, sizes as announced.
workshopSealedTreeSource visiting(std::vector<sealedFile> files, int* reads = nullptr) {
  // Only read is set. The list is copied into the function, but reads is a plain pointer: the
  // counter must live until the tree has been read.
  return {.read = [files, reads](const Context&, const WorkshopContent&, const mm::executor::WorkshopVisitor& visit) {
    for (const auto& f : files) {
      textReader r(f.data);
      Error e = visit(f.path, f.announced, r);
      if (reads) *reads += r.reads;
      if (e) return e;
    }
    return Error();
  }};
}

// The seal's digest is left out because readWorkshopSealedTree does not look at it.
WorkshopContent sealedFor(std::uint64_t count, std::uint64_t total) {
  WorkshopContent c;
  c.Seal.FileCount = count;
  c.Seal.TotalBytes = total;
  return c;
}

TEST(WorkshopPreflightTree, TheTreeIsReadWithinItsSealAndSortedByPath) {
  const Context ctx = Background();
  // Exactly the budget, which must pass. The other two files have 3 and 5 bytes, the 8 added to
  // the total below.
  const std::string info(1048576, ' ');
  auto tree = readWorkshopSealedTree(
      ctx, sealedFor(3, info.size() + 8),
      visiting({{"z.pak", 3, "abc"}, {"Info.json", static_cast<std::int64_t>(info.size()), info},
                {"sub/Info.json", 5, "{...}"}}));
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(tree->info);
  EXPECT_EQ(*tree->info, info);
  ASSERT_EQ(tree->files.size(), 3u);
  EXPECT_EQ(tree->files[0].Path.String(), "Info.json");
  EXPECT_EQ(tree->files[1].Path.String(), "sub/Info.json");
  EXPECT_EQ(tree->files[2].Path.String(), "z.pak");
  EXPECT_EQ(tree->files[2].SHA256, workshopDigest("abc"));

  // The seal allows 2097152 bytes, so only the Info.json budget can refuse this file of 1048577.
  auto tooLarge = readWorkshopSealedTree(ctx, sealedFor(1, 1 << 21),
                                         visiting({{"Info.json", 1048577, std::string(1048577, ' ')}}));
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(domain::HasCode(tooLarge.error(), domain::CodeInvalidInput));
  EXPECT_TRUE(Is(tooLarge.error(), ErrWorkshopDescriptionBudgetExceeded));

  auto longer = readWorkshopSealedTree(ctx, sealedFor(1, 10), visiting({{"a.pak", 3, "abcd"}}));
  ASSERT_FALSE(longer);
  EXPECT_TRUE(domain::HasCode(longer.error(), domain::CodeFileConflict));

  int reads = 0;
  // a.pak takes two reads, one for its bytes and one for the end. b.pak would fit the total of 10
  // but is the second file under a count of 1, so it adds none.
  auto extra =
      readWorkshopSealedTree(ctx, sealedFor(1, 10), visiting({{"a.pak", 3, "abc"}, {"b.pak", 3, "abc"}}, &reads));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(domain::HasCode(extra.error(), domain::CodeFileConflict));
  EXPECT_EQ(reads, 2) << "the extra file is refused before it is read";

  // Here the count fits and the announced 3 bytes exceed the total of 2.
  EXPECT_TRUE(domain::HasCode(
      readWorkshopSealedTree(ctx, sealedFor(1, 2), visiting({{"a.pak", 3, "abc"}})).error(), domain::CodeFileConflict));
  EXPECT_TRUE(domain::HasCode(readWorkshopSealedTree(ctx, sealedFor(1, 2), {}).error(),
                              domain::CodeCapabilityUnavailable));
}

TEST(WorkshopPreflightTree, TheSealProvesCountTotalAndTheOrderedLines) {
  std::vector<mm::hostaccess::NativeSourceFile> files{
      {.Path = domain::RelativePath("a.pak"), .Size = 3, .SHA256 = workshopDigest("abc")},
      {.Path = domain::RelativePath("b/c.lua"), .Size = 2, .SHA256 = workshopDigest("xy")}};
  const std::string lineA = "a.pak\t3\t" + workshopDigest("abc").String() + "\n";
  const std::string lineB = "b/c.lua\t2\t" + workshopDigest("xy").String() + "\n";
  WorkshopSeal seal{.SHA256 = workshopDigest(lineA + lineB), .FileCount = 2, .TotalBytes = 5};
  EXPECT_FALSE(verifyWorkshopSeal(files, seal));
  WorkshopSeal reordered = seal;
  // The same two lines in the other order: the digest proves the order as well as the content.
  reordered.SHA256 = workshopDigest(lineB + lineA);
  EXPECT_TRUE(domain::HasCode(verifyWorkshopSeal(files, reordered), domain::CodeFileConflict));
  // Count and total are changed one at a time while the digest stays right, so neither check can
  // hide behind it.
  WorkshopSeal count = seal;
  count.FileCount = 3;
  EXPECT_TRUE(domain::HasCode(verifyWorkshopSeal(files, count), domain::CodeFileConflict));
  WorkshopSeal total = seal;
  total.TotalBytes = 6;
  EXPECT_TRUE(domain::HasCode(verifyWorkshopSeal(files, total), domain::CodeFileConflict));
}

TEST(WorkshopPreflightTree, InstalledItemsOfADependencyMustBeItsEnabledVersion) {
  mm::planner::NativeBinding dep;
  dep.PackageRef = kDep;
  dep.PackageID = "1234";
  dep.Version = "v2";
  dep.SHA256 = domain::Digest(std::string(64, 'b'));
  auto item = [&](std::optional<std::string> version, std::string sha, bool enabled, domain::ID ref = kDep) {
    mm::journal::SetMember m;
    m.Package.Identity.PackageRef = ref;
    if (version) m.Package.InstalledVersion = domain::InstalledVersion{.VersionID = *version, .ContentSHA256 = sha};
    m.Package.Enabled = enabled;
    return m;
  };
  mm::journal::ActualSet actual;
  // The first item matches. The next four are disabled, of another version, of other content and
  // without an installed version, one issue each; the last belongs to another package and is
  // passed over, which makes 4.
  actual.Items = {item("v2", std::string(64, 'b'), true), item("v2", std::string(64, 'b'), false),
                  item("v1", std::string(64, 'b'), true), item("v2", std::string(64, 'c'), true),
                  item(std::nullopt, "", true), item("v9", "", false, kOther)};
  workshopIssues issues;
  workshopDependencyBaseline({dep}, actual, issues);
  ASSERT_EQ(issues.size(), 4u);
  for (const auto& i : issues) {
    EXPECT_EQ(i.Code, "WORKSHOP_DEPENDENCY_BASELINE_CONFLICT");
    EXPECT_EQ(i.Object, "1234");
  }
}

}  // namespace
}  // namespace qb::desktop::service
