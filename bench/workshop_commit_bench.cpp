// Mod content at scale, through the mod manager's own file code and against
// a plain `cp -a` of the same tree as the limit of the disk:
//   seal:    one Workshop item (20,000 files in 20 folders, 2 GiB) copied
//            from the download tool's workspace into the private content
//            store: every file opened by handle, hashed, written privately
//            and flushed, the source proved unchanged, the index written,
//            then the sealed directory confirmed;
//   commit:  the sealed item proved again (every file hashed), then every
//            file created below the install by one journaled commit, the
//            code Apply runs once its plan is verified: the operation begun
//            in a real journal, the steps planned, the before-state frozen,
//            then each step in order (its journal intent, the rename of its
//            file, which the managed file port staged, secured and flushed
//            ahead on its flush threads, the read-back, its applied mark),
//            the install made durable and confirmed, the operation recorded
//            SUCCEEDED;
//   mod set: 200 packages of 25 files each committed the same way, then the
//            commit's own failure handling after its steps: every step
//            restored from the journal (the new files removed by their
//            digests), the install made durable again, as a commit and its
//            rollback touch the files. What these two rows leave out of
//            Apply: verifying the signed plan, the grant and lease checks,
//            staging the packages' content (its own rows elsewhere).
// Each of our runs is a child process with the open-file soft limit at
// systemd's default of 1024; its peak resident memory is reported in the
// row's text (it must follow the number of files, not their bytes). Sizes:
// QB_BENCH_WORKSHOP_BYTES (suffix K, M or G; default 2G), files
// QB_BENCH_WORKSHOP_FILES (default 20000).
//
// Each work has two limit rows: `cp -a`, which leaves its copy in the page
// cache, and `cp -a` followed by `sync -f`, the same copy on the disk, which
// is what ours must be measured against: ours flushes what it writes (the
// goal is to stay within 3x of the synced copy).
//
// What the profile showed (perf record -g and strace -f -c of the children,
// 1,000 to 4,000 files, on a machine loaded to about 20 on 15 cores, so the
// ratios of one run count, not the seconds):
//   seal:    about 23 system calls a file (open by handle, status, read,
//            write, flush, close): the CPU was never the matter; the wall
//            time was 20,000 flushes, each waiting for its own commit of the
//            file system's journal. Each file is still flushed before it is
//            closed, but the writer starts each file's writeback as it
//            finishes and keeps up to 64 written files open, so the first
//            flush of such a window commits the journal for all of them and
//            the others find their data written (one commit per window in
//            place of one per file). The index is written only after every
//            file of the item was flushed.
//   commit:  about 140 system calls a file, most of them proofs that the
//            held folders are still what was walked: each Replace checks its
//            chain twice (the status of every held handle and the name of
//            every folder from "/", 22 calls each time) and reads the access
//            list of each folder below the root twice (2 reads of extended
//            attributes and 2 statuses a folder), then the staging file is
//            created, written, given its list, checked, flushed, and renamed.
//            The per-file flush is the port's promise (the target never
//            holds half-written content) and stays; the proofs are the
//            port's checks against a swapped folder and stay too. The kernel
//            time of creating files (ext4's search for a free inode past
//            recently deleted ones) is as large as ours and is the same for
//            `cp -a`.
//   mod set: about 110 system calls a step for the same reasons, with 5
//            folders below the root on every path.
// Tried: the flush windows of the seal (4,000 files, 128 MiB, one run each
// on the loaded machine: 12.2 s and 0.20 of the synced copy before, 4.0 s
// and 0.43 after; CPU 4.2 s and 2.8 s; at 1,000 files of 16 MiB, where the
// synced copy is a fifth of a second, 0.24 to 0.28). Also tried: Replace
// starting the staging file's writeback before its list is set and checked;
// beside the version without it, alternating twice in one run, the commit
// and mod set rows did not move (0.11 and 0.25 of the synced copy), so it
// was taken out again. Left: the commit and the mod set stay near 0.1 and
// 0.3 of the synced copy, held by one flush per Replace (a port call that
// must not return before its target is whole) and by the proofs above;
// batching those needs a port call for many files at once.
// At the full size, after the flush windows, in one run on the loaded
// machine: seal 23.0 s (13.1 CPU s, most of it hashing 2 GiB once) against
// 3.8 s for `cp -a` and 6.3 s with `sync -f` (0.27 of the synced copy);
// commit 43.3 s (25.6 CPU s) against 3.6 s and 7.2 s (0.17); mod set 13.6 s
// against 2.1 s and 4.2 s (0.31). Before them, in a run right after: seal
// 24.7 s (0.26), commit 39.4 s (0.14), mod set 13.1 s (0.49, its synced copy
// slower that run). At 100 KiB a file the seal waits on writing the data, not
// on the journal's commits: the windows gain little there.
//
// The second profile (perf record -g of the children and the file system's
// own state, 1,000 and 4,000 files at 100 KiB a file, machine load 20 to 37
// on 15 cores): this machine's ext4 keeps no journal (/sys/fs/ext4/*/
// journal_task is "<none>", no jbd2 thread). Without a journal there is no
// commit for flushes to share: every fsync of a new file writes and waits
// for the file's data, its inode's block, its directory's blocks and inode
// (ext4_sync_parent, for a name not yet on the disk), then the disk's cache
// flush; the window's one commit for 64 files did not exist here, and the
// seal still waited on the disk once per file, one file after another. The
// CPU of all three rows (ours and `cp -a` alike) is led by the kernel's
// inode allocation (recently_deleted, find_get_block_common,
// ext4_get_group_desc: without a journal ext4 passes over every inode freed
// in the last seconds, and each round of this bench frees the tree of the
// round before just ahead of it), not by hashing (SHA-256 runs on the
// processor's SHA extensions and is not among the leading symbols) nor by
// the port's proofs (the status and attribute calls of the mod set's child
// about 2 % of its samples).
//   seal:    the flushes now run on four threads, the written files handed
//            over in batches of 32 while the next batch is written (64 open
//            at most, as before): the disk takes four flushes at once and
//            the reading, hashing and writing of the next files go on
//            beside them. Every file is still flushed before it is closed,
//            and the index only after every file's flush returned.
//   commit, mod set: each Replace flushes its staging file before the
//            rename (the port's promise: a target never holds half-written
//            content, and the call returns with its target whole), so the
//            steps of one run wait on the disk one after another; without
//            a journal that is data, inode, directory and cache flush per
//            file, which `cp -a; sync -f` pays once for the tree. That is
//            the limit of these rows as the port is called today: beside
//            the synced copy they stay near 0.15 (commit) and 0.3 to 0.5
//            (mod set, whose files are a tenth of the size). Reaching 0.33
//            needs several Replace calls in flight at once, that is the
//            commit's steps written by a batch port call or from several
//            runs, which the commit and its journal do not do today.
// Measured, 4,000 files of 400 MiB, the version before and the one after
// the seal's threaded flushes one after the other in one script (the
// machine's load about 30 for the first and 22 falling to 11 for the
// second, so compare each run's ratios, not its seconds): seal 19.1 s (6.0
// CPU s) against 1.85 s for the synced copy (0.10), then 2.49 s (2.4 CPU s)
// against 1.71 s (0.69); commit 27.1 s (0.08), then 13.2 s (0.14), its code
// unchanged; mod set 26.0 s (0.89, its synced copy slowed to 23 s by the
// load), then 15.6 s (0.31). An earlier pair at the same size (load 8 to 9,
// then 20): seal 8.54 s (0.20 of the synced copy), then 4.29 s (0.62).
// At the full size after it, in one run (load 10 rising to 15): seal 9.93 s
// (9.3 CPU s) against 4.69 s for `cp -a` and 8.32 s with `sync -f` (0.84 of
// the synced copy; 0.27 and 0.26 in the runs before, above); commit 60.0 s
// (38.4 CPU s) against 6.2 s and 9.8 s (0.16); mod set 22.0 s (12.0 CPU s)
// against 10.2 s and 9.0 s (0.41; 0.31 and 0.49 before, the same code).
//
// The third profile (4,000 files of 400 MiB, machine load 16 to 26 on 15
// cores from other work, so again compare the ratios of one run): the
// commit waited 8 ms a file on its own flush (32.5 s wall, 7.0 CPU s,
// against 3.6 s for the synced copy: 0.11), one flush after another.
// ReplaceBatch of the port (managed_files.h) now stages each file (walk,
// before-snapshot, write, access list, checks) exactly as Replace does,
// hands the staged files in batches of 32 to flushes on 16 threads while
// the next batch is staged, and renames each batch in order once every
// flush of it has returned and each target and folder are proved again:
// every staged file is still flushed by itself before its rename, and the
// renames are made durable by SyncRecovery, which both rows now call (the
// commit does so too). A process killed anywhere leaves each target with
// its old or its new content whole (ManagedFilesTest.
// KilledBatchLeavesEachFileOldOrNew).
// Measured, 4,000 files of 400 MiB, one run each after the other:
//   one Replace after another:      commit 32.5 s (7.0 CPU s), 0.11 of the
//                                   synced copy (3.6 s); mod set 51.4 s
//                                   (12.2 CPU s) against 37.4 s, 0.73;
//   batch, flushes on 4 threads:    commit 10.1 s (3.6 CPU s), 0.18 (1.9 s);
//                                   mod set 30.4 s (7.2 CPU s) against
//                                   31.8 s, 1.05; in a later run the commit
//                                   5.8 s (4.3 CPU s), 0.32 (1.9 s);
//   batch, flushes on 16 threads:   commit 4.1 s (3.6 CPU s), 0.39 (1.6 s);
//   batch, one syncfs a batch in place of its 32 flushes: commit 3.9 s
//                                   (2.8 CPU s), 0.65 (2.6 s), not kept: it
//                                   writes back whatever else is dirty on the
//                                   file system (a running game's saves) and
//                                   so waits on other writers.
// Then the whole bench in one run at the same size (load 24 to 21): seal
// 4.0 s (2.2 CPU s) against 2.9 s for the synced copy (0.73); commit 4.6 s
// (4.2 CPU s) against 0.68 s for `cp -a` and 1.79 s with `sync -f` (0.39);
// mod set 13.9 s (7.1 CPU s) against 9.6 s and 10.7 s (0.77).
// The mod set's synced copy swings with the load (11 s to 37 s in these
// runs), so its ratios move more than ours. Those rows measured the port's
// batch, which the journaled commit did not use (it wrote its steps one at a
// time: intent, write with its own flush, read-back, applied mark). The
// commit and its rollback now stage and flush up to 64 steps ahead through
// the port's staged replacements and take each step's intent, rename,
// read-back and mark in order, and the two rows measure that journaled
// commit itself.
// Measured, 4,000 files of 400 MiB, these rows built once over the commit
// that wrote one step after another and once over the staged one, one run
// after the other (load 22 falling to 11, then 11 to 14): commit 29.2 s
// (13.8 CPU s) against 1.73 s for the synced copy (0.06), then 16.2 s
// (12.3 CPU s) against 1.52 s (0.09); mod set 28.5 s (17.6 CPU s) against
// 3.86 s (0.14), then 27.9 s (15.9 CPU s) against 7.64 s (0.27, its synced
// copy slower in that run). The flushes no longer hold these rows: most of
// their wall time is CPU, about 3 ms a step, spent on what each step does
// one after another besides its file (two journal transactions, its intent
// and its applied mark, and the read-back that hashes the file again),
// not yet profiled; the rollback restores in the same order. That, not
// the disk, is what stands between these rows and 0.33.
//
// The fourth profile (perf record -g of the children at 2,000 files of
// 200 MiB, strace -f -T of the children at 500 files, load 7 to 18 on 15
// cores): the commit's child was on the processor 3.2 ms a step, the whole
// of its wall time, and of that
//   43 %  the kernel allocating the staging file's inode (ext4_create,
//         find_inode_bit, recently_deleted, find_get_block_common): this
//         ext4 keeps no journal, so every new inode is sought past each
//         inode freed in the last minutes, one buffer lookup each;
//   11 %  flushes (fdatasync, fsync), two of them the journal's WAL, one a
//         transaction (the step's intent and its applied mark);
//   10 %  SHA-256 in libcrypto: each byte hashed three times (the sealed
//         item proved again, the staging's verified stream, the read-back);
//    9 %  fstatat: 272 calls a step, the port's proofs of its held folders
//         (the status of each and its name from "/", 24 calls a proof),
//         one before each read of the read-back and one at its end;
//   the rest spread over SQLite, the walk's bookkeeping and the writes.
// The journal's statements are prepared once per connection and reused,
// and no step encodes JSON. The read-back stays: it is the commit's
// inspect of the target by its name, a check of the bytes the target now
// holds, not of its identity. The inode search is not ours alone: a
// Python loop that creates, writes and fsyncs 2,000 files of 50 KB on the
// same disk takes 1.2 to 1.4 ms of CPU a file (85 % of its samples in
// find_inode_bit and recently_deleted), against 0.06 ms without the fsync;
// `cp -a` flushes nothing and `sync -f` once, so neither pays it. On an
// ext4 with its journal (the default of a desktop's file system) the
// search is not made.
// Kept: the applied mark of a step and the intent of the next one in one
// journal transaction (Journal::MarkAppliedAndBegin; nothing a recovery
// reads happens between them, and a kill just before the next rename is a
// crash case of its own), and the RESTORED marks of a rollback, which come
// one after another once every file is back and confirmed, in one
// transaction (MarkRestoredSteps): one WAL flush a step for the commit in
// place of two, and one for all of the rollback's marks in place of one a
// step.
// Measured, 4,000 files of 400 MiB, the version before and after these two
// in turn (before, after, after, before at load 15 to 18; ours, then its
// synced copy's ratio):
//   commit:  11.2 s (7.7 CPU s, 0.08 of the synced copy), 6.4 s (5.8 CPU s,
//            0.09), 10.5 s (8.4 CPU s, 0.06), 11.8 s (9.4 CPU s, 0.07);
//   mod set: 14.1 s (9.0 CPU s, 0.29), 7.8 s (6.8 CPU s, 0.26), 14.4 s
//            (11.5 CPU s, 0.20), 13.3 s (9.7 CPU s, 0.21);
//   then at load 4 to 7: commit 8.3 s (8.3 CPU s, 0.07) after, 9.5 s
//   (8.6 CPU s, 0.07) before; mod set 9.2 s (8.0 CPU s, 0.26) after, 15.4 s
//   (12.0 CPU s, 0.16) before. Medians of the three runs of each: commit
//   8.3 s after against 11.2 s before (0.07 of the synced copy both); mod
//   set 9.2 s against 14.1 s (0.26 against 0.21).
// The runs swing with the load and with the inodes freed in the minutes
// before them (each round frees the tree of the one before, and each new
// inode is sought past those): ours moved by a third and more between runs
// of one version. Ours is faster in the medians, but the synced copy moved
// with it, so the ratios hardly did. At the full size after them, bench/run
// alone (load 6 rising to 12): seal 9.2 s (10.1 CPU s) against 3.4 s for
// the synced copy (0.37); commit 43.4 s (39.3 CPU s) against 3.2 s for
// `cp -a` and 4.4 s with `sync -f` (0.10); mod set 16.5 s (14.8 CPU s)
// against 1.5 s and 2.9 s (0.18). Left: these rows stay near 0.07 (commit)
// and 0.2 to 0.3 (mod set) of the synced copy on this machine, held by the
// kernel's inode search for each staged file, which on this file system
// without a journal every writer pays that flushes each new file, as the
// port promises (a target never holds half-written content); the Python
// loop without its flush did not pay it. The port's proofs and the
// read-back's hash are the next costs, each under a tenth.
// The journaled file system, measured (TMPDIR on a fresh ext4 with its
// journal, mkfs.ext4's defaults, in a 12 GiB file on the same disk mounted
// by a loop device, load 1 to 2): seal 12.6 s (9.8 CPU s) against 4.5 s
// for the synced copy (0.36); commit 47.5 s (36.3 CPU s) against 4.8 s
// (0.10); mod set 11.2 s (8.9 CPU s) against 1.6 s (0.14); in the same
// hour on this disk without a journal (bench/run, load 2 to 6): seal 8.0 s
// (0.50), commit 44.9 s (46.3 CPU s, 0.08), mod set 14.1 s (13.3 CPU s,
// 0.19). With the journal the commit's CPU fell by the inode search (10
// CPU s of 46) and its wall time did not: a profile of 30 s of the commit
// there (perf record -a -g) has its child on the processor 0.8 of a core,
// the rest of the time waiting in its flushes, 20,000 of them one after
// another at about 2.3 ms each, which is the row's wall time. So the
// inode search was this disk's extra cost, not the limit. The flushes the
// commit waits on one after another are not its staged files' (those run
// ahead on the flush threads) but its journal's: a step's file is renamed
// only once its intent is durable, and the next step's intent may be
// written only once this step's applied mark is (the journal admits one
// step in INTENT at a time, each begun after the step before it is
// APPLIED, which is what lets a recovery after a crash know the one file
// that may hold either content). So every step costs one durable commit
// of the journal's log, the applied mark and the next intent together
// (MarkAppliedAndBegin), in step order: 20,000 of them at the disk's
// flush latency, 2.3 ms on this ext4 with its journal, which is the row's
// 46 s. `cp -a; sync -f` flushes the tree once. The limit of these two
// rows is thus the step count times one flush, about 0.08 of the synced
// copy at 20,000 files of 100 KiB and 0.15 to 0.3 for the mod set's
// smaller files; 0.33 would need several steps in INTENT at once, which
// the journal's recovery does not allow. A quiet bench/run (load about 2):
// seal 8.3 s against 3.7 s for the synced copy (0.45); commit 41.9 s
// (43.7 CPU s) against 3.7 s (0.09); mod set 16.7 s against 2.4 s (0.15).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "harness.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/workshop_content.h"
#include "modmanager/persistence/journal/journal.h"

