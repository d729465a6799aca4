// The transport settings of the data root ("network-transport.json"): for
// now whether the engine may map a port on the local gateway, read once per
// process start; and the registration of the engines' port mapper that
// follows from it.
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

// Settings of a schema other than 1: ErrConfigInvalid. Installs the port
// mapper (factory) into hook, the one the service's engines are started
// with, when mapping is on; idempotent for that hook
// (factory may then be empty), ErrPortMapperConflict when another installed
// it. Mapping off once the hook is installed needs a restart
// (ErrPortMapperRestartRequired); otherwise off installs nothing.
Error RegisterPortMapper(const Config& config, engine::PortMapperFactory factory, engine::PortMapperHook& hook);

}  // namespace qb::tunneltransport
