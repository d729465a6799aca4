// The configuration routines the roads share (config_routines.h): decoding and
// checking a signed configuration against the instance's verified adapter,
// storing it with its sealed secrets as the instance's active configuration
// in one transaction, the port plans, and the active configuration a start or
// deployment reads back. Sealed secrets are opened only in memory and wiped
// before the routine returns.
#include "gamehost/execution/process/config_routines.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/unique_secret.h"
#include "base/json/reader.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/adapter/load.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost::execution {

// Empty bytes count as no values and give an empty map, whereas text such as [] or null parses but
// is refused because the top level must be an object.
Result<std::map<std::string, json::Value>> DecodeConfigValues(encoding::ByteView bytes) {
  std::map<std::string, json::Value> out;
  if (bytes.empty()) return out;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Result<json::Value> doc = json::Parse(text);
  if (!doc) {
    // Text after the first document, as in {}{}, gets the revision mismatch error; other parse
    // errors are passed on as they are.
    if (Is(doc.error(), json::ErrTrailingData)) return Fail(ErrConfigRevisionMismatch);
    return Fail(doc.error());
  }
  if (!doc->is_object()) return Fail(Errorf("%w: config values are not an object", json::ErrSyntax));
  for (const auto& [key, value] : doc->object()) out.insert_or_assign(key, value);
  return out;
}

// The whole text has to be decimal digits. "12" gives 12, while an empty text, "12x", "+1" and
// "-1" give nothing. Values above INT64_MAX are refused although they fit the unsigned type, so
// 9223372036854775808 is the first one rejected.
std::optional<std::uint64_t> ParseConfigRevision(std::string_view text) {
  std::uint64_t revision = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), revision);
  if (ec != std::errc() || end != text.data() + text.size() || revision > INT64_MAX) return std::nullopt;
  return revision;
}

// Fills out step by step, so after an error it may hold the values and some opened secrets; a
// caller must not use it then. Any undecodable value document becomes a revision mismatch,
// whatever the parser said.
Error DecodePayloadConfig(const ApplyConfigPayload& payload, const EnvelopeOpener& open, ConfigValues& out) {
  auto known = DecodeConfigValues(payload.CanonicalKnownValuesJSON);
  if (!known) return ErrConfigRevisionMismatch;
  auto advanced = DecodeConfigValues(payload.CanonicalAdvancedValuesJSON);
  if (!advanced) return ErrConfigRevisionMismatch;
  out.Known = std::move(*known);
  out.Advanced = std::move(*advanced);
  for (const ConfigSecretEnvelope& envelope : payload.TypedSecretEnvelopes) {
    Result<crypto::SecretBytes> plaintext = open(envelope);
    // Joining keeps the opener's own error beside the one the refusal table looks for.
    if (!plaintext) return Join(ErrSecretUnsealFailed, plaintext.error());
    out.Secrets.insert_or_assign(envelope.FieldID, std::move(*plaintext));
  }
  return {};
}

// Copies the payload's JSON and the sealed envelopes as they came. No secret is opened here, so
// what reaches the journal is ciphertext. The adapter revision comes from the caller, since the
// payload's schema revision is a different value.
std::pair<ActiveConfig, std::vector<ActiveSecret>> ActiveConfigOf(const Command& command,
                                                                  const ApplyConfigPayload& payload,
                                                                  std::uint64_t revision,
                                                                  const std::string& adapter_revision, Time now) {
  ActiveConfig config;
  config.InstanceID = command.TargetID;
  config.ConfigRevision = revision;
  config.AdapterRevision = adapter_revision;
  config.SchemaRevision = payload.AdapterSchemaRevision;
  config.KnownValuesJSON = payload.CanonicalKnownValuesJSON;
  config.AdvancedValuesJSON = payload.CanonicalAdvancedValuesJSON;
  config.ContentSHA256 = payload.ContentSHA256;
  config.AppliedAt = now;
  std::vector<ActiveSecret> secrets;
  for (const ConfigSecretEnvelope& e : payload.TypedSecretEnvelopes) {
    secrets.push_back(ActiveSecret{.InstanceID = command.TargetID,
                                   .FieldID = e.FieldID,
                                   .SourceConfigRevision = e.SourceConfigRevision,
                                   .HostKeyVersion = e.HostKeyVersion,
                                   .Enc = e.Enc,
                                   .Ciphertext = e.Ciphertext,
                                   .AADHash = encoding::Bytes(e.AADSHA256.begin(), e.AADSHA256.end())});
  }
  return {std::move(config), std::move(secrets)};
}

