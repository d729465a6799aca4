// The system environment SteamCMD runs in on a Linux node: before a remote
// node installs a Linux SteamCMD release, the deployment has the node's
// native adapter prepare and verify it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/running/runtime/native_adapter.h"

namespace qb::gamehost::steamcmd {

// The native adapter's preparation (its SteamEnvironment role); the Linux
// adapter's only verifies (hostplatform::LinuxSteamEnvironment).
using SteamEnvironmentPreparer = runtime::SteamCMDEnvironmentPreparer;

// An INSTALL of an "ubuntu-amd64" SteamCMD release on a REMOTE node.
bool needsSteamEnvironment(std::string_view command_type, std::string_view release_platform,
                           std::string_view provider, std::string_view node_kind);

// Runs the preparer (absent: "STEAM_ENVIRONMENT_UNAVAILABLE") as the step
// "prepare_steam_environment", with its log records and the
// "SYSTEM_ENVIRONMENT" phase record.
Error prepareSteamEnvironment(const Context& ctx, SteamEnvironmentPreparer* preparer, const log::Logger& logger,
                              const Clock& clock);

}  // namespace qb::gamehost::steamcmd
