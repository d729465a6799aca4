// The process profiles with their typed argument tokens, and the public
// probe profile: what a start may run and what a reachability check from
// outside may probe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "gamehost/adapter/config_schema.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/ports_render.h"

namespace qb::gamehost::adapter {

using ProcessProfilesByID = std::map<std::string, const ProcessProfile*, std::less<>>;

Result<ProcessProfilesByID> validateProcessProfiles(std::int64_t minor, const std::vector<ProcessProfile>& profiles,
                                                    const FieldsByID& fields, const PortsByID& ports,
                                                    const std::vector<InstallationProfile>& installation);
Error validateArgvToken(const FieldsByID& fields, const PortsByID& ports,
                        const std::vector<InstallationProfile>& installation, std::int64_t minor, bool segment,
                        const ArgvToken& token);
Error validatePublicProbeProfile(const Manifest& manifest, const PortsByID& ports);
// Whether a public reachability check may be offered for the manifest.
bool SupportsPublicProbe(const Manifest* manifest);

}  // namespace qb::gamehost::adapter
