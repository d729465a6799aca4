/*
 * Renders runtime failures and builds the errors that carry them, with NewFailure taking its
 * message from Failure::Text.
 */
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

std::string Failure::Text() const {
  if (Operation.empty()) return Code;
  return Operation + ": " + Code;
}

std::string FailureText(const Failure* failure) {
  if (failure == nullptr) return "game host runtime failure";
  return failure->Text();
}

Error NewFailure(ErrorCode code, std::string_view operation, Error cause) {
  Failure failure{std::string(code), std::string(operation), cause};
  // The text has to be taken before failure is moved into the error below.
  std::string text = failure.Text();
  return Error::Typed(std::move(text), std::move(failure), std::move(cause));
}

}  // namespace qb::gamehost::runtime
