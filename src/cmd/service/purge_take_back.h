// The executable's part in a purge of the package (packaging/debian/postrm
// runs a copy of it that the removal kept): the entries of the instance
// accounts named on the command line taken back from every folder outside
// the data root the game host's records name, and what they left in the
// folders every account writes (/dev/shm, /run/lock) removed, before the
// postrm removes the accounts; and the list of those folders, which the
// prerm of a removal writes down for it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qb::cmd::service {

inline constexpr std::string_view kPurgeTakeBackArgument = "--internal-purge-take-back";

// args are the account names after the argument ("qbgh" and 12 lower-case
// hexadecimal digits each; an account no longer there is passed over). Each
// line for the operator goes to print. 0: nothing of the accounts is left
// outside the data root, and they may go; 1: a folder was not reached
// (each named), or what they left in a shared folder could not be removed,
// and the accounts must stay; 64: an argument refused.
// An account the game host journal of this data root does not name (an
// instance of another data root's service, run beside this one) is refused
// (1, named): its entries are not this data root's to take back.
int runPurgeTakeBack(std::span<const std::string> args, const std::function<void(std::string_view)>& print);

inline constexpr std::string_view kPurgeAccountsArgument = "--internal-purge-accounts";

// The names of the instance accounts of this data root (those of the
// instances its game host journal records), each a line to out: the only
// accounts a purge of it may take back and remove. 0; 1 with why to print
// when the journal cannot be read.
int runPurgeAccounts(const std::function<void(std::string_view)>& out,
                     const std::function<void(std::string_view)>& print);

inline constexpr std::string_view kPurgeRecordsArgument = "--internal-purge-records";

// The folders outside the data root the game host's records name, each
// path a line to out, for the removal to write down while the executable
// and its journal can still be read: a later purge that cannot read them
// names these. 0; 1 with why to print when the journal cannot be read.
int runPurgeRecords(const std::function<void(std::string_view)>& out,
                    const std::function<void(std::string_view)>& print);

}  // namespace qb::cmd::service