namespace {

using namespace qb;
namespace stdfs = std::filesystem;
namespace executor = modmanager::executor;
namespace ports = modmanager::ports;
namespace domain = modmanager::domain;
namespace wire = modmanager::modwire;
namespace commit = modmanager::commit;
namespace journal = modmanager::journal;

constexpr const char* kApp = "1623730";
constexpr const char* kItem = "3000";
constexpr const char* kManifest = "987654321";
constexpr std::uint32_t kGame = 60001;  // an account of the dynamic system range
constexpr int kPackages = 200;
constexpr int kPackageFiles = 25;

std::uint64_t sizeSetting(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const std::optional<std::uint64_t> n = bench::ByteCount(v);
  if (!n || *n == 0) bench::Fatal(std::string(name) + ": a positive count, with an optional K, M or G");
  return *n;
}

std::string mib(double bytes) { return std::to_string(static_cast<long long>(bytes / (1 << 20) + 0.5)) + " MiB"; }

wire::WorkshopTarget target() {
  return wire::WorkshopTarget{domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), *domain::NewDecimal(1), kApp, kItem,
                              *domain::NewDecimal(0), kManifest};
}

// Writes count files of about total bytes in all (sizes spread from 1 byte
// to twice the mean, the last one making up the total exactly), in 20
// folders below dir, plus a top-level "Info.json"; returns each file's
// relative path and SHA-256.
std::vector<std::pair<std::string, std::string>> writeTree(const stdfs::path& dir, std::uint64_t count,
                                                           std::uint64_t total, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<char> data(std::size_t{8} << 20);
  for (char& c : data) c = static_cast<char>(rng());
  std::vector<std::pair<std::string, std::string>> out;
  const std::string info = "{}";
  std::uint64_t left = total - info.size();
  auto write = [&](const std::string& rel, std::uint64_t size) {
    const stdfs::path p = dir / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    crypto::Sha256 h;
    std::size_t offset = rng() % data.size();
    for (std::uint64_t rest = size; rest > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, data.size() - offset));
      f.write(data.data() + offset, static_cast<std::streamsize>(n));
      h.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(data.data() + offset), n));
      rest -= n;
      offset = 0;
    }
    if (!f) bench::Fatal("cannot write " + p.string());
    const crypto::Sha256Digest d = h.Final();
    out.emplace_back(rel, encoding::HexEncode(encoding::ByteView(d)));
  };
  stdfs::create_directories(dir);
  std::ofstream(dir / "Info.json", std::ios::binary) << info;
  out.emplace_back("Info.json", encoding::HexEncode(crypto::Sha256Sum(info)));
  const std::uint64_t mean = std::max<std::uint64_t>(1, left / count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = i + 1 == count ? left : std::min(left, 1 + rng() % (2 * mean));
    if (i + 1 < count && left - size < count - i - 1) size = 1;  // keep a byte for each file still to come
    write("Content/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin", size);
    left -= size;
  }
  return out;
}

