/*
 * Keeps the runtime state of game host instances in the journal's SQLite database: ports,
 * committed memory, circuit, process and firewall ownership, stored as JSON beside a SHA-256
 * digest. The SQL work sits in journalRuntimeStore, bound to one connection, while
 * JournalStateStore borrows that connection from the journal and forwards, through
 * WithinTransaction for grouped writes and readOn for the rest. loadRuntimeState cross-checks a
 * row before handing it out. An instance goes through ReservePortBundle, SaveProcess and
 * ClearProcess, then optionally SaveProcessTreeExit; ReleasePortBundleAfterDeletion ends it and
 * refuses while a process is recorded.
 */
#include "gamehost/running/runtime/journal_store.h"

#include <atomic>
#include <limits>
#include <utility>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "base/uuid/uuid.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/runtime/memory_markers.h"

namespace qb::gamehost::runtime {

namespace {

using sqlite::Bytes;
using sqlite::Connection;

// SQLite integers are signed 64-bit, so an unsigned value above 2^63 - 1 cannot be stored as it
// is. Callers compare with this before binding.
constexpr std::uint64_t kSQLiteIntegerMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The command type of an instance deletion in command_journal.
constexpr std::int64_t kDeleteInstanceCommandType = 13;

Error checkInstance(std::string_view instance_id) {
  return validateManagedPathIdentifier("instance ID", instance_id);
}

// Both bounds are inclusive, and the length is counted in bytes, not characters.
bool lengthWithin(std::string_view value, std::size_t low, std::size_t high) {
  return value.size() >= low && value.size() <= high;
}

// ---- stored values

struct StoredValue {
  std::string json;
  // The 32 raw bytes of the SHA-256 over exactly the text in json. The two belong together:
  // writing one column without the other makes the next read fail.
  Bytes digest;
};

template <typename T>
Result<StoredValue> marshalRuntimeValue(const T& value) {
  auto json = json::Marshal(value);
  if (!json) return Fail(Wrap(json.error(), "marshal game host runtime state: %w"));
  // Hashed before the text is moved into the result on the next line.
  crypto::Sha256Digest digest = crypto::Sha256Sum(*json);
  return StoredValue{std::move(*json), Bytes(digest.begin(), digest.end())};
}

template <typename T>
Result<T> unmarshalRuntimeValue(const Bytes& stored, const Bytes& digest) {
  // The size check also keeps the comparison below from running past the end of a short digest. A
  // NULL column arrives here as empty bytes and is refused the same way.
  if (stored.empty() || digest.size() != crypto::kSha256Size) return Fail(ErrJournalCorrupt);
  // The digest is checked before parsing, so altered text is caught even when it is still valid
  // JSON.
  crypto::Sha256Digest actual = crypto::Sha256Sum(encoding::ByteView(stored));
  if (!std::equal(actual.begin(), actual.end(), digest.begin())) return Fail(ErrJournalCorrupt);
  json::DecodeOptions options = json::DecodeOptions::Strict();
  // A stored value with a key that T does not have still loads. The digest covers the whole text,
  // so such a key is part of the check even though it is dropped from the result.
  options.refuse_unknown_keys = false;
  auto value = json::Unmarshal<T>(encoding::AsText(stored), options);
  if (!value) return Fail(ErrJournalCorrupt);
  return std::move(*value);
}

// A JSON or digest column as bytes whatever its stored type (a value written
// as text reads the same), none for NULL.
std::optional<Bytes> blobColumn(const sqlite::Statement& st, int i) {
  if (st.IsNull(i)) return std::nullopt;
  sqlite::ByteView view = st.BlobView(i);
  // Copied out because the view belongs to the statement, which loadRuntimeState drops before it
  // decodes the columns.
  return Bytes(view.begin(), view.end());
}

// NULL and a zero-length value both count as nothing stored.
bool present(const std::optional<Bytes>& column) { return column.has_value() && !column->empty(); }

template <typename T>
Result<T> decodeColumns(const std::optional<Bytes>& stored, const std::optional<Bytes>& digest) {
  return unmarshalRuntimeValue<T>(stored.value_or(Bytes{}), digest.value_or(Bytes{}));
}

// What a recorded process and its firewall record must satisfy, whether
// they arrive to be saved or are read back.
bool ownershipComplete(const ProcessHandle& process, const FirewallOwnership& firewall) {
  // Checks shape alone: lengths, a positive PID and the two instance ids agreeing. Whether the
  // marker and hash fit the reserved ports is the job of ownershipMatchesBundle, and callers need
  // both.
  return process.PID > 0 && lengthWithin(process.StartMarker, 1, 128) && lengthWithin(process.OpaqueID, 1, 512) &&
         firewall.InstanceID == process.InstanceID && lengthWithin(firewall.Marker, 1, 128) &&
         firewall.ExpectedHash.size() == 64 && lengthWithin(firewall.OpaqueID, 1, 4096);
}

bool ownershipMatchesBundle(std::string_view instance_id, const PortBundle& bundle,
                            const FirewallOwnership& firewall) {
  // Derives the ownership again from the bundle and compares marker and hash. OpaqueID is left out
  // of the comparison. If no ownership can be derived, the answer is no match.
  auto expected = FirewallOwnershipFor(instance_id, bundle);
  return expected && expected->Marker == firewall.Marker && expected->ExpectedHash == firewall.ExpectedHash;
}

// ---- rows

Error verifyRuntimePortLeases(Connection& db, std::string_view instance_id, const PortBundle& bundle) {
  // Rows and bundle.Leases are compared position by position, so the ORDER BY matters: the leases
  // in the bundle have to be in the same order of protocol, port and purpose, or an intact
  // reservation would be reported as corrupt.
  auto st = db.Query(
      "SELECT protocol, listen_port, purpose, bundle_id FROM runtime_port_leases WHERE instance_id = ? "
      "ORDER BY protocol, listen_port, purpose",
      instance_id);
  if (!st) return Wrap(st.error(), "verify game host port leases: %w");
  std::size_t i = 0;
  for (;;) {
    auto row = st->Step();
    if (!row) return Wrap(row.error(), "iterate game host port leases: %w");
    if (!*row) break;
    auto lease = st->Read<std::string, std::int64_t, std::string, std::string>();
    if (!lease) return Wrap(lease.error(), "read game host port lease: %w");
    const auto& [protocol, port, purpose, bundle_id] = *lease;
    // Catches surplus rows before the index is used: with two leases in the bundle, a third row
    // arrives with i = 2 and stops here.
    if (i >= bundle.Leases.size()) return ErrJournalCorrupt;
    const PortLease& want = bundle.Leases[i];
    if (protocol != want.Protocol || port != want.ListenPort || purpose != want.Purpose ||
        bundle_id != bundle.BundleID) {
      return ErrJournalCorrupt;
    }
    ++i;
  }
  // Catches missing rows: with two leases in the bundle and one row, i ends at 1.
  if (i != bundle.Leases.size()) return ErrJournalCorrupt;
  return {};
}

// The error tells two cases apart. ErrRecordNotFound means the instance has no row, which several
// callers treat as an empty state; ErrJournalCorrupt means the row contradicts itself, its digests
// or its lease rows, and must not be taken for an empty one.
Result<RuntimeState> loadRuntimeState(Connection& db, std::string_view instance_id) {
  QB_CHECK(checkInstance(instance_id));
  auto st = QB_TRY(db.Query(
      "SELECT committed_memory_bytes, port_bundle_json, port_bundle_sha256, circuit_json, circuit_sha256, "
      "process_json, process_sha256, firewall_json, firewall_sha256, deletion_fence_revision "
      "FROM instance_runtime WHERE instance_id = ?",
      instance_id));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  std::int64_t committed = QB_TRY(st.Column<std::int64_t>(0));
  std::int64_t fence = QB_TRY(st.Column<std::int64_t>(9));
  std::optional<Bytes> bundle_json = blobColumn(st, 1), bundle_sha = blobColumn(st, 2);
  std::optional<Bytes> circuit_json = blobColumn(st, 3), circuit_sha = blobColumn(st, 4);
  std::optional<Bytes> process_json = blobColumn(st, 5), process_sha = blobColumn(st, 6);
  std::optional<Bytes> firewall_json = blobColumn(st, 7), firewall_sha = blobColumn(st, 8);
  st = sqlite::Statement();  // the lease rows are read next on the same connection

  RuntimeState state;
  state.InstanceID = std::string(instance_id);
  if (committed < 0 || fence < 0) return Fail(ErrJournalCorrupt);
  bool has_bundle = present(bundle_json);
  // Bundle and memory come and go together: ReservePortBundle refuses 0 bytes and writes both, and
  // ReleasePortBundleAfterDeletion clears both. A row with 1 GiB and no bundle, or a bundle and 0
  // bytes, is therefore corrupt.
  if (has_bundle != (committed > 0)) return Fail(ErrJournalCorrupt);
  state.CommittedMemoryBytes = static_cast<std::uint64_t>(committed);
  state.DeletionFenceRevision = static_cast<std::uint64_t>(fence);

  if (has_bundle) {
    PortBundle bundle = QB_TRY(decodeColumns<PortBundle>(bundle_json, bundle_sha));
    // Validate returns an error, so true means invalid. Its own message gives way to
    // ErrJournalCorrupt because the value came from storage and not from a caller.
    if (bundle.Validate()) return Fail(ErrJournalCorrupt);
    QB_CHECK(verifyRuntimePortLeases(db, instance_id, bundle));
    state.Ports = std::move(bundle);
  }
  if (present(circuit_json)) state.Circuit = QB_TRY(decodeColumns<CircuitState>(circuit_json, circuit_sha));
  // Without a process the state is complete here; the firewall record is read as the partner of a
  // process.
  if (!present(process_json)) return state;

  ProcessHandle process = QB_TRY(decodeColumns<ProcessHandle>(process_json, process_sha));
  FirewallOwnership firewall = QB_TRY(decodeColumns<FirewallOwnership>(firewall_json, firewall_sha));
  // The ports are tested before they are dereferenced in the last condition. A process without
  // reserved ports is corrupt too, as its firewall ownership is derived from them.
  if (process.InstanceID != instance_id || !ownershipComplete(process, firewall) || !state.Ports ||
      !ownershipMatchesBundle(instance_id, *state.Ports, firewall)) {
    return Fail(ErrJournalCorrupt);
  }
  state.Process = std::move(process);
  state.Firewall = std::move(firewall);
  return state;
}

// ---- the lease

// The journal's lease seen through the supervisor's contract: an explicit,
// repeatable Release in place of release on destruction.
class journalMutationLease final : public MutationLease, public MutationContextCarrier {
 public:
  explicit journalMutationLease(std::unique_ptr<gamehost::MutationLease> held) : held_(std::move(held)) {}

