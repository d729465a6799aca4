// Name and link checks for entries of hostile archives. They work on the text
// alone, so they give the same answer on every platform the service runs on:
// a backslash or a drive letter is refused even where it would be harmless.
#include <cctype>

#include "base/archive/archive.h"

namespace qb::archive {

namespace {

bool hasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

template <typename F>
void forEachSegment(std::string_view s, F&& f) {
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

Error CheckName(std::string_view name) {
  auto unsafe = [&](std::string_view why) {
    return Errorf("%w: %q %s", ErrUnsafeName, name, why);
  };
  if (name.empty()) return unsafe("is empty");
  if (name.find('\0') != std::string_view::npos) return unsafe("holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) return unsafe("holds a backslash");
  if (name.front() == '/') return unsafe("is absolute");
  if (hasDrivePrefix(name)) return unsafe("names a drive");
  std::string_view path = name;
  if (path.back() == '/') path.remove_suffix(1);
  bool bad = path.empty();
  forEachSegment(path, [&](std::string_view seg) {
    if (seg.empty() || seg == "." || seg == "..") bad = true;
  });
  if (bad) return unsafe("has an empty, \".\" or \"..\" segment");
  return {};
}

Error CheckLinkTarget(std::string_view entry_name, EntryType type, std::string_view target) {
  QB_CHECK(CheckName(entry_name));
  if (type == EntryType::kHardlink) return CheckName(target);
  if (type != EntryType::kSymlink) return {};

  auto escapes = [&](std::string_view why) {
    return Errorf("%w: %q -> %q %s", ErrLinkEscapes, entry_name, target, why);
  };
  if (target.empty()) return escapes("is empty");
  if (target.find('\0') != std::string_view::npos) return escapes("holds a NUL byte");
  if (target.find('\\') != std::string_view::npos) return escapes("holds a backslash");
  if (target.front() == '/' || hasDrivePrefix(target)) return escapes("is absolute");

  // Depth of the directory holding the link, then walk the target from there.
  std::string_view name = entry_name;
  if (name.back() == '/') name.remove_suffix(1);
  long depth = -1;
  forEachSegment(name, [&](std::string_view) { depth++; });
  bool out = false;
  forEachSegment(target, [&](std::string_view seg) {
    if (out || seg.empty() || seg == ".") return;
    if (seg == "..") {
      if (--depth < 0) out = true;
    } else {
      depth++;
    }
  });
  if (out) return escapes("leaves the root");
  return {};
}

}  // namespace qb::archive
