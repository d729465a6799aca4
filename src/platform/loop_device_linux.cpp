#include "platform/holders_linux.h"
#include "platform/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "platform/handle_path.h"
#include "platform/mount_table.h"
#include "platform/sys_error.h"

namespace qb::platform {

namespace {

namespace stdfs = std::filesystem;

// An open descriptor, closed when it goes.
using detail::fdHolder;

std::string readLine(const stdfs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// One bound loop device: its node and the devices ("major:minor") of it and
// of its partitions.
struct boundLoop {
  std::string name;  // "loop3"
  std::string node;  // "/dev/loop3"
  std::vector<std::string> devices;
  stdfs::path sysfs;
};

// The loop devices the kernel has bound to a backing file: sysfs shows a
// "loop" folder only for those.
std::vector<boundLoop> boundLoops() {
  std::vector<boundLoop> out;
  std::error_code ec;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("loop") || !stdfs::exists(entry.path() / "loop", ec)) continue;
    boundLoop loop{.name = name, .node = "/dev/" + name, .devices = {readLine(entry.path() / "dev")},
                   .sysfs = entry.path()};
    for (const stdfs::directory_entry& part : stdfs::directory_iterator(entry.path(), ec)) {
      if (part.path().filename().string().starts_with(name) && stdfs::exists(part.path() / "dev", ec)) {
        loop.devices.push_back(readLine(part.path() / "dev"));
      }
    }
    out.push_back(std::move(loop));
  }
  return out;
}

// Whether the device is bound to the file (dev, ino); ENXIO: it is bound to
// nothing (it was detached meanwhile).
Result<bool> backedBy(int fd, const std::string& node, const struct stat& image) {
  struct loop_info64 info{};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
    if (errno == ENXIO) return false;
    return Fail(SysError("read loop device status", node, errno));
  }
  return info.lo_device == static_cast<std::uint64_t>(image.st_dev) &&
         info.lo_inode == static_cast<std::uint64_t>(image.st_ino);
}

// Why the device cannot be detached now, or nothing: mounted (itself or a
// partition) or held by another block device.
Error inUse(const boundLoop& loop, const std::vector<MountEntry>& mounts) {
  for (const MountEntry& mount : mounts) {
    for (const std::string& device : loop.devices) {
      if (mount.Device == device) {
        return Errorf("loop device %s of the image is mounted at %s", loop.node, mount.MountPoint);
      }
    }
  }
  std::error_code ec;
  if (stdfs::directory_iterator holders(loop.sysfs / "holders", ec); !ec && holders != stdfs::directory_iterator()) {
    return Errorf("loop device %s of the image is held by another device", loop.node);
  }
  return {};
}

}  // namespace

Result<bool> IsMountRoot(const std::string& path) { return IsMountRootAt(AT_FDCWD, path, path); }

Result<bool> IsMountRootAt(int dirfd, const std::string& name, const std::string& path) {
  struct statx stx{};
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    if (errno == ENOENT) return Fail(Errorf("%w: %s", fs::ErrNotFound, path));
    return Fail(SysError("look at", path, errno));
  }
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return Fail(Errorf("the kernel does not tell whether %s is a mount root", path));
  }
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Error DetachLoopImage(const Context& ctx, const std::string& image) {
  return DetachLoopImageAt(ctx, AT_FDCWD, image, image);
}

Error DetachLoopImageAt(const Context& ctx, int dirfd, const std::string& name, const std::string& image) {
  struct stat file{};
  if (::fstatat(dirfd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Errorf("%w: %s", fs::ErrNotFound, image);
    return SysError("look at", image, errno);
  }
  if (!S_ISREG(file.st_mode)) return Errorf("%w: %s", fs::ErrNotRegular, image);

  // Every device of the image is found and checked before the first is
  // touched, so that an image still in use keeps all its devices.
  struct attached {
    boundLoop loop;
    std::unique_ptr<fdHolder> fd;
  };
  std::vector<attached> found;
  std::vector<MountEntry> mounts;
  bool mountsRead = false;
  // The image's name where it is now, for a device known only by the name
  // of its backing file: reached from the held directory, not by the label.
  std::string canonical;
  if (dirfd == AT_FDCWD) {
    std::error_code ec;
    canonical = stdfs::canonical(image, ec).string();
  } else if (auto folder = HandlePath(dirfd); folder) {
    canonical = *folder == "/" ? "/" + name : *folder + "/" + name;
  }
  for (boundLoop& loop : boundLoops()) {
    auto fd = std::make_unique<fdHolder>();
    fd->fd = ::open(loop.node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0) {
      if (errno == ENOENT || errno == ENXIO) continue;  // no node here, or gone meanwhile
      // A device this process may not open (a sandbox that allows no block
      // devices) is told apart by the name of its backing file alone: the
      // devices of other files are none of this image's business.
      if ((errno == EACCES || errno == EPERM) && !canonical.empty()) {
        const int denied = errno;
        std::string backing = readLine(loop.sysfs / "loop" / "backing_file");
        if (backing.ends_with(" (deleted)")) backing.resize(backing.size() - std::string_view(" (deleted)").size());
        if (backing != canonical) continue;
        return SysError("open loop device of the image", loop.node, denied);
      }
      return SysError("open loop device", loop.node, errno);
    }
    if (!QB_TRY(backedBy(fd->fd, loop.node, file))) continue;
    if (!mountsRead) {
      mounts = ParseMountInfo(QB_TRY(ReadMountInfo()));
      mountsRead = true;
    }
    QB_CHECK(inUse(loop, mounts));
    found.push_back({std::move(loop), std::move(fd)});
  }
  for (attached& a : found) {
    QB_CHECK(ctx.Err());
    if (::ioctl(a.fd->fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
      if (errno == EBUSY) return Errorf("loop device %s of the image is in use", a.loop.node);
      return SysError("detach loop device", a.loop.node, errno);
    }
    ::close(a.fd->fd);
    a.fd->fd = -1;
    // The kernel detaches once the last opener has gone; another reader of
    // the device (udev probing it) may hold it for a moment.
    for (int attempt = 0;; ++attempt) {
      fdHolder again{::open(a.loop.node.c_str(), O_RDONLY | O_CLOEXEC)};
      if (again.fd < 0) {
        if (errno == ENXIO || errno == ENOENT) break;
        return SysError("open loop device", a.loop.node, errno);
      }
      if (!QB_TRY(backedBy(again.fd, a.loop.node, file))) break;
      if (attempt >= 40 || ctx.Err()) return Errorf("loop device %s of the image is still open elsewhere", a.loop.node);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return {};
}

}  // namespace qb::platform
