// The catalogue and mirror describers against a package written out as its
// integration document declares it, and one change each.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"

namespace qb::modmanager::executor::native::palworld {
namespace {

using namespace testutil;
using domain::CodeOf;

// Most refusals share this one error; path conflicts carry a code of their own and are compared
// through CodeOf instead.
bool invalidInput(const Error& err) { return Is(err, domain::ErrInvalidValue); }

TEST(Describe, MapsTheCataloguePackageOntoItsOutputs) {
  const Description d = betterChat();
  const std::vector<Output> outputs = d.Outputs();
  ASSERT_EQ(outputs.size(), 4u);
  // The list is in path order, as finishOutputs leaves it. The install manifest and the settings
  // file have size 0 and no digest, because only their paths are described; only the code output
  // names a source file.
  const std::vector<Output> want = {
      {"BetterChat", {domain::RelativePath(kManaged + "/Info.json"), kInfo.size(), sha(kInfo)}, "GENERATED_CONTROL", "",
       "MANAGED_INFO_EXACT"},
      {"BetterChat", {domain::RelativePath(kManaged + "/InstallManifest.json"), 0, {}}, "GENERATED_CONTROL", "",
       "INSTALL_MANIFEST_SIX_FIELDS"},
      {"BetterChat", {domain::RelativePath(kPrefix + "/main.lua"), kScript.size(), sha(kScript)}, "CODE",
       "Scripts/main.lua", ""},
      {"BetterChat", {domain::RelativePath(kSettings), 0, {}}, "MUTABLE_DATA", "", ""},
  };
  EXPECT_EQ(outputs, want);
  EXPECT_EQ(d.Info().PackageName, "BetterChat");
  EXPECT_EQ(d.MaxMutableBytes(), 100u);
  EXPECT_EQ(d.PackageRef(), domain::ID(kPackageRef));
  EXPECT_FALSE(d.DynamicCOS());
  EXPECT_FALSE(d.TaskScoped());
  EXPECT_TRUE(d.MutableScopes().empty());
  // Only the two fixed roots appear, since the catalogue describer adds none of its own.
  EXPECT_EQ(d.OutputRoots(), (std::vector<std::string>{"game/Mods/NativeMods/UE4SS", "game/Mods/ManagedMods"}));

  const catalogueCase c = catalogue();
  EXPECT_TRUE(d.Matches(c.r.Identity, c.r.Version));
  domain::InstalledVersion other = c.r.Version;
  // One differing field is enough for a mismatch; the identity stays the same here.
  other.VersionID = "v1.2.1";
  EXPECT_FALSE(d.Matches(c.r.Identity, other));
  // An empty description must match nothing, which Matches ensures by asking for outputs first.
  EXPECT_FALSE(Description().Matches(c.r.Identity, c.r.Version));
}

// Each row starts from a fresh, accepted package and makes its own change, so a refusal can be
// traced to that change.
TEST(Describe, RefusesWhatTheDeclarationDoesNotAllow) {
  const std::string doc = catalogueDocument();
  // The exact byte total of the package: the script plus the managed Info.json. The install
  // manifest adds 0 and the mutable settings file is not counted.
  const std::string limit = std::to_string(kScript.size() + kInfo.size());
  struct tc {
    const char* name;
    std::function<void(catalogueCase&)> change;
    domain::ErrorCode code;  // empty: ErrInvalidValue
  };
  // The strings are captured by value because the returned function runs long after this call has
  // ended. The check for an empty result keeps a row from passing merely because its text was not
  // found; on failure it leaves only the inner function, not the test.
  auto edited = [&](std::string from, std::string to) {
    return [=](catalogueCase& c) {
      c.m.encoded = Edit(c.m.encoded, from, to);
      ASSERT_FALSE(c.m.encoded.empty()) << from;
    };
  };
  // Some rows hang on counts. Two server rule types fail against one rule, and a file limit of 2
  // fails because two controls and one script make 3 before the mutable path is added. The last
  // two rows expect a conflict, not an invalid value, since finishOutputs passes on the path
  // check's own error.
  const std::vector<tc> cases = {
      {"no qualification", [](catalogueCase& c) { c.m.qualification.reset(); }, {}},
      {"another kind", [](catalogueCase& c) { c.m.kind = "source"; }, {}},
      {"another content revision", [](catalogueCase& c) { c.r.ContentRevision = "abc124"; }, {}},
      {"another content digest", [](catalogueCase& c) { c.m.qualification->ContentSHA256 = std::string(64, '7'); }, {}},
      {"another driver", edited("PALWORLD_WORKSHOP_V1", "OTHER_V1"), {}},
      {"Info.json of another version",
       [](catalogueCase& c) { c.r.InfoBytes = Edit(kInfo, R"("Version": "1.2.0")", R"("Version": "1.2.1")"); }, {}},
      {"Info.json not in the strict form",
       [](catalogueCase& c) { c.r.InfoBytes = Edit(kInfo, R"("Author": "me", )", ""); }, {}},
      {"no root Info.json",
       [](catalogueCase& c) {
         // The first file is the root Info.json. The declared tree digest is changed to fit the
         // shorter list, so the package gets past the tree comparison and fails for want of the
         // root file.
         c.r.Files.erase(c.r.Files.begin());
         c.m.encoded = Edit(c.m.encoded, treeSHA(kTree), treeSHA({{"Scripts/main.lua", kScript}}));
       },
       {}},
      {"a root Info.json other than the bytes given",
       [](catalogueCase& c) {
         // Size 2 is the length of "{}". The tree digest is brought into line again, which leaves
         // the comparison with InfoBytes as the step that refuses.
         c.r.Files[0].SHA256 = sha("{}");
         c.r.Files[0].Size = 2;
         c.m.encoded = Edit(c.m.encoded, treeSHA(kTree), treeSHA({{"Info.json", "{}"}, {"Scripts/main.lua", kScript}}));
       },
       {}},
      {"another tree", [](catalogueCase& c) { c.r.Files[1].SHA256 = sha("x"); }, {}},
      {"an upper-case digest",
       [](catalogueCase& c) {
         std::string upper = c.r.Files[1].SHA256.String();
         for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
         c.r.Files[1].SHA256 = upper;
       },
       {}},
      {"another rule target", edited(R"("source_target": "./Scripts")", R"("source_target": "Scripts")"), {}},
      {"two server rule types", edited(R"("server_rule_types": ["Lua"])", R"("server_rule_types": ["Lua", "Paks"])"),
       {}},
      {"a mapped file neither immutable nor a control", edited(R"("immutable_files": [{)", R"("immutable_files": [], "x": [{)"),
       {}},
      {"an immutable file of another size",
       edited(R"("size_bytes": ")" + std::to_string(kScript.size()) + "\"", R"("size_bytes": "1")"), {}},
      {"one byte over the output budget",
       edited(R"("max_output_bytes": "4096")", R"("max_output_bytes": ")" + std::to_string(std::stoul(limit) - 1) + "\""),
       {}},
      {"one file over the file limit", edited(R"("max_output_files": "3")", R"("max_output_files": "2")"), {}},
      {"no limits", edited(R"("limits": {)", R"("limits_gone": {)"), {}},
      {"a mutable path that is a code output in another case",
       edited(R"("mutable_paths": [")", R"("mutable_paths": ["game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/MAIN.lua", ")"),
       domain::CodeFileConflict},
      {"two mutable paths in two cases",
       edited(R"("mutable_paths": [")", R"("mutable_paths": ["game/Mods/NativeMods/UE4SS/Mods/BetterChat/Settings.json", ")"),
       domain::CodeFileConflict},
  };
  // Outputs summing exactly to the budget are accepted.
  catalogueCase exact = catalogue(Edit(doc, R"("max_output_bytes": "4096")", R"("max_output_bytes": ")" + limit + "\""));
  // At the last counted output the size equals what is left of the budget, and the check refuses
  // only a larger one. The row with the limit one byte lower shows the other side of this edge.
  Result<Description> atLimit = describe(exact.m, exact.r);
  EXPECT_TRUE(atLimit) << atLimit.error().Message() << exact.m.encoded.size();
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no change carries over to the next.
    catalogueCase k = catalogue(doc);
    c.change(k);
    Result<Description> got = describe(k.m, k.r);
    ASSERT_FALSE(got);
    // An empty code in the table stands for the plain invalid value error, which has its own
    // check.
    if (c.code.empty()) {
      EXPECT_TRUE(invalidInput(got.error())) << got.error().Message();
    } else {
      EXPECT_EQ(CodeOf(got.error()), c.code) << got.error().Message();
    }
  }
}

