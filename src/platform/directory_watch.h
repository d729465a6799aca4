// Notice of the names that change in open directories: an inotify queue
// whose watches are set through a directory's handle (never its path), so a
// caller that keeps what it listed of a directory can learn which of those
// names may differ since, whoever changed them.
#pragma once

#include <functional>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

class DirectoryWatch {
 public:
  // What a watch reports.
  enum class Notice {
    Name,     // a name of the directory was created, removed or renamed
    Gone,     // the directory itself was removed or moved, or the watch ended
    Overflow  // notices were lost: nothing learned before can be trusted
  };

  // Opens the queue (non-blocking, closed on exec).
  static Result<DirectoryWatch> Open();
  DirectoryWatch() = default;
  ~DirectoryWatch();
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Watches the directory open at dirfd and returns the watch's number (the
  // same number for the same directory). Set before a listing, every change
  // after it is reported.
  Result<int> Watch(int dirfd);
  void Unwatch(int watch);
  // Hands every queued notice to fn: the watch's number (-1 for Overflow)
  // and, for Name, the name concerned.
  Error Drain(const std::function<void(int watch, Notice notice, std::string_view name)>& fn);

 private:
  explicit DirectoryWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether dirfd holds an entry of exactly this name, not following a link.
Result<bool> NameExists(int dirfd, std::string_view name);

// Whether the directory looks names up without regard to case (a
// case-folding directory), in which a name found need not be spelled as
// asked.
Result<bool> FoldsCase(int dirfd);

}  // namespace qb::platform
