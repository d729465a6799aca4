/*
 * Drives the reading of a mod plan through table cases and direct checks of what comes out.
 * PlanFixture supplies a plan that reads cleanly; a test bends its document, plan or request, then
 * calls read(), which gives either a frozenSet or an error whose code is compared. Further tests
 * look inside the frozenSet at content rules and byte budgets, and call committedDependencies() on
 * a set put together by hand. The last one covers small helpers that map errors to codes, hash a
 * command and judge target paths.
 */
#include <gtest/gtest.h>

#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/commit/commit_test_plans.h"

namespace qb::modmanager::commit {
namespace {

using testutil::ContentN;
using testutil::Dec;
using testutil::IdentityN;
using testutil::PlanFixture;
using testutil::RefN;
using testutil::mapping;

// One row of the table. change works on the fixture's structures before the read; edit works on
// the plan's text during it, for faults the structures cannot express, such as a surplus key or a
// member left out.
struct Case {
  const char* name;
  std::function<void(PlanFixture&)> change;
  domain::ErrorCode want;  // empty: the plan is read
  std::function<void(std::string&)> edit = {};
};

// Replaces the first occurrence only. ASSERT_NE leaves just this function, so on a missing text
// the failure is recorded, the string stays as it was and the caller goes on.
void replaceText(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// A plan that disables, enables, reorders or uninstalls package 1, which it
// found installed; the solver keeps the content.
void existing(PlanFixture& f, const std::string& action, bool enabled_after) {
  // The action stands in both the document and the plan. Setting one alone would give
  // MOD_PLAN_STALE, as the "action differs" case shows.
  f.doc.Command.Action = action;
  f.plan.Action = action;
  f.doc.Command.Items = {planner::PlanSelection{RefN(1), std::nullopt, std::nullopt, std::nullopt}};
  if (action == "ENABLE") f.doc.Command.Items[0].Enabled = true;
  if (action == "DISABLE") f.doc.Command.Items[0].Enabled = false;
  // The state before is the opposite of the one after: enabled_after true means the package was
  // found disabled. Solver and displayed list must say the same.
  planner::Installed was{IdentityN(1), "1.0.1", ContentN(1), !enabled_after};
  f.doc.Solver.Before->push_back(was);
  planner::PlanPackage before;
  before.Identity = IdentityN(1);
  before.Enabled = !enabled_after;
  f.doc.Before->push_back(before);
  (*f.doc.Solver.After)[0].Enabled = enabled_after;
  (*f.doc.After)[0].Enabled = enabled_after;
  // Nothing is expanded here, so the file intents and the installed bytes go together: zero bytes
  // beside an expand is refused, see "installed zero with an expand".
  f.doc.Files->clear();
  f.doc.Budget.InstalledBytes = Dec(0);
}

// The same, with neither the solver nor the plan keeping any package after it.
void existingLeavingNothing(PlanFixture& f, const std::string& action) {
  // existing() writes to element 0 of both After lists, so the lists can be emptied only once it
  // has run.
  existing(f, action, false);
  f.doc.After->clear();
  f.doc.Solver.After->clear();
}

// A PRESERVE intent of package 1's INSTALL/keep.cfg with its digest; the
// cases take parts of it away or repeat it.
planner::FileIntent preserved() {
  planner::FileIntent p;
  p.Kind = "PRESERVE";
  p.Root = ports::RootInstall;
  p.Path = domain::RelativePath("keep.cfg");
  p.PackageRefs = {RefN(1)};
  // 64 hex digits, the length of a SHA-256 digest.
  p.ExpectedSHA256 = Digest(std::string(64, 'e'));
  return p;
}

// Each row differs from a readable plan in one respect, so the code it yields can be put down to
// that change. The "fresh" row proves the starting point; without it a broken fixture could make
// refusals pass for the wrong reason. Limits come in pairs, one row at the limit and one just past
// it.
TEST(ReadPlan, ChecksFreshnessMembersActionsIntentsAndBudgets) {
  // 8 GiB is 8589934592 bytes. The 64-bit type is needed because this, and its double used below,
  // do not fit in 32 bits.
  const std::uint64_t GiB8 = std::uint64_t{8} << 30;
  std::vector<Case> cases = {
      {"fresh", [](PlanFixture&) {}, ""},
      {"undefined key", [](PlanFixture&) {}, "MOD_INVALID_INPUT",
       [](std::string& s) { replaceText(s, "\"routing_scope\"", "\"surplus\":1,\"routing_scope\""); }},
      {"no recheck", [](PlanFixture& f) { f.doc.NodeRecheck = false; }, "MOD_PLAN_STALE"},
      {"blocked", [](PlanFixture& f) { f.doc.Solver.Blocked = true; }, "MOD_PLAN_STALE"},
      {"unknown scope on both sides",
       [](PlanFixture& f) {
         // Both sides change together, so they still agree and the refusal comes from the scope
         // value itself. The "other scope" row covers a mismatch.
         f.doc.RoutingScope = "STAGING";
         f.req.RoutingScope = "STAGING";
       },
       "MOD_PLAN_STALE"},
      {"other scope", [](PlanFixture& f) { f.req.RoutingScope = "PRODUCTION"; }, "MOD_PLAN_STALE"},
      {"no session version, principal has one", [](PlanFixture&) {}, "MOD_PLAN_STALE",
       [](std::string& s) { replaceText(s, "\"session_version\":\"3\",", ""); }},
      {"no session version on either side", [](PlanFixture& f) { f.req.Principal.SessionVersion = Decimal(); }, "",
       [](std::string& s) { replaceText(s, "\"session_version\":\"3\",", ""); }},
      {"action differs", [](PlanFixture& f) { f.plan.Action = "UPDATE"; }, "MOD_PLAN_STALE"},
      {"generation moved", [](PlanFixture& f) { f.plan.Grant.Context.ModGeneration = Dec(3); }, "MOD_PLAN_STALE"},
      {"instance revision moved", [](PlanFixture& f) { f.plan.Grant.Context.InstanceRevision = Dec(5); },
       "MOD_PLAN_STALE"},
      {"after missing", [](PlanFixture& f) { f.doc.After.reset(); }, "MOD_DEPENDENCY_CONFLICT"},
      {"disable with empty after",
       [](PlanFixture& f) { existingLeavingNothing(f, "DISABLE"); },
       "MOD_DEPENDENCY_CONFLICT"},
      {"uninstall with empty after",
       [](PlanFixture& f) { existingLeavingNothing(f, "UNINSTALL"); },
       ""},
      {"uninstall of a package the solver keeps",
       [](PlanFixture& f) {
         // After this call package 1 is still in both After lists, merely disabled. An uninstall
         // has to drop it from them, unlike the row above, whose lists are empty.
         existing(f, "UNINSTALL", false);
         (*f.doc.Before)[0].Enabled = false;
       },
       "MOD_DEPENDENCY_CONFLICT"},
      {"enable that leaves the package disabled",
       [](PlanFixture& f) {
         // existing() builds a valid enable; the two lines after it turn the result off in both
         // After lists alike. They agree with each other and contradict only the command.
         existing(f, "ENABLE", true);
         (*f.doc.Solver.After)[0].Enabled = false;
         (*f.doc.After)[0].Enabled = false;
       },
       "MOD_PLAN_STALE"},
      {"enable", [](PlanFixture& f) { existing(f, "ENABLE", true); }, ""},
      {"identities differ",
       [](PlanFixture& f) { (*f.doc.Solver.After)[0].Identity.PackageID = "other"; }, "MOD_DEPENDENCY_CONFLICT"},
      {"version without digest", [](PlanFixture& f) { (*f.doc.Solver.After)[0].ContentSHA256.reset(); },
       "MOD_DEPENDENCY_CONFLICT"},
      {"500 packages",
       [](PlanFixture& f) {
         // Package 1 is in the fixture already, so 2 to 500 adds 499 and makes exactly 500, the
         // largest count accepted.
         for (int n = 2; n <= 500; ++n) f.install(n);
       },
       ""},
      {"501 packages",
       [](PlanFixture& f) {
         for (int n = 2; n <= 501; ++n) f.install(n);
       },
       "MOD_DEPENDENCY_CONFLICT"},
      {"optional edge to another version",
       [](PlanFixture& f) {
         f.install(2);
         // Package 2 resolves to 1.0.2, so an edge naming 9.9 points at a version that is not in
         // the set. The edge is optional (false), and is refused all the same.
         f.doc.Solver.Edges.push_back(planner::Edge{RefN(1), RefN(2), ">=1", "9.9", false, {}});
       },
       "MOD_DEPENDENCY_CONFLICT"},
      {"required edge to a disabled package",
       [](PlanFixture& f) {
         // The edge below names the right version, which leaves the disabled state of package 2 as
         // the only thing wrong with a required edge.
         f.install(2, false);
         f.doc.Solver.Edges.push_back(planner::Edge{RefN(1), RefN(2), ">=1", "1.0.2", true, {}});
       },
       "MOD_DEPENDENCY_CONFLICT"},
      {"2,501 edges",
       [](PlanFixture& f) {
         f.install(2);
         // Copies of one valid optional edge. The next case accepts 2,500 of the same copies, so
         // it is their number that is refused and not the repetition.
         f.doc.Solver.Edges.assign(2501, planner::Edge{RefN(1), RefN(2), ">=1", "1.0.2", false, {}});
       },
       "MOD_DEPENDENCY_CONFLICT"},
      {"2,500 edges",
       [](PlanFixture& f) {
         f.install(2);
         f.doc.Solver.Edges.assign(2500, planner::Edge{RefN(1), RefN(2), ">=1", "1.0.2", false, {}});
       },
       ""},
      {"changed package without a rule", [](PlanFixture& f) { f.doc.Files->clear(); }, "MOD_DEPENDENCY_CONFLICT"},
      {"expand of two packages",
       [](PlanFixture& f) { (*f.doc.Files)[0].PackageRefs.push_back(RefN(2)); }, "MOD_INVALID_INPUT"},
      {"expand under CONFIG", [](PlanFixture& f) { (*f.doc.Files)[0].Root = ports::RootConfig; }, "MOD_INVALID_INPUT"},
      {"family not required", [](PlanFixture& f) { f.payload().RequiredFamilies = {"RUNTIME_CONTENT_V1"}; },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"preserve without digest",
       [](PlanFixture& f) {
         planner::FileIntent p = preserved();
         p.ExpectedSHA256.reset();
         f.doc.Files->push_back(p);
       },
       "MOD_INVALID_INPUT"},
      {"two preserves of one file",
       [](PlanFixture& f) {
         f.doc.Files->push_back(preserved());
         f.doc.Files->push_back(preserved());
       },
       "MOD_INVALID_INPUT"},
      {"preserve without packages",
       [](PlanFixture& f) {
         planner::FileIntent p = preserved();
         p.PackageRefs.clear();
         f.doc.Files->push_back(p);
       },
       "MOD_INVALID_INPUT"},
      {"unknown intent kind", [](PlanFixture& f) { (*f.doc.Files)[0].Kind = "COPY"; }, "MOD_INVALID_INPUT"},
      {"field under TEMPORARY",
       [](PlanFixture& f) {
         // The driver is listed as required, so that the root is what gets refused: with the same
         // driver, fields under CONFIG in the next case get past this check.
         f.payload().RequiredDrivers = {"STRUCTURED_FILE_V1"};
         f.doc.Fields->push_back(planner::FieldIntent{ports::RootTemporary, "a.ini", "k", "STRING", {}, {}});
       },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"field twice",
       [](PlanFixture& f) {
         f.payload().RequiredDrivers = {"STRUCTURED_FILE_V1"};
         f.doc.Fields->push_back(planner::FieldIntent{ports::RootConfig, "a.ini", "k", "STRING", {}, {}});
         // Same root, path and key as the line above, but BOOLEAN instead of STRING. The type is
         // no part of what makes a field unique, so this is still a clash.
         f.doc.Fields->push_back(planner::FieldIntent{ports::RootConfig, "a.ini", "k", "BOOLEAN", {}, {}});
       },
       "MOD_FILE_CONFLICT"},
      {"installed zero with an expand", [](PlanFixture& f) { f.doc.Budget.InstalledBytes = Dec(0); },
       "MOD_INVALID_INPUT"},
      {"installed exactly 8 GiB",
       [=](PlanFixture& f) {
         // The free space must cover the backup plus twice the installed bytes. With the fixture's
         // backup of 100 and installed 10 that is 100 + 2 * 10 = 120, which the rows further down
         // accept while refusing 119. Raising the installed size therefore means raising
         // RequiredFreeBytes too.
         f.doc.Budget.InstalledBytes = Dec(GiB8);
         f.doc.Budget.RequiredFreeBytes = Dec(100 + 2 * GiB8);
       },
       ""},
      {"installed above 8 GiB",
       [=](PlanFixture& f) {
         f.doc.Budget.InstalledBytes = Dec(GiB8 + 1);
         // One more installed byte needs two more free ones. With that rule met, only the 8 GiB
         // limit can refuse the plan.
         f.doc.Budget.RequiredFreeBytes = Dec(100 + 2 * GiB8 + 2);
       },
       "MOD_INVALID_INPUT"},
      {"required exactly backup plus twice installed", [](PlanFixture& f) { f.doc.Budget.RequiredFreeBytes = Dec(120); },
       ""},
      {"one byte less", [](PlanFixture& f) { f.doc.Budget.RequiredFreeBytes = Dec(119); }, "MOD_INVALID_INPUT"},
      {"required below backup", [](PlanFixture& f) { f.doc.Budget.RequiredFreeBytes = Dec(99); }, "MOD_INVALID_INPUT"},
      {"a native deployment on a host without native checks", [](PlanFixture& f) { f.doc.NativeDeployment.text = R"({"packages":[]})"; },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"empty native infos without a native part", [](PlanFixture& f) { f.doc.NativeInfos.emplace(); },
       "MOD_PLAN_STALE"},
      {"empty native applied without a native part", [](PlanFixture& f) { f.doc.NativeApplied.emplace(); },
       "MOD_PLAN_STALE"},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, so that no change leaks into the next.
    PlanFixture f;
    c.change(f);
    // Rows without an edit pass an empty std::function here.
    Result<frozenSet> got = f.read(c.edit);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT ends the whole test: a plan that is read against expectation also keeps the later
      // rows from running. The checks with EXPECT let the loop go on.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(domain::CodeOf(got.error()), c.want) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(ReadPlan, IndexesRulesAndBudgets) {
  PlanFixture f;
  // Every family the mappings use has to be listed, or the read ends in
  // MOD_CAPABILITY_UNAVAILABLE. LOADER_PLUGIN_V1 is used by neither package; it stands here with
  // the DOORSTOP_MONO_V1 driver for the loaderAllowed check.
  f.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1", "NATIVE_SYNC_V1", "LOADER_PLUGIN_V1"};
  f.payload().RequiredDrivers = {"DOORSTOP_MONO_V1"};
  f.install(2);
  (*f.doc.Files)[1].Kind = "ACQUIRE_NATIVE";
  (*f.doc.Files)[1].Mapping.text = R"({"family":"NATIVE_SYNC_V1","driver":{"driver":"","consumer_app_id":"1623730"}})";
  Result<frozenSet> set = f.read();
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(set->loaderAllowed);
  // The document's InstalledBytes come out as stagedBytes; backup and required bytes keep their
  // own names.
  EXPECT_EQ(set->stagedBytes, 10u);
  EXPECT_EQ(set->backupBytes, 100u);
  EXPECT_EQ(set->requiredBytes, 1000u);
  ASSERT_EQ(set->after.size(), 2u);

  const contentRule& expand = set->rules.at(RefN(1).String()).at(0);
  EXPECT_EQ(expand.family, "DIRECTORY_PACKAGE_V1");
  EXPECT_EQ(expand.material, mapping());
  // An expand rule covers its prefix itself as well as everything below it.
  EXPECT_TRUE(expand.allows({ports::RootInstall, "mods/pkg-1"}));
  EXPECT_TRUE(expand.allows({ports::RootInstall, "mods/pkg-1/a/b.dll"}));
  // Prefixes match by whole path components: "mods/pkg-10" starts with the characters of
  // "mods/pkg-1" but is a sibling. The next line shows that the root has to match too.
  EXPECT_FALSE(expand.allows({ports::RootInstall, "mods/pkg-10"}));
  EXPECT_FALSE(expand.allows({ports::RootConfig, "mods/pkg-1/a"}));

  const contentRule& sync = set->rules.at(RefN(2).String()).at(0);
  // The prefix is derived from the mapping's consumer_app_id, 1623730, followed by the package's
  // own directory.
  EXPECT_EQ(sync.prefix.Relative.String(), "steamapps/workshop/content/1623730/pkg-2");
  EXPECT_TRUE(sync.descendants);
  EXPECT_TRUE(sync.allows({ports::RootInstall, "steamapps/workshop/content/1623730/pkg-2/x.pak"}));
  // With descendants set, the directory itself is no valid target, only what lies below it. This
  // is where the rule differs from the expand above.
  EXPECT_FALSE(sync.allows({ports::RootInstall, "steamapps/workshop/content/1623730/pkg-2"}));
}

// Every driver but the Workshop one carries its consumer app as null: a
// runtime content or loader package's expansion is indexed like any other,
// and only a consumer app of another type is refused.
TEST(ReadPlan, IndexesContentWhoseDriverNamesNoConsumerApp) {
  for (const char* family : {"RUNTIME_CONTENT_V1", "LOADER_PLUGIN_V1"}) {
    SCOPED_TRACE(family);
    PlanFixture f;
    f.payload().RequiredFamilies = {family};
    f.payload().RequiredDrivers = {"STRUCTURED_FILE_V1", "DOORSTOP_MONO_V1"};
    // Pairs each family with a driver that the lists above declare as required.
    const std::string driver = std::string(family) == "RUNTIME_CONTENT_V1" ? "STRUCTURED_FILE_V1" : "DOORSTOP_MONO_V1";
    (*f.doc.Files)[0].Mapping.text = R"({"family":")" + std::string(family) + R"(","driver":{"driver":")" + driver +
                                     R"(","consumer_app_id":null}})";
    Result<frozenSet> set = f.read();
    ASSERT_TRUE(set) << set.error().Message();
    const contentRule& rule = set->rules.at(RefN(1).String()).at(0);
    EXPECT_EQ(rule.family, family);
    EXPECT_TRUE(rule.allows({ports::RootInstall, "mods/pkg-1/a.dll"}));

