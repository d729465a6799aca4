/*
 * Tests copying one workshop item from a tool's tree into a private directory, sealing it with an
 * index, and then syncing, reading and inspecting the result. The fixture builds a source whose
 * content folder and acf manifest must agree on the total size, and hands out empty destinations
 * from a store beside it. A test typically copies, keeps the returned WorkshopContent as the
 * record, and passes its digest, count and total to the later calls, which hold the destination
 * against them. Expected digests come from outside tools. Some tests race renames by another user,
 * lower the open file limit or kill a copying child.
 */
#include "modmanager/executor/workshop_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/executor/workshop_internal.h"
#include "support/crash_harness.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

// The source paths, the acf text and the target are all built from these values, so a copy finds
// its item. Some tests also spell out "appworkshop_1623730.acf" and must change along with kApp.
constexpr const char* kApp = "1623730";
constexpr const char* kItem = "3000";
constexpr const char* kManifest = "987654321";

// An empty manifest asks for no particular one, and the copy then records whichever is installed.
// A value such as "111" must match the installed manifest or the call is refused.
modwire::WorkshopTarget target(std::string manifest = "") {
  return modwire::WorkshopTarget{domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), *domain::NewDecimal(1), kApp, kItem,
                              *domain::NewDecimal(0), std::move(manifest)};
}

// A file that cannot be opened gives an empty string, just as an empty file does, so where absence
// matters the tests ask stdfs::exists instead.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The functions under test take an open directory handle, not a path. Each call here opens the
// path anew, so tests about a name changing under a held handle open their own fs::Dir once and
// keep it.
fs::Dir held(const stdfs::path& path) { return heldTestDirectory(path.string()); }

// The returned Error is true in a condition when the sync failed, hence EXPECT_FALSE for success.
Error sync(const Context& ctx, const stdfs::path& path) { return SyncWorkshopContentAt(ctx, held(path)); }

// Creates missing parent folders and replaces existing text. The mode of a new file follows the
// umask, so a file put into a sealed destination needs a chmod to 0600 before it counts as
// private.
void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The smallest manifest the copy accepts: one installed item with its size and manifest. The size
// is a parameter because the copy compares it with the bytes it finds, and tests declare wrong
// ones on purpose.
std::string acfText(std::int64_t size, std::string_view manifest = kManifest) {
  return std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"") + kApp +
         "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" + kItem + "\"\n\t\t{\n\t\t\t\"size\"\t\t\"" +
         std::to_string(size) + "\"\n\t\t\t\"manifest\"\t\t\"" + std::string(manifest) + "\"\n\t\t}\n\t}\n}\n";
}

// The tree digest of a directory as the format defines it, worked out by
// Python from the files themselves: one line "path\tsize\tsha256\n" per
// file in ascending byte order of the path, and SHA-256 over all lines.
std::string pythonTreeDigest(const stdfs::path& item) {
  // Paths are handled as bytes (os.fsencode), so the sort is by byte value and not by locale or
  // code point. The script must stay free of single-file state: it walks whatever tree it is
  // given, empty folders adding no row.
  const std::string script =
      "import hashlib,os,sys\n"
      "root=os.fsencode(sys.argv[1]);rows=[]\n"
      "for d,_,fs in os.walk(root):\n"
      "  for f in fs:\n"
      "    p=os.path.join(d,f);data=open(p,'rb').read()\n"
      "    rows.append((os.path.relpath(p,root),len(data),hashlib.sha256(data).hexdigest()))\n"
      "rows.sort(key=lambda r:r[0])\n"
      "h=hashlib.sha256()\n"
      "for p,n,s in rows: h.update(p+b'\\t'+str(n).encode()+b'\\t'+s.encode()+b'\\n')\n"
      "print(h.hexdigest())\n";
  // The script lies beside the item, not in it, or it would be counted as one of the files it
  // digests.
  const stdfs::path file = item.parent_path() / "digest.py";
  put(file, script);
  std::string cmd = "python3 '" + file.string() + "' '" + item.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // An empty result stands for failure. It can never equal a digest of 64 hex digits, so a missing
  // Python shows up as a failed comparison.
  if (pipe == nullptr) return "";
  // The one line expected is 64 hex digits and a newline, which fits in this buffer with a single
  // fgets.
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) != nullptr ? std::string(buf) : "";
  ::pclose(pipe);
  stdfs::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// GoogleTest builds a new fixture for each test, so the temporary tree, the store and the
