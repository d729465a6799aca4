/*
 * These tests drive ZIP validation, ZIP and tar extraction, and the manifest digest against real
 * files in a temporary directory. A typical test packs an archive with Python or the system's zip
 * and tar, extracts it into a subdirectory, then compares the returned manifest and the tree on
 * disk with values worked out independently. Refusals are checked by failure code and operation
 * name, so a test pins down which check refused the input. The tests need python3, zip, tar and
 * the usual shell tools. Some also change process-wide state, such as the thread count variable or
 * the file size limit, and must put it back before they go on.
 */
#include "gamehost/running/runtime/archive_extract.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/archive/archive.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::runtime {
namespace {

using qb::test::RunCommand;
using qb::test::TempDir;
namespace stdfs = std::filesystem;

// Uses EXPECT because gtest's ASSERT macros cannot leave a function that returns a value. A failed
// command is therefore recorded against the test, but the caller carries on with whatever output
// there was.
std::string mustRun(const std::string& cmd) {
  auto [rc, out] = RunCommand(cmd);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// Builds an archive with Python's own tarfile / zipfile modules, so entries a
// well-behaved packer would never write (climbing names, links out of the
// tree, lying sizes) can be made. Each item is kind|name[|data or target]:
// f file, d directory, l symbolic link, h hard link.
constexpr std::string_view kBuilder = R"PY(
import io, sys, tarfile, zipfile
out, fmt, items = sys.argv[1], sys.argv[2], sys.argv[3:]
if fmt == "tgz":
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as t:
        for s in items:
            kind, name, rest = (s.split("|", 2) + [""])[:3]
            i = tarfile.TarInfo(name)
            data = b""
            if kind == "f":
                data = rest.encode()
                i.size = len(data)
            elif kind == "d":
                i.type = tarfile.DIRTYPE
            elif kind == "l":
                i.type, i.linkname = tarfile.SYMTYPE, rest
            elif kind == "h":
                i.type, i.linkname = tarfile.LNKTYPE, rest
            t.addfile(i, io.BytesIO(data) if kind == "f" else None)
else:
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for s in items:
            kind, name, rest = (s.split("|", 2) + [""])[:3]
            if kind == "d":
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, rest.encode())
)PY";

// gtest builds a new fixture object for each test, so archives and staging directories with the
// same names in different tests do not meet.
class ArchiveExtract : public ::testing::Test {
 protected:
  // Each item is put in single quotes for the shell, which lets backslashes, tabs, question marks
  // and the | separators through unchanged; an item must not contain a single quote itself. Any
  // fmt other than "tgz" produces a ZIP, and building under a name already used replaces the
  // earlier archive.
  std::string build(std::string_view file, std::string_view fmt, const std::vector<std::string>& items) {
    std::string script = dir_.Write("builder.py", kBuilder).string();
    std::string cmd = "python3 " + script + " " + dir_.File(file) + " " + std::string(fmt);
    for (const std::string& s : items) cmd += " '" + s + "'";
    mustRun(cmd);
    return dir_.File(file);
  }
  // A fresh empty staging directory.
  std::string staging(std::string_view name = "stage") {
    // An existing directory is left as it is, so the result is only empty the first time a test
    // uses a name. Tests that extract several times pass a different name for each extraction.
    std::string p = dir_.File(name);
    stdfs::create_directory(p);
    return p;
  }
  // Not const, because the stable storage test replaces it with a directory on another file
  // system.
  TempDir dir_;
};

// Zero entries selects the default ceiling of 100,000, and 1 << 20 allows 1,048,576 expanded
// bytes. Tests that pack larger trees bring limits of their own.
const ArchiveLimits kLimits{.MaximumEntries = 0, .MaximumExpandedBytes = 1 << 20};

// The ASSERT macros return from this helper only, so the calling test continues after a mismatch.
// Checking the operation as well as the code matters because many different refusals share
// kUnsafeArchive; a wrong check firing first would otherwise go unnoticed.
void expectFailure(const Error& err, ErrorCode code, std::string_view op, std::string_view what = "") {
  ASSERT_TRUE(err) << what;
  const Failure* f = As<Failure>(err);
  ASSERT_NE(f, nullptr) << err.Message() << " " << what;
  EXPECT_EQ(f->Code, code) << what;
  EXPECT_EQ(f->Operation, op) << err.Message() << " " << what;
}

// The value is ruled out before error() is read, since an unexpected success has no error to
// inspect.
template <typename T>
void expectFailure(const Result<T>& r, ErrorCode code, std::string_view op, std::string_view what = "") {
  ASSERT_FALSE(r.has_value()) << what;
  expectFailure(r.error(), code, op, what);
}

