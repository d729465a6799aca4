// The store role of the trust verifier: one operation that runs a change
// over the last committed state and commits what the change leaves, as one
// step that no other update interleaves with, and one that hands a reader
// the last committed state and writes nothing. Key lookups and certificate
// checks run on every heartbeat and command: they are reads, and must not
// cost a write of the whole state each time.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/trust/state.h"

namespace qb::gamehost::trust {

// Receives the state to inspect and modify; an error discards the change.
using StateChange = std::function<Error(State&)>;
// Receives the state to inspect; its error is returned.
using StateRead = std::function<Error(const State&)>;

class AtomicStore {
 public:
  virtual ~AtomicStore() = default;
  // change sees the last committed state (an empty State before the first
  // write); nothing is stored when it fails, and its error is returned.
  virtual Error Update(const Context& ctx, const StateChange& change) = 0;
  // read sees the last committed state (an empty State before the first
  // write), never half an update; nothing is stored.
  virtual Error Read(const Context& ctx, const StateRead& read) = 0;
};

}  // namespace qb::gamehost::trust
