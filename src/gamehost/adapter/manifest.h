// The game adapter manifest: one signed JSON document that tells the game
// host everything it may do with one game (node versions, platforms and
// primitive capabilities, artifact sources, configuration rendering and
// schema, processes, health, players, saves, mods and the recipes that chain
// them into plans). Manifests are written and signed by the service and only
// read here; nothing in one is trusted before Load (load.h) has checked it.
//
// Every record below reads and writes by the ordinary field rules of
// base/json (keys as the comments give them; "omitempty" keys are left out
// when empty), except HealthProfile, ArgvToken and PrimitiveReference, which
// are unions whose exact key set depends on their kind or primitive.
//
//   Manifest m;
//   QB_CHECK(adapter::decodeStrict(payload, m));   // canonical_json.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/adapter/capability_token.h"
#include "gamehost/adapter/player_list_query.h"
#include "gamehost/adapter/render_action.h"

namespace qb::gamehost::adapter {

// The largest manifest payload the game host reads.
inline constexpr std::size_t MaximumManifestBytes = 1 << 20;
// The adapter protocol this node speaks: major 1, minors up to 19.
inline constexpr std::int64_t CurrentProtocolMajor = 1;
inline constexpr std::int64_t CurrentProtocolMinor = 19;

// The media type of a manifest on the service API.
inline constexpr std::string_view ManifestMediaType = "application/vnd.quillbrook.game-adapter+json";

struct ProtocolVersion {
  std::int64_t Major = 0;  // major
  std::int64_t Minor = 0;  // minor
};

// Node software versions major.minor.patch; minimum included, maximum excluded.
struct VersionRange {
  std::string Minimum;           // minimum
  std::string MaximumExclusive;  // maximum_exclusive
};

struct CapabilityOfficialEvidence {
  std::string EvidenceID;        // evidence_id
  std::string OfficialSourceID;  // official_source_id
  std::string ContentSHA256;     // content_sha256
  std::string ObservedAt;        // observed_at
};

struct CapabilitySignature {
  std::string Algorithm;     // algorithm: ED25519
  std::string SigningKeyID;  // signing_key_id
  std::string Signature;     // signature: unpadded URL-safe base64
};

struct CapabilityRevocation {
  std::string Status;                // status: ACTIVE or REVOKED
  std::int64_t RegistryRevision = 0;  // registry_revision
  std::string CheckedAt;             // checked_at
  std::string RevokedAt;             // revoked_at, omitempty
};

struct CapabilityDeclaration {
  adapter::Capability Capability;              // capability
  CapabilityOfficialEvidence OfficialEvidence;  // official_evidence
  CapabilitySignature Signature;                // signature
  CapabilityRevocation Revocation;              // revocation
};

struct Platform {
  std::string PlatformID;            // platform_id
  std::string OSFamily;              // os_family: WINDOWS_DESKTOP, UBUNTU, ...
  std::string OSRelease;             // os_release: one release, or an Ubuntu release set
  std::string Architecture;          // architecture: AMD64, ...
  std::string DisplayKey;            // display_key
  std::string Availability;          // availability: AVAILABLE when usable
  std::string UnavailableReasonKey;  // unavailable_reason_key, omitempty
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct ArtifactIntegrity {
  std::int64_t SizeBytes = 0;            // size_bytes
  std::string SHA256;                    // sha256
  std::string PublisherSignaturePolicy;  // publisher_signature_policy
  std::string PublisherKeyReference;     // publisher_key_reference
};

// Protocol minors below 7 only.
struct DistributionArtifact {
  std::string DistributionArtifactID;    // distribution_artifact_id
  std::string OfficialSourceID;          // official_source_id
  std::string ArtifactReference;         // artifact_reference
  std::vector<std::string> PlatformIDs;  // platform_ids
  ArtifactIntegrity Integrity;           // integrity
};

struct InstallationArtifactBinding {
  std::string ArtifactID;     // artifact_id
  std::string InstallTarget;  // install_target
};

struct InstallationDependencyBinding {
  std::string DependencyID;              // dependency_id
  std::vector<std::int64_t> JavaMajors;  // java_majors, omitempty
  std::string ManagedEntrypoint;         // managed_entrypoint, omitempty
};

struct InstallationFileCopy {
  std::string SourceRelativePath;  // source_relative_path
  std::string TargetRelativePath;  // target_relative_path
};

struct InstallationEnvironmentVariable {
  std::string Name;                          // name
  std::vector<std::string> GameDirectories;  // game_directories
};

struct NativeModInstaller {
  std::string Kind;            // kind
  std::string EnabledFieldID;  // enabled_field_id
};

// Protocol minor 7 and above.
struct InstallationProfile {
  std::string ProfileID;                                         // profile_id
  std::vector<std::string> PlatformIDs;                          // platform_ids
  std::string SourceID;                                          // source_id
  std::string Provider;                                          // provider
  std::string CompatibilityProfileID;                            // compatibility_profile_id
  std::vector<InstallationArtifactBinding> ArtifactBindings;     // artifact_bindings
  std::vector<InstallationDependencyBinding> DependencyBindings;  // dependency_bindings
  InstallationLayout Layout;                                     // layout
  std::string UpdatePolicy;                                      // update_policy
  std::string GameEntrypoint;                                    // game_entrypoint, omitempty
  std::vector<std::string> EntrypointArgv;                       // entrypoint_argv, omitempty
  std::vector<InstallationFileCopy> FileCopies;                  // file_copies, omitempty
  std::vector<InstallationEnvironmentVariable> EntrypointEnvironment;  // entrypoint_environment, omitempty
  std::optional<adapter::NativeModInstaller> NativeModInstaller;      // native_mod_installer, omitempty
};

struct StopProfileFields {
  std::string Mechanism;                                   // mechanism
  std::string Signal;                                      // signal
  std::string Line;                                        // line
  std::map<std::string, std::string> StdinEncodingByPlatform;  // stdin_encoding_by_platform
  std::string PortID;                                      // port_id
  std::string CredentialField;                             // credential_field
  std::vector<std::string> Commands;                       // commands
  std::int64_t TimeoutSeconds = 0;                         // timeout_seconds
};

// Protocol minor 7 and above: a union by mechanism (OS_SIGNAL, STDIN_LINE,
// SOURCE_RCON), each with an exact key set; the members a mechanism does not
// use stay empty.
struct StopProfile : StopProfileFields {
  // Whether the document carried stdin_encoding_by_platform at all: an empty
  // object decodes, and validation still refuses it (1 to 32 entries).
  bool StdinEncodingGiven = false;
};

struct PortEntry {
  std::string PortID;                  // port_id
  std::string Purpose;                 // purpose
  std::string Protocol;                // protocol: TCP or UDP
  std::int64_t DefaultListenPort = 0;  // default_listen_port
  std::int64_t DefaultJoinPort = 0;    // default_join_port
  std::string Exposure;                // exposure: INSTANCE_LOCAL, ...
  bool Required = false;               // required
};

// ConfigRenderProfile and ConfigRenderMapping: render_action.h.

struct ExecutableBindingFields {
  std::string Kind;          // kind
  std::string GameFilePath;  // game_file_path
  std::string DependencyID;  // dependency_id
};

// The executable source of a process profile, a union by kind: GAME_FILE,
// MANAGED_DEPENDENCY or INSTALLATION_ENTRYPOINT, each with an exact key set.
struct ExecutableBinding : ExecutableBindingFields {};

struct ArgvToken;

// The members of an argument of a process profile; ArgvToken adds the union
// codec.
struct ArgvTokenFields {
  std::string Kind;                // kind
  std::string Value;               // value
  std::string FieldID;             // field_id
  std::string PortID;              // port_id
  std::string PortValue;           // port_value
  std::string Source;              // source
  std::string DependencyID;        // dependency_id
  std::string GameFilePath;        // game_file_path
  std::vector<ArgvToken> Segments;  // segments
  std::string Prefix;              // prefix
  std::string Suffix;              // suffix
  bool OmitIfUnset = false;        // omit_if_unset
  std::string PrecedingLiteral;    // preceding_literal
  std::string InstanceFilePath;    // instance_file_path
};

// One argument of a process profile, a union by kind: LITERAL, COMPOSITE,
// FIELD_FLAG, PORT_VALUE, FIELD_VALUE, MANAGED_PATH (whose key set also
// depends on its source) or SYSTEM_VALUE, each with an exact key set.
struct ArgvToken : ArgvTokenFields {};

struct ProcessProfile {
  std::string ProcessProfileID;                               // process_profile_id
  std::string ExecutableRelativePath;                         // executable_relative_path, omitempty
  std::optional<adapter::ExecutableBinding> ExecutableBinding;  // executable_binding, omitempty
  std::string WorkingDirectoryRelativePath;                   // working_directory_relative_path
  std::vector<ArgvToken> Argv;                                // argv
  bool InheritEnvironment = false;                            // inherit_environment
  std::int64_t GracefulStopTimeoutSeconds = 0;                // graceful_stop_timeout_seconds
};

struct HealthResultField {
  std::string Field;      // field: HEALTHY, PLAYER_COUNT, ...
  std::string ValueKind;  // value_kind: BOOLEAN, INTEGER, STRING, ...
};

// The members of a health profile; HealthProfile adds the union codec.
struct HealthProfileFields {
  std::string HealthProfileID;                  // health_profile_id
  std::string Kind;                             // kind
  std::string ProcessProfileID;                 // process_profile_id
  std::string PortID;                           // port_id
  std::string CredentialField;                  // credential_field
  std::string QueryProfile;                     // query_profile: SOURCE_A2S_INFO_V1, ...
  std::int64_t TimeoutMilliseconds = 0;         // timeout_milliseconds
  std::vector<HealthResultField> ResultFields;  // result_fields
};

// A union by kind: TCP_CONNECT, PROCESS_ALIVE, UDP_QUERY_PROFILE,
// MINECRAFT_STATUS_V1 or SOURCE_RCON_READINESS_V1, each with an exact key
// set that is read and written whole (empty values included).
struct HealthProfile : HealthProfileFields {};

struct PlayerCountProfile {
  std::string ProfileID;                      // profile_id
  std::vector<std::string> PlatformIDs;       // platform_ids
  std::string Kind;                           // kind
  std::string PortID;                         // port_id, omitempty
  std::string CredentialField;                // credential_field, omitempty
  std::string LogRelativePath;                // log_relative_path, omitempty
  std::vector<std::string> UpstreamVersions;  // upstream_versions
};

struct PublicProbeCheck {
  std::string PortID;    // port_id
  std::string Protocol;  // protocol
};

struct PublicProbeProfile {
  std::vector<PublicProbeCheck> Checks;  // checks
};

struct SaveSetEntry {
  std::string RelativePath;  // relative_path
  std::string Kind;          // kind
  bool Recursive = false;    // recursive
};

struct SaveValidation {
  std::string ArchiveFormat;                   // archive_format: ZIP, ...
  std::int64_t MaxEntries = 0;                 // max_entries
  std::int64_t MaxTotalUncompressedBytes = 0;  // max_total_uncompressed_bytes
  bool ForbidLinksAndDevices = false;          // forbid_links_and_devices
  bool ExcludeConfiguration = false;           // exclude_configuration
  bool ExcludeSecrets = false;                 // exclude_secrets
};

struct SaveProfile {
  std::string SaveProfileID;          // save_profile_id
  std::vector<SaveSetEntry> SaveSet;  // save_set
  std::string ConsistencyProfile;     // consistency_profile
  SaveValidation Validation;          // validation
  std::string RestoreScope;           // restore_scope
};

struct ModLoadBinding {
  std::string ConfigField;  // config_field
  std::string Encoding;     // encoding
};

struct ModProfile {
  std::string ModProfileID;                    // mod_profile_id
  std::string OfficialSourceID;                // official_source_id
  std::string SourceProfile;                   // source_profile
  std::string ModIDKind;                       // mod_id_kind
  std::string InstallRelativePath;             // install_relative_path
  std::vector<std::string> Operations;         // operations
  std::string PublisherSignaturePolicy;        // publisher_signature_policy
  bool AllowInstallScripts = false;            // allow_install_scripts
  bool RollbackRequired = false;               // rollback_required
  std::optional<ModLoadBinding> LoadBinding;   // load_binding, omitempty
};

struct PlayerActionPermission {
  std::string Action;           // action: LIST, KICK, BAN, ...
  std::string RiskLevel;        // risk_level
  std::string CommandTemplate;  // command_template, omitempty
};

struct PlayerRconBinding {
  std::string PortPurpose;      // port_purpose
  std::string CredentialField;  // credential_field
};

struct PlayerProfile {
  std::string PlayerProfileID;                  // player_profile_id
  std::string ProtocolProfile;                  // protocol_profile
  std::vector<PlayerActionPermission> Actions;  // actions
  std::optional<PlayerRconBinding> Rcon;        // rcon, omitempty
  std::optional<PlayerListQuery> ListQuery;     // list_query, omitempty
};

// The members of a recipe step; PrimitiveReference adds the union codec.
struct PrimitiveReferenceFields {
  std::string StepID;                      // step_id
  std::string Primitive;                   // primitive
  PrimitiveCapability RequiredCapability;  // required_capability
  std::string Operation;                   // operation
  std::string DistributionArtifactID;      // distribution_artifact_id
  std::string TargetRelativePath;          // target_relative_path
  std::string RenderProfileID;             // render_profile_id
  std::string ProcessProfileID;            // process_profile_id
  std::string HealthProfileID;             // health_profile_id
  std::string SaveProfileID;               // save_profile_id
  std::string ModProfileID;                // mod_profile_id
  std::string Action;                      // action
  std::string PlayerProfileID;             // player_profile_id
  std::string InstallationProfileID;       // installation_profile_id
};

// One recipe step, a union by primitive (DISTRIBUTION, ARCHIVE,
// CONFIG_RENDER, PROCESS, HEALTH_QUERY, SAVE, MOD, PLAYER_ACTION) with an
// exact key set per primitive that is read and written whole.
struct PrimitiveReference : PrimitiveReferenceFields {};

struct Recipe {
  std::vector<PrimitiveCapability> RequiredCapabilities;  // required_capabilities
  std::vector<PrimitiveReference> Steps;                  // steps
  std::vector<PrimitiveReference> RollbackSteps;          // rollback_steps
};

struct RecipeSet {
  Recipe Install;  // install
  Recipe Update;   // update
  Recipe Verify;   // verify
  Recipe Start;    // start
  Recipe Stop;     // stop
  Recipe Health;   // health
};

struct FieldGroup {
  std::string GroupID;           // group_id
  std::string LabelKey;          // label_key
  std::string DescriptionKey;    // description_key, omitempty
  std::int64_t Order = 0;        // order
  bool Collapsible = false;      // collapsible
  bool DefaultExpanded = false;  // default_expanded
};

struct NumberConstraints {
  double Minimum = 0;   // minimum
  double Maximum = 0;   // maximum
  double Step = 0;      // step
  std::string UnitKey;  // unit_key, omitempty
};

struct StringConstraints {
  std::int64_t MinLength = 0;  // min_length
  std::int64_t MaxLength = 0;  // max_length
  std::string Format;          // format
};

struct EnumOption {
  std::string Value;     // value
  std::string LabelKey;  // label_key
};

struct Dependency {
  std::string FieldID;              // field_id
  std::string Operator;             // operator
  std::vector<json::Value> Values;  // values: any JSON values
};

// One field of the configuration schema.
struct Field {
  std::string FieldID;                                          // field_id
  std::string GroupID;                                          // group_id
  std::string LabelKey;                                         // label_key
  std::string HelpKey;                                          // help_key, omitempty
  std::string ValueKind;                                        // value_kind
  bool Required = false;                                        // required
  json::Value DefaultValue;                                     // default_value, omitempty (null when absent)
  std::optional<adapter::NumberConstraints> NumberConstraints;  // number_constraints, omitempty
  std::optional<adapter::StringConstraints> StringConstraints;  // string_constraints, omitempty
  std::vector<EnumOption> EnumOptions;                          // enum_options, omitempty
  std::vector<Dependency> DependsOn;                            // depends_on
  bool Secret = false;                                          // secret
  bool RestartRequired = false;                                 // restart_required
  std::string UIHint;                                           // ui_hint
  std::int64_t Order = 0;                                       // order
};

// AdvancedGrammar: render_action.h.

struct ConfigurationSchema {
  std::string SchemaRevision;                       // schema_revision
  std::vector<FieldGroup> Groups;                   // groups
  std::vector<Field> Fields;                        // fields
  adapter::AdvancedGrammar AdvancedGrammar;         // advanced_grammar
  std::vector<Capability> CapabilityRequirements;  // capability_requirements
};

// A value of locales; locale equals its key and entries_sha256 is the hex
// SHA-256 of the canonical JSON of entries.
struct LocaleResource {
  std::string Locale;                          // locale
  std::map<std::string, std::string> Entries;  // entries
  std::string EntriesSHA256;                   // entries_sha256
};

struct DisplayBindings {
  std::string DisplayNameKey;                               // display_name_key
  std::string ShortDescriptionKey;                          // short_description_key
  std::string PublisherLabelKey;                            // publisher_label_key
  std::string SuggestedInstanceNameKey;                     // suggested_instance_name_key
  std::map<std::string, std::string> PortPurposeLabelKeys;  // port_purpose_label_keys
  std::string IconPNGBase64;                                // icon_png_base64, omitempty
};

struct CreationResourcePolicy {
  std::int64_t MemoryLimitBytes = 0;    // memory_limit_bytes
  std::int64_t CPUWeight = 0;           // cpu_weight
  std::int64_t CPULimitMillicores = 0;  // cpu_limit_millicores
  std::int64_t DiskReserveBytes = 0;    // disk_reserve_bytes
  std::int64_t DiskReservePercent = 0;  // disk_reserve_percent
  bool RestartOnHostBoot = false;       // restart_on_host_boot
  std::int64_t EstimateRevision = 0;    // estimate_revision
};

struct CreationWorkloadEstimate {
  std::int64_t InstallBytes = 0;    // install_bytes
  std::int64_t SaveBytes = 0;       // save_bytes
  std::int64_t TemporaryBytes = 0;  // temporary_bytes
};

struct CreationBackupPolicy {
  bool Enabled = false;             // enabled
  std::int64_t RetentionCount = 0;  // retention_count
  std::int64_t RetentionDays = 0;   // retention_days
  std::int64_t CapacityBytes = 0;   // capacity_bytes
};

struct CreationProfile {
  CreationResourcePolicy ResourcePolicy;      // resource_policy
  CreationWorkloadEstimate WorkloadEstimate;  // workload_estimate
  CreationBackupPolicy BackupPolicy;          // backup_policy
};

// The root object.
struct Manifest {
  std::int64_t ManifestVersion = 0;                           // manifest_version
  std::string GameID;                                         // game_id
  std::string AdapterRevision;                                // adapter_revision: the content digest
  ProtocolVersion AdapterProtocolVersion;                     // adapter_protocol_version
  VersionRange NodeVersionRange;                              // node_version_range
  std::vector<Capability> Capabilities;                       // capabilities
  std::vector<CapabilityDeclaration> CapabilityDeclarations;  // capability_declarations, omitempty
  std::vector<PrimitiveCapability> RequiredCapabilities;      // required_capabilities
  std::string ReleaseEvidenceID;                              // release_evidence_id
  std::vector<Platform> SupportedPlatforms;                   // supported_platforms
  std::vector<DistributionArtifact> DistributionArtifacts;    // distribution_artifacts, omitempty
  std::vector<InstallationProfile> InstallationProfiles;      // installation_profiles, omitempty
  std::optional<adapter::StopProfile> StopProfile;            // stop_profile, omitempty
  std::vector<PortEntry> PortBundle;                          // port_bundle
  std::vector<ConfigRenderProfile> ConfigRenderProfiles;      // config_render_profiles
  std::vector<ProcessProfile> ProcessProfiles;                // process_profiles
  std::vector<HealthProfile> HealthProfiles;                  // health_profiles
  std::vector<PlayerCountProfile> PlayerCountProfiles;        // player_count_profiles, omitempty
  std::optional<adapter::PublicProbeProfile> PublicProbeProfile;  // public_probe_profile, omitempty
  std::vector<SaveProfile> SaveProfiles;                      // save_profiles
  std::vector<ModProfile> ModProfiles;                        // mod_profiles
  std::vector<PlayerProfile> PlayerProfiles;                  // player_profiles
  RecipeSet Recipes;                                          // recipes
  adapter::ConfigurationSchema ConfigurationSchema;           // configuration_schema
  std::map<std::string, LocaleResource> Locales;              // locales: locale tag -> resource
  std::optional<DisplayBindings> Display;                     // display, omitempty
  std::optional<adapter::CreationProfile> CreationProfile;    // creation_profile, omitempty
  std::string CanonicalSHA256;                                // canonical_sha256
  std::string SigningKeyID;                                   // signing_key_id
  std::string Signature;                                      // signature: unpadded URL-safe base64

