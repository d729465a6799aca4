/*
 * Turns the kernel's mount table text into entries and answers questions about them. ReadMountInfo
 * fetches the text, ParseMountInfo splits it into entries, and MountHolding picks the one that
 * holds a path on a given device. The two remaining checks are independent of the table: one
 * judges a file system type by name, the other asks sysfs about a device number. Nothing is
 * cached, so each read reflects the table at that moment.
 */
#include "platform/mount_table.h"


#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sys_error.h"

namespace qb::platform {

namespace {

// mountinfo writes space, tab, line feed and backslash as octal escapes.
std::string unescapeMountField(std::string_view field) {
  // Decodes in a single pass: "\040" gives 0*64 + 4*8 + 0 = 32, a space. Decoded output is not
  // scanned again, so "\134040" yields the literal text "\040". A backslash without three octal
  // digits after it is copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 4 <= field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        // Skips the three digits; the loop's own increment steps past the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// A file that is missing or unreadable counts as false, just like a value other than "1".
bool readFlag(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string value;
  return static_cast<bool>(in >> value) && value == "1";
}

// Requires one to ten digits on each side of the first colon. "8:17" passes; "8:" and "8:17:1" do
// not, the latter because its second part still contains a colon.
bool deviceNumbers(std::string_view device) {
  const std::size_t colon = device.find(':');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return colon != std::string_view::npos && digits(device.substr(0, colon)) && digits(device.substr(colon + 1));
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // Fields: mount ID, parent ID, major:minor, root, mount point, options,
    // optional fields up to "-", then the file system type and its source.
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options;
    // Splitting at whitespace works only because blanks inside names are still escaped here, so
    // unescaping has to wait until the fields are separated.
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    std::string word, type, source;
    bool separated = false;
    // The number of optional fields varies, so they are skipped up to the "-" instead of being
    // counted.
    while (fields >> word) {
      if (word == "-") {
        separated = true;
        break;
      }
    }
    if (!separated || !(fields >> type >> source)) continue;
    std::string super;
    // A missing last field leaves super empty and does not reject the line.
    fields >> super;
    // A device is "major:minor" and a mount point is absolute; a line that
    // says otherwise is not the kernel's and is skipped like a short one.
    if (!deviceNumbers(device) || point.empty() || point.front() != '/') continue;
    out.push_back(MountEntry{.Device = device,
                             .Root = unescapeMountField(root),
                             .MountPoint = unescapeMountField(point),
                             .Options = options,
                             .FileSystem = type,
                             .Source = unescapeMountField(source),
                             .SuperOptions = super});
  }
  return out;
}

Result<std::string> ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return Fail(SysError("open /proc/self/mountinfo", errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<MountEntry> MountHolding(const std::vector<MountEntry>& mounts, std::string_view path,
                                       std::string_view device) {
  std::optional<MountEntry> best;
  for (const MountEntry& mount : mounts) {
    if (mount.Device != device) continue;
    const std::string& point = mount.MountPoint;
    // The slash test keeps "/srv/games" from claiming "/srv/games2". The root is handled apart
    // because its own text already ends in the slash. Paths are compared as text, so the caller
    // must pass an absolute path without links or "..".
    const bool inside = point == "/" || path == point || (path.starts_with(point) && path.size() > point.size() &&
                                                          path[point.size()] == '/');
    if (!inside || (best && point.size() <= best->MountPoint.size())) continue;
    best = mount;
  }
  return best;
}

bool OwnerKeepingFileSystem(std::string_view type) {
  static constexpr std::string_view kRefused[] = {"vfat", "msdos", "exfat", "ntfs3", "fuseblk", "nfs", "nfs4",
                                                  "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "sshfs"};
  // Types reported as "fuse.something" are caught by prefix; "fuseblk" has no dot and so needs its
  // place in the list. A type that is not listed is accepted.
  if (type.empty() || type.starts_with("fuse.")) return false;
  return std::find(std::begin(kRefused), std::end(kRefused), type) == std::end(kRefused);
}

bool BlockDeviceRemovable(std::string_view device) {
  std::error_code ec;
  // The sysfs entry is a symbolic link. It must be resolved first, because the parent_path step
  // below reaches the disk only from the real device directory, where a partition lies inside its
  // disk.
  const std::filesystem::path node = std::filesystem::canonical("/sys/dev/block/" + std::string(device), ec);
  if (ec) return false;
  // A partition carries no flag of its own: the disk that holds it does.
  if (std::filesystem::exists(node / "partition", ec)) return readFlag(node.parent_path() / "removable");
  return readFlag(node / "removable");
}

}  // namespace qb::platform
