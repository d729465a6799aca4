// The Source RCON client (Valve's remote console protocol over TCP) for game
// servers on this machine. Every call is one short session: dial,
// authenticate, optionally send one command and read its reply, close.
// Nothing survives a call, and a session never outlives 5 s.
//
//   auto password = secrets.Open(field);          // crypto::SecretBytes
//   RCONDialer dial = ProvenRCONDialer(owner, logger);  // health.h: the game's listener only
//   Error err = ExecuteRCONAuth(ctx, dial, "127.0.0.1:25575", password.span(), clock);
//   // password now holds only zeros, whatever the outcome
//
// Every function that takes the password bytes overwrites them with zeros
// before it returns, whatever the outcome, a refused argument included; a
// caller that needs the password again passes a fresh copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/observe/gamequery/loopback_socket.h"

namespace qb::gamehost {

inline const Error ErrRCONProtocol = Error::New("game host rcon protocol violation");
inline const Error ErrRCONAuthentication = Error::New("game host rcon authentication failed");
inline const Error ErrRCONStopResponseUnavailable = Error::New("game host rcon stop response unavailable");

// Dials the game server's RCON port; the context bounds the dial. The
// service's own sessions take ProvenRCONDialer (health.h), which connects
// only to a listener proven to be the game's (scripts/secret-dials).
using RCONDialer = std::function<Result<std::shared_ptr<StreamConn>>(const Context&, std::string_view)>;

// The payload of a session failure, "game host rcon <Stage> failed": one of
// "CONNECT", "AUTHENTICATE", "COMMAND_WRITE" or "RESPONSE_READ". The cause
// is wrapped but kept out of the message.
struct RCONStageError {
  std::string Stage;
};

inline constexpr std::int32_t rconServerdataAuth = 3;
inline constexpr std::int32_t rconServerdataAuthResponse = 2;
inline constexpr std::int32_t rconServerdataExecCommand = 2;
inline constexpr std::int32_t rconServerdataResponseValue = 0;
inline constexpr std::int32_t rconRequestIDAuth = 0x51434201;
inline constexpr std::int32_t rconRequestIDExec = 0;
inline constexpr std::int32_t rconRequestIDListBarrier = 0x51434203;
inline constexpr std::size_t rconCommandBodyLimit = 256;
inline constexpr std::uint32_t rconPacketSizeLimit = 4110;
inline constexpr std::size_t rconStopResponseBodyLimit = 65536;
inline constexpr Duration rconDeadline = std::chrono::seconds(5);
inline constexpr int rconAuthSkipLimit = 2;

// Succeeds when the server accepts the password.
Error ExecuteRCONAuth(const Context& ctx, const RCONDialer& dial, std::string_view address,
                      std::span<std::uint8_t> password, const Clock& clock);

// One stop command and its reply (up to 65,540 bytes). A reply that cannot be
// read also matches ErrRCONStopResponseUnavailable: a server that shuts down
// may close the connection before it answers.
Result<std::string> ExecuteRCONStopCommand(const Context& ctx, const RCONDialer& dial,
                                           std::string_view address, std::span<std::uint8_t> password,
                                           std::string_view command, const Clock& clock);

// What the game host's own flows build on (player actions, player lists,
// population counts): the one command call with a choice of reply reader.
using RCONReplyReader = std::function<Result<std::string>(StreamConn&)>;

Result<std::string> executeRCON(const Context& ctx, const RCONDialer& dial, std::string_view address,
                                std::span<std::uint8_t> password, const RCONReplyReader& reader,
                                std::string_view command, const Clock& clock);

struct rconPacket {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;
};

Error writeRCONPacket(StreamConn& conn, std::int32_t id, std::int32_t type, std::string_view body);
Result<rconPacket> readRCONPacket(StreamConn& conn);
Result<rconPacket> readRCONPacketBounded(StreamConn& conn, std::size_t body_limit);
Error readRCONAuthResult(StreamConn& conn);

// One reply packet (a reply split over several packets yields its first).
Result<std::string> readRCONResponse(StreamConn& conn);
// The same under the stop reply's bound.
Result<std::string> readRCONStopResponse(StreamConn& conn);
// A multi-packet reply ended by an empty barrier packet that the server
// echoes, followed by its closing packet.
Result<std::string> readRCONPlayerList(StreamConn& conn);
// A multi-packet reply ended by the reply to a second "ListPlayers" (ARK
// servers answer nothing to an empty packet).
Result<std::string> readARKRCONPlayerList(StreamConn& conn);

}  // namespace qb::gamehost
