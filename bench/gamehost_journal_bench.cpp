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
// Where it stands (strace on the disk; perf on tmpfs, where syncs cost nothing):
// both loops make the same writes (1,446 against 1,448 log writes of the
// same bytes for 100 commands, 109 against 110 log syncs, the same reads
// and locks). On tmpfs a command costs the bare loop 61 to 70 us of CPU and
// the journal 14 to 22 us more (before: 17 to 28 us more); of the
// journal's samples, the commit 57 % (14 % more than the bare loop's for
// the same writes: the kernel copies them from colder caches), the checks
// the acceptance must make 15 %: encoding with validation and digest 5 %,
// the lookup of an earlier command under the same identifier 4 %, restoring
// the stored form with its validation 3 %, the watermark read 3 %. Against
// a disk commit of 0.45 to 2 ms that is 1 to 5 %. On the shared disk at
// load 20 the ratio scattered from 0.79 to 2.35 run to run (the bare loop
// against itself on the journal's database, same shape: 0.99 to 1.17); at
// load 8 to 11 (the bare loop at 1,485 to 1,883 commands/s) five runs gave
// 0.81 to 0.99, median 0.91, and a profile of one of them had as many CPU
// samples in the journal's acceptances as in the bare loop's commands,
// the journal's own work (5 %) made up by commits that happened to cost
// less. What is left above the bare loop is the work the acceptance must
// do; whether it stays within the last 5 % is for a quiet disk to show.
//
// A later look (perf --call-graph dwarf on the disk, load 6 to 15): four
// runs gave 1.00, 0.81, 0.81 and 0.96, three more 0.97, 0.93 and 1.02, and
// the CPU each side spends per command on the disk is 320 to 430 us, most of
// it the commit (fdatasync, the virtual disk's notifications, the writes).
// Ours had 14.6 % more samples than the bare loop (8,830 against 7,704 over
// 3,100 commands each), about 90 us a command, several times what the same
// work costs on tmpfs: after each sync the thread comes back to cold caches,
// so every piece of code the acceptance runs costs more there. Of the
// difference: the command's encoding 38 % (of which its SHA-256, with
// OpenSSL starting the digest over through its provider layer, half), the
// lookup of an earlier command under the same identifier 19 %, restoring
// the stored form with its validation 18 %, the watermark read 14 %, and the
// commit's own extra 17 %. Each of these is a check the acceptance must
// make (a duplicate answered, the sequence checked against the watermark,
// the stored form returned as a read gives it), so the ratio stays at 0.9
// to 1.0 here, below 0.95 in about half the runs, the spread of the shared
// disk deciding on which side a run falls.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/command/journal_encoding.h"
#include "gamehost/journal/acceptance.h"
#include "gamehost/journal/migrations.h"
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
    auto j = OpenJournal(Background(), JournalLocation{state + "/gamehost.db"});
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
