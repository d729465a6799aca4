// Users as security identifier texts. Linux users map to the SID form
// "S-1-22-1-<uid>" (the Unix-user authority), root to LocalSystem, so the
// components can keep comparing and hashing SID texts as they do on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::platform {

inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";

std::string SIDForUID(unsigned uid);

// The uid a SID text names, or nullopt for a text that is not one of ours.
std::optional<unsigned> UIDForSID(std::string_view sid);

// The SID of the process's own user.
std::string CurrentProcessSID();

}  // namespace qb::platform
