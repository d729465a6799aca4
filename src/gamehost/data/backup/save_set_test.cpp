// Save-set collection and the backup ZIP on real directories; the archives
// are read back with unzip and python3's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/encoding/ascii.h"
#include "base/fs/fs.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/run_command.h"

namespace qb::gamehost::backup {
namespace {

using testutil::InstanceFixture;
using testutil::ReadFile;
using testutil::WriteFile;
namespace fsx = std::filesystem;

// Fixture holding a temporary folder with one instance laid out inside it. In these tests a Result
// converts to true when it holds a value, while an Error converts to true when something failed,
// so success is ASSERT_TRUE on the first and ASSERT_FALSE on the second.
class SaveSetTest : public ::testing::Test {
 protected:
  // The instance is laid out inside the temporary folder, so dir_ must exist first. Members are
  // initialised in declaration order, which is why dir_ has to stay declared above inst_.
  SaveSetTest() : inst_(dir_.path()) {}

  // Collects the save set and reduces the outcome to text: an empty string stands for success, so
  // a test that expects acceptance compares the result with "".
  std::string collectError(const SaveAction& action) {
    auto got = testutil::CollectAt(Background(), inst_.paths, action);
    if (got) return "";
    return got.error().Message();
  }

  // Writes the save set's archive through a sink, as a streamed backup
  // does, into the file streamed.zip of the test's folder.
  void streamArchive() {
    std::string streamed;
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE; without it they would go on to read a streamed.zip that
    // was not written.
    ASSERT_FALSE(testutil::WriteSaveSetArchiveAt(
        Background(),
        [&](std::span<const std::byte> d) {
          streamed.append(reinterpret_cast<const char*>(d.data()), d.size());
          return Error();
        },
        inst_.paths, inst_.action));
    WriteFile(dir_.path() / "streamed.zip", streamed);
  }

  // The script is passed to python3 between single quotes, so it must not contain a single quote
  // itself; the scripts below use double quotes for their Python strings. The exit code is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string python(const std::string& script) {
    auto [rc, out] = test::RunCommand("python3 -c '" + script + "'");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  test::TempDir dir_;
  InstanceFixture inst_;
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Each edit spoils one field of a profile that is otherwise the fixture's own, so the refusal can
// be traced to that field.
TEST_F(SaveSetTest, SafetyBoundaryIsCheckedBeforeTheDisk) {
  // Lambdas without captures convert to plain function pointers, which lets them share one vector.
  // A new safety field in the profile needs its own edit here.
  const std::vector<void (*)(SaveAction&)> edits = {
      [](SaveAction& a) { a.Profile.RestoreScope = "ANY_INSTANCE"; },
      [](SaveAction& a) { a.Profile.Validation.ArchiveFormat = "TAR"; },
      [](SaveAction& a) { a.Profile.Validation.ForbidLinksAndDevices = false; },
      [](SaveAction& a) { a.Profile.Validation.ExcludeConfiguration = false; },
      [](SaveAction& a) { a.Profile.Validation.ExcludeSecrets = false; },
      [](SaveAction& a) { a.Profile.Validation.MaxEntries = 0; },
      [](SaveAction& a) { a.Profile.Validation.MaxTotalUncompressedBytes = 0; },
      [](SaveAction& a) { a.Profile.SaveSet.clear(); },
  };
  // With the save folder gone, a collection that looked at the disk first would report a missing
  // entry instead of the boundary message expected below.
  fsx::remove_all(inst_.paths.Save);  // nothing on disk to look at
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // A fresh copy for each round keeps one edit from hiding behind the previous one.
    SaveAction a = inst_.action;
    edits[i](a);
    EXPECT_TRUE(contains(collectError(a), "save profile safety boundary is incomplete")) << i;
  }
}

// The third value of an entry must agree with its kind: true is refused for a FILE and false for a
// DIRECTORY, even when the object on disk has the right type. The kind itself is case sensitive,
// so "file" is unknown.
TEST_F(SaveSetTest, DeclaredEntryTypes) {
  WriteFile(inst_.Save("world.db"), "w");
  fsx::create_directories(inst_.Save("real"));
  // The link points to a real directory inside the same save tree, so the refusal is about the
  // link itself and not about where it leads. It also serves the last check, where the fixture's
  // own entry meets it while walking.
  fsx::create_directory_symlink(inst_.Save("real"), inst_.Save("linked"));
  struct Case {
    adapter::SaveSetEntry entry;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"save/world.db", "FILE", true}, "declared save file has an unsafe type"},
      {{"save/real", "FILE", false}, "declared save file has an unsafe type"},
      {{"save/real", "DIRECTORY", false}, "declared save directory has an unsafe type"},
      {{"save/linked", "DIRECTORY", true}, "declared save directory has an unsafe type"},
      {{"save/missing", "FILE", false}, "inspect save set entry"},
      {{"save/world.db", "file", false}, "save entry kind is unknown"},
      {{"save/../config", "DIRECTORY", true}, "save entry is outside the dedicated save tree"},
      {{"install/x", "FILE", false}, "save entry is outside the dedicated save tree"},
  };
  // The actual message is printed beside the path because several cases share a path or an error,
  // and a failure has to show which rule answered.
  for (const auto& c : cases) {
    SaveAction a = inst_.action;
    a.Profile.SaveSet = {c.entry};
    EXPECT_TRUE(contains(collectError(a), c.error)) << c.entry.RelativePath << ": " << collectError(a);
  }
  // A link inside a declared tree fails the whole collection.
  EXPECT_TRUE(contains(collectError(inst_.action), "save tree contains a link"));
}

