#include "gamehost/nodestate/hostplatform/platform_info.h"

#include <sys/utsname.h>

#include <cctype>
#include <string_view>

#include "base/fs/fs.h"

namespace qb::gamehost::hostplatform {
namespace {

// The value of KEY=value in an os-release text, unquoted.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// Ubuntu, Debian and the distributions built on either share the packages,
// the C library and the tools a Linux game server and SteamCMD need, and the
// platform facts have one family for all of them: "UBUNTU", the name signed
// adapters and releases give it. Which releases an adapter supports is its
// own platform entry's concern.
bool debianFamily(std::string_view id, std::string_view id_like) {
  if (id == "ubuntu" || id == "debian") return true;
  while (!id_like.empty()) {
    size_t space = id_like.find(' ');
    std::string_view word = id_like.substr(0, space);
    if (word == "ubuntu" || word == "debian") return true;
    id_like = space == std::string_view::npos ? std::string_view() : id_like.substr(space + 1);
  }
  return false;
}

// The leading "a.b.c" of a kernel release such as "6.8.0-45-generic".
std::string numericPrefix(std::string_view release) {
  size_t n = 0;
  while (n < release.size() && (std::isdigit(static_cast<unsigned char>(release[n])) || release[n] == '.')) ++n;
  std::string out(release.substr(0, n));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

Info InfoFromOSRelease(const std::string& os_release, const std::string& machine, const std::string& kernel_release) {
  Info info;
  info.OSFamily = debianFamily(osReleaseValue(os_release, "ID"), osReleaseValue(os_release, "ID_LIKE"))
                      ? std::string(kOSFamilyUbuntu)
                      : "UNKNOWN";
  info.OSRelease = osReleaseValue(os_release, "VERSION_ID");
  if (info.OSRelease.empty()) info.OSRelease = numericPrefix(kernel_release);
  if (machine == "x86_64" || machine == "amd64") {
    info.Architecture = "AMD64";
  } else {
    for (char c : machine) info.Architecture.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return info;
}

Info Current() {
  std::string os_release;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = fs::ReadFile(path, 64 * 1024)) {
      os_release = std::move(*text);
      break;
    }
  }
  struct utsname names {};
  std::string machine, release;
  if (::uname(&names) == 0) {
    machine = names.machine;
    release = names.release;
  }
  return InfoFromOSRelease(os_release, machine, release);
}

std::optional<std::string> PlatformIDFor(std::string_view os_family, std::string_view architecture) {
  if (architecture != "AMD64") return std::nullopt;
  if (os_family == kOSFamilyWindowsDesktop) return std::string(kPlatformWindowsAMD64);
  if (os_family == kOSFamilyWindowsServer) return std::string(kPlatformWindowsServerAMD64);
  if (os_family == kOSFamilyUbuntu) return std::string(kPlatformUbuntuAMD64);
  return std::nullopt;
}

std::optional<std::string> PlatformIDFor(const Info& info) { return PlatformIDFor(info.OSFamily, info.Architecture); }

}  // namespace qb::gamehost::hostplatform
