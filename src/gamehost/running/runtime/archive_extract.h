// Bounded extraction of archives that come from outside (backups being
// restored, downloaded game artifacts, tool packages): ZIP and gzip-compressed
// tar into an empty staging directory under a managed root, with limits on
// entries and expanded size, entry names that stay portable to Windows, no
// links or special files in the output, and a manifest digest of the result.
// Every failure is a runtime Failure: UNSAFE_ARCHIVE for the archive,
// UNSAFE_MANAGED_PATH for the staging tree. Files completed before a failure
// stay in the staging directory; the caller discards it.
#pragma once

#include <cstdint>
#include <string>

#include "base/archive/archive.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"

namespace qb::fs {
class Dir;
class File;
}  // namespace qb::fs

namespace qb::gamehost::runtime {

inline constexpr std::int64_t kArchiveEntryCeiling = 100'000;
// ValidateZIP refuses an entry whose declared size exceeds this many times its
// compressed size; writers of archives it must accept keep under it.
inline constexpr std::uint64_t kMaximumZIPCompressionRatio = 100;

// ValidateZIP's ratio rule for one file entry of `declared` bytes whose data
// is stored in `compressed` bytes: empty, or at most
// kMaximumZIPCompressionRatio times its stored size (exactly that passes).
bool ZIPCompressionRatioAllowed(std::uint64_t declared, std::uint64_t compressed);

struct ArchiveLimits {
  std::int64_t MaximumEntries = 0;  // 0 means 100,000; above that is refused
  std::uint64_t MaximumExpandedBytes = 0;  // must not be 0
};

struct ArchiveManifest {
  // ZIP: every entry, directories included; tar: files and directories
  // created, materialised links included.
  std::int64_t Entries = 0;
  std::uint64_t ExpandedBytes = 0;
  // SHA-256 over the sorted lines "<relative path>\n<size>\n" of the files.
  crypto::Sha256Digest FileManifestSHA256{};
  friend bool operator==(const ArchiveManifest&, const ArchiveManifest&) = default;
};

// The FileManifestSHA256 of an extracted tree: every file below root, links
// as links. A tree that cannot be walked or a file that cannot be read fails
// (UNSAFE_MANAGED_PATH) instead of being left out.
Result<crypto::Sha256Digest> stagingManifestDigest(const fs::Dir& root);

// Checks the ZIP file's central directory against the limits and naming
// rules and returns its manifest, writing nothing. The forms that take the
// archive by its path are for tests and benchmarks, on archives in their
// own folders: the service opens every archive beneath a held folder and
// hands the open file to the forms that take an fs::File.
Result<ArchiveManifest> ValidateZIP(const std::string& archive, const ArchiveLimits& limits);

// The archive a held file holds, read by position from that file: whatever
// its name names meanwhile, a reader of this source reads the file that was
// opened (and checked). The file must outlive the source, the source every
// reader of it.
class HeldArchiveFile final : public archive::Source {
 public:
  // A regular file only.
  static Result<HeldArchiveFile> Of(const fs::File& file);
  std::uint64_t Size() const override { return size_; }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override;

 private:
  HeldArchiveFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// ValidateZIP of the held file.
Result<ArchiveManifest> ValidateZIP(const fs::File& archive, const ArchiveLimits& limits);

// ValidateZIP, then extracts into staging_root (canonical, absolute, an
// existing empty directory); returns the validated manifest.
Result<ArchiveManifest> ExtractZIPToStaging(const std::string& archive, const ArchiveLimits& limits,
                                            const std::string& staging_root);
// The same into the held, empty directory staging, whose path is
// staging_root: for a staging folder below a root another account can
// rename things around, whose path may name another folder meanwhile.
Result<ArchiveManifest> ExtractZIPToStaging(const std::string& archive, const ArchiveLimits& limits,
                                            const fs::Dir& staging, const std::string& staging_root);
// And from the open archive into the held, empty directory staging: for
// an archive reached through a held folder (a repository in a user's
// folder, a staging folder another account can write), of which no name is
// looked up again; what is validated is what is extracted.
Result<ArchiveManifest> ExtractZIPToStaging(const fs::File& archive, const ArchiveLimits& limits,
                                            const fs::Dir& staging, const std::string& staging_root);

// Extracts a gzip-compressed tar into staging_root; symbolic links are refused.
Result<ArchiveManifest> ExtractTarGzToStaging(const std::string& archive, const ArchiveLimits& limits,
                                              const std::string& staging_root);

// As ExtractTarGzToStaging, but symbolic links whose targets lie inside the
// archive are written as copies of their targets (files or whole trees).
Result<ArchiveManifest> ExtractTarGzMaterializingLinks(const std::string& archive, const ArchiveLimits& limits,
                                                       const std::string& staging_root);

// The same two from the open archive into the held, empty directory
// staging, whose path is staging_root (for names and messages alone): for
// an archive and a staging folder reached through a folder held open, below
// a root whose path another account may point elsewhere meanwhile. Nothing
// is looked up by path.
Result<ArchiveManifest> ExtractTarGzToStaging(const fs::File& archive, const ArchiveLimits& limits,
                                              const fs::Dir& staging, const std::string& staging_root);
Result<ArchiveManifest> ExtractTarGzMaterializingLinks(const fs::File& archive, const ArchiveLimits& limits,
                                                       const fs::Dir& staging, const std::string& staging_root);

}  // namespace qb::gamehost::runtime
