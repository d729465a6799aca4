/*
 * Checks the managed file port on a real Linux file system, judging calls by the error code they
 * return and by what plain file calls then find on disk. A fixture makes four roots in a temporary
 * tree, puts the access list each needs on them and opens the port with their identities recorded;
 * the tests write through the port, change the tree behind its back and call it again. Runs and
 * batches are compared with single calls made on a second tree. Two child tests rewrite files
 * until they are killed, and their parents then look for content that is neither old nor new.
 * Roots have to be secured, and options set, before the port is opened.
 */
#include "modmanager/executor/managed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_inspection.h"
#include "modmanager/executor/streams.h"
#include "support/crash_harness.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/executor/executor_test_roots.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;
using ports::ManagedPath;

// The uid the access lists name, so it turns up again as u:60001 in the list texts the first test
// expects. It must not be 0, which Open refuses, and must differ from 60002, which the tests use
// as the foreign user.
constexpr uid_t kGame = 60001;

using streamtest::stringReader;

// Gives the digest as text, which serves both to build a domain::Digest and to compare with what
// Digest::String() returns.
std::string sha(std::string_view text) { return streamtest::sha256Hex(text); }

// Takes the value out of NewDecimal's result without a check, so it is meant only for numbers
// known to be accepted.
ports::Decimal dec(std::uint64_t v) { return *domain::NewDecimal(v); }

// Reads around the port, so that what is on disk is judged independently of the code under test. A
// file that cannot be opened gives "" just as an empty one does, which is why absence is tested
// with exists() and not through this.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Four roots under a temporary tree, each secured as its root requires.
class ManagedFilesTest : public ::testing::Test {
 protected:
  // Leaves the root identities out of options; open() has them recorded at the moment it is
  // called. The roots get their lists here first, because Open refuses a root whose mode is too
  // loose.
  void SetUp() override {
    // Only the first element names its type. It fixes the element type of the list, and the bare
    // brace pairs after it convert to that.
    for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"},
                             {"MOD_JOURNAL", "journal"}, {"TEMPORARY", "temp"}}) {
      stdfs::path p = tmp.path() / dir;
      stdfs::create_directory(p);
      secureDir(p, name);
      options.Roots[name] = p.string();
    }
    options.GameUID = kGame;
  }

  // Sets the list through an open descriptor of the directory. A failed ASSERT_ leaves only this
  // helper, not the test that called it, so a test goes on with the failure recorded. For the same
  // reason the helper has to return void.
  void secureDir(const stdfs::path& p, const char* root) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    managedACL acl{::geteuid(), kGame, false, std::nullopt};
    ASSERT_FALSE(acl.secure(fd, root, true));
    ::close(fd);
  }

  // O_EXCL makes the call fail if the name already exists. Two names differing only in case are
  // therefore proved to be two separate files, which the twin case of the inventory test depends
  // on.
  void securedFile(const stdfs::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    managedACL acl{::geteuid(), kGame, false, std::nullopt};
    ASSERT_FALSE(acl.secure(fd, "INSTALL", false));
    ::close(fd);
  }

  // Uses options as they stand at the call, so a test that changes them has to do so first. The
  // function returns a value and so cannot use ASSERT_; it records the failure and returns null,
  // and callers follow with ASSERT_TRUE(files) before using the pointer.
  std::shared_ptr<ManagedFiles> open() {
    auto files = ManagedFiles::Open(ctx, recordTestRoots(options));
    EXPECT_TRUE(files) << files.error().Message();
    return files ? *files : nullptr;
  }

  stdfs::path install() const { return tmp.path() / "install"; }

  // Without an expected digest the target must be absent; with one it must be present and have
  // that content. An Error converts to true when something went wrong, so success reads as
  // ASSERT_FALSE(put(...)). The default maximum is 1 << 20, or 1048576 bytes.
  Error put(ManagedFiles& files, const ManagedPath& p, const std::string& text,
            std::optional<domain::Digest> expected = std::nullopt, std::uint64_t max = 1 << 20) {
    stringReader r(text);
    return files.Replace(ctx, p, r, dec(max), expected);
  }

  Result<std::string> get(ManagedFiles& files, const ManagedPath& p, std::uint64_t max = 1 << 20) {
    return drain(files.Read(ctx, p, dec(max)));
  }

  // What a stream gives to its end, closed.
  Result<std::string> drain(Result<std::unique_ptr<ports::ReadCloser>> stream) {
    std::unique_ptr<ports::ReadCloser> reader = QB_TRY(std::move(stream));
    std::string out;
    std::byte buf[4096];
    for (;;) {
      auto n = reader->Read(buf);
      // The end of a stream arrives as the error ErrEndOfStream and not as a count of zero. The
      // reader is closed before that error is judged, so it is closed after a failed read too, and
      // a read error is reported in preference to an error from Close.
      if (!n) {
        Error closed = reader->Close();
        if (!Is(n.error(), ports::ErrEndOfStream)) return Fail(n.error());
        if (closed) return Fail(closed);
        return out;
      }
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  // No staging file is left anywhere under the install root.
  void expectNoStaging() {
    for (auto& e : stdfs::recursive_directory_iterator(install())) {
      // rfind with position 0 can match only at the very start, so it returns 0 for a name with
      // the prefix and npos for any other, including one that has the prefix further in.
      EXPECT_NE(e.path().filename().string().rfind(".qb-mod-", 0), 0u) << e.path();
    }
  }

  test::TempDir tmp;
  Context ctx = Background();
  ManagedFileOptions options;
};

TEST_F(ManagedFilesTest, ReplaceReadRemoveAndSync) {
  auto files = open();
  ASSERT_TRUE(files);
  ManagedPath p{"INSTALL", "Mods/Sub/a.pak"};
  // The missing folders Mods and Sub are made by this write because it expects no earlier file. A
  // write that does expect one fails with NotFound instead of making folders, as the next test
  // checks.
  ASSERT_FALSE(put(*files, p, "first"));
  EXPECT_EQ(slurp(install() / "Mods/Sub/a.pak"), "first");
  EXPECT_EQ(*get(*files, p), "first");
  auto facts = files->Facts(ctx, p, dec(100));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->SHA256.String(), sha("first"));
  EXPECT_EQ(facts->Size, 5);

  // From here on each change has to name the content it replaces: "first" for the replacement,
  // then "second" for the removal.
  ASSERT_FALSE(put(*files, p, "second", domain::Digest(sha("first"))));
  EXPECT_EQ(slurp(install() / "Mods/Sub/a.pak"), "second");
  ASSERT_FALSE(files->Remove(ctx, p, domain::Digest(sha("second"))));
  EXPECT_FALSE(stdfs::exists(install() / "Mods/Sub/a.pak"));
  expectNoStaging();

  // The created directories and files carry their root's list exactly.
  int fd = ::open((install() / "Mods").c_str(), O_RDONLY | O_DIRECTORY);
  auto sec = platform::ReadObjectSecurity(fd);
  ::close(fd);
  ASSERT_TRUE(sec);
  // The game's uid may read and search the folder, while the group and others get nothing. The m
  // entry is the mask that caps named users and groups; were it narrower than r-x, the game's
  // entry would lose rights in effect.
  EXPECT_EQ(platform::AclText(sec->access), "u::rwx,u:60001:r-x,g::---,m::r-x,o::---");
  // Without a default list, new entries inherit nothing from the folder, so a file's list has to
  // be put on the file directly.
  EXPECT_TRUE(sec->defaults.empty());
  ASSERT_FALSE(put(*files, {"CONFIG", "Game.ini"}, "[x]"));
  fd = ::open((tmp.path() / "config/Game.ini").c_str(), O_RDONLY);
  sec = platform::ReadObjectSecurity(fd);
  ::close(fd);
  ASSERT_TRUE(sec);
  // A file carries r-- where a folder has r-x: the game can read it, and there is nothing in it to
  // search.
  EXPECT_EQ(platform::AclText(sec->access), "u::rw-,u:60001:r--,g::---,m::r--,o::---");

  // False means no error here. Three of the roots can be synced for recovery; TEMPORARY is refused
  // as invalid input, although it is a configured root.
  EXPECT_FALSE(files->SyncRecovery(ctx, {"INSTALL", "CONFIG", "MOD_JOURNAL"}));
  EXPECT_TRUE(domain::HasCode(files->SyncRecovery(ctx, {"TEMPORARY"}), domain::CodeInvalidInput));
}

