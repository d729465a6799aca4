#include "platform/sys_error.h"

#include <cstring>

#include "base/fs/fs.h"

namespace qb::platform {

// The errno travels as the file module's payload, so that a log record can
// report the operating-system error number of any failed call in a chain.
Error SysError(std::string_view what, int code) {
  return Error::Typed(std::string(what) + ": " + std::strerror(code), fs::PathError{std::string(what), "", code});
}

Error SysError(std::string_view what, std::string_view path, int code) {
  return Error::Typed(std::string(what) + " " + std::string(path) + ": " + std::strerror(code),
                      fs::PathError{std::string(what), std::string(path), code});
}

}  // namespace qb::platform
