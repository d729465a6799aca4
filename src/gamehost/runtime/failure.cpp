/*
 * Builds the text and the payload from the same code and operation, copying both views so the
 * error owns its strings.
 */
#include "gamehost/runtime/failure.h"

namespace qb::gamehost::runtime {

Error NewFailure(ErrorCode code, std::string_view operation, Error cause) {
  std::string text = operation.empty() ? std::string(code) : std::string(operation) + ": " + std::string(code);
  return Error::Typed(std::move(text), Failure{std::string(code), std::string(operation)}, std::move(cause));
}

}  // namespace qb::gamehost::runtime