// The download tool's workspace holding the item and its install manifest.
void writeWorkspace(const stdfs::path& tool, std::uint64_t count, std::uint64_t total) {
  const stdfs::path item = tool / "steamapps/workshop/content" / kApp / kItem;
  stdfs::create_directories(item);
  (void)writeTree(item, count, total, 7);
  std::ofstream(tool / "steamapps/workshop" / (std::string("appworkshop_") + kApp + ".acf"), std::ios::binary)
      << "\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"" << kApp << "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" << kItem
      << "\"\n\t\t{\n\t\t\t\"size\"\t\t\"" << total << "\"\n\t\t\t\"manifest\"\t\t\"" << kManifest
      << "\"\n\t\t}\n\t}\n}\n";
}

// The four managed roots of an instance below base, each secured as its
// root requires, and the file port over them.
std::shared_ptr<executor::ManagedFiles> openFiles(const Context& ctx, const stdfs::path& base) {
  executor::ManagedFileOptions options;
  for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                           {"TEMPORARY", "temp"}}) {
    const stdfs::path p = base / dir;
    stdfs::create_directories(p);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) bench::Fatal("cannot open " + p.string());
    executor::managedACL acl{::geteuid(), kGame, false, std::nullopt};
    if (Error err = acl.secure(fd, name, true)) bench::Fatal(err.Message());
    struct stat st {};
    if (::fstat(fd, &st) != 0) bench::Fatal("cannot read the status of " + p.string());
    ::close(fd);
    options.Roots[name] = p.string();
    options.RootIdentities[name] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  options.GameUID = kGame;
  auto files = executor::ManagedFiles::Open(ctx, options);
  if (!files) bench::Fatal("open the managed files: " + files.error().Message());
  return *files;
}

