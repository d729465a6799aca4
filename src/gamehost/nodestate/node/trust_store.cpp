#include "gamehost/nodestate/node/trust_store.h"

#include <algorithm>

#include "base/sync/mutex.h"
#include "base/time/format.h"
#include "gamehost/nodestate/journal/transaction.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

// Guards no data (what it orders is in the journal): serialises Update and
// TrustState of one journal; nothing else takes it.
struct trustMutex {
  sync::Mutex mu;
};

// Builds before the change record (ConfigChangedFrom) rewrite the trust
// state without it at each start, so a downgrade to one and an upgrade again
// would lose it, and a change's stamp would count as the first start's. The
// record is therefore kept a second time where those builds never write:
// the journal's user_version (which its migrations do not use), bound to the
// stamp and the configuration it was recorded with, and read back only while
// both are still the stored ones. Its 31 bits: 19 of a fingerprint of the
// stamp and the configuration's digest, 12 of the revision changed from (a
// higher one kept as 4095, still a change).
constexpr std::int64_t kChangeFromBits = 12;
constexpr std::int64_t kChangeFromMax = (std::int64_t{1} << kChangeFromBits) - 1;

std::int64_t stampFingerprint(const trust::State& s) {
  std::string bound = FormatRFC3339Nano(s.ConfigChangedAt);
  bound.append(reinterpret_cast<const char*>(s.ConfigDigest.data()), s.ConfigDigest.size());
  const auto sum = crypto::Sha256Sum(bound);
  const std::int64_t fingerprint = (std::int64_t{sum[0]} << 16 | std::int64_t{sum[1]} << 8 | sum[2]) & 0x7ffff;
  return fingerprint == 0 ? 1 : fingerprint;  // 0 is "nothing kept"
}

std::int64_t changeMark(const trust::State& s) {
  if (!s.ConfigChangedFrom) return 0;
  return stampFingerprint(s) << kChangeFromBits | std::clamp<std::int64_t>(*s.ConfigChangedFrom, 0, kChangeFromMax);
}

Result<trust::State> readTrustState(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query("SELECT state_json, state_sha256 FROM public_trust_state WHERE singleton_id = 1"));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  auto document = QB_TRY(internal::requiredBytes(st, 0));
  auto digest = QB_TRY(internal::requiredBytes(st, 1));
  if (!internal::digestMatches(digest, document)) return Fail(ErrJournalCorrupt);
  auto state = trust::UnmarshalState(encoding::AsText(document));
  if (!state) return Fail(ErrJournalCorrupt);
  if (!state->ConfigChangedFrom) {
    const std::int64_t mark = QB_TRY(db.QueryOne<std::int64_t>("PRAGMA user_version"));
    if (mark > 0 && mark >> kChangeFromBits == stampFingerprint(*state)) {
      state->ConfigChangedFrom = mark & kChangeFromMax;
    }
  }
  return std::move(*state);
}

}  // namespace

Error Update(Journal& journal, const Context& ctx, const trust::StateChange& change) {
  if (!change) return ErrTrustStoreUnavailable;
  sync::MutexLock lock(journal.Registry<trustMutex>().mu);
  return InTx(journal, ctx, "begin game host trust transaction: %w", "commit game host trust state: %w",
                      [&](sqlite::Tx& tx) -> Error {
                        trust::State state;
                        if (auto stored = readTrustState(tx.Conn()); stored) {
                          state = std::move(*stored);
                        } else if (!Is(stored.error(), ErrRecordNotFound)) {
                          return stored.error();
                        }
                        QB_CHECK(change(state));
                        auto document = trust::MarshalState(state);
                        if (!document) return Wrap(document.error(), "marshal game host trust state: %w");
                        auto bytes = encoding::AsBytes(*document);
                        if (Error err = tx.Exec("INSERT INTO public_trust_state(singleton_id, state_json, "
                                                "state_sha256, updated_at) VALUES(1, ?, ?, ?) "
                                                "ON CONFLICT(singleton_id) DO UPDATE SET "
                                                "state_json = excluded.state_json, "
                                                "state_sha256 = excluded.state_sha256, "
                                                "updated_at = excluded.updated_at",
                                                bytes, internal::sha256Bytes(bytes),
                                                UnixMilli(journal.Clock().Now()));
                            err) {
                          return Wrap(err, "persist game host trust state: %w");
                        }
                        // A pragma takes no bound value; the mark is a number of ours.
                        if (Error err = tx.Exec("PRAGMA user_version = " + std::to_string(changeMark(state))); err) {
                          return Wrap(err, "persist game host trust change record: %w");
                        }
                        return {};
                      });
}

Result<trust::State> TrustState(Journal& journal, const Context& ctx) {
  sync::MutexLock lock(journal.Registry<trustMutex>().mu);
  return journal.With(ctx, [](RuntimeStatement& db) { return readTrustState(db); });
}

Error Read(Journal& journal, const Context& ctx, const trust::StateRead& read) {
  if (!read) return ErrTrustStoreUnavailable;
  trust::State state;
  if (auto stored = TrustState(journal, ctx); stored) {
    state = std::move(*stored);
  } else if (!Is(stored.error(), ErrRecordNotFound)) {
    return stored.error();
  }
  return read(state);
}

}  // namespace qb::gamehost
