#include "platform/sys_error.h"

#include <cstring>

namespace qb::platform {

Error SysError(std::string_view what, int code) { return Errorf("%s: %s", what, std::strerror(code)); }

Error SysError(std::string_view what, std::string_view path, int code) {
  return Errorf("%s %s: %s", what, path, std::strerror(code));
}

}  // namespace qb::platform
