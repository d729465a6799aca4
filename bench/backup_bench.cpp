// The backup of a save set, its restore and its measurement, each through
// the game host's own code and against the common tool for the same job:
//   backup:      collection under the backup's refusal rules, the ZIP writer
//                (deflate at zlib's default level, 6) with its sync, and the
//                validation of the finished archive, against `zip -r -6`
//                and against 7-Zip's multi-threaded zip (`7zz a -tzip
//                -mx=5 -mmt=on`, deflate on every core); also the archive
//                sizes of all three;
//   restore:     the validation of the archive (digest, structure, manifest,
//                save-set containment) and the bounded extraction into an
//                empty staging directory, flushed to the disk, against
//                `unzip` of the same archive, and against `unzip` followed by
//                `sync -f`, which pays for the same durability;
//   measurement: the save-set walk the heartbeat's figures come from,
//                against `du -sb`.
//
// What the profiles showed (release build, perf):
//   backup:      every file was deflated twice, once by a measuring pass
//                that chose the entry's method for the archive's
//                compression-ratio rule and once into the archive; zlib's
//                deflate was nearly all of the CPU. Each file is now deflated
//                once with its compressed bytes held back while they could
//                still break the rule (at most a hundredth of the file), and
//                the rare entry that does is taken back and stored: the time
//                roughly halved, and what remains is deflate at level 6,
//                CRC-32, the archive's sync and the validation (the central
//                directory and one SHA-256 pass over the archive), on one
//                thread as `zip` runs.
//                Then the deflate moved to threads of its own (as many as
//                QUILLBROOK_ARCHIVE_THREADS, by default the processors but
//                one): the caller's thread reads and checks each file in
//                archive order, cuts it into 1 MiB pieces and writes the
//                pieces in order as they come back; a piece after the first
//                is deflated with the 32 KiB before it as its dictionary and
//                every piece but the last ends in a sync flush, so that the
//                pieces join into one deflate stream (as pigz does). Entries
//                of one piece are the bytes the single-threaded writer made;
//                a larger entry's stream differs (a flush marker and new
//                blocks a piece: a few bytes a MiB) and inflates to the same
//                bytes, and the archive is the same whatever the number of
//                threads. perf (64 MiB set, load 25): zlib's deflate 80 % of
//                our samples, the kernel (page faults, copies) 15 %, memmove
//                3 %, our own code under 1 %: the CPU is what `zip` spends
//                (3.7-4.2 s against 3.6-4.2 s), the wall time that CPU over
//                the cores the machine gives. 7-Zip's deflate compresses 2 %
//                smaller at more than twice the CPU (8.2-10.8 s). Left
//                untried: larger pieces (more entries byte for byte as
//                before, at up to two pieces held a thread), and libdeflate's
//                deflate (less CPU a byte, but other bytes than the
//                single-threaded writer's for every entry).
//   restore:     an fsync per extracted file waited for the disk once per
//                entry; the extraction now flushes the staging file system
//                once after the last write (syncfs), and two writer threads
//                create and write the files while the archive is inflated,
//                starting each file's writeback as it completes, with the
//                CRC-32 of every entry by libdeflate (a third of zlib's
//                time). The SHA-256 of the archive is a pass before the
//                extraction that reads the archive from the page cache, a
//                small part of the time.
//                Then the inflate itself moved to several threads (the
//                archive threads setting): the folders are made in one pass
//                over the central directory, and each thread, with a reader
//                of its own over the one open archive, takes the next file
//                (Reader::Seek), the files of 4 MiB or more first, largest
//                first, so that the large files, each one thread's deflate
//                stream, end about when the small ones do; a large file's
//                writeback starts every 8 MiB. Timed in parts (64 MiB set,
//                load 15 to 25): validation and digest 0.03-0.04 s, the
//                save-set check 0.004 s, the threads 0.09-0.26 s, the
//                syncfs 0.08-0.24 s, which waits also for what the other
//                processes on the file system left dirty. What remains is
//                the largest file's inflate, one thread's, and the flush.
//                Later (perf record -g, and perf record -e
//                sched:sched_switch -g for where the threads waited; bench
//                build, the 2 GiB set's archive of 25,716 entries on the
//                shared ext4 disk, load 15 to 27), the parts timed one by
//                one: 1.3-1.6 s went before the first file was written. The
//                archive's SHA-256 alone was 0.85 s (1.15 GB at the
//                1.37 GB/s of OpenSSL's SHA-NI code, `openssl speed`) and
//                five readers each checked every central record and local
//                header again, 0.15-0.25 s each: the digest's validation,
//                the save-set check, the extraction's own validation, the
//                folders' walk and, at once on every thread, each thread's
//                reader. The threads then took 4.6-8.5 s for 15-19 CPU
//                seconds in all, half of them the kernel's (page
//                allocation with its zeroing, init_pages_in_batches 6 %,
//                copies, ext4), zlib's inflate most of the rest, CRC-32
//                1.5 %, our own code under 1 %; and when a thread left the
//                CPU, 80 % of the time it was to wait for the disk
//                (sync_file_range held in the block layer's writeback
//                throttle, wbt_wait) and 7 % for a folder's lock in
//                openat2 (files of one folder created at once). The disk
//                took about 300 MB/s meanwhile (`dd conv=fsync` of the
//                archive: 1.15 GB in 3.85 s): the 2 GiB of a restored set
//                take about 7 s to reach it, the floor of a restore that
//                is durable when it returns, on this machine.
//                So what was cut is what kept the disk idle before the
//                first write: the digest is read on a thread of its own
//                (ArchiveDigestCheck) while the save-set check and the
//                extraction go on, and the restore waits for it before
//                anything leaves the staging folder (a wrong digest is
//                still the failure reported, before any found later); the
//                extraction goes on with the reader that validated the
//                archive (Seek) and its threads' readers take that
//                reader's layout checks (Reader::Another): two passes over
//                the central directory before the first write instead of
//                five, and no hash. Left as they were, with the reasons
//                the profile gives: the per-file creation and writeback
//                start (the threads wait for the disk, not the CPU: fewer
//                system calls would have them wait sooner); the folders,
//                made in one pass on one thread (0.18 s with the walk for
//                the set's 70 folders and 25,716 files); the CRC-32,
//                already computed beside the inflate, by libdeflate;
//                zlib's state per entry (under 1 % of the samples). Not
//                tried: libdeflate's inflate of whole entries in memory
//                (less CPU, which is not the limit here), and a writeback
//                thread of its own so that inflating threads never wait in
//                the throttle (the disk would still set the pace).
//   measurement: each file's status was read by resolving its whole path
//                again (open beneath, stat, close) and its relative path
//                computed element by element with case folding; the walk then
//                handed each entry's status read from the listed directory
//                (one fstatat, as `du` makes), and what remained was as much
//                user-side work as kernel: a copied, case-folded path per
//                file in a hash set (a fifth of the time, with its
//                destruction), the path computed and cleaned again per file,
//                and the walk waiting for each folder's listing and statuses.
//                Now the folded paths are an open-addressed table of hashes,
//                a walked file's path is taken as walked, and helper threads
//                list the next folders and read their statuses ahead of the
//                walk: 1.6 to 2 times `du` (a 2 GiB set of 25,600 files:
//                0.047 s against 0.077 s).
//                Later (perf --call-graph dwarf, bench build, load 8 to 15):
//                the walk's wall time is the statuses' kernel work shared by
//                the walking thread and four helpers (fstatat is 73 % of the
//                helpers' samples, the listing 24 %); the walking thread
//                spent a fifth of its time in the folded paths' table (a
//                cache miss a probe, and a byte-at-a-time hash), a fifth
//                reading the listings no helper had begun, and the rest in
//                a child path of two temporaries, an absolute path per file
//                that nothing read, and the sources' growth. The hash now
//                reads eight bytes at a time, a slot is eight bytes, the
//                absolute path is gone and the child path is one
//                allocation: a quarter less of the walking thread's CPU
//                (526 to 390 samples in five runs), 3 % less CPU in all
//                (0.095-0.103 s to 0.092-0.100 s, `du` 0.084-0.093 s),
//                and the same wall time (0.029-0.034 s before, 0.029-0.035 s
//                after, in alternating runs of both builds: 2.55 to 3.20
//                times `du`), which the helpers' statuses decide. On a
//                busier machine the ratio falls toward the ratio of CPU
//                (ours about what `du` spends, its kernel work the same):
//                at load 22, 0.065 s against 0.087 s (1.34x, before); at
//                load 37 under perf, 0.096 s against 0.240 s (2.51x, after).
//                In the whole benchmark, after the backup and restore rows,
//                2.78x (before).
//
// Measured (bench build, the save set on an ext4 disk shared with other
// builds, 15 cores at load 12 to 24; each figure a median of three rounds,
// CPU seconds in brackets):
//   64 MiB, six runs:
//     backup:      3.0-3.8 s (3.0-3.8) against zip's 3.3-4.2 s (3.3-4.1),
//                  1.03 to 1.13x, with an archive 9 KB smaller (35.82 MB
//                  against 35.83 MB). Its one durability step, the fsync of
//                  the finished archive, waited 0.02-0.03 s.
//     restore:     0.27-0.63 s (0.31-0.42) against unzip's 0.45-0.55 s
//                  (0.45-0.55), 0.79 to 1.76x; against unzip followed by
//                  sync -f 1.55 to 2.05x. The spread is the flush of the
//                  staging file system: left out (a preloaded syncfs that
//                  returned at once, two runs) the restore took 0.26 s,
//                  1.77x unzip, so the flush costs up to 0.37 s, the disk's
//                  time for the restored files and for whatever else waits
//                  dirty on the same file system, which syncfs flushes too.
//                  Of the CPU (perf): inflate about 0.15 s, the archive's
//                  SHA-256 0.02 s, CRC-32 0.005 s, the rest the kernel's
//                  file creation, writes and writeback.
//     measurement: 0.0017-0.0035 s against du's 0.0042-0.0073 s, 1.37 to
//                  3.47x.
//   2 GiB, one run, after the 64 MiB set in the same run: backup 97.1 s
//     (96.7) against zip's 114.9 s (114.8), 1.18x, archive 1,154.94 MB
//     against 1,155.06 MB; restore 7.46 s (10.4) against unzip's 14.89 s
//     (14.6), 2.00x, and 8.34 s against unzip and sync -f's 15.39 s, 1.85x;
//     measurement 0.026 s against du's 0.064 s, 2.44x.
// Measured after the backup and the restore went onto several threads
// (bench build, one run of both sizes at load 14 to 34 on 15 cores shared
// with seven other builds and test runs: the ratios, measured in
// alternating rounds, are what to read, not the seconds):
//   64 MiB: backup 2.21 s (4.3 CPU s) against zip's 4.76 s (4.6), 2.15x, and
//     1.89 s against 7zz's 5.80 s (11.8), 3.07x; archive 35.82 MB against
//     zip's 35.83 MB and 7zz's 35.20 MB. Runs of the 64 MiB set alone at
//     load 15 to 19 gave 6.03x zip and 3.03x 7zz, at load 25 to 28 2.1 to
//     2.5x zip: the wall time is the CPU over the cores the machine leaves.
//     With the threads set to 1, 1.14x zip (the reading thread beside one
//     deflating one); to 4, 2.90x. Restore 0.55 s (0.44) against unzip's
//     0.78 s (0.64), 1.42x, and 1.72x against unzip and sync -f (alone at
//     load 15 to 19: 2.39x and 3.08x).
//   2 GiB: backup 31.4 s (117.6 CPU s) against zip's 128.0 s (127.1), 4.08x,
//     and 32.8 s against 7zz's 82.6 s (272.4), 2.52x; archive 1,154.97 MB
//     against zip's 1,155.06 MB and 7zz's 1,135.01 MB. Restore 6.93 s
//     (14.4) against unzip's 18.32 s (18.3), 2.64x, and 6.53 s against
//     unzip and sync -f's 21.0 s (17.5), 3.22x; the restore's floor is the
//     largest file's inflate on one thread (a 300 MiB deflate stream) and
//     the disk's time for 2 GiB, which its syncfs waits for.
// Measured after the restore's digest went beside its extraction and the
// readers took one reader's checks (bench build, restore rows alone, a
// 256 MiB set, this build and the one before alternating run by run; the
// 2 GiB set could not be run again: the shared file system had 2 to 3.6 GB
// free, below the 5.5 GB the row needs). Before, 2 GiB at load 20: 10.72 s
// (14.6 CPU s) against unzip's 22.34 s (21.6), 2.08x, and 2.28x against
// unzip and sync -f. 256 MiB, CPU seconds in brackets, unzip's 2.4-2.7:
//   load 9 to 20:  after 0.78 s (1.74) and 0.86 s (1.58), 3.31x and 3.89x
//                  unzip, 4.24x and 2.68x unzip and sync -f; before 1.17 s
//                  (1.79) and 1.59 s (1.67), 2.21x and 1.56x, 2.97x and
//                  2.39x.
//   load 26 to 35: after 1.88 s, 1.72 s and 2.74 s (1.69, 1.69, 1.85),
//                  1.40x, 1.51x and 2.28x unzip, 2.59x, 3.40x and 2.52x
//                  unzip and sync -f; before 1.46 s and 1.57 s (1.68,
//                  1.73), 1.77x and 1.78x, 2.59x and 2.54x.
// The CPU is the same (the digest is the same work, on another thread);
// what changed is the time before the first write. Where the disk is
// shared with other writers the flush waits for their data too and the
// ratio against unzip, which never waits for the disk, falls toward the
// disk's rate for our bytes: 3x unzip is reached when the disk is the
// restore's, not when seven other builds write to it.
//
// The save set is made deterministically: many small files, some medium and
// a few large, half of the bytes text-like and half random. Its sizes are
// QB_BENCH_SAVE_SET_BYTES, a comma-separated list (each with a suffix K, M
// or G; default 64M,2G), measured one after the other in one run, each row
// named by its size.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "gamehost/data/backup/path_parts.h"
#include "gamehost/data/backup/save_set.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "harness.h"

