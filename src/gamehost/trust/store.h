// The store role of the trust verifier: one operation that runs a change
// over the last committed state and commits what the change leaves, as one
// step that no other update interleaves with. The verifier uses it for its
// reads too.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/trust/state.h"

namespace qb::gamehost::trust {

// Receives the state to inspect and modify; an error discards the change.
using StateChange = std::function<Error(State&)>;

class AtomicStore {
 public:
  virtual ~AtomicStore() = default;
  // change sees the last committed state (an empty State before the first
  // write); nothing is stored when it fails, and its error is returned.
  virtual Error Update(const Context& ctx, const StateChange& change) = 0;
};

}  // namespace qb::gamehost::trust
