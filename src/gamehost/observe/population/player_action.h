// The parts of a player action (kick, ban, whitelist) and of the player list
// query that do not depend on the execution layer: which RCON port and
// credential field the adapter's player profile names, the check of the
// platform player ID, the command text, the one RCON exchange, and the stable
// failure every refusal turns into so that its code reaches the control
// server.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include <vector>

#include "gamehost/adapter/player_list_query.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/protocol/playerquery/playerquery.h"

namespace qb::gamehost::population {

inline const Error ErrPlayerActionUnavailable = Error::New("player action profile is unavailable");
inline const Error ErrPlayerActionNotRunning = Error::New("instance process is not running");
inline const Error ErrRCONPortUnavailable = Error::New("restricted admin port lease is unavailable");
inline const Error ErrRCONCredentialMissing = Error::New("restricted admin credential is not active");
inline const Error ErrPlayerIDInvalid = Error::New("platform player id is invalid");

// Category numbers shared with the control server.
inline constexpr ErrorCategory ErrorValidation = 1;
inline constexpr ErrorCategory ErrorConflict = 3;
inline constexpr ErrorCategory ErrorUnavailable = 5;

// "^[0-9]{1,32}$"
bool validPlayerID(std::string_view id);

// The template with every "{player_id}" replaced by the ID.
std::string playerActionCommandText(std::string_view command_template, std::string_view player_id);

// The listen port of the first TCP lease with the purpose; 0 when there is
// none (a zero port counts as none).
int playerAdminPort(const DesiredInstance& instance, std::string_view port_purpose);

// Nothing when the actual snapshot has the instance in ActualRunning, else
// ErrPlayerActionNotRunning.
Error requirePlayerActionRunning(const ActualSnapshot& actual, std::string_view instance_id);

// The stable failure of a refused player action; the first matching rule of
// the refusal table decides.
Failure playerActionFailure(const Error& cause);

// Sends the action's command to 127.0.0.1:port; the reply text is not used.
// The password is wiped whatever the outcome.
Error sendPlayerAction(const Context& ctx, const RCONDialer& dial, int port, std::span<std::uint8_t> password,
                       std::string_view command_template, std::string_view player_id, const Clock& clock);

// The players of a first-page player list query: "ListPlayers" over RCON at
// 127.0.0.1:port, read to its barrier and parsed by the list query's rules.
// The password is wiped whatever the outcome.
Result<std::vector<playerquery::Player>> queryPlayerList(const Context& ctx, const RCONDialer& dial, int port,
                                                         std::span<std::uint8_t> password,
                                                         const adapter::PlayerListQuery& query,
                                                         const Clock& clock);

// The ARK player count: "ListPlayers" read with the ARK list reader and
// counted by parseARKPopulation. The password is wiped whatever the outcome.
Result<int> queryARKPopulation(const Context& ctx, const RCONDialer& dial, int port,
                               std::span<std::uint8_t> password, const Clock& clock);

}  // namespace qb::gamehost::population
