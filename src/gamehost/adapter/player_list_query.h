// The player list part of a game's adapter manifest (the "list_query" of a
// player profile): the remote console command that lists the players and the
// form of its answer. Only what the player list query reads; loading and
// checking manifests is the adapter layer's concern.
#pragma once

#include <string>

namespace qb::gamehost::adapter {

struct PlayerListQuery {
  std::string Command;           // "command"
  std::string ResponseFormat;    // "response_format"
  std::string PlatformIDFormat;  // "platform_id_format"
  std::string EmptyResponse;     // "empty_response": the whole answer when nobody plays
};

}  // namespace qb::gamehost::adapter
