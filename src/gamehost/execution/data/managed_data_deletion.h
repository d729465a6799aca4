// DELETE_MANAGED_DATA: the control server deletes one item of managed data
// (a retained dataset, an instance's configuration or live save, or one
// backup archive). The item is checked against the node's identity and its
// own evidence, the irreversible point is checkpointed, the item removed,
// and every success carries evidence of what is left under the managed
// storage root. An item already gone succeeds the same way, so a repeated
// or resumed command is harmless.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/execution/data/managed_data_road.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::execution::data {

inline const Error ErrManagedDataKindUnsupported = Error::New("managed data resource kind is not composed on this node");
inline const Error ErrManagedDataIdentity = Error::New("managed data item identity does not match the signed fence");
inline const Error ErrManagedDataStoreUnavailable = Error::New("local managed data store is unavailable");
inline const Error ErrManagedDataInstanceRunning = Error::New("managed data instance is still running");

// The owner block of a retained dataset's ".quillbrook-index.json".
struct managedDataIdentity {
  std::string OwnerID;
  std::string HostID;
  std::string FormerInstanceID;
  std::string DatasetID;
};

Result<CommandResult> deleteManagedData(const Context& ctx, ManagedDataRoad road, Execution* execution,
                                        const Command& command);

// The index of the dataset directory; "managed data index identity is
// incomplete" without an owner, host or dataset.
// The dataset directory at dataset_path is opened from the layout's held
// root without following a link.
Result<managedDataIdentity> readManagedDataIdentity(const Context& ctx, const DirectoryLayout& layout,
                                                    const std::string& dataset_path);
Result<managedDataIdentity> readManagedDataIdentity(const fs::Dir& dataset);
// The layout that holds a retained dataset: the custom root of the instance
// it was retained from when one is recorded, else the managed root.
Result<std::shared_ptr<const DirectoryLayout>> retainedLayout(const Context& ctx, ManagedDataRoad road,
                                                              std::string_view dataset_id);
// What is left under the managed storage root and the bound custom roots.
RootEmptyEvidenceResult enumerateRootEvidence(const Context& ctx, ManagedDataRoad road);

}  // namespace qb::gamehost::execution::data
