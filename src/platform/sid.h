// Users as security identifier texts. A local user is carried as the SID
// text "S-1-22-1-<uid>" (the Unix-user authority), root as LocalSystem,
// because that text is what the service stores, hashes and compares for a
// user: device profiles are keyed by its digest, instance storage records
// name their owner by it and the desktop IPC admits its caller by it.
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