TEST_F(ManagedFilesTest, ExpectedDigestGuardsEveryWrite) {
  auto files = open();
  ASSERT_TRUE(files);
  ManagedPath p{"INSTALL", "a.pak"};
  ASSERT_FALSE(put(*files, p, "0123456789"));
  const domain::Digest wrong(sha("other"));
  struct row {
    const char* name;
    Error err;
    domain::ErrorCode code;
  };
  stringReader r("new");
  // The calls run while this array is being filled, from top to bottom, and the loop below only
  // compares their results. They all act on one tree, so each row counts on the refusals before it
  // having left a.pak at its ten bytes. The last row names the right digest and is still refused,
  // because those ten bytes exceed its maximum of 5.
  row rows[] = {
      {"create over an existing file", put(*files, p, "x"), domain::CodeFileConflict},
      {"replace a missing file", put(*files, {"INSTALL", "none.pak"}, "x", wrong), domain::CodeNotFound},
      {"replace with the wrong digest", put(*files, p, "x", wrong), domain::CodeFileConflict},
      {"remove with the wrong digest", files->Remove(ctx, p, wrong), domain::CodeFileConflict},
      {"malformed digest", files->Remove(ctx, p, domain::Digest("ABC")), domain::CodeInvalidInput},
      {"replace without its directory", put(*files, {"INSTALL", "No/a.pak"}, "x", wrong), domain::CodeNotFound},
      // The existing target is larger than the new content may be.
      {"old content above the maximum", files->Replace(ctx, p, r, dec(5), domain::Digest(sha("0123456789"))),
       domain::CodeFileConflict},
  };
  for (const row& c : rows) {
    EXPECT_TRUE(domain::HasCode(c.err, c.code)) << c.name << ": " << c.err.Message();
  }
  // One look after all the rows is enough: if any of the refused calls had written or removed
  // a.pak, its content would differ here.
  EXPECT_EQ(slurp(install() / "a.pak"), "0123456789");
  expectNoStaging();
}

TEST_F(ManagedFilesTest, SizeLimits) {
  auto files = open();
  ASSERT_TRUE(files);
  stringReader r("x");
  // A default-constructed Decimal is no usable maximum and is refused as invalid input, not
  // treated as unlimited.
  EXPECT_TRUE(domain::HasCode(files->Replace(ctx, {"INSTALL", "a"}, r, ports::Decimal(), std::nullopt),
                              domain::CodeInvalidInput));
  EXPECT_TRUE(domain::HasCode(files->Replace(ctx, {"INSTALL", "a"}, r, dec(kMaxManagedFileBytes + 1), std::nullopt),
                              domain::CodeInvalidInput));
  // The file "a" was never created, yet the answer is InvalidInput and not NotFound: the maximum
  // is checked before the path is looked up.
  EXPECT_TRUE(domain::HasCode(files->Read(ctx, {"INSTALL", "a"}, dec(kMaxManagedFileBytes + 1)).error(),
                              domain::CodeInvalidInput));
  // Content exactly as long as the maximum goes in; one byte more does not,
  // and leaves no staging file.
  EXPECT_FALSE(put(*files, {"INSTALL", "exact"}, "12345", std::nullopt, 5));
  // Six bytes against a maximum of five. Content that is too long counts as a file conflict,
  // whereas a maximum out of range counts as invalid input.
  EXPECT_TRUE(domain::HasCode(put(*files, {"INSTALL", "over"}, "123456", std::nullopt, 5), domain::CodeFileConflict));
  EXPECT_FALSE(stdfs::exists(install() / "over"));
  expectNoStaging();
  EXPECT_EQ(*get(*files, {"INSTALL", "exact"}, 5), "12345");
  // The size is compared before any stream is handed out: five bytes against a maximum of four
  // makes Read itself fail, so a caller does not get a cut-off beginning of the file.
  EXPECT_TRUE(domain::HasCode(files->Read(ctx, {"INSTALL", "exact"}, dec(4)).error(), domain::CodeFileConflict));
  EXPECT_TRUE(domain::HasCode(files->Facts(ctx, {"INSTALL", "exact"}, dec(4)).error(), domain::CodeFileConflict));
  // The upper bound is inclusive: kMaxManagedFileBytes is accepted, and one more was refused
  // above.
  EXPECT_TRUE(files->Read(ctx, {"INSTALL", "exact"}, dec(kMaxManagedFileBytes)));
}

TEST_F(ManagedFilesTest, RefusesLinksDevicesAndTwins) {
  auto files = open();
  ASSERT_TRUE(files);
  ASSERT_FALSE(put(*files, {"INSTALL", "Mods/a.pak"}, "a"));
  ASSERT_FALSE(put(*files, {"INSTALL", "plain"}, "p"));
  stdfs::create_directory(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside/a.pak") << "secret";
  stdfs::create_symlink(tmp.path() / "outside", install() / "Linked");
  stdfs::create_symlink(tmp.path() / "outside/a.pak", install() / "link.pak");
  // The second name lies outside the root, but a hard link is a property of the file itself, so
  // "plain" is refused although nothing under the root changed.
  ASSERT_EQ(::link((install() / "plain").c_str(), (tmp.path() / "outside/second").c_str()), 0);
  ASSERT_EQ(::mkfifo((install() / "fifo").c_str(), 0600), 0);
  ASSERT_FALSE(put(*files, {"INSTALL", "File"}, "f"));
  // The port makes "Twins", and the next line adds "twins" around it. After that both spellings
  // are refused, including the one the port created, because neither says which folder is meant.
  ASSERT_FALSE(put(*files, {"INSTALL", "Twins/a"}, "1"));
  stdfs::create_directory(install() / "twins");
  // Only A.pak is written. The rows then ask for a.pak, which does not exist under that spelling,
  // to show that a name differing only in case is a conflict and not a missing file.
  ASSERT_FALSE(put(*files, {"INSTALL", "Upper/A.pak"}, "u"));
  struct row {
    const char* relative;
    const char* tag;  // empty: the code alone
  };
  row rows[] = {
      {"Linked/a.pak", "reparse_point"}, {"link.pak", "reparse_point"}, {"plain", "hard_link"},
      {"fifo", "reparse_point"},         {"File/a.pak", "object_kind_mismatch"},
      {"Twins/a", ""},                   {"twins/a", ""},
      {"MODS/a.pak", ""},  // only Mods exists: found as a twin in the listing
      {"Upper/a.pak", ""},
  };
  for (const row& c : rows) {
    // Every object is refused when the read is opened, before a stream exists. For the fifo this
    // matters particularly, since a plain blocking open of a fifo for reading waits until a writer
    // comes.
    auto r = files->Read(ctx, {"INSTALL", c.relative}, dec(100));
    ASSERT_FALSE(r) << c.relative;
    EXPECT_TRUE(domain::HasCode(r.error(), domain::CodeFileConflict)) << c.relative << ": " << r.error().Message();
    if (*c.tag != '\0') EXPECT_EQ(diagnosticTag(r.error()), c.tag) << c.relative;
  }
  // Neither is a write through a link or onto a twin possible.
  EXPECT_TRUE(domain::HasCode(put(*files, {"INSTALL", "Linked/new.pak"}, "x"), domain::CodeFileConflict));
  // No digest is given, so a check that looked only for the exact name a.pak would find it absent
  // and write it beside A.pak.
  EXPECT_TRUE(domain::HasCode(put(*files, {"INSTALL", "Upper/a.pak"}, "x"), domain::CodeFileConflict));
  EXPECT_EQ(slurp(tmp.path() / "outside/a.pak"), "secret");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "outside/new.pak"));
}

TEST_F(ManagedFilesTest, RefusesForeignListsAndMutablePaths) {
  // Has to be set before open(). The entry covers the folder Saved itself and what lies below it,
  // in INSTALL alone: the last line of the test writes the same folder name under CONFIG and
  // succeeds.
  options.Mutable = {{"INSTALL", "Saved"}};
  auto files = open();
  ASSERT_TRUE(files);
  ASSERT_FALSE(put(*files, {"INSTALL", "a.pak"}, "a"));
  // Needs the setfacl command; first is its exit status. It adds an entry for a second user and
  // leaves the content alone, so the removal below names the right digest and is refused purely
  // for the list.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60002:r-- " + (install() / "a.pak").string()).first, 0);
  EXPECT_TRUE(domain::HasCode(files->Read(ctx, {"INSTALL", "a.pak"}, dec(10)).error(), domain::CodeFileConflict));
  EXPECT_TRUE(domain::HasCode(files->Remove(ctx, {"INSTALL", "a.pak"}, domain::Digest(sha("a"))),
                              domain::CodeFileConflict));
  EXPECT_TRUE(stdfs::exists(install() / "a.pak"));
  EXPECT_TRUE(domain::HasCode(put(*files, {"INSTALL", "Saved/x.sav"}, "x"), domain::CodeFileConflict));
  EXPECT_TRUE(domain::HasCode(put(*files, {"INSTALL", "Saved"}, "x"), domain::CodeFileConflict));
  EXPECT_FALSE(put(*files, {"CONFIG", "Saved/x.ini"}, "x"));
}