  Error Release() override {
    // Declared outside the locked block, so the lease is destroyed after mu_ has been let go and
    // its clean-up does not run under this lock. A second Release moves out a null pointer and
    // succeeds as well.
    std::unique_ptr<gamehost::MutationLease> held;
    {
      sync::MutexLock lock(mu_);
      held = std::move(held_);
    }
    return {};  // the journal's lease gives itself back as it is destroyed here
  }

  MutationContextCarrier* ContextCarrier() override { return this; }

  Context MutationContext(const Context& ctx) override {
    sync::MutexLock lock(mu_);
    // After Release the context comes back as it was given, without the lease.
    return held_ ? held_->MutationContext(ctx) : ctx;
  }

 private:
  sync::Mutex mu_;
  std::unique_ptr<gamehost::MutationLease> held_ GUARDED_BY(mu_);
};

Result<std::unique_ptr<MutationLease>> acquireJournalMutation(Journal& journal, const Context& ctx,
                                                              std::string_view instance_id,
                                                              std::string_view operation) {
  QB_CHECK(checkInstance(instance_id));
  // Both names are checked before the journal is asked, so a malformed request does not take a
  // lease.
  if (!StableKey(operation)) return Fail(Errorf("%w: runtime mutation operation is invalid", ErrInvalidCommand));
  auto held = QB_TRY(AcquireMutation(journal, ctx, instance_id, operation));
  return std::unique_ptr<MutationLease>(new journalMutationLease(std::move(held)));
}

// ---- the store bound to a connection

// Every operation of the store over one connection: the journal's own
// (plain reads) or one inside an open transaction (WithinTransaction).
class journalRuntimeStore final : public StateStore, public ProcessTreeExitStore {
 public:
  journalRuntimeStore(Journal& journal, Connection& db) : journal_(journal), db_(db) {}

