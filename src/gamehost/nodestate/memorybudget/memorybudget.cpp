/*
 * Filters a map of failure details through a fixed allowlist, all or nothing. SafeDetails bounds
 * the number of entries and passes each pair to safeEntry, which picks a rule by key and answers
 * with the value to send or with none. One refused entry refuses the whole map, so a caller never
 * gets a partly filtered copy.
 */
#include "gamehost/nodestate/memorybudget/memorybudget.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/time/format.h"

namespace qb::gamehost::memorybudget {
namespace {

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A non-negative whole number of at most 2^53 - 1, given as an integer or as
// a float without a fraction.
std::optional<std::uint64_t> safeCount(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (Result<std::uint64_t> u = v.Uint64(); u) {
    if (*u > kMaxSafeInteger) return std::nullopt;
    return *u;
  }
  if (Result<int64_t> i = v.Int64(); i) {
    return std::nullopt;  // negative: Uint64 took every non-negative integer
  }
  Result<double> d = v.Double();
  // Written as !(*d >= 0) so that NaN is refused too, since comparing it gives false. The range is
  // tested before the cast below, which is undefined for a double that does not fit. 1024.0 passes
  // and becomes 1024; 1.5 fails the floor test.
  if (!d || !(*d >= 0) || *d > static_cast<double>(kMaxSafeInteger) || std::floor(*d) != *d) return std::nullopt;
  return static_cast<std::uint64_t>(*d);
}

std::optional<json::Value> safeEntry(std::string_view key, const json::Value& v) {
  // The shortest permitted key, reason, has 6 characters and the longest,
  // effective_committed_bytes, has 25. A new key outside that range needs these bounds moved as
  // well.
  if (key.size() < 6 || key.size() > 25) return std::nullopt;
  auto text = [&](std::initializer_list<std::string_view> allowed) -> std::optional<json::Value> {
    if (!v.is_string() || !oneOf(v.string_value(), allowed)) return std::nullopt;
    return v;
  };
  if (key == "reason") return text({"STALE", "CAPABILITY_MISSING", "MISSING_MEASUREMENT", "INCOMPLETE_INVENTORY"});
  if (key == "operation") {
    return text({"START", "CREATE", "PREPARE", "RESTART", "RECOMMEND", "RETRY_CREATE", "POLICY_UPDATE"});
  }
  if (key == "resource_kind") return text({"MEMORY", "DISK"});
  if (key == "observed_at") {
    if (!v.is_string() || !ParseRFC3339(v.string_value())) return std::nullopt;
    return v;
  }
  if (oneOf(key, {"deficit_bytes", "capacity_bytes", "starting_bytes", "remaining_bytes", "requested_bytes",
                  "uncertain_bytes", "observation_age_seconds", "effective_committed_bytes"})) {
    std::optional<std::uint64_t> n = safeCount(v);
    if (!n) return std::nullopt;
    return json::Value::Uint(*n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Details> SafeDetails(const Details& details) {
  if (details.empty() || details.size() > 16) return std::nullopt;
  Details out;
  for (const auto& [key, value] : details) {
    std::optional<json::Value> safe = safeEntry(key, value);
    if (!safe) return std::nullopt;
    out.emplace(key, std::move(*safe));
  }
  return out;
}

}  // namespace qb::gamehost::memorybudget