TEST(Describe, TheLastMatchingQualificationWinsAndDependencyPinsToo) {
  // A second qualification of the same version without a native package:
  // it wins, so the package has no declaration.
  catalogueCase c = catalogue();
  // It agrees with the first entry in source, package and version, which are the three values
  // describe matches on, and differs in having no native_package.
  const std::string second = R"({"source_ref": {"id": ")" + kSource + R"("}, "version_id": "v1.2.0", "package_ref": ")" +
                             kPackageRef + R"("})";
  // The text replaced is the end of the qualifications list together with the key that follows it,
  // so the new entry becomes the last one, the position that wins.
  catalogueCase twice = catalogue(Edit(c.m.encoded, "}}],\n  \"output_profiles\"", "}}, " + second + "],\n  \"output_profiles\""));
  ASSERT_FALSE(twice.m.encoded.empty());
  EXPECT_TRUE(invalidInput(describe(twice.m, twice.r).error()));

  // Each binding pins its dependency; two bindings of one name are both
  // counted against the Info.json.
  const std::string lib = R"({"package_name": "Lib", "source_id": "s", "package_ref": "a", "version_id": "1",
                "content_revision": "r", "content_sha256": "d"})";
  // Lib and Core differ in package_ref and version_id, so the checks below can tell whether each
  // name got its own pin.
  const std::string core = R"({"package_name": "Core", "source_id": "s", "package_ref": "c", "version_id": "3",
                "content_revision": "r", "content_sha256": "e"})";
  // Builds a package with the given bindings and dependency names. New Info.json bytes affect
  // three other places: the declared info digest, the declared tree digest and the file entry in
  // the request. If one of them kept its old value, describe would refuse the package before its
  // dependencies were stored.
  auto withDependencies = [&](const std::string& bindings, const std::string& names) {
    catalogueCase dep = catalogue(Edit(
        Edit(c.m.encoded, R"("dependency_bindings": [])", R"("dependency_bindings": )" + bindings),
        R"("shared_enablement_bindings": [])", R"("shared_enablement_bindings": [{"entry_name": "BetterChat"}])"));
    dep.r.InfoBytes = Edit(kInfo, R"("Dependencies": [])", R"("Dependencies": )" + names);
    dep.m.encoded = Edit(dep.m.encoded, sha(kInfo), sha(dep.r.InfoBytes));
    dep.m.encoded = Edit(dep.m.encoded, treeSHA(kTree), treeSHA({{"Info.json", dep.r.InfoBytes}, {"Scripts/main.lua", kScript}}));
    dep.r.Files[0] = {domain::RelativePath("Info.json"), dep.r.InfoBytes.size(), sha(dep.r.InfoBytes)};
    return describe(dep.m, dep.r);
  };
  // The bindings come as Lib, Core and the names as Core, Lib: names are looked up among the
  // bindings, so the order need not agree.
  Result<Description> got = withDependencies("[" + lib + ", " + core + "]", R"(["Core", "Lib"])");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(descriptionFields::of(*got).dependencies.at("Lib").packageRef, "a");
  EXPECT_EQ(descriptionFields::of(*got).dependencies.at("Core").version, "3");
  // The single shared enablement binding supplies this name; with two, sharedBinding would give an
  // empty one.
  EXPECT_EQ(got->SharedName(), "BetterChat");
  // Two bindings against one dependency fail on the count, 2 against 1, before the map could merge
  // them under one name.
  EXPECT_TRUE(invalidInput(withDependencies("[" + lib + ", " + lib + "]", R"(["Lib"])").error()));
}