  // Code that holds a plain StateStore reference reaches the exit evidence through this role, as
  // JournalStateStore::SaveProcessTreeExit does.
  StateStoreRoles Roles() override { return {.TreeExits = this}; }

  Result<std::unique_ptr<MutationLease>> AcquireMutation(const Context& ctx, std::string_view instance_id,
                                                         std::string_view operation) override {
    return acquireJournalMutation(journal_, ctx, instance_id, operation);
  }

  Error WithinTransaction(const Context&, const std::function<Error(StateStore& tx)>& fn) override {
    // Nested groups join the open transaction; there is no savepoint.
    if (!fn) return Error::New("game host nested runtime transaction requires a callback");
    // An error from fn undoes nothing at this level. The outer callback has to return it for the
    // transaction to roll back; if it carries on and succeeds, the writes made so far are
    // committed with the rest.
    return fn(*this);
  }

  Result<std::uint64_t> CommittedMemoryBytes(const Context&, std::string_view excluded_instance_id) override {
    QB_CHECK(checkInstance(excluded_instance_id));
    std::int64_t sum = 0;
    // The two modes count different things. With the budget on, what is booked at the moment
    // counts; with it off, the committed memory of each row that has ports. A stopped instance
    // with a 2 GiB bundle and its booking cleared adds 0 in the first mode and 2 GiB in the
    // second.
    if (journal_.MemoryBudgetEnabled()) {
      sum = QB_TRY(db_.QueryOne<std::int64_t>(
          "SELECT COALESCE(SUM(runtime_memory_bytes), 0) FROM instance_runtime WHERE instance_id <> ?",
          excluded_instance_id));
    } else {
      auto read = db_.QueryOne<std::int64_t>(
          "SELECT COALESCE(SUM(committed_memory_bytes), 0) FROM instance_runtime "
          "WHERE instance_id <> ? AND port_bundle_json IS NOT NULL",
          excluded_instance_id);
      if (!read) return Fail(Wrap(read.error(), "read game host memory commitments: %w"));
      sum = *read;
    }
    // SUM over no rows is NULL, which COALESCE turns into 0. A negative sum is caught before the
    // cast, where -1 would become 2^64 - 1.
    if (sum < 0) return Fail(ErrJournalCorrupt);
    return static_cast<std::uint64_t>(sum);
  }

