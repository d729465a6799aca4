// Per-game pieces of the population count: which leased port a count
// profile queries, the ARK player list reader, and the Valheim log reader,
// which follows the game's log between calls and answers with the last
// periodic connection total while it is fresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "platform/loopback_peer.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/nodestate/journal/snapshot.h"

namespace qb::gamehost::population {

// One entry of the adapter manifest's port bundle, as far as a count reads it.
struct PortBundleEntry {
  std::string PortID;
  std::string Purpose;
  std::string Protocol;
};

// The listen port of the leases matching the bundle entries of the port ID
// by purpose and protocol; the last match wins, 0 when none matches.
int populationPort(const std::vector<PortBundleEntry>& bundle, const DesiredInstance& instance,
                   std::string_view port_id);

// The player count of an ARK "ListPlayers" reply; ErrUnavailable of the
// player count package for anything but "No Players Connected" or rows
// numbered 0 to n-1 with distinct player IDs.
Result<int> parseARKPopulation(std::string_view reply);

// A player count and, where the game tells it, the most players it takes.
struct PopulationCount {
  std::int64_t Count = 0;
  std::optional<std::int64_t> Capacity;
};

// The count of a Minecraft status reply: its online count, which must lie
// in 0..2^31-1 (ErrUnavailable otherwise, a missing count included), and its
// maximum as capacity when that lies in the same range.
Result<PopulationCount> minecraftPopulation(const MinecraftStatus& status);

// The player count of a Palworld server's REST metrics endpoint on
// 127.0.0.1:port, as user "admin" with the password; 401 or 403 is
// ErrAuthentication, every other unusable answer ErrUnavailable, and
// transport errors come back unchanged. Redirects are not followed; the
// capacity is "maxplayernum" when present. The request (and the password in
// it) is sent only once the connection's other end is proven to be owner's
// (platform::ProveLoopbackPeer); else the query fails as a connection
// failure matching platform::ErrLoopbackPeerUnproven, and nothing is sent.
Result<PopulationCount> queryPalworldPopulation(const Context& ctx, int port, std::span<const std::uint8_t> password,
                                                const platform::LoopbackOwner& owner);

inline constexpr std::size_t valheimReadWindow = 262144;
inline constexpr std::size_t valheimLineBudget = 4096;
inline constexpr std::size_t valheimPrefixBytes = 64;
inline constexpr Duration valheimMaxAge = std::chrono::seconds(30);
inline constexpr Duration valheimMaxAhead = std::chrono::seconds(5);

struct ValheimCount {
  int Count = 0;
  Time Observed{};  // the log time of the total (UTC)
};

// Follows one process run's log. Thread-safe: a read holds the mutex.
class valheimPopulationReader {
 public:
  explicit valheimPopulationReader(const Clock& clock) : clock_(clock) {}

  // Reads what the log gained since the last call (at most 256 KiB) and
  // answers with the last total when it has caught up and the total is at
  // most 30 s old; ErrUnavailable otherwise.
  // install is the instance's install folder, held from its layout's root.
  Result<ValheimCount> read(const Context& ctx, const fs::Dir& install, std::string_view log_path, Time not_before);

 private:
  // One complete log line.
  void accept(std::string_view line, Time not_before) REQUIRES(mutex_);
  void restart(std::uint64_t size) REQUIRES(mutex_);

  const Clock& clock_;
  sync::Mutex mutex_;
  bool has_identity_ GUARDED_BY(mutex_) = false;
  fs::FileInfo identity_ GUARDED_BY(mutex_);
  std::string prefix_ GUARDED_BY(mutex_);
  std::uint64_t offset_ GUARDED_BY(mutex_) = 0;
  std::string partial_ GUARDED_BY(mutex_);
  bool skipping_ GUARDED_BY(mutex_) = false;
  int count_ GUARDED_BY(mutex_) = -1;
  Time observed_ GUARDED_BY(mutex_){};
};

// Opens the log read-only through the confined install folder.
Result<fs::File> openPopulationLog(const fs::Dir& root, const fs::RelPath& path);

// The first time each process run of an instance was seen and that run's
// log reader. Thread-safe.
class populationWindows {
 public:
  struct Window {
    Time FirstSeen{};
    std::shared_ptr<valheimPopulationReader> Reader;
  };
  explicit populationWindows(const Clock& clock) : clock_(clock) {}

  // A new generation replaces the instance's window with a fresh one.
  Window after(std::string_view instance_id, const std::vector<std::uint8_t>& generation);
  // Drops the instances for which keep says false.
  template <typename Keep>
  void Retain(Keep keep) {
    sync::MutexLock lock(mutex_);
    std::erase_if(windows_, [&](const auto& entry) { return !keep(entry.first); });
  }

 private:
  struct entry {
    std::vector<std::uint8_t> generation;
    Window window;
  };
  const Clock& clock_;
  sync::Mutex mutex_;
  std::map<std::string, entry, std::less<>> windows_ GUARDED_BY(mutex_);
};

}  // namespace qb::gamehost::population
