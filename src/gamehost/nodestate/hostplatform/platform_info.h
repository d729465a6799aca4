// The host's operating-system facts, and the platform identifier they map to,
// which signed releases and tool packages name ("ubuntu-amd64").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::gamehost::hostplatform {

// The operating-system families of the platform facts, as signed adapters
// and releases name them. This host is always UBUNTU or UNKNOWN; the Windows
// families are read in the manifests and releases that declare them, which
// are compared here and never rewritten.
inline constexpr std::string_view kOSFamilyUbuntu = "UBUNTU";
inline constexpr std::string_view kOSFamilyWindowsDesktop = "WINDOWS_DESKTOP";
inline constexpr std::string_view kOSFamilyWindowsServer = "WINDOWS_SERVER";

// The platform identifiers PlatformIDFor maps the families to, and signed
// releases and tool packages carry.
inline constexpr std::string_view kPlatformUbuntuAMD64 = "ubuntu-amd64";
inline constexpr std::string_view kPlatformWindowsAMD64 = "windows-amd64";
inline constexpr std::string_view kPlatformWindowsServerAMD64 = "windows-server-amd64";

// The target systems of a Steam source and of a game release's upstream
// identity, as the signed records name them.
inline constexpr std::string_view kTargetOSLinux = "linux";
inline constexpr std::string_view kTargetOSWindows = "windows";

struct Info {
  std::string OSFamily;      // "UBUNTU", "WINDOWS_DESKTOP", "WINDOWS_SERVER" or "UNKNOWN"
  std::string OSRelease;     // the distribution's version ("24.04"), else the kernel's ("6.8.0")
  std::string Architecture;  // "AMD64" on x86-64
  friend bool operator==(const Info&, const Info&) = default;
};

// The facts of the running host, read from os-release and uname.
Info Current();

// The facts as found in an os-release text and a uname machine name and
// kernel release.
Info InfoFromOSRelease(const std::string& os_release, const std::string& machine, const std::string& kernel_release);

// The platform identifier of the facts, compared byte for byte with a
// release's; none for an unknown family or architecture. The one mapping:
// deployments, tool packages and SteamCMD payloads all ask here.
std::optional<std::string> PlatformIDFor(std::string_view os_family, std::string_view architecture);
std::optional<std::string> PlatformIDFor(const Info& info);

}  // namespace qb::gamehost::hostplatform
