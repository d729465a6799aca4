/*
 * Builds the actual-state snapshot payload from the journal inside one transaction.
 * marshalActualSnapshot stops with empty bytes while ActualStateBusy holds or nothing is stored,
 * then encodes the stored snapshot, instance by instance, and appends mod states, finished
 * occurrences and the observation sequence. Two tables carry state from one build to the next: the
 * time at which an instance revision was first observed, and the sequence with the digest of the
 * content it numbers. Because the sequence depends on a digest of the encoded bytes, field order
 * and row order must stay the same for equal content.
 */
#include "gamehost/protocol/control/actual_wire.h"

#include <map>
#include <optional>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/actual_signature.h"
#include "gamehost/nodestate/journal/snapshot.h"

namespace qb::gamehost {

namespace {

// The largest signed 64-bit value, so the sequence fits an SQLite integer and the upper bound
// actualSnapshotBody sets on field 12.
constexpr std::uint64_t kMaxSequence = 9223372036854775807ULL;
// Equal to the number of entries actualSnapshotBody accepts for field 7, where these facts go.
constexpr int kMaxOccurrenceFacts = 1000;
constexpr std::uint64_t kErrorUnavailable = 5;

// The parts of an occurrence record the payload reports.
struct occurrenceWireRecord {
  std::string state;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  std::string failure_code;
};

QB_JSON_FIELDS(occurrenceWireRecord, field("state", &occurrenceWireRecord::state),
               field("started_at", &occurrenceWireRecord::started_at),
               field("finished_at", &occurrenceWireRecord::finished_at),
               field("failure_code", &occurrenceWireRecord::failure_code));

// Gives the state's name on the wire, which can differ from the enumerator, as INSTALLING does for
// ActualProvisioning. An unlisted value yields empty text, which marshalActualSnapshot turns into
// ErrInvalidSnapshot.
std::string_view stateText(ActualProcessState s) {
  switch (s) {
    case ActualUnknown: return "UNKNOWN";
    case ActualProvisioning: return "INSTALLING";
    case ActualStopped: return "STOPPED";
    case ActualStarting: return "STARTING";
    case ActualRunning: return "RUNNING";
    case ActualStopping: return "STOPPING";
    case ActualFailed: return "FAILED";
    case ActualDeleted: return "DELETED";
    default: return {};
  }
}

// Reads a column as bytes whether it was stored as BLOB or TEXT, and copies them so they outlive
// the statement's row. NULL becomes an empty optional, which callers must tell apart from a
// zero-length value; numeric columns count as corruption.
Result<std::optional<ControlBytes>> blobColumn(const sqlite::Statement& st, int i) {
  switch (st.Type(i)) {
    case sqlite::ColumnType::Null: return std::optional<ControlBytes>();
    case sqlite::ColumnType::Blob:
    case sqlite::ColumnType::Text: {
      ByteView v = st.Type(i) == sqlite::ColumnType::Blob ? st.BlobView(i) : encoding::AsBytes(st.TextView(i));
      return std::optional<ControlBytes>(ControlBytes(v.begin(), v.end()));
    }
    default: return Fail(ErrJournalCorrupt);
  }
}

bool digestOf(const std::optional<ControlBytes>& digest, ByteView document) {
  // The size test must come first: the comparison below reads 32 bytes from the stored digest.
  if (!digest || digest->size() != 32) return false;
  auto sum = crypto::Sha256Sum(document);
  return std::equal(sum.begin(), sum.end(), digest->begin());
}


// Tells absence from damage: no row, or a NULL or empty document, gives an empty optional, while a
// document that fails its digest, parsing, validation, host or instance count is
// ErrJournalCorrupt.
Result<std::optional<ActualSnapshot>> storedActual(RuntimeStatement& db, std::string_view hostID) {
  auto st = QB_TRY(db.Query("SELECT actual_json, actual_sha256 FROM host_watermarks WHERE host_id = ?", hostID));
  if (!QB_TRY(st.Step())) return std::optional<ActualSnapshot>();
  auto json = QB_TRY(blobColumn(st, 0));
  auto digest = QB_TRY(blobColumn(st, 1));
  if (!json || json->empty()) return std::optional<ActualSnapshot>();
  if (!digestOf(digest, ByteView(*json))) return Fail(ErrJournalCorrupt);
  auto snapshot = UnmarshalActualSnapshot(encoding::AsText(ByteView(*json)));
  if (!snapshot || snapshot->Validate() || snapshot->HostID != hostID || snapshot->Instances.size() > 10) {
    return Fail(ErrJournalCorrupt);
  }
  return std::optional<ActualSnapshot>(std::move(*snapshot));
}

// Records (or keeps) the instance's observation time at its revision and
// returns the time the payload reports.
Result<Time> observationTime(RuntimeStatement& db, const ActualInstance& in, Time now) {
  // The update applies only to a higher revision, so a repeated build keeps the first time.
  // Revision 2 seen at 12:00 and again at 12:01 still reports 12:00; revision 3 seen at 12:02
  // reports 12:02.
  QB_CHECK(db.Exec(
      "INSERT INTO actual_wire_observations(instance_id, revision, observed_at) VALUES(?, ?, ?) "
      "ON CONFLICT(instance_id) DO UPDATE SET revision = excluded.revision, observed_at = excluded.observed_at "
      "WHERE actual_wire_observations.revision < excluded.revision",
      in.InstanceID, static_cast<std::int64_t>(in.Revision), UnixMilli(now)));
  auto row = QB_TRY(db.QueryOne<std::int64_t, std::int64_t>(
      "SELECT revision, observed_at FROM actual_wire_observations WHERE instance_id = ?", in.InstanceID));
  // A stored revision above the snapshot's is left untouched by the upsert and shows up here, so
  // an older snapshot cannot be reported with a newer revision's time.
  if (static_cast<std::uint64_t>(std::get<0>(row)) != in.Revision) return Fail(ErrStaleRevision);
  return FromUnixMilli(std::get<1>(row));
}

// Encodes finished occurrences as field 7 entries. Ordering by occurrence_id makes the bytes
// repeatable, and without it observationSequence could see changed content where there is none.
Result<ControlBytes> occurrenceFacts(RuntimeStatement& db) {
  ControlBytes out;
  auto st = QB_TRY(db.Query(
      "SELECT occurrence_id, state, record_json, record_sha256 FROM occurrence_journal "
      "WHERE terminal_at IS NOT NULL ORDER BY occurrence_id LIMIT ?",
      kMaxOccurrenceFacts + 1));
  int rows = 0;
  while (QB_TRY(st.Step())) {
    // The query asks for 1001 rows so that an overflow is noticed; the build then fails instead of
    // dropping facts silently.
    if (++rows > kMaxOccurrenceFacts) return Fail(ErrInvalidSnapshot);
    std::string id(st.TextView(0));
    std::string state(st.TextView(1));
    auto record = QB_TRY(blobColumn(st, 2));
    auto digest = QB_TRY(blobColumn(st, 3));
    if (!record || !digestOf(digest, ByteView(*record))) return Fail(ErrJournalCorrupt);
    auto r = json::Unmarshal<occurrenceWireRecord>(encoding::AsText(ByteView(*record)), json::DecodeOptions::Lenient());
    // The state column repeats what the record says, so a mismatch means corruption. finished_at
    // is required because the query selects only rows with terminal_at set, and it is dereferenced
    // below.
    if (!r || r->state != state || !r->finished_at || (!r->failure_code.empty() && !StableKey(r->failure_code))) {
      return Fail(ErrJournalCorrupt);
    }
    ControlBytes fact;
    appendControlBytes(fact, 1, id);
    appendControlBytes(fact, 2, state);
    // Left out for an occurrence that has no start time, so field 3 can be missing where field 4
    // is always written.
    if (r->started_at) appendControlTime(fact, 3, *r->started_at);
    appendControlTime(fact, 4, *r->finished_at);
    if (!r->failure_code.empty()) {
      ControlBytes failure;
      appendControlVarint(failure, 1, kErrorUnavailable);
      appendControlBytes(failure, 2, r->failure_code);
      appendControlBytes(fact, 5, ByteView(failure));
    }
    appendControlBytes(out, 7, ByteView(fact));
  }
  return out;
}

// The observation sequence for this content: unchanged content keeps its
// number, changed content takes the next one.
Result<std::uint64_t> observationSequence(RuntimeStatement& db, std::string_view hostID, ByteView body) {
  auto digest = crypto::Sha256Sum(body);
  ByteView d(digest);
  // The first content gets 1. Later the row changes only when the digest differs, so content A, A,
  // B, A gets 1, 1, 2, 3: returning to earlier content still takes a new number. At kMaxSequence
  // the row is no longer updated.
  QB_CHECK(db.Exec(
      "INSERT INTO actual_observation_sequences(host_id, sequence, content_sha256) VALUES(?, 1, ?) "
      "ON CONFLICT(host_id) DO UPDATE SET sequence = actual_observation_sequences.sequence + 1, "
      "content_sha256 = excluded.content_sha256 "
      "WHERE actual_observation_sequences.content_sha256 <> excluded.content_sha256 "
      "AND actual_observation_sequences.sequence < ?",
      hostID, d, static_cast<std::int64_t>(kMaxSequence)));
  auto st = QB_TRY(
      db.Query("SELECT sequence, content_sha256 FROM actual_observation_sequences WHERE host_id = ?", hostID));
  if (!QB_TRY(st.Step())) return Fail(ErrJournalCorrupt);
  std::int64_t sequence = QB_TRY(st.Column<std::int64_t>(0));
  auto stored = QB_TRY(blobColumn(st, 1));
  // The stored digest must now be that of this body. Changed content that could take no further
  // number fails here instead of reusing the old one.
  if (!stored || stored->size() != 32 || !std::equal(digest.begin(), digest.end(), stored->begin()) ||
      sequence < 1) {
    return Fail(ErrJournalCorrupt);
  }
  return static_cast<std::uint64_t>(sequence);
}

Result<ControlBytes> marshalActualSnapshot(Journal& journal, const Context& ctx, std::string_view hostID, Time now,
                                           bool observation, std::uint32_t minor,
                                           const ActualObservationSources& sources) {
  // Refused before the transaction opens, so a bad host identifier or a time before the first
  // millisecond of the epoch touches nothing in the journal.
  if (validateIdentifier("host", hostID) || UnixMilli(now) < 1) return Fail(ErrInvalidSnapshot);
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Result<ControlBytes> {
    RuntimeStatement& db = tx.Conn();
    // Must precede observationTime and observationSequence, which write; a busy host then leaves
    // both tables as they were.
    if (QB_TRY(ActualStateBusy(db, hostID))) return ControlBytes{};
    auto snapshot = QB_TRY(storedActual(db, hostID));
    if (!snapshot) return ControlBytes{};

    ControlBytes body;
    appendControlVarint(body, 1, snapshot->Revision);
    // Loaded once for the host so that the instance loop needs no query of its own for sizes.
    std::map<std::string, std::int64_t> saveSizes;
    if (observation && minor >= 10) {
      auto st = QB_TRY(db.Query("SELECT instance_id, save_set_bytes FROM instance_save_measurements WHERE host_id = ?",
                                hostID));
      while (QB_TRY(st.Step())) saveSizes[std::string(st.TextView(0))] = st.Int64(1);
    }
    std::set<std::string> instanceIDs;
    for (const ActualInstance& in : snapshot->Instances) {
      std::string_view state = stateText(in.State);
      if (state.empty()) return Fail(ErrInvalidSnapshot);
      instanceIDs.insert(in.InstanceID);
      Time observed = QB_TRY(observationTime(db, in, now));
      ControlBytes entry;
      appendControlBytes(entry, 1, in.InstanceID);
      appendControlVarint(entry, 2, in.Revision);
      appendControlBytes(entry, 3, state);
      appendControlBytes(entry, 4, in.HealthState.empty() ? std::string_view("UNKNOWN") : in.HealthState);
      appendControlTime(entry, 5, observed);
      // The source is called last, after the cheap gates, and an unset source skips the field.
      // Fields 9 and 10 are written before 7 and 8; putting them in numeric order would change the
      // digest, and with it the sequence, for unchanged facts.
      if (observation && minor >= 29 && in.State == ActualFailed && sources.ProcessTreeExited &&
          QB_TRY(sources.ProcessTreeExited(db, in.InstanceID))) {
        appendControlVarint(entry, 9, 1);
      }
      // The minor and state conditions mirror rejectNestedActualSignature, which would refuse
      // field 10 in other cases. An empty result leaves the field out; other lengths than 32 are
      // corruption.
      if (observation && minor >= 31 && in.State == ActualRunning && sources.PopulationRun) {
        ControlBytes run = QB_TRY(sources.PopulationRun(db, in.InstanceID));
        if (!run.empty()) {
          if (run.size() != 32) return Fail(ErrJournalCorrupt);
          appendControlBytes(entry, 10, ByteView(run));
        }
      }
      if (observation && minor >= 10) {
        auto size = saveSizes.find(in.InstanceID);
        // Zero and negative sizes are left out; a negative one would turn into a huge number in
        // the cast.
        if (size != saveSizes.end() && size->second > 0) {
          appendControlVarint(entry, 7, static_cast<std::uint64_t>(size->second));
        }
      }
      if (observation && minor >= 18 && sources.InstallationReceipt) {
        ControlBytes receipt = QB_TRY(sources.InstallationReceipt(db, in.InstanceID));
        if (!receipt.empty()) appendControlBytes(entry, 8, ByteView(receipt));
      }
      appendControlBytes(body, 2, ByteView(entry));
    }
    // Not tied to observation: the plain snapshot has no mod states because
    // MarshalActualSnapshotV2 passes no sources.
    if (sources.ModStates) {
      ControlBytes mods = QB_TRY(sources.ModStates(db, instanceIDs));
      body.insert(body.end(), mods.begin(), mods.end());
    }
    if (observation) {
      ControlBytes facts = QB_TRY(occurrenceFacts(db));
      body.insert(body.end(), facts.begin(), facts.end());
    }
    // actualSnapshotBody accepts only 2 here and requires the field, so it is written for both
    // kinds of payload.
    appendControlVarint(body, 11, 2);
    if (observation) {
      // Must follow all other content, since what is appended later escapes the digest. Field 12
      // itself stays outside it; otherwise each new number would change the content it numbers.
      std::uint64_t sequence = QB_TRY(observationSequence(db, hostID, ByteView(body)));
      appendControlVarint(body, 12, sequence);
    }
    // Failing inside the transaction also undoes the observation times and the sequence written
    // above.
    if (body.size() > maximumActualSnapshotBytes) return Fail(ErrInvalidControlFrame);
    return body;
  });
}

}  // namespace