  // Has three outcomes once the input is accepted. The bundle already stored keeps its leases and
  // takes the new memory figure; a different one replaces it while no process is recorded; with a
  // process recorded a different one is refused. Several statements write, so it needs the
  // surrounding transaction that JournalStateStore opens.
  Error ReservePortBundle(const Context&, std::string_view instance_id, const PortBundle& bundle,
                          std::uint64_t committed_memory_bytes) override {
    QB_CHECK(checkInstance(instance_id));
    QB_CHECK(bundle.Validate());
    // Zero is refused because loadRuntimeState reads a bundle with 0 committed bytes as corrupt.
    if (committed_memory_bytes == 0 || committed_memory_bytes > kSQLiteIntegerMax) {
      return Errorf("%w: committed memory is outside SQLite range", ErrInvalidCommand);
    }
    StoredValue encoded = QB_TRY(marshalRuntimeValue(bundle));
    // Makes sure there is a row for the SELECT and the later UPDATE to hit. An existing row keeps
    // its values, such as a circuit saved before any ports were reserved.
    if (Error err = db_.Exec("INSERT INTO instance_runtime(instance_id) VALUES(?) "
                             "ON CONFLICT(instance_id) DO NOTHING",
                             instance_id)) {
      return Wrap(err, "initialize game host runtime state: %w");
    }
    // The casts give bytes whichever type the columns were stored with, so the digest and text
    // comparisons below work on the stored bytes.
    auto row = db_.QueryOne<std::optional<Bytes>, std::optional<Bytes>, std::optional<Bytes>>(
        "SELECT CAST(port_bundle_json AS BLOB), CAST(port_bundle_sha256 AS BLOB), CAST(process_json AS BLOB) "
        "FROM instance_runtime WHERE instance_id = ?",
        instance_id);
    if (!row) return Wrap(row.error(), "read game host port bundle: %w");
    const auto& [stored_json, stored_sha, process_json] = *row;
    if (present(stored_json)) {
      // The stored bundle has to match its digest before it is compared with the new one.
      // Otherwise a damaged bundle would look merely different and be overwritten without a word.
      crypto::Sha256Digest actual = crypto::Sha256Sum(encoding::ByteView(*stored_json));
      if (!stored_sha || stored_sha->size() != crypto::kSha256Size ||
          !std::equal(actual.begin(), actual.end(), stored_sha->begin())) {
        return ErrJournalCorrupt;
      }
      // Equality is on the exact JSON text. This branch comes before the process check, so the
      // same reservation can be repeated while the process runs, for instance to raise the memory
      // from 1 GiB to 2 GiB.
      if (encoding::AsText(*stored_json) == encoded.json) {
        QB_CHECK(verifyRuntimePortLeases(db_, instance_id, bundle));
        if (Error err = db_.Exec("UPDATE instance_runtime SET committed_memory_bytes = ? WHERE instance_id = ?",
                                 committed_memory_bytes, instance_id)) {
          return Wrap(err, "refresh game host memory commitment: %w");
        }
        return {};
      }
      // The recorded firewall ownership was derived from the present ports; exchanging them now
      // would make the next loadRuntimeState fail.
      if (present(process_json)) {
        return Errorf("%w: running process owns the existing port bundle", ErrCommandTerminal);
      }
    }
    // The instance's former leases go first. Any left behind would be surplus rows to
    // verifyRuntimePortLeases.
    if (Error err = db_.Exec("DELETE FROM runtime_port_leases WHERE instance_id = ?", instance_id)) {
      return Wrap(err, "replace game host port leases: %w");
    }
    for (const PortLease& lease : bundle.Leases) {
      Error err = db_.Exec(
          "INSERT INTO runtime_port_leases(instance_id, protocol, listen_port, purpose, bundle_id) "
          "VALUES(?, ?, ?, ?, ?)",
          instance_id, lease.Protocol, lease.ListenPort, lease.Purpose, bundle.BundleID);
      // A conflict can show up after the old leases are deleted and some new ones inserted.
      // Returning the error lets the transaction roll back, which brings the old leases back.
      if (err && Is(err, sqlite::ErrConstraint)) {
        return Wrap(err, "game host port bundle conflicts with an existing lease: %w");
      }
      if (err) return Wrap(err, "persist game host port lease: %w");
    }
    if (Error err = db_.Exec(
            "UPDATE instance_runtime SET committed_memory_bytes = ?, port_bundle_json = ?, port_bundle_sha256 = ? "
            "WHERE instance_id = ?",
            committed_memory_bytes, encoding::AsBytes(encoded.json), encoded.digest, instance_id)) {
      return Wrap(err, "persist game host port bundle: %w");
    }
    return {};
  }

  Result<PortBundle> LoadPortBundle(const Context&, std::string_view instance_id) override {
    // Runs the checks for the whole row, so a damaged process record also stops the bundle from
    // being read. A row without ports gives the same ErrRecordNotFound as no row.
    RuntimeState state = QB_TRY(loadRuntimeState(db_, instance_id));
    if (!state.Ports) return Fail(ErrRecordNotFound);
    return std::move(*state.Ports);
  }

