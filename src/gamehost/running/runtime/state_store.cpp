/*
 * Chooses the context for work nested under a lease; a null lease or missing carrier yields ctx
 * unchanged.
 */
#include "gamehost/running/runtime/state_store.h"

namespace qb::gamehost::runtime {

Context LeaseContext(MutationLease* lease, const Context& ctx) {
  if (MutationContextCarrier* carrier = lease != nullptr ? lease->ContextCarrier() : nullptr) {
    return carrier->MutationContext(ctx);
  }
  return ctx;
}

}  // namespace qb::gamehost::runtime