namespace {

using namespace qb;
namespace stdfs = std::filesystem;

// The sizes of the save sets, in the order listed: each is measured in
// its own scratch directory, removed before the next is made.
std::vector<std::uint64_t> saveSetSizes() {
  const char* v = std::getenv("QB_BENCH_SAVE_SET_BYTES");
  const std::string list = v != nullptr && *v != '\0' ? v : "64M,2G";
  std::vector<std::uint64_t> sizes;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::optional<std::uint64_t> n = bench::ByteCount(std::string_view(list).substr(start, comma - start));
    if (!n || *n < (std::uint64_t{1} << 20)) {
      bench::Fatal("QB_BENCH_SAVE_SET_BYTES: byte counts of at least 1M, each with an optional K, M or G, "
                   "separated by commas");
    }
    sizes.push_back(*n);
    start = comma + 1;
  }
  if (bench::OneRound()) return {*std::min_element(sizes.begin(), sizes.end())};
  return sizes;
}

std::string humanBytes(std::uint64_t n) {
  if (n % (std::uint64_t{1} << 30) == 0) return std::to_string(n >> 30) + " GiB";
  return std::to_string(n >> 20) + " MiB";
}

// Writes the save set below save and returns its bytes: 10% in small files
// (256 B to 16 KiB), 30% in medium ones (256 KiB to 4 MiB), 60% in four
// large ones; files alternate between text-like content (compressible about
// fourfold by deflate) and random content.
std::uint64_t makeSaveSet(const std::string& save, std::uint64_t total) {
  std::mt19937_64 rng(19);
  std::vector<char> random(std::size_t{16} << 20);
  for (std::size_t i = 0; i + 8 <= random.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(random.data() + i, &r, 8);
  }
  std::vector<char> text;
  text.reserve(random.size());
  static const char* const kWords[] = {"player", "chest", "inventory", "stone", "wood", "x=", "y=", "z=",
                                       "health", "level", "quest", "spawn", "biome", "entity", "\n", "{", "}"};
  while (text.size() < random.size()) {
    const std::string item = std::string(kWords[rng() % std::size(kWords)]) + std::to_string(rng() % 1000) + " ";
    text.insert(text.end(), item.begin(), item.end());
  }
  text.resize(random.size());

  std::uint64_t written = 0;
  int index = 0;
  auto write = [&](const std::string& rel, std::uint64_t size) {
    const stdfs::path path = stdfs::path(save) / rel;
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<char>& source = index++ % 2 == 0 ? text : random;
    std::size_t offset = rng() % source.size();
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, source.size() - offset));
      out.write(source.data() + offset, static_cast<std::streamsize>(n));
      left -= n;
      offset = 0;
    }
    if (!out) bench::Fatal("cannot write " + path.string());
    written += size;
  };
  for (std::uint64_t part = 0; part < total / 10; ++index) {
    const std::uint64_t size = 256 + rng() % (16 << 10);
    write("players/p" + std::to_string(index % 64) + "/data" + std::to_string(index) + ".json", size);
    part += size;
  }
  for (std::uint64_t part = 0; part < total * 3 / 10; ++index) {
    const std::uint64_t size = (256 << 10) + rng() % (4 << 20);
    write("world/region/r" + std::to_string(index) + ".mca", size);
    part += size;
  }
  const std::uint64_t left = total > written ? total - written : 0;
  for (int i = 0; i < 4; ++i) write("world/level" + std::to_string(i) + ".sav", left / 4);
  return written;
}