TEST_F(ManagedFilesTest, SwappedDirectoriesAreStale) {
  auto files = open();
  ASSERT_TRUE(files);
  ASSERT_FALSE(put(*files, {"INSTALL", "Mods/a.pak"}, "aaaa"));
  auto reader = files->Read(ctx, {"INSTALL", "Mods/a.pak"}, dec(100));
  ASSERT_TRUE(reader);
  // The directory the reader walked through is swapped for a copy.
  stdfs::rename(install() / "Mods", install() / "Old");
  // Makes a new Mods and a new a.pak of the same length, so size cannot tell the two files apart.
  // The open reader still refers to the old one, now under Old.
  ASSERT_FALSE(put(*files, {"INSTALL", "Mods/a.pak"}, "bbbb"));
  std::byte buf[16];
  auto n = (*reader)->Read(buf);
  ASSERT_FALSE(n);
  // An open handle would still deliver the old bytes after a rename. The stream refuses on its
  // first Read instead, because the path it was opened by no longer leads to that file.
  EXPECT_TRUE(domain::HasCode(n.error(), domain::CodePlanStale)) << n.error().Message();
  // Closing succeeds even after a refused read, so a caller can release the stream without masking
  // the first error.
  EXPECT_FALSE((*reader)->Close());

  // The root itself re-created under its old name.
  stdfs::rename(install(), tmp.path() / "install.old");
  stdfs::create_directory(install());
  secureDir(install(), "INSTALL");
  // The new root is secured correctly but empty. PlanStale instead of NotFound shows that the
  // root's identity is compared before the path below it is followed.
  EXPECT_TRUE(domain::HasCode(files->Read(ctx, {"INSTALL", "Mods/a.pak"}, dec(100)).error(), domain::CodePlanStale));
  EXPECT_TRUE(domain::HasCode(files->SyncRecovery(ctx, {"INSTALL"}), domain::CodePlanStale));
}

// Hands out its text, after running a step on the first read: a change made
// while a replacement's content is being copied.
class interferingReader final : public ports::Reader {
 public:
  interferingReader(std::string data, std::function<void()> step) : inner_(std::move(data)), step_(std::move(step)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // The step is taken out of step_ before it runs, so it happens once even when the content
    // needs several reads. A later Read finds step_ empty and goes straight to the text.
    if (step_) std::exchange(step_, nullptr)();
    return inner_.Read(buf);
  }

 private:
  stringReader inner_;
  std::function<void()> step_;
};

TEST_F(ManagedFilesTest, ReplaceRefusesADirectorySwappedWhileItWrites) {
  auto files = open();
  ASSERT_TRUE(files);
  ManagedPath p{"INSTALL", "Mods/a.pak"};
  ASSERT_FALSE(put(*files, p, "old"));
  interferingReader swap("new", [&] {
    // By the time Replace reads the content it has begun with the old folder. The step moves that
    // folder away and puts a correctly secured one at its name, so the lists give no ground for
    // refusal and only the folder's identity does.
    stdfs::rename(install() / "Mods", install() / "Moved");
    stdfs::create_directory(install() / "Mods");
    secureDir(install() / "Mods", "INSTALL");
  });
  Error err = files->Replace(ctx, p, swap, dec(100), domain::Digest(sha("old")));
  EXPECT_TRUE(domain::HasCode(err, domain::CodePlanStale)) << err.Message();
  // The old target has to survive in the folder that was moved, and the new folder must stay
  // empty. The staging check after this covers both, as it searches the whole install.
  EXPECT_EQ(slurp(install() / "Moved/a.pak"), "old");
  EXPECT_FALSE(stdfs::exists(install() / "Mods/a.pak"));
  expectNoStaging();

  // The target changed under the same name while the content was copied.
  ASSERT_FALSE(put(*files, p, "old"));
  // The file stays the same object under the same name and only grows, from "old" to "old!". No
  // folder changed, so the answer is FileConflict and not PlanStale. The temporary stream closes
  // at the end of the statement, so the change is on disk before the copying goes on.
  interferingReader rewrite("new", [&] { std::ofstream(install() / "Mods/a.pak", std::ios::app) << "!"; });
  err = files->Replace(ctx, p, rewrite, dec(100), domain::Digest(sha("old")));
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << err.Message();
  EXPECT_EQ(slurp(install() / "Mods/a.pak"), "old!");
  expectNoStaging();

  // Whatever a walk to the target would refuse, once the content is copied,
  // is refused before the rename: each change below is undone after its row.
  stdfs::remove_all(install() / "Moved");
  ManagedPath deep{"INSTALL", "Mods/Deep/b.pak"};
  ASSERT_FALSE(put(*files, deep, "old"));
  // Each row changes the tree during the copy and then puts it back, so the rows can share one
  // target. The codes tell two kinds of change apart: a twin or a foreign list is a FileConflict,
  // while a folder that is no longer the one walked through is PlanStale.
  struct row {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
    const domain::ErrorCode& code;
  } rows[] = {
      {"a twin of a folder beside it",
       [&] {
         // The twin folder gets the proper list, so its name alone is the reason for the refusal.
         stdfs::create_directory(install() / "mods");
         secureDir(install() / "mods", "INSTALL");
       },
       [&] { stdfs::remove(install() / "mods"); }, domain::CodeFileConflict},
      {"a twin of the target beside it", [&] { std::ofstream(install() / "Mods/Deep/B.pak") << "twin"; },
       [&] { stdfs::remove(install() / "Mods/Deep/B.pak"); }, domain::CodeFileConflict},
      {"a foreign list on a folder",
       [&] { ASSERT_EQ(test::RunCommand("setfacl -m u:60002:r-x " + (install() / "Mods").string()).first, 0); },
       [&] { secureDir(install() / "Mods", "INSTALL"); }, domain::CodeFileConflict},
      {"a folder replaced by a link to itself moved aside",
       [&] {
         // The link leads to the very folder Replace started in, so following the name would reach
         // the same directory and notice nothing. The name itself has to be found to be a link.
         stdfs::rename(install() / "Mods/Deep", install() / "Aside");
         stdfs::create_directory_symlink(install() / "Aside", install() / "Mods/Deep");
       },
       [&] {
         // Removing a link takes away only the link; the folder under Aside is untouched and goes
         // back to its name.
         stdfs::remove(install() / "Mods/Deep");
         stdfs::rename(install() / "Aside", install() / "Mods/Deep");
       },
       domain::CodePlanStale},
  };
  for (const row& r : rows) {
    interferingReader changing("new", r.change);
    err = files->Replace(ctx, deep, changing, dec(100), domain::Digest(sha("old")));
    EXPECT_TRUE(domain::HasCode(err, r.code)) << r.what << ": " << err.Message();
    // The change is undone before the checks, so that b.pak is looked for at its usual path and
    // the next row starts from a sound tree.
    r.undo();
    EXPECT_EQ(slurp(install() / "Mods/Deep/b.pak"), "old") << r.what;
    expectNoStaging();
  }
  // The same replacement, with nothing interfering, goes through. It shows that the refusals came
  // from the changes and that each undo restored the tree completely.
  EXPECT_FALSE(put(*files, deep, "new", domain::Digest(sha("old"))));
  EXPECT_EQ(slurp(install() / "Mods/Deep/b.pak"), "new");
}

// One call of a run: what it does to a path of the install and the text a
// read gives back.
struct runCall {
  const char* what;
  // Decides which of the other fields outcomes() uses: a write takes text and may have no expected
  // digest, a removal turns a missing one into a digest of "", and a read uses only the path.
  enum { write, remove, read } kind;
  std::string path;
  std::string text;                    // written, or read back
  std::optional<std::string> expected;  // the digest a write or removal expects
};

