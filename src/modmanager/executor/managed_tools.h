// Tool directories: some mod work runs outside the service under another
// account (the Workshop tool downloading into a task directory, the desktop
// application delivering items into a handoff inbox). Each run gets its own
// directory inside a workspace that belongs to the service; this file holds
// their life: the workspace check, creation, sealing once the tool has
// finished, and removal that never follows a link out of the directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"

namespace qb::modmanager::executor {

// Objects sealed, and directories entered when removing, in one tool
// directory; and the depth removal goes to below it.
inline constexpr std::int64_t kToolTreeBudget = 262144;
inline constexpr int kToolTreeDepth = 64;

// Whether the workspace held may hold tool directories: private to the
// service (the MOD_JOURNAL form) in the folder held that holds it (parent),
// where nobody untrusted may rename or remove it. Errors are mapped.
Error VerifyModToolWorkspaceAt(const Context& ctx, const fs::Dir& parent, const fs::Dir& workspace);

// Creates child of the parent held owner-only, with a default list that
// keeps what is created in it owner-only too; an existing child is an
// error. The caller grants the tool account what it needs while it runs.
// The new directory is held from its creation: made with mkdirat, opened
// beneath the parent without a link, and refused unless it is the service's
// own empty directory on the parent's device (the name may have been taken
// by another folder meanwhile).
Result<fs::Dir> CreateModToolDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child);

// After the tool (running as toolUID, an ordinary account) has finished:
// every object of the tool directory held not yet in the private form is
// given it, the tool's own files taken over by the service; whatever lies
// at its name now is neither looked up nor changed. Busy files are retried
// for up to 3 seconds.
Error SealModToolDirectoryAt(const Context& ctx, const fs::Dir& directory, std::uint32_t toolUID,
                             const Clock& clock);

// Removes child of the workspace held and everything in it, links as
// links; a missing child is no error. At most 262144 directories, 64 levels
// deep (MOD_FILE_CONFLICT tag depth_or_entry_limit). The workspace must be
// private to the service (the MOD_JOURNAL form); the child is removed
// beneath that handle, so a workspace moved away meanwhile is still the one
// emptied.
Error RemoveModToolDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child, const Clock& clock);

// RemoveModToolDirectoryAt for the handoff inboxes, whose folder lets
// desktop users pass through to their own inbox: the folder held must still
// be the service's, writable by nobody else.
Error RemoveModInboxDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child, const Clock& clock);

// Runs action until it succeeds, fails otherwise than by a busy file, or 3
// seconds have passed, waiting at most 100 ms between attempts.
Error retryModToolBusy(const Context& ctx, const Clock& clock, const std::function<Error()>& action);

}  // namespace qb::modmanager::executor
