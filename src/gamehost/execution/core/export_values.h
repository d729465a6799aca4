// Where the desktop's copy of a managed export is written and what the copy
// hands back; the data road (data/managed_data_export.h) makes the export.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "base/error/error.h"
#include "gamehost/nodestate/command/result.h"

namespace qb::gamehost::execution::data {

// Where the desktop copy of a managed export writes
// (data/managed_data_export.h): the number of bytes it took of those given.
using ManagedExportTarget = std::function<Result<std::size_t>(std::span<const std::byte>)>;

struct DesktopManagedExportCopy {
  // Set once the export produced it, also alongside a later error.
  std::optional<ManagedDataExportArtifactResult> Artifact;
  Error Err;
};

}  // namespace qb::gamehost::execution::data
