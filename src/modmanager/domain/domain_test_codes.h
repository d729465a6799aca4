// The outcome of a call as its code's text, "OK" when it succeeded, so that
// a test's table of cases can name what each one ends with.
#pragma once

#include <string>

#include "base/error/error.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::domain::testutil {

inline std::string code(const Error& err) { return err ? CodeOf(err).Text() : "OK"; }
template <typename T>
std::string code(const Result<T>& r) {
  return r ? "OK" : code(r.error());
}

}  // namespace qb::modmanager::domain::testutil
