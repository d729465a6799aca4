// The normalisation of one configuration value against its field
// definition: what a submitted value, a field's default and a dependency's
// listed values must all pass. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error/error.h"
#include "base/json/value.h"
#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

// 2^53 - 1: the largest integer every JSON reader holds exactly.
inline constexpr std::int64_t maximumSafeInteger = 9007199254740991;

// The value as a 64-bit float when it is a JSON number that reads as a
// finite or infinite double; nothing for other kinds and unreadable text.
std::optional<double> numericValue(const json::Value& value);

// The value normalised to the field's kind (bool, int64, double or text),
// or an error whose text says what failed ("value is outside the allowed
// range"). A null value is refused.
Result<ConfigValue> normalizeFieldValue(const json::Value& value, const Field& field);

}  // namespace qb::gamehost::adapter
