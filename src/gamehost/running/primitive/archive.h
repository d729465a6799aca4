// The archive runtime: the ARCHIVE primitive of an adapter's install recipe
// for one instance. VALIDATE reads the central directory of the staged ZIP
// artifact ("{Temporary}/distribution/<id>.bin") against fixed limits and
// entry rules without decompressing a byte; EXTRACT validates again and
// writes every entry into a fresh "{Temporary}/archive/<id>"; ACTIVATE moves
// that tree to its target under the instance root, setting an earlier tree
// aside and putting it back if the move fails. The signature and digest of
// the archive are the distribution runtime's (fetch.h); this runtime guards
// the file system against hostile names, links, devices, sizes and ratios.
//
//   auto rt = QB_TRY(ArchiveRuntime::New(paths, openInstanceRoot));
//   QB_CHECK(rt->ExecuteArchive(ctx, action));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {

inline const Error ErrArchiveUnsafe = Error::New("install archive entries are unsafe");
inline const Error ErrArchiveFailed = Error::New("install archive execution failed");

// One entry the install archive rules accepted.
struct InstallArchiveEntry {
  std::string Name;          // raw, as stored
  std::string RelativePath;  // without one trailing "/"
  bool Directory = false;
  std::int64_t UncompressedSize = 0;
  std::int64_t CompressedSize = 0;
};

// The entry rules: name form, kind, size and compression ratio. mode is the
// st_mode the ZIP reader derives.
Result<InstallArchiveEntry> validateInstallArchiveEntry(std::string_view raw_name, std::uint32_t mode,
                                                        std::uint64_t uncompressed, std::uint64_t compressed);

class ArchiveRuntime {
 public:
  // The opener of the instance root (paths.Root) as the storage's anchor
  // gives it (the layout's OpenInstanceRoot): every folder of the
  // primitives is reached beneath the root it hands out. Absent: refused.
  using RootOpener = std::function<Result<fs::Dir>(const Context&)>;
  static Result<std::unique_ptr<ArchiveRuntime>> New(const runtime::InstancePaths& paths, RootOpener open_root);

  Error ExecuteArchive(const Context& ctx, const adapter::ArchiveAction& action);

  // Paths of an artifact identifier; neither creates anything.
  Result<std::string> stagedArchiveFile(std::string_view id) const;
  Result<std::string> extractionRoot(std::string_view id) const;
  // The staged artifact file, opened beneath the held temporary folder.
  Result<fs::File> openStagedArchive(const Context& ctx, std::string_view id) const;

  Error validateArchive(const Context& ctx, const adapter::DistributionArtifact& artifact) const;
  // Afterwards the extraction root holds exactly the archive's entries; on
  // failure it no longer exists.
  Error extractArchive(const Context& ctx, const adapter::DistributionArtifact& artifact) const;
  Error activateArchive(const Context& ctx, std::string_view target_relative,
                        const adapter::DistributionArtifact& artifact) const;

 private:
  ArchiveRuntime(runtime::InstancePaths paths, RootOpener open_root)
      : paths_(std::move(paths)), openRoot_(std::move(open_root)) {}
  // The folder at path inside the instance root, opened (with create made,
  // 0700) beneath the root the opener hands out, without following a link.
  Result<fs::Dir> instanceFolder(const Context& ctx, const std::string& path, bool create) const;
  // A folder of the service's own in the temporary folder (OpenServiceFolderAt).
  Result<fs::Dir> serviceFolder(const Context& ctx, const std::string& path, bool create) const;
  runtime::InstancePaths paths_;
  // paths_.Root from the layout's trusted root: a custom root's parent is a
  // user's, who could put another instance's tree at its name.
  RootOpener openRoot_;
};

// The folder at path (the instance root root_path itself, or a folder
// inside it) opened beneath root, the instance root as the layout's anchor
// hands it out, without following a link; create makes the folders missing
// on the way (0700). The root's parent may be a user's, who can put another
// folder of the same shape at its name: nothing here looks the root up by
// its path again. The instance's account writes its temporary folder: every
// step of the install primitives in it is taken through these handles.
Result<fs::Dir> OpenInstanceFolderAt(const fs::Dir& root, std::string_view root_path, const std::string& path,
                                     bool create);

// OpenInstanceFolderAt for a folder of the service's own below the
// instance's temporary folder (its downloads, its extraction staging): the
// instance's account may make folders there, at these names too while they
// are missing, so the folder is used only when root or the service owns it
// and no one else may write it; any other is refused with ErrArchiveUnsafe,
// naming it, and nothing in it is touched.
Result<fs::Dir> OpenServiceFolderAt(const fs::Dir& root, std::string_view root_path, const std::string& path,
                                    bool create);

// Walks target's parts below the held root (root_path names it) without
// following links: the first missing part ends the walk; a link anywhere
// fails on ErrArchiveUnsafe.
Error rejectSymlinkSegments(const fs::Dir& root, std::string_view root_path, std::string_view target);

}  // namespace qb::gamehost