  Result<CircuitState> LoadCircuit(const Context&, std::string_view instance_id) override {
    QB_CHECK(checkInstance(instance_id));
    // Reads the circuit columns alone, so damage to the ports or process of the row does not
    // matter here. No row, NULL and an empty value all give a default CircuitState; a stored
    // circuit with a bad digest is still an error.
    auto row = db_.QueryOne<std::optional<Bytes>, std::optional<Bytes>>(
        "SELECT CAST(circuit_json AS BLOB), CAST(circuit_sha256 AS BLOB) FROM instance_runtime "
        "WHERE instance_id = ?",
        instance_id);
    if (!row && Is(row.error(), ErrRecordNotFound)) return CircuitState{};
    if (!row) return Fail(Wrap(row.error(), "read game host process circuit: %w"));
    const auto& [json, digest] = *row;
    if (!present(json)) return CircuitState{};
    return decodeColumns<CircuitState>(json, digest);
  }

  Result<std::optional<RunningProcess>> LoadProcess(const Context&, std::string_view instance_id) override {
    auto state = loadRuntimeState(db_, instance_id);
    // No row and a row without a process both mean that nothing is running, so they give an empty
    // optional and not an error.
    if (!state && Is(state.error(), ErrRecordNotFound)) return std::optional<RunningProcess>();
    if (!state) return Fail(state.error());
    if (!state->Process) return std::optional<RunningProcess>();
    if (!state->Firewall) return Fail(ErrJournalCorrupt);
    return std::optional<RunningProcess>(RunningProcess{std::move(*state->Process), std::move(*state->Firewall)});
  }

  Error SaveCircuit(const Context&, std::string_view instance_id, const CircuitState& circuit) override {
    QB_CHECK(checkInstance(instance_id));
    StoredValue encoded = QB_TRY(marshalRuntimeValue(circuit));
    // The upsert names the circuit columns alone: it works before any ports are reserved, and on
    // an existing row it leaves ports, process and memory as they are.
    if (Error err = db_.Exec(
            "INSERT INTO instance_runtime(instance_id, circuit_json, circuit_sha256) VALUES(?, ?, ?) "
            "ON CONFLICT(instance_id) DO UPDATE SET circuit_json = excluded.circuit_json, "
            "circuit_sha256 = excluded.circuit_sha256",
            instance_id, encoding::AsBytes(encoded.json), encoded.digest)) {
      return Wrap(err, "persist game host process circuit: %w");
    }
    return {};
  }

  Error SaveProcess(const Context& ctx, const ProcessHandle& process, const FirewallOwnership& firewall) override {
    QB_CHECK(checkInstance(process.InstanceID));
    if (!ownershipComplete(process, firewall)) {
      return Errorf("%w: runtime process ownership is incomplete", ErrInvalidCommand);
    }
    // Gives ErrRecordNotFound when no ports are reserved, so ReservePortBundle has to come before
    // this call.
    PortBundle bundle = QB_TRY(LoadPortBundle(ctx, process.InstanceID));
    if (!ownershipMatchesBundle(process.InstanceID, bundle, firewall)) {
      return Errorf("%w: runtime firewall ownership does not match the reserved ports", ErrInvalidCommand);
    }
    StoredValue process_value = QB_TRY(marshalRuntimeValue(process));
    StoredValue firewall_value = QB_TRY(marshalRuntimeValue(firewall));
    // The condition on process_json keeps a second save from replacing a recorded process;
    // ClearProcess has to come in between. The booked bytes and the operation id are not touched,
    // only the state moves to RUNNING.
    if (Error err = db_.Exec(
            "UPDATE instance_runtime SET memory_budget_state = 'RUNNING', process_json = ?, process_sha256 = ?, "
            "firewall_json = ?, firewall_sha256 = ? "
            "WHERE instance_id = ? AND port_bundle_json IS NOT NULL AND process_json IS NULL",
            encoding::AsBytes(process_value.json), process_value.digest, encoding::AsBytes(firewall_value.json),
            firewall_value.digest, process.InstanceID)) {
      return Wrap(err, "persist game host process ownership: %w");
    }
    // An UPDATE that matches no row is no error in SQLite, so the count of changed rows is what
    // reveals an unmet condition.
    if (db_.Changes() != 1) return Errorf("%w: process has no reserved runtime state", ErrInvalidCommand);
    return {};
  }

