// The port bundle, the config render profiles with their mappings, the
// literal values a mapping may carry, and the two system values a mapping or
// an argument may name (heap sizes derived from an instance's memory limit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error/error.h"
#include "base/json/value.h"
#include "gamehost/adapter/config_schema.h"
#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

// A memory limit too small to carry the smallest heap the node starts a JVM with.
inline const Error ErrSystemValueUnavailable = Error::New("system value cannot be derived from node facts");

// Profiles of the manifest being validated, by identifier; they point into it.
using PortsByID = std::map<std::string, const PortEntry*, std::less<>>;
using RenderProfilesByID = std::map<std::string, const ConfigRenderProfile*, std::less<>>;
// "JVM_MAX_HEAP" and "JVM_INITIAL_HEAP" in bytes.
using SystemValues = std::map<std::string, std::int64_t, std::less<>>;

Result<PortsByID> validatePorts(const std::vector<PortEntry>& bundle);
Result<RenderProfilesByID> validateRenderProfiles(std::int64_t minor, const std::vector<ConfigRenderProfile>& profiles,
                                                  const FieldsByID& fields, const PortsByID& ports);

// The literal as the scalar its encoding declares; a plain error otherwise.
Result<ConfigValue> normalizeRenderLiteral(const json::Value& literal, std::string_view encoding);

// Maximum heap: 75 % of the limit in whole MiB, down to a multiple of
// 64 MiB, at least 512 MiB; initial heap: 512 MiB.
Result<SystemValues> DeriveSystemValues(std::uint64_t memoryLimitBytes);

}  // namespace qb::gamehost::adapter
