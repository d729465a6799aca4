// The paths of a start: an instance's directories and its root opened from
// the layout's anchor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {

// The six directories of an instance; ErrInstancePathsInvalid when the
// layout cannot derive them.
Result<runtime::InstancePaths> StartInstancePaths(const Context& ctx, const DirectoryLayout& layout,
                                                  std::string_view instance_id);
// The opener of the instance's root through the layout's anchor
// (DirectoryLayout::OpenInstanceRoot); the layout, never null, is kept
// while it lives.
InstanceRootOpener StartInstanceRoot(std::shared_ptr<const DirectoryLayout> layout, std::string_view instance_id);
// Whether a storage-root migration is in flight.
Result<bool> StorageRootIsMigrating(Journal& journal, const Context& ctx);

}  // namespace qb::gamehost::execution
