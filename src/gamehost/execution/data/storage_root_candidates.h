// The storage-root candidates the node offers the control server: for every
// volume a volume source lists, the directory "QuillBrookGameHost" at the
// volume's root, judged safe and writable or not, and the safe ones
// registered for a later CHANGE_STORAGE_ROOT to name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/execution/core/volume_values.h"
#include "gamehost/protocol/storagerootquery/storagerootquery.h"

namespace qb::gamehost::execution::data {

inline const Error ErrStorageRootCandidatesUnavailable = Error::New("storage root candidate enumeration is unavailable");

inline constexpr std::string_view kStorageRootCandidateDirectory = "QuillBrookGameHost";

// What a volume source reports of one volume (StorageRootVolume) and the
// source itself (StorageRootVolumeSource) are in core/volume_values.h.

using StorageRootCandidateQuery =
    std::function<Result<storagerootquery::Response>(const Context&, const storagerootquery::Request&)>;

// SHA-256 of "quillbrook/storageroot/volume/v1", a line feed, the volume's
// identity, a zero byte and its file system.
std::array<std::uint8_t, 32> storageRootVolumeDigest(const StorageRootVolume& volume);

// Creates and removes a ".qb-candidate-probe-*" file in the held directory.
Error probeDirectoryWritable(const fs::Dir& directory);

}  // namespace qb::gamehost::execution::data
