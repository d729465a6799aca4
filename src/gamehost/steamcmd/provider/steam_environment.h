// The system environment SteamCMD runs in on a Linux node: before a remote
// node installs a Linux SteamCMD release, the deployment has the node's
// preparer verify it. On this platform the preparer only verifies (SteamCMD
// is a 32-bit program and needs the 32-bit loader); it installs nothing, so
// the service never changes the machine's package set on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"

namespace qb::gamehost::steamcmd {

class SteamEnvironmentPreparer {
 public:
  virtual ~SteamEnvironmentPreparer() = default;
  virtual Error PrepareSteamCMDEnvironment(const Context& ctx) = 0;
};

// Verifies that one of loaders (default: the usual places of the 32-bit
// loader) is a file; "STEAM_ENVIRONMENT_VERIFY_FAILED" otherwise.
class LinuxSteamEnvironment final : public SteamEnvironmentPreparer {
 public:
  explicit LinuxSteamEnvironment(std::vector<std::string> loaders = {"/lib/ld-linux.so.2", "/lib32/ld-linux.so.2",
                                                                     "/usr/lib32/ld-linux.so.2"})
      : loaders_(std::move(loaders)) {}
  Error PrepareSteamCMDEnvironment(const Context& ctx) override;

 private:
  std::vector<std::string> loaders_;
};

// An INSTALL of an "ubuntu-amd64" SteamCMD release on a REMOTE node.
bool needsSteamEnvironment(std::string_view command_type, std::string_view release_platform,
                           std::string_view provider, std::string_view node_kind);

// Runs the preparer (absent: "STEAM_ENVIRONMENT_UNAVAILABLE") as the step
// "prepare_steam_environment", with its log records and the
// "SYSTEM_ENVIRONMENT" phase record.
Error prepareSteamEnvironment(const Context& ctx, SteamEnvironmentPreparer* preparer,
                              const std::optional<log::Logger>& logger);

}  // namespace qb::gamehost::steamcmd