// Each call's outcome (its error's message, "" for none, and what a read
// gave) with the install's path in a message written as "<install>".
std::vector<std::string> outcomes(ports::InstanceFiles& files, const std::vector<runCall>& calls,
                                  const stdfs::path& install) {
  std::vector<std::string> out;
  const Context ctx = Background();
  // A failed call does not end the loop: its message is recorded and the next call runs, so the
  // list also shows what a refusal leaves behind for later calls.
  for (const runCall& c : calls) {
    Error err;
    std::string got;
    if (c.kind == runCall::write) {
      stringReader r(c.text);
      err = files.Replace(ctx, {"INSTALL", domain::RelativePath(c.path)}, r, dec(1 << 20),
                          c.expected ? std::optional(domain::Digest(*c.expected)) : std::nullopt);
    } else if (c.kind == runCall::remove) {
      err = files.Remove(ctx, {"INSTALL", domain::RelativePath(c.path)}, domain::Digest(c.expected.value_or("")));
    } else if (auto stream = files.Read(ctx, {"INSTALL", domain::RelativePath(c.path)}, dec(1 << 20)); !stream) {
      err = stream.error();
    } else {
      // Reads the stream to learn its size and digest, so a read of "a" is recorded as "1"
      // followed by the digest of "a". A failure while reading goes into the text, and err keeps
      // the outcome of Close.
      auto m = measureStream(ctx, **stream, 1 << 20);
      got = m ? std::to_string(m->size) + " " + m->digest.String() : m.error().Message();
      err = (*stream)->Close();
    }
    std::string message = err ? err.Message() : "";
    // The two installs lie at different paths, so messages that name a file could not be compared
    // as they are. The loop ends because the replacement text does not contain the path it stands
    // for.
    for (std::size_t at; (at = message.find(install.string())) != std::string::npos;) {
      message.replace(at, install.string().size(), "<install>");
    }
    out.push_back(std::string(c.what) + ": " + message + (got.empty() ? "" : " read " + got));
  }
  return out;
}

// The files of every install below dir, by path below it, with their text.
std::map<std::string, std::string> treeOf(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(dir)) {
    // Only regular files are collected, so a folder left empty does not show up in a comparison of
    // two trees.
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return out;
}

// The calls form one sequence and cannot be reordered. c.pak is twice refused as absent before it
// is written, b.pak is removed and then removed again, and Mods/None is read as missing before a
// write makes it. A run that held on to an outdated view of a folder, present or missing, would
// part from the single calls at one of these points.
TEST_F(ManagedFilesTest, ARunOfCallsHasTheOutcomesOfTheCallsAlone) {
  // The same calls, on files of one folder and then of others, through a
  // run on one install and one by one on a twin of it: every refused call
  // in the middle refuses alike and leaves the calls after it as alone.
  const std::vector<runCall> calls = {
      {"a new folder's first file", runCall::write, "Mods/Deep/a.pak", "a", std::nullopt},
      {"another beside it", runCall::write, "Mods/Deep/b.pak", "b", std::nullopt},
      {"an absent file expected", runCall::write, "Mods/Deep/c.pak", "c", sha("z")},
      {"a present file not expected", runCall::write, "Mods/Deep/a.pak", "x", std::nullopt},
      {"the wrong digest expected", runCall::write, "Mods/Deep/a.pak", "x", sha("z")},
      {"a twin of a file", runCall::write, "Mods/Deep/A.pak", "x", std::nullopt},
      {"a path outside the root", runCall::write, "Mods/Deep/../a.pak", "x", std::nullopt},
      {"a device name", runCall::write, "Mods/Deep/con.pak", "x", std::nullopt},
      {"an absent file removed", runCall::remove, "Mods/Deep/c.pak", "", sha("c")},
      {"a file removed by the wrong digest", runCall::remove, "Mods/Deep/b.pak", "", sha("z")},
      {"a file after the refusals", runCall::write, "Mods/Deep/c.pak", "c", std::nullopt},
      {"a file read back", runCall::read, "Mods/Deep/a.pak", "", std::nullopt},
      {"an absent file read", runCall::read, "Mods/Deep/d.pak", "", std::nullopt},
      {"a file replaced", runCall::write, "Mods/Deep/a.pak", "a2", sha("a")},
      {"a file removed", runCall::remove, "Mods/Deep/b.pak", "", sha("b")},
      {"a file of another folder", runCall::write, "Mods/Other/a.pak", "o", std::nullopt},
      {"a file of a folder below", runCall::write, "Mods/Deep/Below/a.pak", "d", std::nullopt},
      {"a file of the first folder again", runCall::write, "Mods/Deep/e.pak", "e", std::nullopt},
      {"a file at the root", runCall::write, "top.pak", "t", std::nullopt},
      {"a file removed again", runCall::remove, "Mods/Deep/b.pak", "", sha("b")},
      {"a file of a missing folder read", runCall::read, "Mods/None/Deeper/a.pak", "", std::nullopt},
      {"the same read again", runCall::read, "Mods/None/Deeper/a.pak", "", std::nullopt},
      {"a file of a missing folder removed", runCall::remove, "Mods/None/Deeper/a.pak", "", sha("n")},
      {"a file of the missing folder written", runCall::write, "Mods/None/Deeper/a.pak", "n", std::nullopt},
      {"a file of a sibling folder", runCall::write, "Mods/None/Beside/a.pak", "s", std::nullopt},
      {"a twin of a folder", runCall::write, "Mods/none/Beside/b.pak", "x", std::nullopt},
      {"a file below a file", runCall::write, "top.pak/a.pak", "x", std::nullopt},
      {"the sibling's file read back", runCall::read, "Mods/None/Beside/a.pak", "", std::nullopt},
  };
  auto files = open();
  ASSERT_TRUE(files);
  const stdfs::path twin = tmp.path() / "twin";
  // Starts as a copy so that GameUID and the other settings agree; the loop then points all four
  // roots at the twin tree. That tree lies beside the first install and not inside it, because
  // overlapping roots are refused.
  ManagedFileOptions twinOptions = options;
  for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                           {"TEMPORARY", "temp"}}) {
    stdfs::create_directories(twin / dir);
    secureDir(twin / dir, name);
    twinOptions.Roots[name] = (twin / dir).string();
  }
  auto alone = ManagedFiles::Open(ctx, recordTestRoots(twinOptions));
  ASSERT_TRUE(alone) << alone.error().Message();

  std::unique_ptr<ports::InstanceFiles> run = files->Run();
  const std::vector<std::string> ran = outcomes(*run, calls, install());
  const std::vector<std::string> single = outcomes(**alone, calls, twin / "install");
  EXPECT_EQ(ran, single);
  EXPECT_EQ(treeOf(install()), treeOf(twin / "install"));
  // The comparisons before this prove only that both ways agree. The written-out tree also shows
  // that they are right: a.pak has its second text, b.pak is gone, and the refused writes left no
  // trace.
  EXPECT_EQ(treeOf(install()), (std::map<std::string, std::string>{{"Mods/Deep/Below/a.pak", "d"},
                                                                     {"Mods/Deep/a.pak", "a2"},
                                                                     {"Mods/Deep/c.pak", "c"},
                                                                     {"Mods/Deep/e.pak", "e"},
                                                                     {"Mods/None/Beside/a.pak", "s"},
                                                                     {"Mods/None/Deeper/a.pak", "n"},
                                                                     {"Mods/Other/a.pak", "o"},
                                                                     {"top.pak", "t"}}));
  expectNoStaging();

  // A run without a call touches nothing and holds nothing.
  const auto before = treeOf(install());
  { std::unique_ptr<ports::InstanceFiles> empty = files->Run(); }
  EXPECT_EQ(treeOf(install()), before);
}