// A plain file read from its start.
class fileReader final : public ports::Reader {
 public:
  explicit fileReader(const stdfs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) bench::Fatal("cannot open " + p.string());
  }
  ~fileReader() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return Fail(Error::New(std::strerror(errno)));
    if (n == 0) return Fail(ports::ErrEndOfStream);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// A plain file, closable as a step's content must be.
class fileStream final : public ports::ReadCloser {
 public:
  explicit fileStream(const stdfs::path& p) : reader_(p) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override { return reader_.Read(buffer); }
  Error Close() override { return {}; }

 private:
  fileReader reader_;
};

domain::ID benchID(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "0190a000-0000-7000-8000-%012x", n);
  return domain::ID(buf);
}

// The journaled commit of a set of files, through the steps Apply runs once
// its plan is verified and its content staged: the operation begun in a
// real journal (SQLite under base/db), each step planned and its
// before-image saved, the before-state frozen, then every step applied in
// order (its journal intent, the rename of its file staged and flushed
// ahead, the read-back, its applied mark), the roots made durable and
// confirmed, and the operation recorded SUCCEEDED; or, for rollBack, the
// commit's failure handling after its steps, which restores every step
// from the journal and makes the install durable again.
class journaledCommit {
 public:
  journaledCommit(const Context& ctx, const stdfs::path& base, std::shared_ptr<executor::ManagedFiles> files)
      : ctx_(ctx), files_(std::move(files)) {
    stdfs::create_directories(base / "db");
    auto dir = fs::Dir::Open((base / "db").string());
    if (!dir) bench::Fatal("journal: " + dir.error().Message());
    auto j = journal::Journal::Open(ctx, *dir);
    if (!j) bench::Fatal("journal: " + j.error().Message());
    journal_.emplace(std::move(*j));
    binding_ = wire::Binding{.HostID = benchID(1),
                             .InstanceID = benchID(100),
                             .CommandID = benchID(1001),
                             .OperationID = benchID(1),
                             .Attempt = 1,
                             .CommandSequence = 10};
    exec_.Journal = &*journal_;
    exec_.Clock = &SystemClockInstance();
    exec_.Reserve = [](const Context&, const domain::ID&, std::uint64_t) -> Result<std::function<void()>> {
      return std::function<void()>([] {});
    };
    lease_.j = &*journal_;
    lease_.instance = binding_.InstanceID;
    tx_.executor = &exec_;
    tx_.lease = &lease_;
    tx_.files = files_.get();
    tx_.recovery = files_.get();
    tx_.binding = binding_;
    tx_.before = commit::emptyBaseline(binding_.InstanceID, exec_.Now());
  }