// Adds three counts in one statement. Only the command count is limited to hostID; mod updates and
// occurrences count for the whole journal, so work on another host also holds this one back.
Result<bool> ActualStateBusy(RuntimeStatement& db, std::string_view hostID) {
  std::int64_t pending = QB_TRY(db.QueryOne<std::int64_t>(
      "SELECT (SELECT COUNT(*) FROM command_journal WHERE host_id = ? AND result_json IS NULL) + "
      "(SELECT COUNT(*) FROM mod_update_batches WHERE phase IN ('APPLYING','ROLLING_BACK')) + "
      "(SELECT COUNT(*) FROM occurrence_journal WHERE state = 'RUNNING')",
      hostID));
  return pending > 0;
}

Result<ControlBytes> MarshalActualObservation(Journal& journal, const Context& ctx, std::string_view hostID, Time now,
                                              std::uint32_t minor, const ActualObservationSources& sources) {
  return marshalActualSnapshot(journal, ctx, hostID, now, true, minor, sources);
}

// Minor 0 has no effect, since the minor gates also ask for observation. Observation times are
// still recorded, so the first build to see a revision fixes its time, whichever function ran it.
Result<ControlBytes> MarshalActualSnapshotV2(Journal& journal, const Context& ctx, std::string_view hostID, Time now) {
  return marshalActualSnapshot(journal, ctx, hostID, now, false, 0, {});
}

}  // namespace qb::gamehost
