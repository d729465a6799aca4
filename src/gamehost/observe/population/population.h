// What the population sampler builds its signed reports from: the run
// generation that names one process run of an instance, the signature over
// a report, the reason and stage a failed count query is logged under, and
// the back-off of instances whose samples keep failing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost::population {

inline constexpr std::string_view populationRunGenerationTag = "quillbrook/player-count-run/v1";

// What a run generation is computed from; the PID is not part of it.
struct ProcessHandle {
  std::string InstanceID;
  std::int64_t PID = 0;
  std::string StartMarker;
  std::string OpaqueID;
};

// SHA-256 of the tag, the instance ID, the opaque ID and the start marker,
// each preceded by a zero byte; empty when any of the three is empty.
encoding::Bytes PopulationRunGeneration(const ProcessHandle& process);

// The unsigned report followed by field 2, the Ed25519 signature (64-byte
// key, seed then public key) of the node-frame signing input. A kind other
// than 40, a protocol minor of 30 or less, another key size or more than
// 16,384 unsigned bytes is ErrInvalidControlFrame.
Result<encoding::Bytes> SignPopulation(encoding::ByteView unsigned_report, encoding::ByteView key,
                                       const ControlEnvelope& envelope);

struct PopulationFailure {
  std::string Reason;  // "FRESH" or a "PLAYER_QUERY_..." code
  std::string Stage;   // "COMPLETE", "GAME_QUERY" or "RCON_" and the RCON stage
};

// Classifies a query error; cause is the query bound's own end, if any.
PopulationFailure populationQueryFailure(const Error& query_error, const Error& cause);

// Per instance: after one, two, three or more unsuccessful samples for the
// same desired revision, the instance is skipped for 15, 30 or 60 s. Thread-safe.
class populationBackoff {
 public:
  // Whether the instance waits out its back-off at now.
  bool Skip(std::string_view instance_id, std::uint64_t desired_revision, Time now);
  // A fresh sample ends the back-off; any other raises it.
  void Record(std::string_view instance_id, std::uint64_t desired_revision, bool fresh, Time now);
  // Drops the instances for which keep says false.
  template <typename Keep>
  void Retain(Keep keep) {
    sync::MutexLock lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return !keep(entry.first); });
  }

 private:
  struct entry {
    std::uint64_t revision = 0;
    int failures = 0;
    Time next{};
  };
  sync::Mutex mutex_;
  std::map<std::string, entry, std::less<>> entries_ GUARDED_BY(mutex_);
};

}  // namespace qb::gamehost::population
