// The player list a game server prints on its console, which the game (and
// whatever its mods print) shapes, read as the manifest's row format. An
// accepted list has a decimal platform id of 1 to 32 digits on every row, no
// id twice, and display names without control characters or line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "gamehost/protocol/playerquery/playerquery.h"

namespace playerquery = qb::gamehost::playerquery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qb::gamehost::adapter::PlayerListQuery query{.Command = "ListPlayers",
                                                           .ResponseFormat = "ORDINAL_NAME_ID_LINES_V1",
                                                           .PlatformIDFormat = "DECIMAL_1_32",
                                                           .EmptyResponse = "No Players Connected"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto players = playerquery::ParseRows(query, text);
  if (!players) return 0;
  std::set<std::string> ids;
  for (const playerquery::Player& p : *players) {
    if (p.PlatformID.empty() || p.PlatformID.size() > 32 || !ids.insert(p.PlatformID).second) std::abort();
    for (char c : p.PlatformID) {
      if (c < '0' || c > '9') std::abort();
    }
    for (unsigned char c : p.DisplayName) {
      if (c == '\n' || c == '\r' || c < 0x20) std::abort();
    }
  }
  return 0;
}
