// How the deployment tables reach the game host journal: one statement at a
// time on its connection, a closed journal reported as a corrupt one (the
// deployment code cannot tell the two apart and must stop in both cases),
// and the column forms the deployment rows share.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment::detail {

// Runs fn(RuntimeStatement&) on the journal's connection. A journal whose
// connection is closed fails with ErrJournalCorrupt before fn runs.
template <typename F>
auto withJournal(Journal& journal, const Context& ctx, F&& fn) -> std::invoke_result_t<F&, RuntimeStatement&> {
  using R = std::invoke_result_t<F&, RuntimeStatement&>;
  bool reached = false;
  R r = journal.With(ctx, [&](RuntimeStatement& db) -> R {
    reached = true;
    return fn(db);
  });
  if constexpr (std::is_same_v<R, Error>) {
    if (!reached && Is(r, sqlite::ErrClosed)) return ErrJournalCorrupt;
  } else {
    if (!r && !reached && Is(r.error(), sqlite::ErrClosed)) return R(std::unexpect, ErrJournalCorrupt);
  }
  return r;
}

// NULL for an empty text, the text otherwise.
inline sqlite::Param nullableText(const std::string& s) {
  if (s.empty()) return sqlite::Param(nullptr);
  return sqlite::Param(s);
}

// NULL for the zero time, Unix milliseconds otherwise.
inline sqlite::Param nullableUnixMilli(Time t) {
  if (t == Time{}) return sqlite::Param(nullptr);
  return sqlite::Param(UnixMilli(t));
}

// The current time as the deployment tables store it.
inline std::int64_t nowMilli(const Journal& journal) { return UnixMilli(journal.Clock().Now()); }

}  // namespace qb::gamehost::deployment::detail
