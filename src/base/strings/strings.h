// Small helpers over lists of names (capabilities, tokens, purposes) that
// every package needs; one definition here instead of a copy in each.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qb::strings {

// Whether the list holds the name, compared byte for byte.
inline bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace qb::strings
