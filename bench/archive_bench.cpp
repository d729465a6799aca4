// Extraction of a large gzip-compressed tar by the bounded extractor of the
// game process supervisor (limits, portable names, no links, the manifest
// digest of the result, the extracted tree flushed to the disk) against
// `bsdtar -x` of the same archive into the same kind of empty directory, and
// against `bsdtar -x` followed by `sync -f`, which pays for the same
// durability.
//
// What the profiles showed (release build, perf, on a machine shared with
// other builds, load 8 to 34 on 15 cores):
// - With an fsync per file, 60 to 70 % of the wall time was waiting for the
//   disk once per entry, one after the other; the extractor flushes the
//   staging file system once after the last write (syncfs), which also
//   carries the directories made.
// - Then all of it ran on one thread: zlib's CRC-32 of every inflated byte
//   (a quarter of the CPU; `bsdtar` checks none), inflate, the copy out of
//   the tar reader, the file creations and writes, and at the end the flush
//   of 256 MiB (0.1 to 0.2 s). Now the CRC-32 is libdeflate's (a third of
//   zlib's time), a thread inflates a few blocks ahead of the tar parser,
//   two writer threads create and write the files and start each file's
//   writeback (sync_file_range) as it completes, so that the final syncfs
//   finds our data on the disk (2 to 30 ms; more is other processes' data
//   on the same file system, which syncfs also waits for), and each folder
//   is checked once rather than per file.
// - What remains: inflate itself (about 0.2 s of one thread, as for
//   `bsdtar`), the creation of 1,000 files, and the CPU that durability
//   costs: our threads start the writeback that `bsdtar` leaves to the
//   kernel's flusher threads (whose CPU is counted for neither), so ours
//   uses 1.3 to 1.8 times its CPU. Where every core is busy that CPU
//   decides: at load 8 ours was 1.4 to 1.6 times as fast as bare
//   `bsdtar -x`, at load 20 to 34 between 0.85 and 1.15 of it, while
//   against `bsdtar -x; sync -f`, which pays for the same durability, it
//   stayed 1.1 to 2.2 times as fast. Each file's fsync instead of the one
//   syncfs was tried and is 3 to 5 times slower (a journal commit or a
//   writeback wait per file).
#include <cstdio>
#include <filesystem>
#include <string>

#include "gamehost/running/runtime/archive_extract.h"
#include "harness.h"

int main() {
  using namespace qb;
  namespace fs = std::filesystem;
  bench::ScratchDir dir;

  // 1,000 files in 20 folders, 256 MiB in all: half of each file random
  // (incompressible), half text, as game server files mostly are.
  constexpr int kFolders = 20, kFiles = 1000;
  const std::string tree = dir.File("tree");
  bench::Shell("mkdir -p '" + tree + "' && cd '" + tree + "' && for d in $(seq 1 " + std::to_string(kFolders) +
               "); do mkdir -p d$d; done && for i in $(seq 1 " + std::to_string(kFiles) + "); do "
               "f=d$((i % " + std::to_string(kFolders) + " + 1))/file$i.dat; "
               "head -c 131072 /dev/urandom > $f; yes \"line $i of a server file\" | head -c 131072 >> $f; done");
  const std::string archive = dir.File("big.tar.gz");
  // Named by their folders: the extractor refuses a "./" root entry.
  bench::Shell("cd '" + tree + "' && bsdtar -czf '" + archive + "' d*");
  bench::Shell("rm -rf '" + tree + "'");

  const std::string out = dir.File("out");
  bench::Comparison c{.work = "extract a 256 MiB tar.gz of 1,000 files", .unit = "s", .rounds = 5};
  // Each run starts on a quiet file system: what the last one left to the
  // kernel (the peer's files, written back later, and their removal here)
  // is flushed before it, so that no run pays for another's.
  c.prepare = [&] {
    fs::remove_all(out);
    fs::create_directory(out);
    bench::Shell("sync -f '" + out + "'");
  };
  c.ours = [&] {
    auto m = gamehost::runtime::ExtractTarGzToStaging(
        archive, {.MaximumEntries = 10'000, .MaximumExpandedBytes = std::uint64_t{1} << 30}, out);
    if (!m) bench::Fatal(m.error().Message());
  };
  c.peer = "bsdtar -x";
  c.theirs = [&] { bench::Shell("bsdtar -x -f '" + archive + "' -C '" + out + "'"); };
  bench::Print(bench::Compare(c));
  c.work += ", on the disk";
  c.peer = "bsdtar -x; sync -f";
  c.theirs = [&] { bench::Shell("bsdtar -x -f '" + archive + "' -C '" + out + "' && sync -f '" + out + "'"); };
  bench::Print(bench::Compare(c));
  return 0;
}
