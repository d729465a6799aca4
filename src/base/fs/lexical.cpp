/*
 * Judges path texts by their characters alone: one check scans a path element by element, the
 * other derives the relative path between two texts and looks at how it begins.
 */
#include "base/fs/lexical.h"

#include <filesystem>
#include <string>

namespace qb::fs {

bool IsCleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool LexicallyInside(std::string_view outer, std::string_view inner) {
  if (outer.empty() || inner.empty()) return false;
  const std::string rel =
      std::filesystem::path(inner).lexically_relative(std::filesystem::path(outer)).generic_string();
  // From "/srv" to "/srvx" the relative path is "../srvx", hence outside. The slash in "../"
  // matters: without it a child named "..x" would be refused.
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

}  // namespace qb::fs
