/*
 * Converts between uids and SID texts one to one, so that two texts are equal exactly when they
 * name the same user.
 */
#include <unistd.h>

#include <charconv>

#include "platform/sid.h"

namespace qb::platform {
namespace {

// The Unix-user authority's prefix: the uid follows in decimal.
constexpr std::string_view kUserSIDPrefix = "S-1-22-1-";

}  // namespace

std::string SIDForUID(unsigned uid) {
  if (uid == 0) return std::string(kLocalSystemSID);
  return std::string(kUserSIDPrefix) + std::to_string(uid);
}

std::optional<unsigned> UIDForSID(std::string_view sid) {
  if (sid == kLocalSystemSID) return 0u;
  if (!sid.starts_with(kUserSIDPrefix)) return std::nullopt;
  std::string_view digits = sid.substr(kUserSIDPrefix.size());
  // "S-1-22-1-01000" is refused, or uid 1000 would have two texts.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned uid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // ec reports overflow and ptr trailing text; 0 is refused because root's only text is
  // kLocalSystemSID.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || uid == 0) return std::nullopt;
  return uid;
}

std::string CurrentProcessSID() { return SIDForUID(static_cast<unsigned>(geteuid())); }

}  // namespace qb::platform
