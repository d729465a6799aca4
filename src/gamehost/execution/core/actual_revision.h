// The actual-revision rule lives with the dispatcher, so that the deletion
// paths, which the execution layer builds on, apply the same one.
#pragma once

#include "gamehost/nodestate/dispatch/actual_revision.h"

namespace qb::gamehost::execution {

using ::qb::gamehost::advanceActualRevision;

}  // namespace qb::gamehost::execution
