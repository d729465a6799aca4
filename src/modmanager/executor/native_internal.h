// What the source files of the native port share: the opened object of an
// operation and the handle-level steps below it.
#pragma once

#include <optional>
#include <string_view>

#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/native_files.h"

namespace qb::modmanager::executor {

// The walk to an object and, when it is present, its open handle and fact.
struct NativeFiles::opened {
  managedParent chain;
  managedFile file;
  managedpaths::NativeFact fact;
  bool present() const { return file.fd() >= 0; }
  // Closes the file, then the walk; the failures joined and mapped.
  Error close();
};

namespace native {

Error conflict();
Error invalid();
Error stale();
Error writeFailed();
// The error, passed through modFileError.
Error mapped(const Error& err);

// Opens name inside the open directory dirfd without following a link:
// a link, device, FIFO or socket is refused before it is opened
// ("reparse_point"), a kind other than directory (when given) is
// "object_kind_mismatch". Files open for reading and writing when write is
// set. The opened object must be the one looked at. Errors unmapped.
Result<managedFile> openChild(int dirfd, std::string_view name, std::optional<bool> directory, bool write);

// Removes name (a file, or with directory an empty directory) from dirfd
// when it still names the object open at fd: moved aside first, proved,
// then removed, so an object swapped in meanwhile is never removed.
Error removeOpened(int dirfd, std::string_view name, int fd, bool directory);

}  // namespace native
}  // namespace qb::modmanager::executor