    // The same plan with the app id as a JSON number. The native mapping in the test above carries
    // it as a string.
    PlanFixture numbered;
    numbered.payload().RequiredFamilies = {family};
    numbered.payload().RequiredDrivers = {driver};
    (*numbered.doc.Files)[0].Mapping.text = R"({"family":")" + std::string(family) + R"(","driver":{"driver":")" +
                                            driver + R"(","consumer_app_id":1623730}})";
    Result<frozenSet> refused = numbered.read();
    ASSERT_FALSE(refused);
    // Compares the whole message and not CodeOf(), so any text wrapped around the code would fail
    // here.
    EXPECT_EQ(refused.error().Message(), "MOD_CAPABILITY_UNAVAILABLE");
  }
}

TEST(ReadPlan, CommittedDependenciesOfDisabledUnchangedPackages) {
  PlanFixture f;
  existing(f, "ENABLE", true);
  // Package 2 stays installed and disabled with its content; package 3 is
  // kept too.
  for (int n : {2, 3}) {
    // Before and after get the same version, content and disabled state, "1.0.2" and "1.0.3",
    // which is what makes both packages count as unchanged.
    planner::Installed was{IdentityN(n), "1.0." + std::to_string(n), ContentN(n), false};
    f.doc.Solver.Before->push_back(was);
    f.doc.Solver.After->push_back(planner::Resolved{IdentityN(n), was.VersionID, was.ContentSHA256, false, {}, {}});
  }
  // The set is assembled without read(), so the edge and the changed version below reach
  // committedDependencies() with no earlier check in between.
  frozenSet set;
  set.document = f.doc;
  for (const planner::Resolved& r : *f.doc.Solver.After) set.after[r.Identity.PackageRef.String()] = r;
  // Goes into the set's own document, because the copy was taken from f.doc two lines up.
  set.document.Solver.Edges.push_back(planner::Edge{RefN(3), RefN(1), ">=1", "1.0.1", true, {}});

  journal::ActualSet before;
  before.Dependencies = {{RefN(2), RefN(3)}, {RefN(1), RefN(2)}};
  auto deps = committedDependencies(before, set);
  ASSERT_TRUE(deps) << deps.error().Message();
  // 1 is enabled now, so its old dependency is dropped; 2 is disabled and
  // unchanged, so its dependency stays; the solver's required edge joins.
  std::vector<journal::DependencyRef> want = {{RefN(2), RefN(3)}, {RefN(3), RefN(1)}};
  // Vector equality covers the order as well: dependencies carried over first, then the solver's
  // edges.
  EXPECT_EQ(*deps, want);

  // Only the index moves to 2.0; the document's solver lists still say 1.0.3. The same call must
  // now fail.
  set.after[RefN(3).String()].VersionID = "2.0";
  auto changed = committedDependencies(before, set);
  ASSERT_FALSE(changed);
  EXPECT_EQ(domain::CodeOf(changed.error()), domain::CodeDependencyConflict);
}

