// RelPath: a checked, '/'-separated path relative to a directory handle. Every
// file operation beneath a held directory takes one, so a path that could climb
// out ("..") or restart at the file system root never reaches a system call.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::fs {

class RelPath {
 public:
  // Accepts one or more non-empty segments separated by single '/', none of
  // them "." or "..", no leading '/', no NUL byte. Anything else fails with an
  // error matching ErrUnsafePath.
  static Result<RelPath> Parse(std::string_view text);

  // For paths fixed in the code ("settings.json"): aborts on an invalid text.
  static RelPath MustParse(std::string_view text);

  const std::string& str() const { return text_; }
  std::vector<std::string_view> Segments() const;
  // The last segment.
  std::string_view Base() const;
  // The path without its last segment; none for a single segment.
  std::optional<RelPath> Parent() const;
  bool IsSingleSegment() const { return text_.find('/') == std::string::npos; }

  RelPath Join(const RelPath& more) const;
  // Appends one checked segment (a name read from a directory, for example).
  Result<RelPath> Child(std::string_view name) const;

  friend bool operator==(const RelPath&, const RelPath&) = default;
  friend auto operator<=>(const RelPath&, const RelPath&) = default;

 private:
  explicit RelPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Checks one segment: what a RelPath's segments must be.
Error ValidateName(std::string_view name);

}  // namespace qb::fs