  // A file created at target.
  void add(const ports::ManagedPath& target, const std::string& digest, std::uint64_t size, stdfs::path source) {
    commit::preparedFile f;
    f.target = target;
    f.digest = digest;
    f.size = static_cast<std::int64_t>(size);
    f.open = [source = std::move(source)]() -> Result<std::unique_ptr<ports::ReadCloser>> {
      return std::unique_ptr<ports::ReadCloser>(std::make_unique<fileStream>(source));
    };
    tx_.original[target] = domain::Digest();
    tx_.expected[target] = domain::Digest(digest);
    tx_.addStep(target, domain::Digest(), domain::Digest(digest), 0, std::move(f));
  }

  void commit() {
    check(journal_->BeginApply(ctx_, binding_, digest('a'), digest('b'), 0), "begin");
    for (const char* stage : {"PREPARING", "VALIDATING"}) check(tx_.record(ctx_, stage, std::nullopt), stage);
    check(tx_.prepareSteps(ctx_, 0), "plan the steps");
    journal::BeforeManifest manifest;
    manifest.PlanID = benchID(500);
    for (const auto& [path, d] : tx_.original) manifest.Paths.push_back({path, d.String()});
    check(journal_->FreezeBefore(ctx_, binding_, manifest), "freeze");
    check(tx_.record(ctx_, "COMMITTING", std::nullopt), "COMMITTING");
    check(tx_.applySteps(ctx_), "apply the steps");
  }

