// What the Workshop content copy and its readers share: the bookkeeping of
// an opened tree that proves it unchanged, the bounded listing of a
// directory, and the opening of a private content directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/managed_walk.h"
#include "modmanager/ports/streams.h"
#include "platform/file_handle.h"

namespace qb::modmanager::executor {

inline constexpr std::size_t kNoWorkshopObject = static_cast<std::size_t>(-1);

// One object opened below a root. The fixed objects of a layout stay open
// until the operation ends; an object the walk found is closed as soon as
// it has been looked at and is reached again by its parent and name, so
// that an item of any number of files needs handles only for the depth of
// its tree.
struct workshopReadObject {
  managedFile file;               // open while held; closed for a walked object
  platform::HandleStatus before;  // its status when opened
  std::string path;               // a file's path below the item directory
  std::optional<std::vector<std::string>> names;  // a listed directory's names, sorted
  bool directory = false;
  std::size_t parent = kNoWorkshopObject;  // the directory object it was found in, for a walked object
  std::string name;                        // its name in that directory
};

// An opened tree: its root's chain and every object opened below it.
struct workshopReadTree {
  managedParent parent;
  std::vector<workshopReadObject> objects;  // in the order opened
  std::vector<std::size_t> files;           // indices into objects, in the order found
  std::vector<ports::ManagedPath> walked;   // the files' paths, for the tree check
  std::vector<ports::ManagedPath> walkedDirectories;
  std::uint64_t bytes = 0;
  std::uint64_t maximum = 0;
  std::uint64_t fileLimit = 0;

  // Opens name inside dirfd as the kind asked for and records it (also when
  // a later check fails, so that close releases it): a directory, or a
  // regular file with one link, reached through no link, on the root's file
  // system. Answers its index in objects.
  Result<std::size_t> open(int dirfd, std::string_view name, bool directory);
  // Walks the item directory objects[item], whose name is itemName: every
  // file and directory below it is opened, looked at, recorded and closed
  // again, within the entry, depth, file and byte limits. Only the
  // directories on the way down to the current entry are open at a time.
  Error walk(const Context& ctx, std::size_t item, std::string_view itemName);
  // The handle of objects[at], opened again for a walked object by its
  // parent and name through no link, and proved to be the object the walk
  // recorded (same kind, device, inode, size, times, owner, mode and
  // links; else MOD_FILE_CONFLICT). The handle stays the tree's until the
  // next reopen of a file or close(). Directories on the way are held as
  // a stack, so visiting objects in walk order or in path order opens each
  // directory once.
  Result<int> reopen(const Context& ctx, std::size_t at);
  // Opens objects[at] again as its name inside dirfd into into, proved to
  // be the object recorded as reopen proves it.
  Error reopenChild(int dirfd, std::size_t at, managedFile& into) const;
  // No error while nothing opened has changed: every object's status and
  // every listed directory's names as they were, and the root's chain the
  // same (else MOD_PLAN_STALE). A difference is MOD_FILE_CONFLICT.
  Error check(const Context& ctx);
  // Closes every object still open, last opened first, then the chain.
  Error close();

 private:
  Error admit(int fd, bool directory, platform::HandleStatus& status) const;
  Error releaseHeld();

  std::vector<std::pair<std::size_t, managedFile>> held_;  // walked directories open on the way down
  managedFile current_;                                    // the walked file last reopened
};

// The sorted names of the open directory, listed through a second handle;
// more than maximum names is MOD_FILE_CONFLICT.
Result<std::vector<std::string>> workshopDirectoryNames(const Context& ctx, int dirfd, std::size_t maximum);

// Holds the private content directory the caller holds as a chain of its
// own: it must pass the strict check of a MOD_JOURNAL directory. dir stays
// the caller's.
Result<managedParent> workshopPrivateRoot(const Context& ctx, const fs::Dir& dir);
// The same checks on a private directory the caller holds: a directory on
// a managed file system, in the private form. Errors are not mapped.
Error workshopPrivateHeld(const Context& ctx, const fs::Dir& dir);

// The whole of the open file when it holds at most maximum bytes; a read
// failure or a larger file is MOD_FILE_CONFLICT, a context end its error.
Result<std::string> workshopReadWhole(const Context& ctx, int fd, std::size_t maximum);

// A reader that fails with the context's error once it has ended.
class workshopContextReader final : public ports::Reader {
 public:
  workshopContextReader(const Context& ctx, ports::Reader& reader) : ctx_(ctx), reader_(reader) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    QB_CHECK(ctx_.Err());
    return reader_.Read(buffer);
  }

 private:
  const Context& ctx_;
  ports::Reader& reader_;
};

}  // namespace qb::modmanager::executor