// A file that cannot be opened reads as an empty string. Comparing with "" therefore does not show
// that a file exists, which is why the zero-length file in the tree test is checked with
// is_regular_file instead.
std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pages of a file's page cache that are dirty or under writeback, from
// the kernel's page flags (readable by root only); none when they cannot be
// read. A page that is neither has reached the disk.
std::optional<std::size_t> unflushedPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return st.st_size == 0 ? std::optional<std::size_t>(0) : std::nullopt;
  }
  const auto len = static_cast<std::size_t>(st.st_size);
  // A shared mapping exposes the page cache's own pages, so the frames looked up below are the
  // ones that hold the file's data. The mapping stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Neither descriptor is checked here: a pread on a failed one returns -1 instead of 8, and the
  // loop then reports "cannot be read" by resetting the count.
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int kflags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  std::optional<std::size_t> unflushed = 0;
  for (std::size_t off = 0; off < len && unflushed; off += page) {
    const auto* at = static_cast<const volatile char*>(map) + off;
    (void)*at;  // brings the page in
    const auto vaddr = reinterpret_cast<std::uintptr_t>(at);
    std::uint64_t entry = 0, flags = 0;
    // pagemap holds one 8-byte entry for each virtual page, indexed by page number. With 4096-byte
    // pages, address 0x10000 is page 16 and its entry starts at offset 128.
    if (::pread(pagemap, &entry, 8, static_cast<off_t>(vaddr / page * 8)) != 8) {
      unflushed.reset();
      break;
    }
    // The low 55 bits of an entry are the page frame number and bit 63 says the page is present.
    // The kernel shows the frame number as zero to readers without the privilege, so zero is
    // treated as unreadable and not as frame 0.
    const std::uint64_t pfn = entry & ((std::uint64_t{1} << 55) - 1);
    if ((entry >> 63) == 0 || pfn == 0 || ::pread(kflags, &flags, 8, static_cast<off_t>(pfn * 8)) != 8) {
      unflushed.reset();
      break;
    }
    // Both flags are needed: a page loses its dirty flag when writeback starts, yet its data has
    // not reached the disk until writeback ends.
    constexpr std::uint64_t kDirty = std::uint64_t{1} << 4, kWriteback = std::uint64_t{1} << 8;
    if ((flags & (kDirty | kWriteback)) != 0) ++*unflushed;
  }
  if (pagemap >= 0) ::close(pagemap);
  if (kflags >= 0) ::close(kflags);
  ::munmap(map, len);
  return unflushed;
}

