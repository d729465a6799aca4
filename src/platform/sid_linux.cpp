#include <unistd.h>

#include <charconv>

#include "platform/sid.h"

namespace qb::platform {

std::string SIDForUID(unsigned uid) {
  if (uid == 0) return std::string(kLocalSystemSID);
  return "S-1-22-1-" + std::to_string(uid);
}

std::optional<unsigned> UIDForSID(std::string_view sid) {
  if (sid == kLocalSystemSID) return 0u;
  constexpr std::string_view prefix = "S-1-22-1-";
  if (!sid.starts_with(prefix)) return std::nullopt;
  std::string_view digits = sid.substr(prefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned uid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || uid == 0) return std::nullopt;
  return uid;
}

std::string CurrentProcessSID() { return SIDForUID(static_cast<unsigned>(geteuid())); }

}  // namespace qb::platform
