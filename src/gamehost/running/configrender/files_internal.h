// File steps shared by configuration rendering and projection. Every step
// works beneath directory handles opened without following links, because
// the instance's folders are writable by the game's own account: a folder
// swapped for a link between a check and a write must not redirect the
// service's write (of secrets, possibly) outside the instance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::internal {

// The words of the calling step's failures; each message is wrapped after
// its sentinel ("%w: <message>").
struct DirectoryWords {
  const Error* sentinel;
  std::string_view escapes;        // the directory is outside its base
  std::string_view non_directory;  // a link or a file on the way
};

// The segments of a lexical relative path ("." or empty: none).
std::vector<std::string> pathSegments(std::string_view rel);

// Opens the directory `rel` (segments from pathSegments) below base, one
// component at a time, creating missing ones with `mode` when create is set. Each component is
// read without following links and opened beneath the one before it, so the
// handle returned is the directory that was checked, whatever is renamed
// meanwhile.
Result<fs::Dir> ensureDirectoryBeneath(const fs::Dir& base, const std::vector<std::string>& segments,
                                       std::uint32_t mode, const DirectoryWords& words, bool create = true);

// Replaces dir/leaf atomically: an exclusively created temporary file named
// `prefix` and a random decimal number, written, flushed, closed, renamed over
// the target within the held directory. A failure removes the temporary file.
// The directory is not flushed afterwards.
Error atomicReplaceBeneath(const fs::Dir& dir, std::string_view leaf, std::string_view bytes, std::string_view prefix,
                           std::uint32_t mode, const Error& sentinel);

// The same replacement, except that the written file stays open across the
// rename and is returned: whatever is later done to the file (a grant) goes
// through this handle, not through a name the game's account can rename.
Result<fs::File> atomicReplaceHeld(const fs::Dir& dir, std::string_view leaf, std::string_view bytes,
                                   std::string_view prefix, std::uint32_t mode, const Error& sentinel);

}  // namespace qb::gamehost::internal
