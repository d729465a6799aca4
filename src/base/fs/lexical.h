// Checks of path texts alone, touching no file system: the shape a path the
// service built or was handed must have before anything is opened by it.
//
//   if (!fs::IsCleanAbsolute(path) || path == "/") return unsafe;
//   if (fs::LexicallyInside(root, path)) ...   // path lies below root
#pragma once

#include <string_view>

namespace qb::fs {

// "/" followed by elements separated by single "/", none of them empty, "."
// or "..", and no trailing "/": the form a lexical normalisation leaves
// unchanged. "/" itself is clean; callers that refuse the root say so.
bool IsCleanAbsolute(std::string_view path);

// Whether inner lies strictly below outer (never outer itself), by the
// relative path between the two texts; false when either is empty. Links
// are not looked at: callers compare paths they already proved clean.
bool LexicallyInside(std::string_view outer, std::string_view inner);

}  // namespace qb::fs
