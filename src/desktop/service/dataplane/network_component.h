// The check the network driver runs before it opens the tunnel driver. On
// this platform the tunnel driver is the kernel's TUN device, reached at its
// fixed path /dev/net/tun: nothing the service ships is loaded, so there is
// no digest to pin and no code signature to verify. What can be checked is
// that the path leads directly, without a link, to the kernel's TUN device
// (character device 10:200), that the file opened is the one inspected, and
// that the device offers what the driver relies on (IFF_TUN, IFF_NO_PI).
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace qb::desktop::service {

inline constexpr std::string_view kTunnelComponentDirectory = "/dev/net";
inline constexpr std::string_view kTunnelComponentPath = "/dev/net/tun";
// The kernel's number of the TUN device (misc major 10, minor 200).
inline constexpr unsigned kTunnelComponentMajor = 10;
inline constexpr unsigned kTunnelComponentMinor = 200;

// Nil when the component may be opened; stops at the first failed check
// with that check's message.
Error VerifyNetworkComponent(std::string_view componentDirectory, std::string_view componentPath);

}  // namespace qb::desktop::service
