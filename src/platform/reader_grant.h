// A file that the service owns and one other user may read: the form this
// platform gives to a protected access list that grants the system all
// access and one user read access (a diagnostic part for the desktop user
// who asked for it). The file keeps mode 0600 for its owner and gains one
// POSIX ACL entry that lets the reader read it; nobody else has access. The
// folders above it gain execute-only entries for the reader where it could
// not pass through them, so the reader can open exactly this file by its
// path and list none of them.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

// The reader SID does not name a user of this machine.
inline const Error ErrUnknownReader = Error::New("reader is not a user of this machine");

// Restricts an existing regular file (never following a final link) to its
// owner and the reader, and opens the reader's passage to it (path must be
// clean and absolute). A reader that is the owner or the system needs no
// entry of its own.
Error GrantReadOnlyTo(const std::string& path, std::string_view readerSID);

}  // namespace qb::platform
