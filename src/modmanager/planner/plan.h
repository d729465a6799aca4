// The plan document: the JSON object frozen inside a signed plan, as the
// mod manager's server wrote it (the user's command, the solver's result,
// the package sets before and after, file and field intents, the byte
// budget, and the evidence binding native and Workshop packages to exact
// content). Decoding it is strict: a key the document does not define
// refuses it, except inside the two package records, which skip keys they
// do not know. Keys match regardless of letter case, as the server's own
// decoder matches them. Nothing here stores anything.
//
//   PlanDocument doc = QB_TRY(planner::DecodePlanDocument(plan.Document.text));
//   PlanCommand cmd = QB_TRY(planner::ParsePlanCommand(bytes));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/values.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/signing/material.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::planner {

using domain::Decimal;
using domain::Digest;
using domain::ID;
using domain::PackageIdentity;
using domain::RelativePath;

// A versioned reference; its keys are its field names.
using Reference = domain::Reference;

struct WorkshopRulesetIdentity {
  domain::ID ID;
  Decimal Revision;
  Digest SHA256;
  friend bool operator==(const WorkshopRulesetIdentity&, const WorkshopRulesetIdentity&) = default;
};
QB_JSON_FIELDS(WorkshopRulesetIdentity, field("id", &WorkshopRulesetIdentity::ID),
               field("revision", &WorkshopRulesetIdentity::Revision),
               field("sha256", &WorkshopRulesetIdentity::SHA256));

// The Steam Workshop item a plan installs or updates.
struct WorkshopPlanEvidence {
  modwire::WorkshopTarget Target;
  modwire::Binding Binding;
  domain::ID AttemptID;
  std::string Manifest;
  Digest SealedRef;
  Digest TreeSHA256;
  std::uint64_t FileCount = 0;   // 1 to 100000
  std::uint64_t TotalBytes = 0;  // 1 to 2^63-1
  Digest BaselineSHA256;
  WorkshopRulesetIdentity Ruleset;
};
QB_JSON_FIELDS(WorkshopPlanEvidence, field("target", &WorkshopPlanEvidence::Target),
               field("binding", &WorkshopPlanEvidence::Binding),
               field("attempt_id", &WorkshopPlanEvidence::AttemptID),
               field("manifest", &WorkshopPlanEvidence::Manifest),
               field("sealed_ref", &WorkshopPlanEvidence::SealedRef),
               field("tree_sha256", &WorkshopPlanEvidence::TreeSHA256),
               field("file_count", &WorkshopPlanEvidence::FileCount),
               field("total_bytes", &WorkshopPlanEvidence::TotalBytes),
               field("baseline_sha256", &WorkshopPlanEvidence::BaselineSHA256),
               field("ruleset", &WorkshopPlanEvidence::Ruleset));

// A native package kept from an earlier deployment.
struct RetainedPackageEvidence {
  PackageIdentity Identity;
  Reference SourceRef;
  std::string VersionID;
  std::string ContentRevision;
  Digest TreeSHA256;
  Digest InfoSHA256;
  std::uint64_t FileCount = 0;
  std::uint64_t TotalBytes = 0;
  std::string OutputProfileRef;
  std::string AcquisitionMode;  // "ON_DEMAND_SEALED" or "CURATED_DIRECT"
  json::RawJSON Package;
};
QB_JSON_FIELDS(RetainedPackageEvidence, field("identity", &RetainedPackageEvidence::Identity),
               field("source_ref", &RetainedPackageEvidence::SourceRef),
               field("version_id", &RetainedPackageEvidence::VersionID),
               field("content_revision", &RetainedPackageEvidence::ContentRevision),
               field("tree_sha256", &RetainedPackageEvidence::TreeSHA256),
               field("info_sha256", &RetainedPackageEvidence::InfoSHA256),
               field("file_count", &RetainedPackageEvidence::FileCount),
               field("total_bytes", &RetainedPackageEvidence::TotalBytes),
               field("output_profile_ref", &RetainedPackageEvidence::OutputProfileRef),
               field("acquisition_mode", &RetainedPackageEvidence::AcquisitionMode),
               field("native_package", &RetainedPackageEvidence::Package));