TEST_F(SaveSetTest, LayoutRootsAndExclusions) {
  WriteFile(inst_.Save("worlds/a.db"), "a");
  WriteFile(inst_.Save("other/b.db"), "b");
  SaveAction a = inst_.action;
  // Accepted with the fixture's own save roots, which makes the refusal two lines further down the
  // effect of the narrower root alone.
  a.Profile.SaveSet = {{"save/other/b.db", "FILE", false}};
  EXPECT_EQ(collectError(a), "");
  // The entry still lies under save, but no longer under a declared root: being in the save tree
  // does not suffice once the layout names narrower roots.
  a.SaveRoots = {"save/worlds"};
  EXPECT_TRUE(contains(collectError(a), "save entry is outside the declared layout save roots"));
  // An entry equal to a save root counts as inside it.
  a.Profile.SaveSet = {{"save/worlds", "DIRECTORY", true}};
  EXPECT_EQ(collectError(a), "");

  // A rendered configuration file inside a declared save directory.
  SaveAction cfg = inst_.action;
  // The declared entry covers the excluded file, and the collection fails as a whole rather than
  // leaving that file out, so a backup is not silently short of a file.
  cfg.ExcludedRelativePaths = {"save/other/b.db"};
  EXPECT_TRUE(contains(collectError(cfg), "save entry is outside the dedicated save tree"));
  cfg.ExcludedRelativePaths = {"save"};  // contains the declared entry
  cfg.Profile.SaveSet = {{"save/worlds", "DIRECTORY", true}};
  EXPECT_TRUE(contains(collectError(cfg), "save entry is outside the dedicated save tree"));
  // The comparison has to work in both directions and ignore letter case: "SAVE/worlds" contains
  // "save/worlds/a.db". The message also shows that the entry is refused for its path, not for
  // being absent from a disk that tells the two spellings apart.
  cfg.ExcludedRelativePaths = {"save/worlds/a.db"};  // lies inside it, letter case aside
  cfg.Profile.SaveSet = {{"SAVE/worlds", "DIRECTORY", true}};
  EXPECT_TRUE(contains(collectError(cfg), "save entry is outside the dedicated save tree"));
  // A malformed exclusion is an error of its own. Ignoring it would leave a configuration file
  // unprotected without anyone noticing.
  cfg.ExcludedRelativePaths = {"../escape"};
  EXPECT_TRUE(contains(collectError(cfg), "excluded path is invalid"));
}

