// The deployment check: the catalogue package's real run, and small
// descriptions for the rules of budgets, scopes, dependencies and controls.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"

namespace qb::modmanager::executor::native::palworld {
namespace {

using testutil::Edit;
using testutil::betterChat;
using testutil::deployed;
using testutil::installManifest;
using testutil::kInfo;
using testutil::kManaged;
using testutil::kSettings;
using testutil::sha;

// Matches the conflict code alone. Most rules return that same code, so a test that must know
// which rule fired uses refusedFor, which also compares the diagnostic tag.
bool refused(const Error& err) { return domain::CodeOf(err) == domain::CodeFileConflict; }
bool refusedFor(const Error& err, std::string_view reason) { return refused(err) && diagnosticTag(err) == reason; }

// The size and digest come from the content, so an observed file made by file() with the same path
// and content satisfies the exact comparison for CODE. The owner is left empty here and filled in
// by made::build.
Output code(const std::string& path, const std::string& content) {
  return {"", {domain::RelativePath(path), content.size(), sha(content)}, "CODE", path, ""};
}
// Size 0 and an empty digest are enough, because the check never compares them for this class. The
// file's limit is the description's maxMutable.
Output mutableData(const std::string& path) { return {"", {domain::RelativePath(path), 0, {}}, "MUTABLE_DATA", "", ""}; }
// The size and digest recorded here are not compared for this control kind. Its observed bytes are
// judged by whether the enablement plan would leave them as they are.
Output modsList(const std::string& path) {
  return {"", {domain::RelativePath(path), 0, {}}, "GENERATED_CONTROL", "", "UE4SS_MODS_TXT_V1"};
}

// A description made by hand: its outputs, budgets and scopes.
struct made {
  std::string name;
  std::vector<Output> outputs;
  // maxMutableFiles starts at 0, and expectDeployed refuses a scope whose package has a zero byte
  // or file quota, so a description with scopes has to set it.
  std::uint64_t maxBytes = 1000, maxFiles = 10, maxMutable = 100, maxMutableFiles = 0;
  std::vector<workshoprules::MutableScope> scopes;
  std::string shared;
  std::vector<std::string> dependencies;
  std::map<std::string, packagePin> pins;
  packagePin pin;
  Description build() const {
    Description d;
    auto& f = descriptionFields::of(d);
    f.info.PackageName = name;
    f.info.Dependencies = dependencies;
    f.outputs = outputs;
    // The owner must equal the package name, because checkFixedOutsideScopes compares it with the
    // scope's owner. With an empty owner, a package's code inside its own scope would be refused
    // as another's.
    for (Output& o : f.outputs) o.Owner = name;
    f.maxBytes = maxBytes;
    f.maxFiles = maxFiles;
    f.maxMutable = maxMutable;
    f.maxMutableFiles = maxMutableFiles;
    f.mutableScopes = scopes;
    f.sharedName = shared;
    f.dependencies = pins;
    // A pin without a packageRef counts as not given. The default takes its reference from the
    // name, so two packages built by hand get different pins.
    f.pin = pin.packageRef.empty() ? packagePin{"s", name + "-ref", "1", "r", std::string(64, 'a')} : pin;
    return d;
  }
};

File file(const std::string& path, const std::string& content) {
  return {domain::RelativePath(path), content.size(), sha(content)};
}

const std::string kRoot = "game/Mods/NativeMods/UE4SS/Mods";
const workshoprules::MutableScope kScope{kRoot + "/A/data", {".json", ".txt"}, 1};

TEST(CheckDeployment, AcceptsTheRunOfTheCataloguePackage) {
  const Description chat = betterChat();
  Observation run = deployed();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the deployment was
  // accepted.
  Error accepted = CheckDeployment({chat}, {}, {}, run);
  EXPECT_FALSE(accepted) << accepted.Message() << " " << diagnosticTag(accepted);
  // The settings file the game may write, within the package's quota.
  run.Files.push_back(file(kSettings, std::string(100, 'x')));
  EXPECT_FALSE(CheckDeployment({chat}, {}, {}, run));
  // One byte past the quota: 100 bytes are accepted above, 101 are refused.
  run.Files.back() = file(kSettings, std::string(101, 'x'));
  EXPECT_TRUE(refused(CheckDeployment({chat}, {}, {}, run)));

  // With nothing observed, the count of fixed files found is 0 and differs from the number
  // expected. In the next line both are 0, so an empty install with no descriptions passes.
  EXPECT_TRUE(refused(CheckDeployment({chat}, {}, {}, Observation{})));
  EXPECT_FALSE(CheckDeployment({}, {}, {}, Observation{}));

  const std::vector<std::pair<const char*, std::function<void(Observation&)>>> cases = {
      {"a script of another digest", [](Observation& o) { o.Files[0].SHA256 = sha("x"); }},
      {"an upper-case digest", [](Observation& o) {
         std::string upper = o.Files[0].SHA256.String();
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         o.Files[0].SHA256 = upper;
       }},
      {"an Info.json copy with one byte changed", [](Observation& o) {
         std::string changed = kInfo;
         changed[1] = 'x';
         // The file entry and the control bytes are changed together, so they still agree with
         // each other. The refusal then has to come from the comparison with the expected content.
         o.Files[1] = file(kManaged + "/Info.json", changed);
         o.Controls[kManaged + "/Info.json"] = changed;
       }},
      {"a control without its bytes", [](Observation& o) { o.Controls.erase(kManaged + "/Info.json"); }},
      {"an unexplained control", [](Observation& o) { o.Controls[kRoot + "/x.txt"] = "x"; }},
      {"a record of another item", [](Observation& o) {
         const std::string other = Edit(installManifest(), R"("WorkshopId": 1)", R"("WorkshopId": 2)");
         // Here too the entry and the bytes match, which leaves the record's own content as the
         // reason to refuse.
         o.Files[2] = file(kManaged + "/InstallManifest.json", other);
         o.Controls[kManaged + "/InstallManifest.json"] = other;
       }},
      {"a file nobody declared", [](Observation& o) { o.Files.push_back(file(kRoot + "/Other/x.lua", "x")); }},
      {"two files in two cases", [](Observation& o) {
         o.Files.push_back(file("game/Mods/NativeMods/UE4SS/Mods/BetterChat/Settings.json", "{}"));
         o.Files.push_back(file(kSettings, "{}"));
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from a new copy of the good run, so one case's change cannot cause the
    // refusal of the next.
    Observation o = deployed();
    change(o);
    EXPECT_TRUE(refused(CheckDeployment({chat}, {}, {}, o)));
  }
}

TEST(CheckDeployment, BoundsItsInputs) {
  std::vector<Description> many;
  Observation all;
  for (int i = 0; i < 65; ++i) {
    const std::string path = kRoot + "/P" + std::to_string(i) + "/a.lua";
    many.push_back(made{.name = "P" + std::to_string(i), .outputs = {code(path, "x")}}.build());
    // The observation holds the files of the first 64 packages, exactly what sixtyFour expects. A
    // file of the 65th would be one that nobody declared.
    if (i < 64) all.Files.push_back(file(path, "x"));
  }
  std::vector<Description> sixtyFour(many.begin(), many.begin() + 64);
  EXPECT_FALSE(CheckDeployment(sixtyFour, {}, {}, all));
  // Active and preserved packages count together against the limit of 64, so 64 + 1 is too many.
  // Retired ones have a separate limit of 64, tried in the next two lines.
  EXPECT_TRUE(refused(CheckDeployment(sixtyFour, {many.back()}, {}, all)));
  EXPECT_TRUE(refused(CheckDeployment({}, {}, many, Observation{})));
  // Retired packages need not have left anything behind, so an empty observation satisfies all 64.
  EXPECT_FALSE(CheckDeployment({}, {}, sixtyFour, Observation{}));

  Observation controls;
  for (int i = 0; i < 257; ++i) controls.Controls[kRoot + "/c" + std::to_string(i)] = "";
  EXPECT_TRUE(refused(CheckDeployment({}, {}, {}, controls)));
  Observation files;
  // One entry over the limit of 100000. The limits are checked before any file is looked at, so it
  // does not matter that the entries repeat one path.
  files.Files.assign(100001, file(kRoot + "/x", ""));
  EXPECT_TRUE(refused(CheckDeployment({}, {}, {}, files)));
  Observation big = deployed();
  // One byte over the 1048576 allowed for a control. The file entry is rebuilt from the same bytes
  // so that the size and digest still agree.
  big.Controls[kManaged + "/Info.json"] = std::string(1048577, ' ');
  big.Files[1] = file(kManaged + "/Info.json", big.Controls[kManaged + "/Info.json"]);
  EXPECT_TRUE(refused(CheckDeployment({betterChat()}, {}, {}, big)));
}

TEST(CheckDeployment, KeepsPackagesApart) {
  // Two packages may name the same game-written path, unlike a fixed output. The map of exact
  // paths keeps the limit written last, so with A at 5 and B at 3 the limit becomes 3.
  const Description a = made{.name = "A", .outputs = {code(kRoot + "/A/a.lua", "a"), mutableData(kRoot + "/shared.json")},
                             .maxMutable = 5}
                            .build();
  const Description b = made{.name = "B", .outputs = {code(kRoot + "/B/b.lua", "b"), mutableData(kRoot + "/shared.json")},
                             .maxMutable = 3}
                            .build();
  Observation o;
  o.Files = {file(kRoot + "/A/a.lua", "a"), file(kRoot + "/B/b.lua", "b"), file(kRoot + "/shared.json", "123")};
  EXPECT_FALSE(CheckDeployment({a, b}, {}, {}, o)) << "one game-written path of two packages";
  // Four bytes would fit A's limit of 5 and the joint budget of 5 + 3 = 8, but not B's limit of 3.
  o.Files[2] = file(kRoot + "/shared.json", "1234");
  EXPECT_TRUE(refused(CheckDeployment({a, b}, {}, {}, o))) << "the later package's limit holds";

  // Package names are compared in lower case across active and preserved packages, so "a" and "A"
  // are one name given twice.
  const Description upper = made{.name = "a", .outputs = {code(kRoot + "/x.lua", "x")}}.build();
  EXPECT_TRUE(refused(CheckDeployment({a}, {upper}, {}, Observation{})));
  // The name is new, but the path is already a fixed output of A, and a fixed output can have one
  // owner.
  const Description same = made{.name = "C", .outputs = {code(kRoot + "/A/a.lua", "a")}}.build();
  EXPECT_TRUE(refused(CheckDeployment({a, same}, {}, {}, o)));
}

TEST(CheckDeployment, JudgesGameWrittenFilesByTheirScopes) {
  const made a{.name = "A", .outputs = {code(kRoot + "/A/a.lua", "a")}, .maxMutable = 10, .maxMutableFiles = 3,
               .scopes = {kScope}};
  const Description owner = a.build();
  // The owner comes first and its own code file is always present, so the outcome depends on the
  // extra files and the other packages passed in.
  auto run = [&](std::vector<File> extra, std::vector<Description> others = {}) {
    Observation o;
    o.Files = {file(kRoot + "/A/a.lua", "a")};
    o.Files.insert(o.Files.end(), extra.begin(), extra.end());
    std::vector<Description> active = {owner};
    active.insert(active.end(), others.begin(), others.end());
    return CheckDeployment(active, {}, {}, o);
  };
  const std::string data = kRoot + "/A/data";
  // The extension .TXT matches the allowed .txt, so letter case does not matter there.
  EXPECT_FALSE(run({file(data + "/a.json", "1"), file(data + "/d/b.TXT", "2")}));
  // Depth is tested before extension, and extension before the quotas, so a file that breaks
  // several rules gets the tag of the first.
  EXPECT_TRUE(refusedFor(run({file(data + "/d/e/c.json", "1")}), "MUTABLE_DEPTH_EXCEEDED"));
  EXPECT_TRUE(refusedFor(run({file(data + "/noext", "1")}), "MUTABLE_EXTENSION_DENIED"));
  EXPECT_TRUE(refusedFor(run({file(data + "/x.ini", "1")}), "MUTABLE_EXTENSION_DENIED"));
  EXPECT_TRUE(refusedFor(run({file(data + "/x.dll", "1")}), "MUTABLE_EXTENSION_DENIED"));
  // Membership in a scope respects letter case: DATA is not data, so the file lies in no scope at
  // all. The overlap test between scopes, in contrast, works on folded paths.
  EXPECT_TRUE(refusedFor(run({file(kRoot + "/A/DATA/x.json", "1")}), "MUTABLE_PATH_CONFLICT"));
  // Four files of one byte use 4 of the 10 bytes, so the file quota of 3 is what refuses the
  // fourth.
  EXPECT_TRUE(refusedFor(run({file(data + "/1.json", "1"), file(data + "/2.json", "1"), file(data + "/3.json", "1"),
                              file(data + "/4.json", "1")}),
                         "MUTABLE_QUOTA_FILES_EXCEEDED"));
  // 5 + 5 bytes fill the quota of 10 exactly. In the next case the first file leaves 5 bytes and
  // the second needs 6.
  EXPECT_FALSE(run({file(data + "/1.json", "12345"), file(data + "/2.json", "12345")}));
  EXPECT_TRUE(refusedFor(run({file(data + "/1.json", "12345"), file(data + "/2.json", "123456")}),
                         "MUTABLE_QUOTA_BYTES_EXCEEDED"));

  // A package's own code may lie in its scope, another's may not; scopes
  // of two packages, or of one, never nest, in any letter case.
  made own = a;
  // The extension .lua is not allowed in the scope, but a fixed output is found by its path first
  // and never reaches the scope rules.
  own.outputs.push_back(code(data + "/own.lua", "o"));
  Observation o;
  o.Files = {file(kRoot + "/A/a.lua", "a"), file(data + "/own.lua", "o")};
  EXPECT_FALSE(CheckDeployment({own.build()}, {}, {}, o));
  const Description intruder = made{.name = "B", .outputs = {code(data + "/b.lua", "b")}}.build();
  EXPECT_TRUE(refused(run({file(data + "/b.lua", "b")}, {intruder})));
  // The same root, a folder inside it and a folder around it, the last two in another letter case.
  // Overlap counts in both directions.
  for (const std::string& root : {data, kRoot + "/A/DATA/sub", kRoot + "/a"}) {
    SCOPED_TRACE(root);
    // maxMutableFiles is 1 so that the scope passes the zero-quota test and the overlap is what
    // gets refused.
    made other{.name = "B", .outputs = {code(kRoot + "/B/b.lua", "b")}, .maxMutableFiles = 1,
               .scopes = {{root, {".json"}, 1}}};
    EXPECT_TRUE(refused(run({file(kRoot + "/B/b.lua", "b")}, {other.build()})));
  }
  made nested = a;
  nested.scopes.push_back({data + "/inner", {".json"}, 1});
  EXPECT_TRUE(refused(CheckDeployment({nested.build()}, {}, {}, Observation{{file(kRoot + "/A/a.lua", "a")}, {}})));
  made unbudgeted = a;
  unbudgeted.maxMutableFiles = 0;
  EXPECT_TRUE(refused(CheckDeployment({unbudgeted.build()}, {}, {}, Observation{{file(kRoot + "/A/a.lua", "a")}, {}})));

  // An exact game-written file of the package shares the scope's bytes.
  made both = a;
  both.outputs.push_back(mutableData(kRoot + "/A/settings.json"));
  Observation shared;
  // The scope file takes all 10 bytes of the mutable budget, so nothing is left for the single
  // byte of settings.json.
  shared.Files = {file(kRoot + "/A/a.lua", "a"), file(data + "/1.json", "1234567890"),
                  file(kRoot + "/A/settings.json", "1")};
  EXPECT_TRUE(refused(CheckDeployment({both.build()}, {}, {}, shared)));
}

TEST(CheckDeployment, RetiredPackagesLeaveOnlyTheirData) {
  const Description active = made{.name = "A", .outputs = {code(kRoot + "/A/a.lua", "a")}}.build();
  const Description old = made{.name = "Old", .outputs = {code(kRoot + "/Old/o.lua", "o"), mutableData(kRoot + "/Old/save.json")},
                               .maxMutable = 4}
                              .build();
  Observation o;
  o.Files = {file(kRoot + "/A/a.lua", "a"), file(kRoot + "/Old/save.json", "1234")};
  EXPECT_FALSE(CheckDeployment({active}, {}, {old}, o));
  // A retired package's code is not among the fixed outputs. With no scope to hold it, the file is
  // treated like one nobody declared.
  o.Files.push_back(file(kRoot + "/Old/o.lua", "o"));
  EXPECT_TRUE(refusedFor(CheckDeployment({active}, {}, {old}, o), "MUTABLE_PATH_CONFLICT"));
  // A default description has no outputs, and a retired description without outputs is refused
  // before any file is counted.
  EXPECT_TRUE(refused(CheckDeployment({active}, {}, {Description()}, Observation{{file(kRoot + "/A/a.lua", "a")}, {}})));
}

TEST(CheckDeployment, DependenciesAreActivePackagesOfThePinnedVersion) {
  const made lib{.name = "Lib", .outputs = {code(kRoot + "/Lib/l.lua", "l")}};
  const Description libD = lib.build();
  // build() has filled in the default pin, and the app must ask for precisely this one.
  const packagePin pin = descriptionFields::of(libD).pin;
  made app{.name = "App", .outputs = {code(kRoot + "/App/a.lua", "a")}, .dependencies = {"Lib"}, .pins = {{"Lib", pin}}};
  Observation o;
  o.Files = {file(kRoot + "/Lib/l.lua", "l"), file(kRoot + "/App/a.lua", "a")};
  EXPECT_FALSE(CheckDeployment({libD, app.build()}, {}, {}, o));
  EXPECT_TRUE(refused(CheckDeployment({app.build()}, {libD}, {}, o))) << "a preserved package serves nobody";
  for (int field = 0; field < 5; ++field) {
    made other = app;
    // A new copy each round, so exactly one of the five fields differs. A mismatch in any one of
    // them is enough to refuse the dependency.
    packagePin p = pin;
    std::string* texts[] = {&p.source, &p.packageRef, &p.version, &p.revision, &p.sha256};
    *texts[field] += "x";
    other.pins = {{"Lib", p}};
    EXPECT_TRUE(refused(CheckDeployment({libD, other.build()}, {}, {}, o))) << field;
  }
}

TEST(CheckDeployment, TheEnablementListIsAlreadyInTheWantedState) {
  const std::string list = kRoot + "/mods.txt";
  const made a{.name = "A", .outputs = {code(kRoot + "/A/a.lua", "a"), modsList(list)}, .shared = "A"};
  const Description off = made{.name = "B", .outputs = {code(kRoot + "/B/b.lua", "b")}, .shared = "B"}.build();
  const Description gone = made{.name = "C", .outputs = {code(kRoot + "/C/c.lua", "c")}, .shared = "C"}.build();
  // A is active, B preserved and C retired, so the wanted state is A on, B and C off. The list is
  // given both as a file and as a control, because its digest is checked against its bytes.
  auto run = [&](const std::string& content) {
    Observation o;
    o.Files = {file(kRoot + "/A/a.lua", "a"), file(kRoot + "/B/b.lua", "b"), file(list, content)};
    o.Controls = {{list, content}};
    return CheckDeployment({a.build()}, {off}, {gone}, o);
  };
  // The User line belongs to no description and may stay as it is.
  EXPECT_FALSE(run("A : 1\nB : 0\nC : 0\nUser : 1\n"));
  EXPECT_TRUE(refused(run("A : 0\nB : 0\nC : 0\n")));
  EXPECT_TRUE(refused(run("A : 1\nB : 1\nC : 0\n")));
  EXPECT_TRUE(refused(run("A : 1\nB : 0\nC : 1\n")));
  // A retired package must be listed as off; leaving its line out is not the wanted state.
  EXPECT_TRUE(refused(run("A : 1\nB : 0\n")));
}

TEST(CheckDeploymentRecords, AWorkshopRunRewritesItsInstallRecord) {
  made w{.name = "W", .outputs = {code(kRoot + "/W/w.lua", "w")}};
  Description workshop = w.build();
  // The output roots are what make this description task-scoped. The same package built without
  // them is skipped at the end of this test.
  descriptionFields::of(workshop).outputRoots = {"game/Mods/Workshop/W"};
  const std::string info = "game/Mods/ManagedMods/W/Info.json", record = "game/Mods/ManagedMods/W/InstallManifest.json";
  Observation o;
  o.Controls = {{info, "{}"}, {record, "r"}};
  // The digest from before the run equals that of the observed record, so the record counts as not
  // rewritten. Only a reuse may leave it so.
  const std::map<std::string, domain::Digest> unchanged = {{record, sha("r")}};
  const domain::ID ref = workshop.PackageRef();
  EXPECT_FALSE(CheckDeploymentRecords({workshop}, {{ref, "REUSE"}}, o, unchanged));
  for (const char* intent : {"FRESH", "UPGRADE"}) {
    EXPECT_TRUE(refused(CheckDeploymentRecords({workshop}, {{ref, intent}}, o, unchanged))) << intent;
  }
  // A package without an intent is treated as not reused, so an unchanged record is refused.
  EXPECT_TRUE(refused(CheckDeploymentRecords({workshop}, {}, o, unchanged)));
  EXPECT_FALSE(CheckDeploymentRecords({workshop}, {}, o, {})) << "a record that did not exist before";
  Observation missing = o;
  // Both control files must be present even for a reuse, because the reuse exception comes after
  // the presence test.
  missing.Controls.erase(info);
  EXPECT_TRUE(refused(CheckDeploymentRecords({workshop}, {{ref, "REUSE"}}, missing, {})));
  EXPECT_FALSE(CheckDeploymentRecords({w.build()}, {}, Observation{}, {})) << "a catalogue package is skipped";
}

}  // namespace
}  // namespace qb::modmanager::executor::native::palworld