// What a restore or a deployment puts in place of a live tree must be on
// the disk once extraction reports success: every page of every extracted
// file is clean by then, for ZIP and for tar alike.
// (On a disk: the tests' TMPDIR may be a tmpfs, whose pages stay dirty.)
TEST_F(ArchiveExtract, ExtractedFilesAreOnStableStorageWhenExtractionReturns) {
  // The swap comes before anything is created, so the probe, the source tree and both staging
  // directories all lie under /var/tmp.
  TempDir disk("/var/tmp");
  dir_ = std::move(disk);
  struct statfs fs {};
  if (::statfs(dir_.path().c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "/var/tmp is no disk file system here";
  }
  const std::string probe = dir_.File("probe.bin");
  mustRun("head -c 65536 /dev/urandom > " + probe);
  // A file just written without a sync should still have dirty pages. If none are seen, the
  // measurement cannot tell flushed from unflushed and the expectations below would pass without
  // proving anything, so the test is skipped.
  const auto fresh = unflushedPages(probe);
  if (!fresh || *fresh == 0) GTEST_SKIP() << "the kernel's page flags are not readable here";

  stdfs::create_directories(dir_.File("tree/sub"));
  // The sizes run from 20,000 to 69,000 bytes, so each file spans several pages and generally ends
  // in a partial one. Together they come to 356,000 bytes, within kLimits.
  for (int i = 0; i < 8; ++i) {
    mustRun("head -c " + std::to_string(20000 + i * 7000) + " /dev/urandom > " +
            dir_.File("tree/sub/f" + std::to_string(i) + ".bin"));
  }
  mustRun("cd " + dir_.File("tree") + " && zip -q -r ../d.zip sub && tar -czf ../d.tgz sub");
  ASSERT_TRUE(ExtractZIPToStaging(dir_.File("d.zip"), kLimits, staging("zip")));
  ASSERT_TRUE(ExtractTarGzToStaging(dir_.File("d.tgz"), kLimits, staging("tar")));
  for (const std::string kind : {"zip", "tar"}) {
    for (int i = 0; i < 8; ++i) {
      const std::string f = dir_.File(kind + "/sub/f" + std::to_string(i) + ".bin");
      EXPECT_EQ(unflushedPages(f), std::optional<std::size_t>(0)) << f;
    }
  }
}

TEST_F(ArchiveExtract, RealZipAndTarOfOneTreeExtractAlikeWithOneManifest) {
  stdfs::create_directories(dir_.File("tree/sub/deep"));
  dir_.Write("tree/a.txt", "alpha");
  mustRun("head -c 3000 /dev/urandom > " + dir_.File("tree/sub/b.bin"));
  std::string random = readFile(dir_.File("tree/sub/b.bin"));
  dir_.Write("tree/sub/deep/ünï.txt", "");
  mustRun("cd " + dir_.File("tree") + " && zip -q -r ../t.zip a.txt sub && tar -czf ../t.tgz a.txt sub");

  auto validated = ValidateZIP(dir_.File("t.zip"), kLimits);
  ASSERT_TRUE(validated) << validated.error().Message();
  EXPECT_EQ(validated->Entries, 5);  // two directories, three files
  EXPECT_EQ(validated->ExpandedBytes, 3005u);
  // This call also creates the "zip" directory that the extraction below writes into by path.
  // Without it that extraction would fail because its staging directory does not exist.
  EXPECT_TRUE(stdfs::is_empty(staging("zip")));  // validation wrote nothing

  auto zip = ExtractZIPToStaging(dir_.File("t.zip"), kLimits, dir_.File("zip"));
  ASSERT_TRUE(zip) << zip.error().Message();
  // Compares entries, bytes and digest together: extraction must return the same manifest that
  // validation computed from the directory alone.
  EXPECT_EQ(*zip, *validated);
  EXPECT_EQ(readFile(dir_.File("zip/a.txt")), "alpha");
  EXPECT_EQ(readFile(dir_.File("zip/sub/b.bin")), random);
  EXPECT_TRUE(stdfs::is_regular_file(dir_.File("zip/sub/deep/ünï.txt")));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File("zip/a.txt").c_str(), &st), 0);
  // Files come out as 0600 and directories as 0700. The mask 07777 keeps the setuid, setgid and
  // sticky bits in the comparison, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.File("zip/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto tar = ExtractTarGzToStaging(dir_.File("t.tgz"), kLimits, staging("tar"));
  ASSERT_TRUE(tar) << tar.error().Message();
  EXPECT_EQ(tar->Entries, 5);
  EXPECT_EQ(tar->ExpandedBytes, 3005u);
  EXPECT_EQ(tar->FileManifestSHA256, zip->FileManifestSHA256);

  // The digest is SHA-256 of the sorted "path\nsize\n" lines, as any tool
  // would compute it.
  std::string want = mustRun("printf 'a.txt\\n5\\nsub/b.bin\\n3000\\nsub/deep/ünï.txt\\n0\\n' | sha256sum");
  // sha256sum prints 64 hexadecimal digits followed by a file name, so only the first 64
  // characters are compared.
  EXPECT_EQ(encoding::HexEncode(zip->FileManifestSHA256), want.substr(0, 64));

  auto again = ExtractTarGzToStaging(dir_.File("t.tgz"), kLimits, staging("tar2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tar);
}

// The held forms read the archive through its open descriptor and write
// beneath the held staging: once both are open, their names may go or name
// something else, and the extraction is still the archive's, in the folder
// held, with the manifest the path forms give.
TEST_F(ArchiveExtract, HeldArchiveAndStagingExtractWhateverTheirNamesNameMeanwhile) {
  stdfs::create_directories(dir_.File("tree/sub"));
  dir_.Write("tree/a.txt", "alpha");
  dir_.Write("tree/sub/b.txt", "beta");
  mustRun("cd " + dir_.File("tree") + " && zip -q -r ../h.zip a.txt sub && tar -czf ../h.tgz a.txt sub");
  // Extracted by path while the names still lead to the right places; its digest is the reference
  // for the three held forms below.
  auto want = ExtractTarGzToStaging(dir_.File("h.tgz"), kLimits, staging("want"));
  ASSERT_TRUE(want) << want.error().Message();
  auto folder = fs::Dir::Open(dir_.path().string());
  ASSERT_TRUE(folder) << folder.error().Message();
  for (const std::string kind : {"zip", "tgz", "materialized"}) {
    SCOPED_TRACE(kind);
    const std::string name = kind == "zip" ? "h.zip" : "h.tgz";
    auto archive = folder->OpenFile(fs::RelPath::MustParse(name));
    ASSERT_TRUE(archive) << archive.error().Message();
    // staging() creates the directory by path, and its last component is then opened beneath the
    // held folder. This has to happen before the renames, as the handle is what keeps leading to
    // the original directory.
    auto held = folder->OpenDir(fs::RelPath::MustParse(stdfs::path(staging("held-" + kind)).filename().string()));
    ASSERT_TRUE(held) << held.error().Message();
    // Both names now lead elsewhere: the archive's to nothing, the staging's
    // to another, non-empty folder.
    stdfs::rename(dir_.File(name), dir_.File(name + ".gone"));
    stdfs::rename(dir_.File("held-" + kind), dir_.File("moved-" + kind));
    // The decoy is deliberately not empty. An extraction that looked staging up by path again
    // would fail the emptiness check instead of quietly writing to the wrong place.
    stdfs::create_directories(dir_.File("held-" + kind + "/other"));
    const std::string where = dir_.File("held-" + kind);
    auto got = kind == "zip"   ? ExtractZIPToStaging(*archive, kLimits, *held, where)
               : kind == "tgz" ? ExtractTarGzToStaging(*archive, kLimits, *held, where)
                               : ExtractTarGzMaterializingLinks(*archive, kLimits, *held, where);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->FileManifestSHA256, want->FileManifestSHA256);
    // The files must be in the directory that was held, now called "moved-", and the next check
    // makes sure that nothing was written to the decoy.
    EXPECT_EQ(readFile(dir_.File("moved-" + kind + "/sub/b.txt")), "beta");
    EXPECT_FALSE(stdfs::exists(dir_.File("held-" + kind + "/a.txt")));
    // The "tgz" and "materialized" rounds open the same h.tgz by name, so the name has to be
    // restored before the next round.
    stdfs::rename(dir_.File(name + ".gone"), dir_.File(name));
    // A held staging that is not empty is refused, as the path forms refuse.
    auto again = kind == "zip" ? ExtractZIPToStaging(*archive, kLimits, *held, where)
                               : ExtractTarGzToStaging(*archive, kLimits, *held, where);
    EXPECT_FALSE(again);
  }
}

// Files are written on other threads while the archive is read, in chunks:
// sizes around a chunk's and files in many folders must come out byte for
// byte as the tree that was packed, by zip and by tar alike.
TEST_F(ArchiveExtract, ManyFilesOfChunkSizesExtractExactly) {
  // Three of the sizes sit at 262,144 and one byte to either side of it, and the last is one byte
  // over 1 MiB. Zero and one byte cover files with no data and almost none.
  const std::vector<int> sizes = {0, 1, 4095, 65536, 262143, 262144, 262145, 600000, 1048577};
  std::vector<std::string> files;
  // Each size is used three times, at i, i + 9 and i + 18. As the folder is i % 4, those three
  // copies land in three different folders.
  for (std::size_t i = 0; i < 3 * sizes.size(); ++i) {
    const std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    stdfs::create_directories(dir_.File("tree/d" + std::to_string(i % 4)));
    mustRun("head -c " + std::to_string(sizes[i % sizes.size()]) + " /dev/urandom > " + dir_.File("tree/" + rel));
    files.push_back(rel);
  }
  mustRun("cd " + dir_.File("tree") + " && zip -q -r ../m.zip d0 d1 d2 d3 && tar -czf ../m.tgz d0 d1 d2 d3");
  // The 27 files add up to 7,513,923 bytes, well over kLimits, so this test allows 64 MiB.
  const ArchiveLimits limits{.MaximumEntries = 0, .MaximumExpandedBytes = 1 << 26};
  auto zip = ExtractZIPToStaging(dir_.File("m.zip"), limits, staging("zip"));
  ASSERT_TRUE(zip) << zip.error().Message();
  auto tar = ExtractTarGzToStaging(dir_.File("m.tgz"), limits, staging("tar"));
  ASSERT_TRUE(tar) << tar.error().Message();
  // The digest covers only paths and sizes, so it would not notice wrong bytes in a file of the
  // right length. The two diff runs below compare the contents.
  EXPECT_EQ(tar->FileManifestSHA256, zip->FileManifestSHA256);
  mustRun("diff -r " + dir_.File("tree") + " " + dir_.File("zip"));
  mustRun("diff -r " + dir_.File("tree") + " " + dir_.File("tar"));
}

