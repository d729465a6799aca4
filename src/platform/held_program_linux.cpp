// Programs run from the descriptor they were proven by.
#include "platform/held_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/crypto/file_digest.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

// Descriptors below this are the standard three and the few a child places
// at fixed numbers before its exec (dup2 onto 3 and so on): the program's
// own descriptor is kept out of their way.
constexpr int kLowestProgramFd = 10;

}  // namespace

HeldProgram::HeldProgram(HeldProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      name_(std::move(other.name_)),
      leaf_(std::move(other.leaf_)),
      identity_(other.identity_),
      script_(other.script_) {}

HeldProgram& HeldProgram::operator=(HeldProgram&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    name_ = std::move(other.name_);
    leaf_ = std::move(other.leaf_);
    identity_ = other.identity_;
    script_ = other.script_;
  }
  return *this;
}

HeldProgram::~HeldProgram() { Close(); }

void HeldProgram::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  fd_ = -1;
  folder_fd_ = -1;
}

Result<HeldProgram> HeldProgram::Open(const Context& ctx, int dirfd, std::string_view label,
                                      const fs::RelPath& path, const ProgramProof& proof) {
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(SysError("hold program folder", label, errno));
  return Open(ctx, fs::Dir::FromFd(copy, std::string(label)), path, proof);
}

Result<HeldProgram> HeldProgram::Open(const Context& ctx, const fs::Dir& dir, const fs::RelPath& path,
                                      const ProgramProof& proof, ScriptPath script_path) {
  const std::string name = dir.name() + "/" + path.str();
  if (!proof.identity && !proof.sha256 && !proof.writable_only_by_service && !proof.beneath_proven_root) {
    return Fail(Errorf("%w: %s", ErrProgramUnproven, name));
  }
  // The file is opened beneath its folder, held from dir: a script is run
  // by its name in that folder.
  const auto segments = path.Segments();
  const std::string leaf(path.Base());
  fs::Dir folder;
  if (segments.size() > 1) {
    std::string parent;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      if (i > 0) parent += '/';
      parent += segments[i];
    }
    folder = QB_TRY(dir.OpenDir(QB_TRY(fs::RelPath::Parse(parent))));
  } else {
    folder = QB_TRY(dir.Clone());
  }
  // Read access, not O_PATH: the digest is read from it.
  fs::File file = QB_TRY(folder.OpenFile(fs::RelPath::MustParse(leaf), fs::Access::Read));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Fail(SysError("inspect program", name, errno));
  const fs::FileID id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (proof.identity && *proof.identity != id) {
    return Fail(Errorf("%w: %s is another file than the one recorded", ErrProgramNotPlaced, name));
  }
  if (proof.writable_only_by_service) {
    const bool trusted_owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!trusted_owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(Errorf("%w: %s (owner %d, mode %04o)", ErrProgramWritable, name, static_cast<int>(st.st_uid),
                         static_cast<unsigned>(st.st_mode & 07777)));
    }
  }
  if (proof.sha256) {
    crypto::FileDigestOptions options;
    if (proof.size) options.max = *proof.size;
    auto digest = crypto::Sha256File(ctx, file, options);
    if (!digest) {
      if (Is(digest.error(), fs::ErrTooLarge)) {
        return Fail(Errorf("%w: %s is larger than recorded", ErrProgramNotPlaced, name));
      }
      return Fail(Errorf("read program %s: %w", name, digest.error()));
    }
    if ((proof.size && digest->size != *proof.size) || digest->sha256 != *proof.sha256) {
      return Fail(Errorf("%w: %s does not hold the recorded content", ErrProgramNotPlaced, name));
    }
  }
  return hold(file.fd(), script_path == ScriptPath::HeldFolder ? folder.fd() : -1, name, id);
}

Result<HeldProgram> HeldProgram::Adopt(int fd, int folder_fd, std::string name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("inspect program", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("program %s: %w", name, fs::ErrNotRegular));
  auto held = hold(fd, folder_fd, name, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  if (held) {
    ::close(fd);
    if (folder_fd >= 0) ::close(folder_fd);
  }
  return held;
}

Result<HeldProgram> HeldProgram::hold(int fd, int folder_fd, const std::string& name, const fs::FileID& id) {
  char head[2] = {};
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) return Fail(SysError("read program", name, errno));
  HeldProgram program;
  program.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestProgramFd);
  if (program.fd_ < 0) return Fail(SysError("hold program", name, errno));
  program.name_ = name;
  const std::size_t slash = name.rfind('/');
  program.leaf_ = slash == std::string::npos ? name : name.substr(slash + 1);
  program.identity_ = id;
  program.script_ = got == 2 && head[0] == '#' && head[1] == '!';
  if (program.script_ && folder_fd >= 0) {
    program.folder_fd_ = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, kLowestProgramFd);
    if (program.folder_fd_ < 0) return Fail(SysError("hold program folder", name, errno));
  }
  return program;
}

int HeldProgram::Exec(char* const* argv, char* const* envp) const noexcept {
  if (fd_ < 0) return EBADF;
  if (script_ && folder_fd_ >= 0) {
    // The interpreter opens "/dev/fd/<folder>/<name>": the folder stays open
    // across the exec, and the name must still be the file proven.
    struct stat st {};
    if (::fstatat(folder_fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (static_cast<std::uint64_t>(st.st_dev) != identity_.dev ||
        static_cast<std::uint64_t>(st.st_ino) != identity_.ino) {
      return ESTALE;
    }
    if (::fcntl(folder_fd_, F_SETFD, 0) != 0) return errno;
    ::syscall(SYS_execveat, folder_fd_, leaf_.c_str(), argv, envp, AT_SYMLINK_NOFOLLOW);
    return errno;
  }
  // A script without its folder is read by its interpreter through
  // /dev/fd/N: that descriptor has to outlive the exec. A binary needs no
  // descriptor of its own afterwards, so it keeps close-on-exec.
  if (script_ && ::fcntl(fd_, F_SETFD, 0) != 0) return errno;
  ::syscall(SYS_execveat, fd_, "", argv, envp, AT_EMPTY_PATH);
  return errno;
}

}  // namespace qb::platform
