// What mod management adds to each start of a game on this host, given with
// its parts (ModManagementParts::Start), held by the host once they are
// composed (Host::modStartSteps) and handed to the start with its inputs: the loader's rewrite of the
// process, which the launch puts in the supervisor's start request, and the
// observation of the game once its readiness checks passed, which the
// launch calls itself.
//
//   in.modStart = host.modStartSteps();
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/running/runtime/supervisor_hooks.h"

namespace qb::gamehost::execution {

// Told of a started game once it was found ready; its error says why the
// observation was unavailable and never fails the start.
using ReadyObserver = std::function<Error(const Context& ctx, const runtime::ProcessHandle& process)>;

// Either step empty: none is installed (a node without mod management, or
// an adapter that cannot read a process's console).
struct ModStartSteps {
  runtime::StartExtension Extension;
  ReadyObserver Ready;
};

}  // namespace qb::gamehost::execution