  Error ClearProcess(const Context& ctx, std::string_view instance_id, std::string_view start_marker) override {
    QB_CHECK(checkInstance(instance_id));
    if (!lengthWithin(start_marker, 1, 128)) {
      return Errorf("%w: process start marker is invalid", ErrInvalidCommand);
    }
    RuntimeState state = QB_TRY(loadRuntimeState(db_, instance_id));
    // Clearing twice is harmless: the second call finds no process and writes nothing, so the exit
    // evidence and any restart booking from the first stay as they are.
    if (!state.Process) return {};
    // A late report about an earlier start carries an old marker, and must not clear the process
    // that has been started since.
    if (state.Process->StartMarker != start_marker) {
      return Errorf("%w: process start marker changed", ErrSequenceConflict);
    }
    // Opens the evidence for this start with the tree not yet seen to exit. SaveProcessTreeExit
    // just updates, so it depends on this row, and a 1 left from an earlier start is set back to
    // 0.
    QB_CHECK(db_.Exec(
        "INSERT INTO instance_process_exit_evidence(instance_id, start_marker, process_tree_exited) "
        "VALUES(?, ?, 0) ON CONFLICT(instance_id) DO UPDATE SET start_marker = excluded.start_marker, "
        "process_tree_exited = 0",
        instance_id, start_marker));
    // Process and firewall are cleared in one statement because one without the other counts as
    // corrupt. Ports and committed memory stay, ready for the next start.
    if (Error err = db_.Exec(
            "UPDATE instance_runtime SET runtime_memory_bytes = 0, memory_budget_state = 'FREE', "
            "memory_operation_id = '', process_json = NULL, process_sha256 = NULL, firewall_json = NULL, "
            "firewall_sha256 = NULL WHERE instance_id = ?",
            instance_id)) {
      return Wrap(err, "clear game host process ownership: %w");
    }
    if (!journal_.MemoryBudgetEnabled() || !MemoryRestartHold(ctx)) return {};
    // The restart that follows starts under the same booking, so another
    // instance cannot take the memory between the exit and the new start.
    std::string operation = MemoryOperation(ctx);
    if (operation.empty()) operation = QB_TRY(uuid::NewV7()).String();
    // Books the committed amount again. With 2 GiB committed, the row goes to FREE with 0 bytes
    // and then to STARTING with 2 GiB; both updates belong to one transaction, so no other
    // connection sees the gap.
    return db_.Exec(
        "UPDATE instance_runtime SET runtime_memory_bytes = committed_memory_bytes, "
        "memory_budget_state = 'STARTING', memory_operation_id = ? WHERE instance_id = ?",
        operation, instance_id);
  }

  Error ReleasePortBundleAfterDeletion(const Context&, std::string_view instance_id,
                                       std::uint64_t revision) override {
    QB_CHECK(checkInstance(instance_id));
    if (revision == 0 || revision > kSQLiteIntegerMax) {
      return Errorf("%w: deletion fence revision is invalid", ErrInvalidCommand);
    }
    // The ports are given up just for a deletion that the journal holds for this very instance and
    // revision, so a wrong revision cannot free them.
    auto fences = db_.QueryOne<std::int64_t>(
        "SELECT count(*) FROM command_journal WHERE target_id = ? AND command_type = ? AND fence_revision = ?",
        instance_id, kDeleteInstanceCommandType, revision);
    if (!fences) return Wrap(fences.error(), "verify game host deletion fence: %w");
    if (*fences == 0) return Errorf("%w: matching instance deletion fence is not journaled", ErrSequenceConflict);
    auto state = loadRuntimeState(db_, instance_id);
    // Nothing was ever reserved, so there is nothing to release and the call succeeds. Other
    // errors, corruption among them, still stop the deletion.
    if (!state && Is(state.error(), ErrRecordNotFound)) return {};
    if (!state) return state.error();
    if (state->Process) return Errorf("%w: running process still owns the port bundle", ErrCommandTerminal);
    if (Error err = db_.Exec("DELETE FROM runtime_port_leases WHERE instance_id = ?", instance_id)) {
      return Wrap(err, "release game host port leases: %w");
    }
    // Memory and bundle are cleared together to keep the pair consistent. The row itself stays and
    // carries the highest fence: with 7 stored, a call with revision 5 leaves 7.
    if (Error err = db_.Exec(
            "UPDATE instance_runtime SET committed_memory_bytes = 0, runtime_memory_bytes = 0, "
            "memory_budget_state = 'FREE', memory_operation_id = '', port_bundle_json = NULL, "
            "port_bundle_sha256 = NULL, deletion_fence_revision = max(deletion_fence_revision, ?) "
            "WHERE instance_id = ?",
            revision, instance_id)) {
      return Wrap(err, "release game host port bundle: %w");
    }
    return {};
  }

  Error ClearProcessTreeExit(const Context&, std::string_view instance_id) override {
    QB_CHECK(checkInstance(instance_id));
    // Deletes the evidence whatever its marker or flag. Having none is not an error.
    return db_.Exec("DELETE FROM instance_process_exit_evidence WHERE instance_id = ?", instance_id);
  }

  Error SaveProcessTreeExit(const Context&, const ProcessHandle& process) override {
    if (!lengthWithin(process.StartMarker, 1, 128)) return ErrInvalidCommand;
    RuntimeState state = QB_TRY(loadRuntimeState(db_, process.InstanceID));
    // The process must have been cleared first. While one is recorded, its tree cannot also be
    // noted as gone.
    if (state.Process || state.Firewall) return ErrSequenceConflict;
    QB_CHECK(db_.Exec(
        "UPDATE instance_process_exit_evidence SET process_tree_exited = 1 "
        "WHERE instance_id = ? AND start_marker = ?",
        process.InstanceID, process.StartMarker));
    // Zero changes mean there is no evidence row for this marker, because ClearProcess did not run
    // for it or a later start has taken the row over. A repeated call succeeds, since SQLite also
    // counts a matched row whose value stays the same.
    if (db_.Changes() != 1) return ErrSequenceConflict;
    return {};
  }