  // The whole-manifest validation that loading runs after the raw shape
  // check (manifest_validation.h); the first failing rule, wrapping
  // ErrManifestInvalid, or nothing.
  Error validate() const;
};

// The union codecs. Reading fails with "unknown health profile kind %q",
// "unknown adapter primitive %q", "unknown union field %q", "required union
// field %q is missing" or a capability token error; writing a record of an
// unknown kind or primitive sets that error on the writer.
void JSONEncode(json::Writer& w, const HealthProfile& p);
Error JSONDecode(const json::Value& in, HealthProfile& out, json::DecodeContext& ctx);
void JSONEncode(json::Writer& w, const PrimitiveReference& s);
// Reading an argv token fails with "unknown argv token kind %q" or an
// exact-key error; writing one of an unknown kind sets that error.
void JSONEncode(json::Writer& w, const ArgvToken& t);
Error JSONDecode(const json::Value& in, ArgvToken& out, json::DecodeContext& ctx);
Error JSONDecode(const json::Value& in, PrimitiveReference& out, json::DecodeContext& ctx);
// Reading fails with "unknown executable binding kind %q" or an exact-key
// error; writing one of an unknown kind sets that error.
void JSONEncode(json::Writer& w, const ExecutableBinding& b);
Error JSONDecode(const json::Value& in, ExecutableBinding& out, json::DecodeContext& ctx);
// Reading fails with "unknown stop mechanism %q", "stdin encoding overrides
// cannot be null" or an exact-key error; writing one of an unknown mechanism
// sets the first.
void JSONEncode(json::Writer& w, const StopProfile& s);
Error JSONDecode(const json::Value& in, StopProfile& out, json::DecodeContext& ctx);

// The five-key form of the profile-based primitives (MOD, SAVE, PROCESS,
// HEALTH_QUERY, CONFIG_RENDER), keys in byte order.
void marshalProfilePrimitive(json::Writer& w, std::string_view stepID, std::string_view primitive,
                             const PrimitiveCapability& requiredCapability, std::string_view operation,
                             std::string_view profileKey, std::string_view profileID);

QB_JSON_FIELDS(ProtocolVersion, field("major", &ProtocolVersion::Major), field("minor", &ProtocolVersion::Minor));
QB_JSON_FIELDS(VersionRange, field("minimum", &VersionRange::Minimum),
               field("maximum_exclusive", &VersionRange::MaximumExclusive));
QB_JSON_FIELDS(CapabilityOfficialEvidence, field("evidence_id", &CapabilityOfficialEvidence::EvidenceID),
               field("official_source_id", &CapabilityOfficialEvidence::OfficialSourceID),
               field("content_sha256", &CapabilityOfficialEvidence::ContentSHA256),
               field("observed_at", &CapabilityOfficialEvidence::ObservedAt));
QB_JSON_FIELDS(CapabilitySignature, field("algorithm", &CapabilitySignature::Algorithm),
               field("signing_key_id", &CapabilitySignature::SigningKeyID),
               field("signature", &CapabilitySignature::Signature));
QB_JSON_FIELDS(CapabilityRevocation, field("status", &CapabilityRevocation::Status),
               field("registry_revision", &CapabilityRevocation::RegistryRevision),
               field("checked_at", &CapabilityRevocation::CheckedAt),
               field("revoked_at", &CapabilityRevocation::RevokedAt, omitempty));
QB_JSON_FIELDS(CapabilityDeclaration, field("capability", &CapabilityDeclaration::Capability),
               field("official_evidence", &CapabilityDeclaration::OfficialEvidence),
               field("signature", &CapabilityDeclaration::Signature),
               field("revocation", &CapabilityDeclaration::Revocation));
QB_JSON_FIELDS(Platform, field("platform_id", &Platform::PlatformID), field("os_family", &Platform::OSFamily),
               field("os_release", &Platform::OSRelease), field("architecture", &Platform::Architecture),
               field("display_key", &Platform::DisplayKey), field("availability", &Platform::Availability),
               field("unavailable_reason_key", &Platform::UnavailableReasonKey, omitempty));
QB_JSON_FIELDS(ArtifactIntegrity, field("size_bytes", &ArtifactIntegrity::SizeBytes),
               field("sha256", &ArtifactIntegrity::SHA256),
               field("publisher_signature_policy", &ArtifactIntegrity::PublisherSignaturePolicy),
               field("publisher_key_reference", &ArtifactIntegrity::PublisherKeyReference));
QB_JSON_FIELDS(DistributionArtifact, field("distribution_artifact_id", &DistributionArtifact::DistributionArtifactID),
               field("official_source_id", &DistributionArtifact::OfficialSourceID),
               field("artifact_reference", &DistributionArtifact::ArtifactReference),
               field("platform_ids", &DistributionArtifact::PlatformIDs),
               field("integrity", &DistributionArtifact::Integrity));
QB_JSON_FIELDS(InstallationArtifactBinding, field("artifact_id", &InstallationArtifactBinding::ArtifactID),
               field("install_target", &InstallationArtifactBinding::InstallTarget));
QB_JSON_FIELDS(InstallationDependencyBinding, field("dependency_id", &InstallationDependencyBinding::DependencyID),
               field("java_majors", &InstallationDependencyBinding::JavaMajors, omitempty),
               field("managed_entrypoint", &InstallationDependencyBinding::ManagedEntrypoint, omitempty));
QB_JSON_FIELDS(MutableRoot, field("relative_path", &MutableRoot::RelativePath),
               field("purpose", &MutableRoot::Purpose));
QB_JSON_FIELDS(ConfigBinding, field("render_profile_id", &ConfigBinding::RenderProfileID),
               field("target_relative_path", &ConfigBinding::TargetRelativePath));
QB_JSON_FIELDS(InstallationLayout, field("mutable_roots", &InstallationLayout::MutableRoots),
               field("config_bindings", &InstallationLayout::ConfigBindings),
               field("save_roots", &InstallationLayout::SaveRoots), field("log_roots", &InstallationLayout::LogRoots));
QB_JSON_FIELDS(InstallationFileCopy, field("source_relative_path", &InstallationFileCopy::SourceRelativePath),
               field("target_relative_path", &InstallationFileCopy::TargetRelativePath));
QB_JSON_FIELDS(InstallationEnvironmentVariable, field("name", &InstallationEnvironmentVariable::Name),
               field("game_directories", &InstallationEnvironmentVariable::GameDirectories));
QB_JSON_FIELDS(NativeModInstaller, field("kind", &NativeModInstaller::Kind),
               field("enabled_field_id", &NativeModInstaller::EnabledFieldID));
QB_JSON_FIELDS(InstallationProfile, field("profile_id", &InstallationProfile::ProfileID),
               field("platform_ids", &InstallationProfile::PlatformIDs),
               field("source_id", &InstallationProfile::SourceID), field("provider", &InstallationProfile::Provider),
               field("compatibility_profile_id", &InstallationProfile::CompatibilityProfileID),
               field("artifact_bindings", &InstallationProfile::ArtifactBindings),
               field("dependency_bindings", &InstallationProfile::DependencyBindings),
               field("layout", &InstallationProfile::Layout),
               field("update_policy", &InstallationProfile::UpdatePolicy),
               field("game_entrypoint", &InstallationProfile::GameEntrypoint, omitempty),
               field("entrypoint_argv", &InstallationProfile::EntrypointArgv, omitempty),
               field("file_copies", &InstallationProfile::FileCopies, omitempty),
               field("entrypoint_environment", &InstallationProfile::EntrypointEnvironment, omitempty),
               field("native_mod_installer", &InstallationProfile::NativeModInstaller, omitempty));
QB_JSON_FIELDS(StopProfileFields, field("mechanism", &StopProfileFields::Mechanism),
               field("signal", &StopProfileFields::Signal), field("line", &StopProfileFields::Line),
               field("stdin_encoding_by_platform", &StopProfileFields::StdinEncodingByPlatform),
               field("port_id", &StopProfileFields::PortID),
               field("credential_field", &StopProfileFields::CredentialField),
               field("commands", &StopProfileFields::Commands),
               field("timeout_seconds", &StopProfileFields::TimeoutSeconds));
QB_JSON_FIELDS(PortEntry, field("port_id", &PortEntry::PortID), field("purpose", &PortEntry::Purpose),
               field("protocol", &PortEntry::Protocol), field("default_listen_port", &PortEntry::DefaultListenPort),
               field("default_join_port", &PortEntry::DefaultJoinPort), field("exposure", &PortEntry::Exposure),
               field("required", &PortEntry::Required));
QB_JSON_FIELDS(PortValueSourceSpec, field("port_id", &PortValueSourceSpec::PortID),
               field("port_value", &PortValueSourceSpec::PortValue));
QB_JSON_FIELDS(SystemValueSourceSpec, field("value", &SystemValueSourceSpec::Value));
QB_JSON_FIELDS(LicenseAcceptanceSourceSpec, field("license_id", &LicenseAcceptanceSourceSpec::LicenseID));
QB_JSON_FIELDS(ManagedPathSourceSpec, field("instance_relative_path", &ManagedPathSourceSpec::InstanceRelativePath));
QB_JSON_FIELDS(ConfigRenderMapping, field("field_id", &ConfigRenderMapping::FieldID, omitempty),
               field("destination_key", &ConfigRenderMapping::DestinationKey),
               field("destination_section", &ConfigRenderMapping::DestinationSection, omitempty),
               field("repeated_values", &ConfigRenderMapping::RepeatedValues, omitempty),
               field("value_encoding", &ConfigRenderMapping::ValueEncoding),
               field("missing_value_behavior", &ConfigRenderMapping::MissingValueBehavior),
               field("port_value_source", &ConfigRenderMapping::PortValueSource, omitempty),
               field("system_value_source", &ConfigRenderMapping::SystemValueSource, omitempty),
               field("license_acceptance_source", &ConfigRenderMapping::LicenseAcceptanceSource, omitempty),
               field("managed_path_source", &ConfigRenderMapping::ManagedPathSource, omitempty),
               field("literal_value", &ConfigRenderMapping::LiteralValue, omitempty));
QB_JSON_FIELDS(ConfigRenderProfile, field("render_profile_id", &ConfigRenderProfile::RenderProfileID),
               field("renderer", &ConfigRenderProfile::Renderer),
               field("target_relative_path", &ConfigRenderProfile::TargetRelativePath),
               field("struct_line_section", &ConfigRenderProfile::StructLineSection, omitempty),
               field("struct_line_key", &ConfigRenderProfile::StructLineKey, omitempty),
               field("mappings", &ConfigRenderProfile::Mappings));
QB_JSON_FIELDS(ExecutableBindingFields, field("kind", &ExecutableBindingFields::Kind),
               field("game_file_path", &ExecutableBindingFields::GameFilePath),
               field("dependency_id", &ExecutableBindingFields::DependencyID));
QB_JSON_FIELDS(ArgvTokenFields, field("kind", &ArgvTokenFields::Kind), field("value", &ArgvTokenFields::Value),
               field("field_id", &ArgvTokenFields::FieldID), field("port_id", &ArgvTokenFields::PortID),
               field("port_value", &ArgvTokenFields::PortValue), field("source", &ArgvTokenFields::Source),
               field("dependency_id", &ArgvTokenFields::DependencyID),
               field("game_file_path", &ArgvTokenFields::GameFilePath), field("segments", &ArgvTokenFields::Segments),
               field("prefix", &ArgvTokenFields::Prefix), field("suffix", &ArgvTokenFields::Suffix),
               field("omit_if_unset", &ArgvTokenFields::OmitIfUnset),
               field("preceding_literal", &ArgvTokenFields::PrecedingLiteral),
               field("instance_file_path", &ArgvTokenFields::InstanceFilePath));
QB_JSON_FIELDS(ProcessProfile, field("process_profile_id", &ProcessProfile::ProcessProfileID),
               field("executable_relative_path", &ProcessProfile::ExecutableRelativePath, omitempty),
               field("executable_binding", &ProcessProfile::ExecutableBinding, omitempty),
               field("working_directory_relative_path", &ProcessProfile::WorkingDirectoryRelativePath),
               field("argv", &ProcessProfile::Argv), field("inherit_environment", &ProcessProfile::InheritEnvironment),
               field("graceful_stop_timeout_seconds", &ProcessProfile::GracefulStopTimeoutSeconds));
QB_JSON_FIELDS(HealthResultField, field("field", &HealthResultField::Field),
               field("value_kind", &HealthResultField::ValueKind));
QB_JSON_FIELDS(HealthProfileFields, field("health_profile_id", &HealthProfileFields::HealthProfileID),
               field("kind", &HealthProfileFields::Kind),
               field("process_profile_id", &HealthProfileFields::ProcessProfileID),
               field("port_id", &HealthProfileFields::PortID),
               field("credential_field", &HealthProfileFields::CredentialField),
               field("query_profile", &HealthProfileFields::QueryProfile),
               field("timeout_milliseconds", &HealthProfileFields::TimeoutMilliseconds),
               field("result_fields", &HealthProfileFields::ResultFields));
QB_JSON_FIELDS(PlayerCountProfile, field("profile_id", &PlayerCountProfile::ProfileID),
               field("platform_ids", &PlayerCountProfile::PlatformIDs), field("kind", &PlayerCountProfile::Kind),
               field("port_id", &PlayerCountProfile::PortID, omitempty),
               field("credential_field", &PlayerCountProfile::CredentialField, omitempty),
               field("log_relative_path", &PlayerCountProfile::LogRelativePath, omitempty),
               field("upstream_versions", &PlayerCountProfile::UpstreamVersions));
QB_JSON_FIELDS(PublicProbeCheck, field("port_id", &PublicProbeCheck::PortID),
               field("protocol", &PublicProbeCheck::Protocol));
QB_JSON_FIELDS(PublicProbeProfile, field("checks", &PublicProbeProfile::Checks));
QB_JSON_FIELDS(SaveSetEntry, field("relative_path", &SaveSetEntry::RelativePath), field("kind", &SaveSetEntry::Kind),
               field("recursive", &SaveSetEntry::Recursive));
QB_JSON_FIELDS(SaveValidation, field("archive_format", &SaveValidation::ArchiveFormat),
               field("max_entries", &SaveValidation::MaxEntries),
               field("max_total_uncompressed_bytes", &SaveValidation::MaxTotalUncompressedBytes),
               field("forbid_links_and_devices", &SaveValidation::ForbidLinksAndDevices),
               field("exclude_configuration", &SaveValidation::ExcludeConfiguration),
               field("exclude_secrets", &SaveValidation::ExcludeSecrets));
QB_JSON_FIELDS(SaveProfile, field("save_profile_id", &SaveProfile::SaveProfileID),
               field("save_set", &SaveProfile::SaveSet), field("consistency_profile", &SaveProfile::ConsistencyProfile),
               field("validation", &SaveProfile::Validation), field("restore_scope", &SaveProfile::RestoreScope));
QB_JSON_FIELDS(ModLoadBinding, field("config_field", &ModLoadBinding::ConfigField),
               field("encoding", &ModLoadBinding::Encoding));
QB_JSON_FIELDS(ModProfile, field("mod_profile_id", &ModProfile::ModProfileID),
               field("official_source_id", &ModProfile::OfficialSourceID),
               field("source_profile", &ModProfile::SourceProfile), field("mod_id_kind", &ModProfile::ModIDKind),
               field("install_relative_path", &ModProfile::InstallRelativePath),
               field("operations", &ModProfile::Operations),
               field("publisher_signature_policy", &ModProfile::PublisherSignaturePolicy),
               field("allow_install_scripts", &ModProfile::AllowInstallScripts),
               field("rollback_required", &ModProfile::RollbackRequired),
               field("load_binding", &ModProfile::LoadBinding, omitempty));
QB_JSON_FIELDS(PlayerActionPermission, field("action", &PlayerActionPermission::Action),
               field("risk_level", &PlayerActionPermission::RiskLevel),
               field("command_template", &PlayerActionPermission::CommandTemplate, omitempty));
QB_JSON_FIELDS(PlayerRconBinding, field("port_purpose", &PlayerRconBinding::PortPurpose),
               field("credential_field", &PlayerRconBinding::CredentialField));
QB_JSON_FIELDS(PlayerListQuery, field("command", &PlayerListQuery::Command),
               field("response_format", &PlayerListQuery::ResponseFormat),
               field("platform_id_format", &PlayerListQuery::PlatformIDFormat),
               field("empty_response", &PlayerListQuery::EmptyResponse));
QB_JSON_FIELDS(PlayerProfile, field("player_profile_id", &PlayerProfile::PlayerProfileID),
               field("protocol_profile", &PlayerProfile::ProtocolProfile), field("actions", &PlayerProfile::Actions),
               field("rcon", &PlayerProfile::Rcon, omitempty), field("list_query", &PlayerProfile::ListQuery, omitempty));
QB_JSON_FIELDS(PrimitiveReferenceFields, field("step_id", &PrimitiveReferenceFields::StepID),
               field("primitive", &PrimitiveReferenceFields::Primitive),
               field("required_capability", &PrimitiveReferenceFields::RequiredCapability),
               field("operation", &PrimitiveReferenceFields::Operation),
               field("distribution_artifact_id", &PrimitiveReferenceFields::DistributionArtifactID),
               field("target_relative_path", &PrimitiveReferenceFields::TargetRelativePath),
               field("render_profile_id", &PrimitiveReferenceFields::RenderProfileID),
               field("process_profile_id", &PrimitiveReferenceFields::ProcessProfileID),
               field("health_profile_id", &PrimitiveReferenceFields::HealthProfileID),
               field("save_profile_id", &PrimitiveReferenceFields::SaveProfileID),
               field("mod_profile_id", &PrimitiveReferenceFields::ModProfileID),
               field("action", &PrimitiveReferenceFields::Action),
               field("player_profile_id", &PrimitiveReferenceFields::PlayerProfileID),
               field("installation_profile_id", &PrimitiveReferenceFields::InstallationProfileID));
QB_JSON_FIELDS(Recipe, field("required_capabilities", &Recipe::RequiredCapabilities), field("steps", &Recipe::Steps),
               field("rollback_steps", &Recipe::RollbackSteps));
QB_JSON_FIELDS(RecipeSet, field("install", &RecipeSet::Install), field("update", &RecipeSet::Update),
               field("verify", &RecipeSet::Verify), field("start", &RecipeSet::Start), field("stop", &RecipeSet::Stop),
               field("health", &RecipeSet::Health));
QB_JSON_FIELDS(FieldGroup, field("group_id", &FieldGroup::GroupID), field("label_key", &FieldGroup::LabelKey),
               field("description_key", &FieldGroup::DescriptionKey, omitempty), field("order", &FieldGroup::Order),
               field("collapsible", &FieldGroup::Collapsible),
               field("default_expanded", &FieldGroup::DefaultExpanded));
QB_JSON_FIELDS(NumberConstraints, field("minimum", &NumberConstraints::Minimum),
               field("maximum", &NumberConstraints::Maximum), field("step", &NumberConstraints::Step),
               field("unit_key", &NumberConstraints::UnitKey, omitempty));
QB_JSON_FIELDS(StringConstraints, field("min_length", &StringConstraints::MinLength),
               field("max_length", &StringConstraints::MaxLength), field("format", &StringConstraints::Format));
QB_JSON_FIELDS(EnumOption, field("value", &EnumOption::Value), field("label_key", &EnumOption::LabelKey));
QB_JSON_FIELDS(Dependency, field("field_id", &Dependency::FieldID), field("operator", &Dependency::Operator),
               field("values", &Dependency::Values));
QB_JSON_FIELDS(Field, field("field_id", &Field::FieldID), field("group_id", &Field::GroupID),
               field("label_key", &Field::LabelKey), field("help_key", &Field::HelpKey, omitempty),
               field("value_kind", &Field::ValueKind), field("required", &Field::Required),
               field("default_value", &Field::DefaultValue, omitempty),
               field("number_constraints", &Field::NumberConstraints, omitempty),
               field("string_constraints", &Field::StringConstraints, omitempty),
               field("enum_options", &Field::EnumOptions, omitempty), field("depends_on", &Field::DependsOn),
               field("secret", &Field::Secret), field("restart_required", &Field::RestartRequired),
               field("ui_hint", &Field::UIHint), field("order", &Field::Order));
QB_JSON_FIELDS(AdvancedGrammar, field("enabled", &AdvancedGrammar::Enabled),
               field("max_entries", &AdvancedGrammar::MaxEntries), field("name_kind", &AdvancedGrammar::NameKind),
               field("name_max_length", &AdvancedGrammar::NameMaxLength),
               field("allowed_value_kinds", &AdvancedGrammar::AllowedValueKinds),
               field("string_value_max_length", &AdvancedGrammar::StringValueMaxLength),
               field("case_sensitive", &AdvancedGrammar::CaseSensitive));
QB_JSON_FIELDS(ConfigurationSchema, field("schema_revision", &ConfigurationSchema::SchemaRevision),
               field("groups", &ConfigurationSchema::Groups), field("fields", &ConfigurationSchema::Fields),
               field("advanced_grammar", &ConfigurationSchema::AdvancedGrammar),
               field("capability_requirements", &ConfigurationSchema::CapabilityRequirements));
QB_JSON_FIELDS(LocaleResource, field("locale", &LocaleResource::Locale), field("entries", &LocaleResource::Entries),
               field("entries_sha256", &LocaleResource::EntriesSHA256));
QB_JSON_FIELDS(DisplayBindings, field("display_name_key", &DisplayBindings::DisplayNameKey),
               field("short_description_key", &DisplayBindings::ShortDescriptionKey),
               field("publisher_label_key", &DisplayBindings::PublisherLabelKey),
               field("suggested_instance_name_key", &DisplayBindings::SuggestedInstanceNameKey),
               field("port_purpose_label_keys", &DisplayBindings::PortPurposeLabelKeys),
               field("icon_png_base64", &DisplayBindings::IconPNGBase64, omitempty));
QB_JSON_FIELDS(CreationResourcePolicy, field("memory_limit_bytes", &CreationResourcePolicy::MemoryLimitBytes),
               field("cpu_weight", &CreationResourcePolicy::CPUWeight),
               field("cpu_limit_millicores", &CreationResourcePolicy::CPULimitMillicores),
               field("disk_reserve_bytes", &CreationResourcePolicy::DiskReserveBytes),
               field("disk_reserve_percent", &CreationResourcePolicy::DiskReservePercent),
               field("restart_on_host_boot", &CreationResourcePolicy::RestartOnHostBoot),
               field("estimate_revision", &CreationResourcePolicy::EstimateRevision));
QB_JSON_FIELDS(CreationWorkloadEstimate, field("install_bytes", &CreationWorkloadEstimate::InstallBytes),
               field("save_bytes", &CreationWorkloadEstimate::SaveBytes),
               field("temporary_bytes", &CreationWorkloadEstimate::TemporaryBytes));
QB_JSON_FIELDS(CreationBackupPolicy, field("enabled", &CreationBackupPolicy::Enabled),
               field("retention_count", &CreationBackupPolicy::RetentionCount),
               field("retention_days", &CreationBackupPolicy::RetentionDays),
               field("capacity_bytes", &CreationBackupPolicy::CapacityBytes));
QB_JSON_FIELDS(CreationProfile, field("resource_policy", &CreationProfile::ResourcePolicy),
               field("workload_estimate", &CreationProfile::WorkloadEstimate),
               field("backup_policy", &CreationProfile::BackupPolicy));
QB_JSON_FIELDS(Manifest, field("manifest_version", &Manifest::ManifestVersion), field("game_id", &Manifest::GameID),
               field("adapter_revision", &Manifest::AdapterRevision),
               field("adapter_protocol_version", &Manifest::AdapterProtocolVersion),
               field("node_version_range", &Manifest::NodeVersionRange),
               field("capabilities", &Manifest::Capabilities),
               field("capability_declarations", &Manifest::CapabilityDeclarations, omitempty),
               field("required_capabilities", &Manifest::RequiredCapabilities),
               field("release_evidence_id", &Manifest::ReleaseEvidenceID),
               field("supported_platforms", &Manifest::SupportedPlatforms),
               field("distribution_artifacts", &Manifest::DistributionArtifacts, omitempty),
               field("installation_profiles", &Manifest::InstallationProfiles, omitempty),
               field("stop_profile", &Manifest::StopProfile, omitempty),
               field("port_bundle", &Manifest::PortBundle),
               field("config_render_profiles", &Manifest::ConfigRenderProfiles),
               field("process_profiles", &Manifest::ProcessProfiles),
               field("health_profiles", &Manifest::HealthProfiles),
               field("player_count_profiles", &Manifest::PlayerCountProfiles, omitempty),
               field("public_probe_profile", &Manifest::PublicProbeProfile, omitempty),
               field("save_profiles", &Manifest::SaveProfiles), field("mod_profiles", &Manifest::ModProfiles),
               field("player_profiles", &Manifest::PlayerProfiles), field("recipes", &Manifest::Recipes),
               field("configuration_schema", &Manifest::ConfigurationSchema), field("locales", &Manifest::Locales),
               field("display", &Manifest::Display, omitempty),
               field("creation_profile", &Manifest::CreationProfile, omitempty),
               field("canonical_sha256", &Manifest::CanonicalSHA256),
               field("signing_key_id", &Manifest::SigningKeyID), field("signature", &Manifest::Signature));

}  // namespace qb::gamehost::adapter
