// Tool directory grants through POSIX ACLs: the tool account that runs
// SteamCMD gets write access to the directories SteamCMD writes (a workspace,
// a deployment's staging) and loses it when they are released. No other
// account gets write on a workspace: the tool account runs what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "platform/system_account.h"
#include "platform/tree_access.h"

namespace qb::platform {

class ToolAccessManager {
 public:
  // local_workspace_access: whether GrantLocalWorkspaceModifyAt acts (the
  // local game host switches it on).
  explicit ToolAccessManager(bool local_workspace_access = false) : localWorkspaceAccess_(local_workspace_access) {}

  // Modify on directory for the account, inherited by what is created
  // below it, replacing any entry it had. Refused for a privileged account.
  Error GrantToolWrite(const Context& ctx, const SystemAccount& account, const std::string& directory) const;
  // The same on the directory held open: its tree is reached from the
  // handle alone, and the passage goes through the folders above the name
  // it was opened as only while that name, walked without links, still
  // leads to it.
  Error GrantToolWriteAt(const Context& ctx, const SystemAccount& account, const fs::Dir& directory) const;
  // Removes every entry of the account from the access and default lists of
  // the directory held open and of every object below it but links, each
  // opened beneath the folder that lists it without following a link or
  // leaving its file system (the account may still be swapping folders of
  // the tree for links), never looked up by name. Refused for root and for
  // a handle not held.
  Error RevokeToolWriteAt(const Context& ctx, const SystemAccount& account, const fs::Dir& directory) const;
  // Removes the account's entries from the access list of directory alone,
  // not from what it holds: the passage GrantToolWrite opened through a
  // folder above the granted one, which must not outlive the tool's run
  // where that folder is private to the service. By the one take-back of
  // an entry (TakeBackPassage, TakeBackEntries): the mask only narrows,
  // and a list left with no named entry loses it, the owning group first
  // narrowed to what it let through, so a folder its owner closed since
  // stays closed. Nothing to remove is no error.
  Error RevokeToolPassage(const Context& ctx, const SystemAccount& account, const std::string& directory) const;
  // The same on the directory held open.
  Error RevokeToolPassageAt(const Context& ctx, const SystemAccount& account, const fs::Dir& directory) const;
  // RevokeToolPassage on directory and on every folder above it (the file
  // system root aside, as the grant never opens it): all the passage a
  // GrantToolWrite below directory opened, for folders the grant cannot
  // tell apart afterwards. It also closes the passage that a grant beside
  // it shares, so it runs only while the account runs nothing (the tool
  // workspace lock held, or before anything started). Every folder is
  // tried; the failures are joined.
  Error RevokeToolPassageFrom(const Context& ctx, const SystemAccount& account, const std::string& directory) const;
  // The same from the directory held open up to the file system root, each
  // folder reached from the one below by its ".." entry, never by a name:
  // the folders the directory really lies in now.
  Error RevokeToolPassageFromAt(const Context& ctx, const SystemAccount& account, const fs::Dir& directory) const;
  // directory, held open, is <root>/tools/workspace/STEAMCMD (letter case
  // ignored): modify on it for the account alone, not inherited. The local
  // users' group gets nothing there nor on the folders above, and what an
  // older version gave it is taken back first (RetireLocalWorkspaceAccessAt).
  // Does nothing while local workspace access is off.
  Error GrantLocalWorkspaceModifyAt(const Context& ctx, const SystemAccount& account,
                                    const fs::Dir& directory) const;

 private:
  bool localWorkspaceAccess_;
};

// Takes the local users' group's entries off the SteamCMD workspace held
// open (its access and default lists) and off the access lists of the three
// folders above it (reached by their ".." entries): the write an older
// version gave that group on what the tool account runs. Objects below the
// workspace keep what they inherited until the workspace is emptied and
// filled again, which every acquisition does before a run. Nothing to take
// back is no error; so is a machine without that group.
Error RetireLocalWorkspaceAccessAt(const fs::Dir& directory);

// The passage one grant opened for one user through the folders above a
// path: the folders that gained an execute-only entry for it, each known by
// its identity. It lasts while it is held: Close (or the destructor) takes
// those entries back, except on a folder whose passage another holder in
// this service still needs, or that a grant for good passed through since.
// What the folders allowed before the grant is never taken away.
class Passage {
 public:
  Passage() = default;
  Passage(Passage&& other) noexcept;
  Passage& operator=(Passage&& other) noexcept;
  Passage(const Passage&) = delete;
  Passage& operator=(const Passage&) = delete;
  ~Passage();

  // Every folder is tried; the failures are joined. Closing again does nothing.
  Error Close();

  struct Folder {
    std::string path;  // for messages
    std::uint64_t device = 0, inode = 0;
  };
  // The folders whose entry this passage holds (for tests and logs).
  const std::vector<Folder>& Folders() const { return folders_; }

