// The Workshop rule model. A Workshop package declares its own install
// rules, but nothing is placed on its word alone: a game spec (GameSpec)
// fixes, per rule type, where files land, who owns the destination, which
// dependencies the rule type brings, which files are never copied and where
// the running game may write; a signed ruleset (Ruleset) narrows that to the
// rule types and limits one review allowed. Resolve turns a package into the
// output plan under both. Specs are values, found through a Registry that is
// built once and never changes.
//
//   const GameSpec* spec = registry.Lookup("palworld", "dedicated");
//   ResolvedPlan plan = QB_TRY(Resolve({.Spec = *spec, .Ruleset = rs, .Package = pkg, .Tree = &tree}));
//   if (!plan.Issues.empty()) ...   // findings to show, not errors
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::workshoprules {

inline constexpr std::string_view kPackageNamePlaceholder = "{PackageName}";
inline constexpr std::string_view kSamplePackageName = "SamplePackage";
inline constexpr std::uint64_t kMaxMutableBytes = 67108864;
inline constexpr std::uint64_t kMaxMutableFiles = 256;
inline constexpr std::uint8_t kMaxMutableDepth = 8;
inline constexpr std::uint64_t kMaxOutputBytes = 268435456;
inline constexpr std::uint64_t kMaxOutputFiles = 500;
inline constexpr std::size_t kMaxMutableScopes = 8;

// "^[A-Za-z][A-Za-z0-9_.-]{0,31}$"
bool ValidRuleType(std::string_view type);

struct OwnershipModeValues {
  static constexpr std::array<std::string_view, 2> kValues = {"PACKAGE_ISOLATED", "SHARED_BY_FILE"};
};
// Whether a rule's destination belongs to one package or is shared file by
// file.
using OwnershipMode = domain::TextEnum<OwnershipModeValues>;
inline const OwnershipMode kPackageIsolated = "PACKAGE_ISOLATED";
inline const OwnershipMode kSharedByFile = "SHARED_BY_FILE";

struct SourceShapeValues {
  static constexpr std::array<std::string_view, 4> kValues = {"PACKAGE_ROOT", "FILE", "DIRECTORY_CONTENTS",
                                                              "DIRECTORY_PRESERVE_LEAF"};
};
using SourceShape = domain::TextEnum<SourceShapeValues>;

struct Platform {
  std::string OS;
  std::string Arch;
  friend bool operator==(const Platform&, const Platform&) = default;
};

// Whether the running game may write into a rule's destination.
struct MutableDataPolicy {
  bool Enabled = false;
  bool AllowLua = false;
  std::vector<std::string> AllowedExtensions;  // empty: the defaults
  std::uint64_t DefaultMaxBytes = 0;
  std::uint64_t DefaultMaxFiles = 0;
  std::uint8_t MaxDepth = 0;

  // Empty when disabled; else the own or default list, ".lua" when allowed,
  // ascending without duplicates.
  std::vector<std::string> EffectiveExtensions() const;
  // MOD_INVALID_INPUT, or the extension check's error unchanged.
  Error Validate(const OwnershipMode& ownership) const;
};

// One area of a package's output that the running game may write.
struct MutableScope {
  std::string RootPath;
  std::vector<std::string> AllowedExtensions;
  std::uint8_t MaxDepth = 0;

  Error Validate() const;
  // Exact texts, extensions in order.
  bool Equal(const MutableScope& other) const;
  friend bool operator==(const MutableScope&, const MutableScope&) = default;
};

// One entry of a game spec's rule catalog.
struct RuleSemantics {
  std::string RootTemplate;
  OwnershipMode Ownership;
  bool AllowPackageRoot = false;
  std::vector<std::string> ImplicitDependencies;
  bool RecordStandardParentDir = false;
  std::vector<std::string> ExcludedRelativeFiles;
  MutableDataPolicy MutableData;

  // The template with the package name in place of the placeholder.
  Result<std::string> DestinationRoot(std::string_view packageName) const;
  // The root, or root/<last element of the source> for a directory target
  // written without a trailing "/".
  Result<std::string> DestinationPrefix(std::string_view packageName, std::string_view rawTarget,
                                        std::string_view normalizedSource, const SourceKind& kind) const;
  // Whether a path below a rule's destination prefix is never copied.
  bool ExcludesOutputRelative(std::string_view relativePath) const;
};

// A signed ruleset as the rule model uses it.
struct Ruleset {
  domain::ID ID;
  domain::Decimal Revision;
  domain::Digest SHA256;
  std::string GameID;
  std::string RuntimeVariant;
  std::string EcosystemID;
  bool TestOnly = false;
  std::vector<std::string> Builds;
  domain::Digest EvidenceSHA256;
  std::uint64_t MaxOutputBytes = 0;  // 0: no ruleset limit
  std::uint64_t MaxOutputFiles = 0;
  std::optional<std::uint64_t> MaxMutableBytes;  // present and 0: game-written data off
  std::optional<std::uint64_t> MaxMutableFiles;
  std::vector<std::string> AllowedRules;

  bool AllowsRule(std::string_view ruleType) const;
  bool MatchesBuild(std::string_view build) const;
  friend bool operator==(const Ruleset&, const Ruleset&) = default;
};

struct DeclaredRule {
  std::string Type;
  std::string Target;
  friend bool operator==(const DeclaredRule&, const DeclaredRule&) = default;
};

// What a game hook reads from a package manifest.
struct ParsedPackage {
  std::string PackageName;
  std::string Version;
  std::string MinRevision;
  std::vector<std::string> ExplicitDependencies;
  std::vector<DeclaredRule> ServerRules;
  std::string RawManifest;
  friend bool operator==(const ParsedPackage&, const ParsedPackage&) = default;
};

// A finding about a package, reported rather than raised.
struct RuleIssue {
  std::string Code;
  std::string PackageName;
  std::string Object;
  std::optional<DeclaredRule> Rule;
  friend bool operator==(const RuleIssue&, const RuleIssue&) = default;
};

// An output the system writes or copies under its own rule.
struct ControlFileSpec {
  std::string Kind;
  std::string RelativePath;
  std::uint64_t Size = 0;
  domain::Digest SHA256;  // empty when the content is not a copy
  friend bool operator==(const ControlFileSpec&, const ControlFileSpec&) = default;
};

struct ResolvedPlan;

// Per-game behaviour. A spec without hooks of its own answers through
// NoopHooks, whose ParseManifest refuses: a game that cannot read its
// manifests cannot have packages.
class GameHooks {
 public:
  virtual ~GameHooks() = default;
  virtual Result<std::vector<ControlFileSpec>> BuildControlFiles(const ParsedPackage& pkg,
                                                                 const SealedTree& tree) const = 0;
  struct Manifest {
    ParsedPackage Package;
    std::vector<RuleIssue> Issues;
  };
  // Problems of the manifest are issues; contradictions with the tree (when
  // one is given) are errors.
  virtual Result<Manifest> ParseManifest(std::string_view rawManifest, const SealedTree* tree) const = 0;
  virtual Result<std::vector<RuleIssue>> PostResolve(const ResolvedPlan& plan,
                                                     const std::vector<std::string>& dependencyOutputs) const = 0;
};

class NoopHooks final : public GameHooks {
 public:
  Result<std::vector<ControlFileSpec>> BuildControlFiles(const ParsedPackage&, const SealedTree&) const override;
  // MOD_CAPABILITY_UNAVAILABLE.
  Result<Manifest> ParseManifest(std::string_view, const SealedTree*) const override;
  Result<std::vector<RuleIssue>> PostResolve(const ResolvedPlan&, const std::vector<std::string>&) const override;
};

// One game's Workshop install rules.
struct GameSpec {
  std::string GameID;
  std::string RuntimeVariant;
  std::string EcosystemID;
  std::vector<Platform> SupportedPlatforms;
  std::vector<std::string> ProtectedRoots;
  std::map<std::string, RuleSemantics, std::less<>> RuleCatalog;
  std::shared_ptr<const GameHooks> Hooks;  // may be absent; shared by the copies of one spec

  // Hooks, or NoopHooks when absent; the only way callers reach them.
  const GameHooks& EffectiveHooks() const;
  bool SupportsPlatform(std::string_view os, std::string_view arch) const;
  const RuleSemantics* LookupRule(std::string_view ruleType) const;
  // MOD_FILE_CONFLICT when the folded candidate overlaps a folded protected
  // root.
  Error ValidateProtectedPath(std::string_view candidate) const;
  // Templates of shared destinations, ascending.
  std::vector<std::string> SharedDirectoryRoots() const;
  // The standard parent roots that some output root lies in (folded
  // comparison), unfolded, ascending.
  std::vector<std::string> StandardParentDirRoots(std::string_view packageName,
                                                  const std::vector<std::string>& outputRoots) const;
  // MOD_INVALID_INPUT for a malformed spec.
  Error ValidateSpec() const;
};

// The game specs by game and runtime variant and by ecosystem. Never written
// after construction; lookups need no lock.
class Registry {
 public:
  Registry() = default;  // the empty registry: finds nothing
  static Result<Registry> New(std::vector<GameSpec> specs);

  const GameSpec* Lookup(std::string_view gameID, std::string_view runtimeVariant) const;
  const GameSpec* LookupByEcosystem(std::string_view ecosystemID) const;

 private:
  std::vector<GameSpec> specs_;
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> by_game_;
  std::map<std::string, std::size_t, std::less<>> by_ecosystem_;
};

// ---- resolution

struct ResolveInput {
  GameSpec Spec;
  workshoprules::Ruleset Ruleset;
  ParsedPackage Package;
  const SealedTree* Tree = nullptr;  // required
  std::uint64_t PolicyMaxBytes = 0;  // 0: none
  std::uint64_t PolicyMaxFiles = 0;
  std::vector<std::string> DependencyOutputs;
};

struct ResolvedRule {
  DeclaredRule Rule;
  std::string Source;
  workshoprules::SourceKind SourceKind;
  SourceShape Shape;
  std::string DestinationPrefix;
  RuleSemantics Semantics;
};

struct MappedFile {
  std::string SourcePath;
  std::string DestinationPath;
  std::uint64_t Size = 0;
  domain::Digest SHA256;
  std::string RuleType;
  friend bool operator==(const MappedFile&, const MappedFile&) = default;
};

struct ResolvedPlan {
  ParsedPackage Package;
  std::vector<ResolvedRule> Rules;
  std::vector<MappedFile> Files;  // ascending by destination
  std::vector<ControlFileSpec> Controls;
  std::vector<std::string> OutputRoots;
  std::vector<std::string> Dependencies;
  std::uint64_t MaxOutputBytes = 0;
  std::uint64_t MaxOutputFiles = 0;
  std::uint64_t TotalOutputBytes = 0;
  std::vector<MutableScope> MutableScopes;
  std::uint64_t MaxMutableBytes = 0;
  std::uint64_t MaxMutableFiles = 0;
  std::vector<RuleIssue> Issues;  // empty: the whole plan passed
};

// Issue codes of resolution.
inline constexpr std::string_view kIssueClientOnly = "WORKSHOP_CLIENT_ONLY";
inline constexpr std::string_view kIssueRuleUnsupported = "WORKSHOP_RULE_UNSUPPORTED";
inline constexpr std::string_view kIssueProgramUntrusted = "WORKSHOP_PROGRAM_UNTRUSTED";
inline constexpr std::string_view kIssueRuleTargetKind = "WORKSHOP_RULE_TARGET_KIND";
inline constexpr std::string_view kIssueRuleTargetMissing = "WORKSHOP_RULE_TARGET_MISSING";
inline constexpr std::string_view kIssueOutputConflict = "WORKSHOP_OUTPUT_CONFLICT";

// The package's outputs under the game spec and ruleset. Errors (the zero plan):
// MOD_INVALID_INPUT without a tree, a hook's error unchanged, a mutable-scope
// derivation error. Issues never make an error.
Result<ResolvedPlan> Resolve(const ResolveInput& input);

// Explicit dependencies first, then the implicit ones of every cataloged
// rule type, each name once (compared in lower case).
std::vector<std::string> CollectDependencies(const GameSpec& spec, const ParsedPackage& pkg);

struct Projection {
  std::string Destination;
  bool Selected = false;
};
// Where one tree file lands under one rule, if the rule covers it;
// MOD_FILE_CONFLICT for a kind that contradicts the paths.
Result<Projection> ProjectFilePath(std::string_view source, const SourceKind& kind,
                                   std::string_view destinationPrefix, std::string_view relative);

}  // namespace qb::modmanager::workshoprules
