// The save set of a game instance as a ZIP archive. The adapter declares what
// the save data is (a SaveAction and its SaveProfile); collection walks that
// declaration on disk under strict refusal rules (no links, devices, hard
// links, overlaps or configuration files), writing proves that no file
// changed while it was read, and validation checks a finished archive's
// type, structure within limits, digest and manifest digest. Also the path
// helpers the executor uses for its directories and staging names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/archive/archive.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/data/backup/instance_tree.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::backup {

// What the adapter's plan hands a save step: the manifest's save profile,
// the files its configuration renders (never archived) and the installation
// layout's save roots. Relative paths use "/" separators.
struct SaveAction {
  std::string ID;
  std::string Operation;
  adapter::SaveProfile Profile;
  std::vector<std::string> ExcludedRelativePaths;
  std::vector<std::string> SaveRoots;
};

// One file to archive.
struct archiveSource {
  std::string root;  // the instance root the file is opened beneath
  std::string archivePath;  // relative to the instance root, "/" separators
  std::int64_t size = 0;
  std::shared_ptr<const fs::Dir> held;  // the handle on root the file is opened through
};

struct CollectedSaveSet {
  std::vector<archiveSource> sources;  // sorted by archivePath
  std::uint64_t totalBytes = 0;
};

// Path predicates, lexical, elements compared without regard to letter case.
bool safeRelative(std::string_view path);
bool isWithinRelative(std::string_view root, std::string_view candidate);
bool excludedPath(std::string_view candidate, const std::vector<std::string>& excluded);

// The save set below the held root of tree (its root paths.Root): the
// files are found, and later archived, only beneath that handle. A declared
// entry that is missing is an error.
Result<CollectedSaveSet> collectArchiveSources(const Context& ctx, const InstanceTree& tree,
                                               const runtime::InstancePaths& paths, const SaveAction& action);

// How an archive is written: the caller's thread reads every save file in
// archive order and checks it, and the entries are compressed on threads of
// their own, a large file in pieces joined into one deflate stream.
struct ArchiveWriteOptions {
  // The compressing threads; 0: the service's setting
  // (platform::ArchiveThreads).
  std::size_t threads = 0;
  // Tests: deflates each piece in place of zlib's deflate.
  std::function<Result<archive::EncodedPiece>(const archive::PieceInput&)> deflate;
};

// Writes the collected files as a ZIP into a new staging file leaf of the
// held folder staging (created exclusively, 0600) and flushes it; returns
// its size. On failure the staging file is gone.
Result<std::int64_t> writeArchive(const Context& ctx, const fs::Dir& staging, const std::string& leaf,
                                  const std::vector<archiveSource>& sources, const ArchiveWriteOptions& options = {});

using ArchiveSink = std::function<Error(std::span<const std::byte>)>;
// Collects the save set beneath the held root of tree and streams the same
// ZIP into the sink. On failure the bytes already written are incomplete
// and the caller discards them.
Error WriteSaveSetArchive(const Context& ctx, const ArchiveSink& sink, const InstanceTree& tree,
                          const runtime::InstancePaths& paths, const SaveAction& action,
                          const ArchiveWriteOptions& options = {});

struct ValidatedArchive {
  runtime::ArchiveManifest manifest;
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
};
// Checks a finished archive, the held file: its digest, read from this
// file, then its structure; an expected hash that is not empty must equal
// the file's digest exactly, and an archive that does not is refused before
// any of its structure is read.
Result<ValidatedArchive> validateArchiveFile(const fs::File& file, std::string_view expected_sha256,
                                             const runtime::ArchiveLimits& limits);
// The two halves of validateArchiveFile: the structure (the central
// directory against the limits, no digest), and the digest of the whole
// file of valid.size bytes, read by position, which fills valid.sha256.
Result<ValidatedArchive> validateArchiveStructure(const fs::File& file, const runtime::ArchiveLimits& limits);
Error checkArchiveDigest(const fs::File& file, ValidatedArchive& valid, std::string_view expected_sha256);

// The same for the file named rel beneath the held folder dir, which must
// still name that file once it was read.
Result<ValidatedArchive> validateArchiveFile(const fs::Dir& dir, const std::string& rel,
                                             std::string_view expected_sha256, const runtime::ArchiveLimits& limits);

// Every entry of a restore archive (the held file) must lie inside a
// declared save-set entry and outside the rendered configuration files.
Error validateArchiveSaveSet(const fs::File& file, std::int64_t size, const runtime::InstancePaths& paths,
                             const SaveAction& action);

// Creates target and its missing parents below the held root (whose path
// is root_path), 0700, each a real directory, and gives target held; the
// root itself is neither created nor examined.
Result<fs::Dir> ensureDirectory(const fs::Dir& root, const std::string& root_path, const std::string& target);
// The same below the held root of tree.
Error ensureDirectory(const InstanceTree& tree, const std::string& target);

// 24 lower-case hex digits naming an operation's staging files.
std::string operationPathToken(std::string_view operation_id);

// Whether the entry rel beneath dir has more than one hard link (a link
// itself is examined, not its target).
Result<bool> fileHasMultipleLinks(const fs::Dir& dir, const std::string& rel);

}  // namespace qb::gamehost::backup
