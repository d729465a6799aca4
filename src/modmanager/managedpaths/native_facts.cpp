/*
 * Decides whether a restored object matches its recorded fact, and names and checks an
 * application's backup files.
 */
#include "modmanager/managedpaths/native_facts.h"

#include <fmt/format.h>

#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::managedpaths {

bool NativeFact::Restores(const NativeFact& recorded) const {
  if (!recorded.Exists) return Zero();
  return Exists && FileID != 0 && Directory == recorded.Directory && Size == recorded.Size &&
         SHA256 == recorded.SHA256 && Security == recorded.Security;
}

std::string nativeBackupPrefix(const domain::ID& application) { return "native/" + application.String() + "/"; }

std::string nativeBackupRelative(const domain::ID& application, std::int64_t ordinal) {
  // Ordinal 7 gives 000007.bin; the directory must stay equal to nativeBackupPrefix, or
  // validNativeBackup refuses the path.
  return fmt::format("native/{}/{:06d}.bin", application.String(), ordinal);
}

bool validNativeBackup(const domain::ID& application, const ports::ManagedPath& backup) {
  // The prefix ends in a slash, so an application whose ID merely begins with this one does not
  // match.
  return backup.Root == ports::RootModJournal &&
         backup.Relative.String().starts_with(nativeBackupPrefix(application)) && !ValidatePath(backup);
}

}  // namespace qb::modmanager::managedpaths
