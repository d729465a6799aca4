// Commands accepted per second by the game host journal (synchronous FULL,
// one transaction per command with its checks and watermark), against a bare
// SQLite loop doing the same inserts with the same settings on the same disk.
// The bare loop is the limit: the same transaction shape (BEGIN IMMEDIATE,
// the insert, the watermark, COMMIT in WAL with synchronous FULL), each
// result checked, and its statements compiled once (the connection keeps
// done statements for their text, as it does for the journal).
// Temporary files go to $TMPDIR: point it at the disk to measure.
//
// What the profiles showed (strace -f -T, perf --call-graph dwarf; a shared
// disk at load 20 to 30): both loops sync the log once per commit and write
// the same pages (about 12.5 writes per command). The bare loop used to start
// from its migrations' log left in place while the journal's open truncates
// it; a log that grows syncs its size too, so the bare loop's syncs were
// cheaper (0.69 against 0.84 ms). It now starts from a truncated log as well.
// Of the journal's CPU samples, the commit was about three quarters; the
// rest was the command's encoding (JSON and SHA-256, the payload written
// and then read back as raw JSON, a digest context made and freed each
// time), the duplicate and watermark reads, and decoding the whole stored
// document for the record returned. The encoding now writes the payload in
// place and reuses one digest context a thread, the lookup's statement text
// is built once, the JSON reader allocates each container once, and the
// returned command is restored from the command just encoded (the header
// as written, the payload read back from the document's bytes, the whole
// validated: what decoding the document gives, which a test holds).
//
// A look on the disk (perf --call-graph dwarf, load 6 to 15) then found the
// journal 0.81 to 1.02 of the bare loop, its CPU per command 320 to 430 us
// against the bare loop's, about 90 us more: the acceptance's reads and
// decoding (the lookup of an earlier command under the identifier and the
// watermark read, two statements the bare loop does not run; restoring the
// stored form; the encoding, its SHA-256 started over through OpenSSL's
// provider layer each time), and a commit, begin, insert and update that
// each cost 15 to 20 % more than the bare loop's for the same writes, the
// thread coming back to them with caches the acceptance had filled.
//
// Where it stands. A host's next command now runs the bare loop's
// statements and no others: the watermark's update moves it only from the
// sequence before the command's (the order check), and the row's insert
// meets any earlier command under the identifier through its primary key
// and a tombstone through its trigger (the duplicate check); anything else,
// or an insert refused, puts the watermark back and goes through every
// check in turn. The SHA-256 context starts from a copy of one started once
// a thread, and the document's text is allocated once. On tmpfs (perf, load
// 18; 20,000 commands a side) the journal's samples are 10 % above the bare
// loop's (before: 49 %), its begin, statements and commit within 2 % of the
// bare loop's; what is left is the acceptance's own work, the encoding with
// validation and digest (48 % of the difference, the digest 18 %) and the
// stored form restored from the payload's bytes and validated (47 %, two
// thirds of it reading the payload's JSON). The CPU a command costs above the
// bare loop went from 18 to 10 us (medians of three runs at load 19; the
// bare loop 41 to 55 us). On the shared disk at load 11 to 18, nine runs
// each of the old and the new journal, alternating, gave a median of 0.94
// before (0.89 to 1.01, one 1.19) and 0.99 after (0.92 to 1.01, one 0.83
// and one 1.28 where a burst of other writes fell on one side), the CPU a
// command costs 10 to 20 us above the bare loop's at load 13 to 18 (before:
// 30 to 40 us).
// The record returned is what a read of the row gives: the stored form can
// differ from the command given (times to the millisecond, text the encoder
// repairs), so the payload is read back wherever its text could give
// another value.
//
// The next look (perf --call-graph dwarf and strace -f -y, on tmpfs and on
// the disk: ext4 without its journal on a virtio disk, load 11 to 24). Both
// loops make the same system calls a round: 102 fdatasyncs, about 1,055
// writes and 600 locks of the log's index, the journal's log one frame
// longer for its watermark's insert; 54 to 62 % of either side's samples on
// the disk are in fdatasync. Two costs of the journal's were found:
// - The round (100 commands from fresh databases) had a fixed cost: the
//   bare loop's watermark row is made before it, the journal's by the
//   host's first command, which took the path of every check (the record
//   lookup, two watermark reads, the watermark's insert, the row and the
//   update: five statements compiled and run for that one command), 4.3 %
//   of the journal's samples on tmpfs. A host's first command now makes its
//   watermark at 1 and goes on as a next command does (the watermark
//   removed again when the row is refused).
// - Restoring the stored form read the payload's JSON back (1.4 % of the
//   samples on the disk). A payload of bool, integer and valid UTF-8 string
//   fields only (lifecycle, backup, player action, storage root, export and
//   confirmation commands, and those with none) reads back as itself, which
//   json::ReadsBackExactly tells without reading; the others are read back.
// What is left (the disk, load 20): the journal's samples 5.6 % above the
// bare loop's (before: 9.4 %), the encoding 4.7 % of them (its SHA-256
// 2.5 %, mostly OpenSSL's final and context copy rather than the hashing)
// and the restore 1 %. Run alone, the encoding and the restore cost about
// 2 us a command; between the statements they cost more than that: the
// bare loop given the same encoding and restore (an experiment, not kept)
// ran 6 us a command slower on tmpfs and came within 1.8 us of the journal.
// On the disk, where each command also comes back from its sync to caches
// other processes filled, the difference is larger again (CPU 20 to 55 us a
// command above the bare loop's at load 10 to 43).
// Medians of alternating runs of this row, before and after: on tmpfs (load
// 14 to 25, twelve runs each) 0.835 and 0.885, the journal's time above
// the bare loop's going from 11.8 to 8.4 us a command (the bare loop about
// 64 us); on /var/tmp, a disk other runs were loading (load 10 to 43, the
// bare loop at 250 to 2,000 commands a second), 0.945 over eighteen runs
// before (0.81 to 1.48), 1.00 over nine with the first change alone and
// 1.01 over eight with both (0.90 to 1.15).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/migrations.h"
#include "harness.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

