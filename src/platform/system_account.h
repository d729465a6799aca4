// System accounts the service makes for the programs it runs on behalf of
// others (one per game instance, one for the tool workspace): the form this
// platform gives to a local account with a random password and a logon token.
// The system's own account tools make and remove them, so the account
// database stays consistent with everything else on the machine. The
// accounts have no login shell and no password anybody could log in with; a
// process runs as one by switching to its uid and gid.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::platform {

// No account of that name exists.
inline const Error ErrAccountAbsent = Error::New("account does not exist");
// An account tool could not be run or refused the change.
inline const Error ErrAccountTool = Error::New("account tool failed");

struct SystemAccount {
  std::string Name;
  uid_t UID = 0;
  gid_t GID = 0;  // its primary group
  std::string Home;
  std::string Shell;
  // Supplementary groups the account belongs to, by number.
  std::vector<gid_t> Groups;

  // An account that could act for the machine: root, a member of group 0,
  // or of a group that administers it ("sudo", "wheel", "adm", "admin").
  bool Privileged() const;
};

// Reads the account from the account database; ErrAccountAbsent when none.
Result<SystemAccount> LookupSystemAccount(const std::string& name);
// The same by user ID.
Result<SystemAccount> LookupSystemAccountByUID(uid_t uid);

// Makes the account when absent (a system account with a group of its own,
// the given home, which is not created, and no login shell) and returns it as
// the database has it. An existing account is returned unchanged. Names are
// 1..32 characters of lower-case letters, digits, '_' and '-', starting with a
// letter or '_'.
Result<SystemAccount> EnsureSystemAccount(const Context& ctx, const std::string& name, const std::string& home);

// The folders every account may write whose content outlives the processes
// that wrote it: POSIX shared memory and semaphores (/dev/shm) and lock
// files (/run/lock). The service's unit has a /tmp and /var/tmp of its own
// (PrivateTmp=), but these are the machine's.
inline constexpr std::array<std::string_view, 2> kSharedFolders = {"/dev/shm", "/run/lock"};

// Removes what the account left in the shared folders (what its uid or its
// group owns, a folder of its with all it holds), so that the account that
// gets its uid or gid next finds nothing of it there. For an account that
// runs nothing; a shared folder the machine lacks is passed over.
Error RemoveAccountSharedFiles(const Context& ctx, const SystemAccount& account);

// What only the caller that gives an account back knows of it: the
// folders it gave the account beside the machine's shared ones (a game's
// storage root, the passages on the folders above it), walked and taken
// back for it. An error, an entry not reached among them, keeps the account.
using RecordedFoldersWalk = std::function<Error(const Context& ctx)>;

// The walk for an account given no folder besides the shared ones (one a
// test makes and removes): nothing is recorded, so nothing is to walk.
inline Error NoRecordedFolders(const Context&) { return {}; }

// Every kind of thing an account's uid can own that outlives the moment it
// is given back, each with the walk that removes or takes back what the
// account holds of it (reading the machine's own lists, never the
// account's word), in the order they are walked: processes that run as it
// first, since a process could make anything afresh. Its uid is freed only
// when every row was walked and found empty or emptied; the one list an
// instance's deletion and the package's purge both go through.
struct AccountRemainKind {
  std::string_view what;
  Error (*clear)(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk& recorded);
};
extern const std::array<AccountRemainKind, 7> kAccountRemainKinds;

// Walks every row of kAccountRemainKinds for the account (an account that
// runs nothing): no error only when nothing of it is left anywhere they
// name. Every row is walked; the failures are joined, each naming its kind.
Error ClearAccountRemains(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk& recorded);

// Removes the account and its group once ClearAccountRemains found nothing
// of it left (a failure keeps it, and is met again by the next removal).
// An account already absent is no error; the recorded walk still runs for
// it, so that what a removal that got as far as the account left recorded
// is taken back by the next.
Error RemoveSystemAccount(const Context& ctx, const std::string& name, const RecordedFoldersWalk& recorded);

}  // namespace qb::platform