  void succeed() {
    check(tx_.confirmFinal(ctx_), "confirm");
    journal::ActualSet after = commit::emptyBaseline(binding_.InstanceID, exec_.Now());
    after.Generation = *domain::NewDecimal(1);
    check(tx_.record(ctx_, "SUCCEEDED", after), "SUCCEEDED");
  }

  void rollBack() {
    auto [receipt, err] = tx_.failed(ctx_, domain::CodeWriteFailed.AsError());
    if (!receipt || receipt->Body.Event.Status.State != "FAILED_ROLLED_BACK") {
      bench::Fatal("roll back: " + err.Message());
    }
  }

 private:
  class lease final : public ports::MutationLease {
   public:
    journal::Journal* j = nullptr;
    domain::ID instance;
    Error ConfirmStopped(const Context&) override { return {}; }
    Error HoldRecoveryGate(const Context& ctx, const domain::ID& operation) override {
      return j->Hold(ctx, instance, operation);
    }
    Error Release() override { return {}; }
  };
  static domain::Digest digest(char c) { return domain::Digest(std::string(64, c)); }
  template <class R>
  static void check(const R& r, const std::string& what) {
    if constexpr (std::is_same_v<R, Error>) {
      if (r) bench::Fatal(what + ": " + r.Message());
    } else {
      if (!r) bench::Fatal(what + ": " + r.error().Message());
    }
  }

  Context ctx_;
  std::shared_ptr<executor::ManagedFiles> files_;
  std::optional<journal::Journal> journal_;
  wire::Binding binding_;
  commit::Executor exec_;
  lease lease_;
  commit::transaction tx_;
};

void check(const Error& err, const std::string& what) {
  if (err) bench::Fatal(what + ": " + err.Message());
}

// This process's resident memory in bytes now, which a child starts with.
double residentNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs work in a child process under the open-file soft limit of 1024 and
// returns its peak resident memory in bytes (start records what the child
// inherited); a failing child ends the benchmark.
double inChild(const std::function<void()>& work, double* peak, double* start) {
  if (start != nullptr) *start = std::max(*start, residentNow());
  const pid_t pid = ::fork();
  if (pid < 0) bench::Fatal("fork");
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    work();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Fatal("our run failed");
  }
  const double bytes = static_cast<double>(usage.ru_maxrss) * 1024;
  if (peak != nullptr && bytes > *peak) *peak = bytes;
  return bytes;
}

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

