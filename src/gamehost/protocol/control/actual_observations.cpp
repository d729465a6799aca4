#include "gamehost/protocol/control/actual_observations.h"

#include <algorithm>
#include <optional>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/actual_wire.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {

namespace {

using encoding::ByteView;

// The stored actual document of the host, checked against its digest,
// decoded, validated and of that host.
struct storedActual {
  std::string json;
  ActualSnapshot snapshot;
};

Result<storedActual> readActual(RuntimeStatement& db, std::string_view hostID) {
  auto st = QB_TRY(db.Query("SELECT actual_json, actual_sha256 FROM host_watermarks WHERE host_id = ?", hostID));
  if (!QB_TRY(st.Step()) || st.IsNull(0) || st.IsNull(1)) return Fail(ErrJournalCorrupt);
  ByteView json = st.Type(0) == sqlite::ColumnType::Blob ? st.BlobView(0) : encoding::AsBytes(st.TextView(0));
  ByteView digest = st.BlobView(1);
  auto sum = crypto::Sha256Sum(json);
  if (digest.size() != 32 || !std::equal(sum.begin(), sum.end(), digest.begin())) return Fail(ErrJournalCorrupt);
  storedActual out{std::string(encoding::AsText(json)), {}};
  auto snapshot = UnmarshalActualSnapshot(out.json);
  if (!snapshot || snapshot->Validate() || snapshot->HostID != hostID) return Fail(ErrJournalCorrupt);
  out.snapshot = std::move(*snapshot);
  return out;
}

Error storeActual(RuntimeStatement& db, const ActualSnapshot& snapshot) {
  std::string json = QB_TRY(MarshalActualSnapshot(snapshot));
  auto digest = crypto::Sha256Sum(json);
  return db.Exec("UPDATE host_watermarks SET actual_json = ?, actual_sha256 = ? WHERE host_id = ?",
                 encoding::AsBytes(json), ByteView(digest), snapshot.HostID);
}

ActualInstance* findInstance(ActualSnapshot& s, std::string_view id) {
  auto it = std::find_if(s.Instances.begin(), s.Instances.end(),
                         [&](const ActualInstance& in) { return in.InstanceID == id; });
  return it == s.Instances.end() ? nullptr : &*it;
}

Error saveProcessObservation(Journal& journal, const Context& ctx, std::string_view instanceID,
                             DesiredProcessState desired, Time observedAt, const ActualSnapshot& expected,
                             bool running) {
  if (expected.Validate() || validateIdentifier("instance ID", instanceID) ||
      (desired != DesiredStopped && desired != DesiredRunning) || UnixMilli(observedAt) < 1) {
    return ErrInvalidSnapshot;
  }
  std::string expectedJSON = QB_TRY(MarshalActualSnapshot(expected));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    RuntimeStatement& db = tx.Conn();
    storedActual stored = QB_TRY(readActual(db, expected.HostID));
    auto pair = guardSnapshotsWithStatement(db, expected.HostID);
    if (!pair) return Is(pair.error(), ErrJournalCorrupt) ? pair.error() : Error(ErrJournalCorrupt);
    if (stored.json != expectedJSON) return ErrStaleRevision;
    const DesiredSnapshot& want = pair->first;
    auto in = std::find_if(want.Instances.begin(), want.Instances.end(),
                           [&](const DesiredInstance& d) { return d.InstanceID == instanceID; });
    if (in == want.Instances.end() || in->State != desired) return ErrDesiredRevision;
    if (QB_TRY(ActualStateBusy(db, expected.HostID))) return ErrSequenceConflict;
    ActualInstance* actual = findInstance(stored.snapshot, instanceID);
    if (!actual) return ErrInvalidSnapshot;
    if (running) {
      if (actual->State != ActualRunning) return ErrStaleRevision;
      QB_CHECK(db.Exec(
          "INSERT INTO actual_wire_observations(instance_id, revision, observed_at) VALUES(?, ?, ?) "
          "ON CONFLICT(instance_id) DO UPDATE SET revision = excluded.revision, "
          "observed_at = MAX(actual_wire_observations.observed_at, excluded.observed_at) "
          "WHERE actual_wire_observations.revision <= excluded.revision",
          instanceID, static_cast<std::int64_t>(actual->Revision), UnixMilli(observedAt)));
      if (db.Changes() != 1) return ErrStaleRevision;
      return {};
    }
    ActualProcessState target = desired == DesiredStopped ? ActualStopped : ActualFailed;
    if (actual->State == target) return {};
    if (actual->State != ActualRunning && actual->State != ActualStarting && actual->State != ActualStopping) {
      return ErrStaleRevision;
    }
    actual->State = target;
    if (actual->HealthState == "HEALTHY") actual->HealthState.clear();
    QB_CHECK(db.Exec("UPDATE actual_wire_observations SET observed_at = ? WHERE instance_id = ? AND revision = ?",
                     UnixMilli(observedAt), instanceID, static_cast<std::int64_t>(actual->Revision)));
    return storeActual(db, stored.snapshot);
  });
}

}  // namespace

Error SaveProcessExitObservation(Journal& journal, const Context& ctx, std::string_view instanceID,
                                 DesiredProcessState desired, Time observedAt, const ActualSnapshot& expected) {
  return saveProcessObservation(journal, ctx, instanceID, desired, observedAt, expected, false);
}

Error SaveProcessRunningObservation(Journal& journal, const Context& ctx, std::string_view instanceID,
                                    Time observedAt, const ActualSnapshot& expected) {
  return saveProcessObservation(journal, ctx, instanceID, DesiredRunning, observedAt, expected, true);
}

Error saveOccurrenceActualWithStatement(RuntimeStatement& db, std::string_view occurrenceID, std::string_view hostID,
                                        ActualProcessState state) {
  std::string instanceID = QB_TRY(db.QueryOne<std::string>(
      "SELECT instance_id FROM occurrence_journal WHERE occurrence_id = ? AND state = 'RUNNING'", occurrenceID));
  storedActual stored = QB_TRY(readActual(db, hostID));
  ActualInstance* in = findInstance(stored.snapshot, instanceID);
  if (!in) return ErrInvalidSnapshot;
  in->State = state;
  if (stored.snapshot.Validate()) return ErrInvalidSnapshot;
  return storeActual(db, stored.snapshot);
}

Error SaveOccurrenceActual(Journal& journal, const Context& ctx, std::string_view occurrenceID,
                           std::string_view hostID, ActualProcessState state) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    return saveOccurrenceActualWithStatement(tx.Conn(), occurrenceID, hostID, state);
  });
}

}  // namespace qb::gamehost