// destination counter start afresh every time.
class WorkshopContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp only works out these two paths. The folders come into being when item_files or put
    // writes to them, which lets a test remove the whole source and build another.
    source = tmp.path() / "tool";
    item = source / "steamapps/workshop/content" / kApp / kItem;
    // The store is made by the private directory helper because destinations beneath it must be
    // private too. The crash child finds it again by the name "store", and the source by "tool".
    auto store = ensureTestPrivateDirectory(ctx, tmp.path().string(), "store", false);
    ASSERT_TRUE(store) << store.error().Message();
    storePath = *store;
  }

  // Writes the item's files and a manifest that declares their total.
  void item_files(const std::map<std::string, std::string>& files, std::int64_t adjust = 0,
                  std::string_view manifest = kManifest) {
    // The declared size is the sum of the text sizes plus adjust. For {"a", "12"} and adjust 1 the
    // manifest says 3 while the folder holds 2 bytes, which the copy must refuse.
    std::int64_t total = 0;
    for (const auto& [path, text] : files) {
      put(item / path, text);
      total += static_cast<std::int64_t>(text.size());
    }
    // With an empty map no put has created the item folder, so it is made here; the item then
    // exists but holds no file.
    stdfs::create_directories(item);
    put(source / "steamapps/workshop" / (std::string("appworkshop_") + kApp + ".acf"), acfText(total + adjust, manifest));
  }

  std::string freshDestination() {
    // Names run c1, c2 and so on. A copy refuses a destination that holds anything, so each
    // attempt needs a new one. The "c" also keeps them apart from the crash child's "k"
    // directories.
    auto made = ensureTestPrivateDirectory(ctx, storePath, "c" + std::to_string(++destinations), false);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : std::string();
  }

  // The default file limit is the largest the copy accepts: 100001 is refused as invalid input.
  // Both directories are opened just for this call.
  Result<WorkshopContent> copy(const std::string& dest, std::uint64_t maxBytes = 1 << 30,
                               std::uint64_t maxFiles = 100000, std::string manifest = "") {
    return CopyHeldWorkshopContentAt(ctx, held(source), held(dest), maxBytes, maxFiles, target(std::move(manifest)));
  }

  // Reads the sealed copy back against the record of an earlier copy. The digest, count and total
  // come from that record and not from the destination, so a destination altered consistently in
  // itself is still found out.
  Result<WorkshopContent> read(const std::string& dest, const WorkshopContent& sealed,
                               std::map<std::string, std::string>* seen = nullptr) {
    // The visitor drains the reader even when nobody collects the texts, and compares the length
    // with the announced size, so a shortened stream fails the read.
    WorkshopVisitor visit = [&](const std::string& path, std::int64_t size, ports::Reader& content) -> Error {
      std::string text = QB_TRY(streamtest::readAll(content));
      if (static_cast<std::int64_t>(text.size()) != size) return Error::New("short visit");
      if (seen != nullptr) (*seen)[path] = text;
      return {};
    };
    return ReadWorkshopContent(ctx, held(dest), sealed.SHA256, sealed.Files.size(), sealed.TotalBytes, visit, target());
  }

  // The budget bounds the size of the top-level "Info.json" in bytes. Zero sets no bound, and a
  // negative one is refused.
  Result<WorkshopInspection> inspect(const std::string& dest, const WorkshopContent& sealed, std::int64_t budget = 0) {
    return InspectWorkshopContent(ctx, held(dest), sealed.SHA256, sealed.Files.size(), sealed.TotalBytes, budget, target());
  }

  Context ctx = Background();
  test::TempDir tmp;
  stdfs::path source;
  stdfs::path item;
  // The path the helper returned for the store, used as the parent of later destinations.
  std::string storePath;
  // Counts the destinations handed out, so that no name is used twice within a test.
  int destinations = 0;
};

TEST_F(WorkshopContentTest, CopiesSortsSealsAndReadsBack) {
  // The names are chosen for their order: "Info.json" before the lower case ones, and "a.pak"
  // before "a/z.pak" although one is a file and the other lies in a folder. The sizes add up to 3
  // + 4 + 2 + 0 + 7 + 2 = 18.
  item_files({{"b.pak", "bee"}, {"a/z.pak", "zed!"}, {"a.pak", "ay"}, {"empty", ""}, {"Info.json", "{\"x\":1}"},
              {"sub/Info.json", "{}"}});
  // Empty folders leave no trace in the seal: neither the list of paths nor the slots below
  // mention them.
  stdfs::create_directories(item / "hollow/inner");
  const std::string dest = freshDestination();
  auto sealed = copy(dest);
  ASSERT_TRUE(sealed) << sealed.error().Message();

  // A full stop sorts below "/", upper case below lower case.
  std::vector<std::string> paths;
  for (const auto& f : sealed->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Info.json", "a.pak", "a/z.pak", "b.pak", "empty", "sub/Info.json"}));
  // A file's position in the sorted list is also its slot name, so Files[4] is "empty" and slot
  // "4" holds its zero bytes.
  EXPECT_EQ(sealed->Files[4].Size, 0);
  EXPECT_EQ(sealed->Files[4].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sealed->SHA256.String(), pythonTreeDigest(item));
  EXPECT_EQ(sealed->Manifest, kManifest);  // no manifest asked for: the installed one is recorded
  EXPECT_EQ(sealed->TotalBytes, 18u);

  // Exactly the slots, "acf" and "index.json", every one private.
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(dest)) {
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    names.push_back(e.path().filename());
    EXPECT_EQ(stdfs::status(e.path()).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "acf", "index.json"}));
  // Slot 2 is "a/z.pak", third in byte order after "Info.json" and "a.pak".
  EXPECT_EQ(slurp(stdfs::path(dest) / "2"), "zed!");
  EXPECT_EQ(slurp(stdfs::path(dest) / "acf"), slurp(source / "steamapps/workshop/appworkshop_1623730.acf"));
  const std::string index = slurp(stdfs::path(dest) / "index.json");
  // The opening of the index has a fixed length: 34 characters up to the digest, 64 hex digits,
  // then the closing quote and comma make 100. Key order and the absence of spaces are thus part
  // of the check.
  EXPECT_EQ(index.substr(0, 100), "{\"manifest\":\"987654321\",\"sha256\":\"" + sealed->SHA256.String() + "\",");
  EXPECT_NE(index.find(",\"total_bytes\":18,\"files\":[{\"path\":\"Info.json\",\"size\":7,\"sha256\":\""),
            std::string::npos);
  // The index ends with its closing brace. The tampering test relies on this when it cuts off one
  // character to add a key.
  EXPECT_NE(index.back(), '\n');

  // The message calls sync a second time, but GoogleTest evaluates it only when the first call
  // failed.
  EXPECT_FALSE(sync(ctx, dest)) << sync(ctx, dest).Message();
  std::map<std::string, std::string> seen;
  auto back = read(dest, *sealed, &seen);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *sealed);
  EXPECT_EQ(seen["a/z.pak"], "zed!");
  EXPECT_EQ(seen["empty"], "");
  auto looked = inspect(dest, *sealed);
  ASSERT_TRUE(looked) << looked.error().Message();
  EXPECT_EQ(looked->info, std::optional<std::string>("{\"x\":1}"));  // the top-level one only

  // The visitor's error travels unchanged.
  const Error mine = Error::New("visitor says no");
  auto refused = ReadWorkshopContent(
      ctx, held(dest), sealed->SHA256, sealed->Files.size(), sealed->TotalBytes,
      [&](const std::string&, std::int64_t, ports::Reader&) { return mine; }, target());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), mine));
}

