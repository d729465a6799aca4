// The file-system half of the directory deletion path: the instance root
// turned into a frozen list of entries in post order (children before their
// directory, the root "." last), each named by its object identity; the
// check of such a list; entries opened only after proving they are still
// the enumerated objects; content digests; and the removal of one entry at
// a time through its own quarantine directory beside it, so that a crash at
// any moment leaves a state the same step recognises and finishes without
// touching anything outside the enumerated tree.
//
// Every lookup goes through an open directory handle, never following a
// link (openat2 beneath the handle); renames never replace their target;
// durability is an fsync of every directory whose entries changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/data/deletion/directory_observer.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/journal/directory_deletion.h"

namespace qb::gamehost::deletion {

inline constexpr std::size_t kDirectoryMaxDepth = 512;

// The blocked failure of the path: its text is the reason code alone, and
// it unwraps to its cause.
struct directoryDeletionFailure {
  std::string reason;
};
Error directoryFailure(std::string_view reason, Error cause);
// The reason of the first failure inside err, or none.
std::optional<std::string> directoryFailureReason(const Error& err);
// err as FILE_IN_USE when the file is busy, unchanged otherwise.
Error directoryFileFailure(Error err);
bool directoryFileInUse(const Error& err);

// The identity text of an object (the one identity text of the game host).
std::string directoryObjectIdentity(const fs::FileInfo& info);
// The identity of a real directory at an absolute path at or below the
// layout's root, read from its handle (openDirectoryDeletionRoot).
Result<std::string> directoryRootIdentity(const Context& ctx, const DirectoryLayout& layout, const std::string& path);
// The directory at path opened from the layout's held root, never following
// a link on the way.
Result<fs::Dir> openDirectoryDeletionRoot(const Context& ctx, const DirectoryLayout& layout, const std::string& path);

// ".quillbrook-delete-v2-<command>-<ordinal>".
std::string directoryQuarantineName(std::string_view command_id, std::uint64_t ordinal);

// The tree below the record's root in post order; ENTRY_LIMIT_EXCEEDED past
// 100,000 entries or depth 512, UNSAFE_PATH for a link, a special file, a
// second hard link or a path the controller refuses.
Result<std::vector<directoryDeletionEntry>> enumerateDirectoryEntries(const Context& ctx, const DirectoryLayout& layout,
                                                                     DirectoryDeletionController& controller,
                                                                     const directoryDeletionRecord& record,
                                                                     directoryDeletionObserver& observer);
Error validateDirectoryEntries(const std::vector<directoryDeletionEntry>& entries,
                               const directoryDeletionRecord& record);

// An open entry: a directory handle or a file.
struct openedDirectoryEntry {
  fs::Dir dir;
  fs::File file;
  Error Close();
};
Result<openedDirectoryEntry> openDirectoryEntry(const fs::Dir& parent, const std::string& name,
                                                const directoryDeletionEntry& entry);
Result<Digest> digestDirectoryEntry(const Context& ctx, openedDirectoryEntry& opened, const directoryDeletionEntry& entry,
                                    directoryDeletionObserver& observer);

// The working set of one run.
class directoryBatchFiles {
 public:
  // layout: the instance's, whose root holds the record's root and its
  // parent; every parent is opened from its held root.
  directoryBatchFiles(std::shared_ptr<const DirectoryLayout> layout, directoryDeletionRecord record,
                      std::vector<directoryDeletionEntry> entries);

  const std::vector<directoryDeletionEntry>& entries() const { return entries_; }
  const directoryDeletionRecord& record() const { return record_; }
  void setBatch(const directoryDeletionBatch& batch) { batch_ = batch; }

  // The verified parent of the entry, or none when the entry is gone with a
  // parent this batch removed.
  Result<const fs::Dir*> parent(const Context& ctx, const directoryDeletionEntry& entry);
  Error applyDirectoryEntry(const Context& ctx, const Command& command, std::uint64_t ordinal, const Digest& expected,
                            directoryDeletionObserver& observer);
  // Makes every parent opened in this batch durable; flushed counts the
  // directories done, also on failure.
  Error syncBatch(std::uint64_t& flushed);
  // Closes the batch's handles.
  Error close();

  // The final element of the entry's path (the root's own name for ".").
  std::string nameOf(const directoryDeletionEntry& entry) const;

 private:
  std::string parentPathOf(const directoryDeletionEntry& entry) const;
  Error verifyParentName(const Context& ctx, const std::string& path, const std::string& identity);
  Error verifyMissingParent(const Context& ctx, std::string path);

  std::shared_ptr<const DirectoryLayout> layout_;

  directoryDeletionRecord record_;
  std::vector<directoryDeletionEntry> entries_;
  directoryDeletionBatch batch_;
  std::map<std::string, fs::Dir> parents_;
  std::map<std::string, std::uint64_t> ordinals_;
};

}  // namespace qb::gamehost::deletion
