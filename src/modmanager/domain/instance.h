// The facts about one game instance that an access grant states, and the two
// guards every reader and writer of the instance's mods runs first. A caller
// that may not see, or may not change, the instance is answered as if its
// mods did not exist.
#pragma once

#include <optional>
#include <string>

#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::domain {

struct ModeValues {
  static constexpr std::array<std::string_view, 3> kValues = {"GUIDED_CONFIG", "MANAGED_INSTALL", "UNAVAILABLE"};
};
// The mode of mod support a game integration declares.
using Mode = TextEnum<ModeValues>;

struct OwnerModeValues {
  static constexpr std::array<std::string_view, 3> kValues = {"NONE", "LEGACY", "NEW"};
};
// Who may write the instance's mods; only "NEW" may mutate.
using OwnerMode = TextEnum<OwnerModeValues>;

struct ProcessStateValues {
  static constexpr std::array<std::string_view, 3> kValues = {"STOPPED", "RUNNING", "UNKNOWN"};
};
using ProcessState = TextEnum<ProcessStateValues>;

// The caller's rights, authorised afresh for the current request. Managing
// requires seeing.
struct Permissions {
  bool View = false;
  bool Manage = false;

  Error Validate() const;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
QB_JSON_FIELDS(Permissions, field("view", &Permissions::View), field("manage", &Permissions::Manage));

// The systems a game build runs on, as instances, rulesets, release
// layouts and mod documents name them.
inline constexpr std::string_view kOSWindows = "windows";
inline constexpr std::string_view kOSLinux = "linux";

struct InstanceContext {
  ID InstanceID;
  ID HostID;
  std::string GameID;          // validKey
  std::string RuntimeVariant;  // validKey
  std::string OS;              // kOSWindows or kOSLinux
  std::string Arch;            // validKey
  // An unconfirmed build is never presumed compatible.
  std::optional<std::string> BuildIdentity;
  Decimal InstanceRevision;
  Decimal ConfigRevision;
  Decimal ModGeneration;
  domain::OwnerMode OwnerMode;
  domain::ProcessState ProcessState;
  domain::Permissions Permissions;

  Error Validate() const;
  // The error of Validate, or the code "MOD_NOT_FOUND" without the right to
  // see the instance.
  Error RequireView() const;
  // The error of Validate, or the first of the codes "MOD_NOT_FOUND" (no
  // right to see or to manage), "MOD_OWNERSHIP_CONFLICT" (not owned "NEW"),
  // "MOD_INSTANCE_NOT_STOPPED" and "MOD_CAPABILITY_UNAVAILABLE" (no confirmed
  // build). The codes are bare ErrorCode errors; callers add their
  // correlation identifier.
  Error RequireMutation() const;

  friend bool operator==(const InstanceContext&, const InstanceContext&) = default;
};
QB_JSON_FIELDS(InstanceContext, field("instance_id", &InstanceContext::InstanceID),
               field("host_id", &InstanceContext::HostID), field("game_id", &InstanceContext::GameID),
               field("runtime_variant", &InstanceContext::RuntimeVariant), field("os", &InstanceContext::OS),
               field("arch", &InstanceContext::Arch), field("build_identity", &InstanceContext::BuildIdentity),
               field("instance_revision", &InstanceContext::InstanceRevision),
               field("config_revision", &InstanceContext::ConfigRevision),
               field("mod_generation", &InstanceContext::ModGeneration),
               field("owner_mode", &InstanceContext::OwnerMode),
               field("process_state", &InstanceContext::ProcessState),
               field("permissions", &InstanceContext::Permissions));

}  // namespace qb::modmanager::domain
