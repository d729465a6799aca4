/*
 * Lets a lease that is also a MutationContextCarrier supply the context; any other lease, or null,
 * leaves ctx as it was.
 */
#include "gamehost/runtime/state_store.h"

namespace qb::gamehost::runtime {

Context LeaseContext(MutationLease* lease, const Context& ctx) {
  if (auto* carrier = dynamic_cast<MutationContextCarrier*>(lease)) return carrier->MutationContext(ctx);
  return ctx;
}

}  // namespace qb::gamehost::runtime
