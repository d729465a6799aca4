// The parts of the mod directory read that stand on their own: which
// directory an installed package's install files derive, and the read-access
// reconciliation from the install root down to that directory and through its
// subtree (bounded: 16 levels, 4096 entries; what lies beyond stays as it is).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "desktop/service/gamehost/gamehost_control_parts.h"

#include "platform/read_access.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

// Who reconciles and who is to read: the service's own user (an owner it
// accepts besides root) and the local users group.
struct modDirectoryReaders {
  uid_t Service = 0;
  gid_t Users = 0;
};

// The installed state of an instance as the mod journal's current set holds
// it: its packages' references and the files they own. An instance without
// a committed set is fs::ErrNotFound. The journal must outlive the reader.
LocalModInstalledStateReader ModJournalInstalledState(modmanager::journal::Journal& journal);

// The package's managed directory relative to the install root: the one
// directory its "INSTALL" files derive. fs::ErrNotFound for a package not
// installed, without install files or without one directory;
// nativedirectory::ErrUnsafe for a directory that escapes the root.
Result<std::string> resolveModDirectory(const LocalModInstalledState& state, std::string_view packageRef,
                                        const std::string& installRoot);

// Makes the install root, every directory down to the relative directory
// and that directory's subtree readable for the users group. Every refusal
// (shape, link, device, kind, other volume, owner, entries) is
// nativedirectory::ErrUnsafe; system errors come back as they are, a vanished
// entry of the subtree is skipped. The game's account writes the install
// tree and may swap any folder in it for a link at any moment: the root is
// held from "/" down, every step is opened beneath the one before without
// following a link, and each grant is written through the descriptor that
// was checked; no path is looked up twice.
Error ensureLocalModDirectoryReadable(const std::string& installRoot, const std::string& relativeDirectory,
                                      const modDirectoryReaders& readers);
// The subtree below the held directory (directory names it in messages).
Error reconcileModSubtreeReadable(const platform::CheckedObject& held, const std::string& directory, dev_t volume,
                                  const modDirectoryReaders& readers, int depth, int& remaining);

}  // namespace qb::desktop::service