TEST_F(ManagedFilesTest, ARunRefusesAFolderReplacedBetweenTwoOfItsFiles) {
  auto files = open();
  ASSERT_TRUE(files);
  std::unique_ptr<ports::InstanceFiles> run = files->Run();
  // Takes the common interface, so the same write can go through the run and through the port
  // itself and the two errors can be compared.
  auto write = [&](ports::InstanceFiles& through, const char* path, const char* text) {
    stringReader r(text);
    return through.Replace(ctx, {"INSTALL", domain::RelativePath(path)}, r, dec(100), std::nullopt);
  };
  // Makes the run hold the folder Deep. Without this first write there would be no held handle for
  // the following steps to outdate.
  ASSERT_FALSE(write(*run, "Mods/Deep/a.pak", "a"));

  // The folder the run holds is moved aside and a link to it takes its
  // name: the run refuses as a call alone does, and writes nothing through
  // the handle it held.
  stdfs::rename(install() / "Mods/Deep", install() / "Aside");
  stdfs::create_directory_symlink(install() / "Aside", install() / "Mods/Deep");
  Error ran = write(*run, "Mods/Deep/b.pak", "b");
  // The single call gives the answer to measure the run by. Both can be made one after the other
  // because neither writes: had the run created b.pak, this call would meet a different tree.
  Error alone = write(*files, "Mods/Deep/b.pak", "b");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran.Message(), alone.Message());
  EXPECT_EQ(domain::CodeOf(ran), domain::CodeOf(alone));
  // Aside is the folder the run held. A write through the old handle would have put b.pak there
  // even though the path names a link.
  EXPECT_FALSE(stdfs::exists(install() / "Aside/b.pak"));
  auto read = run->Read(ctx, {"INSTALL", "Mods/Deep/a.pak"}, dec(100));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), files->Read(ctx, {"INSTALL", "Mods/Deep/a.pak"}, dec(100)).error().Message());

  // A new folder under the name: the run's next file goes into it, not
  // into the one it held before.
  stdfs::remove(install() / "Mods/Deep");
  // The link is gone and a real folder takes its place, so the earlier refusal must not stick to
  // the run: its next write has to walk the path again and succeed.
  stdfs::create_directory(install() / "Mods/Deep");
  secureDir(install() / "Mods/Deep", "INSTALL");
  ASSERT_FALSE(write(*run, "Mods/Deep/b.pak", "b"));
  EXPECT_EQ(slurp(install() / "Mods/Deep/b.pak"), "b");
  EXPECT_FALSE(stdfs::exists(install() / "Aside/b.pak"));
  // a.pak went into the earlier folder, which is now Aside, so the new folder holds just b.pak.
  EXPECT_FALSE(stdfs::exists(install() / "Mods/Deep/a.pak"));

  // A foreign list put on the held folder between two files is refused
  // there too.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60002:rwx " + (install() / "Mods/Deep").string()).first, 0);
  Error foreign = write(*run, "Mods/Deep/c.pak", "c");
  EXPECT_TRUE(domain::HasCode(foreign, domain::CodeFileConflict)) << foreign.Message();
  // Besides the same message, this shows that the run left no c.pak behind, since the single call
  // meets the folder in the same state.
  EXPECT_EQ(foreign.Message(), write(*files, "Mods/Deep/c.pak", "c").Message());
  EXPECT_FALSE(stdfs::exists(install() / "Mods/Deep/c.pak"));
  expectNoStaging();
}

// The read-back of a published file goes below the folder its publish
// proved: only the path last published, once, and a folder moved since is
// refused by the stream as a read of its own refuses it.
TEST_F(ManagedFilesTest, AStagedFileIsReadBackOnceBelowTheFolderItsPublishProved) {
  auto files = open();
  ASSERT_TRUE(files);
  std::unique_ptr<ports::StagedReplacements> staged = files->Staged();
  ASSERT_TRUE(staged);
  const ManagedPath a{"INSTALL", domain::RelativePath("Mods/Deep/a.pak")};
  const ManagedPath b{"INSTALL", domain::RelativePath("Mods/Deep/b.pak")};
  // Both files are staged before either is published, so the checks can tell the path last
  // published from one that is merely staged.
  for (const auto& [path, text] : {std::pair{a, "a"}, std::pair{b, "bb"}}) {
    stringReader r(text);
    ASSERT_FALSE(staged->Stage(ctx, path, r, dec(100), std::nullopt));
  }
  // Nothing published yet.
  EXPECT_TRUE(domain::HasCode(staged->ReadPublished(ctx, a, dec(100)).error(), domain::CodeInvalidInput));
  ASSERT_FALSE(staged->Publish(ctx, a));
  // b is staged but not published and is refused. The refusal does not use up the one read that a
  // has, as the next line still gets it.
  EXPECT_TRUE(domain::HasCode(staged->ReadPublished(ctx, b, dec(100)).error(), domain::CodeInvalidInput));
  auto read = drain(staged->ReadPublished(ctx, a, dec(100)));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "a");
  // The earlier read took the published entry with it, so a second one is invalid input even
  // though the file is on disk.
  EXPECT_TRUE(domain::HasCode(staged->ReadPublished(ctx, a, dec(100)).error(), domain::CodeInvalidInput));

  // The folder moved aside and a link put at its name between the publish
  // and the read-back: the stream refuses, as Read's does.
  ASSERT_FALSE(staged->Publish(ctx, b));
  stdfs::rename(install() / "Mods/Deep", install() / "Aside");
  stdfs::create_directory_symlink(install() / "Aside", install() / "Mods/Deep");
  // drain brings out an error whether opening the published file fails or the first read of its
  // stream does, so the check does not depend on which of them notices the move.
  auto moved = drain(staged->ReadPublished(ctx, b, dec(100)));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(domain::HasCode(moved.error(), domain::CodePlanStale)) << moved.error().Message();
}

// A batch's files, written by Replace one after another into a twin of the
// install and by a batch into the install: more than two batches of
// flushes, in several folders, new files and replaced ones.
TEST_F(ManagedFilesTest, ABatchWritesWhatItsReplaceCallsWrite) {
  auto files = open();
  ASSERT_TRUE(files);
  ManagedFileOptions twinOptions = options;
  for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                           {"TEMPORARY", "temp"}}) {
    stdfs::create_directories(tmp.path() / "twin" / dir);
    secureDir(tmp.path() / "twin" / dir, name);
    twinOptions.Roots[name] = (tmp.path() / "twin" / dir).string();
  }
  auto alone = ManagedFiles::Open(ctx, recordTestRoots(twinOptions));
  ASSERT_TRUE(alone) << alone.error().Message();
  struct item {
    ManagedPath path;
    std::string text;
    std::optional<domain::Digest> expected;
  };
  std::vector<item> items;
  // Spreads 150 files over 22 folders, d0 to d21, seven to a folder except the last, which gets
  // three. Lengths grow by 97 for each file, and each text ends in the file's own path, so content
  // put under the wrong name is noticed. File 0 holds nothing but its path.
  for (int i = 0; i < 150; ++i) {
    const std::string rel = "Mods/d" + std::to_string(i / 7) + "/f" + std::to_string(i) + ".pak";
    items.push_back({{"INSTALL", domain::RelativePath(rel)}, std::string(static_cast<std::size_t>(i * 97), 'x') + rel,
                     std::nullopt});
  }
  // These three files exist beforehand in both installs, in folders d0, d5 and d14. The batch
  // therefore has to replace files among the new ones and place new files in folders that already
  // exist.
  for (int i : {3, 40, 99}) {
    const item& old = items[static_cast<std::size_t>(i)];
    ASSERT_FALSE(put(*files, old.path, "old"));
    ASSERT_FALSE(put(**alone, old.path, "old"));
    items[static_cast<std::size_t>(i)].expected = domain::Digest(sha("old"));
  }
  // Adds a second root to the same batch.
  items.push_back({{"CONFIG", "Game.ini"}, "[game]", std::nullopt});
  std::unique_ptr<ReplaceBatch> batch = files->Replacements();
  for (const item& it : items) {
    // A reader is used up by being read, so the batch and the single call each get their own over
    // the same text.
    stringReader r(it.text);
    ASSERT_FALSE(batch->Add(ctx, it.path, r, dec(1 << 20), it.expected)) << it.path.Relative.String();
    stringReader again(it.text);
    ASSERT_FALSE((*alone)->Replace(ctx, it.path, again, dec(1 << 20), it.expected));
  }
  // The trees are compared only after Finish; before it, some files of the batch may still be
  // waiting to take their names.
  ASSERT_FALSE(batch->Finish(ctx));
  EXPECT_EQ(treeOf(install()), treeOf(tmp.path() / "twin/install"));
  // The file in CONFIG lies outside the install, so 150 and not 151 is the right count.
  EXPECT_EQ(treeOf(install()).size(), 150u);
  EXPECT_EQ(slurp(install() / "Mods/d5/f40.pak"), items[40].text);
  EXPECT_EQ(slurp(tmp.path() / "config/Game.ini"), "[game]");
  expectNoStaging();
  // The access lists and modes as getfacl reads them, file by file.
  auto lists = [](const stdfs::path& root) {
    // Running from inside the root makes the listing name files relative to it, so the listings of
    // two different trees can be compared as text. Error output is folded in, so a failed command
    // explains itself in the test's message.
    auto [rc, out] = test::RunCommand("cd " + root.string() + " && getfacl -R -p . 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return out;
  };
  EXPECT_EQ(lists(install()), lists(tmp.path() / "twin/install"));
  EXPECT_EQ(lists(tmp.path() / "config"), lists(tmp.path() / "twin/config"));
  // A finished batch takes nothing more.
  stringReader late("late");
  EXPECT_TRUE(batch->Add(ctx, {"INSTALL", "late.pak"}, late, dec(100), std::nullopt));
  EXPECT_FALSE(stdfs::exists(install() / "late.pak"));
}