TEST(SourceTree, BoundsFilesAndBytes) {
  // Exactly the largest count allowed. The files are empty, so the byte bound plays no part, and
  // each has its own path, so the tree check has no duplicate to refuse.
  std::vector<File> files(100000);
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i] = {domain::RelativePath("f/" + std::to_string(i)), 0, sha("")};
  }
  EXPECT_TRUE(sourceTree(files));
  // The 100001st file is the one too many.
  files.push_back({domain::RelativePath("f/x"), 0, sha("")});
  EXPECT_TRUE(invalidInput(sourceTree(files).error()));
  const std::uint64_t eight = std::uint64_t{8} << 30;
  // Sizes are only declared here, so no content of that length is needed. The first file leaves 1
  // byte of the bound and the second takes exactly that.
  std::vector<File> big = {{domain::RelativePath("a"), eight - 1, sha("")}, {domain::RelativePath("b"), 1, sha("")}};
  EXPECT_TRUE(sourceTree(big));
  // Now 2 bytes are asked for where 1 is left.
  big[1].Size = 2;
  EXPECT_TRUE(invalidInput(sourceTree(big).error()));
  EXPECT_TRUE(invalidInput(sourceTree({}).error()));
}

// ---- mirrored packages

// BetterChat as a mirror grants it: its declaration and frozen profile,
// with a Lua mod's own enabled.txt among the files.
struct mirrorCase {
  material m;
  Request r;
  // These two are passed to describeDynamic as texts of their own, while the catalogue describer
  // looks up both inside the material's document.
  std::string declaration;
  std::string profile;
};

