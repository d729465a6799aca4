/*
 * Hashes the identity of a process run, signs encoded reports, classifies query errors and spaces
 * out samples after failures. The three free functions keep no state and do not call one another.
 * Only the back-off remembers anything between calls, in a map under its own mutex: Record writes
 * it and Skip just reads it, so an instance is held back only once a failure has been recorded for
 * the same desired revision.
 */
#include "gamehost/observe/population/population.h"

#include <algorithm>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/running/playercount/console.h"
#include "gamehost/protocol/wire/populationwire.h"

namespace qb::gamehost::population {

namespace {

constexpr std::uint32_t kPopulationMinimumMinor = 31;
constexpr Duration kBackoffBase = std::chrono::seconds(15);
constexpr int kBackoffSteps = 3;

}  // namespace

encoding::Bytes PopulationRunGeneration(const ProcessHandle& process) {
  if (process.InstanceID.empty() || process.OpaqueID.empty() || process.StartMarker.empty()) return {};
  std::string input(populationRunGenerationTag);
  for (std::string_view part : {std::string_view(process.InstanceID), std::string_view(process.OpaqueID),
                                std::string_view(process.StartMarker)}) {
    // The zero byte marks where a part starts: without it the parts "a", "bc" and "ab", "c" would
    // give the same input and so the same digest.
    input.push_back('\0');
    input.append(part);
  }
  auto digest = crypto::Sha256Sum(input);
  return encoding::Bytes(digest.begin(), digest.end());
}

Result<encoding::Bytes> SignPopulation(encoding::ByteView unsigned_report, encoding::ByteView key,
                                       const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameInstancePlayerCountObservation ||
      envelope.ProtocolMinor < kPopulationMinimumMinor || key.size() != crypto::kEd25519PrivateKeySize ||
      unsigned_report.size() > populationwire::MaximumBytes) {
    return Fail(ErrInvalidControlFrame);
  }
  auto signature = QB_TRY(signNodeFrame(unsigned_report, key, envelope));
  encoding::Bytes out(unsigned_report.begin(), unsigned_report.end());
  // Field 2 as a length-delimited value: the tag is (2 << 3) | 2 = 0x12 and the length 0x40 = 64.
  // Both bytes are fixed, so the signature must be exactly 64 bytes long.
  out.push_back(0x12);
  out.push_back(0x40);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

PopulationFailure populationQueryFailure(const Error& query_error, const Error& cause) {
  if (!query_error) return {"FRESH", "COMPLETE"};
  PopulationFailure out;
  const RCONStageError* stage = As<RCONStageError>(query_error);
  out.Stage = stage != nullptr && !stage->Stage.empty() ? "RCON_" + stage->Stage : "GAME_QUERY";
  auto either = [&](const Error& sentinel) { return Is(query_error, sentinel) || (cause && Is(cause, sentinel)); };
  // The first match decides: a refused login stays an authentication failure even when the
  // deadline has passed too, while a protocol error whose cause is the deadline counts as a
  // timeout.
  if (Is(query_error, ErrRCONAuthentication) || Is(query_error, playercount::ErrAuthentication)) {
    out.Reason = "PLAYER_QUERY_AUTH_FAILED";
  } else if (either(ErrDeadlineExceeded) || Is(query_error, ErrIOTimeout)) {
    out.Reason = "PLAYER_QUERY_TIMEOUT";
  } else if (either(ErrCanceled)) {
    out.Reason = "PLAYER_QUERY_CANCELLED";
  } else if (Is(query_error, ErrRCONProtocol)) {
    out.Reason = "PLAYER_QUERY_PROTOCOL_FAILED";
  } else {
    out.Reason = "PLAYER_QUERY_FAILED";
  }
  return out;
}

bool populationBackoff::Skip(std::string_view instance_id, std::uint64_t desired_revision, Time now) {
  sync::MutexLock lock(mutex_);
  auto it = entries_.find(instance_id);
  return it != entries_.end() && it->second.revision == desired_revision && now < it->second.next;
}

void populationBackoff::Record(std::string_view instance_id, std::uint64_t desired_revision, bool fresh,
                               Time now) {
  sync::MutexLock lock(mutex_);
  auto it = entries_.find(instance_id);
  if (fresh) {
    if (it != entries_.end()) entries_.erase(it);
    return;
  }
  if (it == entries_.end()) it = entries_.emplace(std::string(instance_id), entry{}).first;
  entry& e = it->second;
  if (e.revision != desired_revision) e = entry{desired_revision, 0, {}};
  // The cap keeps the shift below at 0, 1 or 2, so the fourth failure in a row waits 15 s * 4 = 60
  // s like the third.
  if (e.failures < kBackoffSteps) ++e.failures;
  e.next = now + kBackoffBase * (1 << (e.failures - 1));
}

}  // namespace qb::gamehost::population
