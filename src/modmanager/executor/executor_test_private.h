// For tests that lay out their private folders by path: the folder made by
// ensureModPrivateDirectoryAt beneath the parent the path leads to, and its
// path back (the service itself holds its folders from their anchors).
#pragma once

#include <string>
#include <string_view>

#include "base/fs/fs.h"
#include "modmanager/executor/managed_private.h"

namespace qb::modmanager::executor {

inline Result<std::string> ensureTestPrivateDirectory(const Context& ctx, std::string_view parentPath,
                                                      std::string_view child, bool requirePrivate) {
  fs::Dir parent = QB_TRY(fs::Dir::Open(std::string(parentPath)));
  (void)QB_TRY(ensureModPrivateDirectoryAt(ctx, parent, child, requirePrivate));
  return std::string(parentPath) + "/" + std::string(child);
}

// The folder at path, held as a caller of the held forms holds it; not valid
// when it cannot be opened.
inline fs::Dir heldTestDirectory(std::string_view path) {
  auto dir = fs::Dir::Open(std::string(path));
  return dir ? std::move(*dir) : fs::Dir();
}

}  // namespace qb::modmanager::executor
