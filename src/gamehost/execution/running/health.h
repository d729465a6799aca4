// The health player counter: how many players are on an instance now, and
// whether that number could be counted at all. Maintenance stops a game
// server without asking only on a counted zero; anything about the adapter,
// its ports or the game server's answers degrades to "uncounted", so a
// broken adapter never makes a server look empty.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution::running {

struct PlayerCount {
  std::int64_t Count = 0;
  bool Counted = false;
};

class HealthPlayerCounter {
 public:
  HealthPlayerCounter(Journal& journal, ConfigAdapterLoader& adapters, runtime::ProcessSupervisor& supervisor)
      : journal_(journal), adapters_(adapters), supervisor_(supervisor) {}

  // Errors only for an unreadable credential pair or runtime row and an
  // inconsistent runtime row.
  Result<PlayerCount> CountPlayers(const Context& ctx, std::string_view instance_id);

 private:
  Journal& journal_;
  ConfigAdapterLoader& adapters_;
  runtime::ProcessSupervisor& supervisor_;
};

}  // namespace qb::gamehost::execution::running
