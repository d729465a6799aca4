/*
 * Prepares and runs RCON exchanges with a game server on loopback, and maps errors to stable
 * failure codes. An action is checked by validPlayerID, playerAdminPort and
 * requirePlayerActionRunning, separate steps that the sending function does not repeat. The three
 * exchange functions differ in command and response reader; they share executeRCON and wipe the
 * password afterwards. playerActionFailure turns an error from such a step into a code, a category
 * and a retry flag.
 */
#include "gamehost/observe/population/player_action.h"

#include <re2/re2.h>

#include "base/crypto/secret.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/population/population_query.h"

namespace qb::gamehost::population {

namespace {

// Compiled once, on first use, and shared by later calls.
const RE2& playerIDPattern() {
  static const RE2 pattern("^[0-9]{1,32}$");
  return pattern;
}

constexpr std::string_view kPlaceholder = "{player_id}";

Failure actionFailure(std::string code, ErrorCategory category, bool retryable) {
  Failure f;
  f.Code = std::move(code);
  f.Category = category;
  f.Retryable = retryable;
  return f;
}

// The RCON client wraps every failure of a session's connection in its stage
// error; the socket sentinels cover what reaches us unwrapped.
bool isNetworkError(const Error& err) {
  return As<RCONStageError>(err) != nullptr || Is(err, ErrIOTimeout) || Is(err, ErrConnClosed) ||
         Is(err, ErrEOF) || Is(err, ErrUnexpectedEOF) || Is(err, ErrShortWrite);
}

}  // namespace

// The command builder inserts the ID as given, so this check has to come before it. Allowing
// digits only keeps spaces, quotes and line breaks out of the command.
bool validPlayerID(std::string_view id) { return RE2::FullMatch(id, playerIDPattern()); }

std::string playerActionCommandText(std::string_view command_template, std::string_view player_id) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t found = command_template.find(kPlaceholder, at);
    if (found == std::string_view::npos) break;
    out.append(command_template.substr(at, found - at));
    out.append(player_id);
    // The search goes on behind the placeholder in the template, so inserted text is never scanned
    // again. A template without a placeholder comes back unchanged.
    at = found + kPlaceholder.size();
  }
  out.append(command_template.substr(at));
  return out;
}

int playerAdminPort(const DesiredInstance& instance, std::string_view port_purpose) {
  for (const DesiredControlPortLease& lease : instance.PortLeases) {
    // The first match decides even if its port is 0; a later lease of the same purpose is not
    // tried.
    if (lease.PurposeKey == port_purpose && lease.Protocol == "TCP") return lease.ListenPort;
  }
  return 0;
}

Error requirePlayerActionRunning(const ActualSnapshot& actual, std::string_view instance_id) {
  for (const ActualInstance& instance : actual.Instances) {
    if (instance.InstanceID == instance_id) {
      return instance.State == ActualRunning ? Error() : ErrPlayerActionNotRunning;
    }
  }
  // An instance missing from the snapshot is refused just like a stopped one.
  return ErrPlayerActionNotRunning;
}

Failure playerActionFailure(const Error& cause) {
  if (Is(cause, ErrPlayerActionUnavailable)) return actionFailure("PLAYER_ACTION_UNAVAILABLE", ErrorUnavailable, false);
  if (Is(cause, ErrPlayerActionNotRunning)) return actionFailure("INSTANCE_NOT_RUNNING", ErrorConflict, false);
  if (Is(cause, ErrRCONPortUnavailable)) return actionFailure("RCON_PORT_UNAVAILABLE", ErrorUnavailable, false);
  if (Is(cause, ErrRCONCredentialMissing)) return actionFailure("RCON_CREDENTIAL_UNAVAILABLE", ErrorUnavailable, false);
  if (Is(cause, ErrPlayerIDInvalid)) return actionFailure("PLAYER_ID_INVALID", ErrorValidation, false);
  // Must stay ahead of the network rule: an authentication error can also carry an RCONStageError,
  // and isNetworkError would then make a wrong password retryable.
  if (Is(cause, ErrRCONAuthentication)) return actionFailure("RCON_AUTHENTICATION_FAILED", ErrorValidation, false);
  if (Is(cause, ErrRCONProtocol) || Is(cause, ErrDeadlineExceeded) || isNetworkError(cause)) {
    return actionFailure("RCON_COMMAND_FAILED", ErrorValidation, true);
  }
  return actionFailure("PLAYER_ACTION_FAILED", ErrorValidation, false);
}

Error sendPlayerAction(const Context& ctx, const RCONDialer& dial, int port, std::span<std::uint8_t> password,
                       std::string_view command_template, std::string_view player_id, const Clock& clock) {
  std::string command = playerActionCommandText(command_template, player_id);
  auto reply = executeRCON(ctx, dial, loopbackRCONAddress(port), password, readRCONResponse, command, clock);
  // Wiped before the reply is checked, so a failed exchange clears it too. The span is the
  // caller's own buffer, so another attempt needs the password anew.
  crypto::Wipe(password);
  if (!reply) return reply.error();
  return Error();
}

Result<std::vector<playerquery::Player>> queryPlayerList(const Context& ctx, const RCONDialer& dial, int port,
                                                         std::span<std::uint8_t> password,
                                                         const adapter::PlayerListQuery& query,
                                                         const Clock& clock) {
  auto reply = executeRCON(ctx, dial, loopbackRCONAddress(port), password, readRCONPlayerList, "ListPlayers", clock);
  crypto::Wipe(password);
  if (!reply) return Fail(reply.error());
  // The query only steers the parsing; the command sent is fixed.
  return playerquery::ParseRows(query, *reply);
}

Result<int> queryARKPopulation(const Context& ctx, const RCONDialer& dial, int port,
                               std::span<std::uint8_t> password, const Clock& clock) {
  auto reply = executeRCON(ctx, dial, loopbackRCONAddress(port), password, readARKRCONPlayerList, "ListPlayers", clock);
  crypto::Wipe(password);
  if (!reply) return Fail(reply.error());
  return parseARKPopulation(*reply);
}

}  // namespace qb::gamehost::population
