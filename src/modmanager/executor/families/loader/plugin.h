// The loader plugin family: a script loader for a game on the Mono engine
// (Doorstop), with the plugin packages that need it, and the start-up
// extension that makes the game load it. Prepare re-checks the loader
// decisions of the signed plan against the solver graph frozen in it, checks
// the family material, holds every archive to the layout the server froze,
// protects the loader's start-up files, and stages the loader's and the
// changed plugins' archives. It writes nothing into the install.
//
//   loader::Prepared p = QB_TRY(loader::Prepare(ctx, request, clock));
//   // p.Content: staged files; p.Startup / p.StartupEnabled: the committed loader state
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/status.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/families/loader/doorstop.h"
#include "modmanager/executor/staging/layout.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::families::loader {

inline constexpr std::size_t kMaxPlanEntries = 500;
inline constexpr std::size_t kMaxPlanEdges = 2500;
inline constexpr std::uint64_t kMaxLoaderStagedBytes = 8589934592;

// What this family reads of the frozen plan. The plan document belongs to
// the planner; the commit batch fills this view from it, member for member.
struct PlanSelection {
  domain::ID PackageRef;
  std::optional<std::string> VersionID;
};
struct PlanCommand {
  domain::Action Action;
  std::vector<PlanSelection> Items;
  domain::Decimal ExpectedInstanceRevision;
  domain::Decimal ExpectedGeneration;
};
struct Installed {
  domain::PackageIdentity Identity;
  std::optional<std::string> VersionID;
  std::optional<domain::Digest> ContentSHA256;
  bool Enabled = false;
};
// A read model of a package version: its kind and its JSON.
struct VersionModel {
  std::string Kind;
  std::string JSON;
};
struct Resolved : Installed {
  std::optional<VersionModel> Version;
};
struct Edge {
  domain::ID From;
  domain::ID To;
  std::string Requirement;
  std::optional<std::string> VersionID;
  bool Required = false;
};
struct SolverResult {
  std::vector<Installed> Before;
  std::vector<Resolved> After;
  std::vector<Edge> Edges;
  bool Blocked = false;
};
struct PlanFileIntent {
  std::string Kind;
  std::optional<ports::RootName> Root;
  std::optional<domain::RelativePath> Path;
  std::vector<domain::ID> PackageRefs;
  std::optional<domain::Digest> ExpectedSHA256;
  std::string Mapping;  // raw JSON
};
struct PlanView {
  PlanCommand Command;
  SolverResult Solver;
  std::vector<PlanFileIntent> Files;
};

struct Artifact {
  domain::ID PackageRef;
  domain::Digest Digest;
  modarchive::Input Input;
  modarchive::Limits Limits;
};

struct Request {
  domain::InstanceContext Instance;
  std::string ApprovedArch;     // "amd64" or "arm64"
  std::string InstalledEngine;  // only "MONO"
  PlanView Plan;
  domain::ID PreviousLoader;  // may be empty
  std::optional<ports::StartupExtension> PreviousExtension;
  std::vector<domain::ID> PreviousRequiredBy;
  domain::ID Loader;  // may be empty
  std::vector<domain::ID> Plugins;
  std::string Family;        // the signed LOADER_PLUGIN_V1 material
  std::string LoaderLayout;  // a DIRECTORY_PACKAGE_V1 document for the loader's own archive
  std::vector<Artifact> Artifacts;
  // Fresh: Prepare fills packages, required files and the verification, and
  // extends the reserved targets.
  staging::Request Staging;
  std::optional<WindowsRequest> Windows;  // on Windows only
};

struct Prepared {
  std::optional<staging::Manifest> Content;
  std::vector<domain::ID> RequiredBy;  // sorted by bytes
  std::optional<ports::StartupExtension> Startup;
  bool StartupEnabled = false;
  std::optional<PreparedWindows> Windows;
};

// The staging runs on clock.
Result<Prepared> Prepare(const Context& ctx, const Request& request, const Clock& clock);

// The steps, named for their tests.
struct checkedPlan {
  std::map<std::string, Resolved> after;
  std::map<std::string, Installed> before;
  std::optional<Resolved> loader;
  std::vector<domain::ID> dependents;
  std::set<std::string> changed;
};
Result<checkedPlan> checkPlan(const Request& request);
bool fixedContent(const Installed& item);
bool sameContent(const Installed& before, const Installed& after);
bool confirmsLoaderChange(const PlanCommand& command, const Installed& target);
bool matchesArtifact(const std::optional<VersionModel>& version, std::string_view artifactID,
                     const domain::Digest& digest);
Error checkFrozenLayout(const std::vector<PlanFileIntent>& files, const domain::ID& owner, std::string_view rawLayout,
                        std::string_view familyKind, const staging::Layout& layout);

}  // namespace qb::modmanager::executor::families::loader
