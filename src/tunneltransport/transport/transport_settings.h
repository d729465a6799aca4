// The transport settings of the data root ("network-transport.json"): for
// now whether the engine may map a port on the local gateway, read once per
// process start; and the process-wide registration of the engine's port
// mapper that follows from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport {

inline const Error ErrConfigInvalid = Error::New("CONFIG_INVALID");
inline const Error ErrPortMapperConflict = Error::New("port mapper hook already registered");
inline const Error ErrPortMapperRestartRequired = Error::New("port mapper configuration requires process restart");

inline constexpr std::string_view kTransportSettingsFile = "network-transport.json";
inline constexpr std::size_t kTransportSettingsLimit = 4096;

struct Config {
  int SchemaVersion = 1;
  bool AutomaticPortMapping = true;
};

// The settings under the data root: the defaults (mapping on) when the root
// or the file does not exist; mapping off, with an error wrapping
// ErrConfigInvalid, when the file cannot be trusted.
Result<Config> LoadConfig(const std::string& dataRoot);
Result<Config> parseConfig(std::string_view bytes);
// The closed settings a refused file stands for.
inline Config closedConfig() { return Config{1, false}; }

// Installs the port mapper (factory) as the engine's hook when mapping is
// on; idempotent for this process. Mapping off after a hook is installed
// needs a restart.
Error RegisterPortMapper(const Config& config, engine::PortMapperFactory factory);

}  // namespace qb::tunneltransport
