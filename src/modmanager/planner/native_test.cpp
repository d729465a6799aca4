// Native bindings of a plan: a Workshop item, a retained package and a
// dynamically delivered one, built as the server would write them, and one
// change at a time that makes the plan stale.
#include "modmanager/planner/native.h"

#include <gtest/gtest.h>

#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/planner/native_internal.h"
#include "modmanager/planner/planner_test_plans.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::planner {
namespace {

using testutil::Dec;

// The Workshop packages use this ecosystem, while the dynamic one uses "palworld" and a source of
// its own.
const char* kWorkshopEco = "palworld-official-workshop";
const ID kItemRef("01890f4e-3c2a-7b1d-8e4f-0000000000a1");
const ID kWorkshopSource("01890f4e-3c2a-7b1d-9e4f-0000000000b1");
const ID kKeptRef("01890f4e-3c2a-7b1d-8e4f-0000000000c1");
const ID kDynamicRef("01890f4e-3c2a-7b1d-8e4f-0000000000d1");
const ID kMirrorSource("01890f4e-3c2a-7b1d-9e4f-0000000000e1");
const std::string kItem = "3000000001", kManifest = "4000000001";
// Each digest repeats a different character, so a binding that picked the wrong one, tree for
// archive for instance, fails the comparison.
const Digest kTree(std::string(64, 'd')), kKeptTree(std::string(64, '1')), kDynTree(std::string(64, '2')),
    kArchive(std::string(64, '3'));

// Version "1" and MinRevision 3 are fixed here and must agree with the "1" and "3" that the
// callers pass to record().
std::string workshopInfo(const std::string& name) {
  return R"({"PackageName": ")" + name +
         R"(", "Version": "1", "MinRevision": 3, "Dependencies": [], "InstallRule": [{"Type": "Paks", "IsServer": true, "Targets": ["."]}]})";
}
// Kept as one constant because its digest covers each byte, line breaks included. The declaration,
// the evidence and native_infos must all be made from this same text.
const std::string kDynInfo = R"({"ModName": "Mod", "PackageName": "PalMod", "Thumbnail": "thumb.png",
  "Version": "1.0", "DebugMode": false, "MinRevision": 12, "Author": "me", "Dependencies": [],
  "Tags": ["x"], "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["./Scripts"]}]})";

PackageIdentity identity(const ID& ref, const ID& source, const std::string& eco, const std::string& id) {
  return PackageIdentity{ref, source, eco, id, std::nullopt};
}
std::string identityJSON(const PackageIdentity& id) { return *json::Marshal(id); }
json::Bytes bytesOf(const std::string& s) { return json::Bytes(s.begin(), s.end()); }

// Hashes info itself, so the declaration's info_sha256 follows whatever manifest the caller
// passes. The minimum revision is written as a string here, "12", though the manifest holds the
// number 12.
std::string record(const std::string& scope, const std::string& dir, const Digest& tree, const std::string& output,
                   const std::string& info, const std::string& name, const std::string& version,
                   const std::string& min) {
  return R"({"content_scope":")" + scope + R"(","source_directory_id":")" + dir + R"(","package_tree_sha256":")" +
         tree.String() + R"(","output_profile_ref":")" + output + R"(","info_sha256":")" +
         contentDigest(info).String() + R"(","package_name":")" + name + R"(","package_version":")" + version +
         R"(","min_revision":")" + min + R"(","server_rule_types":[],"dependency_bindings":[]})";
}