// A Workshop-form Info.json, which the strict reader refuses.
const std::string kMirrorInfo = R"({"PackageName": "BetterChat", "Version": "1.2.0", "MinRevision": 0,
    "Dependencies": null, "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["./Scripts/"]}]})";

// The tests rely on this order: Info.json is the first file and the Lua switch is the last. The
// parameter moves the switch to another path without changing its content.
std::vector<std::pair<std::string, std::string>> mirrorTree(std::string lua = "Scripts/enabled.txt") {
  return {{"Info.json", kMirrorInfo}, {"Scripts/main.lua", kScript}, {lua, "1"}};
}

// Takes request and material from the catalogue case, then replaces the files and the Info.json.
// Sizes and digests are computed from one tree, so the request, declaration and profile agree
// until a test edits one of them.
mirrorCase mirror() {
  mirrorCase c;
  const catalogueCase base = catalogue();
  c.m = base.m;
  // Without a qualification describe would refuse this material at once; describeDynamic has to
  // accept it.
  c.m.qualification.reset();
  c.r = base.r;
  c.r.InfoBytes = kMirrorInfo;
  const auto tree = mirrorTree();
  c.r.Files.clear();
  for (const auto& [path, content] : tree) c.r.Files.push_back({domain::RelativePath(path), content.size(), sha(content)});
  // server_rule_types has two entries for a single rule, which the catalogue's count comparison
  // would refuse. Here the list only has to contain the type that the rule uses, as the "Paks" row
  // below shows.
  c.declaration = R"({"content_scope": "COS_MIRROR", "output_profile_ref": "mirror-1", "package_name": "BetterChat",
    "package_version": "1.2.0", "min_revision": "0", "info_sha256": ")" + sha(kMirrorInfo) + R"(",
    "package_tree_sha256": ")" + treeSHA(tree) + R"(", "source_directory_id": "7", "server_rule_types": ["", "Lua"],
    "dependency_bindings": [], "shared_enablement_bindings": []})";
  // The profile lists two immutable files and one control but allows only 2 output files. That
  // fits because enabled.txt does not become an output, leaving main.lua and the managed
  // Info.json.
  c.profile = R"({"ref": "mirror-1",
    "rules": [{"type": "Lua", "source_target": "./Scripts/", "destination_prefix": ")" + kPrefix + R"("}],
    "immutable_files": [{"relative_path": ")" + kPrefix + R"(/main.lua", "size_bytes": ")" + std::to_string(kScript.size()) +
              R"(", "sha256": ")" + sha(kScript) + R"("},
                        {"relative_path": ")" + kPrefix + R"(/enabled.txt", "size_bytes": "1", "sha256": ")" + sha("1") + R"("}],
    "generated_controls": [{"kind": "MANAGED_INFO_EXACT", "relative_path": ")" + kManaged + R"(/Info.json"}],
    "mutable_paths": [],
    "limits": {"max_output_bytes": "1000", "max_output_files": "2", "max_mutable_bytes": "0"}})";
  return c;
}

