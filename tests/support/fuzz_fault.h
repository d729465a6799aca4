// The end of a fuzz input that broke a property the target checks: what
// broke (and the error behind it) on standard error, then an abort, so that
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/error/error.h"

namespace qb::test {

[[noreturn]] inline void FuzzFault(const char* what, const Error& err = {}) {
  std::fprintf(stderr, "%s%s%s\n", what, err ? ": " : "", err ? err.Message().c_str() : "");
  std::abort();
}

}  // namespace qb::test
