// Which files of a mod package's archive are installed, and where: the
// package's directory in the archive (the strip prefix), the mappings from
// archive paths to install targets, and the files a mapping may carry (named
// exactly, or of an allowed extension). A mapped file that is not allowed
// fails the whole package; a layout never drops content it maps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::staging {

inline constexpr std::size_t kMaxMappings = 16;
inline constexpr std::size_t kMaxAllowedExtensions = 32;
inline constexpr std::size_t kMaxExactFiles = 64;

struct Mapping {
  domain::RelativePath Source;  // below the strip prefix, or "." for everything
  ports::ManagedPath Target;    // root INSTALL
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct Layout {
  domain::RelativePath StripPrefix;  // empty: the archive root
  std::vector<Mapping> Mappings;
  std::vector<std::string> AllowedExtensions;  // "." and 1 to 16 of a-z 0-9
  std::vector<domain::RelativePath> ExactFiles;

  // MOD_INVALID_INPUT for malformed material; the MOD_FILE_CONFLICT of the
  // path tree check for duplicate or nested sources, targets or exact files.
  Error validate() const;
  // Where an archive file lands: nothing when no mapping selects it, and
  // MOD_FILE_CONFLICT when it lies outside the strip prefix, its target is
  // not a valid path, or it is neither an exact file nor of an allowed
  // extension.
  Result<std::optional<ports::ManagedPath>> target(std::string_view archivePath) const;
  // The name equals one of ExactFiles byte for byte.
  bool exact(std::string_view name) const;
  // The last segment's extension, lower-cased, is allowed.
  bool permits(std::string_view name) const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace qb::modmanager::executor::staging