// A plan that installs Workshop item kItem at kManifest, keeps kKeptRef from
// before and deploys kDynamicRef from the mirror.
struct nativeFixture {
  // Fills the evidence, the solver's result, the applied set and native_infos so that they agree,
  // then writes the deployment from them. The lists are emplaced first because the later steps
  // dereference them.
  void build() {
    doc.Command.Action = "INSTALL";
    doc.Solver.After.emplace();
    doc.NativeInfos.emplace();
    doc.NativeApplied.emplace();

    WorkshopPlanEvidence e;
    // Revision 2 of the source is what the Workshop binding is later expected to carry.
    e.Target = modwire::WorkshopTarget{kWorkshopSource, Dec(2), "1623730", kItem, Dec(1), ""};
    e.Binding = modwire::Binding{testutil::kSourceID, kItemRef, kKeptRef, kDynamicRef, 1, 7};
    e.AttemptID = testutil::kIdempotency;
    e.Manifest = kManifest;
    e.SealedRef = Digest(std::string(64, 'e'));
    e.TreeSHA256 = kTree;
    e.FileCount = 2;
    // Becomes the binding's size, where a dynamic package uses its archive size instead.
    e.TotalBytes = 100;
    e.BaselineSHA256 = Digest(std::string(64, 'f'));
    doc.Workshop = e;
    workshopID = identity(kItemRef, kWorkshopSource, kWorkshopEco, kItem);
    workshopRecord = record("WORKSHOP_TASK", kItem, kTree, workshopOutput(), workshopInfo("PalPak"), "PalPak", "1", "3");
    // For Workshop content the solver records the tree digest as the content digest. This element
    // must stay first, since cases reach it as element 0.
    doc.Solver.After->push_back(Resolved{workshopID, kManifest, kTree, true, std::nullopt, {}});
    (*doc.NativeInfos)[NativeInfoKey(kItemRef, kManifest)] = bytesOf(workshopInfo("PalPak"));

    RetainedPackageEvidence r;
    r.Identity = identity(kKeptRef, kWorkshopSource, kWorkshopEco, "3000000002");
    r.SourceRef = Reference{kWorkshopSource, Dec(2)};
    r.VersionID = "5000000001";
    r.ContentRevision = "r1";
    r.TreeSHA256 = kKeptTree;
    r.InfoSHA256 = contentDigest(workshopInfo("Kept"));
    r.FileCount = 1;
    r.TotalBytes = 10;
    r.OutputProfileRef = "ws-kept";
    r.AcquisitionMode = "ON_DEMAND_SEALED";
    // The same scope as the Workshop task's, so that telling the two apart depends on the retained
    // evidence and not on the declaration.
    r.Package.text = record("WORKSHOP_TASK", "3000000002", kKeptTree, "ws-kept", workshopInfo("Kept"), "Kept", "1", "3");
    doc.RetainedPackages.push_back(r);
    // Pushed last, which lets cases drop the retained package from the solver's result with
    // pop_back().
    doc.Solver.After->push_back(Resolved{r.Identity, r.VersionID, kKeptTree, true, std::nullopt, {}});
    (*doc.NativeInfos)[NativeInfoKey(kKeptRef, r.VersionID)] = bytesOf(workshopInfo("Kept"));

    DynamicPackageEvidence d;
    d.Identity = identity(kDynamicRef, kMirrorSource, "palworld", "owner/PalMod");
    d.SourceRef = Reference{kMirrorSource, Dec(1)};
    d.VersionID = "1.0.0";
    d.ContentRevision = "c1";
    d.ArchiveSHA256 = kArchive;
    d.ArchiveSizeBytes = 2048;
    d.TreeSHA256 = kDynTree;
    d.InfoSHA256 = contentDigest(kDynInfo);
    d.FileCount = 1;
    d.OutputProfileRef = "dyn-1";
    // The directory is the number DynamicSourceDirectoryID gives for kDynamicRef; another value
    // makes the package stale.
    d.Package.text = record("COS_MIRROR", "414446727", kDynTree, "dyn-1", kDynInfo, "PalMod", "1.0", "12");
    doc.DynamicPackages.push_back(d);
    // Listed in the applied set only, with the archive digest as its content. planSets::check
    // therefore never compares this package with its deployment entry.
    doc.NativeApplied->push_back(Installed{d.Identity, d.VersionID, kArchive, true});
    (*doc.NativeInfos)[NativeInfoKey(kDynamicRef, d.VersionID)] = bytesOf(kDynInfo);

    // Must come last: it reads workshopID, workshopRecord and the first element of both package
    // lists.
    deploy();
  }

