/*
 * Checks player-count samples and encodes them as protobuf wire data, one nested record in field 1
 * per sample. Marshal runs Validate on a sample before writing it, so the first bad sample ends
 * the call with its own error and no bytes are returned. A caller can tell a sample that is merely
 * old from a malformed one by the error, because Validate tests age last.
 */
#include "base/uuid/uuid.h"
#include "gamehost/protocol/wire/populationwire.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "base/encoding/hex.h"
#include "base/wire/wire.h"
#include "gamehost/adapter/game_kinds.h"

namespace qb::gamehost::populationwire {

namespace {

using namespace std::chrono_literals;

// 2^63 - 1, so an accepted revision also fits a signed 64-bit integer.
constexpr std::uint64_t kMaxRevision = 9223372036854775807ULL;
constexpr std::int64_t kMaxCount = 2147483647;

// "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"
bool uuidV7(std::string_view s) { return uuid::ValidCanonicalV7(s); }

// An absent value fails here, so Validate tests Capacity for presence before it calls this.
bool count(const std::optional<std::int64_t>& v) { return v && *v >= 0 && *v <= kMaxCount; }

}  // namespace

Error Sample::Validate(Time now) const {
  bool ids = uuidV7(InstanceID) && uuidV7(InstalledReleaseID) && encoding::IsSHA256Hex(AdapterRevision) && DesiredRevision >= 1 && DesiredRevision <= kMaxRevision &&
             ActualRevision >= 1 && ActualRevision <= kMaxRevision && RunGeneration.size() == 32 &&
             std::any_of(RunGeneration.begin(), RunGeneration.end(), [](std::uint8_t b) { return b != 0; }) &&
             std::ranges::find(adapter::countkind::kAll, ProfileKind) != adapter::countkind::kAll.end();
  // An observation time up to 5 s ahead of now is tolerated, which leaves room for clocks that
  // differ slightly.
  if (!ids || ObservedAt == Time{} || ObservedAt > now + 5s) return ErrInvalid;
  if (State == "FRESH") {
    // Players must be present, though 0 is a valid count; Capacity may be missing.
    if (!count(Players) || !ReasonCode.empty() || (Capacity && !count(Capacity))) return ErrInvalid;
  } else if (State == "UNAVAILABLE") {
    if (Players || Capacity || ReasonCode != "PLAYER_QUERY_FAILED") return ErrInvalid;
  } else {
    return ErrInvalid;
  }
  // Reached only by a sample that is otherwise valid: one 60 s old with an unknown State has
  // already returned ErrInvalid.
  if (ObservedAt < now - 30s) return ErrExpired;
  return {};
}

Result<encoding::Bytes> Marshal(const std::vector<Sample>& samples, Time now) {
  if (samples.empty() || samples.size() > 10) return Fail(ErrInvalid);
  // The views point into the strings of samples, which outlive this set.
  std::set<std::string_view> instances;
  encoding::Bytes out;
  for (const auto& s : samples) {
    QB_CHECK(s.Validate(now));
    if (!instances.insert(s.InstanceID).second) return Fail(ErrInvalid);
    encoding::Bytes m;
    wire::AppendStringField(m, 1, s.InstanceID);
    wire::AppendVarintField(m, 2, s.DesiredRevision);
    wire::AppendVarintField(m, 3, s.ActualRevision);
    wire::AppendStringField(m, 4, s.AdapterRevision);
    wire::AppendStringField(m, 5, s.InstalledReleaseID);
    wire::AppendBytesField(m, 6, encoding::ByteView(s.RunGeneration));
    wire::AppendStringField(m, 7, s.ProfileKind);
    wire::AppendVarintField(m, 8, static_cast<std::uint64_t>(UnixMilli(s.ObservedAt)));
    wire::AppendStringField(m, 9, s.State);
    // Presence decides, not the value: 0 players is still written, so a reader can tell it from no
    // count.
    if (s.Players) wire::AppendVarintField(m, 10, static_cast<std::uint64_t>(*s.Players));
    if (s.Capacity) wire::AppendVarintField(m, 11, static_cast<std::uint64_t>(*s.Capacity));
    if (!s.ReasonCode.empty()) wire::AppendStringField(m, 12, s.ReasonCode);
    wire::AppendBytesField(out, 1, encoding::ByteView(m));
  }
  if (out.size() > MaximumBytes) return Fail(ErrInvalid);
  return out;
}

}  // namespace qb::gamehost::populationwire