// The directories of one instance, and the save action of a game whose save
// set is its "save" directory.
struct instance {
  gamehost::runtime::InstancePaths paths;
  gamehost::backup::SaveAction action;
};

instance makeInstance(const std::string& root, std::uint64_t bytes) {
  instance in;
  in.paths = {root, root + "/install", root + "/config", root + "/save", root + "/log", root + "/temp"};
  for (const auto& d : {in.paths.Install, in.paths.Config, in.paths.Save, in.paths.Log, in.paths.Temporary}) {
    stdfs::create_directories(d);
  }
  in.action.ID = "save-1";
  in.action.Operation = "BACKUP";
  in.action.Profile.SaveProfileID = "world";
  in.action.Profile.SaveSet = {{"save", "DIRECTORY", true}};
  in.action.Profile.ConsistencyProfile = "PROCESS_STOPPED";
  in.action.Profile.RestoreScope = "SAME_INSTANCE";
  in.action.Profile.Validation = {.ArchiveFormat = "ZIP",
                                  .MaxEntries = gamehost::runtime::kArchiveEntryCeiling,
                                  .MaxTotalUncompressedBytes = static_cast<std::int64_t>(bytes * 2),
                                  .ForbidLinksAndDevices = true,
                                  .ExcludeConfiguration = true,
                                  .ExcludeSecrets = true};
  return in;
}

