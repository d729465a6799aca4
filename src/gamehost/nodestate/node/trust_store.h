// The trust verifier's state kept in the game host journal: one row holding
// the state's JSON and its SHA-256. Update runs the verifier's change over
// the last committed state inside one transaction and writes the result
// back; updates and reads are serialised by a lock of their own, so a change
// always sees the latest state and a read never sees half an update. A read
// is one SELECT and writes nothing. The state's change record is kept also
// in the journal's user_version, for a downgrade to a build that drops it
// from the state (trust_store.cpp).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/trust/state.h"
#include "gamehost/nodestate/trust/store.h"

namespace qb::gamehost {

inline const Error ErrTrustStoreUnavailable = Error::New("game host trust store is unavailable");

// Runs change over the stored state (an empty State before the first write)
// and stores what it leaves with the current time; a failing change writes
// nothing and its error is returned unchanged. Every successful call rewrites
// the row. change runs under the journal's connection and must not call back
// into the journal or the trust store. A damaged row gives ErrJournalCorrupt.
Error Update(Journal& journal, const Context& ctx, const trust::StateChange& change);

// The stored state without changing it; ErrRecordNotFound (unwrapped) when
// nothing was ever stored, ErrJournalCorrupt for a damaged row.
Result<trust::State> TrustState(Journal& journal, const Context& ctx);

// Runs read over the stored state (an empty State before the first write)
// and returns its error; stores nothing. read runs after the journal's
// connection is released, on a copy of the last committed state. A damaged
// row gives ErrJournalCorrupt.
Error Read(Journal& journal, const Context& ctx, const trust::StateRead& read);

// The journal in the verifier's store role.
class JournalTrustStore final : public trust::AtomicStore {
 public:
  explicit JournalTrustStore(Journal& journal) : journal_(journal) {}
  Error Update(const Context& ctx, const trust::StateChange& change) override {
    return ::qb::gamehost::Update(journal_, ctx, change);
  }
  Error Read(const Context& ctx, const trust::StateRead& read) override {
    return ::qb::gamehost::Read(journal_, ctx, read);
  }

 private:
  Journal& journal_;
};

}  // namespace qb::gamehost