// The files of a ZIP are inflated and written by several threads, the large
// ones first, each through a reader of its own: the tree is the packed one
// whatever the number of threads, for an archive of `zip` and for one whose
// large entries are deflate streams joined from pieces (as a backup's are),
// with many small files, empty ones and folders.
TEST_F(ArchiveExtract, ZipExtractsOnSeveralThreadsAsOnOne) {
  // big/noise hardly compresses while big/text does, so the large entries cover both kinds of
  // deflate data. The 601 small files have sizes from 0 to 11,100 bytes.
  mustRun("mkdir -p " + dir_.File("tree/big") + " " + dir_.File("tree/small/deep/er") + " " +
          dir_.File("tree/empty-dir") + " && cd " + dir_.File("tree") +
          " && head -c 6000000 /dev/urandom > big/noise && seq 1000000 9999999 | head -c 9000000 > big/text"
          " && : > small/empty && for i in $(seq 1 300); do head -c $((i * 37)) big/text > small/f$i;"
          " head -c $((i * 11)) big/noise > small/deep/er/g$i; done");
  mustRun("cd " + dir_.File("tree") + " && zip -q -r ../peer.zip big small empty-dir");
  auto bytes = [&](const std::string& rel) {
    std::ifstream in(dir_.File("tree/" + rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    auto zip = archive::ZipWriter::CreateFile(dir_.File("pieces.zip"));
    ASSERT_TRUE(zip);
    // The block ends the lifetime of both writers before the archive is read back. An Error that
    // converts to true means failure, hence ASSERT_FALSE on each step.
    archive::ParallelZipWriter pieces(*zip, {.threads = 3});
    for (const char* rel : {"big/noise", "big/text", "small/empty"}) {
      ASSERT_FALSE(pieces.BeginFile({.name = rel}));
      ASSERT_FALSE(pieces.Write(bytes(rel)));
    }
    for (int i = 1; i <= 300; ++i) {
      for (const std::string& rel : {"small/f" + std::to_string(i), "small/deep/er/g" + std::to_string(i)}) {
        ASSERT_FALSE(pieces.BeginFile({.name = rel}));
        ASSERT_FALSE(pieces.Write(bytes(rel)));
      }
    }
    // The parallel writer is flushed before the ZipWriter beneath it is used directly again, for
    // the folder entry and the closing directory.
    ASSERT_FALSE(pieces.Flush());
    ASSERT_FALSE(zip->AddDirectory("empty-dir"));
    ASSERT_FALSE(zip->Finish());
  }
  const ArchiveLimits limits{.MaximumEntries = 0, .MaximumExpandedBytes = 1 << 26};
  std::optional<ArchiveManifest> first;
  for (const char* threads : {"1", "6"}) {
    for (const std::string& archive : {std::string("peer.zip"), std::string("pieces.zip")}) {
      SCOPED_TRACE(archive + " on " + threads);
      setenv("QUILLBROOK_ARCHIVE_THREADS", threads, 1);
      const std::string out = std::string("out-") + threads + "-" + archive;
      auto m = ExtractZIPToStaging(dir_.File(archive), limits, staging(out));
      // Cleared before the assertion, because a failing ASSERT returns from the test at once and
      // would leave the thread count set for later tests in the same process.
      unsetenv("QUILLBROOK_ARCHIVE_THREADS");
      ASSERT_TRUE(m) << m.error().Message();
      if (archive == "peer.zip") {
        mustRun("diff -r " + dir_.File("tree") + " " + dir_.File(out));
      } else {
        mustRun("diff -r --exclude=empty-dir " + dir_.File("tree") + " " + dir_.File(out));
      }
      // The first round, peer.zip on one thread, becomes the reference for the other three.
      // Entries is not compared because a ZIP counts its directory records: zip -r writes 603
      // files and 5 folders, or 608 entries, while pieces.zip has 603 files and one folder, or
      // 604.
      if (!first) first = *m;
      EXPECT_EQ(m->FileManifestSHA256, first->FileManifestSHA256);
      EXPECT_EQ(m->ExpandedBytes, first->ExpandedBytes);
    }
  }
}

// A file that cannot be written (here past the process's file size limit,
// where write fails with EFBIG) fails the extraction even though its bytes
// were handed to another thread, and is not left behind.
TEST_F(ArchiveExtract, AFileThatCannotBeWrittenFailsTheExtractionAndIsRemoved) {
  mustRun("mkdir -p " + dir_.File("tree/sub") + " && head -c 1000 /dev/urandom > " + dir_.File("tree/sub/small") +
          " && head -c 900000 /dev/urandom > " + dir_.File("tree/sub/large"));
  // The archives are packed before the limit is lowered. Child processes inherit it, and 900,000
  // random bytes would not compress to below 500,000, so zip and tar would fail themselves.
  mustRun("cd " + dir_.File("tree") + " && zip -q -r ../w.zip sub && tar -czf ../w.tgz sub");
  const ArchiveLimits limits{.MaximumEntries = 0, .MaximumExpandedBytes = 1 << 26};
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write crosses the limit. Ignoring it lets write
  // return EFBIG, the error the extraction has to pass on.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  // 500,000 lies between the two files, so the 1,000-byte one can be written and the 900,000-byte
  // one cannot. Only the soft limit is lowered, as an unprivileged process could not raise a hard
  // limit again.
  limited.rlim_cur = 500000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto zip = ExtractZIPToStaging(dir_.File("w.zip"), limits, staging("zip"));
  auto tar = ExtractTarGzToStaging(dir_.File("w.tgz"), limits, staging("tar"));
  // Limit and signal handler are restored before the results are examined, so later tests and the
  // reporting of failures run under normal conditions.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, previous);
  expectFailure(zip, kUnsafeArchive, "extract_zip_entry");
  expectFailure(tar, kUnsafeArchive, "extract_tar_entry");
  for (const std::string kind : {"zip", "tar"}) {
    EXPECT_FALSE(stdfs::exists(dir_.File(kind + "/sub/large"))) << kind;
  }
}

TEST_F(ArchiveExtract, ZipNamesThatAreNotPortableOrClimbOutAreRefused) {
  const char* bad[] = {"../x",   "/x",      "C:/x",     "a\\b",  "a//b",  "./a",  "a/./b", "a/../b", "CON.txt",
                       "lpt1",   "sub/Aux", "trail.",   "sp ",   "q?.txt", "c:d",  "a/b..", "tab\tname"};
  int i = 0;
  for (const char* name : bad) {
    // Each name gets an archive of its own, so a refusal can only come from that name and one bad
    // name cannot hide another that is accepted.
    std::string zip = build("bad" + std::to_string(i++) + ".zip", "zip", {std::string("f|") + name + "|x"});
    expectFailure(ValidateZIP(zip, kLimits), kUnsafeArchive, "validate_zip_entry_path", name);
  }
  // Near misses that must pass: COM0 and lpt10 fall outside the reserved device numbers 1 to 9,
  // and the full-width letters are not the ASCII name CON. The directory counts, which makes four
  // entries.
  std::string ok = build("ok.zip", "zip", {"d|dir/", "f|dir/COM0.txt|x", "f|lpt10|y", "f|ｃｏｎ.txt|z"});
  auto m = ValidateZIP(ok, kLimits);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Entries, 4);
}

TEST_F(ArchiveExtract, ZipRefusesCaseDuplicatesLinksAndOverLimits) {
  // Paths that differ only in case would be the same file on Windows, so they count as duplicates,
  // for files here and for directories below.
  expectFailure(ValidateZIP(build("dup.zip", "zip", {"f|Save/a.txt|1", "f|save/A.TXT|2"}), kLimits), kUnsafeArchive,
                "reject_duplicate_zip_entry");
  expectFailure(ValidateZIP(build("dupdir.zip", "zip", {"d|Save/", "d|save/"}), kLimits), kUnsafeArchive,
                "reject_duplicate_zip_entry");

  dir_.Write("l/target.txt", "t");
  // The -y option stores the link itself; without it zip would pack a copy of the target and there
  // would be no link to refuse.
  mustRun("cd " + dir_.File("l") + " && ln -s target.txt link && zip -q -y ../link.zip target.txt link");
  expectFailure(ValidateZIP(dir_.File("link.zip"), kLimits), kUnsafeArchive, "validate_zip_entry_type");

  std::string three = build("three.zip", "zip", {"f|a|1", "f|b|2", "f|c|3"});
  expectFailure(ValidateZIP(three, {.MaximumEntries = 2, .MaximumExpandedBytes = 100}), kUnsafeArchive,
                "count_zip_entries");
  // The limits are inclusive: three entries pass a limit of 3, and three files of one byte each
  // pass a byte limit of 3 but not one of 2.
  EXPECT_TRUE(ValidateZIP(three, {.MaximumEntries = 3, .MaximumExpandedBytes = 100}));
  EXPECT_TRUE(ValidateZIP(three, {.MaximumEntries = 0, .MaximumExpandedBytes = 3}));
  expectFailure(ValidateZIP(three, {.MaximumEntries = 0, .MaximumExpandedBytes = 2}), kUnsafeArchive,
                "limit_zip_expanded_size");
  // An entry limit that is out of range is refused rather than clamped. Zero is the one special
  // value, and it has no counterpart for bytes: a byte limit of 0 is an error, not "unlimited".
  expectFailure(ValidateZIP(three, {.MaximumEntries = 100'001, .MaximumExpandedBytes = 100}), kUnsafeArchive,
                "validate_zip_limits");
  expectFailure(ValidateZIP(three, {.MaximumEntries = -1, .MaximumExpandedBytes = 100}), kUnsafeArchive,
                "validate_zip_limits");
  expectFailure(ValidateZIP(three, {.MaximumEntries = 0, .MaximumExpandedBytes = 0}), kUnsafeArchive,
                "validate_zip");
  dir_.Write("empty.zip", "");
  // An empty file and an empty path are turned down by the input check, while the junk file below
  // gets as far as being opened as a ZIP. The operation names keep the two stages apart.
  expectFailure(ValidateZIP(dir_.File("empty.zip"), kLimits), kUnsafeArchive, "validate_zip");
  expectFailure(ValidateZIP("", kLimits), kUnsafeArchive, "validate_zip");
  dir_.Write("junk.zip", "not a zip at all");
  expectFailure(ValidateZIP(dir_.File("junk.zip"), kLimits), kUnsafeArchive, "open_zip");
}

TEST_F(ArchiveExtract, ZipCompressionRatioIsCheckedFromTheDirectory) {
  // zlib at level 9 packs 1,200 and 1,201 zero bytes into 12 bytes each: one
  // exactly at the ratio of 100, one just above it.
  std::string script = R"PY(
import sys, zipfile
out, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr("f.bin", b"\0" * n)
    z.writestr("empty", b"")
info = zipfile.ZipFile(out).getinfo("f.bin")
assert info.compress_size == 12, info.compress_size
)PY";
  std::string path = dir_.Write("ratio.py", script).string();
  // With 12 stored bytes the allowance is 12 * 100 = 1,200, so 1,200 passes and 1,201 fails. A
  // truncating division would give 1201 / 12 = 100 and let the second one through. The script
  // asserts the size of 12, so a zlib that packs differently shows up as a failed command instead
  // of silently moving the boundary.
  mustRun("python3 " + path + " " + dir_.File("r1200.zip") + " 1200");
  mustRun("python3 " + path + " " + dir_.File("r1201.zip") + " 1201");
  auto ok = ValidateZIP(dir_.File("r1200.zip"), kLimits);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ExpandedBytes, 1200u);
  expectFailure(ValidateZIP(dir_.File("r1201.zip"), kLimits), kUnsafeArchive, "limit_zip_compression_ratio");
}

TEST_F(ArchiveExtract, ZipEntryLongerThanDeclaredLeavesNoFile) {
  std::string zip = build("long.zip", "zip", {"f|ok.txt|fine", "f|long.txt|eleven byte"});
  std::string script = R"PY(
import struct, sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
# the second entry's local header and central record both claim 10 bytes
lh = b.find(b"PK\x03\x04", 1)
struct.pack_into("<I", b, lh + 22, 10)
cd = b.find(b"PK\x01\x02")
cd = b.find(b"PK\x01\x02", cd + 1)
struct.pack_into("<I", b, cd + 24, 10)
open(p, "wb").write(b)
)PY";
  mustRun("python3 " + dir_.Write("patch_long.py", script).string() + " " + zip);
  auto m = ValidateZIP(zip, kLimits);
  ASSERT_TRUE(m) << m.error().Message();
  // 4 bytes for "fine" plus the claimed 10. Validation only consults the central directory, so it
  // cannot see that the second entry really inflates to 11 bytes; extraction has to detect that.
  EXPECT_EQ(m->ExpandedBytes, 14u);
  expectFailure(ExtractZIPToStaging(zip, kLimits, staging()), kUnsafeArchive, "verify_zip_entry_length");
  // The entry completed before the failure stays, while the one that failed is removed, so no file
  // with cut or wrong contents is left under its final name.
  EXPECT_TRUE(stdfs::exists(dir_.File("stage/ok.txt")));
  EXPECT_FALSE(stdfs::exists(dir_.File("stage/long.txt")));
}

