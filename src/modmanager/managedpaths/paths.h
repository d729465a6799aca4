// The rules every managed path passes before the mod manager reads, writes,
// stages or records it, and the case-insensitive comparison key under which
// paths are compared: game installs live on volumes that ignore case, while
// the mod manager's documents carry plain texts. All of it is pure text work;
// nothing here touches a file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::managedpaths {

using ports::ManagedPath;

inline constexpr std::size_t kMaxSegmentBytes = 255;
inline constexpr std::size_t kMaxTreeEntries = 100000;

// The path's own validation plus valid UTF-8, Normalization Form C (a path in
// another form is refused, not normalised) and segments of at most 255 bytes.
// Every refusal is the bare code MOD_INVALID_INPUT.
Error ValidatePath(const ManagedPath& path);

// Whether files and directories can exist side by side on a case-insensitive
// volume: no two entries naming one object, no file where a directory is
// needed, no directory spelled two ways. MOD_INVALID_INPUT for more than
// 100000 entries or an invalid path, MOD_FILE_CONFLICT for a clash.
Error ValidatePathTree(const std::vector<ManagedPath>& files, const std::vector<ManagedPath>& directories);

// The comparison key of a path or a name: NFC, then each code point replaced
// by the smallest member of its simple case-folding orbit (so 'a' becomes 'A',
// U+017F 'ſ' becomes 'S', 'ß' stays). Separators are kept; invalid UTF-8
// becomes U+FFFD. Only compared inside one process, never stored.
std::string foldPath(std::string_view text);

// True when two entries of a tree (folded key and spelling of each) share a
// leading directory by folded comparison but spell it differently.
bool hasDirectoryAlias(std::string_view leftKey, std::string_view leftSpelling, std::string_view rightKey,
                       std::string_view rightSpelling);

// How deep a target lies below a mutable scope's root: inside when it
// begins with the root and "/" (byte-exact) and something follows; the depth
// is the number of "/" after that, one more for a directory, and any depth
// above 8 is 9, above every allowed limit. (0, false) when not inside.
std::pair<std::uint8_t, bool> MutableScopeRelativeDepth(std::string_view root, std::string_view target, bool directory);

struct WindowsRootPath {
  std::string drive;                    // "C:\", upper-cased
  std::vector<std::string> components;  // at least one
};

// Splits an absolute root path such as D:\Games\Server. MOD_INVALID_INPUT
// for anything but a drive letter, ":\" and components that pass the
// relative-path rules: UNC paths, forward slashes, a bare drive, a trailing
// backslash.
Result<WindowsRootPath> splitWindowsRoot(std::string_view path);

// Whether two backslash-separated paths name the same directory or one lies
// inside the other, compared by folded form.
bool windowsRootsOverlap(std::string_view left, std::string_view right);

}  // namespace qb::modmanager::managedpaths
