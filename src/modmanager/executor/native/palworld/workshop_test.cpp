// Workshop packages as native packages: a Lua item "Foo" described for the
// preflight under the test Workshop integration, source and ruleset, and
// rebuilt from its frozen record at launch, with the loader package it
// depends on given as an already built description.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"
#include "modmanager/workshopgames/workshopgames.h"
#include "modmanager/workshoprules/profile.h"

namespace qb::modmanager::executor::native::palworld {
namespace {

using domain::CodeOf;
using testutil::Edit;
using testutil::catalogue;
using testutil::catalogueCase;
using testutil::sha;
using testutil::treeSHA;
namespace testdocs = integration::testdocs;

// The tests drive one Lua item, "Foo", through both description paths, and the dependency binding
// on its own. WorkshopDescription builds a complete WorkshopRequest that each refusal case copies
// and spoils in one respect; PreparedWorkshop writes the declaration and profile texts from what
// the game's rules give now, and its cases edit those texts. The tree digest is computed from the
// info and script constants, so a change to either flows into request and record alike. In both
// fixtures the loader must be built from the same JSON as the request, or the binding answers with
// a conflict.
const std::string kRulesetSHA256 = "f55ce325de22129e2bf65071cc4792120fb89393b07774c423336554924ee5c2";
const std::string kWorkshopSourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
// Used as text for the package ID and as a number for the source directory, so it must be a plain
// decimal without a leading zero.
const std::string kItem = "3012345678";
// Declares no dependencies, so the loader that shows up in the results can only come from the
// game's rules. MinRevision is a JSON number here, while the declaration carries it as the text
// "1".
const std::string kFooInfo = R"({"PackageName": "Foo", "Version": "1", "MinRevision": 1, "Dependencies": [],
      "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["Scripts"]}]})";
const std::string kFooScript = "print('foo')";
const std::string kFooPrefix = "game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts";

integration::Document validated(std::string_view kind, const std::string& text) {
  Result<integration::Document> d = integration::Validate(kind, text);
  EXPECT_TRUE(d) << kind << ": " << d.error().Message();
  return *d;
}

std::vector<File> fooFiles() {
  // Sizes and digests are computed from the same two texts as kFooTree, so the indexed tree must
  // arrive at that digest.
  return {{domain::RelativePath("Info.json"), kFooInfo.size(), sha(kFooInfo)},
          {domain::RelativePath("Scripts/main.lua"), kFooScript.size(), sha(kFooScript)}};
}
// Constants of one source file are initialised in the order they are written, so this has to stay
// below the info and the script it hashes.
const std::string kFooTree = treeSHA({{"Info.json", kFooInfo}, {"Scripts/main.lua", kFooScript}});

// The loader every Lua item depends on, as a mirror described it from the
// same integration document.
Description loader(const std::string& materialJSON, std::string name = "UE4SSExperimentalPW",
                   std::string path = "game/Mods/NativeMods/UE4SS/UE4SS.lua") {
  Description d;
  auto& f = descriptionFields::of(d);
  f.info.PackageName = name;
  f.infoBytes = "{}";
  // One output of one byte, which the two limits below just cover. A case that needs a collision
  // passes its own path.
  f.outputs = {{name, {domain::RelativePath(path), 1, sha("x")}, "CODE", "x", ""}};
  f.maxBytes = 1;
  f.maxFiles = 1;
  // Differs from the item's directory, because the binding refuses a dependency that shares it. A
  // test with two loaders gives the second one a directory and a package reference of its own.
  f.directory = 9;
  // The declaration in PreparedWorkshop repeats these five values as its dependency binding, so a
  // change here must be made there too, or the record counts as stale.
  f.pin = {"mirror", "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a99", "2.0", "7", std::string(64, 'c')};
  f.materialSHA256 = sha(materialJSON);
  // Lets the loader pass without a catalogue qualification, which none of the test documents has
  // for it. One case below switches it off to reach the unverified error.
  f.dynamicCOS = true;
  return d;
}

class WorkshopDescription : public ::testing::Test {
 protected:
  WorkshopDescription() {
    // The test documents of one ecosystem, the one of the game's built-in
    // Workshop spec and of the ruleset.
    const std::string source = Edit(Edit(
        Edit(Edit(testdocs::kWorkshopSource, R"("authorization": "UNVERIFIED")", R"("authorization": "AUTHORIZED")"),
             R"("license_evidence": [])", R"("license_evidence": ["https://store.steampowered.com/eula"])"),
        std::string(64, '2'), kRulesetSHA256), "palworld-workshop", "palworld-official-workshop");
    // Set before the loader is built at the end of the constructor, which hashes this document's
    // JSON text.
    r.Integration = {validated("integration", Edit(testdocs::kWorkshopIntegration, "palworld-workshop",
                                                   "palworld-official-workshop")),
                     "ACTIVE"};
    r.Source = {validated("source", source), "ACTIVE"};
    ruleset = validated("ruleset", testdocs::kRuleset);
    // Points into the fixture's own member, so the requests copied from r share this ruleset and
    // must not outlive the fixture.
    r.Ruleset = &*ruleset;
    r.Target.Target = {"palworld", "dedicated", "windows", "amd64", std::string("25247047")};
    r.Target.HostMode = "LOCAL_SERVICE";
    r.Target.Ownership = "NEW";
    r.Target.SteamCMD = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63", std::string(64, '1')};
    // The same digest that replaced the run of 64 twos in the source document, so that source and
    // target name one ruleset.
    r.Target.Ruleset = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", *domain::NewDecimal(2), kRulesetSHA256};
    r.Identity = {domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a80"), domain::ID(kWorkshopSourceID),
                  "palworld-official-workshop", kItem, std::nullopt};
    // The version's digest has to be that of the files listed below, as DescribeWorkshop indexes
    // them and compares. The version ID also serves as the manifest number when the ruleset is
    // selected.
    r.Version = {"8123", domain::Digest(kFooTree)};
    r.ContentRevision = "8123";
    r.SourceDirectory = std::stoull(kItem);
    r.InfoBytes = kFooInfo;
    r.Files = fooFiles();
    r.Dependencies = {loader(r.Integration.Document.JSON())};
    r.LowPrivilege = true;
  }
  std::optional<integration::Document> ruleset;
  WorkshopRequest r;
};

TEST_F(WorkshopDescription, ResolvesTheItemAndBindsItsLoader) {
  Result<Description> d = DescribeWorkshop(r);
  ASSERT_TRUE(d) << d.error().Message();
  std::vector<std::string> paths;
  // Joining path and class lets one comparison check the paths, their classes and the order by
  // path.
  for (const Output& o : d->Outputs()) paths.push_back(o.File.Path.String() + " " + o.Class);
  EXPECT_EQ(paths, (std::vector<std::string>{"game/Mods/ManagedMods/Foo/Info.json GENERATED_CONTROL",
                                             "game/Mods/ManagedMods/Foo/InstallManifest.json GENERATED_CONTROL",
                                             kFooPrefix + "/main.lua CODE"}));
  EXPECT_TRUE(d->TaskScoped());
  EXPECT_EQ(d->SharedName(), "Foo");
  // Foo's manifest lists no dependency, so this shows that the resolved list has replaced the
  // declared one.
  EXPECT_EQ(d->Info().Dependencies, std::vector<std::string>{"UE4SSExperimentalPW"});
  EXPECT_EQ(descriptionFields::of(*d).dependencies.at("UE4SSExperimentalPW"),
            descriptionFields::of(r.Dependencies[0]).pin);
  // The preflight path leaves the mutable limits and scopes unset; only the rebuilt description
  // carries them.
  EXPECT_EQ(d->MaxMutableBytes(), 0u);
  EXPECT_TRUE(d->MutableScopes().empty());
  EXPECT_EQ(d->OutputRoots().front(), "game/Mods/NativeMods/UE4SS");
  EXPECT_GT(d->OutputRoots().size(), 2u);
}

TEST_F(WorkshopDescription, RefusesWithTheCodeOfTheProblem) {
  const std::string material = r.Integration.Document.JSON();
  // Each case fills exactly one of the two code fields, and the loop picks its checks by whether
  // code is empty.
  struct tc {
    const char* name;
    std::function<void(WorkshopRequest&)> change;
    std::string code;          // a coded error, or
    std::string workshopCode;  // a Workshop output error
  };
  const std::vector<tc> cases = {
      {"a privileged game account", [](WorkshopRequest& w) { w.LowPrivilege = false; }, "MOD_INVALID_INPUT", ""},
      {"an item number written otherwise", [](WorkshopRequest& w) {
         // Both fields give the number 42, so only the spelling can be the reason: the directory
         // is written out as "42" and compared with "042".
         w.Identity.PackageID = "042";
         w.SourceDirectory = 42;
       }, "MOD_INVALID_INPUT", ""},
      {"another tree", [](WorkshopRequest& w) { w.Version.ContentSHA256 = std::string(64, '5'); }, "MOD_INVALID_INPUT", ""},
      {"no loader", [](WorkshopRequest& w) { w.Dependencies.clear(); }, "", "WORKSHOP_DEPENDENCY_MISSING"},
      {"the loader in another case",
       [material](WorkshopRequest& w) { w.Dependencies = {loader(material, "ue4ssexperimentalpw")}; }, "",
       "WORKSHOP_DEPENDENCY_MISSING"},
      {"a loader nothing vouches for",
       [](WorkshopRequest& w) { descriptionFields::of(w.Dependencies[0]).dynamicCOS = false; }, "",
       "WORKSHOP_DEPENDENCY_UNVERIFIED"},
      {"a loader of another document",
       [](WorkshopRequest& w) { descriptionFields::of(w.Dependencies[0]).materialSHA256 = std::string(64, '0'); },
       "MOD_FILE_CONFLICT", ""},
      {"two loaders in two cases",
       [material](WorkshopRequest& w) {
         // Has its own path, directory and package reference, so the name is all that clashes:
         // both names give the lower-case key "ue4ssexperimentalpw".
         Description other = loader(material, "ue4ssExperimentalPW", "game/Mods/NativeMods/UE4SS/other.lua");
         descriptionFields::of(other).directory = 10;
         descriptionFields::of(other).pin.packageRef = "other";
         w.Dependencies.push_back(other);
       },
       "MOD_FILE_CONFLICT", ""},
      {"a package nothing requires",
       [material](WorkshopRequest& w) {
         // Consistent in itself, so it passes the checks on the single dependencies and fails only
         // at the end, when the walk has reached one of the two owners.
         Description other = loader(material, "Spare", "game/Mods/NativeMods/UE4SS/spare.lua");
         descriptionFields::of(other).directory = 10;
         descriptionFields::of(other).pin.packageRef = "spare";
         w.Dependencies.push_back(other);
       },
       "MOD_DEPENDENCY_CONFLICT", ""},
      {"a loader that writes the item's file",
       [material](WorkshopRequest& w) { w.Dependencies = {loader(material, "UE4SSExperimentalPW", kFooPrefix + "/MAIN.lua")}; },
       "MOD_FILE_CONFLICT", ""},
  };
  // The loader of the last case writes "MAIN.lua" where the item writes "main.lua", so that case
  // also shows that output paths collide regardless of case.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the fixture's complete request, so each refusal comes from the one change the
    // case makes.
    WorkshopRequest w = r;
    c.change(w);
    Result<Description> got = DescribeWorkshop(w);
    ASSERT_FALSE(got);
    if (!c.code.empty()) {
      // For a coded error the message is the bare code, whereas a Workshop error adds the object
      // after a colon, as checked below.
      EXPECT_EQ(got.error().Message(), c.code);
      continue;
    }
    const WorkshopOutputError* e = As<WorkshopOutputError>(got.error());
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->Code, c.workshopCode);
    EXPECT_EQ(got.error().Message(), c.workshopCode + ": " + e->Object);
    // Whatever its own code, each Workshop output error also carries the general code of an
    // unavailable capability.
    EXPECT_TRUE(domain::HasCode(got.error(), domain::CodeCapabilityUnavailable));
  }
}

// ---- the binding's dependency walk

TEST(WorkshopDependencies, AreWalkedOnceAndCyclesRefused) {
  // An empty catalogue is enough, because both loaders are dynamicCOS and need no qualification.
  const std::string material = R"({"catalog_qualifications": []})";
  Description a = loader(material, "A", "game/a"), b = loader(material, "B", "game/b");
  descriptionFields::of(b).directory = 10;
  // Must come before the pins are copied below: the walk compares a recorded pin with the owner's
  // own, and a later change would fail as unverified instead of as a cycle.
  descriptionFields::of(b).pin.packageRef = "b";
  // A requires B and B requires A.
  descriptionFields::of(a).dependencies["B"] = descriptionFields::of(b).pin;
  descriptionFields::of(b).dependencies["A"] = descriptionFields::of(a).pin;
  Description self;
  auto& d = descriptionFields::of(self);
  // These four fields are what the binding compares dependencies with. There are no rules, so no
  // shared name is set.
  d.info.PackageName = "Self";
  d.directory = 1;
  d.pin.packageRef = "self";
  d.materialSHA256 = sha(material);
  // Only A is required. The walk goes from A to B and back to A, which is still being visited.
  EXPECT_EQ(CodeOf(bindWorkshopDependencies(d, material, {a, b}, {"A"})), domain::CodeDependencyConflict);
  descriptionFields::of(b).dependencies.clear();
  // Without the way back the walk finishes both A and B, two names for two owners, although B
  // itself is not required.
  EXPECT_FALSE(bindWorkshopDependencies(d, material, {a, b}, {"A"})) << "B is reached through A";
  // A pin of B that differs from B's own.
  descriptionFields::of(a).dependencies["B"].revision = "8";
  // A now records revision "8" for B, whose own pin says "7", so the walk stops on the edge from A
  // to B even though both packages were given.
  EXPECT_EQ(As<WorkshopOutputError>(bindWorkshopDependencies(d, material, {a, b}, {"A"}))->Code,
            "WORKSHOP_DEPENDENCY_UNVERIFIED");
  // A Workshop package named as a catalogue package, in any case.
  const std::string catalogue = R"({"catalog_qualifications": [{"native_package": {"package_name": "SELF"}}]})";
  // "SELF" and "Self" fold to the same name. The refusal comes before any dependency is looked at,
  // so empty lists are enough here.
  EXPECT_EQ(CodeOf(bindWorkshopDependencies(d, catalogue, {}, {})), domain::CodeFileConflict);
  // One more than the limit of 64. The copies all have the same name and would otherwise end in a
  // conflict, so the invalid value shows that the count is checked first.
  std::vector<Description> many(65, a);
  EXPECT_TRUE(Is(bindWorkshopDependencies(d, material, many, {}), domain::ErrInvalidValue));
}

// ---- the frozen record of a committed plan

class PreparedWorkshop : public ::testing::Test {
 protected:
  PreparedWorkshop() {
    // Only the document text is used, as the material that loader and request have in common. Its
    // catalogue package is BetterChat, which shares neither name nor reference with Foo.
    const catalogueCase c = catalogue();
    materialJSON = c.m.encoded;
    request.Source = {domain::ID(kWorkshopSourceID), *domain::NewDecimal(7)};
    request.Identity = {domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a80"), domain::ID(kWorkshopSourceID),
                        "palworld-official-workshop", kItem, std::nullopt};
    request.Version = {"8123", domain::Digest(kFooTree)};
    request.ContentRevision = "8123";
    request.InfoBytes = kFooInfo;
    request.Files = fooFiles();
    dependencies = {loader(materialJSON)};
    // Built by the same rule that describePreparedWorkshop checks: three characters and 61 of the
    // digest.
    ref = "ws-" + kFooTree.substr(0, 61);
    // Values that the request also holds are inserted from the shared constants. The cases below
    // replace pieces of this text literally, so its spacing and the order of its fields matter to
    // them.
    declaration = R"({"content_scope": "WORKSHOP_TASK", "source_directory_id": ")" + kItem +
                  R"(", "output_profile_ref": ")" + ref + R"(", "package_tree_sha256": ")" + kFooTree +
                  R"(", "package_name": "Foo", "package_version": "1", "min_revision": "1", "info_sha256": ")" +
                  sha(kFooInfo) + R"(", "dependency_bindings": [{"package_name": "UE4SSExperimentalPW", "source_id": "mirror",
                  "package_ref": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a99", "version_id": "2.0", "content_revision": "7",
                  "content_sha256": ")" + std::string(64, 'c') + R"("}]})";
    // The scopes and quotas the game's rules give the item now, frozen as
    // the plan froze them.
    const workshoprules::GameSpec* spec =
        workshopgames::DefaultRegistry().LookupByEcosystem("palworld-official-workshop");
    const workshoprules::SealedTree tree = *workshoprules::IndexSealedTree(fooFiles(), 0, 0);
    // Two separate computations meet here: the helper hashes its own text of paths, sizes and
    // digests, and the indexer works from the file list. If they differ, every rebuild in this
    // fixture ends in a conflict.
    EXPECT_EQ(tree.Digest().String(), kFooTree) << "the sealed tree digest is the Part's tree digest";
    workshoprules::FrozenProfile frozen;
    frozen.Rules = {{"Lua", "Scripts", workshoprules::kDirectory, kFooPrefix}};
    frozen.ImmutableFiles = {kFooPrefix + "/main.lua"};
    frozen.Controls = {{"MANAGED_INFO_EXACT", "game/Mods/ManagedMods/Foo/Info.json", sha(kFooInfo)},
                       {"INSTALL_MANIFEST_SIX_FIELDS", "game/Mods/ManagedMods/Foo/InstallManifest.json", ""}};
    // 1 << 20 is 1048576, the number the profile text below spells out together with the 10 files.
    // Both places must be changed together, or the scopes are computed under other limits than the
    // record states.
    frozen.MaxBytes = 1 << 20;
    frozen.MaxFiles = 10;
    auto pkg = spec->EffectiveHooks().ParseManifest(kFooInfo, &tree);
    // The verification is run once just to get its plan, whose scopes and quotas go into the
    // profile. The tests therefore don't fix the game's own numbers.
    auto plan = workshoprules::VerifyFrozenProfile(*spec, pkg->Package, &tree, frozen, {});
    EXPECT_TRUE(plan) << plan.error().Message();
    std::string scopes;
    for (const workshoprules::MutableScope& s : plan->MutableScopes) {
      std::string extensions;
      // The first extension opens with a bare quote and later ones with a comma before it, which
      // gives "a", "b" without a trailing comma.
      for (const std::string& e : s.AllowedExtensions) extensions += (extensions.empty() ? "\"" : ", \"") + e + "\"";
      scopes += std::string(scopes.empty() ? "" : ", ") + R"({"root_path": ")" + s.RootPath +
                R"(", "allowed_extensions": [)" + extensions + R"(], "max_depth": )" + std::to_string(s.MaxDepth) + "}";
    }
    // Kept for the test that compares the rebuilt description with it.
    mutableBytes = plan->MaxMutableBytes;
    // The quotas are written as decimal texts because the rebuild refuses JSON numbers. The
    // snapshot bound is the sum of the plan's output and mutable bytes.
    profile = R"({"ref": ")" + ref + R"(", "mutable_paths": [], "mutable_scopes": [)" + scopes + R"(],
      "rules": [{"type": "Lua", "source_target": "Scripts", "source_kind": "DIRECTORY", "destination_prefix": ")" +
              kFooPrefix + R"("}],
      "immutable_files": [")" + kFooPrefix + R"(/main.lua"],
      "generated_controls": [{"kind": "MANAGED_INFO_EXACT", "relative_path": "game/Mods/ManagedMods/Foo/Info.json",
                              "sha256": ")" + sha(kFooInfo) + R"("},
                             {"kind": "INSTALL_MANIFEST_SIX_FIELDS", "relative_path": "game/Mods/ManagedMods/Foo/InstallManifest.json"}],
      "limits": {"max_output_bytes": "1048576", "max_output_files": "10", "max_mutable_bytes": ")" +
              std::to_string(plan->MaxMutableBytes) + R"(", "max_mutable_files": ")" +
              std::to_string(plan->MaxMutableFiles) + R"(", "max_snapshot_bytes": ")" +
              std::to_string(plan->MaxOutputBytes + plan->MaxMutableBytes) + R"("}})";
  }
  // Material, request and dependencies stay those of the fixture, so a case varies only the two
  // record texts, unless the test changes the request itself.
  Result<Description> describe(const std::string& d, const std::string& p) const {
    return describePreparedWorkshop(materialJSON, request, d, p, dependencies);
  }
  std::string materialJSON, ref, declaration, profile;
  std::uint64_t mutableBytes = 0;
  Request request;
  std::vector<Description> dependencies;
};

