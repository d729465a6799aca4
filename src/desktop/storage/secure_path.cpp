/*
 * Creates the store's folders and applies the access protection, to the folder first and then to
 * the file in it.
 */
#include "desktop/storage/secure_path.h"

#include <filesystem>
#include <system_error>

#include "platform/protected_folder.h"

namespace qb::desktop::storage {

Error applyProtection(const std::string& path, Kind kind) {
  switch (kind) {
    case Kind::Service:
      // Owner-only for the account the service runs as: the form the
      // service's protected access list takes on this platform.
      return Wrap(platform::ProtectPath(path), "apply local database ACL: %w");
  }
  // A kind without a case above fails here instead of leaving the path unprotected unnoticed.
  return Errorf("apply local database ACL: unknown store kind");
}

Error secureDirectory(const std::string& path, Kind kind) {
  if (Error err = platform::MakeFolders(path, platform::kProtectedFolderMode); err) {
    return Errorf("create protected local database directory: %w", err);
  }
  return applyProtection(path, kind);
}

Error secureDatabasePath(const std::string& path, Kind kind) {
  std::filesystem::path p(path);
  QB_CHECK(secureDirectory(p.parent_path().string(), kind));
  std::error_code ec;
  // This looks at the entry itself, not at a link's target, so a dangling link counts as present.
  // A missing file may come with or without an error code; both are success.
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return Errorf("inspect local database ACL: %w", Error::New(ec.message()));
  }
  return applyProtection(path, kind);
}

}  // namespace qb::desktop::storage
