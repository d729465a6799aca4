// Commands accepted per second by the game host journal (synchronous FULL,
// one transaction per command with its checks and watermark), against a bare
// SQLite loop doing the same inserts with the same settings on the same disk.
// The bare loop is the limit: the same transaction shape (BEGIN IMMEDIATE,
// the insert, the watermark, COMMIT in WAL with synchronous FULL), each
// result checked, and its statements compiled once (the connection keeps
// done statements for their text, as it does for the journal).
// Temporary files go to $TMPDIR: point it at the disk to measure.
//
// Beside it a second limit: the same loop doing, in its timed span, the
// acceptance's own work on each command (its validation, encoding and
// SHA-256, and the stored form restored from those bytes), which the first
// loop does before its span (its documents are encoded in prepare).
//
// What limits it now: both loops sync the log once a command and write the
// same pages, so the disk's flush latency sets the pace of either (strace -f
// -y of a whole run: per command one fdatasync of the log, five page frames
// and six locks of its index on either side; the same statements, BEGIN
// IMMEDIATE, the watermark's update, the insert and COMMIT, each compiled
// once and found by its text, and no read; callgrind, 100 commands a side:
// 90k instructions a command in the loop's statements and commit, 93k in the
// journal's, the rest of its 120k the encoding). What the journal adds is
// the acceptance's own work: 2.4 us a command hot (a 394-byte document:
// its JSON three quarters, the SHA-256 a fifth), 5 to 6 us a command where
// each follows a flush (on tmpfs 53 to 56 us against 48 to 50 for the
// first loop, 55 against 55 with the encoding in the loop's span), 1 to 2%
// of a durable command. Against the first loop the journal therefore reads
// just under 1.0 (0.95 to 0.98, runs of 31 rounds spreading by 3% at load
// 1 to 5) and against the second at 1.0 within that spread: the statements
// and the transaction are at the loop's cost, and the goal of 1.0 of the
// first loop asks the journal to skip the command's encoding and digest,
// which its stored rows must carry.
// The history of the profiles and of each measured run is in
// bench/results/.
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
  // One command of either loop: the documents encoded beforehand, or each
  // encoded and restored here as the acceptance does.
  auto bareCommand = [&](int i, bool encode) {
    ++seq;
    Command cmd = startCommand(seq);
    EncodedCommand fresh;
    if (encode) {
      auto made = marshalCommand(cmd);
      if (!made) bench::Fatal(made.error().Message());
      fresh = std::move(*made);
      if (auto restored = restoreEncodedCommand(cmd, fresh); !restored) bench::Fatal(restored.error().Message());
    }
    const auto& enc = encode ? fresh : bare.encoded[static_cast<std::size_t>(i)];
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
  };
  c.theirs = [&] {
    for (int i = 0; i < kCommands; ++i) bareCommand(i, false);
  };
  bench::Comparison encoded = c;
  encoded.work = "journal: commands accepted per second (synchronous FULL), the loop encoding each";
  encoded.peer = "bare SQLite insert loop with the acceptance's encoding";
  encoded.theirs = [&] {
    for (int i = 0; i < kCommands; ++i) bareCommand(i, true);
  };
  for (const bench::Row& row : bench::CompareTogether({c, encoded})) bench::Print(row);
  return 0;
}
