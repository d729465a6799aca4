// Owner-only protection of the service's private folders and files: the form
// this platform gives to a protected access list that admits only the system
// and the service's own account. A protected folder has mode 0700 and a
// protected file mode 0600; both are owned by the user the service runs as and
// carry no extended ACL entry, so no other user keeps a grant on them.
//
//   QB_CHECK(platform::MakeFolders(dir, platform::kProtectedFolderMode));
//   QB_CHECK(platform::ProtectPath(dir));   // again at every start: repairs a loosened folder
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::platform {

inline constexpr std::uint32_t kProtectedFolderMode = 0700;
inline constexpr std::uint32_t kProtectedFileMode = 0600;

// The path names a symbolic link, a device, a socket or a FIFO: nothing the
// service protects, and a link is never followed to its target.
inline const Error ErrNotProtectable = Error::New("path is neither a folder nor a regular file");
// The object is owned by another user and this process may not take it over.
inline const Error ErrForeignOwner = Error::New("path is owned by another user");

// Creates the folder and every missing parent, each new one with `mode`
// (applied exactly, whatever the umask). Existing folders are left as they
// are; a path component that exists but is not a folder is an error.
Error MakeFolders(const std::string& path, std::uint32_t mode);

// A folder above one of the service's configured folders could let another
// account move or replace what the service keeps below it.
inline const Error ErrUntrustedParent =
    Error::New("a folder above the service's own must be root's or the service's and writable by no other user");

// MakeFolders for a folder the service configures for itself (the data
// root, the socket folder), walked from the file system root down through
// held descriptors and never by the path: every folder above path is opened
// beneath the one before without following a link, made with mode 0755 when
// missing (it holds only the way to path), and refused (ErrUntrustedParent, naming the folder and its owner)
// unless it is root's or the service's and no other account may write it.
// A sticky folder of root's that others may write (/tmp) is let through
// above a folder of root's or the service's, which in it no other account
// can rename or remove. path itself is made with mode when missing and
// otherwise left for the caller to judge; what names it ("data root").
Error MakeTrustedFolders(const std::string& path, std::uint32_t mode, std::string_view what);

// Protects an existing folder (0700) or regular file (0600): takes ownership
// for the service's user when another user owns it, removes the extended ACL
// entries (access and default), then sets the mode.
Error ProtectPath(const std::string& path);
// The same for the folder an open descriptor names (never a path looked up
// again); name is for messages.
Error ProtectOpenFolder(int fd, const std::string& name);

// A folder the service opens as its own that another account may change.
inline const Error ErrNotOwnFolder = Error::New("the folder is not one only the service can change");
// A folder a caller hands the service (a storage folder it names) that an
// account other than the caller owns or may change.
inline const Error ErrNotCallerFolder = Error::New("the folder is not one only the caller can change");

// Whose a folder judged by CheckOwnFolderAt must be: the service's own (the
// user it runs as), or the account of a caller that hands the folder to
// the service to work in. Besides its owner, the folder may let write the
// one group and the one account the service itself gives an entry there
// (the local users of an instance whose files are theirs, the game's
// account in the folders handed to the game), whose entries are let
// through.
struct FolderOwner {
  std::optional<std::uint32_t> caller;  // none: the service
  std::optional<std::uint32_t> open_group;
  std::optional<std::uint32_t> open_user;

  static FolderOwner Service(std::optional<std::uint32_t> open_group = std::nullopt,
                             std::optional<std::uint32_t> open_user = std::nullopt) {
    return FolderOwner{std::nullopt, open_group, open_user};
  }
  static FolderOwner Caller(std::uint32_t uid) { return FolderOwner{uid, std::nullopt, std::nullopt}; }
};

// The one judgement of a folder only its owner can change, made on every
// folder the service opens as its own and on every folder a caller hands
// it: the folder held at fd is a real folder of owner, its mode lets
// neither its group nor others write, and its access list names no user or
// group that may write and hands down write to nobody but its owner (a
// default entry), but for the entries owner lets through. A named entry's
// write counts though the mask holds it back today: the next grant that
// recomputes the mask (the service's own, or a chmod g+w) would let it
// through. Whatever path later names something inside the folder then
// names what the owner put there. The refusal (ErrNotOwnFolder, or
// ErrNotCallerFolder for a caller's) names what (the folder's role, "data
// root"), shown (its path), what lets another account in, and the one
// command that closes all of it (for a caller's folder that belongs to
// another account there is none: the caller chooses one of its own).
Error CheckOwnFolderAt(int fd, std::string_view what, const std::string& shown, const FolderOwner& owner);
// The judgement of a folder of the service's own; open_to is the one group
// the service itself lets write in it.
inline Error CheckOwnFolderAt(int fd, std::string_view what, const std::string& shown,
                              std::optional<std::uint32_t> open_to = std::nullopt) {
  return CheckOwnFolderAt(fd, what, shown, FolderOwner::Service(open_to));
}
// The same for the folder the handle holds, shown as its name.
Error CheckOwnFolder(const fs::Dir& dir, std::string_view what);

// The service's private folder name (one component) in parent: made when
// missing (kProtectedFolderMode), opened without following a link in its
// place, refused unless it is the service's own (CheckOwnFolder), and then
// protected through the handle (ProtectOpenFolder), never by its path.
Result<fs::Dir> OpenOwnFolder(const fs::Dir& parent, const fs::RelPath& name, std::string_view what);

// A file another account owns that has more than one name: another of its
// names may be that account's own file, which taking it over would hand to
// the service, so it is never re-owned.
inline const Error ErrForeignLinkedFile = Error::New("file of another owner has more than one link");

// What a take-back made the service's own, one record for each folder
// taken back whole (the folder and all it held) and one for the entries
// taken back directly in a folder of the service's own: path is the folder
// or the one entry, uid and mode what path had before when it was itself
// taken back (of the first entry otherwise), entries how many entries the
// record stands for (path itself among them when itself), and named the
// first few of them (at most kTakenBackNamed), in the order they were met.
struct TakenBack {
  std::string path;
  std::uint32_t uid = 0;   // its owner before
  std::uint32_t mode = 0;  // its permission bits before
  bool itself = true;      // path was taken back, not only entries in it
  std::uint64_t entries = 1;
  std::vector<std::string> named;
};
inline constexpr std::size_t kTakenBackNamed = 5;

// A file of another owner, or one others may write, that the service will
// not copy for its own: a name it never makes in that folder, a file larger
// than any it makes there, one entry more than it ever keeps there, or
// copies whose data or inodes together would not fit in the room left on
// their file system; a file of the service's own that another process
// holds open for writing.
inline const Error ErrNotTakenBack = Error::New("file the service does not take back");
// A take-back that stopped after its first change (a disk that failed, an
// entry changed after it was judged): what it made the service's own stays
// so, the rest is as it was, and the next start judges what is left.
inline const Error ErrTakeBackStopped = Error::New("the take-back stopped before it was done");

// The room a take-back leaves free on each file system it copies onto, for
// what the service and the machine write next (logs, journals): a
// twentieth of the file system, at most this.
inline constexpr std::uint64_t kTakeBackReserveBytes = std::uint64_t{64} << 20;
// The inodes it leaves free the same way: a twentieth of the file system's,
// at most this. A copy costs an inode of its own while the file it replaces
// lives on: for good where another process holds that file open, until the
// copy takes its name otherwise. The copies are made a batch at a time, as
// many as the inodes left beside the reserve and the held files' allow, at
// most kTakeBackCopyBatch.
inline constexpr std::uint64_t kTakeBackReserveInodes = 4096;
inline constexpr std::uint64_t kTakeBackCopyBatch = 4096;

// How many folders deep below the folder it takes back a take-back walks,
// as deep as the service's grants over a tree reach: a folder below that
// is refused (ErrNotTakenBack) with the command that removes it, never
// entered, as no folder the service keeps lies that deep.
inline constexpr int kTakeBackDepth = 256;

// What the service itself makes in one of its folders, which bounds the
// copy a take-back makes of a file there.
struct TakeBackRule {
  // Shell patterns (fnmatch, '*' spanning folders too) of the paths of the
  // files the service makes there, relative to the folder taken back.
  std::vector<std::string> names;
  // No file the service makes there is larger.
  std::uint64_t max_bytes = 0;
  // The service never keeps more entries there, folders and files alike:
  // a take-back changes no more under this rule. A rule whose names take
  // any name ("*") over a tree sets the bound of that tree.
  std::uint64_t max_entries = 1024;
  // Patterns of the paths of folders, relative to the folder taken back,
  // that a recursive walk leaves to a rule of their own.
  std::vector<std::string> elsewhere;
  // With closed, the names of the folders the service makes directly in a
  // folder walked without recursion: any other folder there that belongs
  // to another account or lets others write is refused (ErrNotTakenBack)
  // with the command that removes it, never entered.
  bool closed = false;
  std::vector<std::string> folders;
  // Each folder directly in it holds only what the service throws away
  // before it next uses it (a tool's workspace, filled again from the
  // service's own copy): one that holds anything of another account, or
  // open to others, is emptied and then made the service's own.
  bool emptied = false;
  // Each folder directly in it is the service's own or taken back whole:
  // one that another account owns or may write in (CheckOwnFolderAt: a
  // backup, a staged job or a retained data set put back by another
  // account) is made the service's own with all it holds, as a recursive
  // walk takes back (names, max_bytes and max_entries bound it). One
  // of the service's own is left as it is, with what it holds.
  bool whole = false;
  // No process but the service writes the files there (its database, its
  // journal, its log): one of the service's own that another process holds
  // open for writing (what a chown -R of another account's tree leaves: its
  // processes keep writing through their descriptors) is refused
  // (ErrNotTakenBack), naming the process where it can be read.
  bool written_alone = false;
};

// The one rule for what the service's own folders hold of another owner (a
// data root put back by tar or rsync as another user) or writable by others:
// the folder held and each entry in it, without following a link (below
// its folders too when recursive), is made the service's own, and what was
// taken back is said in the result (TakenBack). A folder is protected as
// ProtectPath does; a file with one name is replaced by the service's own
// copy (its holes kept, its data shared where the file system clones: xfs,
// btrfs), when rule names it and it is no larger than rule.max_bytes:
// otherwise it is refused (ErrNotTakenBack) with the command that removes
// it. Everything is judged before the first change: no more than
// rule.max_entries entries (folders, files, emptied folders) are changed
// under the rule, and the copies together, their data counted whole and an
// inode for each whose file another process holds open (and one more for
// the copy being made), must leave the reserves
// (kTakeBackReserveBytes, kTakeBackReserveInodes) free on their file
// system; otherwise all is refused (ErrNotTakenBack), naming the largest
// files or the folders that hold the most entries and the command that
// removes them, and nothing is changed. A file of another owner with more
// than one link is refused (ErrForeignLinkedFile, ErrForeignOwner), and one
// of the service's that others may write with more than one link
// (ErrNotTakenBack), with the command that puts a copy of its own in its
// place; a link, device, socket or FIFO of another owner is refused
// (ErrNotProtectable) with the command that removes it. A folder is walked
// or refused as rule.elsewhere, rule.closed and rule.emptied say. A folder
// is left as it is when it passes the one judgement of a folder only the
// service can change (CheckOwnFolderAt) and hands nothing down to another
// account (a default entry naming one), and protected otherwise. The copies
// are made durable together (one syncfs of their file system for each
// batch, before they take their names, and one at the end). A
// failure after the first change stops the take-back (ErrTakeBackStopped):
// no copy half made is left, and the next take-back judges what is left.
Result<std::vector<TakenBack>> TakeBack(const fs::Dir& dir, bool recursive, const TakeBackRule& rule);

// TakeBack of several of the service's folders as one: Add judges one folder
// by its rule, changing nothing, and Finish judges the copies of every
// folder added together and then makes every change, so that what the
// take-back spends is bounded across all the folders (each file system's
// room), not per folder.
class TakeBackRun {
 public:
  TakeBackRun();
  ~TakeBackRun();
  TakeBackRun(const TakeBackRun&) = delete;
  TakeBackRun& operator=(const TakeBackRun&) = delete;
  // The folder's part; an error refuses the whole take-back (Finish is then
  // not called).
  Error Add(const fs::Dir& dir, bool recursive, const TakeBackRule& rule);
  // The changes made, or all refused.
  Result<std::vector<TakenBack>> Finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The permission bits and owner of a path, not following a final link; for
// checks and tests.
struct PathProtection {
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint32_t uid = 0;
  bool is_folder = false;
  bool has_extended_acl = false;
};
Result<PathProtection> InspectProtection(const std::string& path);

}  // namespace qb::platform
