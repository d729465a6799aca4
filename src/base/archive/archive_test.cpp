/*
 * Exercises the archive reader, the zip writer with its parallel front end, the deflate meter and
 * the name checks, using outside tools (zip, gzip, tar, bsdtar, unzip, Python) as the second
 * opinion. A typical test fills a TempDir, has a shell command or Python script build an archive
 * there, then reads it through readPath and readAll and looks entries up with byName. Writers are
 * driven the other way: entries go into a file or a sink, and the finished bytes are handed to
 * unzip, Python or the reader. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around a write or a seek asserts success, while a Result converts to true when it holds a value.
 * An archive is complete after Finish, and a parallel writer has to be flushed before the writer
 * beneath it is finished.
 */
#include "base/archive/archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/time/clock.h"

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::archive {
namespace {

using qb::test::RunCommand;
using qb::test::TempDir;

// The fatal assertion leaves this helper, not the test that called it. After a failed command the
// test is marked failed but runs on, so later failures in the same test may just follow from the
// absent output.
void mustRun(const std::string& cmd) {
  auto [rc, out] = RunCommand(cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

// Runs a Python script with the given arguments.
void python(const TempDir& dir, std::string_view script, const std::string& args = "") {
  // Each call in one directory writes the same script.py, which works because the script has
  // finished before the next call replaces it. The arguments are pasted into a shell command
  // unquoted: one string can carry several arguments separated by spaces, but a path containing a
  // space would be split.
  auto path = dir.Write("script.py", script);
  mustRun("python3 " + path.string() + " " + args);
}

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string rather than a failure, so a caller that needs content has to check for it.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns copies of what the walk met, so a Seen stays usable after the reader that produced it is
// gone.
struct Seen {
  Entry entry;
  std::string data;
};

// Reads every entry and its data; the first failure ends the walk.
Result<std::vector<Seen>> readAll(Reader& r) {
  std::vector<Seen> out;
  for (;;) {
    // QB_TRY leaves the function with the error if Next failed. What remains is an optional whose
    // empty state means the end of the archive, so the end and a failure cannot be mixed up.
    auto e = QB_TRY(r.Next());
    if (!e) return out;
    Seen s{*e, {}};
    // The bound of 1 GiB lies far above the largest entry made here (20 MiB), so a refusal seen by
    // a test comes from its Limits or from a check of the data, not from this argument.
    s.data = QB_TRY(r.ReadAll(1 << 30));
    out.push_back(std::move(s));
  }
}

// Joins opening and walking into one Result, so a test using it sees that an archive was refused
// but not at which step. Tests that care about the step call Reader::OpenFile or OpenMemory
// themselves.
Result<std::vector<Seen>> readPath(const std::filesystem::path& p, Format f, Limits l = {}) {
  auto r = QB_TRY(Reader::OpenFile(p, f, std::move(l)));
  return readAll(r);
}

// With a repeated name the later entry replaces the earlier, so the map's size equals the entry
// count only when names are distinct. Tests index the map with [], which inserts a blank Seen for
// an absent name; that is why they check the size before looking anything up.
std::map<std::string, Seen> byName(const std::vector<Seen>& v) {
  std::map<std::string, Seen> m;
  for (const auto& s : v) m[s.entry.name] = s;
  return m;
}

// A small tree with a file, a nested file, an executable, a symlink and a
// hardlink, made once per test in <dir>/tree.
void makeTree(const TempDir& dir) {
  dir.Write("tree/a.txt", "hello archive\n");
  dir.Write("tree/sub/b.bin", std::string(100000, 'b'));
  dir.Write("tree/run.sh", "#!/bin/sh\n");
  dir.Write("tree/ünï.txt", "utf-8 name");
  // The modes are set explicitly so that the umask of the machine has no say in them. The hard
  // link gives sub/b.bin and hard one inode, which is what lets tar record one of them as a link
  // to the other.
  mustRun("cd " + dir.File("tree") + " && chmod 0755 run.sh && chmod 0640 a.txt"
          " && ln -s a.txt link && ln sub/b.bin hard");
}

TEST(ArchiveReader, ZipFromInfoZipFromFileAndMemory) {
  TempDir dir;
  makeTree(dir);
  // With -y zip stores the symlink itself; without it the link would be followed and arrive as a
  // second copy of a.txt.
  mustRun("cd " + dir.File("tree") + " && zip -q -r -y ../t.zip a.txt sub run.sh link ünï.txt");
  auto zip_bytes = readFile(dir.path() / "t.zip");

  auto from_file = readPath(dir.path() / "t.zip", Format::kZip);
  ASSERT_TRUE(from_file) << from_file.error().Message();
  auto mem_reader = Reader::OpenMemory(zip_bytes, Format::kZip);
  ASSERT_TRUE(mem_reader);
  auto from_memory = readAll(*mem_reader);
  ASSERT_TRUE(from_memory) << from_memory.error().Message();

  for (const auto& got : {*from_file, *from_memory}) {
    auto m = byName(got);
    // Five names were given, but -r on sub also stores the directory as an entry of its own:
    // a.txt, sub/, sub/b.bin, run.sh, link and ünï.txt make six.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m["ünï.txt"].data, "utf-8 name");
    EXPECT_EQ(m["a.txt"].entry.type, EntryType::kFile);
    EXPECT_EQ(m["a.txt"].data, "hello archive\n");
    // The mask drops the file type bits and keeps the permissions, here the 0640 that makeTree
    // set.
    EXPECT_EQ(m["a.txt"].entry.mode & 07777, 0640u);
    EXPECT_EQ(m["a.txt"].entry.size, 14u);
    EXPECT_TRUE(m["a.txt"].entry.mtime.has_value());
    EXPECT_EQ(m["sub/"].entry.type, EntryType::kDirectory);
    EXPECT_EQ(m["sub/b.bin"].data, std::string(100000, 'b'));
    // 100,000 equal bytes deflate to well under 1,000, so a reader that reported the expanded size
    // here would be caught.
    EXPECT_LT(m["sub/b.bin"].entry.compressed_size.value(), 1000u);
    EXPECT_EQ(m["run.sh"].entry.mode & 07777, 0755u);
    EXPECT_EQ(m["link"].entry.type, EntryType::kSymlink);
    EXPECT_EQ(m["link"].entry.link_target, "a.txt");
  }
}

TEST(ArchiveReader, TarFromGnuTarAndBsdtar) {
  TempDir dir;
  makeTree(dir);
  struct Case {
    std::string cmd;
    Format format;
  } cases[] = {
      {"tar -cf ../t.tar", Format::kTar},
      {"tar --format=pax -czf ../t.tar", Format::kTarGzip},
      {"bsdtar -cf ../t.tar", Format::kTar},
      {"bsdtar --format=ustar -czf ../t.tar", Format::kTarGzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The order of names matters. tar stores the data with the first name it meets for an inode,
    // so sub/b.bin before hard makes hard the link; the other way round the expectations on both
    // would swap.
    mustRun("cd " + dir.File("tree") + " && rm -f ../t.tar && " + c.cmd +
            " a.txt sub/b.bin run.sh link hard ünï.txt");
    auto got = readPath(dir.path() / "t.tar", c.format);
    ASSERT_TRUE(got) << got.error().Message();
    auto m = byName(*got);
    // Each of the six names gives one entry. The directory sub is not named itself, so unlike in
    // the zip test there is no entry for it.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m["ünï.txt"].data, "utf-8 name");
    EXPECT_EQ(m["a.txt"].data, "hello archive\n");
    EXPECT_EQ(m["a.txt"].entry.mode & 07777, 0640u);
    EXPECT_EQ(m["sub/b.bin"].data.size(), 100000u);
    EXPECT_EQ(m["run.sh"].entry.mode & 07777, 0755u);
    EXPECT_EQ(m["link"].entry.type, EntryType::kSymlink);
    EXPECT_EQ(m["link"].entry.link_target, "a.txt");
    EXPECT_EQ(m["hard"].entry.type, EntryType::kHardlink);
    EXPECT_EQ(m["hard"].entry.link_target, "sub/b.bin");
  }
}

TEST(ArchiveReader, FormatsAreNotConfused) {
  TempDir dir;
  makeTree(dir);
  mustRun("cd " + dir.File("tree") +
          " && zip -q ../t.zip a.txt && tar -czf ../t.tgz a.txt && tar -cf ../t.tar a.txt");
  // The caller states the format and the reader must hold the bytes to it, not guess another. Each
  // line pairs a valid file with a wrong format, down to a gzipped tar opened as a plain tar and a
  // text file opened as gzip.
  EXPECT_TRUE(Is(readPath(dir.path() / "t.tar", Format::kTarGzip).error(), ErrMalformed));
  EXPECT_TRUE(Is(readPath(dir.path() / "t.zip", Format::kTar).error(), ErrMalformed));
  EXPECT_TRUE(Is(readPath(dir.path() / "t.tgz", Format::kZip).error(), ErrMalformed));
  EXPECT_TRUE(Is(readPath(dir.path() / "t.tgz", Format::kTar).error(), ErrMalformed));
  EXPECT_TRUE(Is(readPath(dir.path() / "tree/a.txt", Format::kGzip).error(), ErrMalformed));
  // Pins only that an absent file is refused, not which error it gives.
  EXPECT_FALSE(readPath(dir.path() / "missing.zip", Format::kZip));
}

TEST(ArchiveReader, GzipStream) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 5000; i++) data += "line " + std::to_string(i) + "\n";
  dir.Write("log.txt", data);
  mustRun("gzip -c " + dir.File("log.txt") + " > " + dir.File("log.gz"));
  auto got = readPath(dir.path() / "log.gz", Format::kGzip);
  ASSERT_TRUE(got) << got.error().Message();
  // A gzip file has no directory, so the whole stream is presented as a single entry.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].data, data);

  // A gzip stream's size is not declared, so only the bytes produced count.
  auto limited = readPath(dir.path() / "log.gz", Format::kGzip, {.max_entry_size = 1000});
  // The log is 48,890 bytes: ten lines of 7 bytes, 90 of 8, 900 of 9 and 4,000 of 10. The cap of
  // 1,000 is therefore passed early in the stream, and the walk must end with an error instead of
  // handing back a shortened entry.
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrEntryTooLarge));
}

// Gzip members made by hand (RFC 1952) around zlib's raw deflate, each case
// a file: what a writer may put in a header, and the damage a reader must
// refuse.
constexpr std::string_view kGzipCases = R"(
import struct, sys, zlib
out = sys.argv[1]
data = b"".join(b"line %d of the log\n" % i for i in range(3000))
def member(payload, flags=0, name=b"", extra=b"", comment=b"", hcrc=None, method=8, crc=None, size=None):
    h = b"\x1f\x8b" + bytes([method, flags]) + struct.pack("<I", 1700000000) + b"\x00\x03"
    if flags & 4: h += struct.pack("<H", len(extra)) + extra
    if flags & 8: h += name + b"\x00"
    if flags & 16: h += comment + b"\x00"
    if flags & 2: h += struct.pack("<H", (zlib.crc32(h) & 0xffff) if hcrc is None else hcrc)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(payload) + c.flush()
    check = zlib.crc32(payload) if crc is None else crc
    return h + body + struct.pack("<II", check, (len(payload) if size is None else size) & 0xffffffff)
full = 4 | 8 | 16 | 2
cases = {
    "plain": member(data, flags=8, name=b"log.txt"),
    "two_members": member(data[:1000], flags=8, name=b"first.txt") + member(data[1000:], flags=8, name=b"second.txt"),
    "empty_member_first": member(b"", flags=8, name=b"log.txt") + member(data),
    "every_header_field": member(data, flags=full, name=b"log.txt", extra=b"AB\x02\x00xy", comment=b"a comment"),
    "bad_header_crc": member(data, flags=full, name=b"log.txt", hcrc=1),
    "bad_data_crc": member(data, crc=zlib.crc32(data) ^ 1),
    "bad_length": member(data, size=len(data) + 1),
    "bad_method": member(data, method=7),
    "reserved_flag": member(data, flags=0x20),
    "trailing_junk": member(data) + b"junk",
    "trailing_byte": member(data) + b"\x1f",
    "cut_trailer": member(data)[:-3],
    "cut_header": member(data, flags=8, name=b"a-long-name")[:14],
}
for k, v in cases.items():
    open(f"{out}/{k}.gz", "wb").write(v)
open(f"{out}/data.txt", "wb").write(data)
)";