TEST_F(ArchiveExtract, StagingMustBeCanonicalExistingAndEmpty) {
  std::string zip = build("s.zip", "zip", {"f|a.txt|a"});
  std::string tgz = build("s.tgz", "tgz", {"f|a.txt|a"});
  std::string full = staging("full");
  dir_.Write("full/old", "left over");
  expectFailure(ExtractZIPToStaging(zip, kLimits, full), kUnsafeManagedPath, "verify_empty_zip_staging");
  expectFailure(ExtractTarGzToStaging(tgz, kLimits, full), kUnsafeManagedPath, "verify_empty_targz_staging");
  EXPECT_FALSE(stdfs::exists(dir_.File("full/a.txt")));

  // The path is refused for how it is written, before the disk is consulted: "stage" does not even
  // exist in this test, yet the operation is the validate step and not the inspect step that
  // reports a missing directory.
  expectFailure(ExtractZIPToStaging(zip, kLimits, dir_.File("stage/../stage")), kUnsafeManagedPath,
                "validate_zip_staging");
  expectFailure(ExtractZIPToStaging(zip, kLimits, "relative"), kUnsafeManagedPath, "validate_zip_staging");
  expectFailure(ExtractZIPToStaging(zip, kLimits, dir_.File("missing")), kUnsafeManagedPath, "inspect_zip_staging");
  // The link leads to a real, empty directory, so the refusal can only be due to the link itself.
  // Staging must be a directory under its own name.
  stdfs::create_directory_symlink(staging("real"), dir_.File("linked"));
  expectFailure(ExtractTarGzToStaging(tgz, kLimits, dir_.File("linked")), kUnsafeManagedPath,
                "inspect_targz_staging");
  expectFailure(ExtractTarGzToStaging(tgz, kLimits, dir_.File("s.tgz")), kUnsafeManagedPath,
                "inspect_targz_staging");
}