// A native package fetched from a server-granted mirror.
struct DynamicPackageEvidence {
  PackageIdentity Identity;
  Reference SourceRef;
  std::string VersionID;
  std::string ContentRevision;
  Digest ArchiveSHA256;
  std::uint64_t ArchiveSizeBytes = 0;
  Digest TreeSHA256;
  Digest InfoSHA256;
  std::uint64_t FileCount = 0;
  std::string OutputProfileRef;
  json::RawJSON Package;
};
QB_JSON_FIELDS(DynamicPackageEvidence, field("identity", &DynamicPackageEvidence::Identity),
               field("source_ref", &DynamicPackageEvidence::SourceRef),
               field("version_id", &DynamicPackageEvidence::VersionID),
               field("content_revision", &DynamicPackageEvidence::ContentRevision),
               field("archive_sha256", &DynamicPackageEvidence::ArchiveSHA256),
               field("archive_size_bytes", &DynamicPackageEvidence::ArchiveSizeBytes),
               field("tree_sha256", &DynamicPackageEvidence::TreeSHA256),
               field("info_sha256", &DynamicPackageEvidence::InfoSHA256),
               field("file_count", &DynamicPackageEvidence::FileCount),
               field("output_profile_ref", &DynamicPackageEvidence::OutputProfileRef),
               field("native_package", &DynamicPackageEvidence::Package));

struct PlanSelection {
  ID PackageRef;
  std::optional<std::string> VersionID;
  std::optional<bool> Enabled;
  std::optional<Decimal> Order;
  friend bool operator==(const PlanSelection&, const PlanSelection&) = default;
};
QB_JSON_FIELDS(PlanSelection, field("package_ref", &PlanSelection::PackageRef),
               field("version_id", &PlanSelection::VersionID), field("enabled", &PlanSelection::Enabled),
               field("order", &PlanSelection::Order));

// The user's request that a plan answers; also the plan-creation body.
struct PlanCommand {
  domain::Action Action;
  std::vector<PlanSelection> Items;
  Decimal InstanceRevision;
  Decimal Generation;
  ID Key;
  friend bool operator==(const PlanCommand&, const PlanCommand&) = default;
};
QB_JSON_FIELDS(PlanCommand, field("action", &PlanCommand::Action), field("items", &PlanCommand::Items),
               field("expected_instance_revision", &PlanCommand::InstanceRevision),
               field("expected_generation", &PlanCommand::Generation),
               field("idempotency_key", &PlanCommand::Key));

// A package as a run last installed it.
struct Installed {
  PackageIdentity Identity;
  std::optional<std::string> VersionID;
  std::optional<Digest> ContentSHA256;
  bool Enabled = false;
  friend bool operator==(const Installed&, const Installed&) = default;
};
QB_JSON_FIELDS(Installed, field("identity", &Installed::Identity), field("version_id", &Installed::VersionID),
               field("content_sha256", &Installed::ContentSHA256), field("enabled", &Installed::Enabled));