  // Cuts the digest to 61 characters, so with the three of "ws-" the reference is 64 long.
  static std::string workshopOutput() { return "ws-" + kTree.String().substr(0, 61); }
  // Inserts the declaration as raw text, so any spacing around it survives into the deployment.
  // The version member is not part of deploymentEntry and is passed over when the entry is
  // decoded.
  std::string entry(const PackageIdentity& id, const std::string& version, const std::string& native) {
    return R"({"identity":)" + identityJSON(id) + R"(,"version":{"version_id":")" + version +
           R"("},"native_package":)" + native + "}";
  }
  // The deployment: the Workshop task, the kept package (written with
  // other spacing) and the dynamic one, then extra entries.
  void deploy(const std::vector<std::string>& extra = {}) {
    // Rebuilds the whole text on each call. A case that changes an identity or declaration has to
    // call deploy() again, or the deployment keeps the former values.
    std::string packages = entry(workshopID, kManifest, workshopRecord) + "," +
                           entry(doc.RetainedPackages[0].Identity, "5000000001",
                                 " " + doc.RetainedPackages[0].Package.text + " ") +
                           "," + entry(doc.DynamicPackages[0].Identity, "1.0.0", doc.DynamicPackages[0].Package.text);
    for (const std::string& e : extra) packages += "," + e;
    doc.NativeDeployment.text = R"({"driver":"PALWORLD_WORKSHOP_V1","packages":[)" + packages + "]}";
  }

  PlanDocument doc;
  // Held outside the plan so that a case can change the Workshop identity or declaration and then
  // write the deployment anew from it.
  PackageIdentity workshopID;
  std::string workshopRecord;
};

// The members serve the test body's first, unchanged plan; the table cases build a nativeFixture
// of their own, so no change leaks from one to the next.
class NativePlan : public ::testing::Test, public nativeFixture {
 protected:
  void SetUp() override { build(); }
};

bool isStale(const Error& e) { return domain::HasCode(e, domain::CodePlanStale); }
// A result that succeeded is not stale, and neither is a failure with another code, so the tables
// check which error came back and not just that there was one.
template <class T>
bool isStale(const Result<T>& r) {
  return !r && isStale(r.error());
}

// The retained package's deployment entry claims to be a Workshop task and
// would not fit as one: it is skipped as retained.
TEST_F(NativePlan, TheWorkshopEvidenceBindsItsOneTask) {
  Result<NativeBinding> b = WorkshopPlanBinding(doc);
  // The message is evaluated only when the assertion fails, which matters because a successful
  // result has no error to read.
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Source, (Reference{kWorkshopSource, Dec(2)}));
  EXPECT_EQ(b->PackageRef, kItemRef);
  EXPECT_EQ(b->PackageID, kItem);
  EXPECT_EQ(b->Version, kManifest);
  // A Workshop item has no separate content revision: the manifest serves as both version and
  // content revision.
  EXPECT_EQ(b->ContentRevision, kManifest);
  EXPECT_EQ(b->SHA256, kTree);
  EXPECT_EQ(b->Size, Dec(100));
  EXPECT_EQ(b->Package.text, workshopRecord);
}

