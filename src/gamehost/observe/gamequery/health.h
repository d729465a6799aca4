// Health queries of game servers on this machine: one health query action of
// a game adapter, run against 127.0.0.1 on the instance's leased port, by
// the kind of its profile: a TCP connect, the managed process being alive,
// Source A2S_INFO over UDP, the Minecraft server-list status, or acceptance
// of the instance's RCON password. Also the two stand-alone queries the
// population sampler uses.
//
//   auto runtime = QB_TRY(NewHealthQueryRuntime(alive, credentials, &clock, ProvenRCONDialer(owner, logger)));
//   HealthQueryResult result = QB_TRY(runtime.QueryHealth(ctx, action));
//   if (auto* n = std::get_if<std::int64_t>(&result.Fields["PLAYER_COUNT"])) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/observe/gamequery/rcon.h"

namespace qb::gamehost {

inline const Error ErrHealthQueryFailed = Error::New("game host health query failed");

// A health query runs the adapter's verified health query action as plan
// building made it (gamehost/adapter/plan.h): one record of each, shared
// with the adapter layer.
using adapter::HealthProfile;
using adapter::HealthQueryAction;
using adapter::HealthResultField;
using adapter::PortAssignment;

// A result value: a boolean, a 64-bit integer or a text.
using HealthValue = std::variant<bool, std::int64_t, std::string>;

struct HealthQueryResult {
  std::map<std::string, HealthValue> Fields;
};

// Whom the game's loopback listener must belong to, asked at each dial (the
// game may have started again since the last).
using ListenerOwnerLookup = std::function<Result<platform::LoopbackOwner>(const Context&)>;

// The one dialer an RCON password goes through: "127.0.0.1:<port>" only,
// connected by DialProvenTCP against the owner the lookup gives at that
// dial. Without a lookup every dial is refused and nothing is connected. A
// listener of another account is logged once per dialer and port, with its
// uid.
RCONDialer ProvenRCONDialer(ListenerOwnerLookup owner, log::Logger logger);

// Whether the instance's managed process is alive.
using ProcessAliveProbe = std::function<Result<bool>(const Context&)>;
// The opened secret of a credential field of the instance's configuration.
using HealthCredentialResolver =
    std::function<Result<crypto::SecretBytes>(const Context&, std::string_view field)>;

// Immutable after construction; serves concurrent queries.
class HealthQueryRuntime {
 public:
  // An empty runtime: every query fails as not composed.
  HealthQueryRuntime() = default;

  // One query; only the fields named by the profile's result fields return.
  Result<HealthQueryResult> QueryHealth(const Context& ctx, const HealthQueryAction& action) const;

 private:
  friend Result<HealthQueryRuntime> NewHealthQueryRuntime(ProcessAliveProbe, HealthCredentialResolver,
                                                          const Clock*, RCONDialer);
  ProcessAliveProbe alive_;
  HealthCredentialResolver credentials_;  // may be absent
  RCONDialer rcon_;                       // may be absent
  const Clock* clock_ = nullptr;
};

// The alive probe and the clock (the RCON readiness session's deadline) are
// required; the resolver and the RCON dialer (ProvenRCONDialer) may be
// absent, and then RCON readiness is refused. The clock must outlive the
// runtime.
Result<HealthQueryRuntime> NewHealthQueryRuntime(ProcessAliveProbe alive, HealthCredentialResolver credentials,
                                                 const Clock* clock, RCONDialer rcon = {});

struct MinecraftStatus {
  std::string VersionName;   // empty when absent
  std::int64_t Online = -1;  // -1 when the reply lacks it
  std::int64_t Max = -1;
  std::string Description;
};

// The server-list status of a Minecraft server on the listen port; gives
// up after the timeout, and never later than 3 s.
Result<MinecraftStatus> QueryMinecraftStatus(const Context& ctx, int port, std::int64_t timeout_ms);

struct A2SPlayerCount {
  std::int64_t Players = 0;  // humans: players minus bots
  std::int64_t MaxPlayers = 0;
};

// The A2S_INFO player count with a 3000 ms timeout; more bots than players
// fails.
Result<A2SPlayerCount> QueryA2SPlayerCount(const Context& ctx, int port);

// The pieces, for the queries above and their tests.
inline constexpr std::size_t a2sMaxResponseBytes = 1472;
inline constexpr std::size_t a2sMaxStringBytes = 256;
inline constexpr std::size_t minecraftStatusMaxBytes = 65536;
inline constexpr Duration minecraftStatusDeadline = std::chrono::seconds(3);
inline constexpr std::int32_t minecraftStatusProtocolInvalid = -1;

struct A2SInfo {
  std::string Name;
  std::string Map;
  std::int64_t Players = 0;
  std::int64_t MaxPlayers = 0;
  std::int64_t Bots = 0;
  std::string Version;
};

Error probeLoopbackTCP(const Context& ctx, int port, std::int64_t timeout_ms);
Result<A2SInfo> querySourceA2SInfo(const Context& ctx, int port, std::int64_t timeout_ms);
// The bytes of an information reply after its kind byte.
Result<A2SInfo> parseA2SInfoReply(std::string_view payload);
// The server-list status reply read from the stream (its JSON text), and
// that text read into the status.
Result<std::string> readMinecraftStatusResponse(StreamConn& conn);
Result<MinecraftStatus> parseMinecraftStatusJSON(std::string_view body);
std::string loopbackRCONAddress(int port);
std::string minecraftStatusHandshake(int port);
// The earlier of now + min(timeout, cap) and the context's deadline.
Time boundedDeadline(Time now, Duration timeout, Duration cap, std::optional<Time> ctx_deadline);

}  // namespace qb::gamehost