// A comparison against two limits in the same rounds: c's own peer (`cp -a`,
// which leaves the copy in the page cache) and synced, the same copy made
// durable (`cp -a` followed by `sync -f`), the fair limit for ours, which
// flushes what it writes. Ours runs once a round, each peer after it or
// before it in turn; the rows come in that order.
std::vector<bench::Row> againstBoth(const bench::Comparison& c, const std::string& syncedPeer,
                                    const std::function<void()>& synced) {
  std::vector<double> ours, oursCPU, plain, plainCPU, durable, durableCPU;
  for (int r = 0; r < bench::Rounds(c.rounds); ++r) {
    auto run = [&](const std::function<void()>& fn, std::vector<double>& wall, std::vector<double>& cpu) {
      if (c.prepare) c.prepare();
      const bench::Sample m = bench::Measure(fn);
      wall.push_back(m.wall);
      cpu.push_back(m.cpu);
    };
    if (r % 2 == 0) run(c.ours, ours, oursCPU);
    run(c.theirs, plain, plainCPU);
    run(synced, durable, durableCPU);
    if (r % 2 != 0) run(c.ours, ours, oursCPU);
  }
  auto row = [&](const std::string& peer, const std::vector<double>& wall, const std::vector<double>& cpu) {
    bench::Row out{.work = c.work, .unit = c.unit, .ours = bench::Median(ours), .ours_cpu = bench::Median(oursCPU)};
    out.peer = peer;
    out.theirs = bench::Median(wall);
    out.theirs_cpu = bench::Median(cpu);
    out.limit = true;
    out.rounds = ours;
    for (std::size_t r = 0; r < ours.size(); ++r) out.paired.push_back(wall[r] / ours[r]);
    return out;
  };
  return {row(c.peer, plain, plainCPU), row(syncedPeer, durable, durableCPU)};
}

// Prints rows with the peak resident memory of ours added to their text.
void printWithPeak(std::vector<bench::Row> rows, double peak, double start) {
  for (bench::Row& row : rows) {
    row.work += "; peak RSS " + mib(peak) + " (" + mib(start) + " inherited)";
    bench::Print(row);
  }
}

}  // namespace