TEST_F(SaveSetTest, OverlapsHardLinksAndLimits) {
  WriteFile(inst_.Save("a.db"), "12345");
  WriteFile(inst_.Save("b.db"), "123");
  // The fixture's entry already reaches save/a.db through its directory, so the added FILE entry
  // would archive the same file twice.
  SaveAction both = inst_.action;
  both.Profile.SaveSet.push_back({"save/a.db", "FILE", false});
  EXPECT_TRUE(contains(collectError(both), "save set contains overlapping entries"));

  // Both limits are inclusive: two files of 5 and 3 bytes pass with limits of 2 entries and 8
  // bytes. Lowering either limit by one, to 7 bytes or 1 entry, is refused, and both refusals
  // carry the same message.
  SaveAction exact = inst_.action;
  exact.Profile.Validation.MaxEntries = 2;
  exact.Profile.Validation.MaxTotalUncompressedBytes = 8;
  auto got = testutil::CollectAt(Background(), inst_.paths, exact);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->totalBytes, 8u);
  exact.Profile.Validation.MaxTotalUncompressedBytes = 7;
  EXPECT_TRUE(contains(collectError(exact), "save set size overflow"));
  // The byte limit goes back to its passing value so that the next refusal can only come from the
  // entry count.
  exact.Profile.Validation.MaxTotalUncompressedBytes = 8;
  exact.Profile.Validation.MaxEntries = 1;
  EXPECT_TRUE(contains(collectError(exact), "save set size overflow"));

  // On a case-sensitive disk this is a second file beside a.db. The two count as one path because
  // names are compared without regard to letter case, and a restore to a disk that ignores case
  // would let one overwrite the other.
  WriteFile(inst_.Save("A.DB"), "x");
  EXPECT_TRUE(contains(collectError(inst_.action), "save set contains overlapping entries"));
  // Removed so that the overlap does not mask the hard link refusal that follows.
  fsx::remove(inst_.Save("A.DB"));

  // The second name lies outside the save tree, so walking the tree cannot meet it; only the link
  // count of a.db, now 2, gives it away.
  fsx::create_hard_link(inst_.Save("a.db"), dir_.path() / "elsewhere");
  EXPECT_TRUE(contains(collectError(inst_.action), "save set contains a hard link"));
  const fs::Dir save = testutil::HeldDir(inst_.paths.Save);
  EXPECT_TRUE(*fileHasMultipleLinks(save, "a.db"));
  EXPECT_FALSE(*fileHasMultipleLinks(save, "b.db"));
  // The file behind this link has two names, but the link itself has one. A check that followed
  // the link would answer true here.
  fsx::create_symlink(inst_.Save("a.db"), dir_.path() / "sym");
  EXPECT_FALSE(*fileHasMultipleLinks(testutil::HeldDir(dir_.path()), "sym"));
}

// The collection's table of folded paths keeps the low half of each hash:
// two different names that agree there are both collected, and a name equal
// to one of them but for letter case is still an overlap.
TEST_F(SaveSetTest, PathsWhoseHashesShareTheLowHalf) {
  // Maps the low 32 bits of a hash to the index of the first name that produced them. By the
  // birthday bound a repeat is expected after roughly 80,000 names, so the search stays short.
  std::unordered_map<std::uint32_t, int> seen;
  std::string first, second;
  for (int i = 0; first.empty(); ++i) {
    const std::string name = "c" + std::to_string(i) + ".db";
    // The hash covers the path with its "save/" prefix, since that is the form in which collected
    // paths are compared. The cast keeps the low half. When the key is taken, emplace leaves the
    // earlier index in place, and at->second then names the other file of the pair.
    auto [at, fresh] = seen.emplace(static_cast<std::uint32_t>(encoding::HashFoldASCII("save/" + name)), i);
    if (!fresh) {
      first = "c" + std::to_string(at->second) + ".db";
      second = name;
    }
  }
  WriteFile(inst_.Save(first), "1");
  WriteFile(inst_.Save(second), "22");
  auto got = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& s : got->sources) names.push_back(s.archivePath);
  std::vector<std::string> want = {"save/" + first, "save/" + second};
  // The numeric order in which the names were found is not the archive's order: as text, "c10.db"
  // comes before "c9.db".
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(got->totalBytes, 3u);
  // Differs from the second name only in its first letter. The lookup must therefore get past the
  // unrelated name with the same low half and still find the one that matches.
  WriteFile(inst_.Save("C" + second.substr(1)), "x");
  EXPECT_TRUE(contains(collectError(inst_.action), "save set contains overlapping entries"));
}

