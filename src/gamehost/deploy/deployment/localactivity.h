// Lets long local work tell whoever started it that it still makes progress,
// without knowing who that is: the starter puts a report function into the
// context, the worker calls Report with its context.
//
//   Context ctx = localactivity::WithReporter(parent, [&] { monitor.MarkActive(); });
//   ... deep inside a tree walk: localactivity::Report(ctx);
#pragma once

#include <functional>

#include "base/context/context.h"

namespace qb::gamehost::localactivity {

// A child of ctx carrying a new reporter of report; ctx itself when report
// is empty. Reports through one reporter never run at the same time.
Context WithReporter(const Context& ctx, std::function<void()> report);

// Calls the report function ctx carries, if any.
void Report(const Context& ctx);

}  // namespace qb::gamehost::localactivity
