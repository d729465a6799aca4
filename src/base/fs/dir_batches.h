// A directory read a bounded number of entries at a time, so a directory
// with very many names is never held in memory whole.
//
//   auto listing = QB_TRY(fs::DirBatches::Open(dir));
//   for (;;) {
//     auto batch = QB_TRY(listing.Next(64));
//     if (batch.empty()) break;   // the end of the directory
//     ...
//   }
#pragma once

#include <dirent.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::fs {

class DirBatches {
 public:
  DirBatches(DirBatches&& other) noexcept;
  DirBatches& operator=(DirBatches&& other) noexcept;
  DirBatches(const DirBatches&) = delete;
  DirBatches& operator=(const DirBatches&) = delete;
  ~DirBatches();

  // A listing of dir with its own read position; dir itself is not moved.
  static Result<DirBatches> Open(const Dir& dir);
  // Up to max entries in the order the system gives them ("." and ".."
  // left out; a link is reported as Symlink, never as its target). Empty
  // at the end of the directory.
  Result<std::vector<DirEntry>> Next(std::size_t max);

 private:
  DirBatches(DIR* d, std::string name) : dir_(d), name_(std::move(name)) {}
  DIR* dir_ = nullptr;
  std::string name_;
};

// Hands every entry of dir to visit, read at most max names at a time, in
// the order the system gives them, until visit answers false or the
// directory ends. Fails only when the listing cannot be opened or read; why
// visit stopped is for its caller to keep.
Error ForEachEntry(const Dir& dir, std::size_t max, const std::function<bool(const DirEntry&)>& visit);

}  // namespace qb::fs