// The written files are flushed in groups on other threads while the copy
// goes on: around a group's edges every slot must still hold exactly its
// file, flushed and closed before the index names it.
TEST_F(WorkshopContentTest, EverySlotHoldsItsFileWhateverTheCountAroundAFlushGroup) {
  // One file, one full group of 32, one file past it, and two full groups: the counts at which a
  // file could be left unflushed or given the wrong slot.
  for (int count : {1, 32, 33, 64}) {
    SCOPED_TRACE(count);
    stdfs::remove_all(source);
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
      // Each file has its own length, i * 37 + 1, so content landing in a neighbour's slot shows.
      // File 0 has 1 byte of 'a', file 27 has 1000 bytes of 'b'.
      files["d" + std::to_string(i % 3) + "/f" + std::to_string(i)] =
          std::string(static_cast<std::size_t>(i * 37 + 1), static_cast<char>('a' + i % 26));
    }
    item_files(files);
    const std::string dest = freshDestination();
    auto sealed = copy(dest);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    ASSERT_EQ(sealed->Files.size(), files.size());
    EXPECT_EQ(sealed->SHA256.String(), pythonTreeDigest(item));
    std::size_t slot = 0;
    for (const auto& [path, text] : files) {  // the map's order is the index's: byte order of the paths
      EXPECT_EQ(sealed->Files[slot].Path, path);
      EXPECT_EQ(slurp(stdfs::path(dest) / std::to_string(slot)), text) << path;
      ++slot;
    }
    // After the loop slot equals the count, so this is the first name past the last file: with 33
    // files, "33" must not exist.
    EXPECT_FALSE(stdfs::exists(stdfs::path(dest) / std::to_string(slot)));
    std::map<std::string, std::string> seen;
    auto back = read(dest, *sealed, &seen);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(seen, files);
  }
}

