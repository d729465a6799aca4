// Extraction of a large gzip-compressed tar by the bounded extractor of the
// game process supervisor (limits, portable names, no links, the manifest
// digest of the result, the extracted tree flushed to the disk) against
// `bsdtar -x` of the same archive into the same kind of empty directory, and
// against `bsdtar -x` followed by `sync -f`, which pays for the same
// durability.
//
// What the profiles showed (release build, perf): with an fsync per file,
// 60 to 70 % of the wall time was waiting for the disk once per entry, one
// after the other; the extractor now flushes the staging file system once
// after the last write (syncfs), which also carries the directories made.
// What remains against bare `bsdtar -x` is that flush itself (the disk
// writing 256 MiB, which `bsdtar` leaves to the kernel for later) and about
// a quarter more CPU: the copy out of the tar reader into our buffer (bsdtar
// writes libarchive's blocks in place), the per-entry directory and path
// checks the bounded extraction must make, and the manifest walk. Starting
// each file's writeback as it closes (sync_file_range) moved the block
// allocation onto our thread and did not shorten the wall time, so it is not
// done.
#include <cstdio>
#include <filesystem>
#include <string>

#include "gamehost/runtime/archive_extract.h"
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
  c.prepare = [&] {
    fs::remove_all(out);
    fs::create_directory(out);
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
