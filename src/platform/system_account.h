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

// Removes the account and its group, once what it left in the shared
// folders is gone; an account already absent is no error.
Error RemoveSystemAccount(const Context& ctx, const std::string& name);

}  // namespace qb::platform
