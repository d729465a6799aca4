// Whether one more instance's memory limit still fits into what the host can
// give game instances beside what the others already hold.
#pragma once

#include <cstdint>

#include "base/error/error.h"

namespace qb::gamehost::memorybudget {

// Nothing when requested fits into capacity minus committed (equality fits).
// Otherwise a BudgetError: "HOST_RUNTIME_MEMORY_UNCONFIRMED" without details
// when a figure lies outside signed 64 bits or requested is 0, else
// "INSTANCE_MEMORY_BUDGET_EXCEEDED" with resource_kind "MEMORY" and the
// capacity, committed, requested, remaining and deficit bytes.
Error Admit(std::uint64_t capacity_bytes, std::uint64_t committed_bytes, std::uint64_t requested_bytes);

}  // namespace qb::gamehost::memorybudget
