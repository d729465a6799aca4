// Commands accepted per second by the game host journal (synchronous FULL,
// one transaction per command with its checks and watermark), against a bare
// SQLite loop doing the same inserts with the same settings on the same disk.
// Run from a directory on the disk to measure: temporary files go to $TMPDIR.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/command/journal_encoding.h"
#include "gamehost/journal/acceptance.h"
#include "gamehost/journal/migrations.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed at the end.
struct ScratchDir {
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/qb-bench-XXXXXX";
    path = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(path / "state");
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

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

void BM_JournalAccept(benchmark::State& state) {
  ScratchDir dir;
  auto journal = OpenJournal(Background(), JournalLocation{(dir.path / "state" / "gamehost.db").string()});
  if (!journal) {
    state.SkipWithError(journal.error().Message().c_str());
    return;
  }
  std::uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto acc = Accept(**journal, Background(), startCommand(seq));
    if (!acc) state.SkipWithError(acc.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAccept)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same rows, inserted and the watermark advanced in one transaction each,
// with the command documents encoded before the loop.
void BM_BareSQLiteInsert(benchmark::State& state) {
  ScratchDir dir;
  auto conn = sqlite::Connection::Open((dir.path / "bare.db").string());  // WAL, synchronous FULL
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  sqlite::MigrateOptions opts{.ledger = {.table = std::string(kJournalMigrationLedger)}};
  if (auto r = sqlite::Migrate(*conn, JournalMigrations(), opts); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  (void)conn->Exec("INSERT INTO host_watermarks(host_id) VALUES('host-a')");
  std::uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++seq;
    Command c = startCommand(seq);
    auto enc = marshalCommand(c).value();
    state.ResumeTiming();
    auto tx = conn->Begin();
    (void)tx->Exec(
        "INSERT INTO command_journal(command_id, host_id, sequence, command_type, priority, target_id, "
        "fence_revision, safety_critical, command_json, command_sha256) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        c.ID, c.HostID, c.Sequence, 1, 3, c.TargetID, 0, 0, encoding::AsBytes(enc.Document),
        encoding::ByteView(enc.SHA256));
    (void)tx->Exec("UPDATE host_watermarks SET last_accepted_sequence = ? WHERE host_id = 'host-a'", seq);
    if (Error err = tx->Commit(); err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSQLiteInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qb::gamehost

BENCHMARK_MAIN();
