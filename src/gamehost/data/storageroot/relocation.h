// Moving the managed trees of a storage root onto a candidate root: Copy
// fills the staging tree ".qb-migration" inside the candidate and records
// every copied file with its size and SHA-256, Verify proves the staged tree
// holds exactly that manifest, byte for byte, and Finalize renames the staged
// trees into their places in the candidate (never replacing anything) and
// removes the empty staging directory. The source is only read.
//
// Both roots are reached only through the handles the migration holds from
// its checks to its end, never by their paths: an account that can write a
// parent of either root (a candidate in a user's home) may swap that parent
// for a link, and the move must go on in the folders it checked or stop.
//
//   auto relocation = QB_TRY(StorageRootRelocation::New(layout, source, candidate, "/mnt/b/QuillBrookGameHost",
//                                                       {"instances", "repository"},
//                                                       {.CancellationRequested = [&] { return cancel.Closed(); }}));
//   QB_CHECK(relocation.Copy(ctx));
//   QB_CHECK(relocation.Verify(ctx));
//   QB_CHECK(relocation.Finalize(ctx));
//
// One relocation belongs to one migration attempt and one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::storageroot {

// Every relocation failure; a stop on request also matches
// ErrStorageRootMigrationCanceled.
inline const Error ErrStorageRootMigration = Error::New("game host storage root migration failed");
inline const Error ErrStorageRootMigrationCanceled = Wrap(ErrStorageRootMigration, "%w: canceled at a checkpoint");

// The staging tree of a migration, directly inside the candidate root.
inline constexpr std::string_view kMigrationStaging = ".qb-migration";

// The managed trees of a root, in the order they move: "backups",
// "instances", "repository", "retained". A new list on every call.
std::vector<std::string> StorageRootManagedTopLevels();

// The parts of an instance directory that move with it.
bool relocationInstanceSubtreesIncludes(std::string_view name);

// Either member may be empty; a default-constructed observer is the
// explicit "none" (never cancelled, told nothing).
struct StorageRootRelocationObserver {
  // True once the migration was asked to stop; must not block.
  std::function<bool()> CancellationRequested;
  // After each managed tree was copied; an error ends Copy unchanged.
  std::function<Error()> SubtreeCopied;
};

struct relocatedEntry {
  std::string RelativePath;  // below the staging root
  std::int64_t SizeBytes = 0;
  std::array<std::uint8_t, 32> SHA256{};
};

class StorageRootRelocation {
 public:
  // The layout must be present and the candidate canonical absolute, else
  // ErrInvalidCommand; source_root is the layout's root and candidate_root
  // the candidate, both held open (the relocation keeps its own copies of
  // the handles). required_trees names the managed trees the source root
  // must hold: Copy fails when one of them is missing instead of moving on
  // without it. The observer is asked and told for the whole move.
  // Nothing is created on disk.
  static Result<StorageRootRelocation> New(std::shared_ptr<const DirectoryLayout> source, const fs::Dir& source_root,
                                           const fs::Dir& candidate_root, const std::string& candidate_path,
                                           std::vector<std::string> required_trees,
                                           StorageRootRelocationObserver observer);

  Error Copy(const Context& ctx);
  Error Verify(const Context& ctx);
  // Never cancelled; run again after an interruption it moves what is left.
  // Every tree Copy staged must be placed, none skipped.
  Error Finalize(const Context& ctx);
  // Proves that the placed trees of the candidate hold exactly the copy
  // manifest, byte for byte, as Verify does for the staging tree; the old
  // root may be cleaned only after it passed.
  Error VerifyPlaced(const Context& ctx);

  const std::vector<relocatedEntry>& entries() const { return entries_; }
  // The managed trees Copy found and staged, in their order.
  const std::vector<std::string>& copiedTrees() const { return copied_; }

 private:
  struct copier;
  StorageRootRelocation() = default;
  bool cancellationRequested() const;
  Error notifySubtreeCopied() const;
  // Walks the trees below root (the staging root when trees is empty, else
  // each named tree) and compares every file with the manifest.
  Error verifyAgainstManifest(const fs::Dir& root, const std::vector<std::string>& trees, bool cancellable) const;

  std::shared_ptr<const DirectoryLayout> source_;
  std::shared_ptr<fs::Dir> sourceRoot_;
  std::shared_ptr<fs::Dir> candidateRoot_;
  std::shared_ptr<fs::Dir> stagingRoot_;
  std::string candidate_;
  std::string staging_;
  std::vector<std::string> required_;
  std::vector<std::string> copied_;
  std::vector<relocatedEntry> entries_;
  StorageRootRelocationObserver observer_;
};

}  // namespace qb::gamehost::storageroot