TEST_F(ManagedFilesTest, AFailedBatchLeavesEachTargetWholeAndNoStaging) {
  auto files = open();
  ASSERT_TRUE(files);
  auto text = [](int i) { return "new " + std::to_string(i); };
  auto path = [](int i) { return ManagedPath{"INSTALL", domain::RelativePath("Mods/f" + std::to_string(i) + ".pak")}; };
  ASSERT_FALSE(put(*files, path(45), "there"));
  // Each row drives the batch itself, since one of them has to change the tree between the last
  // Add and Finish. The rows share one tree, and the file numbers are chosen so that an earlier
  // row does not spoil a later one.
  struct row {
    const char* name;
    std::function<Error(ReplaceBatch&)> run;
    domain::ErrorCode code;
  };
  const std::vector<row> rows = {
      // A target present where none is expected: the Add naming it fails.
      {"a present file not expected",
       [&](ReplaceBatch& batch) -> Error {
         // Files 0 to 44 are accepted and 45 meets the file written above, so the loop stops there
         // and Finish is left to the checks that follow.
         for (int i = 0; i < 60; ++i) {
           stringReader r(text(i));
           if (Error err = batch.Add(ctx, path(i), r, dec(100), std::nullopt)) return err;
         }
         return batch.Finish(ctx);
       },
       domain::CodeFileConflict},
      {"a target named twice",
       [&](ReplaceBatch& batch) -> Error {
         // The third Add names f1 again while its first replacement is still pending, which is
         // invalid input and not a conflict with a file on disk. It needs f1 to be absent at the
         // start, or the first Add would already answer FileConflict.
         for (int i : {1, 2, 1}) {
           stringReader r(text(i));
           if (Error err = batch.Add(ctx, path(i), r, dec(100), std::nullopt)) return err;
         }
         return batch.Finish(ctx);
       },
       domain::CodeInvalidInput},
      // The folder the files were staged in is swapped before their renames.
      {"a folder swapped before the renames",
       [&](ReplaceBatch& batch) -> Error {
         // Numbers above 45 were not reached by the first row, so these files are new.
         for (int i : {50, 51, 52}) {
           stringReader r(text(i));
           if (Error err = batch.Add(ctx, path(i), r, dec(100), std::nullopt)) return err;
         }
         // All three files are staged by now. The new Mods gets the right list, so only its
         // identity differs from the folder they were staged in.
         stdfs::rename(install() / "Mods", install() / "Aside");
         stdfs::create_directory(install() / "Mods");
         secureDir(install() / "Mods", "INSTALL");
         Error err = batch.Finish(ctx);
         // Nothing went into either folder; the old one comes back.
         EXPECT_TRUE(stdfs::is_empty(install() / "Mods"));
         // The old folder has to come back before the row returns, because the checks after it
         // read Mods/f45.pak. This remove can only delete an empty folder, so a file wrongly
         // placed there would stop it.
         stdfs::remove(install() / "Mods");
         stdfs::rename(install() / "Aside", install() / "Mods");
         return err;
       },
       domain::CodePlanStale},
  };
  for (const row& c : rows) {
    const auto before = treeOf(install());
    // A batch that has failed stays failed, so each row needs its own.
    std::unique_ptr<ReplaceBatch> batch = files->Replacements();
    Error err = c.run(*batch);
    EXPECT_TRUE(domain::HasCode(err, c.code)) << c.name << ": " << err.Message();
    // Every later call answers the failure and writes nothing.
    stringReader late("late");
    // f99 would be a valid new file. It is refused with the code of the earlier failure, which
    // shows that the batch keeps its first error.
    EXPECT_TRUE(domain::HasCode(batch->Add(ctx, path(99), late, dec(100), std::nullopt), c.code)) << c.name;
    EXPECT_TRUE(domain::HasCode(batch->Finish(ctx), c.code)) << c.name;
    // A failed batch may have published some of its files already. What is demanded is that each
    // file is either as it was before the row or has its complete new text, not that all of them
    // are old.
    for (const auto& [rel, content] : treeOf(install())) {
      if (before.contains(rel) && before.at(rel) == content) continue;
      const std::string name = stdfs::path(rel).filename().string();
      // Works the number out of the name: "f12.pak" has seven characters, so substr(1, 2) leaves
      // "12" and the content must be "new 12".
      EXPECT_EQ(content, "new " + name.substr(1, name.size() - 5)) << c.name << ": " << rel;
    }
    EXPECT_EQ(slurp(install() / "Mods/f45.pak"), "there") << c.name;
    expectNoStaging();
  }
  EXPECT_FALSE(stdfs::exists(install() / "Mods/f50.pak"));
  EXPECT_FALSE(stdfs::exists(install() / "Mods/f99.pak"));
}

TEST_F(ManagedFilesTest, OpeningRefusesBadRoots) {
  auto overlapping = options;
  overlapping.Roots["CONFIG"] = (install() / "cfg").string();
  // The folder exists and has the list of a CONFIG root, so lying inside INSTALL is the only thing
  // wrong with it.
  stdfs::create_directory(install() / "cfg");
  secureDir(install() / "cfg", "CONFIG");
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, recordTestRoots(overlapping)).error(), domain::CodeFileConflict));
  auto linked = options;
  // The link leads to the real and properly secured install. It is refused all the same, because a
  // root may not be reached through a link.
  stdfs::create_directory_symlink(install(), tmp.path() / "via");
  linked.Roots["INSTALL"] = (tmp.path() / "via").string();
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, recordTestRoots(linked)).error(), domain::CodeFileConflict));
  auto relative = options;
  relative.Roots["INSTALL"] = "install";
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, recordTestRoots(relative)).error(), domain::CodeInvalidInput));
  auto rootGame = options;
  rootGame.GameUID = 0;
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, recordTestRoots(rootGame)).error(), domain::CodeCapabilityUnavailable));
  // The options here are unchanged; the fault is on disk, where the next line loosens the mode of
  // the shared journal folder. It has to come last, since each later Open on these roots would
  // fail for that reason.
  auto loose = options;
  ::chmod(options.Roots["MOD_JOURNAL"].c_str(), 0755);
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, recordTestRoots(loose)).error(), domain::CodeFileConflict));
}

// Each root is the directory its caller recorded from the handle it holds:
// one without a recorded identity is refused before it is walked, and a
// directory of the same shape put at a root's name, before the port is
// opened or after, is never taken for it.
TEST_F(ManagedFilesTest, ARootIsOnlyTheDirectoryItsCallerRecorded) {
  // Taken once and reused for the whole test. Calling open() later would record whatever directory
  // then bears the name and hide the swap being tested.
  const ManagedFileOptions recorded = recordTestRoots(options);
  auto unrecorded = recorded;
  unrecorded.RootIdentities.erase("CONFIG");
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, unrecorded).error(), domain::CodeInvalidInput));

  const stdfs::path other = tmp.path() / "other-install";
  stdfs::create_directories(other);
  secureDir(other, "INSTALL");
  // Keeps the identity recorded for the first install but names the other directory. Both carry
  // the same list, so only the identity can tell them apart.
  auto elsewhere = recorded;
  elsewhere.Roots["INSTALL"] = other.string();
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, elsewhere).error(), domain::CodePlanStale));

  auto files = ManagedFiles::Open(ctx, recorded);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_FALSE(put(**files, {"INSTALL", "Mods/a.pak"}, "a"));
  // The install put aside and the other directory moved to its name.
  stdfs::rename(install(), tmp.path() / "install.aside");
  stdfs::rename(other, install());
  // The calls are made in this order while the list is filled. None may work on the directory now
  // at the root's name, and the check for an empty folder afterwards covers all three.
  for (const Error& err : {put(**files, {"INSTALL", "Mods/b.pak"}, "b"),
                           (*files)->Remove(ctx, {"INSTALL", "Mods/a.pak"}, sha("a")),
                           (*files)->SyncRecovery(ctx, {ports::RootInstall})}) {
    EXPECT_TRUE(domain::HasCode(err, domain::CodePlanStale)) << err.Message();
  }
  EXPECT_TRUE(stdfs::is_empty(install())) << "the other directory was written";
  // Opening again with the old record fails as well, so a restart with saved identities does not
  // accept the swapped directory.
  EXPECT_TRUE(domain::HasCode(ManagedFiles::Open(ctx, recorded).error(), domain::CodePlanStale));
}

