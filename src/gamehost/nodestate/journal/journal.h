// The game host journal: the one SQLite database of the game host, the lock
// file that keeps a second handle away from it, its 43 numbered migrations
// and the single serialised connection every journal operation runs on.
//
//   auto journal = QB_TRY(OpenJournal(ctx, JournalLocation{"/srv/qb/state/gamehost.db"}, {.clock = &clock}));
//   QB_CHECK(journal->Transact(ctx, [&](sqlite::Tx& tx) -> Error {
//     QB_CHECK(tx.Exec("INSERT INTO host_watermarks(host_id) VALUES(?) "
//                      "ON CONFLICT(host_id) DO NOTHING", host));
//     return acceptInto(tx.Conn(), ...);      // steps take the Connection& down
//   }));
//   QB_CHECK(journal->Close());
//
// The operations of the journal (acceptance, checkpoints, snapshots, node
// state ...) are free functions over Journal& in their own files. A step that
// must join its caller's transaction takes a RuntimeStatement& (the
// connection, in or out of a transaction); it never calls back into the
// Journal, which would wait for itself (refused with sqlite::ErrReentrant).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/database.h"
#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/errors.h"

namespace qb::gamehost {

// Where the journal file lives: gamehost.db in the state folder of the
// managed storage root, handed out by the directory layout once it has
// verified the root. The path must be absolute and clean.
struct JournalLocation {
  std::string Path;
};

// The statement runner of a step that may run inside its caller's
// transaction: the journal's connection, inside a Tx (tx.Conn()) or under
// Journal::With.
using RuntimeStatement = sqlite::Connection;

// The newest schema version this build knows; a journal opens only at it.
inline constexpr std::int64_t kJournalSchemaVersion = 43;

// The ledger of applied migrations.
inline constexpr std::string_view kJournalMigrationLedger = "gamehost_schema_migrations";

// The 21 columns of a full command row, in the order the row reader takes
// them.
inline constexpr std::string_view kCommandRowColumns =
    "command_json, command_sha256, host_id, sequence, command_type, priority, target_id, "
    "fence_revision, safety_critical, execution_state, checkpoint_stage, checkpoint_progress, "
    "checkpoint_irreversible, checkpoint_sha256, checkpoint_reached_at, result_json, "
    "result_sha256, terminal_state, terminal_at, acknowledged_at, checkpoint_deletion_json";

// A command arrived past the next free sequence of its host:
// "game host command sequence gap: expected <Expected>, received <Received>".
struct SequenceGapError {
  std::uint64_t Expected = 0;
  std::uint64_t Received = 0;
};
Error NewSequenceGapError(std::uint64_t expected, std::uint64_t received);

struct JournalOptions {
  // The clock of the journal's times (ledger rows, operations that stamp
  // rows); required. Must outlive the journal.
  const Clock* clock = nullptr;
  // How the results the journal stores read the Workshop events they carry;
  // without them a result with a Workshop event is refused.
  WorkshopEventDecoders workshop_events;
  // Reads the journal as it lies, for a caller that only reads it (the
  // purge, with the service gone): nothing is written, migrated or set
  // aside, no room is needed on its disk (sqlite::Options::read_in_place),
  // and the close leaves the file and its log as they were. The journal
  // must exist.
  bool read_in_place = false;
};

class Journal;

// A journal file of no bytes that the open set aside before starting a new
// journal in its place.
struct JournalSetAside {
  std::string QuarantinePath;  // where the empty file went
  std::string Reason;          // "<path> is empty (0 bytes)"
};

// Opens the journal: checks the location, takes the lock file (a second open
// of the same journal, in this process or another, fails at once with
// ErrDeletionBusy), opens and configures the connection (foreign keys, WAL,
// synchronous FULL, busy timeout 5000 ms, untrusted schema), refuses a
// damaged file (ErrJournalCorrupt), applies the pending migrations, limits the
// file to 0600 and restores the runtime memory mode. On failure nothing stays
// open. A journal file of no bytes (with no write-ahead log frames) is moved
// into "corrupt" beside it, with its side files, and the open goes on as for
// a missing journal; SetAside() says where it went.
Result<std::unique_ptr<Journal>> OpenJournal(const Context& ctx, const JournalLocation& location,
                                             const JournalOptions& options);

// One open journal. Thread-safe: every call holds the one connection for its
// duration, so all journal SQL of all threads runs in turn.
class Journal {
 public:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Checkpoints and truncates the write-ahead log, closes the connection and
  // releases the lock; all three always run and their errors are joined.
  // Afterwards every call fails with sqlite::ErrClosed. Closing twice is fine.
  Error Close();