int main() {
  const Context ctx = Background();
  const std::uint64_t total = sizeSetting("QB_BENCH_WORKSHOP_BYTES", std::uint64_t{2} << 30);
  const std::uint64_t count = sizeSetting("QB_BENCH_WORKSHOP_FILES", 20000);
  if (total < count + 2) bench::Fatal("QB_BENCH_WORKSHOP_BYTES: at least a byte for every file");
  bench::ScratchDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  const stdfs::path tool = base / "tool";
  const stdfs::path item = tool / "steamapps/workshop/content" / kApp / kItem;
  writeWorkspace(tool, count, total);
  const std::string label = std::to_string(count) + " files, " + mib(static_cast<double>(total));

  auto baseDir = fs::Dir::Open(base.string());
  if (!baseDir) bench::Fatal(baseDir.error().Message());
  auto storeMade = executor::ensureModPrivateDirectoryAt(ctx, *baseDir, "store", false);
  if (!storeMade) bench::Fatal(storeMade.error().Message());
  const fs::Dir store = std::move(*storeMade);
  const stdfs::path limitCopy = base / "cp";
  int sealed = 0;
  std::string contentName;  // the newest sealed directory, below store
  std::optional<fs::Dir> content;
  auto freshContent = [&] {
    std::error_code ec;
    if (!contentName.empty()) stdfs::remove_all(base / "store" / contentName, ec);
    stdfs::remove_all(limitCopy, ec);
    contentName = "c" + std::to_string(++sealed);
    auto made = executor::ensureModPrivateDirectoryAt(ctx, store, contentName, false);
    if (!made) bench::Fatal(made.error().Message());
    content = std::move(*made);
  };
  auto seal = [&] {
    auto source = fs::Dir::Open(tool.string());
    if (!source) bench::Fatal(source.error().Message());
    auto index = executor::CopyHeldWorkshopContentAt(ctx, *source, *content, total, executor::kMaxWorkshopFiles,
                                                     target());
    if (!index) bench::Fatal("seal: " + index.error().Message());
    check(executor::SyncWorkshopContentAt(ctx, *content), "confirm");
    if (index->Files.size() != count + 1 || index->TotalBytes != total) bench::Fatal("seal: a different item");
  };

  // Seal.
  double sealPeak = 0, sealStart = 0;
  bench::Comparison s{.work = "seal one Workshop item (" + label + ")", .unit = "s", .rounds = 3};
  s.prepare = freshContent;
  s.ours = [&] { inChild(seal, &sealPeak, &sealStart); };
  s.peer = "cp -a";
  s.theirs = [&] { bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy)); };
  s.limit = true;
  printWithPeak(againstBoth(s, "cp -a; sync -f",
                            [&] { bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy) + " && sync -f " + quoted(limitCopy)); }),
                sealPeak, sealStart);

  // Commit the sealed item below the install.
  freshContent();
  seal();
  // The record the journal would hold: the index as sealed.
  std::ifstream indexFile(base / "store" / contentName / "index.json", std::ios::binary);
  const std::string indexText((std::istreambuf_iterator<char>(indexFile)), std::istreambuf_iterator<char>());
  auto record = json::Unmarshal<executor::WorkshopContent>(indexText);
  if (!record) bench::Fatal("index: " + record.error().Message());
  const stdfs::path instance = base / "instance";
  const std::string below = "Mods/Workshop/" + std::string(kItem) + "/";
  auto clearInstall = [&] {
    std::error_code ec;
    stdfs::remove_all(instance, ec);
    stdfs::remove_all(limitCopy, ec);
  };
  auto commit = [&] {
    std::shared_ptr<executor::ManagedFiles> files = openFiles(ctx, instance);
    // The sealed item proved again (every file hashed, as the commit's
    // staging reads it), then every file a step of one journaled commit.
    auto read = executor::ReadWorkshopContent(
        ctx, *content, record->SHA256, record->Files.size(), record->TotalBytes,
        [&](const std::string&, std::int64_t, ports::Reader& reader) -> Error {
          std::byte buf[1 << 16];
          for (;;) {
            Result<std::size_t> n = reader.Read(buf);
            if (!n) return Is(n.error(), ports::ErrEndOfStream) ? Error() : n.error();
          }
        },
        target());
    if (!read) bench::Fatal("commit: " + read.error().Message());
    journaledCommit run(ctx, instance, files);
    // The sealed store holds each file under its row number.
    for (std::size_t row = 0; row < record->Files.size(); ++row) {
      const executor::WorkshopFile& f = record->Files[row];
      run.add({ports::RootInstall, domain::RelativePath(below + f.Path)}, f.SHA256, static_cast<std::uint64_t>(f.Size),
              base / "store" / contentName / std::to_string(row));
    }
    run.commit();
    run.succeed();
  };
  double commitPeak = 0, commitStart = 0;
  bench::Comparison c{.work = "commit the sealed item below the install (" + label + ")", .unit = "s", .rounds = 3};
  c.prepare = clearInstall;
  c.ours = [&] { inChild(commit, &commitPeak, &commitStart); };
  c.peer = "cp -a";
  c.theirs = [&] { bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy)); };
  c.limit = true;
  printWithPeak(againstBoth(c, "cp -a; sync -f",
                            [&] { bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy) + " && sync -f " + quoted(limitCopy)); }),
                commitPeak, commitStart);
  clearInstall();
  {
    std::error_code ec;
    stdfs::remove_all(base / "store" / contentName, ec);
    stdfs::remove_all(tool, ec);
  }

  // A mod set of 200 packages committed and rolled back.
  const stdfs::path set = base / "set";
  const std::uint64_t setBytes = std::max<std::uint64_t>(total / 10, kPackages * (kPackageFiles + 3));
  std::vector<std::vector<std::pair<std::string, std::string>>> packages;
  for (int p = 0; p < kPackages; ++p) {
    packages.push_back(writeTree(set / ("pkg-" + std::to_string(p)), kPackageFiles, setBytes / kPackages,
                                 100 + static_cast<std::uint64_t>(p)));
  }
  auto commitAndRollBack = [&] {
    std::shared_ptr<executor::ManagedFiles> files = openFiles(ctx, instance);
    journaledCommit run(ctx, instance, files);
    for (int p = 0; p < kPackages; ++p) {
      const std::string pkg = "pkg-" + std::to_string(p);
      for (const auto& [rel, digest] : packages[static_cast<std::size_t>(p)]) {
        run.add({ports::RootInstall, domain::RelativePath("mods/" + pkg + "/" + rel)}, digest,
                stdfs::file_size(set / pkg / rel), set / pkg / rel);
      }
    }
    run.commit();
    run.rollBack();
  };
  double setPeak = 0, setStart = 0;
  const std::string setLabel = std::to_string(kPackages) + " packages, " +
                               std::to_string(kPackages * (kPackageFiles + 1)) + " files, " +
                               mib(static_cast<double>(setBytes));
  bench::Comparison m{.work = "commit and roll back a mod set (" + setLabel + ")", .unit = "s", .rounds = 3};
  m.prepare = clearInstall;
  m.ours = [&] { inChild(commitAndRollBack, &setPeak, &setStart); };
  m.peer = "cp -a; rm -r";
  m.theirs = [&] { bench::Shell("cp -a " + quoted(set) + " " + quoted(limitCopy) + " && rm -r " + quoted(limitCopy)); };
  m.limit = true;
  printWithPeak(againstBoth(m, "cp -a; sync -f; rm -r",
                            [&] {
                              bench::Shell("cp -a " + quoted(set) + " " + quoted(limitCopy) + " && sync -f " +
                                           quoted(limitCopy) + " && rm -r " + quoted(limitCopy));
                            }),
                setPeak, setStart);
  return 0;
}