TEST_F(WorkshopContentTest, RefusesSourcesThatAreNotExactlyTheItem) {
  // One source and the outcome expected of copying it. The build step runs just before the copy,
  // and the defaults are limits that do not come into play.
  struct Case {
    const char* name;
    std::function<void()> build;
    const domain::ErrorCode* code;  // nullptr: copies
    // The tag narrows down a file conflict to its cause. An empty one is compared as well, so a
    // case without a tag also proves that none is attached.
    const char* tag = "";
    std::uint64_t maxBytes = 1 << 30;
    std::uint64_t maxFiles = 100000;
    std::string manifest = "";
  };
  // Puts a one-byte file beneath the given number of folders inside the item and declares that one
  // byte. With depth 64 the copy succeeds and with 65 it is refused, so the depth limit alone
  // decides.
  auto nested = [&](int depth) {
    stdfs::path p = item;
    for (int i = 0; i < depth; ++i) p /= "d";
    put(p / "f", "x");
    put(source / "steamapps/workshop/appworkshop_1623730.acf", acfText(1));
  };
  // Where a limit is tested, its two sides stand next to each other: 5 bytes pass a maximum of 5
  // and fail one of 4, three files pass a limit of 3 and four do not. The twin of the hard-linked
  // file lies outside the item, so the listing of the item alone cannot reveal it.
  const std::vector<Case> cases = {
      {"a linked file", [&] { item_files({{"a", "1"}}); stdfs::create_symlink("/etc/passwd", item / "b"); },
       &domain::CodeFileConflict, "reparse_point"},
      {"a linked directory", [&] { item_files({{"a", "1"}}); stdfs::create_directory_symlink("/etc", item / "d"); },
       &domain::CodeFileConflict, "reparse_point"},
      {"a hard-linked file", [&] { item_files({{"a", "1"}}); stdfs::create_hard_link(item / "a", tmp.path() / "twin"); },
       &domain::CodeFileConflict, "hard_link"},
      {"a FIFO", [&] { item_files({{"a", "1"}}); ::mkfifo((item / "p").c_str(), 0600); }, &domain::CodeFileConflict,
       "reparse_point"},
      {"case twins", [&] { item_files({{"Mod.pak", "1"}, {"mod.pak", "2"}}); }, &domain::CodeFileConflict},
      {"case twins across directories", [&] { item_files({{"Mods/a", "1"}, {"mods/b", "2"}}); },
       &domain::CodeFileConflict},
      {"no file", [&] { item_files({}, 1); stdfs::create_directories(item / "empty"); }, &domain::CodeFileConflict},
      {"declared one byte more", [&] { item_files({{"a", "12"}}, 1); }, &domain::CodeFileConflict},
      {"declared one byte less", [&] { item_files({{"a", "12"}}, -1); }, &domain::CodeFileConflict},
      {"another manifest asked for", [&] { item_files({{"a", "1"}}); }, &domain::CodePlanStale, "", 1 << 30, 100000,
       "111"},
      {"the manifest asked for", [&] { item_files({{"a", "1"}}); }, nullptr, "", 1 << 30, 100000, kManifest},
      {"64 nested directories", [&] { nested(64); }, nullptr},
      {"65 nested directories", [&] { nested(65); }, &domain::CodeFileConflict},
      {"three files of three", [&] { item_files({{"a", "1"}, {"b", "2"}, {"c", "3"}}); }, nullptr, "", 1 << 30, 3},
      {"four files of three", [&] { item_files({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}); },
       &domain::CodeFileConflict, "", 1 << 30, 3},
      {"bytes at the maximum", [&] { item_files({{"a", "12"}, {"b", "345"}}); }, nullptr, "", 5},
      {"one byte over the maximum", [&] { item_files({{"a", "12"}, {"b", "345"}}); }, &domain::CodeFileConflict, "",
       4},
      {"a broken manifest", [&] { item_files({{"a", "1"}}); put(source / "steamapps/workshop/appworkshop_1623730.acf", "{"); },
       &domain::CodePlanStale},
      {"no limits", [&] { item_files({{"a", "1"}}); }, &domain::CodeInvalidInput, "", 0},
      {"too many files allowed", [&] { item_files({{"a", "1"}}); }, &domain::CodeInvalidInput, "", 1 << 30, 100001},
  };
  for (const Case& c : cases) {
    // The previous case's links, FIFOs and folders must be gone, or they would decide the next
    // case too.
    stdfs::remove_all(source);
    c.build();
    auto got = copy(freshDestination(), c.maxBytes, c.maxFiles, c.manifest);
    if (c.code == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(domain::HasCode(got.error(), *c.code)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(diagnosticTag(got.error()), c.tag) << c.name;
  }
}

// What the copy proves at its end: nothing it opened changed meanwhile.
TEST_F(WorkshopContentTest, AnOpenedSourceThatChangesFailsItsCheck) {
  // One change made between opening the source and checking it, with the code the check must give,
  // or nullptr when it must pass.
  struct Case {
    const char* name;
    std::function<void()> change;
    const domain::ErrorCode* code;
  };
  // Several changes keep what a shallow check would look at. "c" is rewritten with one byte for
  // one byte, the twin has the same content as the file it replaces, and the added entry is empty,
  // so no byte total moves. A root that no longer lies at its name gives a stale plan, not a file
  // conflict.
  const std::vector<Case> cases = {
      {"nothing", [] {}, nullptr},
      {"a file extended", [&] { std::ofstream(item / "a/b", std::ios::app) << "more"; }, &domain::CodeFileConflict},
      {"a file rewritten", [&] { std::ofstream(item / "c", std::ios::trunc) << "3"; }, &domain::CodeFileConflict},
      {"an entry added", [&] { put(item / "a/new", ""); }, &domain::CodeFileConflict},
      {"an entry removed", [&] { stdfs::remove(item / "c"); }, &domain::CodeFileConflict},
      {"a file swapped for a twin", [&] { put(item / "a/twin", "1"); stdfs::rename(item / "a/twin", item / "a/b"); },
       &domain::CodeFileConflict},
      {"the manifest touched", [&] { std::ofstream(source / "steamapps/workshop/appworkshop_1623730.acf", std::ios::app) << " "; },
       &domain::CodeFileConflict},
      {"the root moved away", [&] { stdfs::rename(source, tmp.path() / "moved"); stdfs::create_directories(source); },
       &domain::CodePlanStale},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(source);
    // The last case renames the source to this name, which needs the place to be free.
    stdfs::remove_all(tmp.path() / "moved");
    item_files({{"a/b", "1"}, {"c", "2"}});
    // The steps below open the source by hand as far as the item, so that a change can be made
    // between the walk and the check, a moment that a call to copy leaves no room for.
    workshopReadTree tree;
    struct stat st {};
    // The root is identified by device and inode as well as by path. That is how a new, empty
    // folder at the same name is told from the one recorded.
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    auto root = openRecordedRoot(ctx, managedRoot{source.string(), static_cast<std::uint64_t>(st.st_dev),
                                                  static_cast<std::uint64_t>(st.st_ino)});
    ASSERT_TRUE(root) << root.error().Message();
    tree.parent = std::move(*root);
    tree.maximum = 100;
    tree.fileLimit = 100;
    // open returns an index into tree.objects, and the next open starts from that object's
    // descriptor. Each level is thus reached from its held parent and not from a full path.
    std::size_t at = *tree.open(tree.parent.directory(), "steamapps", true);
    at = *tree.open(tree.objects[at].file.fd(), "workshop", true);
    // Kept apart from at, which moves on: both the manifest and the content folder are opened from
    // this descriptor.
    const int workshop = tree.objects[at].file.fd();
    ASSERT_TRUE(tree.open(workshop, "appworkshop_1623730.acf", false));
    at = *tree.open(workshop, "content", true);
    at = *tree.open(tree.objects[at].file.fd(), kApp, true);
    at = *tree.open(tree.objects[at].file.fd(), kItem, true);
    // The walk must come before the change: it opens and records the files and folders that the
    // check compares afterwards. The count of 2 confirms that "a/b" and "c" were both seen.
    ASSERT_FALSE(tree.walk(ctx, at, kItem));
    ASSERT_EQ(tree.files.size(), 2u);
    c.change();
    Error err = tree.check(ctx);
    if (c.code == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(domain::HasCode(err, *c.code)) << c.name << ": " << err.Message();
    }
    // Closing must succeed after a failed check too, whatever was changed.
    EXPECT_FALSE(tree.close()) << c.name;
  }
}

TEST_F(WorkshopContentTest, DestinationMustBeEmptyAndPrivate) {
  item_files({{"a", "1"}});
  const std::string full = freshDestination();
  // The stray file is empty, so it is the presence of an entry that counts and not its content.
  put(stdfs::path(full) / "stray", "");
  auto got = copy(full);
  ASSERT_FALSE(got);
  EXPECT_TRUE(domain::HasCode(got.error(), domain::CodeFileConflict)) << got.error().Message();

  // Empty but readable by others: the mode alone causes this refusal, and nothing may have been
  // written by then.
  const std::string open = freshDestination();
  ::chmod(open.c_str(), 0755);
  got = copy(open);
  ASSERT_FALSE(got);
  EXPECT_TRUE(domain::HasCode(got.error(), domain::CodeFileConflict)) << got.error().Message();
  EXPECT_TRUE(stdfs::is_empty(open));
}

// A container on an instance's own storage lies in a folder its user can
// write: held, the copy goes beneath the handle, never into what the user
// put at its name, be it another private folder or a link to one.
TEST_F(WorkshopContentTest, ACopyStaysInTheHeldContainerWhateverLiesAtItsName) {
  // The user id needs no account, as setpriv takes numbers. Changing owner and identity needs
  // root.
  constexpr std::uint32_t kUser = 60001;
  item_files({{"Info.json", "{\"name\":\"m\"}"}, {"a.pak", "aaaa"}});
  const stdfs::path outer = tmp.path() / "storage";
  stdfs::create_directory(outer);
  ASSERT_TRUE(ensureTestPrivateDirectory(ctx, outer.string(), "container", false));
  ASSERT_TRUE(ensureTestPrivateDirectory(ctx, outer.string(), "victim", false));
  // A folder inside the victim gives the snapshot something to lose, so removal as well as
  // addition would show.
  ASSERT_TRUE(ensureTestPrivateDirectory(ctx, (outer / "victim").string(), "kept", false));
  // Opened before the exchange: from here on the handle stands for this directory whatever its
  // name becomes.
  auto container = fs::Dir::Open((outer / "container").string());
  ASSERT_TRUE(container) << container.error().Message();
  // The user must be able to pass through the temporary directory, and must own the folder below
  // it to rename entries there.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(outer.c_str(), kUser, kUser), 0);
  // Taken before the exchange and compared twice, first while the victim lies at the name
  // "container" and again after the race.
  const auto victim = test::SnapshotTree((outer / "victim").string());

  // The user moves the container away and puts the other private folder in
  // its place, between the resolution and the copy.
  auto [rc, out] = test::RunCommand("setpriv --reuid=60001 --regid=60001 --clear-groups sh -c 'cd " + outer.string() +
                                    " && mv container moved && mv victim container'");
  ASSERT_EQ(rc, 0) << out;
  // The reference directory is made beneath the handle. Resolved by name it would end up in the
  // victim.
  auto dest = ensureModPrivateDirectoryAt(ctx, *container, "ref", true);
  ASSERT_TRUE(dest) << dest.error().Message();
  auto got = CopyHeldWorkshopContentAt(ctx, held(source), *dest, 1 << 30, 100000, target());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(SyncWorkshopContentAt(ctx, *dest));
  // The victim now lies at "container" and the real container at "moved", so this compares the
  // victim with its snapshot, and the next line finds the copy. Slot 1 is "a.pak", after
  // "Info.json" in slot 0.
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree((outer / "container").string())), "");
  EXPECT_EQ(slurp(outer / "moved/ref/1"), "aaaa");
  EXPECT_TRUE(read((outer / "moved/ref").string(), *got)) << "the copy is where the held container lies";

  // And a link to the victim at the container's name while copying.
  ASSERT_EQ(std::system(("mv " + (outer / "container").string() + " " + (outer / "victim").string()).c_str()), 0);
  ASSERT_EQ(std::system(("mv " + (outer / "moved").string() + " " + (outer / "container").string()).c_str()), 0);
  auto racer = test::LinkRacer::Start({.uid = kUser,
                                       .gid = kUser,
                                       .folder = (outer / "container").string(),
                                       .decoy = (outer / "victim").string(),
                                       .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  // Each round makes its own directory, since a copy needs an empty one. All must succeed: a held
  // container leaves no reason to fail while the name changes.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto again = ensureModPrivateDirectoryAt(ctx, *container, "r" + std::to_string(round), true);
    ASSERT_TRUE(again) << again.error().Message();
    auto copied = CopyHeldWorkshopContentAt(ctx, held(source), *again, 1 << 30, 100000, target());
    ASSERT_TRUE(copied) << copied.error().Message();
    ASSERT_FALSE(SyncWorkshopContentAt(ctx, *again));
  }
  // Without at least one swap the rounds would have proved nothing. The racer is stopped before
  // the trees are compared by name.
  EXPECT_GT(racer->Stop(), 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree((outer / "victim").string())), "");
  EXPECT_EQ(slurp(outer / "container/r19/1"), "aaaa");
}

