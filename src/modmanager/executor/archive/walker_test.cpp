/*
 * Runs Walk over archives built by a script, archives made by the system's zip and tar tools, and
 * bytes held in memory. The helpers drain each file the visitor is given and return its content
 * together with the walk's error, so a test can check both the refusal and how far the walk got.
 * Timing tests use a manual clock that a read hook advances, so they never wait. The archive tests
 * need python3, zip, tar, bsdtar and gzip on the machine.
 */
#include "modmanager/executor/archive/walker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "modmanager/domain/errors.h"
#include "support/run_command.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::modarchive {
namespace {

using domain::CodeFileConflict;
using domain::CodeInvalidInput;
using domain::CodeOf;
using domain::HasCode;

using testutil::fileSource;
using testutil::memorySource;

// The outcome of one walk. After a failure, files still lists what the visitor received, including
// a file whose body broke off part way.
struct walked {
  Error err;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
};

Error readAll(ports::Reader& body, std::string& out) {
  std::byte buf[4096];
  for (;;) {
    auto n = body.Read(buf);
    // The end of the stream is the normal way out and counts as success. On another error, out
    // keeps the bytes read so far.
    if (!n) return Is(n.error(), ports::ErrEndOfStream) ? Error() : n.error();
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

walked walkSource(ports::ReaderAt& src, std::int64_t size, Format format, Limits limits = {},
                  domain::RelativePath raw = {}, const Clock& clock = SystemClockInstance()) {
  walked w;
  w.err = Walk(Background(), {format, &src, size, std::move(raw)}, limits,
               [&](const Entry& e, ports::Reader& body) -> Error {
                 std::string content;
                 Error err = readAll(body, content);
                 // The file is listed before the read error is returned, so an entry that fails
                 // inside its body still counts as visited.
                 w.files.emplace_back(e.Path.String(), std::move(content));
                 return err;
               },
               clock);
  return w;
}

walked walkFile(const std::filesystem::path& p, Format format, Limits limits = {}) {
  fileSource src(p);
  // If the file cannot be opened, size() is -1 and Walk reports invalid input. A missing archive
  // therefore cannot pass as the file conflict that the refusal tests expect.
  return walkSource(src, src.size(), format, limits);
}

// The generated archives are built once and shared by the tests of this suite, so a test should
// only read them. Tests that make their own files use a separate TempDir.
class ArchiveWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qb::test::TempDir();
    // QB_SOURCE_DIR must be set to the root of the source tree, where the script is found.
    std::string script = std::string(std::getenv("QB_SOURCE_DIR")) +
                         "/src/modmanager/executor/archive/testdata/make_hostile.py";
    auto [rc, out] = qb::test::RunCommand("python3 " + script + " " + dir_->path().string());
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path at(const std::string& name) { return dir_->path() / name; }
  static qb::test::TempDir* dir_;
};
qb::test::TempDir* ArchiveWalk::dir_ = nullptr;

TEST_F(ArchiveWalk, ZipMadeByZip) {
  qb::test::TempDir work;
  work.Write("pkg/Mods/a.pak", "alpha");
  std::string noisy;
  // The seed is fixed, so the content is the same on every run. The top byte of x is taken because
  // the low bits of such a sequence repeat after short periods.
  for (std::uint32_t x = 1; noisy.size() < 100000;) {
    x = x * 1103515245 + 12345;  // poorly compressible, well below the ratio bound
    noisy.push_back(static_cast<char>(x >> 24));
  }
  work.Write("pkg/Mods/sub/b.pak", noisy);
  // With -r, zip stores entries for the directories as well. The walk records those without
  // calling the visitor, which is why two files are expected below.
  auto [rc, out] = qb::test::RunCommand("cd " + work.path().string() + " && zip -q -r pkg.zip pkg");
  ASSERT_EQ(rc, 0) << out;
  walked w = walkFile(work.path() / "pkg.zip", FormatZip);
  ASSERT_FALSE(w.err) << w.err.Message();
  ASSERT_EQ(w.files.size(), 2u);
  // The stored order follows the order in which zip read the directory, so the files are sorted
  // before they are compared.
  std::sort(w.files.begin(), w.files.end());
  EXPECT_EQ(w.files[0], std::make_pair(std::string("pkg/Mods/a.pak"), std::string("alpha")));
  EXPECT_EQ(w.files[1].first, "pkg/Mods/sub/b.pak");
  EXPECT_EQ(w.files[1].second, noisy);
}

TEST_F(ArchiveWalk, TarGzMadeByTarAndBsdtar) {
  qb::test::TempDir work;
  work.Write("src/pkg/a.txt", "alpha");
  work.Write("src/pkg/deep/b.txt", "beta");
  std::string d = work.path().string();
  // The same tree is packed by two programs and in the pax format, since their headers differ
  // while the files that come out must not.
  for (const char* cmd : {"tar -C {}/src -czf {}/gnu.tar.gz pkg", "bsdtar -C {}/src -czf {}/bsd.tar.gz pkg",
                          "tar -C {}/src --format=pax -czf {}/pax.tar.gz pkg"}) {
    std::string c = cmd;
    // Each pass replaces the first {} still left, so the loop ends only if the directory's own
    // path contains no {}.
    for (std::size_t p; (p = c.find("{}")) != std::string::npos;) c.replace(p, 2, d);
    auto [rc, out] = qb::test::RunCommand(c);
    ASSERT_EQ(rc, 0) << out;
  }
  for (const char* name : {"gnu.tar.gz", "bsd.tar.gz", "pax.tar.gz"}) {
    walked w = walkFile(work.path() / name, FormatTarGz);
    ASSERT_FALSE(w.err) << name << ": " << w.err.Message();
    std::sort(w.files.begin(), w.files.end());
    ASSERT_EQ(w.files.size(), 2u) << name;
    EXPECT_EQ(w.files[0], std::make_pair(std::string("pkg/a.txt"), std::string("alpha"))) << name;
    EXPECT_EQ(w.files[1], std::make_pair(std::string("pkg/deep/b.txt"), std::string("beta"))) << name;
  }
  // Names that start with "./" carry a "." segment.
  auto [rc, out] = qb::test::RunCommand("tar -C " + d + "/src -czf " + d + "/dot.tar.gz ./pkg");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(HasCode(walkFile(work.path() / "dot.tar.gz", FormatTarGz).err, CodeFileConflict));
}

// Archives that must pass, with their paths compared unsorted, so the stored order is checked too.
// The name with 150 letters does not fit the 100-byte name field of a tar header and has to come
// from an extension record.
TEST_F(ArchiveWalk, AcceptedShapes) {
  struct Case {
    const char* file;
    Format format;
    std::vector<std::string> paths;
  } cases[] = {
      {"comment.zip", FormatZip, {"a.txt"}},
      {"stored.zip", FormatZip, {"a.txt"}},
      {"zip64.zip", FormatZip, {"a.txt"}},
      {"tarpax.tar.gz", FormatTarGz, {"d/" + std::string(150, 'n') + ".txt", "caf\xc3\xa9.txt"}},
      {"targnulong.tar.gz", FormatTarGz, {"d/" + std::string(150, 'n') + ".txt"}},
      {"tarplain.tar.gz", FormatTarGz, {"dir/a.txt"}},
  };
  for (const auto& c : cases) {
    walked w = walkFile(at(c.file), c.format);
    ASSERT_FALSE(w.err) << c.file << ": " << w.err.Message();
    std::vector<std::string> paths;
    for (const auto& f : w.files) paths.push_back(f.first);
    EXPECT_EQ(paths, c.paths) << c.file;
  }
}

// The visited count shows which stage refused the archive. A ZIP refused on opening or in the
// first pass over its entries gives 0, a bad path met in the second pass leaves the files before
// it, and a clash found in the finished tree comes after every file was handed out. The last two
// cases are archives accepted under their own format in AcceptedShapes, so the wrong format alone
// causes the refusal.
TEST_F(ArchiveWalk, RefusedArchives) {
  struct Case {
    const char* file;
    Format format;
    std::size_t visited;  // files the visitor saw before the refusal
  } cases[] = {
      {"traversal.zip", FormatZip, 1},     {"absolute.zip", FormatZip, 0},    {"drive.zip", FormatZip, 0},
      {"backslash.zip", FormatZip, 0},     {"symlink.zip", FormatZip, 0},     {"case.zip", FormatZip, 2},
      {"fileparent.zip", FormatZip, 2},    {"onlydirs.zip", FormatZip, 0},    {"bomb.zip", FormatZip, 0},
      {"bzip2.zip", FormatZip, 0},         {"trailing.zip", FormatZip, 0},    {"unixextra.zip", FormatZip, 0},
      {"pkextra.zip", FormatZip, 0},       {"badextra.zip", FormatZip, 0},    {"encrypted.zip", FormatZip, 0},
      {"storedsizes.zip", FormatZip, 0},   {"badcrc.zip", FormatZip, 1},      {"sizelie.zip", FormatZip, 1},
      {"overlap.zip", FormatZip, 0},       {"tarlink.tar.gz", FormatTarGz, 1}, {"tarhard.tar.gz", FormatTarGz, 1},
      {"tarfifo.tar.gz", FormatTarGz, 1},  {"twomembers.tar.gz", FormatTarGz, 1},
      {"tartrailing.tar.gz", FormatTarGz, 1}, {"tarbadpad.tar.gz", FormatTarGz, 1},
      {"tarshort.tar.gz", FormatTarGz, 1}, {"targlobal.tar.gz", FormatTarGz, 0},
      {"tardoublex.tar.gz", FormatTarGz, 0}, {"stored.zip", FormatTarGz, 0}, {"tarplain.tar.gz", FormatZip, 0},
  };
  for (const auto& c : cases) {
    walked w = walkFile(at(c.file), c.format);
    EXPECT_TRUE(HasCode(w.err, CodeFileConflict)) << c.file << ": " << w.err.Message();
    EXPECT_EQ(CodeOf(w.err), CodeFileConflict) << c.file;
    EXPECT_EQ(w.files.size(), c.visited) << c.file;
  }
}

// 65535 is the largest value of the 16-bit entry count, and ZIP also uses it to point to a Zip64
// record. Here it has to be taken as the real count. A limit one lower must then refuse the same
// archive.
TEST_F(ArchiveWalk, SixteenBitCountWithoutZip64) {
  walked w = walkFile(at("many.zip"), FormatZip);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.files.size(), 65535u);
  Limits fewer{.Entries = 65534};
  EXPECT_TRUE(HasCode(walkFile(at("many.zip"), FormatZip, fewer).err, CodeFileConflict));
}

// Every read of a ZIP walk, from the end records to the last entry's data,
// is under the idle bound.
TEST_F(ArchiveWalk, ZipSlowReadIsRefused) {
  std::string zip;
  {
    // The archive is copied into memory so that the hook below sees every read. The inner scope
    // closes the file before the walks begin.
    fileSource f(at("zip64.zip"));
    zip.resize(static_cast<std::size_t>(f.size()));
    ASSERT_TRUE(f.ReadAt(std::as_writable_bytes(std::span(zip)), 0));
  }
  ManualClock clock(Time{});
  // With stallAt at 0 the hook never fires, because reads is at least 1 when it is compared.
  int reads = 0, stallAt = 0;
  memorySource src(zip, [&](std::uint64_t) {
    if (++reads == stallAt) clock.Advance(std::chrono::seconds(5));
  });
  Limits limits{.IdleTimeout = std::chrono::seconds(5)};
  // This first walk runs without a stall. It proves the archive is good and counts the reads that
  // the loop below picks from.
  ASSERT_FALSE(walkSource(src, src.size(), FormatZip, limits, {}, clock).err);
  int total = reads;
  // The first, the middle and the last read are stalled in turn. Each stall lasts 5 seconds, which
  // equals the limit and so is already too long.
  for (int stall : {1, total / 2, total}) {
    reads = 0;
    stallAt = stall;
    walked w = walkSource(src, src.size(), FormatZip, limits, {}, clock);
    EXPECT_TRUE(HasCode(w.err, CodeFileConflict)) << stall << " of " << total << ": " << w.err.Message();
  }
}

TEST_F(ArchiveWalk, SparseFileFromGnuTar) {
  qb::test::TempDir work;
  std::string d = work.path().string();
  // The file is a hole of 1 MiB followed by one byte. With -S, tar stores a map of the hole
  // instead of its zero bytes, so the stored data is not the plain content of the file, and the
  // walk must refuse it.
  auto [rc, out] = qb::test::RunCommand("mkdir " + d + "/s && truncate -s 1M " + d + "/s/sparse && printf x >> " + d +
                                    "/s/sparse && tar -C " + d + "/s --format=pax -S -czf " + d + "/sparse.tar.gz sparse");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(HasCode(walkFile(work.path() / "sparse.tar.gz", FormatTarGz).err, CodeFileConflict));
}

TEST_F(ArchiveWalk, EmptyTar) {
  qb::test::TempDir work;
  std::string d = work.path().string();
  // 1024 zero bytes are the two empty 512-byte blocks that end a tar archive, so this one is well
  // formed but has no entries. Walk refuses an artifact in which it recorded no file.
  auto [rc, out] = qb::test::RunCommand("head -c 1024 /dev/zero | gzip > " + d + "/empty.tar.gz");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(HasCode(walkFile(work.path() / "empty.tar.gz", FormatTarGz).err, CodeFileConflict));
}

TEST(ArchiveWalkRaw, OneFile) {
  memorySource src("raw bytes");
  walked w = walkSource(src, 9, FormatRaw, {}, "Mods/tool.dll");
  ASSERT_FALSE(w.err) << w.err.Message();
  ASSERT_EQ(w.files.size(), 1u);
  EXPECT_EQ(w.files[0], std::make_pair(std::string("Mods/tool.dll"), std::string("raw bytes")));

  // A raw walk without a path is not a malformed call: the empty path gets as far as the path
  // check and fails there as a conflict.
  EXPECT_TRUE(HasCode(walkSource(src, 9, FormatRaw).err, CodeFileConflict));  // no path
  // A declared size beyond the data is a short file.
  EXPECT_TRUE(HasCode(walkSource(src, 10, FormatRaw, {}, "a").err, CodeFileConflict));
  // The package limit is compared with the declared size, 9 against 8, before anything is read.
  EXPECT_TRUE(HasCode(walkSource(src, 9, FormatRaw, {.PackageBytes = 8}, "a").err, CodeFileConflict));
}

// Each case breaks one rule of the call and must give the invalid-input code, not the conflict
// used for a bad artifact. The numeric cases lie just outside their ranges: 201 against 200,
// 100001 against 100000, 121 seconds against 120, and -1 below zero.
TEST(ArchiveWalkRaw, InvalidCalls) {
  memorySource src("x");
  struct Case {
    const char* name;
    Input input;
    Limits limits;
  } cases[] = {
      {"no reader", {FormatRaw, nullptr, 1, "a"}, {}},
      {"negative size", {FormatRaw, &src, -1, "a"}, {}},
      {"path for zip", {FormatZip, &src, 1, "a"}, {}},
      {"unknown format", {"TAR", &src, 1, ""}, {}},
      {"ratio 201", {FormatRaw, &src, 1, "a"}, {.Ratio = 201}},
      {"entries 100001", {FormatRaw, &src, 1, "a"}, {.Entries = 100001}},
      {"negative package bytes", {FormatRaw, &src, 1, "a"}, {.PackageBytes = -1}},
      {"idle above maximum", {FormatRaw, &src, 1, "a"}, {.IdleTimeout = std::chrono::seconds(121)}},
  };
  for (const auto& c : cases) {
    Error err = Walk(Background(), c.input, c.limits, [](const Entry&, ports::Reader&) { return Error(); }, SystemClockInstance());
    EXPECT_TRUE(HasCode(err, CodeInvalidInput)) << c.name;
  }
  // nullptr makes an empty visitor, which Walk refuses before it reads the source.
  EXPECT_TRUE(HasCode(Walk(Background(), {FormatRaw, &src, 1, "a"}, {}, nullptr, SystemClockInstance()), CodeInvalidInput));
  Limits zero;
  ASSERT_TRUE(zero.normalize());
  EXPECT_EQ(zero.PackageBytes, kMaxPackageBytes);
  EXPECT_EQ(zero.IdleTimeout, kMaxIdleTimeout);
}

TEST(ArchiveWalkRaw, SlowReadIsRefused) {
  ManualClock clock(Time{});
  // The second read of the artifact takes the whole idle bound.
  int reads = 0;
  // 10000 bytes through the 4096-byte buffer of readAll need at least three reads, so there is a
  // second one to stall.
  memorySource src(std::string(10000, 'x'), [&](std::uint64_t) {
    if (++reads == 2) clock.Advance(std::chrono::seconds(5));
  });
  Limits limits{.IdleTimeout = std::chrono::seconds(5)};
  walked w = walkSource(src, 10000, FormatRaw, limits, "a", clock);
  EXPECT_TRUE(HasCode(w.err, CodeFileConflict)) << w.err.Message();

  // The count starts over so that the second read stalls again. This time 5 seconds stay below the
  // limit of 6, and the walk succeeds.
  reads = 0;
  Limits generous{.IdleTimeout = std::chrono::seconds(6)};
  EXPECT_FALSE(walkSource(src, 10000, FormatRaw, generous, "a", clock).err);
}

TEST(ArchiveWalkRaw, ContextAndVisitorErrors) {
  memorySource src("data");
  auto [ctx, cancel] = WithCancel(Background());
  // The visitor cancels the context but reports success. The drain that follows checks the context
  // before it reads, so the walk ends as canceled and not as a conflict.
  Error err = Walk(ctx, {FormatRaw, &src, 4, "a"}, {}, [&](const Entry&, ports::Reader&) {
    cancel();
    return Error();
  }, SystemClockInstance());
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();

  const Error mine = Error::New("visitor refused");
  // The visitor's own error must come back unchanged, without being turned into a conflict.
  EXPECT_EQ(Walk(Background(), {FormatRaw, &src, 4, "a"}, {}, [&](const Entry&, ports::Reader&) { return mine; }, SystemClockInstance()),
            mine);

  // A visitor that reads nothing still gets the entry checked: the rest is
  // drained.
  EXPECT_FALSE(Walk(Background(), {FormatRaw, &src, 4, "a"}, {}, [](const Entry&, ports::Reader&) { return Error(); }, SystemClockInstance()));
}

}  // namespace
}  // namespace qb::modmanager::executor::modarchive