 private:
  // Both references are borrowed. The store is made on the stack inside Journal::With and must not
  // be kept after that callback returns.
  Journal& journal_;
  Connection& db_;
};

// The question both evidence readers ask; an empty start marker stands for
// any start.
Result<bool> processTreeExited(Connection& db, std::string_view instance_id, std::string_view start_marker) {
  // SaveProcess leaves the evidence row in place, so the join demands that no process or firewall
  // is recorded now; otherwise an old exit would still be confirmed while a new process runs. A
  // missing row gives false, not an error.
  return db.QueryOne<bool>(
      "SELECT EXISTS(SELECT 1 FROM instance_process_exit_evidence e "
      "JOIN instance_runtime r ON r.instance_id = e.instance_id "
      "WHERE e.instance_id = ? AND (? = '' OR e.start_marker = ?) AND e.process_tree_exited = 1 "
      "AND (r.process_json IS NULL OR length(r.process_json) = 0) "
      "AND (r.firewall_json IS NULL OR length(r.firewall_json) = 0))",
      instance_id, start_marker, start_marker);
}

}  // namespace

// ---- the journal's store

Result<std::unique_ptr<MutationLease>> JournalStateStore::AcquireMutation(const Context& ctx,
                                                                         std::string_view instance_id,
                                                                         std::string_view operation) {
  return acquireJournalMutation(journal_, ctx, instance_id, operation);
}

Error JournalStateStore::WithinTransaction(const Context& ctx, const std::function<Error(StateStore& tx)>& fn) {
  if (!fn) return Error::New("game host runtime transaction requires an open journal and callback");
  return journal_.With(ctx, [&](Connection& db) -> Error {
    auto tx = db.Begin();
    if (!tx) return Wrap(tx.error(), "begin game host runtime transaction: %w");
    // Bound to the connection on which the transaction was begun, so what fn does through the
    // store it is given belongs to the group.
    journalRuntimeStore store(journal_, db);
    // A failed group rolls back as tx goes out of scope, also when fn ends
    // abruptly.
    if (Error err = fn(store)) return err;
    if (Error err = tx->Commit()) return Wrap(err, "commit game host runtime transaction: %w");
    return {};
  });
}

namespace {

template <typename F>
auto readOn(Journal& journal, const Context& ctx, F&& op) {
  // Opens no transaction, so it suits single statements and reads. The connection is lent for the
  // callback, and op has to return values that own their data.
  return journal.With(ctx, [&](Connection& db) {
    journalRuntimeStore store(journal, db);
    return op(store, db);
  });
}

}  // namespace

Error JournalStateStore::ClearProcess(const Context& ctx, std::string_view instance_id,
                                      std::string_view start_marker) {
  // Evidence, clearing and the restart booking are separate statements, and the transaction makes
  // them take effect together or not at all.
  return WithinTransaction(ctx, [&](StateStore& tx) { return tx.ClearProcess(ctx, instance_id, start_marker); });
}

Result<std::uint64_t> JournalStateStore::CommittedMemoryBytes(const Context& ctx,
                                                              std::string_view excluded_instance_id) {
  return readOn(journal_, ctx, [&](journalRuntimeStore& s, Connection&) {
    return s.CommittedMemoryBytes(ctx, excluded_instance_id);
  });
}

Result<CircuitState> JournalStateStore::LoadCircuit(const Context& ctx, std::string_view instance_id) {
  return readOn(journal_, ctx, [&](journalRuntimeStore& s, Connection&) { return s.LoadCircuit(ctx, instance_id); });
}

Result<PortBundle> JournalStateStore::LoadPortBundle(const Context& ctx, std::string_view instance_id) {
  return readOn(journal_, ctx,
                [&](journalRuntimeStore& s, Connection&) { return s.LoadPortBundle(ctx, instance_id); });
}

Result<std::optional<RunningProcess>> JournalStateStore::LoadProcess(const Context& ctx,
                                                                     std::string_view instance_id) {
  return readOn(journal_, ctx, [&](journalRuntimeStore& s, Connection&) { return s.LoadProcess(ctx, instance_id); });
}

Error JournalStateStore::ReleasePortBundleAfterDeletion(const Context& ctx, std::string_view instance_id,
                                                        std::uint64_t deletion_fence_revision) {
  // The fence check, the process check and both writes share one transaction, so leases and bundle
  // cannot be released separately.
  return WithinTransaction(ctx, [&](StateStore& tx) {
    return tx.ReleasePortBundleAfterDeletion(ctx, instance_id, deletion_fence_revision);
  });
}

Error JournalStateStore::ReservePortBundle(const Context& ctx, std::string_view instance_id, const PortBundle& bundle,
                                           std::uint64_t committed_memory_bytes) {
  return WithinTransaction(
      ctx, [&](StateStore& tx) { return tx.ReservePortBundle(ctx, instance_id, bundle, committed_memory_bytes); });
}

Error JournalStateStore::SaveCircuit(const Context& ctx, std::string_view instance_id, const CircuitState& state) {
  return WithinTransaction(ctx, [&](StateStore& tx) { return tx.SaveCircuit(ctx, instance_id, state); });
}

Error JournalStateStore::SaveProcess(const Context& ctx, const ProcessHandle& process,
                                     const FirewallOwnership& firewall) {
  // The bundle is read for the ownership check and the row updated afterwards; one transaction
  // keeps the checked ports and the updated row in step.
  return WithinTransaction(ctx, [&](StateStore& tx) { return tx.SaveProcess(ctx, process, firewall); });
}

Error JournalStateStore::ClearProcessTreeExit(const Context& ctx, std::string_view instance_id) {
  // A single DELETE, which SQLite commits on its own, so no explicit transaction is opened.
  return readOn(journal_, ctx,
                [&](journalRuntimeStore& s, Connection&) { return s.ClearProcessTreeExit(ctx, instance_id); });
}

Error JournalStateStore::SaveProcessTreeExit(const Context& ctx, const ProcessHandle& process) {
  return WithinTransaction(ctx, [&](StateStore& tx) -> Error {
    // The callback gets a StateStore, which is asked for the evidence role before use.
    ProcessTreeExitStore* evidence = tx.Roles().TreeExits;
    if (evidence == nullptr) return ErrJournalCorrupt;
    return evidence->SaveProcessTreeExit(ctx, process);
  });
}

Result<std::optional<RunningProcess>> JournalStateStore::RecordedProcess(const Context& ctx,
                                                                          std::string_view instance_id) {
  // The type is written with its namespace because inside the class the plain name means the
  // method called on this line.
  Result<runtime::RuntimeState> row = RuntimeState(ctx, instance_id);
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) return std::optional<RunningProcess>();
    return Fail(row.error());
  }
  // A process and its firewall record are handed out as a pair, so one without the other is
  // refused before either is dereferenced.
  if (row->Process.has_value() != row->Firewall.has_value()) return Fail(ErrJournalCorrupt);
  if (!row->Process) return std::optional<RunningProcess>();
  return std::optional<RunningProcess>(RunningProcess{*row->Process, *row->Firewall});
}

