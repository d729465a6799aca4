/*
 * Decides whether a path names the kernel's TUN device in two stages: first from the path's text
 * and an lstat, with nothing opened, then from the descriptor that open returned. The inode seen
 * in the first stage must be the one held in the second, so a file swapped between the two calls
 * is noticed. The descriptor serves the check alone and is closed before the result is returned.
 */
#include "desktop/service/dataplane/network_component.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys_error.h"

namespace qb::desktop::service {
namespace {

Result<std::filesystem::path> absolutePath(std::string_view path) {
  std::error_code ec;
  auto out = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Error::New(ec.message()));
  return out;
}

// A path without its trailing separators ("/dev/net/" is "/dev/net").
std::string withoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Neither "." nor ".." anywhere: the path names its file directly.
bool direct(const std::filesystem::path& path) {
  // Iterating a path yields its parts one by one: "/dev/net/../net/tun" gives "/", "dev", "net"
  // and then "..", where it is refused.
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// Takes st_rdev, the device a node stands for, not st_dev, the filesystem that holds the node.
bool kernelTunDevice(dev_t device) {
  return major(device) == kTunnelComponentMajor && minor(device) == kTunnelComponentMinor;
}

}  // namespace

Error VerifyNetworkComponent(std::string_view componentDirectory, std::string_view componentPath) {
  if (componentDirectory.empty() || componentPath.empty()) {
    return Error::New("network component verification inputs are required");
  }
  // absolute() puts the working directory in front of a relative path and resolves no links; a
  // canonical path would hide the very link that lstat has to see.
  auto directory = absolutePath(componentDirectory);
  if (!directory) return Wrap(directory.error(), "resolve network component directory: %w");
  auto path = absolutePath(componentPath);
  if (!path) return Wrap(path.error(), "resolve network component path: %w");
  // Both sides are compared as text: the parent of "/dev/net/tun" is "/dev/net", which matches
  // "/dev/net/" once trimmed but not "/dev". A path that ends in a separator has no filename and
  // is refused too.
  if (!direct(*directory) || !direct(*path) || !path->has_filename() ||
      path->parent_path().string() != withoutTrailingSlash(directory->string())) {
    return Error::New("network component must be opened directly from its fixed directory");
  }
  const std::string file = path->string();
  struct stat inspected {};
  if (lstat(file.c_str(), &inspected) != 0) {
    return Wrap(platform::SysError("lstat", file, errno), "inspect network component: %w");
  }
  // Only a character device is opened at all: a link, a FIFO (whose open
  // would wait for a writer) or a planted regular file is refused first.
  if (!S_ISCHR(inspected.st_mode)) return Error::New("network component must be a character device, not a link");
  if (!kernelTunDevice(inspected.st_rdev)) return Error::New("network component is not the kernel's tunnel device");
  // O_NOFOLLOW makes the open fail if the last part has become a link since the lstat, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Wrap(platform::SysError("open", file, errno), "open network component: %w");
  // From here failures are collected instead of returned, so that close is reached on every path.
  // The chain below adds at most one, and close may add a second.
  std::vector<Error> failures;
  struct stat opened {};
  // TUNGETFEATURES works on a descriptor not yet attached to an interface, so the query creates
  // none.
  unsigned int features = 0;
  if (fstat(fd, &opened) != 0) {
    failures.push_back(Wrap(platform::SysError("fstat", file, errno), "inspect network component: %w"));
  } else if (opened.st_dev != inspected.st_dev || opened.st_ino != inspected.st_ino ||
             opened.st_rdev != inspected.st_rdev) {
    failures.push_back(Error::New("network component is not the kernel's tunnel device"));
  } else if (ioctl(fd, TUNGETFEATURES, &features) != 0) {
    failures.push_back(Wrap(platform::SysError("TUNGETFEATURES", file, errno), "query network component: %w"));
  } else if ((features & IFF_TUN) == 0 || (features & IFF_NO_PI) == 0) {
    failures.push_back(Error::New("network component does not offer IFF_TUN with IFF_NO_PI"));
  }
  if (close(fd) != 0) failures.push_back(platform::SysError("close", file, errno));
  return Join(failures);
}

}  // namespace qb::desktop::service
