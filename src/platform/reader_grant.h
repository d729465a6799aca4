// A file that the service owns and one other user may read: the form this
// platform gives to a protected access list that grants the system all
// access and one user read access (a diagnostic part for the desktop user
// who asked for it). The file keeps mode 0600 for its owner and gains one
// POSIX ACL entry that lets the reader read it; nobody else has access. To
// open it by its path the reader also needs passage through the folders
// above, which the caller holds for as long as the file is handed out
// (HoldPassageTo, tool_access.h): the reader then opens exactly this file
// and lists none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

// The reader SID does not name a user of this machine.
inline const Error ErrUnknownReader = Error::New("reader is not a user of this machine");

// Restricts the open regular file (fd, acted on through the descriptor
// alone; display names it in messages) to its owner and the reader. A
// reader that is the owner or the system needs no entry of its own: the
// answer is then none, else the reader's uid, who needs passage to the file.
Result<std::optional<std::uint32_t>> GrantReadOnlyTo(int fd, const std::string& display, std::string_view readerSID);

}  // namespace qb::platform
