#include "gamehost/nodestate/node/trust_store.h"

#include <mutex>

#include "gamehost/nodestate/journal/transaction.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

// Serialises Update and TrustState of one journal; nothing else takes it.
struct trustMutex {
  std::mutex mu;
};

Result<trust::State> readTrustState(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query("SELECT state_json, state_sha256 FROM public_trust_state WHERE singleton_id = 1"));
  if (!QB_TRY(st.Step())) return Fail(sqlite::ErrNoRows);
  auto document = QB_TRY(internal::requiredBytes(st, 0));
  auto digest = QB_TRY(internal::requiredBytes(st, 1));
  if (!internal::digestMatches(digest, document)) return Fail(ErrJournalCorrupt);
  auto state = trust::UnmarshalState(encoding::AsText(document));
  if (!state) return Fail(ErrJournalCorrupt);
  return std::move(*state);
}

}  // namespace

Error Update(Journal& journal, const Context& ctx, const trust::StateChange& change) {
  if (!change) return ErrTrustStoreUnavailable;
  std::lock_guard lock(journal.Registry<trustMutex>().mu);
  return InTx(journal, ctx, "begin game host trust transaction: %w", "commit game host trust state: %w",
                      [&](sqlite::Tx& tx) -> Error {
                        trust::State state;
                        if (auto stored = readTrustState(tx.Conn()); stored) {
                          state = std::move(*stored);
                        } else if (!Is(stored.error(), sqlite::ErrNoRows)) {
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
                        return {};
                      });
}

Result<trust::State> TrustState(Journal& journal, const Context& ctx) {
  std::lock_guard lock(journal.Registry<trustMutex>().mu);
  return journal.With(ctx, [](RuntimeStatement& db) { return readTrustState(db); });
}

Error Read(Journal& journal, const Context& ctx, const trust::StateRead& read) {
  if (!read) return ErrTrustStoreUnavailable;
  trust::State state;
  if (auto stored = TrustState(journal, ctx); stored) {
    state = std::move(*stored);
  } else if (!Is(stored.error(), sqlite::ErrNoRows)) {
    return stored.error();
  }
  return read(state);
}

}  // namespace qb::gamehost
