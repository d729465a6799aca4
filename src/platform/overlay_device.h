// The name of the overlay network's tunnel device: the data plane makes it,
// and the game firewall admits the ports a game opens to its room only on it.
// A device that cannot take the first name gets a numbered one
// ("QuillBrook-2", ...).
#pragma once

#include <string_view>

namespace qb::platform {

inline constexpr std::string_view kOverlayDeviceName = "QuillBrook";
inline constexpr std::string_view kOverlayFallbackDeviceName = "QuillBrook-2";

}  // namespace qb::platform
