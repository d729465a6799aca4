// The coded failure of a memory or disk decision: a stable upper-case code
// and the details that explain it. Callers recognise it with
// As<BudgetError>(err) and read Code; its text is the code alone, and only
// SafeDetails of its details may leave the node.
#pragma once

#include <string>

#include "base/error/error.h"
#include "gamehost/nodestate/memorybudget/memorybudget.h"

namespace qb::gamehost::memorybudget {

// The payload of a memory-budget error.
struct BudgetError {
  std::string Code;
  memorybudget::Details Details;  // empty when there are none
};

// An error reading as code that carries the BudgetError payload.
Error NewBudgetError(std::string code, Details details = {});

}  // namespace qb::gamehost::memorybudget
