// Programs of the system's own installation, proven by the folders they lie
// in: root's (or the service's) and writable by no one else, from "/" down
// (a sticky folder of root's only above the program's own).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/fs/lexical.h"
#include "platform/directory_chain.h"
#include "platform/held_program.h"
#include "platform/holders_linux.h"
#include "platform/sys_error.h"

namespace qb::platform {
using detail::mayLieAboveTrusted;
using detail::onlyTheServiceWrites;

namespace {

// The folder of a system program, held from "/" down and proven: every
// folder above it root's (a sticky one of root's let through), its own
// folder one only the service writes; and the program's name in it.
Result<std::pair<fs::Dir, fs::RelPath>> provenFolder(const std::string& path) {
  if (!fs::IsCleanAbsolute(path) || path == "/") {
    return Fail(Errorf("system program %q is not a clean absolute path", path));
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  auto name = fs::RelPath::Parse(path.substr(slash + 1));
  if (!name) return Fail(Errorf("system program %q: %w", path, name.error()));
  DirectoryChain chain = QB_TRY(OpenDirectoryChain(folder, ChainAccess::Readable));
  for (std::size_t i = 0; i < chain.Size(); ++i) {
    struct stat st {};
    if (::fstat(chain.DescriptorAt(i), &st) != 0) return Fail(SysError("inspect folder", chain.PathAt(i), errno));
    // The program's own folder is one only the service writes; above it a
    // sticky folder of root's (a build tree below /tmp) is let through as
    // the data root's check lets it through.
    const bool own_folder = i + 1 == chain.Size();
    if (own_folder ? !onlyTheServiceWrites(st) : !mayLieAboveTrusted(st)) {
      return Fail(Errorf("%w: %s lies in %s (owner %d, mode %04o)", ErrProgramWritable, path, chain.PathAt(i),
                         static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777)));
    }
  }
  fs::Dir dir = QB_TRY(chain.OpenDir());
  return std::pair{std::move(dir), std::move(*name)};
}

}  // namespace

Result<HeldProgram> OpenSystemProgram(const Context& ctx, const std::string& path) {
  auto [dir, name] = QB_TRY(provenFolder(path));
  // The identity is read beneath the folder held; the open that proves the
  // program compares it, so the file checked is the file run.
  struct stat st {};
  if (::fstatat(dir.fd(), name.str().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("inspect program", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("system program %s is a link or not a regular file", path));
  return HeldProgram::Open(ctx, dir, name,
                           {.identity = fs::FileID{static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<std::uint64_t>(st.st_ino)},
                            .writable_only_by_service = true});
}

Result<std::optional<std::string>> SystemProgramLink(const std::string& path) {
  auto [dir, name] = QB_TRY(provenFolder(path));
  struct stat st {};
  if (::fstatat(dir.fd(), name.str().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("inspect program", path, errno));
  }
  if (!S_ISLNK(st.st_mode)) return std::optional<std::string>();
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir.fd(), name.str().c_str(), target.data(), target.size());
  if (n < 0) return Fail(SysError("read link", path, errno));
  if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return Fail(Errorf("system program link %s is too long", path));
  target.resize(static_cast<std::size_t>(n));
  return std::optional<std::string>(std::move(target));
}

}  // namespace qb::platform
