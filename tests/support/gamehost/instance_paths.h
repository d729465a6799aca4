// An instance's six folders below a root of a test's own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::fixtures {

// The folders of an instance rooted at root: install, config, save, log and
// tmp below it (none of them made here).
inline runtime::InstancePaths InstancePathsUnder(const std::filesystem::path& root) {
  const std::string r = root.string();
  return {r, r + "/install", r + "/config", r + "/save", r + "/log", r + "/tmp"};
}

// An opener of the instance root as the layout's anchor gives it: the root
// is opened now (it must exist) and every call hands a handle of that very
// folder, whatever its path names later. lazy: opened at each call by its
// path instead, for a root the code under test makes first.
inline std::function<Result<fs::Dir>(const Context&)> HeldRootOpener(const std::filesystem::path& root,
                                                                     bool lazy = false) {
  if (lazy) {
    return [r = root.string()](const Context&) { return fs::Dir::Open(r); };
  }
  auto held = std::make_shared<Result<fs::Dir>>(fs::Dir::Open(root.string()));
  return [held](const Context&) -> Result<fs::Dir> {
    if (!*held) return Fail(held->error());
    return (*held)->Clone();
  };
}

}  // namespace qb::gamehost::fixtures