TEST_F(NativePlan, WorkshopEvidenceThatDoesNotFitIsStale) {
  // Three characters plus the full 64 make 67, against the 64 of the reference that
  // workshopOutput() gives.
  const std::string fullOutput = "ws-" + kTree.String();
  const std::vector<std::pair<std::string, std::function<void(nativeFixture&)>>> stale = {
      {"action ENABLE", [](nativeFixture& p) { p.doc.Command.Action = "ENABLE"; }},
      {"no evidence", [](nativeFixture& p) { p.doc.Workshop.reset(); }},
      {"file_count 0", [](nativeFixture& p) { p.doc.Workshop->FileCount = 0; }},
      {"file_count 100001", [](nativeFixture& p) { p.doc.Workshop->FileCount = 100001; }},
      {"total_bytes 0", [](nativeFixture& p) { p.doc.Workshop->TotalBytes = 0; }},
      {"target manifest differs", [](nativeFixture& p) { p.doc.Workshop->Target.Manifest = "4000000002"; }},
      {"manifest not canonical", [](nativeFixture& p) { p.doc.Workshop->Manifest = "04000000001"; }},
      {"two Workshop tasks",
       [](nativeFixture& p) { p.deploy({p.entry(p.workshopID, kManifest, p.workshopRecord)}); }},
      {"a mirror package not among the dynamic ones",
       [](nativeFixture& p) {
         p.deploy({p.entry(identity(kKeptRef, kMirrorSource, "palworld", "x"), "9",
                           record("COS_MIRROR", "1", kTree, "m", "{}", "M", "1", "0"))});
       }},
      {"output reference of the whole digest",
       [fullOutput](nativeFixture& p) {
         // The info, name and versions stay as build() wrote them, so the output reference is the
         // one value that differs in the declaration.
         p.workshopRecord = record("WORKSHOP_TASK", kItem, kTree, fullOutput, workshopInfo("PalPak"), "PalPak", "1", "3");
         p.deploy();
       }},
      {"Info.json missing", [](nativeFixture& p) { p.doc.NativeInfos->erase(NativeInfoKey(kItemRef, kManifest)); }},
      {"solver has another content", [](nativeFixture& p) { (*p.doc.Solver.After)[0].ContentSHA256 = kKeptTree; }},
      {"item of another source",
       [](nativeFixture& p) {
         // The solver's identity and the deployment change together, so those two still agree and
         // it is the evidence's target source that no longer matches.
         p.workshopID.SourceID = kMirrorSource;
         (*p.doc.Solver.After)[0].Identity.SourceID = kMirrorSource;
         p.deploy();
       }},
  };
  // Each case starts from a newly built plan, so a failure belongs to that case's change alone.
  for (const auto& [name, change] : stale) {
    nativeFixture p;
    p.build();
    change(p);
    EXPECT_TRUE(isStale(WorkshopPlanBinding(p.doc))) << name;
  }
  // The accepted side of the limits above: 100000 files pass where 100001 do not, and a target
  // that names the manifest passes when it equals the evidence's.
  const std::vector<std::pair<std::string, std::function<void(nativeFixture&)>>> fine = {
      {"file_count 100000", [](nativeFixture& p) { p.doc.Workshop->FileCount = 100000; }},
      {"target manifest equal", [](nativeFixture& p) { p.doc.Workshop->Target.Manifest = kManifest; }},
      {"action UPDATE", [](nativeFixture& p) { p.doc.Command.Action = "UPDATE"; }},
  };
  for (const auto& [name, change] : fine) {
    nativeFixture p;
    p.build();
    change(p);
    Result<NativeBinding> b = WorkshopPlanBinding(p.doc);
    EXPECT_TRUE(b) << name << ": " << b.error().Message();
  }
}