// Sorts the paths so that the checks do not depend on the order in which a directory lists its
// entries.
std::vector<std::string> relatives(const std::vector<ManagedPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.Relative.String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ManagedFilesTest, InventoryListsFilesWithinItsBudget) {
  auto files = open();
  ASSERT_TRUE(files);
  // Writes eight files here and one more two folders deeper, nine in all. "Mods/Empty" sorts
  // before "Mods/f0" because capitals come first in byte order, which is why the deep file is
  // expected at the front.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(put(*files, {"INSTALL", "Mods/f" + std::to_string(i)}, "x"));
  ASSERT_FALSE(put(*files, {"INSTALL", "Mods/Empty/Deeper/last"}, "x"));
  auto all = files->Inventory(ctx, {"INSTALL", "Mods"}, 100);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(relatives(*all).size(), 9u);
  EXPECT_EQ(relatives(*all).front(), "Mods/Empty/Deeper/last");
  // Mods, Empty, Deeper and nine files are twelve objects.
  EXPECT_TRUE(files->Inventory(ctx, {"INSTALL", "Mods"}, 12));
  // Folders count towards the limit, the starting one included. One object too many fails the
  // whole call and does not shorten the list.
  EXPECT_TRUE(domain::HasCode(files->Inventory(ctx, {"INSTALL", "Mods"}, 11).error(), domain::CodeFileConflict));
  // A path that names a file gives that file alone and counts as one object.
  EXPECT_EQ(relatives(*files->Inventory(ctx, {"INSTALL", "Mods/f1"}, 1)), std::vector<std::string>{"Mods/f1"});
  // A path that does not exist is an empty inventory and not an error, whether the last part or a
  // folder before it is missing.
  EXPECT_TRUE(files->Inventory(ctx, {"INSTALL", "Missing/Deeper"}, 5)->empty());
  EXPECT_TRUE(files->Inventory(ctx, {"INSTALL", "Mods/none"}, 5)->empty());
  for (std::size_t limit : {std::size_t{0}, std::size_t{100001}}) {
    EXPECT_TRUE(domain::HasCode(files->Inventory(ctx, {"INSTALL", "Mods"}, limit).error(), domain::CodeInvalidInput));
  }
  EXPECT_TRUE(domain::HasCode(files->Inventory(ctx, {"CONFIG", "Mods"}, 5).error(), domain::CodeInvalidInput));

  // Every kind of object the tree must not hold, each in a scope of its own.
  struct row {
    const char* scope;
    std::function<void(const stdfs::path&)> plant;
    const char* tag;
  };
  // Each scope also holds a proper file, yet the inventory fails as a whole when it meets the
  // planted object. The planted objects stay in place, so a shared folder would make each later
  // row fail for the reason of an earlier one. The hard link row comes last: it gives Mods/f0 a
  // second name too.
  row rows[] = {
      // Files with their root's list, so that only the name is wrong.
      {"Twins", [&](const stdfs::path& d) { securedFile(d / "Readme.txt"), securedFile(d / "README.TXT"); }, ""},
      {"Dot", [&](const stdfs::path& d) { securedFile(d / "name."); }, ""},
      {"Link", [](const stdfs::path& d) { stdfs::create_symlink("/etc", d / "etc"); }, "reparse_point"},
      {"Fifo", [](const stdfs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, "reparse_point"},
      {"Hard", [](const stdfs::path& d) { ::link((d / "../Mods/f0").c_str(), (d / "again").c_str()); }, "hard_link"},
  };
  for (const row& c : rows) {
    ASSERT_FALSE(put(*files, {"INSTALL", std::string(c.scope) + "/keep"}, "k"));
    c.plant(install() / c.scope);
    auto r = files->Inventory(ctx, {"INSTALL", c.scope}, 100);
    ASSERT_FALSE(r) << c.scope;
    EXPECT_TRUE(domain::HasCode(r.error(), domain::CodeFileConflict)) << c.scope << ": " << r.error().Message();
    if (*c.tag != '\0') EXPECT_EQ(diagnosticTag(r.error()), c.tag) << c.scope;
  }
}

// A file rewritten in place at the same size, with its modification time set
// back, is hashed again: only the change time shows what its owner did.
TEST_F(ManagedFilesTest, TheDigestCacheMissesARewriteWhoseModificationTimeWasSetBack) {
  {
    auto files = open();
    ASSERT_TRUE(files);
    ASSERT_FALSE(put(*files, {"INSTALL", "Mods/a.pak"}, "abc"));
  }
  // A plain list searched with ==, so a hit means that the whole key matches. Entries are only
  // added, and its size therefore counts how often a digest was computed and remembered.
  std::vector<std::pair<managedFileKey, std::string>> cache;
  auto remember = [&](const managedFileKey& key, const std::string& digest) { cache.emplace_back(key, digest); };
  auto lookup = [&](const managedFileKey& key) -> std::optional<std::string> {
    for (const auto& [k, digest] : cache) {
      if (k == key) return digest;
    }
    return std::nullopt;
  };
  auto inspection = ManagedInspectionFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(inspection) << inspection.error().Message();
  const ManagedPath pak{"INSTALL", "Mods/a.pak"};
  ASSERT_EQ((*inspection)->DigestWithCache(ctx, pak, dec(3), lookup, remember)->first.String(), sha("abc"));
  ASSERT_EQ(cache.size(), 1u);

  const stdfs::path file = install() / "Mods/a.pak";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The change time has a clock tick's resolution: make sure it moves.
  ::usleep(20000);
  {
    // Opened without truncation and overwritten from position 0, so the file remains the same
    // object with the same three bytes of length.
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "xyz", 3, 0), 3);
    ::close(fd);
  }
  // Puts back both times a caller may choose. The change time cannot be set this way; the call
  // itself moves it forward.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // These three checks are the condition for the test to mean anything: if size or modification
  // time differed, a key without the change time would miss as well.
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_size, before.st_size);

  auto again = (*inspection)->DigestWithCache(ctx, pak, dec(3), lookup, remember);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->first.String(), sha("xyz"));
  // The second entry shows that the lookup missed and the digest was computed anew under a
  // different key.
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(ManagedFilesTest, InspectionPortReadsInstallAndConfigOnly) {
  {
    auto files = open();
    ASSERT_TRUE(files);
    ASSERT_FALSE(put(*files, {"INSTALL", "Mods/a.pak"}, "abc"));
  }
  // The cache answers for an unchanged file; a malformed answer is ignored.
  int remembered = 0;
  // Starts as a default key, so the first lookup finds no match and the file is read. remember
  // then sets it to the file's real key.
  managedFileKey seen;
  auto remember = [&](const managedFileKey& key, const std::string& digest) {
    ++remembered;
    seen = key;
    EXPECT_EQ(digest, sha("abc"));
  };
  // Deliberately not the file's digest: getting it back proves that the answer came from the cache
  // and the content was not hashed. The lookup reads this variable at each call, so the test can
  // change the answer later.
  std::string answer = sha("cached");
  auto lookup = [&](const managedFileKey& key) -> std::optional<std::string> {
    if (!(key == seen)) return std::nullopt;
    return answer;
  };

  auto missing = options;
  missing.Roots.erase("CONFIG");
  EXPECT_TRUE(domain::HasCode(ManagedInspectionFiles::Open(ctx, recordTestRoots(missing)).error(), domain::CodeInvalidInput));
  auto inspection = ManagedInspectionFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(inspection) << inspection.error().Message();
  // The maximum equals the length of "abc", so these calls also run at the exact limit.
  EXPECT_EQ((*inspection)->Digest(ctx, {"INSTALL", "Mods/a.pak"}, dec(3))->String(), sha("abc"));
  auto first = (*inspection)->DigestWithCache(ctx, {"INSTALL", "Mods/a.pak"}, dec(3), lookup, remember);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.String(), sha("abc"));
  EXPECT_EQ(first->second, 3);
  EXPECT_EQ(remembered, 1);
  EXPECT_EQ((*inspection)->DigestWithCache(ctx, {"INSTALL", "Mods/a.pak"}, dec(3), lookup, remember)->first.String(),
            sha("cached"));
  // Too short to be a digest. The port treats it as a miss, hashes the file and remembers the
  // result again, which raises the count to 2.
  answer = "ABC";
  EXPECT_EQ((*inspection)->DigestWithCache(ctx, {"INSTALL", "Mods/a.pak"}, dec(3), lookup, remember)->first.String(),
            sha("abc"));
  EXPECT_EQ(remembered, 2);
  EXPECT_EQ((*inspection)->Inventory(ctx, {"INSTALL", "Mods"}, 10)->size(), 1u);
  EXPECT_TRUE((*inspection)->Read(ctx, {"INSTALL", "Mods/a.pak"}, dec(3)));
  // MOD_JOURNAL is among the options this port was opened with, but it cannot be read through it.
  EXPECT_TRUE(domain::HasCode((*inspection)->Read(ctx, {"MOD_JOURNAL", "x"}, dec(3)).error(),
                              domain::CodeInvalidInput));

  const ManagedPath pak{"INSTALL", "Mods/a.pak"};
  struct row {
    const char* name;
    std::vector<ManagedPath> targets, controls, roots;
    domain::ErrorCode code;
  };
  // Each row breaks one rule of the three lists, given as targets, controls and roots. Targets lie
  // in INSTALL and none may contain another; a control has to be one of the targets; a root lies
  // in INSTALL and may not equal a target. Only the overlap of two targets is a conflict, the rest
  // is invalid input.
  row rows[] = {
      {"target beside its own directory", {pak, {"INSTALL", "Mods"}}, {}, {}, domain::CodeFileConflict},
      {"root equal to a target", {pak}, {}, {pak}, domain::CodeInvalidInput},
      {"root under CONFIG", {pak}, {}, {{"CONFIG", "Mods"}}, domain::CodeInvalidInput},
      {"control that is no target", {pak}, {{"INSTALL", "Mods/b.pak"}}, {}, domain::CodeInvalidInput},
      {"target outside INSTALL", {{"CONFIG", "a.ini"}}, {}, {}, domain::CodeInvalidInput},
  };
  for (const row& c : rows) {
    auto r = (*inspection)->NativeOutputs(ctx, c.targets, c.controls, c.roots);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(domain::HasCode(r.error(), c.code)) << c.name << ": " << r.error().Message();
  }
}

