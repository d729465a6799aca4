// Frozen output profiles and shared ownership. When the service plans a
// Workshop package it freezes the outcome of resolution into the package's
// signed material; before the host deploys it, the package is resolved again
// from the sealed content the host holds and must give the same outcome, or
// the profile is stale. Shared directories hold files of several packages, so
// before writing, the existing files there are checked against their owners.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "modmanager/ports/values.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::workshoprules {

struct FrozenRule {
  std::string Type;
  std::string SourceTarget;
  workshoprules::SourceKind SourceKind;
  std::string DestinationPrefix;
};

struct FrozenControl {
  std::string Kind;
  std::string RelativePath;
  domain::Digest SHA256;
};

// The "mutable_scopes" of a decoded profile object: none when the key is
// missing or null; else at most 8 scopes of exactly root_path,
// allowed_extensions and max_depth, ascending, not overlapping after
// folding. MOD_PLAN_STALE for anything else.
Result<std::vector<MutableScope>> ParseFrozenMutableScopes(const json::Value& profile);

// The frozen scopes and quotas against what resolution gave now, and the
// snapshot bounds against both. MOD_PLAN_STALE on any difference.
Error VerifyFrozenMutableScopes(const ResolvedPlan& resolved, const std::vector<MutableScope>& frozenScopes,
                                std::uint64_t maxMutableBytes, std::uint64_t maxMutableFiles,
                                std::uint64_t maxSnapshotBytes, std::uint64_t maxSnapshotCap);

struct FrozenProfile {
  std::vector<FrozenRule> Rules;
  std::vector<std::string> ImmutableFiles;
  std::vector<FrozenControl> Controls;
  std::uint64_t MaxBytes = 0;
  std::uint64_t MaxFiles = 0;
};

// Resolves the package again under exactly the frozen rules and returns the
// fresh plan when rules, files and control files are the frozen ones.
// MOD_CAPABILITY_UNAVAILABLE when the content now holds a program,
// MOD_FILE_CONFLICT for an output clash, MOD_PLAN_STALE for the rest.
Result<ResolvedPlan> VerifyFrozenProfile(const GameSpec& spec, const ParsedPackage& pkg, const SealedTree* tree,
                                         const FrozenProfile& frozen,
                                         const std::vector<std::string>& dependencyOutputs);

using Owners = std::map<ports::ManagedPath, std::vector<domain::ID>>;

// The first observed file (as observed) that this package may not write:
// in a shared directory, a file it does not claim must have exactly one
// owner; anywhere else, and for what it claims, this package must be the
// only owner. Empty when all may be written.
std::string CheckSharedOwnership(const GameSpec& spec, const std::vector<ports::ManagedPath>& claims,
                                 const Owners& owned, const domain::ID& selfRef,
                                 const std::vector<ports::ManagedPath>& observed);

}  // namespace qb::modmanager::workshoprules
