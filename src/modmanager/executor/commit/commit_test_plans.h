// A fresh, valid plan for the commit's tests: the document, the frozen plan
// that carries it and the request that applies it. Tests change one thing.
#pragma once

#include <string>

#include "modmanager/executor/commit/commit.h"
#include "modmanager/planner/planner_test_plans.h"

namespace qb::modmanager::commit::testutil {

using planner::testutil::Dec;

inline ID RefN(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "01890f4e-3c2a-7b1d-8e4f-%012x", n);
  return ID(buf);
}

inline domain::PackageIdentity IdentityN(int n) {
  domain::PackageIdentity id;
  id.PackageRef = RefN(n);
  id.SourceID = planner::testutil::kSourceID;
  id.EcosystemID = "thunderstore";
  id.PackageID = "pkg-" + std::to_string(n);
  return id;
}

inline Digest ContentN(int n) { return Digest(std::string(63, 'c') + "0123456789abcdef"[n % 16]); }

// In canonical form, as the server signs it.
inline std::string mapping(const std::string& family = "DIRECTORY_PACKAGE_V1") {
  return R"({"driver":{"consumer_app_id":"","driver":""},"family":")" + family + R"("})";
}

struct PlanFixture {
  planner::PlanDocument doc;
  signing::FrozenPlan plan;
  Request req;

  // Package n is installed at version "1.0.<n>" with one EXPAND intent for
  // INSTALL "mods/pkg-<n>".
  void install(int n, bool enabled = true) {
    planner::Resolved r;
    r.Identity = IdentityN(n);
    r.VersionID = "1.0." + std::to_string(n);
    r.ContentSHA256 = ContentN(n);
    r.Enabled = enabled;
    doc.Solver.After->push_back(r);
    planner::PlanPackage p;
    p.Identity = IdentityN(n);
    p.Enabled = enabled;
    doc.After->push_back(p);
    planner::FileIntent f;
    f.Kind = "EXPAND";
    f.Root = ports::RootInstall;
    f.Path = domain::RelativePath("mods/pkg-" + std::to_string(n));
    f.PackageRefs = {RefN(n)};
    f.Mapping.text = mapping();
    doc.Files->push_back(f);
  }

  PlanFixture() {
    doc.RoutingScope = "TEST";
    doc.Command.Action = "INSTALL";
    doc.Command.Items = {planner::PlanSelection{RefN(1), "1.0.1", std::nullopt, std::nullopt}};
    doc.Command.InstanceRevision = Dec(4);
    doc.Command.Generation = Dec(2);
    doc.Command.Key = planner::testutil::kIdempotency;
    doc.SessionVersion = Dec(3);
    doc.Solver.Before.emplace();
    doc.Solver.After.emplace();
    doc.Solver.Digest = Digest(std::string(64, 'b'));
    doc.Before.emplace();
    doc.After.emplace();
    doc.Files.emplace();
    doc.Fields.emplace();
    doc.Budget.InstalledBytes = Dec(10);
    doc.Budget.BackupBytes = Dec(100);
    doc.Budget.RequiredFreeBytes = Dec(1000);
    doc.NodeRecheck = true;
    install(1);

    plan.Action = "INSTALL";
    plan.Grant.Context.InstanceRevision = Dec(4);
    plan.Grant.Context.ModGeneration = Dec(2);

    modwire::ApplyPlan payload;
    payload.RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
    req.Command.Payload = payload;
    req.Principal.SessionVersion = Dec(3);
    req.RoutingScope = "TEST";
  }

  modwire::ApplyPlan& payload() { return std::get<modwire::ApplyPlan>(req.Command.Payload); }

  // The document in the frozen plan; text edits apply to its JSON.
  signing::FrozenPlan frozen(const std::function<void(std::string&)>& edit = {}) {
    signing::FrozenPlan p = plan;
    p.Document.text = *planner::EncodePlanDocument(doc);
    if (edit) edit(p.Document.text);
    return p;
  }
  Result<frozenSet> read(const std::function<void(std::string&)>& edit = {}) { return readPlan(frozen(edit), req, nullptr); }
};

}  // namespace qb::modmanager::commit::testutil
