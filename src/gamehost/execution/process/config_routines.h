// The configuration apply's pieces that the start, install and deployment
// paths share: the value decoding, the denial table and the port plans.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/execution/core/host_ports.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/adapter/load.h"
#include "gamehost/execution/core/road_ports.h"

namespace qb::gamehost::execution {

// The refusals the apply shares with the start, defined with the start's
// failure codes.
using lifecycle::ErrActiveConfigMissing;
using lifecycle::ErrConfigRevisionMismatch;
using lifecycle::ErrConfigSchemaMismatch;
using lifecycle::ErrConfigStoreUnavailable;
using lifecycle::ErrConfigValidationFailed;
using lifecycle::ErrPortLeaseMismatch;
using lifecycle::ErrSecretUnsealFailed;
inline const Error ErrConfigNotStopped = Error::New("local instance is not confirmed stopped");

// Empty input: an empty map. One JSON object, numbers kept as their decimal
// text; a second value or stray bytes after it: ErrConfigRevisionMismatch.
Result<std::map<std::string, json::Value>> DecodeConfigValues(encoding::ByteView bytes);

// The pieces of a configuration payload the apply and the install share.
using EnvelopeOpener = std::function<Result<crypto::SecretBytes>(const ConfigSecretEnvelope&)>;
// A config revision in base 10 of at most 63 bits; nothing otherwise.
std::optional<std::uint64_t> ParseConfigRevision(std::string_view text);
// The known and advanced values, and every typed envelope opened in order:
// ErrConfigRevisionMismatch for values that do not decode, the first
// envelope that does not open ErrSecretUnsealFailed joined with its cause.
Error DecodePayloadConfig(const ApplyConfigPayload& payload, const EnvelopeOpener& open, ConfigValues& out);
// The active configuration and sealed secrets a checked payload becomes.
std::pair<ActiveConfig, std::vector<ActiveSecret>> ActiveConfigOf(const Command& command,
                                                                  const ApplyConfigPayload& payload,
                                                                  std::uint64_t revision,
                                                                  const std::string& adapter_revision, Time now);

// A failed, not retryable result whose code the first matching cause picks.
CommandResult ConfigDeniedResult(const Clock& clock, const Error& cause, const Command& command);

// The stable code and category of a refused configuration (its adapter, its
// revision and schema, its values and secrets), in the order they are
// matched; shared by every command that applies one.
struct ConfigRefusal {
  std::string_view code;
  ErrorCategory category = 0;
};
std::optional<ConfigRefusal> ConfigRefusalOf(const Error& cause);

struct PortPlan {
  std::map<std::string, std::uint16_t> Assignments;  // listen port by manifest port ID
  std::uint16_t BasePort = 0;
  std::vector<runtime::PortRequirement> Requirements;
  runtime::PortBundle Bundle;
};
// 1 to 64 leases of distinct purpose and protocol; the base is the lowest
// listen port and at least 1024. Every failure wraps ErrPortLeaseMismatch.
Result<PortPlan> PortBundlePlan(const std::vector<DesiredControlPortLease>& leases);
// The same, with every port of the manifest matched to a lease; a required
// port without one is ErrPortLeaseMismatch.
Result<PortPlan> StartPortPlan(const std::vector<DesiredControlPortLease>& leases, const adapter::Loaded& loaded);

// The adapter loading the apply needs.
class ConfigAdapterLoader {
 public:
  virtual ~ConfigAdapterLoader() = default;
  virtual Result<AdapterSource::Loaded> LoadForInstance(const Context& ctx, std::string_view host_id,
                                                        std::string_view instance_id) = 0;
  // The source whose native mod runtime a start of the loaded adapter
  // prepares, living as long as the execution assembly; null: none, and a
  // switched-on native mod installer is refused.
  virtual const AdapterSource* NativeModSource() const = 0;
};
class AdapterSourceLoader final : public ConfigAdapterLoader {
 public:
  explicit AdapterSourceLoader(AdapterSource& source) : source_(source) {}
  Result<AdapterSource::Loaded> LoadForInstance(const Context& ctx, std::string_view host_id,
                                                std::string_view instance_id) override {
    return source_.LoadForInstance(ctx, host_id, instance_id);
  }
  const AdapterSource* NativeModSource() const override { return &source_; }

 private:
  AdapterSource& source_;
};

// The apply after the stop and key checks; every outcome is a result.
Result<CommandResult> ExecuteApplyConfig(const Context& ctx, const Clock& clock, Journal& journal,
                                         ConfigAdapterLoader& loader, const EnvelopeOpener& open,
                                         const ConfigValidator& validate, const Command& command,
                                         const ApplyConfigPayload& payload);

// The instance's active configuration as submitted values, its secrets
// opened (wiped again when the value goes); nothing when it has none.
struct ActiveConfigInput {
  adapter::ConfigInput Input;
  ActiveConfigInput() = default;
  ActiveConfigInput(ActiveConfigInput&&) = default;
  ActiveConfigInput(const ActiveConfigInput&) = delete;
  ActiveConfigInput& operator=(const ActiveConfigInput&) = delete;
  ~ActiveConfigInput();
};
Result<std::optional<ActiveConfigInput>> LoadActiveConfigInput(const Context& ctx, Journal& journal,
                                                               const ActiveSecretOpener& open,
                                                               std::string_view instance_id);
// The instance's active configuration, its secrets opened (their buffers
// wiped on return), validated against the adapter's schema.
Result<adapter::ValidatedConfig> ResolveDeploymentConfig(const Context& ctx, Journal& journal,
                                                         const ActiveSecretOpener& open, const adapter::Loaded& loaded,
                                                         std::string_view instance_id);

}  // namespace qb::gamehost::execution
