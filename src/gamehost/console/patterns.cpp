/*
 * Checks the shape of two kinds of id by length and fixed character positions, in lower case only.
 * Neither check looks anything up.
 */
#include "gamehost/console/patterns.h"

namespace qb::gamehost::console {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool validInstanceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isLowerHex(c)) {
      return false;
    }
  }
  // In the UUID layout, position 14 holds the version and position 19 the variant, so this accepts
  // version 7 with variant 8, 9, a or b.
  if (id[14] != '7') return false;
  const char variant = id[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool validRunID(std::string_view id) {
  // 37 is 20 digits, a dash and 16 hex digits. Testing the size first keeps id[20] in range.
  if (id.size() != 37 || id[20] != '-') return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (!isDigit(id[i])) return false;
  }
  for (std::size_t i = 21; i < id.size(); ++i) {
    if (!isLowerHex(id[i])) return false;
  }
  return true;
}

}  // namespace qb::gamehost::console