// The tool's tree lies where the owner of a folder above it can exchange it
// with another tree of the same shape (another item, the same size): a copy
// from the tree held reads that tree alone, whatever lies at its name.
TEST_F(WorkshopContentTest, ACopyFromAHeldSourceReadsThatSourceWhateverLiesAtItsName) {
  constexpr std::uint32_t kUser = 60003;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const stdfs::path home = tmp.path() / "home";
  // Same shape, same size of 4 bytes and same manifest: nothing but the content tells the trees
  // apart, so taking the wrong one would pass the copy's own checks.
  for (const auto& [tree, text] : {std::pair{home / "tool", "mine"}, {home / "other", "evil"}}) {
    put(tree / "steamapps/workshop/content" / kApp / kItem / "a.pak", text);
    put(tree / "steamapps/workshop" / (std::string("appworkshop_") + kApp + ".acf"), acfText(4));
  }
  // Not recursive: owning the folder above is enough to exchange the two trees, whose files keep
  // their owner.
  ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home.string() +
                             "'").first,
            0);
  // Hides the helper of the same name for the rest of this test, which is why the destination
  // below is opened through fs::Dir::Open.
  auto held = fs::Dir::Open((home / "tool").string());
  ASSERT_TRUE(held) << held.error().Message();
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = (home / "tool").string(),
                                       .decoy = (home / "other").string(), .max_swaps = 3000, .pause_us = 1,
                                       .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  int copied = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string dest = freshDestination();
    auto into = fs::Dir::Open(dest);
    ASSERT_TRUE(into) << into.error().Message();
    auto got = CopyHeldWorkshopContentAt(ctx, *held, *into, 1 << 20, 10, target());
    // A copy may be refused while the names change; what may not happen is that it succeeds with
    // the other tree's bytes. The count after the loop makes sure that some copies did succeed.
    if (!got) continue;
    ++copied;
    EXPECT_EQ(slurp(stdfs::path(dest) / "0"), "mine") << "round " << round << " copied the other tree";
  }
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_GT(copied, 0) << "a held source reads the same tree whatever its name holds";
}

