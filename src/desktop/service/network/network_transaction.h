// The transactions of the network actor: each names its own begin and
// commit failures, and a failing step rolls back with the step's error
// joined with the rollback's.
#pragma once

#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace qb::desktop::service {

// beginFormat and commitFormat wrap those failures ("%w" style); an empty
// format returns the failure as it is.
template <typename F>
Error runNetworkTransaction(sqlite::Connection& conn, std::string_view beginFormat, std::string_view commitFormat,
                            F&& body) {
  auto tx = conn.Begin();
  if (!tx) return beginFormat.empty() ? tx.error() : Wrap(tx.error(), beginFormat);
  if (Error err = std::forward<F>(body)(*tx); err) {
    Error rollback = tx->Rollback();
    return Join(err, rollback);
  }
  if (Error err = tx->Commit(); err) return commitFormat.empty() ? err : Wrap(err, commitFormat);
  return {};
}

}  // namespace qb::desktop::service