TEST_F(SaveSetTest, ArchiveRoundTripThroughIndependentReaders) {
  std::string noise(100000, '\0');
  std::uint32_t x = 1;
  // Takes the top byte of each state of a linear congruential generator. The arithmetic is
  // unsigned, so overflow wraps by definition, and the fixed seed gives the same bytes on every
  // run.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // compresses little
  WriteFile(inst_.Save("b.db"), noise);
  WriteFile(inst_.Save("Zeta.db"), "z");
  WriteFile(inst_.Save("worlds/w1/region.dat"), "region");
  // An empty directory produces no entry, which is why three names are expected below and not
  // four.
  fsx::create_directories(inst_.Save("empty"));
  // A configuration file outside the save tree, which must not turn up in the archive.
  WriteFile(fsx::path(inst_.paths.Config) / "server.ini", "password=x");

  auto set = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(set) << set.error().Message();
  std::vector<std::string> names;
  for (const auto& s : set->sources) names.push_back(s.archivePath);
  // Sorted by byte value, not by folded case: "Z" is 0x5A and comes before "b" at 0x62.
  EXPECT_EQ(names, (std::vector<std::string>{"save/Zeta.db", "save/b.db", "save/worlds/w1/region.dat"}));

  const std::string staging = dir_.File("staging.zip");
  auto size = testutil::WriteArchiveAt(Background(), staging, set->sources);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(*size, static_cast<std::int64_t>(fsx::file_size(staging)));
  struct stat st;
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [rc, out] = test::RunCommand("unzip -t " + staging);
  EXPECT_EQ(rc, 0) << out;
  // The columns follow the ZIP format: the upper half of external_attr is the Unix mode (0o100600,
  // a regular file with 0600), create_system 3 is Unix, compress_type 8 is deflate, and flag bit 8
  // says that checksum and sizes follow the data. The last column looks for the "UT" extended
  // timestamp field.
  const std::string listing = python(
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1] if len(sys.argv)>1 else \"" + staging + "\")\n"
      "for i in z.infolist():\n"
      "  print(i.filename, i.file_size, oct(i.external_attr>>16), i.create_system, i.compress_type,"
      " i.flag_bits & 8, any(i.extra[k:k+2]==b\"UT\" for k in range(0,len(i.extra),1)))\n"
      "print(z.read(\"save/worlds/w1/region.dat\").decode())");
  EXPECT_EQ(listing,
            "save/Zeta.db 1 0o100600 3 8 8 True\n"
            "save/b.db 100000 0o100600 3 8 8 True\n"
            "save/worlds/w1/region.dat 6 0o100600 3 8 8 True\n"
            "region\n");

  auto valid = testutil::ValidateArchiveAt(staging, "", {.MaximumEntries = 10, .MaximumExpandedBytes = 1 << 20});
  ASSERT_TRUE(valid) << valid.error().Message();
  auto [src, sum] = test::RunCommand("sha256sum " + staging);
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(sum.substr(0, 64), valid->sha256);
  EXPECT_EQ(valid->manifest.Entries, 3);
  // The uncompressed sizes added up: 1 + 100000 + 6.
  EXPECT_EQ(valid->manifest.ExpandedBytes, 100007u);
  EXPECT_TRUE(testutil::ValidateArchiveAt(staging, valid->sha256, {.MaximumEntries = 10, .MaximumExpandedBytes = 1 << 20}));
  std::string wrong = valid->sha256;
  // Replaces the first digit with a different one that is still valid hex, so the expected hash
  // stays well formed and only the mismatch can be the cause of the refusal.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(Is(testutil::ValidateArchiveAt(staging, wrong, {.MaximumEntries = 10, .MaximumExpandedBytes = 1 << 20}).error(),
                 ErrBackupIntegrity));
  // Too many entries for the limits: the runtime's archive refusal.
  auto limited = testutil::ValidateArchiveAt(staging, "", {.MaximumEntries = 2, .MaximumExpandedBytes = 1 << 20});
  ASSERT_FALSE(limited);
  // A breach of the limits surfaces as the runtime's own failure type with its code, unlike the
  // wrong digest above, which is a backup integrity error.
  EXPECT_EQ(As<runtime::Failure>(limited.error())->Code, "UNSAFE_ARCHIVE");

  // A file of zero bytes gets the same refusal as something that is not a regular file.
  WriteFile(dir_.path() / "empty.zip", "");
  EXPECT_TRUE(contains(testutil::ValidateArchiveAt(dir_.File("empty.zip"), "", {.MaximumExpandedBytes = 1}).error().Message(),
                       "backup ZIP is not a regular file"));

  // The same bytes through a sink.
  ASSERT_NO_FATAL_FAILURE(streamArchive());
  auto [rc2, out2] = test::RunCommand("unzip -t " + dir_.File("streamed.zip"));
  EXPECT_EQ(rc2, 0) << out2;
}