TEST(ArchiveReader, GzipMembersHeadersAndChecks) {
  TempDir dir;
  python(dir, kGzipCases, dir.path().string());
  // The script writes the payload beside the cases, so the expected bytes come from the run that
  // made the members and need not be rebuilt here.
  const std::string data = readFile(dir.path() / "data.txt");
  // One gzip file and what reading it must give; name is compared only when ok is true.
  struct Case {
    std::string file;
    bool ok;
    std::string name;  // the first member's stored name
  };
  // The accepted cases pin that members are joined into one entry and that an empty member does
  // not end the stream. Among the refused, trailing_byte ends in a lone 0x1f, the first byte of a
  // member's magic, which must not pass as padding. cut_header keeps 14 bytes: the ten fixed ones
  // and "a-lo" of the name, so the terminating zero never comes.
  for (const Case& c : std::vector<Case>{
           {"plain", true, "log.txt"},
           {"two_members", true, "first.txt"},
           {"empty_member_first", true, "log.txt"},
           {"every_header_field", true, "log.txt"},
           {"bad_header_crc", false, ""},
           {"bad_data_crc", false, ""},
           {"bad_length", false, ""},
           {"bad_method", false, ""},
           {"reserved_flag", false, ""},
           {"trailing_junk", false, ""},
           {"trailing_byte", false, ""},
           {"cut_trailer", false, ""},
           {"cut_header", false, ""},
       }) {
    SCOPED_TRACE(c.file);
    auto got = readPath(dir.path() / (c.file + ".gz"), Format::kGzip);
    if (!c.ok) {
      ASSERT_FALSE(got);
      // With a bad or cut trailer the payload inflates in full before the damage shows. The walk
      // must still fail, and readAll then returns the error in place of the data already produced.
      EXPECT_TRUE(Is(got.error(), ErrMalformed)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].data, data);
    // For two_members this is "first.txt": the second member adds data but does not rename the
    // entry.
    EXPECT_EQ((*got)[0].entry.name, c.name);
    ASSERT_TRUE((*got)[0].entry.mtime.has_value());
    // The time is the 32-bit field of the member header, which the script sets to this value.
    EXPECT_EQ(*(*got)[0].entry.mtime, Time(std::chrono::seconds(1700000000)));
  }
}

// A tar.gz of a few MiB is inflated on a thread of its own ahead of the tar
// parser: what it hands out, the failures it meets (damage near the end, a
// cut stream) and a reader dropped half way must all behave as inline.
TEST(ArchiveReader, LargeTarGzInflatedAheadReadsAndFailsAsInline) {
  TempDir dir;
  python(dir, R"(
import io, os, random, sys, tarfile
r = random.Random(7)
with tarfile.open(sys.argv[1] + "/big.tgz", "w:gz") as t:
    for i in range(4):
        data = r.randbytes(600000) + b"text " * 100000
        open(sys.argv[1] + "/f%d" % i, "wb").write(data)
        info = tarfile.TarInfo("dir/f%d" % i)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)", dir.path().string());
  const std::string tgz = readFile(dir.path() / "big.tgz");
  // Guards the premise of the test. Each file has 600,000 random bytes that deflate cannot shrink,
  // so four of them make at least 2,400,000 bytes, above the 2,097,152 asked for here. If the
  // script's data were made smaller, the rest could pass without inflating ahead.
  ASSERT_GT(tgz.size(), 2u << 20);
  auto got = readPath(dir.path() / "big.tgz", Format::kTarGzip);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*got)[i].entry.name, "dir/f" + std::to_string(i));
    EXPECT_EQ((*got)[i].data, readFile(dir.path() / ("f" + std::to_string(i))));
  }

  std::string damaged = tgz;
  // Flipping bits with 0x55 changes the byte whatever it was, and three quarters in lies well past
  // the start, so good data has already been handed out when the damage is met.
  damaged[damaged.size() * 3 / 4] ^= 0x55;
  dir.Write("damaged.tgz", damaged);
  auto bad = readPath(dir.path() / "damaged.tgz", Format::kTarGzip);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrMalformed)) << bad.error().Message();

  dir.Write("cut.tgz", tgz.substr(0, tgz.size() * 9 / 10));
  auto cut = readPath(dir.path() / "cut.tgz", Format::kTarGzip);
  // The stream ends without its last tenth. Only the refusal is pinned, not its kind.
  ASSERT_FALSE(cut);

  // Dropped after its first entry: the thread inflating ahead is stopped.
  auto r = Reader::OpenFile(dir.path() / "big.tgz", Format::kTarGzip);
  ASSERT_TRUE(r);
  auto first = r->Next();
  // The first test is for an error, the second for the end of the archive. Nothing is asserted
  // afterwards: r is destroyed with three entries unread, and the proof is that the test returns
  // at all. Because r is declared after dir, the reader goes before the directory that holds its
  // file.
  ASSERT_TRUE(first && *first);
}

// A tar entry whose time lies beyond what Time holds (a pax header may say
// anything) has no time; the one before it keeps its own. It overflowed the
// conversion before; the archive fuzz target reads the same bytes among its
// seeds.
TEST(ArchiveReader, ATarTimeBeyondWhatTimeHoldsIsNoTime) {
  TempDir dir;
  // The far time has a fraction and exceeds 8,589,934,591, the most that the eleven octal digits
  // of a tar header can hold, so tarfile writes it as a pax record. The ordinary time fits the
  // plain header.
  python(dir, R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1] + "/t.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name, mtime in (("ok.txt", 1700000000), ("far.txt", 99999999999.5)):
        info = tarfile.TarInfo(name)
        info.size = 5
        info.mtime = mtime
        t.addfile(info, io.BytesIO(b"hello"))
)", dir.path().string());
  auto got = readPath(dir.path() / "t.tar", Format::kTar);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].entry.mtime, Time(std::chrono::seconds(1700000000)));
  // The unusable time costs the entry its mtime and nothing more: the archive is still accepted
  // and the data below still reads.
  EXPECT_FALSE((*got)[1].entry.mtime.has_value());
  EXPECT_EQ((*got)[1].data, "hello");
}

