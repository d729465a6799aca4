// What the deletion intent tests share: identifiers that differ only in
// their last digits.
#pragma once

#include <string>

namespace qb::gamehost::fixtures {

// The n-th identifier of the intent tests: a fixed UUID whose last digits
// are n.
inline std::string IntentTestID(int n) {
  std::string s = "01890a5d-ac96-774b-bcce-b302099a8000";
  const std::string tail = std::to_string(n);
  s.replace(s.size() - tail.size(), tail.size(), tail);
  return s;
}

}  // namespace qb::gamehost::fixtures