std::optional<ConfigRefusal> ConfigRefusalOf(const Error& cause) {
  struct Row {
    const Error* cause;
    ConfigRefusal refusal;
  };
  // The first matching row wins, which matters for joined errors. A validator error that wraps
  // ErrManifestPlatform arrives joined with ErrConfigValidationFailed and is reported as
  // GAME_PLATFORM_UNSUPPORTED, because that row stands first.
  static const Row kRows[] = {
      {&adapter::ErrManifestPlatform, {"GAME_PLATFORM_UNSUPPORTED", 8}},
      {&adapter::ErrManifestCompatibility, {"HOST_UPGRADE_REQUIRED", 8}},
      {&ErrAdapterUnavailable, {"ADAPTER_UNAVAILABLE", 5}},
      {&ErrConfigRevisionMismatch, {"CONFIG_REVISION_MISMATCH", 3}},
      {&ErrConfigSchemaMismatch, {"CONFIG_SCHEMA_MISMATCH", 8}},
      {&ErrConfigValidationFailed, {"CONFIG_VALIDATION_FAILED", 1}},
      {&adapter::ErrConfigInvalid, {"CONFIG_VALIDATION_FAILED", 1}},
      {&ErrSecretUnsealFailed, {"SECRET_UNSEAL_FAILED", 1}},
      {&ErrConfigStoreUnavailable, {"CONFIG_STORE_UNAVAILABLE", 7}},
  };
  for (const Row& row : kRows) {
    if (Is(cause, *row.cause)) return row.refusal;
  }
  return std::nullopt;
}

// Port and running-state conflicts are decided before the shared table, which has no rows for
// them. A cause nobody recognises still gives a stable answer, CONFIG_APPLY_FAILED, rather than an
// error.
CommandResult ConfigDeniedResult(const Clock& clock, const Error& cause, const Command& command) {
  if (Is(cause, ErrPortLeaseMismatch)) return stableResult(clock, command, 3, 3, "PORT_LEASE_MISMATCH", false);
  if (Is(cause, ErrConfigNotStopped)) return stableResult(clock, command, 3, 3, "INSTANCE_RUNNING", false);
  if (std::optional<ConfigRefusal> refusal = ConfigRefusalOf(cause)) {
    return stableResult(clock, command, 3, refusal->category, refusal->code, false);
  }
  return stableResult(clock, command, 3, 7, "CONFIG_APPLY_FAILED", false);
}

// Finds the lowest leased port and expresses each lease as an offset from it. Leases on 7777, 7778
// and 7775 give base 7775 and offsets 2, 3 and 0.
Result<PortPlan> PortBundlePlan(const std::vector<DesiredControlPortLease>& leases) {
  // The empty case has to be refused before front() is called below.
  if (leases.empty() || leases.size() > 64) {
    return Fail(Errorf("%w: 1 to 64 port leases are required", ErrPortLeaseMismatch));
  }
  PortPlan plan;
  plan.BasePort = leases.front().ListenPort;
  for (std::size_t i = 0; i < leases.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Purpose and protocol together identify a lease, so one purpose may appear under two
      // protocols. StartPortPlan matches by the same pair and relies on its being unique.
      if (leases[j].PurposeKey == leases[i].PurposeKey && leases[j].Protocol == leases[i].Protocol) {
        return Fail(Errorf("%w: port lease purpose repeats", ErrPortLeaseMismatch));
      }
    }
    if (leases[i].ListenPort < plan.BasePort) plan.BasePort = leases[i].ListenPort;
  }
  // The base is the smallest port by now, so this one comparison covers all the leases. It must
  // come after the loop, as must the offsets: only with the final minimum can the subtraction not
  // go below zero.
  if (plan.BasePort < 1024) return Fail(Errorf("%w: port leases start below 1024", ErrPortLeaseMismatch));
  // Without the manifest nothing says how far a port may be reached: it is
  // kept to this host until a start plan names the manifest's exposure.
  for (const DesiredControlPortLease& lease : leases) {
    plan.Requirements.push_back(runtime::PortRequirement{
        .Purpose = lease.PurposeKey, .Protocol = lease.Protocol,
        .Offset = static_cast<std::uint16_t>(lease.ListenPort - plan.BasePort),
        .Exposure = std::string(runtime::kPortExposureInstanceLocal)});
  }
  Result<runtime::PortBundle> bundle = runtime::BuildPortBundle(plan.BasePort, plan.Requirements);
  if (!bundle) return Fail(Errorf("%w: %w", ErrPortLeaseMismatch, bundle.error()));
  plan.Bundle = std::move(*bundle);
  return plan;
}

