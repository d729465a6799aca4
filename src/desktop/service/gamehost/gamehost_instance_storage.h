// What the custom instance storage code of the local game host runtime
// shares between its resolver, its pre-command check and the desktop's
// instance storage request: the marker file's name, the digest of a text,
// the path comparisons that decide whether two roots overlap, and the
// layout of a custom instance root.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <functional>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::desktop::service {

// The marker directly inside every custom instance root.
inline constexpr std::string_view kInstanceMarkerName = ".quillbrook-instance.json";
// The prefix of a staging directory in the chosen parent.
inline constexpr std::string_view kInstanceStagingPrefix = ".quillbrook-instance-";
// The heartbeat's pseudo instance that measures the host's capacity.
inline constexpr std::string_view kHostCapacityProbe = "host-capacity-probe";

// The lower-case hexadecimal SHA-256 of the text's bytes.
std::string storageDigest(std::string_view text);

// Whether the service manages mod files inside the instances of the game
// (its native mods, deployed into the instance's own folders): a binding
// made for one carries managed mod files, and only its records may.
bool managesInstanceModFiles(std::string_view game_id);

// Whether target lies in root or is root, compared lexically and ignoring
// ASCII letter case (a folder of a case-insensitive file system can be
// named in either case).
bool pathContains(std::string_view root, std::string_view target);
// Either path inside the other.
bool pathsOverlap(std::string_view a, std::string_view b);

// The layout of one custom instance root: a layout below the root's held
// handle (opened beneath its held parent and proved by its identity; root
// names it in paths and messages), marked as one instance's root, without
// an instance resolver. With unrestricted (the instance's files are the
// local users'), the local users' group may write in the instance's root.
Result<std::shared_ptr<const gamehost::DirectoryLayout>> openCustomInstanceLayout(const Context& ctx,
                                                                                   const std::string& root,
                                                                                   fs::Dir held, bool unrestricted);

// One write of a record: its sequence raised by one, compare-and-set on the
// sequence it was read with (restored when the write fails).
Error writeInstanceStorageRecord(gamehost::Journal& journal, const Context& ctx,
                                 gamehost::InstanceStorageRecord& record);

// The instance resolver's work for the node (the runtime calls it under its
// storage mutex): no layout for an instance under the managed root; the
// layout of its custom root, made and published on its first use, for an
// instance the desired state binds to one. Failures are coded storage
// failures; journal errors pass unchanged.
Result<std::shared_ptr<const gamehost::DirectoryLayout>> resolveCustomInstanceLayout(
    const Context& ctx, gamehost::Journal& journal, const gamehost::NodeIdentity& node, crypto::RandomSource& random,
    std::string_view instance_id);

// The creation clean-up's layout for the node (the runtime calls it under
// its storage mutex; it writes nothing): none for an instance the desired
// state deletes that has no custom storage; for one on custom storage, its
// parent's layout narrowed to the instance root, or to the staging folder
// the root never left. Failures are coded storage failures.
Result<std::shared_ptr<const gamehost::DirectoryLayout>> creationCleanupLayout(const Context& ctx,
                                                                                gamehost::Journal& journal,
                                                                                const gamehost::NodeIdentity& node,
                                                                                std::string_view instance_id);

// After the control server acknowledged a command's terminal result (the
// runtime calls it under its storage mutex): for an instance deletion whose
// instance had custom storage, the root proved to be still the one its
// record names, its marker and the emptied root removed, the removal made
// durable, and the record released; a root holding anything else is only
// recorded as deleted. Other commands, and deletions without a record, are
// nothing to do. Every failed check is ErrUnsafeStorageRoot.
Error finalizeDeletedStorage(const Context& ctx, gamehost::Journal& journal, std::string_view command_id);
// The same for a deletion by the direct path: the root removed only when it
// holds nothing but its own marker after a CLEANED outcome, and the record
// retired whatever the removals did.
Error finalizeDirectInstanceStorage(const Context& ctx, gamehost::Journal& journal,
                                    const gamehost::JournalRecord& record);

// The one judgement an instance's road asks before it acts, made here for
// every such road of the control server at once (start, stop, restart,
// configuration, resource policy, update, mods, backup, restore,
// deletion, install, rollback): the instance's folders, as the layout
// resolves them for it (DirectoryLayout::JudgeInstanceFolders, the game's
// account and the local users let write in the folders handed to the
// game). A folder another account may change ends the command, handled,
// with refuse's result (UNSAFE_MANAGED_PATH) before anything is done, and the
// refusal is logged with the command that closes it. Any other error, and
// every other command, is not handled: the command itself judges what it
// cannot resolve. A force stop is never held back, so that a game can
// always be ended.
Result<gamehost::BeforeExecuteAnswer> judgeInstanceFoldersBefore(
    const Context& ctx, const gamehost::DirectoryLayout& layout, const log::Logger& logger,
    const std::function<gamehost::CommandResult(const gamehost::Command&)>& refuse, const gamehost::Command& command);

// The pre-command check: handled with completeMissing's result when the
// command's instance has an unrestricted, published custom root that is gone
// while its parent is intact; otherwise not handled.
Result<gamehost::BeforeExecuteAnswer> checkCustomInstanceFiles(
    const Context& ctx, gamehost::Journal& journal,
    const std::function<Result<gamehost::CommandResult>(const Context&)>& completeMissing,
    const gamehost::Command& command);

}  // namespace qb::desktop::service
