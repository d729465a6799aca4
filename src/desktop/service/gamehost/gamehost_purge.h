// What a purge of the package takes back before it removes the instance
// accounts: every entry the service wrote for them on folders outside the
// data root, found from the game host journal's own records (a storage root
// the desktop moved out of the data root, with the root it left or is moving
// to, and each instance's custom storage folder, with the passages recorded
// on the folders above it). The data root itself goes with the purge; what
// lies outside it stays, its files given to the service, nothing in it
// naming an instance account, so that an account that later gets one of
// their uids reads and writes none of it.
//
//   auto done = QB_TRY(TakeBackAccountsForPurge(ctx, clock, "/srv/qb/QuillBrook", accounts));
//   if (!done.Unreached.empty()) ... the accounts must stay
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "platform/system_account.h"

namespace qb::desktop::service {

struct PurgeTakeBack {
  // The folders outside the data root whose entries of the accounts were
  // taken back (each left in place with its files).
  std::vector<std::string> Released;
  // What the records name that could not be reached, each with why: a
  // folder gone, replaced, or on a disk not mounted, a file system mounted
  // inside one (which the take-back does not enter), or the journal itself.
  // While one is left, the accounts' uids are still written there.
  std::vector<std::string> Unreached;
};

// The take-back over the data root (the folder holding "gamehost", as
// QUILLBROOK_PROGRAMDATA places it) for the accounts given, with the service
// stopped (the journal's lock refuses a second holder); clock is the
// journal's. Each folder is found
// again from "/" without a link and proved to be the folder recorded before
// anything is changed, and changed through descriptors held from it only.
// Accounts that could act for the machine are refused. Without a journal
// nothing can be told about folders outside the data root: with accounts to
// release that is Unreached.
Result<PurgeTakeBack> TakeBackAccountsForPurge(const Context& ctx, const Clock& clock, const std::string& data_root,
                                               const std::vector<platform::SystemAccount>& accounts);

// The folders outside the data root the game host journal records, those
// a take-back goes to and those of the passages recorded above them, each
// once, read as the take-back reads them; for a removal to write down while
// the journal can be read, so that a later purge names them where it cannot
// (the data root's disk not mounted). Fails naming the journal.
Result<std::vector<std::string>> RecordedFoldersForPurge(const Context& ctx, const Clock& clock,
                                                         const std::string& data_root);

// The instances the game host journal records (each instance storage
// record's instance, removed or not), each once: the instances whose
// accounts a purge of this data root may act on, and no others. Fails
// naming the journal.
Result<std::vector<std::string>> RecordedInstancesForPurge(const Context& ctx, const Clock& clock,
                                                           const std::string& data_root);

}  // namespace qb::desktop::service
