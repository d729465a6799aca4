// Names the console package checks before they reach the file system, and a
// helper shared by the store and the line writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::gamehost::console {

// "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$":
// a lower-case UUIDv7, the only instance folder name the store uses.
bool validInstanceID(std::string_view id);
// "^[0-9]{20}-[0-9a-f]{16}$": begin time in Unix nanoseconds and 8 random bytes.
bool validRunID(std::string_view id);
// The longest prefix of at most max_bytes that is valid UTF-8.
std::string cutUTF8(std::string_view text, std::size_t max_bytes);

}  // namespace qb::gamehost::console
