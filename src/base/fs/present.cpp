/*
 * Looks the name up with symlink_status and tests for not_found before the error code, since a
 * missing name may set that code too.
 */
#include "base/fs/present.h"

#include <filesystem>
#include <system_error>

namespace qb::fs {

Result<bool> Present(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return Fail(Errorf("inspect %s: %s", path, ec.message()));
  return true;
}

}  // namespace qb::fs