// Matches leases and manifest entries in both directions: no lease without an entry, and no
// required entry without a lease. On top of the bundle plan it adds the assignment by port id and
// the manifest's exposure.
Result<PortPlan> StartPortPlan(const std::vector<DesiredControlPortLease>& leases, const adapter::Loaded& loaded) {
  PortPlan plan = QB_TRY(PortBundlePlan(leases));
  const std::vector<adapter::PortEntry>& entries = loaded.verifiedManifest().PortBundle;
  // A lease the manifest does not name is a port no adapter declared: it
  // would be taken and opened with nothing to say how far.
  for (const DesiredControlPortLease& lease : leases) {
    const bool named = std::any_of(entries.begin(), entries.end(), [&](const adapter::PortEntry& e) {
      return e.Purpose == lease.PurposeKey && e.Protocol == lease.Protocol;
    });
    if (!named) {
      return Fail(Errorf("%w: lease %s/%s names no port of the adapter", ErrPortLeaseMismatch, lease.PurposeKey,
                         lease.Protocol));
    }
  }
  for (const adapter::PortEntry& entry : entries) {
    const DesiredControlPortLease* match = nullptr;
    for (const DesiredControlPortLease& lease : leases) {
      if (lease.PurposeKey == entry.Purpose && lease.Protocol == entry.Protocol) match = &lease;
    }
    // An optional entry without a lease is left out of the assignments, so a reader of the plan
    // must expect its port id to be absent.
    if (match == nullptr) {
      if (entry.Required) return Fail(Errorf("%w: port %s has no lease", ErrPortLeaseMismatch, entry.PortID));
      continue;
    }
    plan.Assignments[entry.PortID] = match->ListenPort;
    // The firewall opens the port only as far as the manifest exposes it.
    for (runtime::PortRequirement& r : plan.Requirements) {
      if (r.Purpose == entry.Purpose && r.Protocol == entry.Protocol) r.Exposure = entry.Exposure;
    }
    for (runtime::PortLease& l : plan.Bundle.Leases) {
      if (l.Purpose == entry.Purpose && l.Protocol == entry.Protocol) l.Exposure = entry.Exposure;
    }
  }
  return plan;
}


