/*
 * Writes a State as JSON text and reads it back leniently, by the header's field bindings.
 */
#include "gamehost/nodestate/trust/state.h"

namespace qb::gamehost::trust {

Result<std::string> MarshalState(const State& state) { return json::Marshal(state); }

Result<State> UnmarshalState(std::string_view document) {
  return json::Unmarshal<State>(document, json::DecodeOptions::Lenient());
}

}  // namespace qb::gamehost::trust
