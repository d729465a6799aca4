// Crash reports into the service log: a fatal signal or std::terminate writes
// what happened and a backtrace of the failing thread to the routed file (and
// standard error), after whatever records the file already holds, and the
// process then dies of the same signal, so the service manager sees a crash.
#pragma once

#include "base/error/error.h"

namespace qb::platform {

// Sends crash reports to fd (a duplicate is kept; the caller keeps its own).
// A later call replaces the file. Installs the handlers on the first call; the
// alternate signal stack that lets a stack overflow be reported belongs to the
// calling thread.
Error RouteCrashOutput(int fd);

}  // namespace qb::platform