// Saves with long zero runs deflate to about 1000:1, past the ratio the
// archive validation allows: such entries are stored, the others deflated,
// and the finished archive validates and reads with unzip, whether written
// to a staging file or streamed, with entries before and after the stored
// one.
TEST_F(SaveSetTest, EntriesThatWouldDeflatePastTheRatioLimitAreStored) {
  std::string noise(300000, '\0');
  std::uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  WriteFile(inst_.Save("a-noise.dat"), noise);
  // At about 1000:1 these 524,288 zeros would shrink to some 500 bytes, while a ratio of 100:1
  // demands at least 5,243.
  WriteFile(inst_.Save("zeros.dat"), std::string(512 * 1024, '\0'));
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";  // deflates well, < 100:1
  WriteFile(inst_.Save("log.txt"), text);
  // Sorts after zeros.dat, so its offset and data come behind the stored entry; a wrong length
  // recorded for that entry would show up here.
  WriteFile(inst_.Save("zz-after.dat"), noise.substr(0, 1000));
  auto set = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(set) << set.error().Message();
  const std::string staging = dir_.File("zeros.zip");
  ASSERT_TRUE(testutil::WriteArchiveAt(Background(), staging, set->sources));
  auto valid = testutil::ValidateArchiveAt(staging, "", {.MaximumEntries = 10, .MaximumExpandedBytes = 4 << 20});
  ASSERT_TRUE(valid) << valid.error().Message();
  // 300000 + 524288 + 17780 + 1000 = 843068 bytes, well within the 4 MiB allowed above.
  EXPECT_EQ(valid->manifest.ExpandedBytes, 300000u + 512u * 1024 + text.size() + 1000);

  ASSERT_NO_FATAL_FAILURE(streamArchive());
  for (const std::string& zip : {staging, dir_.File("streamed.zip")}) {
    auto [rc, out] = test::RunCommand("unzip -t " + zip);
    EXPECT_EQ(rc, 0) << out;
    // For each entry this prints the method (0 stored, 8 deflated), whether the ratio is at most
    // 100:1, and whether the data reads back at full length. Only zeros.dat should be stored.
    EXPECT_EQ(python("import zipfile\nz = zipfile.ZipFile(\"" + zip +
                     "\")\nfor i in z.infolist(): print(i.filename, i.compress_type, i.file_size <= 100 * "
                     "i.compress_size, len(z.read(i)) == i.file_size)"),
              "save/a-noise.dat 8 True True\nsave/log.txt 8 True True\nsave/zeros.dat 0 True True\n"
              "save/zz-after.dat 8 True True\n");
  }
}