TEST_F(PreparedWorkshop, RebuildsTheDescriptionTheRecordFroze) {
  Result<Description> d = describe(declaration, profile);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->TaskScoped());
  // Shows that the game's rules do give this item scopes, without which the case of a dropped file
  // quota further down would not be refused for that reason.
  EXPECT_FALSE(d->MutableScopes().empty());
  EXPECT_EQ(d->MaxMutableBytes(), mutableBytes);
  EXPECT_EQ(descriptionFields::of(*d).directory, std::stoull(kItem));
  EXPECT_EQ(descriptionFields::of(*d).pin.sha256, kFooTree);
  // The script and the two generated controls.
  EXPECT_EQ(d->Outputs().size(), 3u);
}

TEST_F(PreparedWorkshop, RefusesARecordThatNoLongerHolds) {
  const std::string stale = "MOD_PLAN_STALE";
  // Each entry is a name, the declaration, the profile and the expected code. The whole-digest
  // case changes the reference in both texts alike, so they still agree and only its length is
  // wrong. Renaming a limit's key drops the limit while the JSON stays well formed. The loader
  // pinned twice fails on the count, two bindings against one pin.
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases = {
      {"a mirror package", Edit(declaration, "WORKSHOP_TASK", "COS_MIRROR"), profile, stale},
      {"another item", Edit(declaration, R"("source_directory_id": ")" + kItem, R"("source_directory_id": "3012345679)"),
       profile, stale},
      {"a reference of the whole digest", Edit(declaration, ref, "ws-" + kFooTree),
       Edit(profile, ref, "ws-" + kFooTree), stale},
      {"a fixed game-written path", declaration,
       Edit(profile, R"("mutable_paths": [])", R"("mutable_paths": ["game/Mods/x.json"])"), stale},
      {"no snapshot bound", declaration, Edit(profile, R"(, "max_snapshot_bytes")", R"(, "max_snapshot")"), stale},
      {"scopes without a file quota", declaration, Edit(profile, R"(, "max_mutable_files")", R"(, "mutable_files")"),
       stale},
      {"a file quota as a number", declaration,
       Edit(profile, R"("max_mutable_files": ")", R"("max_mutable_files": 1, "x": ")"), stale},
      {"a pin of another revision", Edit(declaration, R"("content_revision": "7")", R"("content_revision": "8")"),
       profile, stale},
      {"the loader pinned twice",
       Edit(declaration, R"("dependency_bindings": [)",
            R"("dependency_bindings": [{"package_name": "UE4SSExperimentalPW"}, )"),
       profile, stale},
      {"a tree of another digest", Edit(declaration, R"("package_tree_sha256": ")" + kFooTree,
                                        R"("package_tree_sha256": ")" + std::string(64, '3')),
       profile, "MOD_FILE_CONFLICT"},
  };
  for (const auto& [name, d, p, code] : cases) {
    SCOPED_TRACE(name);
    // An empty text would be no test of the field a case means to change, so it stops the test
    // here.
    ASSERT_FALSE(d.empty() || p.empty());
    Result<Description> got = describe(d, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()).Text(), code) << got.error().Message();
  }
  // A program in the sealed content is refused before its manifest is read.
  request.Files.push_back({domain::RelativePath("Scripts/x.dll"), 1, sha("x")});
  // The digest is computed anew with the program included, so the changed content agrees with
  // version and record and gets as far as the program check.
  const std::string tree = treeSHA({{"Info.json", kFooInfo}, {"Scripts/main.lua", kFooScript}, {"Scripts/x.dll", "x"}});
  request.Version.ContentSHA256 = tree;
  // The whole digest is replaced first and the reference second. The first edit can't touch the
  // reference, which holds only 61 of the digest's 64 characters.
  const std::string withDll = Edit(Edit(declaration, kFooTree, tree), ref, "ws-" + tree.substr(0, 61));
  Result<Description> got = describe(withDll, Edit(profile, ref, "ws-" + tree.substr(0, 61)));
  ASSERT_FALSE(got);
  // The declaration still describes the manifest correctly, and a content mismatch would have
  // given a file conflict, so this code comes from the program file.
  EXPECT_EQ(CodeOf(got.error()), domain::CodeCapabilityUnavailable) << got.error().Message();
  // Without its integration document nothing is described.
  EXPECT_TRUE(Is(DescribePreparedWorkshop(Request{}, declaration, profile, dependencies).error(), domain::ErrInvalidValue));
}

}  // namespace
}  // namespace qb::modmanager::executor::native::palworld