TEST_F(WorkshopContentTest, RefusesSealedContentThatChanged) {
  item_files({{"Info.json", "{\"name\":\"m\"}"}, {"a.pak", "aaaa"}, {"b.pak", "bbbb"}});
  const std::string dest = freshDestination();
  auto sealed = copy(dest);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  const stdfs::path d(dest);
  // Runs both ways of using sealed content and states which must fail, as they do not look equally
  // deep. A failure must carry the file conflict code whatever the cause.
  auto expectConflict = [&](const char* what, bool readFails, bool inspectFails) {
    auto r = read(dest, *sealed);
    EXPECT_EQ(!r, readFails) << what;
    if (!r) EXPECT_TRUE(domain::HasCode(r.error(), domain::CodeFileConflict)) << what << ": " << r.error().Message();
    auto i = inspect(dest, *sealed);
    EXPECT_EQ(!i, inspectFails) << what;
    if (!i) EXPECT_TRUE(domain::HasCode(i.error(), domain::CodeFileConflict)) << what << ": " << i.error().Message();
  };
  // Writing in place matters because a file put there anew could take another mode and be refused
  // for that instead.
  auto rewrite = [&](const char* name, std::string_view text) {
    // In place, keeping the slot's private mode.
    std::ofstream(d / name, std::ios::binary | std::ios::trunc) << text;
  };
  expectConflict("as sealed", false, false);

  // A slot changed without changing its size: reading hashes it, inspection
  // relies on the index for everything but "Info.json".
  rewrite("1", "AAAA");
  expectConflict("a slot changed", true, false);
  rewrite("1", "aaaa");
  rewrite("0", "{\"name\":\"M\"}");
  expectConflict("Info.json changed", true, true);
  rewrite("0", "{\"name\":\"m\"}");

  // The next free slot number with the private mode, so that being unlisted is its one flaw.
  put(d / "3", "extra");
  ::chmod((d / "3").c_str(), 0600);
  expectConflict("an added entry", true, true);
  stdfs::remove(d / "3");

  const std::string index = slurp(d / "index.json");
  // Drops the closing brace and adds a key before a new one. The index stays valid JSON and its
  // known fields unchanged, so the refusal rests on the extra key.
  rewrite("index.json", index.substr(0, index.size() - 1) + ",\"extra\":1}");
  expectConflict("an unknown key", true, true);
  rewrite("index.json", index + " {}");
  expectConflict("a second value", true, true);
  // Rows reversed, with the digest of the reversed rows recorded.
  WorkshopContent reversed = *sealed;
  // The digest is worked out again over the reversed rows and handed in as the record, so the
  // index, the digest and the caller agree. What is left to refuse is the order, which also no
  // longer matches the slots.
  std::reverse(reversed.Files.begin(), reversed.Files.end());
  reversed.SHA256 = domain::Digest(managedpaths::workshopTreeDigest(reversed.Files));
  rewrite("index.json", *json::Marshal(reversed));
  auto r = ReadWorkshopContent(ctx, held(dest), reversed.SHA256, 3, reversed.TotalBytes,
                               [](const std::string&, std::int64_t, ports::Reader&) { return Error(); }, target());
  ASSERT_FALSE(r);
  EXPECT_TRUE(domain::HasCode(r.error(), domain::CodeFileConflict)) << r.error().Message();
  rewrite("index.json", index);
  expectConflict("restored", false, false);

  // The caller's record rules, not the index's.
  auto other = InspectWorkshopContent(ctx, held(dest), sealed->SHA256, 3, sealed->TotalBytes + 1, 0, target());
  ASSERT_FALSE(other);
  EXPECT_TRUE(domain::HasCode(other.error(), domain::CodeFileConflict));
  auto stale = InspectWorkshopContent(ctx, held(dest), sealed->SHA256, 3, sealed->TotalBytes, 0, target("111"));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(domain::HasCode(stale.error(), domain::CodeFileConflict));

  // A slot opened up to other accounts is no longer private.
  ::chmod((d / "2").c_str(), 0644);
  expectConflict("a slot readable by others", true, true);
  ::chmod((d / "2").c_str(), 0600);
  stdfs::remove(d / "index.json");
  expectConflict("no index", true, true);
  // Without an index the directory was never sealed, so it cannot be confirmed by a sync either.
  EXPECT_TRUE(domain::HasCode(sync(ctx, dest), domain::CodeFileConflict));
}

