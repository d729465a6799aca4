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
// What limits it now (the history of the profiles and of each measured run
// is in bench/results/):
//   backup:      zlib's deflate at level 6, nearly all of the CPU, cut into
//                1 MiB pieces on the archive threads
//                (QUILLBROOK_ARCHIVE_THREADS); the wall time is that CPU over
//                the cores the machine leaves;
//   restore:     the archive's digest, read whole before anything else
//                reads it (one SHA-256 pass, about 1.2 s of a 2 GiB set),
//                then the largest file's inflate on one thread and the
//                disk's time for the restored bytes, which the one syncfs
//                waits for (with whatever else lies dirty on that file
//                system);
//   measurement: the statuses' kernel work (fstatat) shared by the walking
//                thread and its helpers.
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
    // As the restore runs it: the digest first, then the checks and the
    // extraction.
    auto valid = backup::validateArchiveFile(*file, ours_sha, backup::detail::limitsOf(in.action));
    if (!valid) bench::Fatal(valid.error().Message());
    if (Error err = backup::validateArchiveSaveSet(*file, valid->size, in.paths, in.action); err) {
      bench::Fatal(err.Message());
    }
    auto extracted =
        gamehost::runtime::ExtractZIPToStaging(*file, backup::detail::limitsOf(in.action), held(out), out);
    if (!extracted) bench::Fatal(extracted.error().Message());
    if (extracted->ExpandedBytes != bytes) bench::Fatal("restore lost bytes");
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