// One package of the solver's result. Decoded leniently (see DecodeResolved).
struct Resolved {
  PackageIdentity Identity;
  std::optional<std::string> VersionID;
  std::optional<Digest> ContentSHA256;
  bool Enabled = false;
  std::optional<providers::Model> Version;  // kind "ModPackageVersion"
  std::vector<std::string> VersionOrderEvidenceRefs;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

struct Edge {
  ID From;
  ID To;
  std::string Requirement;
  std::string VersionID;
  bool Required = false;
  std::vector<std::string> EvidenceRefs;
};
QB_JSON_FIELDS(Edge, field("from", &Edge::From), field("to", &Edge::To), field("requirement", &Edge::Requirement),
               field("version_id", &Edge::VersionID), field("required", &Edge::Required),
               field("evidence_refs", &Edge::EvidenceRefs));

struct Issue {
  std::string Code;
  std::string Severity;
  std::vector<ID> PackageRefs;
  std::vector<std::string> EvidenceRefs;
  std::vector<ID> DependencyPath;
  std::string MessageKey;  // "mod_management.planner." and the code
  std::optional<domain::RelativePath> RelativePath;
  std::optional<std::string> VersionRequirement;
  std::optional<std::string> ExpectedVersionID;
  std::optional<std::string> ActualVersionID;
};
QB_JSON_FIELDS(Issue, field("code", &Issue::Code), field("severity", &Issue::Severity),
               field("package_refs", &Issue::PackageRefs), field("evidence_refs", &Issue::EvidenceRefs),
               field("dependency_path", &Issue::DependencyPath), field("message_key", &Issue::MessageKey),
               field("relative_path", &Issue::RelativePath),
               field("version_requirement", &Issue::VersionRequirement),
               field("expected_version_id", &Issue::ExpectedVersionID),
               field("actual_version_id", &Issue::ActualVersionID));

// The solver's result. A list that the document leaves out or sets to null
// is absent, which differs from an empty list.
struct SolverResult {
  std::optional<std::vector<Installed>> Before;
  std::optional<std::vector<Resolved>> After;
  std::vector<Edge> Edges;
  std::vector<Issue> Issues;
  bool Blocked = false;
  domain::Digest Digest;
};

// A package of the plan's before or after set. Decoded leniently.
struct PlanPackage {
  PackageIdentity Identity;
  std::optional<providers::Model> Version;
  bool Enabled = false;
  std::optional<Decimal> Order;
  friend bool operator==(const PlanPackage&, const PlanPackage&) = default;
};

struct PlanIssue {
  domain::ID ID;
  std::string Code;
  std::string Severity;
  std::string MessageKey;
  std::vector<domain::ID> PackageRefs;
  std::vector<std::string> EvidenceRefs;
  std::vector<domain::ID> DependencyPath;
  std::optional<domain::RelativePath> RelativePath;
};
QB_JSON_FIELDS(PlanIssue, field("issue_id", &PlanIssue::ID), field("code", &PlanIssue::Code),
               field("severity", &PlanIssue::Severity), field("message_key", &PlanIssue::MessageKey),
               field("package_refs", &PlanIssue::PackageRefs), field("evidence_refs", &PlanIssue::EvidenceRefs),
               field("dependency_path", &PlanIssue::DependencyPath),
               field("relative_path", &PlanIssue::RelativePath));

// What happens to one managed file: "EXPAND", "PRESERVE", "REMOVE_OWNED",
// "ACQUIRE_NATIVE" or "RECONCILE_OWNED".
struct FileIntent {
  std::string Kind;
  std::optional<ports::RootName> Root;
  std::optional<RelativePath> Path;
  std::vector<ID> PackageRefs;
  std::optional<Digest> ExpectedSHA256;
  json::RawJSON Mapping;
};
QB_JSON_FIELDS(FileIntent, field("kind", &FileIntent::Kind), field("root", &FileIntent::Root),
               field("relative_path", &FileIntent::Path), field("package_refs", &FileIntent::PackageRefs),
               field("expected_sha256", &FileIntent::ExpectedSHA256), field("mapping", &FileIntent::Mapping));

// A structured-file field that the plan edits.
struct FieldIntent {
  ports::RootName Root;
  RelativePath Path;
  std::string FieldRef;
  std::string ValueType;
  std::vector<PlanPackage> Packages;
  std::optional<Digest> ExpectedSHA256;
};

struct ResourceBudget {
  std::optional<Decimal> DownloadBytes;
  Decimal InstalledBytes;
  Decimal BackupBytes;
  Decimal RequiredFreeBytes;
};
QB_JSON_FIELDS(ResourceBudget, field("download_bytes", &ResourceBudget::DownloadBytes),
               field("installed_bytes", &ResourceBudget::InstalledBytes),
               field("backup_bytes", &ResourceBudget::BackupBytes),
               field("required_free_bytes", &ResourceBudget::RequiredFreeBytes));

struct PlanDocument {
  std::optional<WorkshopPlanEvidence> Workshop;
  std::vector<RetainedPackageEvidence> RetainedPackages;
  std::vector<DynamicPackageEvidence> DynamicPackages;
  std::string RoutingScope;  // "PRODUCTION" or "TEST"
  PlanCommand Command;
  Decimal SessionVersion;
  std::vector<signing::MaterialReference> Materials;
  SolverResult Solver;
  std::optional<std::vector<PlanPackage>> Before;
  std::optional<std::vector<PlanPackage>> After;
  std::vector<PlanIssue> Issues;
  std::optional<std::vector<FileIntent>> Files;
  std::optional<std::vector<FieldIntent>> Fields;
  ResourceBudget Budget;
  json::RawJSON NativeDeployment;
  json::RawJSON NativePolicy;
  std::optional<Time> NativeCreatedEmptyAt;
  json::RawJSON NativeTarget;
  // Absent and empty differ for these two: a plan without a native part
  // must carry neither, not even empty.
  std::optional<std::map<std::string, json::Bytes>> NativeInfos;  // by NativeInfoKey
  std::optional<std::vector<Installed>> NativeApplied;
  bool NodeRecheck = false;
};

// The document in text; MOD_INVALID_INPUT for anything it cannot hold, a
// key it does not define included. Errors of a version model's checks come
// back as they are.
Result<PlanDocument> DecodePlanDocument(std::string_view text);
// The document's JSON with the keys in the document's order.
Result<std::string> EncodePlanDocument(const PlanDocument& doc);

// The plan command in raw bytes, re-validated as a plan-creation body, each
// package selected once and each order used once, both expected counters
// present.
Result<PlanCommand> ParsePlanCommand(std::string_view bytes);

// The package records decode from their raw bytes: keys they do not know
// are skipped, and a version that is present and not null must be a valid
// "ModPackageVersion" read model. out changes only on success.
Error DecodePlanPackage(std::string_view bytes, PlanPackage& out);
Error DecodeResolved(std::string_view bytes, Resolved& out);

// An install or upgrade candidate offered to the Workshop preflight. Keys
// are the field names, matched regardless of case; unknown keys refused.
struct Candidate {
  providers::Model Version;
  std::string OS;
  std::string Arch;
  std::string RuntimeVariant;
  std::string Loader;
  std::optional<std::uint64_t> Ordinal;
  std::vector<std::string> OrdinalEvidenceRefs;
};
// Canonicalised within 2 MiB, decoded strictly as one value, the version
// validated as a "ModPackageVersion" read model.
Error DecodeCandidate(std::string_view bytes, Candidate& out);

// The lower-case hexadecimal SHA-256 of bytes.
Digest contentDigest(std::string_view bytes);

// The key of native_infos for a package version: the compact JSON array of
// the two strings, escaped as the server's encoder escapes them.
std::string NativeInfoKey(const ID& package_ref, std::string_view version_id);

// ---- JSON forms. The tables below write the records; the three records
// with decoding rules of their own read through those rules.
QB_JSON_FIELDS(PlanPackage, field("identity", &PlanPackage::Identity), field("version", &PlanPackage::Version),
               field("enabled", &PlanPackage::Enabled), field("order", &PlanPackage::Order));
QB_JSON_FIELDS(Resolved, field("identity", &Resolved::Identity), field("version_id", &Resolved::VersionID),
               field("content_sha256", &Resolved::ContentSHA256), field("enabled", &Resolved::Enabled),
               field("version", &Resolved::Version),
               field("version_order_evidence_refs", &Resolved::VersionOrderEvidenceRefs));
QB_JSON_FIELDS(Candidate, field("Version", &Candidate::Version), field("OS", &Candidate::OS),
               field("Arch", &Candidate::Arch), field("RuntimeVariant", &Candidate::RuntimeVariant),
               field("Loader", &Candidate::Loader), field("Ordinal", &Candidate::Ordinal),
               field("OrdinalEvidenceRefs", &Candidate::OrdinalEvidenceRefs));
Error JSONDecode(const json::Value& in, PlanPackage& out, json::DecodeContext& ctx);
Error JSONDecode(const json::Value& in, Resolved& out, json::DecodeContext& ctx);
Error JSONDecode(const json::Value& in, Candidate& out, json::DecodeContext& ctx);

QB_JSON_FIELDS(SolverResult, field("before", &SolverResult::Before), field("after", &SolverResult::After),
               field("edges", &SolverResult::Edges), field("issues", &SolverResult::Issues),
               field("blocked", &SolverResult::Blocked), field("digest", &SolverResult::Digest));
QB_JSON_FIELDS(FieldIntent, field("root", &FieldIntent::Root), field("relative_path", &FieldIntent::Path),
               field("field_ref", &FieldIntent::FieldRef), field("value_type", &FieldIntent::ValueType),
               field("packages", &FieldIntent::Packages),
               field("expected_sha256", &FieldIntent::ExpectedSHA256, omitempty));
QB_JSON_FIELDS(PlanDocument, field("workshop", &PlanDocument::Workshop, omitempty),
               field("retained_packages", &PlanDocument::RetainedPackages, omitempty),
               field("dynamic_packages", &PlanDocument::DynamicPackages, omitempty),
               field("routing_scope", &PlanDocument::RoutingScope), field("command", &PlanDocument::Command),
               field("session_version", &PlanDocument::SessionVersion),
               field("materials", &PlanDocument::Materials), field("solver", &PlanDocument::Solver),
               field("before", &PlanDocument::Before), field("after", &PlanDocument::After),
               field("issues", &PlanDocument::Issues), field("file_intents", &PlanDocument::Files),
               field("field_intents", &PlanDocument::Fields), field("resource_budget", &PlanDocument::Budget),
               field("native_deployment", &PlanDocument::NativeDeployment),
               field("native_policy", &PlanDocument::NativePolicy, omitempty),
               field("native_created_empty_at", &PlanDocument::NativeCreatedEmptyAt, omitempty),
               field("native_target", &PlanDocument::NativeTarget, omitempty),
               field("native_infos", &PlanDocument::NativeInfos, omitempty),
               field("native_applied", &PlanDocument::NativeApplied, omitempty),
               field("node_recheck_required", &PlanDocument::NodeRecheck));

}  // namespace qb::modmanager::planner