Command startCommand(std::uint64_t seq) {
  const Time t0 = Time(std::chrono::seconds(1704067200));
  Command c;
  c.ID = "cmd-" + std::to_string(seq);
  c.HostID = "host-a";
  c.Sequence = seq;
  c.Type = CommandType::StartInstance;
  c.TargetID = "inst-1";
  c.DesiredRevision = c.ExpectedActualRevision = c.CredentialEpoch = c.PermissionEpoch = 1;
  c.Priority = Priority::ManualAction;
  c.IssuedAt = t0;
  c.ExpiresAt = t0 + 60s;
  c.Payload = LifecyclePayload{};
  return c;
}

// Commands per run; every run starts from fresh databases. Many short runs
// rather than a few long ones: on a shared disk a burst of someone else's
// writes then spoils a few runs of either side, which the median drops,
// instead of most of one side's few.
constexpr int kCommands = 100;

struct Bare {
  std::unique_ptr<sqlite::Connection> conn;
  std::vector<EncodedCommand> encoded;
};

}  // namespace
}  // namespace qb::gamehost

int main() {
  using namespace qb;
  using namespace qb::gamehost;
  bench::ScratchDir dir;
  int round = 0;
  std::unique_ptr<Journal> journal;
  Bare bare;
  std::uint64_t seq = 0;

  bench::Comparison c{
      .work = "journal: commands accepted per second (synchronous FULL)",
      .unit = "commands/s",
      .rounds = 31,
      .per = kCommands,
      .rate = true,
  };
  // Fresh databases for each run, opened and migrated outside the
  // measurement; the bare loop's documents are encoded beforehand too.
  c.prepare = [&] {
    ++round;
    const std::string state = dir.File("r" + std::to_string(round));
    std::filesystem::create_directories(state);
    auto j = OpenJournal(Background(), JournalLocation{state + "/gamehost.db"}, {.clock = &SystemClockInstance()});
    if (!j) bench::Fatal(j.error().Message());
    journal = std::move(*j);
    auto conn = sqlite::Connection::Open(state + "/bare.db");  // WAL, synchronous FULL
    if (!conn) bench::Fatal(conn.error().Message());
    sqlite::MigrateOptions opts{.ledger = {.table = std::string(kJournalMigrationLedger)}};
    if (auto r = sqlite::Migrate(*conn, JournalMigrations(), opts); !r) bench::Fatal(r.error().Message());
    if (Error err = conn->Exec("INSERT INTO host_watermarks(host_id) VALUES('host-a')"); err) bench::Fatal(err.Message());
    // The same WAL state as the journal's: its open checkpoints the
    // migrations and truncates the log, so both loops grow it from empty
    // (a commit that grows the log syncs its size too).
    auto truncated = conn->Checkpoint(sqlite::CheckpointMode::Truncate);
    if (!truncated || truncated->busy) bench::Fatal("checkpoint the bare database's migrations");
    bare.conn = std::make_unique<sqlite::Connection>(std::move(*conn));
    bare.encoded.clear();
    for (int i = 1; i <= kCommands; ++i) bare.encoded.push_back(marshalCommand(startCommand(i)).value());
    seq = 0;
  };
  c.ours = [&] {
    for (int i = 0; i < kCommands; ++i) {
      auto acc = Accept(*journal, Background(), startCommand(++seq));
      if (!acc) bench::Fatal(acc.error().Message());
    }
  };
  c.peer = "bare SQLite insert loop";
  c.limit = true;
  c.theirs = [&] {
    for (int i = 0; i < kCommands; ++i) {
      ++seq;
      Command cmd = startCommand(seq);
      const auto& enc = bare.encoded[static_cast<std::size_t>(i)];
      auto tx = bare.conn->Begin();
      if (!tx) bench::Fatal(tx.error().Message());
      Error inserted = tx->Exec(
          "INSERT INTO command_journal(command_id, host_id, sequence, command_type, priority, target_id, "
          "fence_revision, safety_critical, command_json, command_sha256) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          cmd.ID, cmd.HostID, cmd.Sequence, 1, 3, cmd.TargetID, 0, 0, encoding::AsBytes(enc.Document),
          encoding::ByteView(enc.SHA256));
      if (inserted) bench::Fatal(inserted.Message());
      if (Error err = tx->Exec("UPDATE host_watermarks SET last_accepted_sequence = ? WHERE host_id = 'host-a'", seq);
          err) {
        bench::Fatal(err.Message());
      }
      if (Error err = tx->Commit(); err) bench::Fatal(err.Message());
    }
  };
  bench::Print(bench::Compare(c));
  return 0;
}