// The archive is the same bytes whatever the number of compressing threads:
// the pieces a large file is cut into are fixed by its size alone. It reads
// with unzip and Python's zipfile as the files' bytes: many small files,
// an empty one, and files of several pieces.
TEST_F(SaveSetTest, ArchiveIsTheSameOnAnyNumberOfThreads) {
  std::uint32_t x = 11;
  std::string noise(3'500'000, '\0');
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string text;
  while (text.size() < 2'300'000) text += "chest " + std::to_string((x = x * 1103515245u + 12345u) % 977) + " stone\n";
  WriteFile(inst_.Save("large/noise.dat"), noise);
  WriteFile(inst_.Save("large/text.dat"), text);
  WriteFile(inst_.Save("empty.dat"), "");
  for (int i = 0; i < 200; ++i) {
    // Each player file is a different slice of the text: p0 has 50 bytes, p7 takes 141 bytes from
    // offset 707, and p199 has 2,637. Differing sizes and contents would expose entries that were
    // swapped between threads.
    WriteFile(inst_.Save("players/p" + std::to_string(i) + ".json"), text.substr(i * 101, 50 + i * 13));
  }
  // The files come to about 6 MB. The limit is read from the action during collection, so it has
  // to be raised before that.
  inst_.action.Profile.Validation.MaxTotalUncompressedBytes = 64 << 20;
  auto set = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(set) << set.error().Message();
  std::vector<std::string> archives;
  for (std::size_t threads : {1, 6}) {
    // Each run needs its own name, because an existing staging file is refused.
    const std::string staging = dir_.File("threads-" + std::to_string(threads) + ".zip");
    auto size = testutil::WriteArchiveAt(Background(), staging, set->sources, {.threads = threads});
    ASSERT_TRUE(size) << size.error().Message();
    archives.push_back(ReadFile(staging));
    auto [rc, out] = test::RunCommand("unzip -tq " + staging);
    EXPECT_EQ(rc, 0) << out;
  }
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of archive. Both runs must
  // read the same untouched files, since entries also carry timestamps.
  EXPECT_TRUE(archives[0] == archives[1]);
  auto sha = [&](const std::string& rel) {
    return test::RunCommand("sha256sum " + inst_.Save(rel).string()).second.substr(0, 64);
  };
  // Hashes of the decompressed entries are set against sha256sum of the files on disk, so neither
  // side relies on the code under test. The count is 200 player files, two large ones and the
  // empty one.
  EXPECT_EQ(python("import zipfile, hashlib\n"
                   "z = zipfile.ZipFile(\"" + dir_.File("threads-6.zip") + "\")\n"
                   "for n in [\"save/empty.dat\", \"save/large/noise.dat\", \"save/large/text.dat\", "
                   "\"save/players/p7.json\"]:\n"
                   "  print(n, hashlib.sha256(z.read(n)).hexdigest())\n"
                   "print(len(z.infolist()))"),
            "save/empty.dat " + sha("empty.dat") + "\nsave/large/noise.dat " + sha("large/noise.dat") +
                "\nsave/large/text.dat " + sha("large/text.dat") + "\nsave/players/p7.json " +
                sha("players/p7.json") + "\n203\n");
}

// A piece that fails to compress on one of the threads fails the backup,
// and its staging file is gone: nothing partial is left to publish.
TEST_F(SaveSetTest, AFailedCompressionFailsTheArchiveAndLeavesNoStagingFile) {
  std::string text;
  while (text.size() < 3'000'000) text += "quest " + std::to_string(text.size() % 1013) + "\n";
  WriteFile(inst_.Save("world.dat"), text);
  for (int i = 0; i < 50; ++i) WriteFile(inst_.Save("p/" + std::to_string(i)), text.substr(0, 5000 + i));
  inst_.action.Profile.Validation.MaxTotalUncompressedBytes = 64 << 20;
  auto set = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(set) << set.error().Message();
  // Zero-based numbers of the compression call that fails, early, midway and late. If each of the
  // 50 small files is one piece, a call number 52 exists only when world.dat is cut into at least
  // three.
  for (int failing : {0, 20, 52}) {
    SCOPED_TRACE(failing);
    // The deflate callback runs on several threads at once, so the counter must be atomic for
    // exactly one call to draw the failing number.
    std::atomic<int> pieces{0};
    archive::PieceEncoder encoder;
    ArchiveWriteOptions options{.threads = 4};
    options.deflate = [&](const archive::PieceInput& in) -> Result<archive::EncodedPiece> {
      if (pieces.fetch_add(1) == failing) return Fail(Error::New("compression thread lost its memory"));
      return encoder.Deflate(in);
    };
    // The name is reused in each round. A staging file left behind would make the next round fail
    // at creation, with a different message from the one expected.
    const std::string staging = dir_.File("failing.zip");
    auto written = testutil::WriteArchiveAt(Background(), staging, set->sources, options);
    ASSERT_FALSE(written);
    EXPECT_TRUE(contains(written.error().Message(), "compression thread lost its memory")) << written.error().Message();
    EXPECT_FALSE(fsx::exists(staging));
  }
}


