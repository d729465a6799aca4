// A program the service is about to start, held open from a trusted
// directory and proven to be the file that was placed there, then executed
// from that descriptor: what runs is the file that was checked, whatever
// another account renames, swaps or rewrites at its name afterwards.
//
//   auto program = platform::HeldProgram::Open(ctx, instance_root, fs::RelPath::MustParse("install/server"),
//                                              {.identity = recorded_id});
//   ... fork ...
//   // in the child, after its other set-up:
//   int err = program->Exec(argv, envp);   // returns only on failure
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"

namespace qb::platform {

// The file at the program's name is not the one the caller recorded.
inline const Error ErrProgramNotPlaced = Error::New("program is not the file that was placed");
// The program could be changed by an account the road does not trust.
inline const Error ErrProgramWritable = Error::New("program is writable by another account");
// The caller recorded nothing to prove the program by.
inline const Error ErrProgramUnproven = Error::New("program has no recorded identity or digest");

// What the caller recorded of the file it placed, or how else it knows the
// file is the one placed; at least one is required, and every one given
// must hold.
struct ProgramProof {
  std::optional<fs::FileID> identity;
  std::optional<crypto::Sha256Digest> sha256;
  // The bytes the digest covers, when recorded with it.
  std::optional<std::uint64_t> size;
  // The file must be owned by root or the service and writable by no one
  // else (no group or other write bit, so no ACL entry granting write
  // either): for a program only the service places. Alone it proves the
  // file, since no other account could have put it there.
  bool writable_only_by_service = false;
  // The directory was opened beneath a root the caller proved by its
  // recorded identity, and that tree records no identity of its own files
  // (a game's install): the program is what the proven root holds at the
  // name, from this one open to the exec.
  bool beneath_proven_root = false;
};

// How a held script's interpreter is handed the script (its $0).
enum class ScriptPath {
  // "/dev/fd/N" of the held file: what runs is the file proven, whatever is
  // at its name by then; $0 leads to no folder of the program's.
  Descriptor,
  // "/dev/fd/<folder>/<name>" through its held folder, for launchers that
  // find their own folder by $0: the name is checked, in the child, to still
  // be the file proven (ESTALE when it is not) and then executed.
  HeldFolder,
};

class HeldProgram {
 public:
  HeldProgram() = default;
  HeldProgram(HeldProgram&& other) noexcept;
  HeldProgram& operator=(HeldProgram&& other) noexcept;
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  ~HeldProgram();

  // Opens path beneath dir (openat2 without links of any kind, never
  // leaving dir), for reading, and proves it: a regular file, matching
  // every part of proof. The descriptor is kept above the standard and the
  // few fixed descriptors a child sets up, close-on-exec for everything but
  // the exec of a script (see Exec).
  // A digest is read from the held descriptor; ctx cancels that read.
  static Result<HeldProgram> Open(const Context& ctx, const fs::Dir& dir, const fs::RelPath& path,
                                  const ProgramProof& proof, ScriptPath script_path = ScriptPath::Descriptor);
  // The same beneath a raw directory descriptor the caller holds; label
  // names the directory in messages and is never looked up.
  static Result<HeldProgram> Open(const Context& ctx, int dirfd, std::string_view label,
                                  const fs::RelPath& path, const ProgramProof& proof);

  // Takes over a descriptor of a program that the process which handed it
  // down opened and proved (the console helper gets the game this way), and
  // for a script the descriptor of its folder (else -1). Refuses anything
  // but a regular file; name is for messages.
  static Result<HeldProgram> Adopt(int fd, int folder_fd, std::string name);
  static Result<HeldProgram> Adopt(int fd, std::string name) { return Adopt(fd, -1, std::move(name)); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the program was opened as, for messages and for argv[0].
  const std::string& name() const { return name_; }
  const fs::FileID& identity() const { return identity_; }
  // Starts with "#!": run by its interpreter, which opens it again by the
  // name the kernel hands it.
  bool script() const { return script_; }
  // A script's folder, held beneath the same directory, with
  // ScriptPath::HeldFolder (else -1).
  int folderFd() const { return folder_fd_; }

  // Replaces the calling process with the held program. Only
  // async-signal-safe calls, for a forked child. Returns the errno when the
  // exec failed (and only then).
  //
  // A binary: execveat(fd, "", argv, envp, AT_EMPTY_PATH), whatever its name
  // leads to now. A script is read again by its interpreter by the path the
  // kernel hands it, which is also its $0: "/dev/fd/N" (the descriptor kept
  // open across the exec), or with ScriptPath::HeldFolder execveat(folder,
  // name) with the folder kept open.
  int Exec(char* const* argv, char* const* envp) const noexcept;

  void Close();

 private:
  static Result<HeldProgram> hold(int fd, int folder_fd, const std::string& name, const fs::FileID& id);
  int fd_ = -1;
  int folder_fd_ = -1;
  std::string name_;
  std::string leaf_;  // the file's name in its folder
  fs::FileID identity_;
  bool script_ = false;
};

// A program of the system's own installation named by an absolute path (the
// account tools in /usr/sbin, the service's own executable): each folder
// from the file system root down opened without following a link, each of
// them and the program owned by root or the service and writable by no one
// else, and the program held from the folder the walk proved. A folder or
// program another account could change gives ErrProgramWritable; a link on
// the way, the path form's own error.
Result<HeldProgram> OpenSystemProgram(const Context& ctx, const std::string& path);

// What a name of the system's installation links to (read beneath its
// folder, proven as OpenSystemProgram proves it): the link's text, as the
// kernel would follow it from that folder; nothing when the name is no
// link. An absent name is the error of its inspection.
Result<std::optional<std::string>> SystemProgramLink(const std::string& path);

}  // namespace qb::platform
