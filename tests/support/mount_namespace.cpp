#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb::test {

std::string EnterNewMountNamespace() {
  if (::geteuid() != 0) return "needs root for a mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // The copy's mounts are shared with the host's where the host's were
  // (systemd makes / shared): made private, a mount here stays here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making the mount namespace private: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace qb::test