// The warnings are silenced because zipfile complains about the repeated dup.txt. The last entry
// becomes a symlink through its creator system and the mode in the upper half of external_attr; a
// zip has no field for a link's target, so the target is the entry's data.
constexpr std::string_view kHostileZip = R"(
import sys, zipfile, warnings
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ["../evil.txt", "/etc/abs.txt", "a\\b.txt", "C:/drive.txt", "a//b.txt",
                 "ok/../../up.txt", "./dot.txt", "dup.txt", "dup.txt"]:
        z.writestr(name, b"x")
    link = zipfile.ZipInfo("escape")
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, "../../outside")
)";

// Only regular files get a byte of data. Links carry their target in the header and must have size
// 0, or the following header would be looked for in the wrong place.
constexpr std::string_view kHostileTar = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    def add(name, kind=tarfile.REGTYPE, link=""):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.linkname = link
        data = b"" if kind != tarfile.REGTYPE else b"x"
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    add("../evil.txt")
    add("/abs.txt")
    add("ok/fine.txt")
    add("ok/up", tarfile.SYMTYPE, "../../outside")
    add("ok/abs", tarfile.SYMTYPE, "/etc/passwd")
    add("ok/inside", tarfile.SYMTYPE, "../ok/fine.txt")
    add("hard", tarfile.LNKTYPE, "/etc/passwd")
    add("hard2", tarfile.LNKTYPE, "../evil.txt")
)";

// Hostile names come out exactly as stored; the checker is what refuses them.
TEST(ArchiveReader, HostileNamesReportedAsStoredAndRefusedByChecker) {
  TempDir dir;
  python(dir, kHostileZip, dir.File("h.zip"));
  auto zip = readPath(dir.path() / "h.zip", Format::kZip);
  ASSERT_TRUE(zip) << zip.error().Message();
  std::vector<std::string> names;
  for (const auto& s : *zip) names.push_back(s.entry.name);
  // Compares the plain list, not byName, because order and the repeated dup.txt are part of what
  // is expected.
  EXPECT_EQ(names, (std::vector<std::string>{"../evil.txt", "/etc/abs.txt", "a\\b.txt",
                                             "C:/drive.txt", "a//b.txt", "ok/../../up.txt",
                                             "./dot.txt", "dup.txt", "dup.txt", "escape"}));
  for (const auto& s : *zip) {
    SCOPED_TRACE(s.entry.name);
    // These two names are harmless in themselves. CheckName sees one name at a time, so it cannot
    // notice a repetition, and what is wrong with escape is its target, which is checked
    // separately below.
    if (s.entry.name == "dup.txt" || s.entry.name == "escape") {
      EXPECT_FALSE(CheckName(s.entry.name));
    } else {
      EXPECT_TRUE(Is(CheckName(s.entry.name), ErrUnsafeName));
    }
  }
  const Seen& link = zip->back();
  EXPECT_EQ(link.entry.type, EntryType::kSymlink);
  EXPECT_EQ(link.entry.link_target, "../../outside");
  EXPECT_TRUE(Is(CheckLinkTarget(link.entry.name, link.entry.type, link.entry.link_target),
                 ErrLinkEscapes));

  python(dir, kHostileTar, dir.File("h.tgz"));
  auto tar = readPath(dir.path() / "h.tgz", Format::kTarGzip);
  ASSERT_TRUE(tar) << tar.error().Message();
  auto m = byName(*tar);
  // The script adds eight entries with distinct names, so none was lost in the map.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_TRUE(Is(CheckName(m["../evil.txt"].entry.name), ErrUnsafeName));
  EXPECT_TRUE(Is(CheckName(m["/abs.txt"].entry.name), ErrUnsafeName));
  auto check = [&](const std::string& name) {
    const Entry& e = m[name].entry;
    return CheckLinkTarget(e.name, e.type, e.link_target);
  };
  // From ok/ the first ".." reaches the root of the archive and the second leaves it.
  EXPECT_TRUE(Is(check("ok/up"), ErrLinkEscapes));
  EXPECT_TRUE(Is(check("ok/abs"), ErrLinkEscapes));
  // "../ok/fine.txt" goes up from ok/ to the root and down again, so it stays inside although it
  // contains "..".
  EXPECT_FALSE(check("ok/inside"));
  EXPECT_EQ(m["hard"].entry.type, EntryType::kHardlink);
  // A hard link's target names another entry, counted from the root of the archive, so it is held
  // to the rules for names. That is why the error is ErrUnsafeName here and ErrLinkEscapes for
  // symlinks.
  EXPECT_TRUE(Is(check("hard"), ErrUnsafeName));
  EXPECT_TRUE(Is(check("hard2"), ErrUnsafeName));
}

// The rule works on whole components: "..file" and "a..b/c" pass, while ".." is refused as a
// component even where the path would end inside, as in "a/..". One trailing slash marks a
// directory and is accepted, two are not. Backslashes and drive letters are refused on any
// platform. The last row is built with an explicit length because a plain literal would end at the
// zero byte and test just "a".
TEST(ArchiveNames, CheckNameTable) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.txt", true},         {"dir/", true},          {"dir/sub/file", true},
      {"..file", true},        {"a..b/c", true},        {"ünïcode/名前", true},
      {"", false},             {"/", false},            {"/abs", false},
      {"../x", false},         {"a/../../x", false},    {"a/..", false},
      {"..", false},           {"./a", false},          {"a/./b", false},
      {"a//b", false},         {"dir//", false},        {"a\\b", false},
      {"..\\x", false},        {"C:/x", false},         {"c:x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckName(c.name);
    // Error is true on failure, so !err reads as accepted and is compared with ok in both
    // directions.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (err) {
      EXPECT_TRUE(Is(err, ErrUnsafeName));
    }
  }
}

// A symlink's target is followed from the directory of the link, counting depth. "d/link" starts
// at 1: "./x/../../a.txt" goes 1, 2, 1, 0 and stays inside, while "x/../../../a" goes 2, 1, 0, -1
// and escapes. Reaching depth 0 is allowed, falling below it is not. A hard link's target is
// counted from the root, so "d/a.txt" needs no climbing and "../a.txt" fails at once.
TEST(ArchiveNames, CheckLinkTargetTable) {
  struct Case {
    std::string name;
    EntryType type;
    std::string target;
    bool ok;
  } cases[] = {
      {"link", EntryType::kSymlink, "a.txt", true},
      {"d/link", EntryType::kSymlink, "../a.txt", true},
      {"d/e/link", EntryType::kSymlink, "../../a.txt", true},
      {"d/link", EntryType::kSymlink, "./x/../../a.txt", true},
      {"link", EntryType::kSymlink, "../a.txt", false},
      {"d/link", EntryType::kSymlink, "../../a.txt", false},
      {"d/link", EntryType::kSymlink, "x/../../../a", false},
      {"link", EntryType::kSymlink, "/etc/passwd", false},
      {"link", EntryType::kSymlink, "C:/Windows", false},
      {"link", EntryType::kSymlink, "..\\x", false},
      {"link", EntryType::kSymlink, "", false},
      {"hard", EntryType::kHardlink, "d/a.txt", true},
      {"hard", EntryType::kHardlink, "../a.txt", false},
      {"../link", EntryType::kSymlink, "a", false},  // the entry's own name counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.target);
    Error err = CheckLinkTarget(c.name, c.type, c.target);
    // Pins acceptance or refusal only; which error comes back is checked in the hostile archive
    // test.
    EXPECT_EQ(!err, c.ok) << err.Message();
  }
}

// The mode a zip entry gets depends on the system that made it.
TEST(ArchiveReader, ZipModesFollowTheCreatorSystem) {
  TempDir dir;
  // external_attr carries two readings: a Unix mode in its upper 16 bits and DOS attributes in its
  // lowest byte. create_system tells which one counts, so the same number may mean different
  // things from entry to entry.
  python(dir, R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    def add(name, system, attr):
        info = zipfile.ZipInfo(name)
        info.create_system = system
        info.external_attr = attr
        z.writestr(info, b"")
    add("unix-file", 3, 0o100640 << 16)
    add("unix-no-type", 3, 0o600 << 16)
    add("unix-fifo", 3, 0o010644 << 16)
    add("macos-link", 19, 0o120777 << 16)
    add("dos-readonly", 0, 0x01)
    add("dos-dir", 0, 0x10)
    add("ntfs-file", 10, 0x20)
    add("vfat-dir-slash/", 14, 0)
    add("other-system", 11, 0o100755 << 16)
    add("unix-slash/", 3, 0o100644 << 16)
)", dir.File("modes.zip"));
  auto got = readPath(dir.path() / "modes.zip", Format::kZip);
  ASSERT_TRUE(got) << got.error().Message();
  // Systems 3 and 19 take the Unix mode, with a regular file assumed when the type bits are
  // absent: 0600 becomes 0100600. Systems 0, 10 and 14 are read as DOS, where read-only gives
  // 0444, otherwise 0666, and a directory attribute 0777. For system 11 the attributes are
  // ignored, which leaves a file without permissions. A trailing slash makes a directory whatever
  // the mode says, so 0100644 turns into 0040644 with its permissions kept.
  std::map<std::string, std::pair<uint32_t, EntryType>> want = {
      {"unix-file", {0100640, EntryType::kFile}},
      {"unix-no-type", {0100600, EntryType::kFile}},
      {"unix-fifo", {0010644, EntryType::kOther}},
      {"macos-link", {0120777, EntryType::kSymlink}},
      {"dos-readonly", {0100444, EntryType::kFile}},
      {"dos-dir", {0040777, EntryType::kDirectory}},
      {"ntfs-file", {0100666, EntryType::kFile}},
      {"vfat-dir-slash/", {0040666, EntryType::kDirectory}},
      {"other-system", {0100000, EntryType::kFile}},
      {"unix-slash/", {0040644, EntryType::kDirectory}},
  };
  // Comes first because want[...] in the loop would add a blank row for an unknown name.
  ASSERT_EQ(got->size(), want.size());
  for (const auto& s : *got) {
    SCOPED_TRACE(s.entry.name);
    EXPECT_EQ(s.entry.mode, want[s.entry.name].first) << std::oct << s.entry.mode;
    EXPECT_EQ(s.entry.type, want[s.entry.name].second);
  }
}

