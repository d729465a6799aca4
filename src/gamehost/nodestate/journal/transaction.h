// A journal operation's transaction whose begin and commit failures carry the
// operation's own words ("begin node operation checkpoint: ..."), so a log
// line names the step that could not reach the journal. A template, so the
// whole of it is here.
#pragma once

#include <string_view>
#include <type_traits>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// Runs fn(sqlite::Tx&) in an IMMEDIATE transaction of the journal; fn returns
// Error or Result<T>. A failed begin is Wrap(err, begin_msg), a failed commit
// Wrap(err, commit_msg); fn's error is returned unchanged after the rollback.
template <typename F>
auto InTx(Journal& journal, const Context& ctx, std::string_view begin_msg, std::string_view commit_msg,
          F&& fn) -> std::invoke_result_t<F&, sqlite::Tx&> {
  using R = std::invoke_result_t<F&, sqlite::Tx&>;
  return journal.With(ctx, [&](sqlite::Connection& conn) -> R {
    auto tx = conn.Begin();
    if (!tx) return basedetail::failAs<R>(Wrap(tx.error(), begin_msg));
    R r = fn(*tx);
    bool failed;
    if constexpr (std::is_same_v<R, Error>) {
      failed = static_cast<bool>(r);
    } else {
      failed = !r.has_value();
    }
    if (failed) return r;  // the Tx destructor rolls back
    if (Error err = tx->Commit(); err) return basedetail::failAs<R>(Wrap(err, commit_msg));
    return r;
  });
}

}  // namespace qb::gamehost