TEST_F(WorkshopContentTest, InfoBudget) {
  // Exactly 100 bytes, so a budget of 100 is just enough and 99 is one too few.
  item_files({{"Info.json", std::string(100, 'i')}, {"x", "1"}});
  const std::string dest = freshDestination();
  auto sealed = copy(dest);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(inspect(dest, *sealed, 0));
  EXPECT_TRUE(inspect(dest, *sealed, 100));
  auto over = inspect(dest, *sealed, 99);
  ASSERT_FALSE(over);
  EXPECT_TRUE(domain::HasCode(over.error(), domain::CodeInvalidInput)) << over.error().Message();
  // Besides the general code the error can be matched by this value, which tells a large
  // "Info.json" from other invalid input, such as the negative budget below.
  EXPECT_TRUE(Is(over.error(), ErrWorkshopInfoTooLarge)) << over.error().Message();
  EXPECT_TRUE(domain::HasCode(inspect(dest, *sealed, -1).error(), domain::CodeInvalidInput));
}

// Under systemd's default soft limit of 1024 open files, an item of
// several thousand files in nested folders seals, confirms, inspects and
// reads back: the handles used follow the tree's depth, not its size.
TEST_F(WorkshopContentTest, SealsAndReadsManyMoreFilesThanTheOpenFileLimit) {
  std::map<std::string, std::string> files;
  // The remainders by 7 and 11 give 77 nested folders, and with "Info.json" there are 3001 files,
  // nearly three times the limit set below.
  for (int i = 0; i < 3000; ++i) {
    files["d" + std::to_string(i % 7) + "/e" + std::to_string(i % 11) + "/f" + std::to_string(i)] =
        std::to_string(i * 7919);
  }
  files["Info.json"] = "{}";
  item_files(files);
  const std::string dest = freshDestination();
  // The limit is lowered in a child so that the tests after this one keep theirs.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Assertions made here would not reach the parent's results, so each step has its own exit
    // code. _exit leaves without running the fixture's destructors, which belong to the parent.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 1024;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    auto sealed = copy(dest);
    if (!sealed) ::_exit(11);
    if (sync(ctx, dest)) ::_exit(12);
    std::map<std::string, std::string> seen;
    auto back = read(dest, *sealed, &seen);
    if (!back || seen != files) ::_exit(13);
    auto looked = inspect(dest, *sealed);
    if (!looked || looked->info != std::optional<std::string>("{}")) ::_exit(14);
    ::_exit(sealed->Files.size() == files.size() ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 limit, 11 copy, 12 sync, 13 read, 14 inspect, 15 count";
  // The child's result is gone with the child, so the digest is taken from the index it left on
  // disk.
  EXPECT_EQ(pythonTreeDigest(item), json::Unmarshal<WorkshopContent>(slurp(stdfs::path(dest) / "index.json"))->SHA256.String());
}

// The child copies one item into the directory it is given, again and
// again into fresh directories, until it is killed.
// What a shell command prints, or nothing when it fails.
std::string commandOutput(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  // Output read before a failure is dropped, so a caller gets either the whole output or nothing
  // and can test for that.
  return ::pclose(pipe) == 0 ? out : "";
}

TEST_F(WorkshopContentTest, SealsItemsOfSeveralFlushWindowsEntryForEntry) {
  // More files than the writer keeps waiting for their flush, in three
  // folders, of sizes from empty to past the copy buffer.
  std::map<std::string, std::string> files;
  // The length wraps at 300000: file 0 is empty, file 129 has 298119 bytes and file 130 has 430.
  // Large and small files thus follow each other and finish their flushes out of step.
  for (int i = 0; i < 150; ++i) {
    files["d" + std::to_string(i % 3) + "/f" + std::to_string(i)] =
        std::string(static_cast<std::size_t>(i * 2311 % 300000), static_cast<char>('a' + i % 26));
  }
  item_files(files);
  const std::string dest = freshDestination();
  auto sealed = copy(dest);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_EQ(sealed->Files.size(), files.size());
  EXPECT_EQ(sealed->SHA256.String(), pythonTreeDigest(item));
  EXPECT_FALSE(sync(ctx, dest));
  // As independent tools see each entry: the content of its row, the
  // private mode, one link, and no access list beyond the mode.
  const std::string sums = commandOutput("cd '" + dest + "' && sha256sum -- *");
  // The newline in front gives the first line the same start as the others. Searching for "\n1
  // 600" then finds slot 1 and not the end of slot 11's line.
  const std::string stats = "\n" + commandOutput("cd '" + dest + "' && stat -c '%n %a %h %u' -- *");
  const std::string acls = commandOutput("cd '" + dest + "' && getfacl -c -- * 2>/dev/null");
  // An empty text means the command failed, and the searches below would report that less plainly
  // for each file.
  ASSERT_FALSE(sums.empty());
  for (std::size_t i = 0; i < sealed->Files.size(); ++i) {
    const managedpaths::WorkshopFile& row = sealed->Files[i];
    const std::string name = std::to_string(i);
    EXPECT_NE(sums.find(row.SHA256 + "  " + name + "\n"), std::string::npos) << row.Path;
    EXPECT_EQ(row.Size, static_cast<std::int64_t>(files.at(row.Path).size()));
    EXPECT_NE(stats.find("\n" + name + " 600 1 " + std::to_string(::geteuid()) + "\n"), std::string::npos)
        << name;
  }
  // Every entry's list is its owner's rights alone: three lines each.
  std::map<std::string, std::size_t> lines;
  // Counts equal lines over all entries and skips the blank ones getfacl puts between files. An
  // extra right on a single file would appear as a line of its own and break the comparison.
  for (std::size_t at = 0; at < acls.size();) {
    std::size_t end = acls.find('\n', at);
    if (end == std::string::npos) end = acls.size();
    if (end > at) ++lines[acls.substr(at, end - at)];
    at = end + 1;
  }
  // 150 slots plus "acf" and "index.json" make 152, the count each of the three lines must reach.
  const std::size_t entries = files.size() + 2;
  EXPECT_EQ(lines, (std::map<std::string, std::size_t>{{"user::rw-", entries}, {"group::---", entries},
                                                       {"other::---", entries}}));
  std::map<std::string, std::string> seen;
  auto back = read(dest, *sealed, &seen);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(seen, files);
}

TEST(WorkshopContentCrashChild, CopiesUntilKilled) {
  // Without the crash test's environment the test is skipped, as the endless loop below would
  // never return in a normal run.
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const stdfs::path root(setup->path);
  Context ctx = Background();
  for (std::int64_t k = 0;; ++k) {
    auto dest = ensureTestPrivateDirectory(ctx, (root / "store").string(), "k" + std::to_string(k), false);
    if (!dest) return;
    // Reported after the directory exists and before the copy starts, so a report of k proves that
    // k + 1 directories were made but says nothing about the last copy. The copy's result is
    // ignored, as the parent judges what is on disk.
    test::Report(setup->reports, k);
    (void)CopyHeldWorkshopContentAt(ctx, held(root / "tool"), held(*dest), 1 << 30, 100000, target());
  }
}

TEST_F(WorkshopContentTest, AChildKilledWhileCopyingLeavesNoHalfItem) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(i)] = std::string(4096 + i, static_cast<char>('a' + i % 26));
  item_files(files);
  // A reference copy gives the record the journal would hold.
  const std::string reference = freshDestination();
  // The child copies the same unchanged source, so a finished copy of its must match this digest,
  // count and total.
  auto sealed = copy(reference);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // Different delays let the kill land at different stages, from the first files of a copy to
  // somewhere in a later one.
  for (int spin : {0, 1000, 20000, 100000, 400000}) {
    auto child = test::CrashChild::Start("WorkshopContentCrashChild.CopiesUntilKilled", tmp.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t k = -1;
    // Waits for the first report, so that at least one directory exists before the kill.
    ASSERT_TRUE(child.Read(k));
    test::Spin(spin);
    child.Kill();
    // Reads the reports still waiting after the kill, so that k is the last one the child sent.
    while (child.Read(k)) {
    }
    // Every directory the child began is either a whole item or refused.
    std::vector<std::string> begun;
    for (auto& e : stdfs::directory_iterator(storePath)) {
      if (e.path().filename().string()[0] == 'k') begun.push_back(e.path().string());
    }
    // At least, not exactly: the child may have been killed after making a directory and before
    // reporting it.
    EXPECT_GE(begun.size(), static_cast<std::size_t>(k + 1));
    for (const std::string& dest : begun) {
      auto r = read(dest, *sealed);
      auto i = inspect(dest, *sealed);
      // The index is what marks a copy as finished. Both calls must accept the directory when it
      // is there and refuse it when it is not, so an index beside missing or partial slots fails
      // the test.
      const bool finished = stdfs::exists(stdfs::path(dest) / "index.json");
      EXPECT_EQ(static_cast<bool>(r), finished) << dest << (r ? "" : r.error().Message());
      EXPECT_EQ(static_cast<bool>(i), finished) << dest;
      if (!finished) {
        EXPECT_TRUE(domain::HasCode(r.error(), domain::CodeFileConflict)) << r.error().Message();
        EXPECT_TRUE(domain::HasCode(sync(ctx, dest), domain::CodeFileConflict));
      }
      // The next child counts from k0 again, and a directory left here would be neither empty for
      // it nor its own in the count.
      stdfs::remove_all(dest);
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::executor