constexpr std::string_view kBombZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("small.txt", b"hello")
    z.writestr("bomb.bin", bytes(20 * 1024 * 1024))
)";

TEST(ArchiveReader, ZipBombStoppedByLimits) {
  TempDir dir;
  python(dir, kBombZip, dir.File("bomb.zip"));
  auto path = dir.path() / "bomb.zip";
  // 20 MiB of zeros shrink to a small file; this confirms that the archive really is a bomb before
  // the limits are tried on it.
  ASSERT_LT(std::filesystem::file_size(path), 100000u);

  // The declared size alone refuses it, before any byte is expanded.
  auto by_entry = readPath(path, Format::kZip, {.max_entry_size = 1 << 20});
  // The bomb declares 20 MiB against a cap of 1 MiB.
  ASSERT_FALSE(by_entry);
  EXPECT_TRUE(Is(by_entry.error(), ErrEntryTooLarge)) << by_entry.error().Message();

  // No entry cap is passed here, so the 10 MiB total must be what refuses the 20 MiB entry; the
  // check on the kind of error below makes sure of it.
  auto by_total = readPath(path, Format::kZip, {.max_total_size = 10 << 20});
  ASSERT_FALSE(by_total);
  EXPECT_TRUE(Is(by_total.error(), ErrTotalTooLarge));

  // The archive holds two entries, one more than allowed.
  auto by_count = readPath(path, Format::kZip, {.max_entries = 1});
  ASSERT_FALSE(by_count);
  EXPECT_TRUE(Is(by_count.error(), ErrTooManyEntries));

  // The ratio hook sees the expansion as it happens and stops it early.
  uint64_t produced = 0;
  auto ratio = MaxRatio(100, 1 << 20);
  // Wraps the ratio check to record how many bytes had been produced at its latest call, then
  // passes its verdict on; a returned error ends the read. produced and ratio are captured by
  // reference and so must outlive the read.
  Limits limits{.ratio_check = [&](const Entry& e, uint64_t c, uint64_t u) {
    produced = u;
    return ratio(e, c, u);
  }};
  auto by_ratio = readPath(path, Format::kZip, std::move(limits));
  ASSERT_FALSE(by_ratio);
  EXPECT_TRUE(Is(by_ratio.error(), ErrRatioExceeded)) << by_ratio.error().Message();
  // The error alone would also fit a check made once at the end. That the last count stays below 4
  // MiB of the 20 shows the expansion was cut short.
  EXPECT_LT(produced, 4u << 20);

  // An ordinary file does not trip the same hook.
  mustRun("cd " + dir.File("") + " && head -c 3000000 /dev/urandom > rand.bin && "
          "zip -q plain.zip rand.bin");
  // Random bytes do not deflate, so the ratio stays near 1 against the allowed 100.
  EXPECT_TRUE(readPath(dir.path() / "plain.zip", Format::kZip,
                       {.ratio_check = MaxRatio(100, 1 << 20)}));
}

// A header that declares fewer bytes than its data expands to is caught while
// reading, whatever the caller's limits.
TEST(ArchiveReader, DataBeyondDeclaredSizeRefused) {
  TempDir dir;
  // Both copies of the size are changed, so the local header and the central directory agree with
  // each other and just the 200,000 bytes of data contradict the declared 1,000. Changing one copy
  // would test a disagreement between headers instead.
  python(dir, R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("lie.bin", bytes(200000))
data = bytearray(open(sys.argv[1], "rb").read())
# Rewrite the uncompressed size in the local header and the central directory.
struct.pack_into("<I", data, 22, 1000)
cd = data.rfind(b"PK\x01\x02")
struct.pack_into("<I", data, cd + 24, 1000)
open(sys.argv[1], "wb").write(data)
)", dir.File("lie.zip"));
  auto got = readPath(dir.path() / "lie.zip", Format::kZip);
  ASSERT_FALSE(got);
  // No limits are passed, so the error has to be about the mismatch and not about an entry being
  // too large.
  EXPECT_TRUE(Is(got.error(), ErrSizeMismatch)) << got.error().Message();
}

TEST(ArchiveReader, TruncatedAndCorruptArchivesFail) {
  TempDir dir;
  std::string data;
  // Varied digits keep the compressed data large compared with the headers, so half of either file
  // falls within the entry's data, which the cuts and flips below rely on.
  for (int i = 0; i < 20000; i++) data += std::to_string(i * 7919) + ",";
  dir.Write("d/data.csv", data);
  mustRun("cd " + dir.File("d") + " && zip -q ../t.zip data.csv && tar -czf ../t.tgz data.csv");
  std::string zip = readFile(dir.path() / "t.zip");
  std::string tgz = readFile(dir.path() / "t.tgz");

  // Counts a refusal at opening and one during the walk alike, since where damage is noticed
  // differs with the format and the place. bytes may view a temporary: the reader is gone before
  // the lambda returns.
  auto fails = [](std::string_view bytes, Format f) {
    auto r = Reader::OpenMemory(bytes, f);
    if (!r) return true;
    auto all = readAll(*r);
    return !all;
  };
  EXPECT_TRUE(fails(zip.substr(0, zip.size() / 2), Format::kZip));
  // A zip's end record is 22 bytes long without a comment, so dropping ten cuts into the record
  // the reader has to find first.
  EXPECT_TRUE(fails(zip.substr(0, zip.size() - 10), Format::kZip));
  EXPECT_TRUE(fails(tgz.substr(0, tgz.size() / 2), Format::kTarGzip));
  // Empty input is an error in both formats, not an archive without entries.
  EXPECT_TRUE(fails("", Format::kZip));
  EXPECT_TRUE(fails("", Format::kGzip));

  // One flipped byte in the middle of the deflate data: either inflate or
  // the CRC-32 check refuses it.
  std::string flipped = zip;
  flipped[flipped.size() / 2] ^= 0x55;
  EXPECT_TRUE(fails(flipped, Format::kZip));
  std::string flipped_tgz = tgz;
  flipped_tgz[flipped_tgz.size() / 2] ^= 0x55;
  EXPECT_TRUE(fails(flipped_tgz, Format::kTarGzip));

  // Failures are sticky.
  auto r = Reader::OpenMemory(std::string_view(flipped), Format::kZip);
  // The damage lies in an entry's data and the directory is whole, so opening succeeds and the
  // failure has to come from the calls below.
  ASSERT_TRUE(r);
  Error first;
  // Takes the first failure from either Next or ReadAll. The bound of five rounds ends the loop
  // even if no error ever came, and the assertion after it then reports that.
  for (int i = 0; i < 5 && !first; i++) {
    auto e = r->Next();
    if (!e) {
      first = e.error();
    } else if (auto d = r->ReadAll(1 << 30); !d) {
      first = d.error();
    }
  }
  ASSERT_TRUE(first);
  // A Result holding an empty optional would be true. False therefore means that Next repeats a
  // failure, and does not step over the damaged entry and report a normal end.
  EXPECT_FALSE(r->Next());
}