Result<runtime::RuntimeState> JournalStateStore::RuntimeState(const Context& ctx, std::string_view instance_id) {
  // The checks on the row and its lease rows are the same as inside a transaction, but the two
  // SELECTs run here without one around them.
  return journal_.With(ctx, [&](Connection& db) { return loadRuntimeState(db, instance_id); });
}

Result<std::vector<runtime::RuntimeState>> JournalStateStore::RuntimeStates(const Context& ctx) {
  return journal_.With(ctx, [&](Connection& db) -> Result<std::vector<runtime::RuntimeState>> {
    std::vector<std::string> ids;
    {
      auto st = db.Query("SELECT instance_id FROM instance_runtime ORDER BY instance_id");
      if (!st) return Fail(Wrap(st.error(), "list game host runtime states: %w"));
      for (;;) {
        auto row = st->Step();
        if (!row) return Fail(Wrap(row.error(), "iterate game host runtime states: %w"));
        if (!*row) break;
        auto id = st->Column<std::string>(0);
        if (!id) return Fail(Wrap(id.error(), "read game host runtime state identifier: %w"));
        ids.push_back(std::move(*id));
      }
      // The cursor closes here, before any state is loaded on the connection.
    }
    std::vector<runtime::RuntimeState> states;
    states.reserve(ids.size());
    // One row that cannot be loaded fails the whole list, so a caller does not mistake a partial
    // list for all instances.
    for (const std::string& id : ids) states.push_back(QB_TRY(loadRuntimeState(db, id)));
    return states;
  });
}

Result<bool> JournalStateStore::ConfirmProcessTreeExit(const Context& ctx, const ProcessHandle& process) {
  // An empty marker would match any start in processTreeExited. It is turned away here because
  // this method has to answer for one particular start.
  if (process.StartMarker.empty()) return false;
  return journal_.With(ctx, [&](Connection& db) {
    return processTreeExited(db, process.InstanceID, process.StartMarker);
  });
}

// Runs the same checked read on a statement the caller already has, so the result belongs to the
// caller's own transaction if one is open.
Result<RuntimeState> runtimeStateForWire(RuntimeStatement& tx, std::string_view instance_id) {
  return loadRuntimeState(tx, instance_id);
}

// Asks by instance alone, on the caller's statement, and keeps the condition that no process or
// firewall is recorded. The context is not used.
Result<bool> processTreeExitedForWire(const Context&, RuntimeStatement& tx, std::string_view instance_id) {
  return processTreeExited(tx, instance_id, "");
}

}  // namespace qb::gamehost::runtime