TEST_F(SaveSetTest, EmptySaveSetMakesAnEmptyArchive) {
  fsx::create_directories(inst_.Save("empty/inner"));
  auto set = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(set);
  // Directories without files are a valid save set: collection succeeds with no sources, and
  // writing still has to produce a ZIP that readers can open.
  EXPECT_TRUE(set->sources.empty());
  const std::string staging = dir_.File("empty.zip");
  ASSERT_TRUE(testutil::WriteArchiveAt(Background(), staging, set->sources));
  EXPECT_EQ(python("import zipfile\nprint(len(zipfile.ZipFile(\"" + staging + "\").infolist()))"), "0\n");
}

TEST_F(SaveSetTest, ChangedFilesFailAndLeaveNoStagingFile) {
  WriteFile(inst_.Save("a.db"), "aaaa");
  auto set = testutil::CollectAt(Background(), inst_.paths, inst_.action);
  ASSERT_TRUE(set);
  const std::string staging = dir_.File("staging.zip");

  // Changed after collection, from 4 bytes to 5, so the file no longer matches what its source
  // recorded.
  WriteFile(inst_.Save("a.db"), "aaaaa");
  auto grown = testutil::WriteArchiveAt(Background(), staging, set->sources);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(Is(grown.error(), ErrUnsafeSaveSet));
  EXPECT_TRUE(contains(grown.error().Message(), "save file changed before archive"));
  EXPECT_FALSE(fsx::exists(staging));

  fsx::remove(inst_.Save("a.db"));
  auto gone = testutil::WriteArchiveAt(Background(), staging, set->sources);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(contains(gone.error().Message(), "open save file"));
  EXPECT_FALSE(fsx::exists(staging));

  // An existing staging file is never overwritten.
  WriteFile(inst_.Save("a.db"), "aaaa");
  WriteFile(staging, "keep");
  auto taken = testutil::WriteArchiveAt(Background(), staging, set->sources);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(contains(taken.error().Message(), "create backup staging file"));
  // Clearing up after a failure must not touch a staging file this call did not create.
  EXPECT_EQ(ReadFile(staging), "keep");
  // Removed so that the final check can tell whether the cancelled write left a file of its own.
  fsx::remove(staging);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(testutil::WriteArchiveAt(ctx, staging, set->sources));
  EXPECT_FALSE(fsx::exists(staging));
}