TEST(DescribeDynamic, NormalisesTargetsAndLeavesTheLuaSwitchOut) {
  // Makes sure that the strict reader really refuses this text, so the success below cannot come
  // from it.
  ASSERT_FALSE(nativeformat::ParseInfo(kMirrorInfo));
  mirrorCase c = mirror();
  Result<Description> d = describeDynamic(c.m, c.r, c.declaration, c.profile);
  ASSERT_TRUE(d) << d.error().Message();
  std::vector<std::string> paths;
  for (const Output& o : d->Outputs()) paths.push_back(o.File.Path.String());
  // enabled.txt is absent although the profile lists it, and the managed Info.json comes first by
  // path order.
  EXPECT_EQ(paths, (std::vector<std::string>{kManaged + "/Info.json", kPrefix + "/main.lua"}));
  EXPECT_TRUE(d->DynamicCOS());
  EXPECT_EQ(d->SharedName(), "BetterChat") << "a Lua package without a binding names its own entry";
  EXPECT_EQ(descriptionFields::of(*d).directory, 7u);

  // A target that is a file maps to its last element.
  mirrorCase file = mirror();
  // From here on the rule names one file instead of a folder. The file entry, both declared
  // digests and the profile's rule must follow the new bytes, or the package would be refused for
  // another reason.
  file.r.InfoBytes = Edit(kMirrorInfo, R"("./Scripts/")", R"("Scripts/main.lua")");
  file.r.Files[0] = {domain::RelativePath("Info.json"), file.r.InfoBytes.size(), sha(file.r.InfoBytes)};
  file.declaration = Edit(Edit(file.declaration, sha(kMirrorInfo), sha(file.r.InfoBytes)), treeSHA(mirrorTree()),
                          treeSHA({{"Info.json", file.r.InfoBytes}, {"Scripts/main.lua", kScript}, {"Scripts/enabled.txt", "1"}}));
  // Besides the new target, the entry for enabled.txt goes, because a rule for main.lua alone does
  // not map that file.
  file.profile = Edit(Edit(file.profile, R"("./Scripts/")", R"("Scripts/main.lua")"), R"(,
                        {"relative_path": ")" + kPrefix + R"(/enabled.txt", "size_bytes": "1", "sha256": ")" + sha("1") + R"("})",
                      "");
  ASSERT_FALSE(file.profile.empty());
  Result<Description> one = describeDynamic(file.m, file.r, file.declaration, file.profile);
  ASSERT_TRUE(one) << one.error().Message();
  // The destination is the prefix plus "main.lua", without the "Scripts/" part of the target.
  // Index 1 is the script because the managed Info.json sorts before it.
  EXPECT_EQ(one->Outputs()[1].File.Path.String(), kPrefix + "/main.lua");
}

