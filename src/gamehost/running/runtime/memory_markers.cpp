/*
 * Keeps two settings of a command as typed context values and reads them back, turning an absent
 * one into an empty string or false.
 */
#include "gamehost/running/runtime/memory_markers.h"

#include <utility>

namespace qb::gamehost::runtime {

namespace {

const ContextKey<std::string> kMemoryOperationKey{"game host memory operation"};
const ContextKey<bool> kMemoryHoldKey{"game host memory restart hold"};

}  // namespace

Context WithMemoryOperation(const Context& ctx, std::string operation_id) {
  return WithValue(ctx, kMemoryOperationKey, std::move(operation_id));
}

Context WithMemoryRestartHold(const Context& ctx, bool hold) { return WithValue(ctx, kMemoryHoldKey, hold); }

std::string MemoryOperation(const Context& ctx) {
  // Value gives a null pointer for an unset key, so it is tested before the string is copied.
  const std::string* id = ctx.Value(kMemoryOperationKey);
  return id ? *id : std::string();
}

bool MemoryRestartHold(const Context& ctx) {
  const bool* hold = ctx.Value(kMemoryHoldKey);
  return hold != nullptr && *hold;
}

}  // namespace qb::gamehost::runtime