TEST_F(ArchiveExtract, TarNamesAndTypesAreChecked) {
  expectFailure(ExtractTarGzToStaging(build("root.tgz", "tgz", {"d|./", "d|./a/", "f|a/b|x"}), kLimits, staging("1")),
                kUnsafeArchive, "reject_tar_root_entry");
  // A leading "./" is dropped from names, so this yields a and a/b. The bare "./" above has
  // nothing left after that and is refused.
  auto m = ExtractTarGzToStaging(build("noroot.tgz", "tgz", {"d|./a/", "f|a/b|x"}), kLimits, staging("2"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Entries, 2);
  EXPECT_EQ(readFile(dir_.File("2/a/b")), "x");

  struct Case {
    std::string item;
    std::string op;
  } cases[] = {
      {"f|/etc/x|x", "reject_tar_absolute"},  {"f|a\\b|x", "reject_tar_backslash"},
      {"f|../x|x", "reject_tar_segment"},     {"f|a/../../x|x", "reject_tar_segment"},
      {"f|nul.txt|x", "reject_tar_segment"},
      {"h|b|a", "reject_tar_entry_type"},     {"l|b|a", "reject_tar_entry_type"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A valid file named "a" comes first, which gives the hard link and the symbolic link an
    // existing target. They are refused for their type, not for a missing target.
    std::string tgz = build("n" + std::to_string(i) + ".tgz", "tgz", {"f|a|x", c.item});
    expectFailure(ExtractTarGzToStaging(tgz, kLimits, staging("n" + std::to_string(i))), kUnsafeArchive, c.op,
                  c.item);
    ++i;
  }
  expectFailure(ExtractTarGzToStaging(build("empty.tgz", "tgz", {}), kLimits, staging("e")), kUnsafeArchive,
                "empty_tar_archive");
  dir_.Write("junk.tgz", "not gzip");
  auto junk = ExtractTarGzToStaging(dir_.File("junk.tgz"), kLimits, staging("j"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(As<Failure>(junk.error())->Code, kUnsafeArchive);
}

TEST_F(ArchiveExtract, TarLimitsHoldBeforeDataIsWritten) {
  std::string three = build("three.tgz", "tgz", {"f|a|1", "d|d", "f|d/c|3"});
  expectFailure(ExtractTarGzToStaging(three, {.MaximumEntries = 2, .MaximumExpandedBytes = 100}, staging("1")),
                kUnsafeArchive, "count_tar_entries");
  EXPECT_TRUE(ExtractTarGzToStaging(three, {.MaximumEntries = 3, .MaximumExpandedBytes = 100}, staging("2")));
  expectFailure(ExtractTarGzToStaging(three, {.MaximumEntries = 100'001, .MaximumExpandedBytes = 100}, staging("3")),
                kUnsafeArchive, "validate_targz_limits");
  expectFailure(ExtractTarGzToStaging(three, {.MaximumEntries = 0, .MaximumExpandedBytes = 0}, staging("4")),
                kUnsafeArchive, "validate_targz_input");

  std::string big = build("big.tgz", "tgz", {"f|small|12345", "f|big|" + std::string(100, 'x')});
  // 5 + 100 = 105 bytes against a limit of 104. The first file fits and stays; the second goes
  // over the budget by its declared size, so it is never created.
  expectFailure(ExtractTarGzToStaging(big, {.MaximumEntries = 0, .MaximumExpandedBytes = 104}, staging("5")),
                kUnsafeArchive, "tar_expansion_budget");
  EXPECT_TRUE(stdfs::exists(dir_.File("5/small")));
  EXPECT_FALSE(stdfs::exists(dir_.File("5/big")));

  // A second entry with a name already taken is never written over.
  expectFailure(ExtractTarGzToStaging(build("twice.tgz", "tgz", {"f|a|1", "f|A|2", "f|a|3"}), kLimits, staging("6")),
                kUnsafeManagedPath, "create_tar_file");
  // The clash is reported as kUnsafeManagedPath because it is met in the staging tree when the
  // file is created; reading the file back shows that its first contents survived.
  EXPECT_EQ(readFile(dir_.File("6/a")), "1");
}

TEST_F(ArchiveExtract, TarLinksAreRefusedOrMaterialisedInsideTheArchive) {
  std::string sibling = build("sib.tgz", "tgz", {"d|data", "f|data/x.txt|xx", "d|data/in", "f|data/in/y|yyy", "d|sub",
                                                  "l|sub/link|../data", "l|top|data/x.txt"});
  expectFailure(ExtractTarGzToStaging(sibling, kLimits, staging("plain")), kUnsafeArchive, "reject_tar_entry_type");

  auto m = ExtractTarGzMaterializingLinks(sibling, kLimits, staging("mat"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(readFile(dir_.File("mat/sub/link/in/y")), "yyy");
  EXPECT_EQ(readFile(dir_.File("mat/top")), "xx");
  EXPECT_FALSE(stdfs::is_symlink(dir_.File("mat/sub/link")));
  EXPECT_FALSE(stdfs::is_symlink(dir_.File("mat/top")));
  // Each element counts once: data, data/x.txt, data/in, data/in/y and sub
  // from the archive; sub/link, its in, in/y and x.txt; top.
  EXPECT_EQ(m->Entries, 10);
  EXPECT_EQ(m->ExpandedBytes, 2u + 3u + 3u + 2u + 2u);

  // The digest describes the tree as written, copies included.
  std::string tree = dir_.File("mat");
  // Rebuilds the manifest lines from the tree on disk with shell tools. LC_ALL=C makes sort
  // compare bytes, so the order does not depend on the machine's locale.
  std::string want = mustRun("cd " + tree +
                             " && find . -type f | sed 's|^./||' | LC_ALL=C sort | while read f; do "
                             "printf '%s\\n%s\\n' \"$f\" $(stat -c %s \"$f\"); done | sha256sum");
  EXPECT_EQ(encoding::HexEncode(m->FileManifestSHA256), want.substr(0, 64));

  struct Case {
    std::vector<std::string> items;
    std::string op;
  } cases[] = {
      {{"d|a", "l|a/up|../../etc"}, "reject_tar_link_target"},
      {{"d|a", "l|a/self|.."}, "reject_tar_link_target"},
      {{"d|a", "l|a/abs|/etc/passwd"}, "reject_tar_link_target"},
      {{"d|a", "l|a/l|../nowhere"}, "tar_link_target_missing"},
      {{"d|a", "d|a/b", "l|a/b/loop|.."}, "tar_link_cycle"},
  };
  int i = 0;
  // Besides targets above the root and absolute ones, the root itself is refused: a/self with ".."
  // resolves to it. a/b/loop resolves to a, which contains the link, so copying it would never
  // end.
  for (const Case& c : cases) {
    std::string name = "c" + std::to_string(i++);
    expectFailure(ExtractTarGzMaterializingLinks(build(name + ".tgz", "tgz", c.items), kLimits, staging(name)),
                  kUnsafeArchive, c.op, c.op);
  }

  // Links are handled in archive order, so a chain written last-to-first
  // resolves one link per pass.
  auto chain = [&](int n) {
    std::vector<std::string> items;
    for (int k = 0; k < n; ++k) {
      // For n = 3 this gives l0 to l1, l1 to l2 and l2 to file. Only l2 can be copied in the first
      // pass, then l1, then l0. The chain of nine below needs more passes than are made and is
      // refused.
      items.push_back("l|l" + std::to_string(k) + "|" + (k + 1 < n ? "l" + std::to_string(k + 1) : "file"));
    }
    items.push_back("f|file|end");
    return items;
  };
  auto three = ExtractTarGzMaterializingLinks(build("chain3.tgz", "tgz", chain(3)), kLimits, staging("ch3"));
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(readFile(dir_.File("ch3/l0")), "end");
  EXPECT_EQ(three->Entries, 4);
  expectFailure(ExtractTarGzMaterializingLinks(build("chain9.tgz", "tgz", chain(9)), kLimits, staging("ch9")),
                kUnsafeArchive, "tar_link_chain_or_cycle");
}

TEST_F(ArchiveExtract, MaterialisedLinksStayInsideTheBudget) {
  std::string tgz = build("budget.tgz", "tgz", {"d|d", "f|d/a|" + std::string(60, 'a'), "l|copy|d"});
  // The archive itself holds 60 bytes, and the copy of d adds another 60, so 120 exceeds the limit
  // of 100 only once the link is materialised.
  expectFailure(ExtractTarGzMaterializingLinks(tgz, {.MaximumEntries = 0, .MaximumExpandedBytes = 100}, staging("1")),
                kUnsafeArchive, "tar_link_budget");
  // The three headers fit a limit of 3 while reading. The copy then turns the one link into two
  // elements, copy and copy/a, which makes four.
  expectFailure(ExtractTarGzMaterializingLinks(tgz, {.MaximumEntries = 3, .MaximumExpandedBytes = 1000}, staging("2")),
                kUnsafeArchive, "tar_link_entry_budget");
  auto m = ExtractTarGzMaterializingLinks(tgz, {.MaximumEntries = 4, .MaximumExpandedBytes = 120}, staging("3"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ExpandedBytes, 120u);
  EXPECT_EQ(m->Entries, 4);
}

TEST_F(ArchiveExtract, DirectoryLinkOfAPackedToolCountsItsBytesOnce) {
  // A tool archive as GNU tar packs it: the tree and a directory link to it.
  std::string src = dir_.File("tool");
  mustRun("mkdir -p " + src + "/jdk/lib && printf 1234567890 > " + src + "/jdk/lib/a && printf 12345 > " + src +
          "/jdk/b && ln -s jdk " + src + "/current && tar -C " + src + " -czf " + dir_.File("tool.tgz") +
          " jdk current");
  // 15 bytes in the tree and 15 in its copy: 30 fits a limit of exactly 30.
  auto m = ExtractTarGzMaterializingLinks(dir_.File("tool.tgz"), {.MaximumEntries = 0, .MaximumExpandedBytes = 30},
                                          staging("exact"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ExpandedBytes, 30u);
  // jdk, jdk/lib, jdk/lib/a and jdk/b, and the same four again under current.
  EXPECT_EQ(m->Entries, 8);
  EXPECT_EQ(readFile(dir_.File("exact/current/lib/a")), "1234567890");
  expectFailure(ExtractTarGzMaterializingLinks(dir_.File("tool.tgz"), {.MaximumEntries = 0, .MaximumExpandedBytes = 29},
                                               staging("short")),
                kUnsafeArchive, "tar_link_budget");
}

TEST_F(ArchiveExtract, TarLinkHeadersCountAgainstTheEntryLimitWhileReading) {
  // Four headers against a limit of three: the fourth, a link, is refused
  // while the headers are read, before any link is materialised.
  std::string tgz = build("links.tgz", "tgz", {"f|t|x", "l|a|t", "l|b|t", "l|c|t"});
  expectFailure(ExtractTarGzMaterializingLinks(tgz, {.MaximumEntries = 3, .MaximumExpandedBytes = 100}, staging("1")),
                kUnsafeArchive, "count_tar_entries");
  auto m = ExtractTarGzMaterializingLinks(tgz, {.MaximumEntries = 4, .MaximumExpandedBytes = 100}, staging("2"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Entries, 4);
}

TEST_F(ArchiveExtract, ManifestDigestFailsOnATreeItCannotRead) {
  std::string tree = staging("tree");
  dir_.Write("tree/a", "1");
  auto opened = fs::Dir::Open(tree);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto digest = stagingManifestDigest(*opened);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(encoding::HexEncode(*digest),
            mustRun("printf 'a\\n1\\n' | sha256sum").substr(0, 64));

  // A handle that cannot be listed gives an error, not the digest of an
  // empty tree.
  int fd = ::open(dir_.File("tree/a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::Dir unreadable = fs::Dir::FromFd(fd, "tree/a");
  expectFailure(stagingManifestDigest(unreadable), kUnsafeManagedPath, "digest_tar_manifest");
}

}  // namespace
}  // namespace qb::gamehost::runtime