  // The path the journal was opened at.
  const std::string& Path() const { return path_; }

  // The empty file this open set aside, if it did.
  const std::optional<JournalSetAside>& SetAside() const { return set_aside_; }

  const qb::Clock& Clock() const { return *clock_; }

  // The Workshop event decoders the journal was opened with, which every
  // result it stores is validated with, and its results are sent with.
  const WorkshopEventDecoders& WorkshopEvents() const { return workshop_events_; }

  // Runs fn(sqlite::Tx&) in an IMMEDIATE transaction on the connection:
  // committed when fn succeeds, rolled back when it fails. fn returns Error or
  // Result<T>. Waiting for the connection ends when ctx ends.
  template <typename F>
  auto Transact(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, sqlite::Tx&> {
    return db_.Transact(ctx, std::forward<F>(fn));
  }

  // Runs fn(RuntimeStatement&) holding the connection, outside a transaction
  // (single reads, or a step that manages its own).
  template <typename F>
  auto With(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, RuntimeStatement&> {
    return db_.With(ctx, std::forward<F>(fn));
  }

  // The connection handle itself, for callers that need its other forms.
  sqlite::Database& Database() { return db_; }

  // Whether the host memory budget is enforced; restored at open from the
  // runtime memory metadata row, changed by whoever updates that row.
  bool MemoryBudgetEnabled() const { return memory_budget_enabled_.load(); }
  void SetMemoryBudgetEnabledFlag(bool enabled) { memory_budget_enabled_.store(enabled); }

  // The in-memory registry of type T kept with this journal (mutation leases,
  // data references, creation runs ...): one per journal, made on first use,
  // never persisted, destroyed with the journal. T guards its own state.
  template <typename T>
  T& Registry() {
    sync::MutexLock lock(registries_mutex_);
    auto& slot = registries_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  friend Result<std::unique_ptr<Journal>> OpenJournal(const Context&, const JournalLocation&,
                                                      const JournalOptions&);
  struct LockHandle;
  Journal(std::string path, const qb::Clock* clock, WorkshopEventDecoders workshop_events, bool read_in_place);
  // A failed open closes without checkpointing a file it could not trust.
  Error closeAll(bool checkpoint);

  std::string path_;
  std::optional<JournalSetAside> set_aside_;
  const qb::Clock* clock_;
  const WorkshopEventDecoders workshop_events_;
  // Opened to read in place: its close checks nothing in.
  const bool read_in_place_;
  std::atomic<bool> memory_budget_enabled_{false};
  sqlite::Database db_;
  bool db_open_ = false;
  std::unique_ptr<LockHandle> lock_;
  sync::Mutex registries_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> registries_ GUARDED_BY(registries_mutex_);
};

// A value that differs whenever the journal may have been written since it
// was last taken: the rows its one connection changed and the file's data
// version, which moves with every commit of any other connection. An answer
// read from the journal stays true while the stamp stays the same, which lets
// a check repeated for every file of a large operation keep it.
struct JournalChangeStamp {
  std::int64_t OwnChanges = 0;
  std::int64_t DataVersion = 0;
  friend bool operator==(const JournalChangeStamp&, const JournalChangeStamp&) = default;
};
Result<JournalChangeStamp> ChangeStampOf(Journal& journal, const Context& ctx);

}  // namespace qb::gamehost