TEST_F(NativePlan, RetainedPackagesBindWhatTheyKeep) {
  Result<std::vector<NativeBinding>> b = RetainedPlanBindings(doc);
  ASSERT_TRUE(b) << b.error().Message();
  // Stops the test if the count is wrong, since the lines below index the first element.
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].PackageRef, kKeptRef);
  EXPECT_EQ((*b)[0].SHA256, kKeptTree);
  // The size comes from TotalBytes, 10 in the fixture, and the digest from the tree, since no
  // archive is involved.
  EXPECT_EQ((*b)[0].Size, Dec(10));
  EXPECT_EQ((*b)[0].Version, "5000000001");

  const std::vector<std::pair<std::string, std::function<void(nativeFixture&)>>> stale = {
      {"version latest", [](nativeFixture& p) { p.doc.RetainedPackages[0].VersionID = "latest"; }},
      {"content revision of spaces", [](nativeFixture& p) { p.doc.RetainedPackages[0].ContentRevision = "  "; }},
      {"in neither set", [](nativeFixture& p) { p.doc.Solver.After->pop_back(); }},
      {"missing from the deployment",
       [](nativeFixture& p) {
         // The solver still lists the retained package and the deployment is not empty, so the
         // absent entry counts. With no deployment at all the same plan would pass, as the end of
         // this test shows.
         p.doc.NativeDeployment.text = R"({"packages":[)" + p.entry(p.workshopID, kManifest, p.workshopRecord) + "]}";
       }},
      {"the plan's own Workshop item",
       [](nativeFixture& p) {
         auto& r = p.doc.RetainedPackages[0];
         r.Identity.PackageID = kItem;
         r.VersionID = kManifest;
       }},
      {"acquisition mode unknown", [](nativeFixture& p) { p.doc.RetainedPackages[0].AcquisitionMode = "OTHER"; }},
      {"two with one output profile",
       [](nativeFixture& p) {
         RetainedPackageEvidence twin = p.doc.RetainedPackages[0];
         twin.Identity.PackageRef = kDynamicRef;
         p.doc.RetainedPackages.push_back(twin);
       }},
      {"65 packages", [](nativeFixture& p) { p.doc.RetainedPackages.resize(65, p.doc.RetainedPackages[0]); }},
  };
  for (const auto& [name, change] : stale) {
    nativeFixture p;
    p.build();
    change(p);
    EXPECT_TRUE(isStale(RetainedPlanBindings(p.doc))) << name;
  }

  // Only in the applied set: checked against it alone, the deployment not
  // consulted.
  nativeFixture p;
  p.build();
  p.doc.Solver.After->pop_back();
  // The tree digest has to be the retained package's own, as the applied element must fit in
  // identity, version and content.
  p.doc.NativeApplied->push_back(Installed{p.doc.RetainedPackages[0].Identity, "5000000001", kKeptTree, true});
  p.doc.NativeDeployment.text = R"({"packages":[)" + p.entry(p.workshopID, kManifest, p.workshopRecord) + "]}";
  EXPECT_TRUE(RetainedPlanBindings(p.doc));
  // No deployment at all: blank, null or absent.
  for (const char* blank : {"", " null ", "null"}) {
    nativeFixture q;
    q.build();
    // deploymentTargets reads all three texts as an empty set; " null " also covers the trimming
    // of white space.
    q.doc.NativeDeployment.text = blank;
    EXPECT_TRUE(RetainedPlanBindings(q.doc)) << "'" << blank << "'";
  }
}

TEST_F(NativePlan, DynamicPackagesBindWhatTheMirrorDelivers) {
  Result<std::vector<NativeBinding>> b = DynamicPlanBindings(doc);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 1u);
  // The binding carries the archive's digest and size, not the tree's, because the archive is what
  // the mirror delivers.
  EXPECT_EQ((*b)[0].SHA256, kArchive);
  EXPECT_EQ((*b)[0].Size, Dec(2048));
  EXPECT_EQ((*b)[0].Source, (Reference{kMirrorSource, Dec(1)}));

  const std::vector<std::pair<std::string, std::function<void(nativeFixture&)>>> stale = {
      {"version latest", [](nativeFixture& p) { p.doc.DynamicPackages[0].VersionID = "latest"; }},
      {"1 GiB and a byte", [](nativeFixture& p) { p.doc.DynamicPackages[0].ArchiveSizeBytes = (1u << 30) + 1; }},
      {"size zero", [](nativeFixture& p) { p.doc.DynamicPackages[0].ArchiveSizeBytes = 0; }},
      {"another directory number",
       [](nativeFixture& p) {
         // One above the expected 414446727. The declaration is refused on its directory before
         // the plan's sets are looked at, so the deployment need not be rewritten.
         auto& d = p.doc.DynamicPackages[0];
         d.Package.text = record("COS_MIRROR", "414446728", kDynTree, "dyn-1", kDynInfo, "PalMod", "1.0", "12");
       }},
      {"applied with another archive", [](nativeFixture& p) { (*p.doc.NativeApplied)[0].ContentSHA256 = kTree; }},
      {"65 packages", [](nativeFixture& p) { p.doc.DynamicPackages.resize(65, p.doc.DynamicPackages[0]); }},
  };
  for (const auto& [name, change] : stale) {
    nativeFixture p;
    p.build();
    change(p);
    EXPECT_TRUE(isStale(DynamicPlanBindings(p.doc))) << name;
  }
  nativeFixture p;
  p.build();
  // The comparison with "latest" is case-sensitive, so this version gets past it and fails later:
  // the applied set and native_infos still file the package under 1.0.0.
  p.doc.DynamicPackages[0].VersionID = "Latest";
  EXPECT_TRUE(isStale(DynamicPlanBindings(p.doc))) << "not in any set under that version";
  // Sets the size to the inclusive upper limit of 1 GiB. With the applied element and the
  // Info.json filed under "Latest" as well, the lookup by key succeeds.
  p.doc.DynamicPackages[0].ArchiveSizeBytes = 1u << 30;
  (*p.doc.NativeApplied)[0].VersionID = "Latest";
  (*p.doc.NativeInfos)[NativeInfoKey(kDynamicRef, "Latest")] = bytesOf(kDynInfo);
  EXPECT_TRUE(DynamicPlanBindings(p.doc)) << "Latest is a version like any other; 1 GiB passes";
}