TEST(Records, FailureKeepsKnownCodesOnly) {
  const ID op = RefN(77);
  // The code has to be found through the wrapping text. The lines below show the other side: an
  // error without a code, or with one that is not known, is recorded as CodeWriteFailed.
  EXPECT_EQ(failure(Wrap(domain::CodeFileConflict.AsError(), "step 3: %w"), op).Code, domain::CodeFileConflict);
  EXPECT_EQ(failure(domain::ErrInvalidValue, op).Code, domain::CodeWriteFailed);
  EXPECT_EQ(failure(Error::New("disk on fire"), op).Code, domain::CodeWriteFailed);
  EXPECT_EQ(failure(domain::ErrorCode("MOD_NO_SUCH_CODE").AsError(), op).Code, domain::CodeWriteFailed);
  EXPECT_EQ(failure(domain::CodeRecoveryRequired.AsError(), op).CorrelationID, op);
  // The well-known SHA-256 test value for "abc", which shows that the text is hashed as it is,
  // with nothing added.
  EXPECT_EQ(commandDigest(std::string_view("abc")),
            Digest("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Root and path both count: a journal root is refused with a harmless path, and an install root
  // with a path that climbs out of it.
  EXPECT_TRUE(officialTarget({ports::RootConfig, "a/b.ini"}));
  EXPECT_FALSE(officialTarget({ports::RootModJournal, "a"}));
  EXPECT_FALSE(officialTarget({ports::RootInstall, "../a"}));
}

}  // namespace
}  // namespace qb::modmanager::commit
