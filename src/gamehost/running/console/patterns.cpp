/*
 * Checks instance and run IDs by their exact form, without touching the file system.
 */
#include "base/encoding/hex.h"
#include "base/uuid/uuid.h"
#include "gamehost/running/console/patterns.h"

namespace qb::gamehost::console {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool validInstanceID(std::string_view id) { return uuid::ValidCanonicalV7(id); }

bool validRunID(std::string_view id) {
  // 20 digits, a dash and 16 hex digits make 37; the size test keeps id[20] in range.
  if (id.size() != 37 || id[20] != '-') return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (!isDigit(id[i])) return false;
  }
  return encoding::IsLowerHex(id.substr(21));
}

}  // namespace qb::gamehost::console
