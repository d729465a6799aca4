// The observe road: player actions and queries, population reports, the
// environment query and the runtime metrics. It reads the host and asks the
// deploy road only whether signed distribution is ready.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/sync/mutex.h"
#include "base/time/time.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::gamehost {
class Execution;
}  // namespace qb::gamehost
namespace qb::gamehost {
struct ActualInstance;
struct DesiredInstance;
}  // namespace qb::gamehost
namespace qb::gamehost::adapter {
enum class CountSource;
struct PlayerCountProfile;
}  // namespace qb::gamehost::adapter
namespace qb::gamehost::observation {
class RuntimeMetricsCollector;
}  // namespace qb::gamehost::observation
namespace qb::gamehost::playerquery {
class Pages;
struct Player;
}  // namespace qb::gamehost::playerquery
namespace qb::gamehost::population {
class valheimPopulationReader;
}  // namespace qb::gamehost::population
namespace qb::gamehost::populationwire {
struct Sample;
}  // namespace qb::gamehost::populationwire
namespace qb::gamehost::runtime {
struct ProcessHandle;
}  // namespace qb::gamehost::runtime

namespace qb::gamehost::execution::observe {

struct populationState;

class ObserveRoad {
 public:
  ObserveRoad(Host& host, DeploymentFacts& deployments);
  ~ObserveRoad();
  ObserveRoad(const ObserveRoad&) = delete;
  ObserveRoad& operator=(const ObserveRoad&) = delete;

  // PLAYER_ACTION: one administrative RCON command built from the adapter's
  // template; every refusal is a failed result with its stable code.
  Result<CommandResult> PlayerAction(const Context& ctx, Execution& execution, const Command& command);
  // The player list query of a control session for the host: RCON
  // "ListPlayers", served in pages with keyed cursors; it never fails.
  Result<PlayerQueryFunc> PlayerQuery(std::string_view host_id);
  // The environment query of a control session for the host. Never an
  // error: without release facts or a host ID there is no function, and
  // the session answers no such query.
  Result<EnvironmentQueryFunc> EnvironmentQuery(std::string_view host_id);
  // The population reports of a control session for the host (kind 40,
  // unsigned; the session signs them). Each call samples the running
  // instances; an empty report means there is nothing to send.
  std::function<Result<ControlBytes>(const Context&)> PopulationSource(std::string_view host_id);
  // The runtime metrics collector of the assembly, made on first use; none
  // when the native adapter cannot sample process metrics.
  observation::RuntimeMetricsCollector* RuntimeMetricsCollector();

 private:
  playerquery::Response AnswerPlayerQuery(const Context& ctx, const std::string& host_id, playerquery::Pages& pages,
                                          const playerquery::Request& request);
  Result<std::vector<playerquery::Player>> ExecutePlayerQuery(const Context& ctx, const adapter::Loaded& loaded,
                                                              const crypto::X25519PrivateKey& key,
                                                              std::string_view host_id, const DesiredInstance& desired);
  // ErrPlayerActionNotRunning unless the actual state has the instance
  // running; a journal failure is returned.
  Error RequirePlayerActionRunning(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // The instance's RCON credential from its active configuration:
  // ErrRCONCredentialMissing without the configuration or the field.
  Result<crypto::SecretBytes> PlayerRCONPassword(const Context& ctx, std::string_view instance_id,
                                                 std::string_view field, const crypto::X25519PrivateKey& key,
                                                 std::string_view host_id);
  Result<ControlBytes> PopulationReport(const Context& ctx, const std::string& host_id, populationState& state);
  // One instance's sample, when one is to be sent.
  std::optional<populationwire::Sample> SamplePopulation(const Context& ctx, const std::string& host_id,
                                                         const DesiredInstance& expected, const ActualInstance& actual,
                                                         populationState& state);
  // What one count query of a game gave: a negative count is unknown.
  struct populationCount {
    std::int64_t count = -1;
    std::optional<std::int64_t> capacity;
    Time observed{};
    Error err;
  };
  // Asks the game for its player count the way its count profile says.
  populationCount QueryPopulation(const Context& ctx, const std::string& host_id, const DesiredInstance& desired,
                                  const adapter::Loaded& loaded, const adapter::PlayerCountProfile& profile,
                                  const runtime::ProcessHandle& handle, Time log_not_before,
                                  population::valheimPopulationReader& log);

  Host& host_;
  DeploymentFacts& deployments_;
  // How player actions, queries and counts reach a game's RCON port: the
  // proven dialer of the instance, made on first use and kept, so that a
  // listener of another account is logged once.
  RCONDialer PlayerRCONDialer(std::string_view instance_id);
  sync::Mutex dialersMu_;
  std::map<std::string, RCONDialer, std::less<>> playerRCONDialers_ GUARDED_BY(dialersMu_);
  sync::Mutex metricsMu_;
  std::unique_ptr<observation::RuntimeMetricsCollector> metrics_ GUARDED_BY(metricsMu_);
};

// Whether the observer has a reader of counts from the source (the count
// rows' closure asks it for every kind's row).
bool CountsFrom(adapter::CountSource source);

}  // namespace qb::gamehost::execution::observe