// Prints the rows of one save set of target bytes, each named by its size.
void benchSaveSet(const Context& ctx, std::uint64_t target) {
  namespace backup = gamehost::backup;
  bench::ScratchDir dir;
  const std::string base = stdfs::canonical(dir.path()).string();
  const instance in = makeInstance(base + "/instance", target);
  const std::uint64_t bytes = makeSaveSet(in.paths.Save, target);
  const std::string size = humanBytes(target);

  const std::string ours_zip = base + "/ours.zip";
  const std::string their_zip = base + "/theirs.zip";
  std::int64_t ours_size = 0;
  std::string ours_sha;
  bench::Comparison b{.work = "backup of a " + size + " save set", .unit = "s", .rounds = 3};
  b.prepare = [&] {
    stdfs::remove(ours_zip);
    stdfs::remove(their_zip);
  };
  // The service reaches both folders through held handles.
  auto held = [](const std::string& path) {
    auto dir = fs::Dir::Open(path);
    if (!dir) bench::Fatal(dir.error().Message());
    return std::move(*dir);
  };
  const backup::InstanceTree tree(in.paths.Root, held(in.paths.Root));
  const fs::Dir scratch = held(base);
  b.ours = [&] {
    auto collected = backup::collectArchiveSources(ctx, tree, in.paths, in.action);
    if (!collected) bench::Fatal(collected.error().Message());
    auto written = backup::writeArchive(ctx, scratch, "ours.zip", collected->sources);
    if (!written) bench::Fatal(written.error().Message());
    auto valid = backup::validateArchiveFile(scratch, "ours.zip", "", backup::detail::limitsOf(in.action));
    if (!valid) bench::Fatal(valid.error().Message());
    if (valid->manifest.ExpandedBytes != collected->totalBytes) bench::Fatal("backup archive lost bytes");
    ours_size = valid->size;
    ours_sha = valid->sha256;
  };
  b.peer = "zip -r -6";
  b.theirs = [&] { bench::Shell("cd '" + in.paths.Root + "' && zip -q -r -6 '" + their_zip + "' save"); };
  // 7-Zip's zip on every core, at its level 5 (deflate, as zip's -6).
  const std::string seven_zip = base + "/theirs-7zz.zip";
  bench::Comparison s = b;
  s.peer = "7zz a -tzip -mx=5 -mmt=on";
  s.prepare = [&] {
    stdfs::remove(ours_zip);
    stdfs::remove(seven_zip);
  };
  s.theirs = [&] {
    bench::Shell("cd '" + in.paths.Root + "' && 7zz a -tzip -mx=5 -mmt=on -bd -bso0 -bsp0 '" + seven_zip +
                 "' save");
  };
  const std::vector<bench::Row> rows = bench::CompareTogether({b, s});
  for (const bench::Row& row : rows) bench::Print(row);
  bench::Print({.work = "backup archive size of a " + size + " save set",
                .unit = "B",
                .ours = static_cast<double>(ours_size),
                .peer = "zip -r -6",
                .theirs = static_cast<double>(stdfs::file_size(their_zip))});
  bench::Print({.work = "backup archive size of a " + size + " save set",
                .unit = "B",
                .ours = static_cast<double>(ours_size),
                .peer = "7zz a -tzip -mx=5 -mmt=on",
                .theirs = static_cast<double>(stdfs::file_size(seven_zip))});

  // Both restore the archive ours wrote, into a fresh empty directory; the
  // rounds above may have ended with the peer's, after ours was removed.
  b.ours();
  const std::string out = base + "/restored";
  bench::Comparison r{.work = "restore of a " + size + " save set", .unit = "s", .rounds = 3};
  r.prepare = [&] {
    stdfs::remove_all(out);
    stdfs::create_directory(out);
  };
  r.ours = [&] {
    auto file = scratch.OpenFile(fs::RelPath::MustParse("ours.zip"));
    if (!file) bench::Fatal(file.error().Message());
    // As the restore runs it: the digest read beside the checks and the
    // extraction, and known before the extraction counts as done.
    auto structure = backup::validateArchiveStructure(*file, backup::detail::limitsOf(in.action));
    if (!structure) bench::Fatal(structure.error().Message());
    backup::ArchiveDigestCheck digest(*file, *structure, ours_sha);
    if (Error err = backup::validateArchiveSaveSet(*file, structure->size, in.paths, in.action); err) {
      bench::Fatal(err.Message());
    }
    auto extracted =
        gamehost::runtime::ExtractZIPToStaging(*file, backup::detail::limitsOf(in.action), held(out), out);
    if (!extracted) bench::Fatal(extracted.error().Message());
    if (extracted->ExpandedBytes != bytes) bench::Fatal("restore lost bytes");
    if (auto valid = digest.Wait(); !valid) bench::Fatal(valid.error().Message());
  };
  r.peer = "unzip";
  r.theirs = [&] { bench::Shell("unzip -q '" + ours_zip + "' -d '" + out + "'"); };
  bench::Print(bench::Compare(r));
  r.work += ", on the disk";
  r.peer = "unzip; sync -f";
  r.theirs = [&] { bench::Shell("unzip -q '" + ours_zip + "' -d '" + out + "' && sync -f '" + out + "'"); };
  bench::Print(bench::Compare(r));
  stdfs::remove_all(out);

  bench::Comparison m{.work = "save-set measurement of a " + size + " save set", .unit = "s", .rounds = 5};
  m.ours = [&] {
    auto collected = backup::collectArchiveSources(ctx, tree, in.paths, in.action);
    if (!collected) bench::Fatal(collected.error().Message());
    if (collected->totalBytes != bytes) bench::Fatal("measurement differs from the bytes written");
  };
  m.peer = "du -sb";
  m.theirs = [&] { bench::Shell("du -sb '" + in.paths.Save + "' > /dev/null"); };
  bench::Print(bench::Compare(m));
}

}  // namespace

int main() {
  const Context ctx = Background();
  for (const std::uint64_t target : saveSetSizes()) benchSaveSet(ctx, target);
  return 0;
}
