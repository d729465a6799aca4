/*
 * Builds the typed error whose message equals its code.
 */
#include "gamehost/nodestate/memorybudget/budget_error.h"

namespace qb::gamehost::memorybudget {

Error NewBudgetError(std::string code, Details details) {
  // Copied, because code itself is moved into the payload.
  std::string text = code;
  return Error::Typed(std::move(text), BudgetError{std::move(code), std::move(details)});
}

}  // namespace qb::gamehost::memorybudget