 private:
  friend Result<Passage> GrantInboxWriterAt(const Context&, int, const std::string&, std::uint32_t);
  friend Result<Passage> HoldPassageTo(const std::string&, std::uint32_t);
  std::uint32_t uid_ = 0;
  std::vector<Folder> folders_;
};

// A desktop user's write access to a handoff inbox, an empty directory the
// service owns: list, create, write and remove inside it for the user (uid
// of an ordinary user, never 0), inherited by everything created there, and
// passage through the folders above for as long as the returned passage is
// held. The user can neither remove the inbox (its parent stays the
// service's) nor change its list (only the owner can), the owning group and
// others get nothing, and the service keeps every right on what the user
// creates. The directory is opened without following a link and must be
// one the service owns.
Result<Passage> GrantInboxWriter(const Context& ctx, const std::string& directory, std::uint32_t uid);
// The same on the inbox open at fd (held by the caller from a trusted
// anchor); directory is its name for messages. The passage is granted
// through the folders the held inbox is reached by now.
Result<Passage> GrantInboxWriterAt(const Context& ctx, int fd, const std::string& directory, std::uint32_t uid);

// Takes every named user's entry off the access list of directory (its
// default list is left alone) by the one take-back of an entry, the mask
// with the last of them: the passages a run
// of the service that ended without letting go of them left on a folder
// that only held passages. The directory is opened without following a
// link; a list without such entries is left as it is.
Error ClosePassages(const std::string& directory);
// The same on the directory held open as dir_fd (any descriptor of it, an
// O_PATH one included); name is for messages.
Error ClosePassagesAt(int dir_fd, const std::string& name);

// Takes the user's entries (uid, never 0) off the access list of the
// directory held open and of every folder it lies in now, up to the file
// system root (aside, as no grant opens it), each reached from the one below
// by its ".." entry, never by a name: every passage a grant gave that user
// through those folders, by the one take-back of an entry (a passage this
// run recorded back to the list it found, any other by TakeBackEntries: a
// folder its owner closed stays closed); nothing to remove is no error.
// Every folder is tried; the failures are joined.
Error RevokePassagesFromAt(const Context& ctx, const fs::Dir& directory, std::uint32_t uid);

// An entry a walk that gives accounts' uids back did not walk, and why
// (for messages; Path as found, to be escaped where it is printed):
// another file system mounted there, or a name that was
// listed and then gone, or held another object than the one listed, when
// the walk opened it (moved out of the walk meanwhile: wherever it is now,
// it may still name the accounts).
struct UnwalkedEntry {
  std::string Path;
  std::string Why;
};

// Takes every entry of the accounts (uids' user entries, gids' group
// entries) off the access and default lists of the directory held open and
// of every object below it, walked as RevokeToolWriteAt walks (never
// through a link, never onto another file system), and gives what they own
// (as owner or as group, a link itself included) to the service: nothing
// there names them any more, so that an account removed afterwards leaves
// nothing to the account that gets its uid next. For folders of accounts
// that run nothing (the service stopped); root's ids are refused. Answers
// the entries it did not walk: where another file system is mounted (what
// is mounted and the folder below the mount keep whatever names the
// accounts), and each name that left the walk between its listing and its
// open (but in a sticky folder of root's or the service's, from which only
// an object's owner or root moves one). While one is left the release is
// not whole.
Result<std::vector<UnwalkedEntry>> ReleaseAccountsFromTreeAt(const Context& ctx, const fs::Dir& directory,
                                                             const std::vector<std::uint32_t>& uids,
                                                             const std::vector<std::uint32_t>& gids);

// Removes every object below the directory held open that the accounts own
// (uids as owner, gids as group; a folder of theirs with all it holds),
// walked as ReleaseAccountsFromTreeAt walks: what they left in a folder
// every account may write, which no account may have once their uids are
// handed out again. The directory itself stays, and so does what other
// accounts own outside the accounts' folders; no access list is changed.
// A name that left the walk as ReleaseAccountsFromTreeAt names one is an
// error naming it, after the rest was walked. For accounts that run
// nothing; root's ids are refused.
Error RemoveAccountsFromTreeAt(const Context& ctx, const fs::Dir& directory, const std::vector<std::uint32_t>& uids,
                               const std::vector<std::uint32_t>& gids);

// Takes back passages a chain grant recorded, from exactly those folders
// wherever they lie now: each found again from "/" by its recorded path
// without following a link, and changed only while it is still the folder
// of the recorded device and inode; the recorded uid's entry comes off it
// and the mask keeps only what the entries left need (so the execute the
// passage added goes again). Answers the passages whose folder is gone or
// is another folder now, left untouched; every folder is tried and the
// failures are joined.
Result<std::vector<GrantedPassage>> RevokeRecordedPassages(const Context& ctx,
                                                          const std::vector<GrantedPassage>& passages);

// Passage for the user (uid) through every folder above path, by the one
// rule of passages (GrantPassages, tree_access.h): an execute-only entry on
// each folder that neither its mode nor its list lets the user through,
// recorded with the list it found and taken back to it. The user reaches only what it is
// named, never a listing; what it may do with path itself is path's own
// grant. Each folder is opened without following a link.
Error GrantPassageTo(const std::string& path, std::uint32_t uid);
// GrantPassageTo for as long as the returned passage is held (a file handed
// to the user for a while, in folders private to the service).
Result<Passage> HoldPassageTo(const std::string& path, std::uint32_t uid);

}  // namespace qb::platform
