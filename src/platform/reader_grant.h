// A file that the service owns and one other user may read: the form this
// platform gives to a protected access list that grants the system all
// access and one user read access (a diagnostic part for the desktop user
// who asked for it). The file keeps mode 0600 for its owner and gains one
// POSIX ACL entry that lets the reader read it; nobody else has access.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

// The reader SID does not name a user of this machine.
inline const Error ErrUnknownReader = Error::New("reader is not a user of this machine");

// Restricts an existing regular file (never following a final link) to its
// owner and the reader. A reader that is the owner or the system needs no
// entry of its own.
Error GrantReadOnlyTo(const std::string& path, std::string_view readerSID);

}  // namespace qb::platform
