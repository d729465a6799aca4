// System accounts the service makes for the programs it runs on behalf of
// others (one per game instance, one for the tool workspace): the form this
// platform gives to a local account with a random password and a logon token.
// The system's own account tools make and remove them, so the account
// database stays consistent with everything else on the machine. The
// accounts have no login shell and no password anybody could log in with; a
// process runs as one by switching to its uid and gid.
#pragma once

#include <sys/types.h>

#include <string>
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

// Removes the account and its group; an account already absent is no error.
Error RemoveSystemAccount(const Context& ctx, const std::string& name);

}  // namespace qb::platform