TEST(NativeBindings, SourceDirectoryNumbersAndJSONEquality) {
  // Computed independently: SHA-256 of "quillbrook:cos-source-dir:<ref>",
  // its first 8 bytes big-endian, mod 800000000, plus 100000000.
  EXPECT_EQ(DynamicSourceDirectoryID(kDynamicRef), "414446727");
  // A second reference guards against a result that happens to suit the fixture's package: here
  // the remainder is 25655430, and adding 100000000 gives the expected number.
  EXPECT_EQ(DynamicSourceDirectoryID(ID(testutil::kPackageRef)), "125655430");

  // Member order, spacing and the spelling of a number do not count: 1 equals 1.0.
  EXPECT_TRUE(jsonEqual(R"({"a":1,"b":[true,null,"x"]})", R"( { "b" : [true, null, "x"], "a" : 1.0 } )"));
  EXPECT_FALSE(jsonEqual(R"({"a":1})", R"({"a":"1"})"));
  EXPECT_FALSE(jsonEqual(R"({"a":1})", R"({"a":1,"b":2})"));
  // Unlike object members, array elements are compared in order.
  EXPECT_FALSE(jsonEqual(R"([1,2])", R"([2,1])"));
  // Text that does not parse equals nothing, not even itself, so two identical broken declarations
  // cannot pass as a match.
  EXPECT_FALSE(jsonEqual("{", "{"));
  // Beyond the range of a double, whose largest value is about 1.8e308, so the number is refused
  // instead of being compared as infinity.
  EXPECT_FALSE(jsonEqual("1e400", "1e400"));

  // A declaration's dependencies: [] is none, absent is malformed.
  NativeBinding b;
  b.Package.text = R"({"dependency_bindings": []})";
  // Calling Dependencies() twice works because each call decodes the text anew and moves out only
  // its own list.
  EXPECT_TRUE(b.Dependencies() && b.Dependencies()->empty());
  b.Package.text = R"({"package_name": "x"})";
  EXPECT_TRUE(domain::HasCode(b.Dependencies().error(), domain::CodeInvalidInput));
}

TEST(NativeBindings, CatalogBindingsOfANativeIntegrationOnly) {
  Result<std::vector<NativeBinding>> native = nativeBindingsOf(integration::testdocs::kNative);
  ASSERT_TRUE(native) << native.error().Message();
  ASSERT_EQ(native->size(), 1u);
  EXPECT_EQ((*native)[0].PackageID, "owner/BetterChat");
  EXPECT_EQ((*native)[0].Size, Dec(4096));
  EXPECT_TRUE(isNativeJSON(integration::testdocs::kNative));
  EXPECT_FALSE(isNativeJSON(integration::testdocs::kIntegration));
  // An integration without the native driver gives an empty list and no error, unlike the native
  // one below that lists no qualifications.
  EXPECT_TRUE(nativeBindingsOf(integration::testdocs::kIntegration)->empty());
  // The former list moves to a member named "x", which keeps the text valid JSON and is ignored by
  // the lenient reader. The error therefore comes from the empty list and not from a parse
  // failure.
  const std::string none = integration::testdocs::Edit(integration::testdocs::kNative, R"("catalog_qualifications": [{)",
                                                       R"("catalog_qualifications": [], "x": [{)");
  EXPECT_TRUE(domain::HasCode(nativeBindingsOf(none).error(), domain::CodeInvalidInput));
}

