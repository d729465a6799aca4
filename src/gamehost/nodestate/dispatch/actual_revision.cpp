/*
 * Picks the next actual revision by comparisons whose order matters: with the command at 5 and the
 * host at 7, a current 3 jumps to 5, then steps to 6 and 7, then fails.
 */
#include "gamehost/nodestate/dispatch/actual_revision.h"

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/guard.h"

namespace qb::gamehost {

Result<std::uint64_t> advanceActualRevision(std::uint64_t current, std::uint64_t command_desired,
                                            std::uint64_t host_desired) {
  if (host_desired < command_desired) return Fail(ErrDesiredRevision);
  if (current < command_desired) return command_desired;
  if (current < host_desired) return current + 1;
  return Fail(ErrStaleRevision);
}

}  // namespace qb::gamehost