// The accepted archive also covers a directory entry with its trailing slash and a root written in
// capitals. The four refused names are caught by their paths alone, as nothing is extracted.
TEST_F(SaveSetTest, RestoreArchiveMustStayInsideTheSaveSet) {
  // One archive per case, all made by python3's zipfile in one run.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"good", {"save/a.db", "SAVE/dir/", "save/w/b.db"}},
      {"climbs", {"save/../config/x"}},
      {"drive", {"C:/save/x"}},
      {"outside", {"install/x"}},
      {"absolute", {"/save/x"}},
      {"config", {"save/server.ini"}},
  };
  std::string script = "import zipfile\n";
  for (const auto& [name, entries] : cases) {
    script += "z=zipfile.ZipFile(\"" + dir_.File(name + ".zip") + "\",\"w\")\n";
    // writestr stores a name as given, including "../" and a leading slash, which is what makes
    // these hostile paths possible to build.
    for (const auto& e : entries) script += "z.writestr(\"" + e + "\", \"x\")\n";
    script += "z.close()\n";
  }
  python(script);
  auto check = [&](const std::string& name) {
    const std::string zip = dir_.File(name + ".zip");
    return testutil::ValidateSaveSetAt(zip, static_cast<std::int64_t>(fsx::file_size(zip)), inst_.paths, inst_.action);
  };
  EXPECT_FALSE(check("good"));
  for (const char* bad : {"climbs", "drive", "outside", "absolute"}) {
    EXPECT_TRUE(Is(check(bad), ErrUnsafeSaveSet)) << bad;
  }
  // The same archive passes while server.ini is not excluded and fails once it is, so the
  // exclusion list alone decides.
  EXPECT_FALSE(check("config"));
  inst_.action.ExcludedRelativePaths = {"save/server.ini"};
  EXPECT_TRUE(Is(check("config"), ErrUnsafeSaveSet));
  const std::string junk = dir_.File("junk.zip");
  WriteFile(junk, "not a zip at all");
  // Unreadable structure is an integrity error, kept apart from a readable archive whose entries
  // lie in the wrong place. The 16 is the exact length of the junk text.
  EXPECT_TRUE(Is(testutil::ValidateSaveSetAt(junk, 16, inst_.paths, inst_.action), ErrBackupIntegrity));
  EXPECT_TRUE(testutil::ValidateSaveSetAt(dir_.File("missing.zip"), 16, inst_.paths, inst_.action));
}

TEST(PathHelpersTest, Predicates) {
  // Drive prefixes and backslashes are refused although Linux allows them in file names, because
  // they would act as path syntax on other systems.
  for (const char* bad : {"", ".", "..", "../a", "/a", "a/", "a//b", "a/./b", "C:/a", "a\\b"}) {
    EXPECT_FALSE(safeRelative(bad)) << bad;
  }
  EXPECT_TRUE(safeRelative("save/world"));
  EXPECT_TRUE(isWithinRelative("save", "SAVE/x"));
  EXPECT_TRUE(isWithinRelative("save", "save"));
  // Containment goes by whole path elements: "save" is a text prefix of "saves/x" but not its
  // parent.
  EXPECT_FALSE(isWithinRelative("save", "saves/x"));
  EXPECT_FALSE(isWithinRelative("/a", "b"));
  // The token depends only on the operation's ID, so a later call for the same operation arrives
  // at the same staging names.
  EXPECT_EQ(operationPathToken("op-1"), operationPathToken("op-1"));
  EXPECT_EQ(operationPathToken("op-1").size(), 24u);
  EXPECT_NE(operationPathToken("op-1"), operationPathToken("op-2"));
  EXPECT_TRUE(encoding::IsLowerHex(operationPathToken("op-1")));
}

TEST(PathHelpersTest, EnsureDirectory) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const fs::Dir held = testutil::HeldDir(root);
  auto made = ensureDirectory(held, root, root + "/backups/inst-1");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fsx::is_directory(root + "/backups/inst-1"));
  // The handle given back is the folder made.
  EXPECT_TRUE(fs::SameFile(*made->Info(), *testutil::HeldDir(root + "/backups/inst-1").Info()));
  // Directories that already exist are accepted, so the call can be repeated.
  ASSERT_TRUE(ensureDirectory(held, root, root + "/backups/inst-1"));
  // The link leads to a real directory below the same root, yet it is refused: each component on
  // the way must itself be a directory.
  fsx::create_directory_symlink(dir.path() / "backups", dir.path() / "linked");
  EXPECT_TRUE(Is(ensureDirectory(held, root, root + "/linked/x").error(), ErrRepositoryAuthorization));
  // The target does not lie below the root's path, so it cannot be reached through the held
  // handle.
  EXPECT_FALSE(ensureDirectory(held, root, "/elsewhere"));
}

}  // namespace
}  // namespace qb::gamehost::backup