// The frozen policy: the integration's native material, then the extra
// packages' output profiles in the order retained, dynamic, Workshop.
class FrozenPolicy : public NativePlan {
 protected:
  // Builds the expected policy by the same route as the code: the integration's material, one
  // object holding just "ref" for each extra reference, then the canonical form. An empty list
  // gives the integration's policy alone.
  std::string freeze(const std::vector<std::string>& extra) {
    nativeMaterial m = *decodeNativeMaterial(integration::testdocs::kNative, false);
    for (const std::string& ref : extra) {
      json::Value profile = json::Value::ObjectOf();
      profile.Add("ref", json::Value::String(ref));
      m.Outputs.push_back(profile);
    }
    return *m.canonical();
  }
  // These must equal the output references that build() writes, in the order of retained, dynamic,
  // Workshop.
  const std::vector<std::string> inOrder = {"ws-kept", "dyn-1", workshopOutput()};
};

TEST_F(FrozenPolicy, IsTheIntegrationsMaterialPlusTheExtraProfiles) {
  doc.NativePolicy.text = freeze(inOrder);
  // The function returns an Error, so false means that the policy was accepted.
  EXPECT_FALSE(nativeExecutionPolicy(doc, integration::testdocs::kNative));
  Result<Digest> digest = NativeBasePolicyDigest(doc);
  ASSERT_TRUE(digest) << digest.error().Message();
  // The base digest leaves the extra profiles out again: it equals the digest of the policy frozen
  // without them, though the plan's text contains three.
  EXPECT_EQ(*digest, contentDigest(freeze({})));
  Result<std::vector<std::string>> extra = extraNativeOutputRefs(doc, {});
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, inOrder);

  // The references in the first case are all correct and only their order differs; in the third a
  // single leading space is enough, because the policy must be in canonical form byte for byte.
  const std::vector<std::pair<std::string, std::string>> stale = {
      {"Workshop before retained", freeze({workshopOutput(), "ws-kept", "dyn-1"})},
      {"one missing", freeze({"ws-kept", "dyn-1"})},
      {"not canonical", " " + freeze(inOrder)},
      {"empty", ""},
  };
  for (const auto& [name, policy] : stale) {
    // Only the policy text changes between cases, so the one plan can be reused; a valid policy is
    // put back after the loop.
    doc.NativePolicy.text = policy;
    EXPECT_TRUE(isStale(nativeExecutionPolicy(doc, integration::testdocs::kNative))) << name;
    EXPECT_TRUE(isStale(NativeBasePolicyDigest(doc))) << name;
  }
  // An extra reference equal to one of the integration's own profiles.
  doc.NativePolicy.text = freeze(inOrder);
  // The evidence, its declaration and the deployment are all rewritten to the new reference, so
  // that they still agree with one another.
  doc.RetainedPackages[0].OutputProfileRef = "betterchat-1";
  doc.RetainedPackages[0].Package.text =
      record("WORKSHOP_TASK", "3000000002", kKeptTree, "betterchat-1", workshopInfo("Kept"), "Kept", "1", "3");
  deploy();
  EXPECT_TRUE(isStale(nativeExecutionPolicy(doc, integration::testdocs::kNative)));
  // A document that is not a native integration.
  doc = PlanDocument{};
  // Even an empty plan is refused here: a document without the native driver has no native policy
  // to hold it against.
  EXPECT_TRUE(isStale(nativeExecutionPolicy(doc, integration::testdocs::kIntegration)));
}

}  // namespace
}  // namespace qb::modmanager::planner