TEST(ZipWriter, RoundTripCheckedByUnzipAndPython) {
  TempDir dir;
  // This is 1710408414 in Unix seconds, the number the Python checks use. The seconds are even
  // because the DOS time in a zip header counts in steps of two; an odd value would come back
  // changed from date_time.
  const Time fixed = std::chrono::sys_days(std::chrono::year(2024) / 3 / 14) +
                     std::chrono::hours(9) + std::chrono::minutes(26) + std::chrono::seconds(54);
  std::string big;
  // The unsigned constant makes the whole product unsigned, so it wraps instead of overflowing,
  // and the same bytes result on each run.
  for (int i = 0; i < 200000; i++) big += static_cast<char>((i * 2654435761u) >> 13);
  // Written as a lambda so that two writers can be given exactly the same calls, which the byte
  // comparison below depends on.
  auto write = [&](ZipWriter& w) -> Error {
    QB_CHECK(w.AddDirectory("saves", 0755, fixed));
    QB_CHECK(w.AddFile({.name = "saves/world.dat", .mode = 0600, .mtime = fixed}, big));
    QB_CHECK(w.AddFile({.name = "stored.txt", .method = Method::kStore, .mtime = fixed},
                       "stored bytes"));
    QB_CHECK(w.AddFile({.name = "no-time.txt"}, "no time"));
    QB_CHECK(w.AddFile({.name = "empty"}, ""));
    // Here the data arrives in 100 separate writes, with no EndFile after them: Finish closes the
    // entry that is still open before it writes the directory.
    QB_CHECK(w.BeginFile({.name = "dir/ünicode.txt", .mode = 0755, .mtime = fixed}));
    for (int i = 0; i < 100; i++) QB_CHECK(w.Write(std::string(1000, 'a' + i % 26)));
    return w.Finish();
  };

  auto file = ZipWriter::CreateFile(dir.path() / "out.zip");
  ASSERT_TRUE(file);
  ASSERT_FALSE(write(*file));
  auto zip = readFile(dir.path() / "out.zip");
  // The writer is still in scope, so Finish itself, not the destructor, must have put the last
  // bytes into the file.
  EXPECT_EQ(zip.size(), file->BytesWritten());
  // The new file is readable and writable by its owner alone, whatever a common umask would have
  // left open.
  EXPECT_EQ(std::filesystem::status(dir.path() / "out.zip").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Same input, same bytes, through a sink this time.
  std::string streamed;
  // The sink returns an empty Error for success; any other would stop the writer.
  ZipWriter sink([&](std::span<const std::byte> b) {
    streamed.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  ASSERT_FALSE(write(sink));
  // Equal bytes also show that nothing from the moment of writing slips in: the entry without a
  // time gets a fixed blank one, not the current time.
  EXPECT_EQ(streamed, zip);

  auto [rc, out] = RunCommand("unzip -t " + dir.File("out.zip"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

  // The DOS field holds local time, so it is compared with localtime, while the UT extra field
  // holds the same moment in Unix seconds. Flag bit 8 says that sizes and CRC follow the data,
  // since they are unknown when the header goes out, and 0x800 marks the name as UTF-8.
  python(dir, R"(
import sys, time, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
got = {i.filename: i for i in z.infolist()}
assert list(got) == ["saves/", "saves/world.dat", "stored.txt", "no-time.txt", "empty",
                     "dir/ünicode.txt"], list(got)
w = got["saves/world.dat"]
assert w.compress_type == zipfile.ZIP_DEFLATED and w.flag_bits & 8
assert w.create_system == 3 and (w.external_attr >> 16) == 0o100600, oct(w.external_attr >> 16)
assert w.date_time == time.localtime(1710408414)[:6], w.date_time
assert b"UT\x05\x00\x01" + (1710408414).to_bytes(4, "little") in w.extra, w.extra
assert got["saves/"].is_dir() and (got["saves/"].external_attr >> 16) == 0o40755
assert got["stored.txt"].compress_type == zipfile.ZIP_STORED
assert z.read("stored.txt") == b"stored bytes"
assert got["no-time.txt"].date_time == (1980, 0, 0, 0, 0, 0) and got["no-time.txt"].extra == b""
assert got["dir/ünicode.txt"].flag_bits & 0x800
assert z.read("dir/ünicode.txt") == b"".join(bytes([97 + i % 26]) * 1000 for i in range(100))
)", dir.File("out.zip"));

  auto back = readPath(dir.path() / "out.zip", Format::kZip);
  ASSERT_TRUE(back) << back.error().Message();
  auto m = byName(*back);
  EXPECT_EQ(m["saves/world.dat"].data, big);
  EXPECT_EQ(m["saves/world.dat"].entry.mode, 0100600u);
  // The comparison is exact and independent of the time zone thanks to the Unix seconds stored
  // with the entry.
  EXPECT_EQ(m["saves/world.dat"].entry.mtime, fixed);
  EXPECT_EQ(m["saves/"].entry.type, EntryType::kDirectory);
  EXPECT_EQ(m["dir/ünicode.txt"].data.size(), 100000u);
}

TEST(DeflateMeter, CountsWhatTheWriterStoresForAnEntry) {
  TempDir dir;
  std::string noisy;
  for (int i = 0; i < 300000; i++) noisy += static_cast<char>((i * 2654435761u) >> 13);
  // Covers data that shrinks a great deal, data meant to shrink little, and no data at all. The
  // empty case still counts something, as even an empty deflate stream has an end block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zeros", std::string(1 << 20, '\0')}, {"noisy", noisy}, {"empty", ""}};
  auto w = ZipWriter::CreateFile(dir.path() / "m.zip");
  ASSERT_TRUE(w);
  std::string expected;
  for (const auto& [name, data] : cases) {
    ASSERT_FALSE(w->AddFile({.name = name}, data));
    // Fed in uneven pieces: the count does not depend on them.
    DeflateMeter meter;
    // 7,777 divides none of the sizes, and substr shortens the last piece: 1 MiB takes 134 whole
    // pieces and one of 6,458. For the empty case the loop does not run, so Finish is called on an
    // untouched meter.
    for (std::size_t at = 0; at < data.size(); at += 7777) {
      ASSERT_FALSE(meter.Write(std::string_view(data).substr(at, 7777)));
    }
    auto n = meter.Finish();
    ASSERT_TRUE(n) << n.error().Message();
    expected += name + "=" + std::to_string(*n) + "\n";
  }
  ASSERT_FALSE(w->Finish());
  // The script is passed within single quotes, so it must contain none itself. It prints the
  // compressed size that the central directory records, giving a count that is independent of the
  // meter.
  auto [rc, out] = RunCommand("python3 -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                              "print(f\"{i.filename}={i.compress_size}\")' " +
                              dir.File("m.zip"));
  ASSERT_EQ(rc, 0) << out;
  // Comparing the whole text checks names, order and sizes together; both sides list the entries
  // in the order they were added.
  EXPECT_EQ(out, expected);
}

// A held entry can be taken back whole, even behind earlier entries that
// filled the writer's buffer; one whose bytes went on cannot, and the
// archive stays readable by unzip either way.
TEST(ZipWriter, HeldEntriesCanBeDroppedOthersCannot) {
  TempDir dir;
  std::string noisy(200000, '\0');
  std::uint32_t x = 1;
  // Takes the top byte of each state, because the low bits of such a generator repeat after short
  // cycles and would compress well.
  for (char& c : noisy) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // compresses little
  const std::string zeros(1 << 20, '\0');
  std::string streamed;
  ZipWriter w([&](std::span<const std::byte> b) {
    streamed.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  ASSERT_FALSE(w.AddFile({.name = "before"}, noisy));
  // Held past the writer's buffer size, with earlier bytes before it.
  ASSERT_FALSE(w.BeginFile({.name = "big-held", .hold = 1 << 20}));
  ASSERT_FALSE(w.Write(noisy));
  // EndFile returns a Result with the stored size, not an Error, so ASSERT_TRUE means success here
  // while the calls around it use ASSERT_FALSE.
  ASSERT_TRUE(w.EndFile());
  ASSERT_FALSE(w.DropLastFile());
  // Held and dropped: zeros deflate to far less than the hold.
  ASSERT_FALSE(w.BeginFile({.name = "dropped", .hold = zeros.size() / 100 + 1}));
  ASSERT_FALSE(w.Write(zeros));
  auto held = w.EndFile();
  ASSERT_TRUE(held) << held.error().Message();
  // The bound is 10,485 bytes, just below the hold of 10,486 given above, so the whole entry was
  // still in memory and can be dropped.
  EXPECT_LT(*held, zeros.size() / 100);
  ASSERT_FALSE(w.DropLastFile());
  EXPECT_TRUE(w.DropLastFile());  // only the last file, and only once
  // The name is free again after the drop, and the Python check below finds one entry called
  // "dropped", the stored one.
  ASSERT_FALSE(w.AddFile({.name = "dropped", .method = Method::kStore}, zeros));
  // Past its hold: the bytes went on, so the entry stays.
  ASSERT_FALSE(w.BeginFile({.name = "kept", .hold = 1000}));
  ASSERT_FALSE(w.Write(noisy));
  auto kept = w.EndFile();
  ASSERT_TRUE(kept);
  // The stored size beyond the hold of 1,000 proves that the hold was exceeded, which is the
  // reason the drop must be refused.
  EXPECT_GT(*kept, 1000u);
  EXPECT_TRUE(w.DropLastFile());
  // Nothing held, or a directory after it: nothing to take back.
  ASSERT_FALSE(w.AddFile({.name = "plain"}, "plain"));
  EXPECT_TRUE(w.DropLastFile());
  ASSERT_FALSE(w.BeginFile({.name = "then-dir", .hold = 100}));
  ASSERT_FALSE(w.Write("x"));
  // A directory has no data, but it still follows the held entry, so that entry is no longer the
  // last.
  ASSERT_FALSE(w.AddDirectory("dir"));
  EXPECT_TRUE(w.DropLastFile());
  ASSERT_FALSE(w.Finish());
  // What reached the sink matches the writer's own count even after two drops: dropped entries are
  // not counted, and nothing already passed on is taken back.
  EXPECT_EQ(streamed.size(), w.BytesWritten());

  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // unzip opens it.
  std::ofstream(dir.path() / "held.zip", std::ios::binary) << streamed;
  auto [rc, out] = RunCommand("unzip -t " + dir.File("held.zip"));
  EXPECT_EQ(rc, 0) << out;
  python(dir, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
got = [(i.filename, i.compress_type, i.compress_size) for i in z.infolist()]
assert [g[:2] for g in got] == [("before", 8), ("dropped", 0), ("kept", 8), ("plain", 8), ("then-dir", 8),
                                ("dir/", 0)], got
assert z.read("dropped") == bytes(1 << 20)
)", dir.File("held.zip"));
  auto back = readPath(dir.path() / "held.zip", Format::kZip);
  ASSERT_TRUE(back) << back.error().Message();
  auto m = byName(*back);
  EXPECT_EQ(m["before"].data, noisy);
  EXPECT_EQ(m["kept"].data, noisy);
  EXPECT_EQ(m["dropped"].data, zeros);
}

// The entries of the parallel writer's tests: many small files, an empty
// one, a stored one, and (when large) files of several pieces, text-like
// and noisy, each handed over in the 64 KiB writes a file copy makes.
struct pieceCase {
  std::string name;
  Method method = Method::kDeflate;
  std::string data;
};

std::vector<pieceCase> pieceCases(bool large) {
  std::vector<pieceCase> cases;
  // Both generators advance this one state, so the contents depend on the order of calls. The
  // large cases are appended last, which leaves the earlier ones identical whether or not large is
  // set.
  std::uint32_t x = 3;
  auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return out;
  };
  auto text = [&](std::size_t n) {
    std::string out;
    while (out.size() < n) out += "player " + std::to_string((x = x * 1103515245u + 12345u) % 1000) + " x=12\n";
    out.resize(n);
    return out;
  };
  for (int i = 0; i < 300; ++i) {
    // The largest small entry is 299 * 37 = 11,063 bytes, far below a piece of 102,400. Index 0
    // gives an empty entry.
    cases.push_back({"small/" + std::to_string(i), Method::kDeflate, i % 2 ? text(i * 37) : noise(i * 23)});
  }
  cases.push_back({"empty", Method::kDeflate, ""});
  // At 150,000 bytes this is longer than a piece, yet it belongs to the byte-for-byte test too:
  // stored data has to come out the same however it is handed over.
  cases.push_back({"stored", Method::kStore, noise(150000)});
  // Exactly one piece of 102,400 bytes, the edge at which a needless second piece would show as a
  // difference.
  cases.push_back({"one-piece", Method::kDeflate, text(100 << 10)});
  if (large) {
    // With pieces of 102,400 bytes this makes ten, the last one short, and the noise below makes
    // five.
    cases.push_back({"large/text", Method::kDeflate, text(1'000'000)});
    cases.push_back({"large/noise", Method::kDeflate, noise(450'000)});
    cases.push_back({"large/exact", Method::kDeflate, text(3 * (100 << 10))});  // three whole pieces
    cases.push_back({"stored-large", Method::kStore, noise(350'000)});
  }
  return cases;
}

template <class Writer>
Error feed(Writer& w, const pieceCase& c) {
  // The writes are deliberately out of step with the pieces: an entry of 102,400 bytes arrives as
  // 65,536 and 36,864. Empty data leads to no Write at all.
  for (std::size_t at = 0; at < c.data.size(); at += 64 << 10) {
    QB_CHECK(w.Write(std::string_view(c.data).substr(at, 64 << 10)));
  }
  return {};
}

// The archive ZipWriter alone makes of the cases, as the backup wrote them
// on one thread.
std::string singleThreaded(const std::vector<pieceCase>& cases) {
  std::string out;
  ZipWriter w([&](std::span<const std::byte> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  for (const pieceCase& c : cases) {
    // There is no EndFile here: the next BeginFile, or Finish, closes the entry. Name, mode and
    // method have to match those in parallel(), or the archives would differ for reasons unrelated
    // to threading.
    EXPECT_FALSE(w.BeginFile({.name = c.name, .mode = 0600, .method = c.method}));
    // The checks are non-fatal because a fatal one cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(feed(w, c));
  }
  EXPECT_FALSE(w.Finish());
  return out;
}

Result<std::string> parallel(const std::vector<pieceCase>& cases, ParallelOptions options) {
  std::string out;
  ZipWriter w([&](std::span<const std::byte> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  {
    // The inner scope ends the parallel writer before w is finished, as it writes through w. On an
    // early return it is likewise destroyed before w and out, which it still refers to.
    ParallelZipWriter p(w, std::move(options));
    for (const pieceCase& c : cases) {
      // The data size is passed along here; other tests leave this argument out, so the writer has
      // to work without it.
      QB_CHECK(p.BeginFile({.name = c.name, .mode = 0600, .method = c.method}, c.data.size()));
      QB_CHECK(feed(p, c));
      QB_CHECK(p.EndFile());
    }
    // Entries may still be in progress when the loop ends. Flush waits for them and brings back an
    // error that could otherwise go unnoticed.
    QB_CHECK(p.Flush());
  }
  QB_CHECK(w.Finish());
  return out;
}

// Entries of one piece come out of the parallel writer byte for byte as
// the writer alone makes them, on any number of threads.
TEST(ParallelZipWriter, EntriesOfOnePieceAreTheSingleThreadedBytes) {
  const auto cases = pieceCases(false);
  const std::string reference = singleThreaded(cases);
  // Zero threads has to work as well and give the same archive.
  for (std::size_t threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    auto got = parallel(cases, {.threads = threads, .piece_bytes = 100 << 10});
    ASSERT_TRUE(got) << got.error().Message();
    // Compares inside EXPECT_TRUE and prints the sizes, so a mismatch does not dump both archives
    // into the log.
    EXPECT_TRUE(*got == reference) << "sizes " << got->size() << " and " << reference.size();
  }
}

// A large entry cut into pieces deflated on several threads is one deflate
// stream that unzip, Python's zipfile and our reader inflate to the same
// bytes; only the deflate streams of entries of several pieces differ from
// the single-threaded archive (the pieces' sync flushes and fresh blocks),
// and by a few bytes a piece.
TEST(ParallelZipWriter, PiecesJoinIntoOneStreamThatInflatesToTheSameBytes) {
  TempDir dir;
  const auto cases = pieceCases(true);
  const std::string reference = singleThreaded(cases);
  auto got = parallel(cases, {.threads = 4, .piece_bytes = 100 << 10});
  ASSERT_TRUE(got) << got.error().Message();
  // Confirms that pieces were really cut; equal archives would mean the test had exercised nothing
  // new.
  EXPECT_NE(*got, reference);
  // Converts to double first because the sizes are unsigned and their difference would wrap when
  // the parallel archive is the smaller one.
  EXPECT_LT(std::abs(static_cast<double>(got->size()) - static_cast<double>(reference.size())),
            0.005 * static_cast<double>(reference.size()));
  std::ofstream(dir.path() / "parallel.zip", std::ios::binary) << *got;
  std::ofstream(dir.path() / "single.zip", std::ios::binary) << reference;
  auto [rc, out] = RunCommand("unzip -t " + dir.File("parallel.zip"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // The same entries, names, order, methods, modes, sizes and CRC-32s;
  // each large entry's data one raw deflate stream.
  python(dir, R"(
import sys, zipfile, zlib
a, b = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
key = lambda i: (i.filename, i.compress_type, i.external_attr, i.create_system, i.file_size, i.CRC, i.flag_bits)
assert [key(i) for i in a.infolist()] == [key(i) for i in b.infolist()]
for i in a.infolist():
    assert a.read(i.filename) == b.read(i.filename), i.filename
)", dir.File("parallel.zip") + " " + dir.File("single.zip"));
  auto back = readPath(dir.path() / "parallel.zip", Format::kZip);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), cases.size());
  // The walk follows the central directory, so index i also checks that entries finished on
  // several threads were written in the order they were begun.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*back)[i].entry.name, cases[i].name);
    EXPECT_TRUE((*back)[i].data == cases[i].data) << cases[i].name;
  }
}

// The entry the caller takes back once written (as the backup does for one
// that breaks the ratio rule) is rewritten through the writer before any
// later entry; a piece that fails to deflate fails every later call, and
// no entry after it reaches the archive.
TEST(ParallelZipWriter, WrittenEntriesCanBeRewrittenAndAFailedPieceFailsTheWriter) {
  TempDir dir;
  const std::string zeros(350'000, '\0');
  std::string out;
  ZipWriter w([&](std::span<const std::byte> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  {
    ParallelZipWriter p(w, {.threads = 3, .piece_bytes = 100 << 10});
    ASSERT_FALSE(p.BeginFile({.name = "before"}));
    ASSERT_FALSE(p.Write("before"));
    // The hold is 3,501 bytes, above what 350,000 zeros deflate to even in four pieces, so the
    // entry is still held when the callback wants it dropped.
    ASSERT_FALSE(p.BeginFile({.name = "zeros", .hold = zeros.size() / 100 + 1}));
    ASSERT_FALSE(p.Write(zeros));
    std::uint64_t seen = 0;
    // The callback gets the underlying writer once the entry is written, which may be after
    // EndFile has returned. seen and zeros are captured by reference and must live until then.
    ASSERT_FALSE(p.EndFile([&](ZipWriter& zip, std::uint64_t stored) -> Error {
      seen = stored;
      QB_CHECK(zip.DropLastFile());
      return zip.AddFile({.name = "zeros", .method = Method::kStore}, zeros);
    }));
    // Begun straight after EndFile, while the entry before it may still be in progress; the
    // listing below shows that it lands behind the rewritten one.
    ASSERT_FALSE(p.BeginFile({.name = "after"}));
    ASSERT_FALSE(p.Write("after"));
    // After this the callback has run, so seen can be read.
    ASSERT_FALSE(p.Flush());
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, zeros.size() / 100);
  }
  ASSERT_FALSE(w.Finish());
  std::ofstream(dir.path() / "rewritten.zip", std::ios::binary) << out;
  // The awk filter skips the heading and prints name and method, so the expected text pins the
  // order and shows a single entry for zeros, the stored one.
  auto [rc, listing] = RunCommand("unzip -v " + dir.File("rewritten.zip") + " | awk 'NR>3 && $2 ~ /Defl|Stored/ {print $8, $2}'");
  EXPECT_EQ(rc, 0) << listing;
  EXPECT_EQ(listing, "before Defl:N\nzeros Stored\nafter Defl:N\n");
  auto [trc, tout] = RunCommand("unzip -t " + dir.File("rewritten.zip"));
  EXPECT_EQ(trc, 0) << tout;

  const auto cases = pieceCases(true);
  std::atomic<int> pieces{0};
  ParallelOptions failing{.threads = 4, .piece_bytes = 100 << 10};
  PieceEncoder encoder;
  // Fails the 306th call, since fetch_add returns the count before adding. That falls around the
  // first large entry, behind some 300 small ones. The counter is atomic and the encoder shared
  // because several threads call this at once; both are declared ahead of the writer and so
  // outlive it.
  failing.deflate = [&](const PieceInput& in) -> Result<EncodedPiece> {
    if (pieces.fetch_add(1) == 305) return Fail(Error::New("the disk of the test is gone"));
    return encoder.Deflate(in);
  };
  std::string partial;
  ZipWriter f([&](std::span<const std::byte> b) {
    partial.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  Error first;
  {
    ParallelZipWriter p(f, failing);
    // A piece is deflated apart from the call that supplied it, so its failure may surface at any
    // later call. Each one is checked, the first error is kept, and Flush catches a failure that
    // no call in the loop reported.
    for (const pieceCase& c : cases) {
      if ((first = p.BeginFile({.name = c.name, .method = c.method}))) break;
      if ((first = feed(p, c))) break;
      if ((first = p.EndFile())) break;
    }
    if (!first) first = p.Flush();
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find("the disk of the test is gone"), std::string::npos) << first.Message();
    Error again = p.Flush();
    ASSERT_TRUE(again);
    // The original cause is repeated, not replaced by a general message about a failed writer.
    EXPECT_EQ(again.Message(), first.Message());
    EXPECT_TRUE(p.BeginFile({.name = "later"}));
  }
  EXPECT_EQ(partial.find("later"), std::string::npos);
}

// Several readers of one archive take its entries in any order: Seek makes
// an entry by its place in the central directory the next one Next gives,
// its data checked as in order; past the last entry is the end, and
// further is refused, as is a seek in a format read in order only.
TEST(ArchiveReader, ZipSeekTakesEntriesInAnyOrder) {
  std::string zip;
  ZipWriter w([&](std::span<const std::byte> b) {
    zip.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  for (int i = 0; i < 5; ++i) {
    // Sizes and letters differ by index (f0 is empty, f4 has 4,000 times 'e'), so data taken from
    // the wrong entry would show.
    ASSERT_FALSE(w.AddFile({.name = "f" + std::to_string(i)}, std::string(1000 * i, static_cast<char>('a' + i))));
  }
  ASSERT_FALSE(w.Finish());
  auto r = Reader::OpenMemory(zip, Format::kZip, {.max_entries = 5});
  ASSERT_TRUE(r);
  // The order goes both backwards and forwards, and includes the first and the last entry.
  for (int i : {3, 0, 4, 1, 2}) {
    ASSERT_FALSE(r->Seek(static_cast<uint64_t>(i)));
    auto e = r->Next();
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->name, "f" + std::to_string(i));
    auto data = r->ReadAll(1 << 20);
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(*data, std::string(1000 * i, static_cast<char>('a' + i)));
  }
  ASSERT_FALSE(r->Seek(5));
  auto end = r->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // The refusal does not spoil the reader: the same r seeks to entry 3 further down and reads it.
  EXPECT_TRUE(Is(r->Seek(6), ErrMalformed));
  // A damaged entry fails its checks after a seek too.
  std::string damaged = zip;
  // Finds the name in the local header, skips its two characters and goes two bytes further, so
  // that the headers and the directory stay whole. Next therefore succeeds below and ReadAll is
  // what fails.
  damaged[damaged.find("f2") + 2 + 2] ^= 0x40;
  auto d = Reader::OpenMemory(damaged, Format::kZip);
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Seek(2));
  ASSERT_TRUE(d->Next());
  EXPECT_FALSE(d->ReadAll(1 << 20));

  // Another reader of the archive, on the checks the first one made,
  // begins at its first entry and reads the same entries, whatever the
  // first reader reads meanwhile; a damaged entry still fails its data's
  // checks there.
  auto twin = r->Another();
  ASSERT_TRUE(twin) << twin.error().Message();
  // r stands past its last entry at this point, yet the twin starts at f0, so the position is not
  // shared.
  auto first = twin->Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "f0");
  ASSERT_FALSE(twin->Seek(4));
  // The two readers are moved in turn and then read in the opposite order, so a shared position or
  // buffer would mix up f4 and f3.
  ASSERT_FALSE(r->Seek(3));
  ASSERT_TRUE(r->Next());
  auto four = twin->Next();
  ASSERT_TRUE(four && *four);
  EXPECT_EQ((*four)->name, "f4");
  EXPECT_EQ(*twin->ReadAll(1 << 20), std::string(4000, 'e'));
  EXPECT_EQ(*r->ReadAll(1 << 20), std::string(3000, 'd'));
  auto after = twin->Next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  auto damaged_twin = d->Another();
  ASSERT_TRUE(damaged_twin);
  ASSERT_FALSE(damaged_twin->Seek(2));
  ASSERT_TRUE(damaged_twin->Next());
  EXPECT_FALSE(damaged_twin->ReadAll(1 << 20));

  TempDir dir;
  makeTree(dir);
  mustRun("cd " + dir.File("tree") + " && tar -cf ../t.tar a.txt");
  auto t = Reader::OpenFile(dir.path() / "t.tar", Format::kTar);
  ASSERT_TRUE(t);
  // ErrUnsupported says that the format cannot do this at all, unlike the ErrMalformed that a zip
  // gives for a place beyond its end.
  EXPECT_TRUE(Is(t->Seek(0), ErrUnsupported));
  EXPECT_TRUE(Is(t->Another().error(), ErrUnsupported));
}

TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  TempDir dir;
  auto w = ZipWriter::CreateFile(dir.path() / "many.zip");
  ASSERT_TRUE(w);
  // 65,600 is more than the 65,535 that the 16-bit count of the ordinary end record can hold.
  for (int i = 0; i < 65600; i++) {
    ASSERT_FALSE(w->AddFile({.name = "f/" + std::to_string(i), .method = Method::kStore}, ""));
  }
  ASSERT_FALSE(w->Finish());
  python(dir, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert len(z.infolist()) == 65600
assert z.infolist()[-1].filename == "f/65599"
)", dir.File("many.zip"));
  auto [rc, out] = RunCommand("unzip -tq " + dir.File("many.zip"));
  EXPECT_EQ(rc, 0) << out;
}

TEST(ZipWriter, RefusesUnsafeNamesAndUseAfterFinish) {
  std::string sink;
  ZipWriter w([&](std::span<const std::byte> b) {
    sink.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  // "file/" is refused here although CheckName accepts a trailing slash: that slash marks a
  // directory, which AddFile does not write. Each name gets a fresh writer, so one refusal cannot
  // cause the next.
  for (std::string name : {"../x", "/abs", "a\\b", "C:/x", "a//b", "file/"}) {
    ZipWriter fresh([](std::span<const std::byte>) { return Error(); });
    EXPECT_TRUE(Is(fresh.AddFile({.name = name}, "x"), ErrUnsafeName)) << name;
  }
  EXPECT_TRUE(w.Write("no entry open"));
  ZipWriter ok([](std::span<const std::byte>) { return Error(); });
  ASSERT_FALSE(ok.AddFile({.name = "a"}, "x"));
  ASSERT_FALSE(ok.Finish());
  EXPECT_TRUE(ok.AddFile({.name = "b"}, "x"));

  const Error disk_full = Error::New("disk full");
  ZipWriter failing([&](std::span<const std::byte>) { return disk_full; });
  // One byte of data does not fill the writer's buffer, so the sink has not been called yet and
  // the failure has to come out of Finish.
  ASSERT_FALSE(failing.AddFile({.name = "a"}, "x"));  // still buffered
  Error err = failing.Finish();
  // The sink's own error can still be recognized in what Finish returns, so callers can tell its
  // cause.
  EXPECT_TRUE(Is(err, disk_full)) << err.Message();
}

// Info-ZIP's zip fills the 16-bit entry count with exactly 65,535 entries and
// writes no ZIP64 records, which a reader must take as the count it is.
TEST(ArchiveReader, ZipOf65535EntriesWithoutZip64FromInfoZip) {
  TempDir dir;
  // 65,534 files plus the directory d make exactly 65,535 entries. One more would no longer fit
  // the 16-bit count.
  mustRun("mkdir " + dir.File("d") + " && cd " + dir.File("d") + " && seq 1 65534 | xargs touch && cd .. && "
          "zip -q -r many.zip d");
  auto listed = RunCommand("unzip -l " + dir.File("many.zip") + " | tail -1");
  ASSERT_EQ(listed.first, 0);
  EXPECT_NE(listed.second.find("65535 files"), std::string::npos) << listed.second;

  // The limit equals the number of entries and must let them through, and one less is refused
  // below, so the limit is inclusive.
  auto r = Reader::OpenFile(dir.path() / "many.zip", Format::kZip, {.max_entries = 65535, .strict = true});
  ASSERT_TRUE(r) << r.error().Message();
  uint64_t files = 0, dirs = 0;
  for (;;) {
    auto e = r->Next();
    ASSERT_TRUE(e) << e.error().Message();
    if (!*e) break;
    ((*e)->type == EntryType::kDirectory ? dirs : files)++;
  }
  EXPECT_EQ(files, 65534u);
  EXPECT_EQ(dirs, 1u);

  auto fewer = Reader::OpenFile(dir.path() / "many.zip", Format::kZip, {.max_entries = 65534});
  // Opening alone refuses the archive; no entry has to be read to learn the count.
  ASSERT_FALSE(fewer);
  EXPECT_TRUE(Is(fewer.error(), ErrTooManyEntries)) << fewer.error().Message();
}

// A central record longer than the reader's window over the directory (a
// name and a 65535-byte extra field), between two ordinary ones.
TEST(ArchiveReader, ZipRecordLongerThanTheDirectoryWindow) {
  TempDir dir;
  // The extra field is a 4-byte header with 65,531 bytes behind it, 65,535 in all and the most its
  // 16-bit length allows. The entry "c" after it shows that the reader picks up at the right place
  // behind the long record.
  python(dir, R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("a", "1")
    big = zipfile.ZipInfo("bb")
    big.extra = struct.pack("<HH", 0xCAFE, 65531) + b"x" * 65531
    z.writestr(big, "2")
    z.writestr("c", "3")
)", dir.File("long.zip"));
  auto seen = readPath(dir.path() / "long.zip", Format::kZip, {.strict = true});
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), 3u);
  const char* names[] = {"a", "bb", "c"};
  const char* data[] = {"1", "2", "3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*seen)[i].entry.name, names[i]);
    EXPECT_EQ((*seen)[i].data, data[i]);
  }
}

// Shapes no writer makes, each refused when the archive is opened, before any
// data is read: some always, the rest when the caller asks for strictness.
TEST(ArchiveReader, ZipLayoutCheckedWhenOpened) {
  TempDir dir;
  // Each case changes one thing and keeps the rest consistent. Inserting an extra field into the
  // first central record, for example, also raises that record's extra length and the directory
  // size in the end record; the directory's offset stays right because the insertion lies behind
  // its start.
  python(dir, R"(
import struct, sys, zipfile
d = sys.argv[1]
def make(name, members, **kw):
    with zipfile.ZipFile(d + "/" + name, "w", zipfile.ZIP_DEFLATED) as z:
        for m in members:
            z.writestr(m, b"content of " + m.encode() * 50)
    return bytearray(open(d + "/" + name, "rb").read())
def save(name, b):
    open(d + "/" + name, "wb").write(b)
def eocd(b):
    return b.rfind(b"PK\x05\x06")
base = make("ok.zip", ["a.txt", "b.txt"])
# The second central record points at the first entry's local header.
b = bytearray(base); cd = b.find(b"PK\x01\x02"); cd2 = b.find(b"PK\x01\x02", cd + 4)
struct.pack_into("<I", b, cd2 + 42, 0); save("overlap.zip", b)
# A saturated directory offset with no ZIP64 locator.
b = bytearray(base); struct.pack_into("<I", b, eocd(b) + 16, 0xFFFFFFFF); save("offset64.zip", b)
# A stored entry whose two sizes differ.
with zipfile.ZipFile(d + "/stored.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr("s.txt", b"stored data")
b = bytearray(open(d + "/stored.zip", "rb").read()); cd = b.find(b"PK\x01\x02")
struct.pack_into("<I", b, cd + 20, 5); save("storedsizes.zip", b)
# Strict only: bytes after the end record.
save("trailing.zip", base + b"junk")
# Strict only: an ASi Unix extra field in the central record.
def with_central_extra(extra):
    b = bytearray(base); cd = b.find(b"PK\x01\x02")
    n, x, c = struct.unpack_from("<HHH", b, cd + 28)
    at = cd + 46 + n + x
    b[at:at] = extra
    struct.pack_into("<H", b, cd + 30, x + len(extra))
    e = eocd(b)
    size, = struct.unpack_from("<I", b, e + 12)
    struct.pack_into("<I", b, e + 12, size + len(extra))
    return b
save("asi.zip", with_central_extra(struct.pack("<HH", 0x756e, 4) + b"\0\0\0\0"))
# Strict only: an extra field whose last record overruns it.
save("badextra.zip", with_central_extra(struct.pack("<HH", 0x9999, 40) + b"\0\0"))
)", dir.File(""));
  // strict_only marks shapes that a lenient reader must accept and read to the end; the others are
  // refused either way.
  struct Case {
    const char* file;
    bool strict_only;
    Error want;
  } cases[] = {
      {"overlap.zip", false, ErrMalformed},     {"offset64.zip", false, ErrMalformed},
      {"storedsizes.zip", false, ErrMalformed}, {"trailing.zip", true, ErrMalformed},
      {"asi.zip", true, ErrUnsupported},        {"badextra.zip", true, ErrMalformed},
  };
  // The unpatched archive passes the strict checks, so the refusals below come from the patches
  // alone.
  ASSERT_TRUE(readPath(dir.path() / "ok.zip", Format::kZip, {.strict = true}));
  for (const auto& c : cases) {
    // Only opens the archive, which shows that the layout is refused before any entry is asked
    // for.
    auto strict = Reader::OpenFile(dir.path() / c.file, Format::kZip, {.strict = true});
    ASSERT_FALSE(strict) << c.file;
    EXPECT_TRUE(Is(strict.error(), c.want)) << c.file << ": " << strict.error().Message();
    auto lenient = readPath(dir.path() / c.file, Format::kZip);
    EXPECT_EQ(bool(lenient), c.strict_only) << c.file;
  }
}

// A source over a buffer whose reads a test can slow down on a manual clock.
class slowSource final : public Source {
 public:
  slowSource(std::string data, ManualClock& clock) : data_(std::move(data)), clock_(clock) {}
  uint64_t Size() const override { return data_.size(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<std::byte> out) override {
    // The count is raised before the comparison, so the first read is number 1 and the default
    // stall_at_ of 0 matches none.
    if (++reads_ == stall_at_) clock_.Advance(std::chrono::seconds(30));
    // Must come before the size is worked out: past the end the unsigned subtraction would wrap.
    // Zero bytes tells the reader that the data has ended.
    if (offset >= data_.size()) return size_t{0};
    // At most a few bytes a call: the reader must loop over short reads.
    size_t n = std::min<uint64_t>({out.size(), data_.size() - offset, 7});
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }
  int reads_ = 0;
  int stall_at_ = 0;

 private:
  std::string data_;
  ManualClock& clock_;
};

TEST(ArchiveReader, PositionedSourceUnderAnIdleBound) {
  TempDir dir;
  dir.Write("d/a.txt", std::string(5000, 'a'));
  mustRun("cd " + dir.File("d") + " && zip -q ../a.zip a.txt");
  std::string zip = readFile(dir.path() / "a.zip");
  ManualClock clock(Time{});

  slowSource plain(zip, clock);
  // The manual clock stands still in this run, so the bound cannot trip however many short reads
  // are needed; the run also yields the read count used below.
  IdleBoundedSource bounded(plain, Background(), std::chrono::seconds(30), clock);
  auto r = Reader::Open(bounded, Format::kZip);
  ASSERT_TRUE(r) << r.error().Message();
  auto all = readAll(*r);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].data, std::string(5000, 'a'));

  // One read that takes the whole bound stops the reader, wherever it falls.
  for (int stall : {1, plain.reads_ / 2, plain.reads_ - 1}) {
    slowSource slow(zip, clock);
    slow.stall_at_ = stall;
    IdleBoundedSource b(slow, Background(), std::chrono::seconds(30), clock);
    auto opened = Reader::Open(b, Format::kZip);
    Error err;
    // A stall at the first read shows up while opening, a later one may do so during the walk, so
    // the error is taken from whichever step met it.
    if (!opened) {
      err = opened.error();
    } else if (auto read = readAll(*opened); !read) {
      err = read.error();
    }
    // The stall lasts 30 seconds, exactly the bound, so reaching the bound is already enough.
    EXPECT_TRUE(Is(err, ErrReadStalled)) << stall << ": " << err.Message();
  }

  auto [ctx, cancel] = WithCancel(Background());
  // Canceled before the first read, so opening has to fail, and with ErrCanceled, not as a stalled
  // read.
  cancel();
  slowSource any(zip, clock);
  IdleBoundedSource ended(any, ctx, std::chrono::seconds(30), clock);
  auto refused = Reader::Open(ended, Format::kZip);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCanceled)) << refused.error().Message();
}

}  // namespace
}  // namespace qb::archive
