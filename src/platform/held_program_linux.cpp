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
      name_(std::move(other.name_)),
      identity_(other.identity_),
      script_(other.script_) {}

HeldProgram& HeldProgram::operator=(HeldProgram&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    identity_ = other.identity_;
    script_ = other.script_;
  }
  return *this;
}

HeldProgram::~HeldProgram() { Close(); }

void HeldProgram::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<HeldProgram> HeldProgram::Open(const Context& ctx, int dirfd, std::string_view label,
                                      const fs::RelPath& path, const ProgramProof& proof) {
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(SysError("hold program folder", label, errno));
  return Open(ctx, fs::Dir::FromFd(copy, std::string(label)), path, proof);
}

Result<HeldProgram> HeldProgram::Open(const Context& ctx, const fs::Dir& dir, const fs::RelPath& path,
                                      const ProgramProof& proof) {
  const std::string name = dir.name() + "/" + path.str();
  if (!proof.identity && !proof.sha256 && !proof.writable_only_by_service && !proof.beneath_proven_root) {
    return Fail(Errorf("%w: %s", ErrProgramUnproven, name));
  }
  // Read access, not O_PATH: an interpreter reopens a script through the
  // descriptor, and the digest is read from it.
  fs::File file = QB_TRY(dir.OpenFile(path, fs::Access::Read));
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
  return hold(file.fd(), name, id);
}

Result<HeldProgram> HeldProgram::Adopt(int fd, std::string name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("inspect program", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("program %s: %w", name, fs::ErrNotRegular));
  auto held = hold(fd, name, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  if (held) ::close(fd);
  return held;
}

Result<HeldProgram> HeldProgram::hold(int fd, const std::string& name, const fs::FileID& id) {
  char head[2] = {};
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) return Fail(SysError("read program", name, errno));
  HeldProgram program;
  program.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestProgramFd);
  if (program.fd_ < 0) return Fail(SysError("hold program", name, errno));
  program.name_ = name;
  program.identity_ = id;
  program.script_ = got == 2 && head[0] == '#' && head[1] == '!';
  return program;
}

int HeldProgram::Exec(char* const* argv, char* const* envp) const noexcept {
  if (fd_ < 0) return EBADF;
  // The kernel hands a script's interpreter /proc/self/fd/N to read it by:
  // that descriptor has to outlive the exec. A binary needs no descriptor
  // of its own afterwards, so it keeps close-on-exec.
  if (script_ && ::fcntl(fd_, F_SETFD, 0) != 0) return errno;
  ::syscall(SYS_execveat, fd_, "", argv, envp, AT_EMPTY_PATH);
  return errno;
}

}  // namespace qb::platform