TEST(DescribeDynamic, RefusesWhatTheGrantDoesNotHold) {
  struct tc {
    const char* name;
    std::function<void(mirrorCase&)> change;
  };
  // Edits the declaration text and leaves the profile alone; the helper after it does the reverse.
  // Both capture by value since the rows run later, and both fail loudly if the text to replace is
  // not there.
  auto declaration = [](std::string from, std::string to) {
    return [=](mirrorCase& c) {
      c.declaration = Edit(c.declaration, from, to);
      ASSERT_FALSE(c.declaration.empty()) << from;
    };
  };
  auto profile = [](std::string from, std::string to) {
    return [=](mirrorCase& c) {
      c.profile = Edit(c.profile, from, to);
      ASSERT_FALSE(c.profile.empty()) << from;
    };
  };
  // The source directory must be a decimal string, not zero and without a leading zero: "7"
  // passes, while "0", "07", a bare 7 and a missing key are refused. The row with the wrong digest
  // shows that an excluded file is still compared when the profile lists it.
  const std::vector<tc> cases = {
      {"a Workshop task", declaration("COS_MIRROR", "WORKSHOP_TASK")},
      {"a profile without ref", profile(R"("ref": "mirror-1",)", "")},
      {"another profile", profile(R"("ref": "mirror-1")", R"("ref": "mirror-2")")},
      {"a null declaration", [](mirrorCase& c) { c.declaration = "null"; }},
      {"source directory zero", declaration(R"("source_directory_id": "7")", R"("source_directory_id": "0")")},
      {"source directory with a leading zero", declaration(R"("source_directory_id": "7")", R"("source_directory_id": "07")")},
      {"source directory as a number", declaration(R"("source_directory_id": "7")", R"("source_directory_id": 7)")},
      {"no source directory", declaration(R"("source_directory_id": "7",)", "")},
      {"no content revision", [](mirrorCase& c) { c.r.ContentRevision.clear(); }},
      {"a rule type the declaration does not list", declaration(R"(["", "Lua"])", R"(["", "Paks"])")},
      {"an excluded file with a wrong digest", profile(R"(", "size_bytes": "1", "sha256": ")" + sha("1"),
                                                        R"(", "size_bytes": "1", "sha256": ")" + sha("0"))},
      {"an unnamed dependency", declaration(R"("dependency_bindings": [])", R"("dependency_bindings": [{"package_name": ""}])")},
      {"an Info.json that neither form reads", [](mirrorCase& c) { c.r.InfoBytes = "{}"; }},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy of the accepted case.
    mirrorCase k = mirror();
    c.change(k);
    Result<Description> got = describeDynamic(k.m, k.r, k.declaration, k.profile);
    ASSERT_FALSE(got);
    EXPECT_TRUE(invalidInput(got.error())) << got.error().Message();
  }

  // The Lua switch one folder deeper is an ordinary output, which the
  // profile must then claim.
  mirrorCase deeper = mirror();
  // The last file is the Lua switch. Its size and digest stay as they were; only the path changes.
  deeper.r.Files.back().Path = domain::RelativePath("Scripts/sub/enabled.txt");
  // The tree digest follows the moved file, so the refusal comes from the mapping and not from the
  // tree comparison.
  deeper.declaration = Edit(deeper.declaration, treeSHA(mirrorTree()), treeSHA(mirrorTree("Scripts/sub/enabled.txt")));
  EXPECT_TRUE(invalidInput(describeDynamic(deeper.m, deeper.r, deeper.declaration, deeper.profile).error()));
  // An excluded file the profile does not list is dropped.
  mirrorCase unlisted = mirror();
  // Only main.lua stays in the immutable list. Together with the digest row above this gives the
  // rule for an excluded file: it may be left out of the profile, but if listed it must be right.
  unlisted.profile = Edit(unlisted.profile, R"(,
                        {"relative_path": ")" + kPrefix + R"(/enabled.txt", "size_bytes": "1", "sha256": ")" + sha("1") + R"("})",
                          "");
  Result<Description> dropped = describeDynamic(unlisted.m, unlisted.r, unlisted.declaration, unlisted.profile);
  EXPECT_TRUE(dropped) << dropped.error().Message();
  // Without a root Info.json the package is still described.
  mirrorCase rootless = mirror();
  // The catalogue describer refuses a package without this file, so the two describers differ
  // here. InfoBytes is still supplied with the request.
  rootless.r.Files.erase(rootless.r.Files.begin());
  // The digest is taken over the two remaining files, to match the shortened request.
  rootless.declaration = Edit(rootless.declaration, treeSHA(mirrorTree()),
                              treeSHA({{"Scripts/main.lua", kScript}, {"Scripts/enabled.txt", "1"}}));
  Result<Description> read = describeDynamic(rootless.m, rootless.r, rootless.declaration, rootless.profile);
  EXPECT_TRUE(read) << read.error().Message();
}

}  // namespace
}  // namespace qb::modmanager::executor::native::palworld