// Every refusal is returned as a command result, never as a failed Result. Revision and schema are
// compared before any secret is opened, and the journal is written only after the last check.
Result<CommandResult> ExecuteApplyConfig(const Context& ctx, const Clock& clock, Journal& journal,
                                         ConfigAdapterLoader& loader, const EnvelopeOpener& open,
                                         const ConfigValidator& validate, const Command& command,
                                         const ApplyConfigPayload& payload) {
  auto deny = [&](const Error& cause) { return ConfigDeniedResult(clock, cause, command); };
  std::optional<std::uint64_t> parsed = ParseConfigRevision(payload.ConfigRevision);
  if (!parsed) return deny(ErrConfigRevisionMismatch);
  const std::uint64_t revision = *parsed;
  Result<InstalledCredentialPair> pair = LoadInstalledCredentialPair(journal, ctx);
  if (!pair) return deny(ErrConfigStoreUnavailable);
  Result<AdapterSource::Loaded> loaded = loader.LoadForInstance(ctx, pair->HostID, command.TargetID);
  if (!loaded) return deny(loaded.error());
  const DesiredInstance& desired = loaded->second;
  // The payload must carry exactly the revision the instance is meant to have: with 7 desired,
  // both a late 6 and an early 8 are refused.
  if (revision != desired.ConfigRevision) return deny(ErrConfigRevisionMismatch);
  if (loaded->first.verifiedManifest().ConfigurationSchema.SchemaRevision != payload.AdapterSchemaRevision) {
    return deny(ErrConfigSchemaMismatch);
  }
  ConfigValues values;
  if (Error err = DecodePayloadConfig(payload, open, values)) return deny(err);
  // The enabled mods reach the game through the fields their profiles bind,
  // as at every start: a configuration is checked here with them, so what
  // passes now also passes when the instance starts. Only the payload's own
  // values are stored.
  Result<std::vector<ModState>> mods = ModStates(journal, ctx, command.TargetID);
  if (!mods) return deny(mods.error());
  if (Error err = modchannel::ApplyModLoadValues(loaded->first.verifiedManifest(), *mods, &values.Known)) {
    return deny(err);
  }
  // A missing validator refuses the command; an unchecked configuration is never stored.
  if (!validate) {
    return deny(Errorf("%w: the adapter configuration check is not composed", ErrConfigValidationFailed));
  }
  if (Error err = validate(loaded->first, values); err) return deny(Join(ErrConfigValidationFailed, err));
  // Built from the payload and not from values, whose Known map by now also contains what the mods
  // contributed.
  auto [config, secrets] = ActiveConfigOf(command, payload, revision, desired.AdapterRevision, clock.Now());
  if (Error err = ApplyActiveConfig(journal, ctx, config, secrets); err) {
    return deny(Join(ErrConfigStoreUnavailable, err));
  }
  return stableResult(clock, command, 1, 0, "", false);
}

// An empty optional means that nothing is stored for the instance; errors are kept for failed
// reads, undecodable values and secrets that do not open.
Result<std::optional<ActiveConfigInput>> LoadActiveConfigInput(const Context& ctx, Journal& journal,
                                                               const ActiveSecretOpener& open,
                                                               std::string_view instance_id) {
  LoadedActiveConfig active = QB_TRY(LoadActiveConfig(journal, ctx, instance_id));
  if (!active.Found) return std::optional<ActiveConfigInput>();
  // Constructed in place so that an early return below destroys it and thereby wipes the secrets
  // opened so far. Collecting them in a separate map first would lose that.
  std::optional<ActiveConfigInput> out(std::in_place);
  adapter::ConfigInput& input = out->Input;
  input.KnownValues = QB_TRY(DecodeConfigValues(active.Config.KnownValuesJSON));
  input.AdvancedValues = QB_TRY(DecodeConfigValues(active.Config.AdvancedValuesJSON));
  for (const ActiveSecret& secret : active.Secrets) {
    // The opener is needed only once there is a secret, so a configuration without secrets loads
    // with an empty one.
    if (!open) return Fail(ErrSecretUnsealFailed);
    Result<crypto::SecretBytes> plain = open(secret);
    if (!plain) return Fail(Join(ErrSecretUnsealFailed, plain.error()));
    input.SecretValues.insert_or_assign(secret.FieldID, std::string(plain->text()));
  }
  return out;
}

ActiveConfigInput::~ActiveConfigInput() {
  // The opened secrets are wiped on every way out.
  for (auto& [id, text] : Input.SecretValues) crypto::Wipe(text);
}

// Here a missing configuration is an error, unlike in the loader. The stored values are checked
// again because the adapter given now need not be the one they were accepted under.
Result<adapter::ValidatedConfig> ResolveDeploymentConfig(const Context& ctx, Journal& journal,
                                                         const ActiveSecretOpener& open, const adapter::Loaded& loaded,
                                                         std::string_view instance_id) {
  std::optional<ActiveConfigInput> active = QB_TRY(LoadActiveConfigInput(ctx, journal, open, instance_id));
  if (!active) return Fail(ErrActiveConfigMissing);
  // The opened input is needed only for this call; active is destroyed on return, whether the
  // check passed or not.
  Result<adapter::ValidatedConfig> checked = loaded.ValidateConfig(active->Input);
  if (!checked) return Fail(Join(ErrConfigValidationFailed, checked.error()));
  return std::move(*checked);
}

}  // namespace qb::gamehost::execution