// The child of the crash test: replaces INSTALL/Mods/state.pak again and
// again, alternating between two contents, until it is killed.
TEST(ManagedFilesCrashChild, ReplacesUntilKilled) {
  // In an ordinary run there is no such environment and the test skips itself. It uses no fixture,
  // because it has to work in the parent's tree and not make one of its own; the parent has
  // already secured the roots there.
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  ManagedFileOptions options;
  for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                           {"TEMPORARY", "temp"}}) {
    options.Roots[name] = setup->path + "/" + dir;
  }
  options.GameUID = kGame;
  Context ctx = Background();
  auto files = ManagedFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(files);
  const std::string contents[2] = {std::string(300000, 'a'), std::string(200000, 'b')};
  for (std::int64_t i = 0;; ++i) {
    // Round 0 expects content 0, the 'a' text, and writes content 1, the 'b' text; round 1 goes
    // back. The parent must therefore leave the 'a' text in place before each start, or the first
    // Replace fails on its digest.
    stringReader r(contents[(i + 1) % 2]);
    ASSERT_FALSE((*files)->Replace(ctx, {"INSTALL", "Mods/state.pak"}, r, dec(1 << 20),
                                   domain::Digest(sha(contents[i % 2]))));
    // Sent only after Replace has returned, so a report the parent receives means that at least
    // one replacement was complete.
    test::Report(setup->reports, i);
  }
}

// The child of the batch crash test: rewrites INSTALL/Mods/<i>.pak for 80
// files in batches, alternating between two contents, until it is killed.
TEST(ManagedFilesCrashChild, ReplacesBatchesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  ManagedFileOptions options;
  for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                           {"TEMPORARY", "temp"}}) {
    options.Roots[name] = setup->path + "/" + dir;
  }
  options.GameUID = kGame;
  Context ctx = Background();
  auto files = ManagedFiles::Open(ctx, recordTestRoots(options));
  ASSERT_TRUE(files);
  const std::string contents[2] = {std::string(30000, 'a'), std::string(20000, 'b')};
  for (std::int64_t i = 0;; ++i) {
    std::unique_ptr<ReplaceBatch> batch = (*files)->Replacements();
    for (int f = 0; f < 80; ++f) {
      // All 80 files change from the same old text to the same new one in a round, so each child
      // needs the 'a' text in all of them when it starts.
      stringReader r(contents[(i + 1) % 2]);
      ASSERT_FALSE(batch->Add(ctx, {"INSTALL", domain::RelativePath("Mods/" + std::to_string(f) + ".pak")}, r,
                              dec(1 << 20), domain::Digest(sha(contents[i % 2]))));
    }
    ASSERT_FALSE(batch->Finish(ctx));
    // Reported once for a whole batch, after Finish, and not for each file.
    test::Report(setup->reports, i);
  }
}

TEST_F(ManagedFilesTest, KilledBatchLeavesEachFileOldOrNew) {
  const std::string a(30000, 'a'), b(20000, 'b');
  auto files = open();
  ASSERT_TRUE(files);
  for (int f = 0; f < 80; ++f) {
    ASSERT_FALSE(put(*files, {"INSTALL", domain::RelativePath("Mods/" + std::to_string(f) + ".pak")}, a));
  }
  // The wait before the kill grows from 0 to 220000 over the rounds, so that the child is stopped
  // at different points of its work.
  for (int round = 0; round < 12; ++round) {
    auto child = test::CrashChild::Start("ManagedFilesCrashChild.ReplacesBatchesUntilKilled", tmp.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t k = 0;
    // Waits for the first report, so the child is past its start and busy with a later batch when
    // it is killed. The number itself is not used.
    ASSERT_TRUE(child.Read(k));
    test::Spin(round * 20000);
    child.Kill();
    for (int f = 0; f < 80; ++f) {
      const ManagedPath p{"INSTALL", domain::RelativePath("Mods/" + std::to_string(f) + ".pak")};
      // Files are judged one at a time. After a kill some may be old and others new; a file cut
      // short, emptied or missing would match neither digest.
      const std::string now = sha(slurp(install() / "Mods" / (std::to_string(f) + ".pak")));
      ASSERT_TRUE(now == sha(a) || now == sha(b)) << "round " << round << " file " << f;
      // The next child starts from the first content everywhere.
      if (now == sha(b)) ASSERT_FALSE(put(*files, p, a, domain::Digest(sha(b)), 1 << 20));
    }
  }
}

TEST_F(ManagedFilesTest, KilledReplaceLeavesOldOrNewContent) {
  const std::string a(300000, 'a'), b(200000, 'b');
  {
    auto files = open();
    ASSERT_TRUE(files);
    ASSERT_FALSE(put(*files, {"INSTALL", "Mods/state.pak"}, a));
  }
  for (int round = 0; round < 12; ++round) {
    auto child = test::CrashChild::Start("ManagedFilesCrashChild.ReplacesUntilKilled", tmp.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t k = 0;
    // As in the batch test, the kill comes only after one finished replacement, and the spin
    // shifts it further in each round.
    ASSERT_TRUE(child.Read(k));
    test::Spin(round * 20000);
    child.Kill();
    const std::string now = sha(slurp(install() / "Mods/state.pak"));
    ASSERT_TRUE(now == sha(a) || now == sha(b)) << "round " << round;
    // The next child starts from whichever content is there.
    if (now == sha(b)) {
      // Opens a fresh port on the tree as the killed child left it, so this also shows that the
      // roots can be opened and written again after a crash. When the 'a' text is already there,
      // nothing has to be restored.
      auto files = open();
      ASSERT_TRUE(files);
      // Staging files a crash left behind are the service's own and harmless.
      ASSERT_FALSE(put(*files, {"INSTALL", "Mods/state.pak"}, a, domain::Digest(sha(b)), 1 << 20));
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::executor
