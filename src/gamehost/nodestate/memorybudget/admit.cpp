/*
 * Decides by plain arithmetic, without shared state, whether a memory request fits.
 */
#include "gamehost/nodestate/memorybudget/admit.h"

#include "base/json/value.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"

namespace qb::gamehost::memorybudget {

namespace {
constexpr std::uint64_t kSignedMax = 0x7FFFFFFFFFFFFFFFULL;
}  // namespace

Error Admit(std::uint64_t capacity_bytes, std::uint64_t committed_bytes, std::uint64_t requested_bytes) {
  // Committed above capacity is not refused here; it simply leaves nothing remaining.
  if (capacity_bytes > kSignedMax || committed_bytes > kSignedMax || requested_bytes == 0 ||
      requested_bytes > kSignedMax) {
    return NewBudgetError("HOST_RUNTIME_MEMORY_UNCONFIRMED");
  }
  // Clamped at 0 because unsigned subtraction would wrap to a huge remainder when more is
  // committed than exists.
  std::uint64_t remaining = committed_bytes < capacity_bytes ? capacity_bytes - committed_bytes : 0;
  if (requested_bytes <= remaining) return {};
  // Here requested exceeds remaining, so the deficit is positive: capacity 100, committed 70 and
  // requested 50 leave 30 and a deficit of 20.
  return NewBudgetError("INSTANCE_MEMORY_BUDGET_EXCEEDED",
                        {{"resource_kind", json::Value::String("MEMORY")},
                         {"capacity_bytes", json::Value::Uint(capacity_bytes)},
                         {"effective_committed_bytes", json::Value::Uint(committed_bytes)},
                         {"requested_bytes", json::Value::Uint(requested_bytes)},
                         {"remaining_bytes", json::Value::Uint(remaining)},
                         {"deficit_bytes", json::Value::Uint(requested_bytes - remaining)}});
}

}  // namespace qb::gamehost::memorybudget
