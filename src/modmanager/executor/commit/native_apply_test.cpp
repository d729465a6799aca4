// A native plan applied end to end: the plan signed with the test key and
// read with its native part, the first-install baseline proved on the real
// install tree and recorded in the real journal, a package delivered with
// the plan staged below the Workshop source directory, and the native
// preparation stored with the success.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/sqlite/sqlite.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/commit/commit_test_apply.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/material.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using namespace testutil;
using domain::CodeOf;
namespace staging = executor::staging;
namespace activation = executor::families::activation;
namespace stdfs = std::filesystem;

// Drives a signed native plan through Executor::Apply on a temporary install tree and a real
// journal, then checks the tree, the receipt and the native head together. The fixture builds and
// signs one first-install plan; a test changes the plan, the host's storage or the prepare hook
// and expects a success, a refusal before the journal knows the operation, or a rollback. A parent
// and child test pair kills the commit at successive points and settles it on the next start. The
// last tests skip Apply and call readPlan and Batch directly. A document edited after SetUp has to
// be signed again before it goes through Apply.
const std::string kDir = "game/Mods/Workshop/chat";
// The raw archive consists of this text alone, so one digest serves as the artifact digest, the
// archive digest and the digest of the installed main.lua.
const std::string kScript = "print('chat')";
// The version inside Info.json is 1.0.0, while the plan installs version ID 1.0.1. Both appear in
// the plan below: package_version takes the first and the NativeInfos key the second, so they must
// not be swapped.
const std::string kInfo = "{\"PackageName\":\"Chat\",\"Version\":\"1.0.0\"}";

integration::Document material() {
  auto d = integration::Validate("integration", integration::testdocs::kWorkshopIntegration);
  EXPECT_TRUE(d) << d.error().Message();
  return *d;
}

class NativeApply : public ::testing::Test, public ApplyRig {
 protected:
  void SetUp() override {
    // c is a reference, so the values land in auth.Plan itself before nativePlan signs with it.
    // NativeConfiguration later hands the same context to its Batch.
    domain::InstanceContext& c = auth.Plan.Grant.Context;
    c.GameID = "palworld";
    c.RuntimeVariant = "dedicated";
    c.OS = "windows";
    c.Arch = "amd64";
    c.BuildIdentity = "25247047";
    // A crash child commits into the folder its parent chose.
    crash = ::qb::test::CrashChildEnvironment();
    // The crash path has the form folder|stop. Cutting at the last bar keeps a folder name that
    // contains a bar itself: "/tmp/a|b|3" gives "/tmp/a|b" here and 3 in the child test.
    const stdfs::path base = crash ? stdfs::path(crash->path.substr(0, crash->path.rfind('|'))) : tree.path();
    openSigned(base);
    // Staging gets a folder beside the install tree, so staged files do not appear in the digests
    // the tests take of "install".
    stdfs::create_directories(base / "stage");
    stage = *fs::Dir::Open((base / "stage").string());
    nativePlan();

    // The host's checks answer with fixed values: each integration counts as native and the policy
    // has no objection, so a refusal in these tests comes from the executor's own rules.
    checks.IsNativeIntegration = [](const integration::Document&) { return true; };
    checks.NativeExecutionPolicy = [](const planner::PlanDocument&, const integration::Document&) { return Error(); };
    checks.NativeBasePolicyDigest = [](const planner::PlanDocument&) -> Result<Digest> {
      return journal::testutil::TestDigest('a');
    };
    // The material binds no package by itself. Package 1 is bound through DynamicPlanBindings,
    // from the plan, which is how a package delivered with the plan gets its native name "Chat".
    checks.NativeBindings = [](const integration::Document&) -> Result<std::vector<nativeBinding>> {
      return std::vector<nativeBinding>{};
    };
    checks.DynamicPlanBindings = [](const planner::PlanDocument&) -> Result<std::vector<nativeBinding>> {
      return std::vector<nativeBinding>{
          {{}, RefN(1), "pkg-1", "1.0.1", "r1", json::RawJSON{R"({"package_name":"Chat","package_version":"1.0.0"})"}}};
    };
    exec.Native = &checks;
    // The lambda looks up duringPrepare when it runs, so a test can set it after SetUp. It is
    // called inside Apply before the sources are prepared, which lets a test change the tree or
    // halt the process in the middle of a commit.
    exec.Prepare = [this](const Context& ctx, const Preparation&, Batch& batch) {
      if (duringPrepare) duringPrepare();
      return batch.PrepareNativeSources(ctx, material(), sources());
    };
  }

  // Package 1, delivered with the plan, is the instance's first native
  // install: its archive is one script, its Info.json comes with the plan.
  void nativePlan() {
    planner::PlanDocument& doc = fixture.doc;
    // The archive is the script itself, so hashing the script gives the artifact digest that the
    // solver result, the dynamic evidence and the staged package all have to agree on.
    const Digest artifact(sha(kScript));
    (*doc.Solver.After)[0].ContentSHA256 = artifact;
    planner::FileIntent& intent = (*doc.Files)[0];
    // The last part of the path has to be the source directory named in the mapping, here "chat"
    // in both. The case table further down shows that a path ending in "other" makes the plan
    // stale.
    intent.Path = domain::RelativePath(kDir);
    intent.Mapping.text = R"({"source_directory_id":"chat"})";
    fixture.payload().RequiredDrivers = {"PALWORLD_WORKSHOP_V1"};
    fixture.req.Features.NativeApplication = true;
    fixture.req.Features.DirectoryExactFiles = true;
    fixture.req.Features.NativeFirstInstall = true;
    // INI_REPEAT_V1 is offered here but is not among the plan's required drivers. That difference
    // is what the case with an unannounced field relies on, and NativeConfiguration closes it by
    // requiring the driver.
    fixture.req.Features.Drivers = {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
    // The install writes 53 bytes, 40 for Info.json and 13 for the script, so a budget of 100
    // leaves room.
    doc.Budget.InstalledBytes = Dec(100);
    doc.Budget.BackupBytes = Dec(100);
    doc.Budget.RequiredFreeBytes = Dec(4 << 20);
    doc.NativeCreatedEmptyAt = FromUnixMilli(1759000000000);
    // The key joins the package reference with version ID 1.0.1, and the bytes are exactly kInfo,
    // because InfoSHA256 and the target set both carry the digest of that text.
    doc.NativeInfos = std::map<std::string, json::Bytes>{
        {planner::NativeInfoKey(RefN(1), "1.0.1"), json::Bytes(kInfo.begin(), kInfo.end())}};
    planner::DynamicPackageEvidence dynamic;
    dynamic.Identity = IdentityN(1);
    dynamic.SourceRef = {RefN(7), Dec(1)};
    dynamic.VersionID = "1.0.1";
    dynamic.ContentRevision = "r1";
    dynamic.ArchiveSHA256 = artifact;
    dynamic.ArchiveSizeBytes = kScript.size();
    dynamic.TreeSHA256 = Digest(sha("tree"));
    dynamic.InfoSHA256 = Digest(sha(kInfo));
    // Two files although the archive holds one: Info.json comes with the plan and is counted with
    // the script.
    dynamic.FileCount = 2;
    dynamic.OutputProfileRef = "chat-1";
    dynamic.Package.text = R"({"package_name":"Chat","package_version":"1.0.0"})";
    doc.DynamicPackages = {dynamic};
    // The text is kept in a variable because policy_sha256 in the deployment below is computed
    // from the same policy.
    const std::string policy = R"({"catalog_qualifications":[]})";
    doc.NativePolicy.text = policy;

    // The committed set the plan leads to, written out as the commit must
    // record it.
    journal::ActualSet target;
    // The set is generation 1, since the commit starts from generation 0, and it names both files
    // below kDir with their final digests. If a path or digest here differed from what the package
    // delivers, the plan would promise another result than the commit produces.
    target.InstanceID = auth.Scope.InstanceID;
    target.Generation = Dec(1);
    journal::SetMember m;
    m.Package.Identity = IdentityN(1);
    m.Package.InstalledVersion = domain::InstalledVersion{"1.0.1", artifact};
    m.Package.Enabled = true;
    m.Package.Generation = Dec(1);
    m.Package.Consistency = "CONSISTENT";
    m.Package.LoadState = "NOT_CHECKED";
    target.Items = {m};
    target.Files = {{"INSTALL", domain::RelativePath(kDir + "/Info.json"), {RefN(1)}, sha(kInfo), false},
                    {"INSTALL", domain::RelativePath(kDir + "/Scripts/main.lua"), {RefN(1)}, sha(kScript), false}};
    target.Consistency = "CONSISTENT";
    // The same instant as NativeCreatedEmptyAt above, so the target set carries the time given in
    // the plan and not the time of the test run.
    target.ObservedAt = FromUnixMilli(1759000000000);
    // This has to come before the deployment, which takes its target_set_sha256 from the text
    // stored here.
    doc.NativeTarget.text = *json::Marshal(target);
    // The deployment ties the plan together by digest: policy_sha256 covers the canonical form of
    // the policy and target_set_sha256 covers NativeTarget. Changing either text later without
    // rebuilding this string leaves a digest that no longer fits, which one of the refusal tests
    // uses on purpose.
    doc.NativeDeployment.text =
        R"({"driver":"PALWORLD_WORKSHOP_V1","mode":"ON_USER_START","application_revision":"1",)"
        R"("prepared_generation":"0","last_applied_generation":"0","policy_sha256":")" +
        commandDigest(*signing::CanonicalJSON(policy, 1 << 20)).String() + R"(","target_set_sha256":")" +
        signing::NativeSetDigest(doc.NativeTarget.text)->String() + R"(","packages":[{"identity":)" +
        *json::Marshal(IdentityN(1)) +
        R"(,"enabled":true,"native_package":{"package_version":"1.0.0","package_name":"Chat"}}]})";
    // The digest is taken over canonical JSON, so spacing and key order in the integration
    // document do not matter. 1 << 20 limits the canonical text to 1 MiB.
    const std::string canonical = *signing::CanonicalJSON(material().JSON(), 1 << 20);
    doc.Materials = {{"MOD_INTEGRATION_V1", material().ID(), Dec(1), commandDigest(canonical)}};
    SignPlan(fixture, auth);
  }

  // Builds the staging request anew for each preparation. Reserve grants whatever is asked and its
  // release does nothing, so disk reservation plays no part in the outcomes here.
  staging::Request sources() {
    staging::Request r;
    r.Root = &stage;
    r.MaxStagedBytes = 1 << 20;
    r.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      return staging::ReleaseFunc([] {});
    };
    // The request holds a plain pointer to the source. The fixture member keeps the object alive
    // until the preparation has finished reading, which a local variable here would not.
    source = std::make_shared<executor::modarchive::testutil::memorySource>(archive);
    staging::Package p;
    p.Owner = IdentityN(1);
    // A raw artifact has no paths of its own, so the path given in Input names its single file.
    // Below the package directory it becomes game/Mods/Workshop/chat/Scripts/main.lua.
    p.ArtifactDigest = Digest(sha(kScript));
    p.Input = {executor::modarchive::FormatRaw, source.get(), static_cast<std::int64_t>(archive.size()),
               domain::RelativePath("Scripts/main.lua")};
    r.Packages = {p};
    return r;
  }

  // The signed plan's frozen form with the fixture's current document.
  signing::FrozenPlan frozen(const PlanFixture& f) const {
    // Works on a copy and swaps the document text without signing it again. That is enough for
    // calling readPlan directly; a test that sends an edited plan through Apply uses SignPlan
    // instead.
    signing::FrozenPlan p = auth.Plan;
    p.Document.text = *planner::EncodePlanDocument(f.doc);
    return p;
  }

  // Asserts that a refusal left no trace: no receipt, the wanted code, no operation row in the
  // journal and no file added to the install tree.
  void expectRefusedBeforeBegin(const domain::ErrorCode& want) {
    auto [receipt, err] = exec.Apply(Background(), fixture.req);
    EXPECT_FALSE(receipt);
    EXPECT_EQ(CodeOf(err), want) << err.Message();
    EXPECT_TRUE(Is(journal::GetOperation(j_, Background(),
                                         fixture.req.Command.Binding.OperationID).error(), sqlite::ErrNoRows));
    // One file is allowed because a test may have planted it to provoke the refusal. The commit
    // itself would add two, so the limit still catches a write.
    EXPECT_TRUE(treeDigest(tree.path() / "install").size() <= 1);
  }

  // The same files without their listing capability.
  class unlistedStorage final : public ports::ManagedStorage {
   public:
    explicit unlistedStorage(CommitRig& rig) : rig_(rig) {}
    // The last member is where the other storages pass their inventory, and it is null here, so
    // files can be read and written but not listed. rig_.files is looked up at the call, because
    // this object is constructed with the fixture, before SetUp opens the files.
    Result<ports::InstanceStorage> ForInstance(const Context&, const ID&) override {
      return ports::InstanceStorage{rig_.files, ports::GameIdentity{journal::testutil::TestID(600)}, rig_.files, nullptr};
    }

   private:
    CommitRig& rig_;
  };

  ::qb::test::TempDir tree;
  // Set just in a process started by the crash test; in an ordinary run it stays empty and the
  // fixture uses its own temporary tree.
  std::optional<::qb::test::CrashChildSetup> crash;
  unlistedStorage unlisted{*this};
  fs::Dir stage;
  NativeChecks checks;
  std::string archive = kScript;
  std::shared_ptr<executor::modarchive::testutil::memorySource> source;
  std::function<void()> duringPrepare;
};

// The success path checks three results that have to agree: the files on disk, the native head at
// generation 1 and the stored preparation. A commit that recorded one without the others would
// pass a test of the tree alone.
TEST_F(NativeApply, AFirstNativeInstallIsCommittedWithItsPreparation) {
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  const std::map<std::string, std::string> want = {{kDir + "/Info.json", sha(kInfo)},
                                                   {kDir + "/Scripts/main.lua", sha(kScript)}};
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);

  // The native head was created from the plan and moved to the new
  // generation together with the stored preparation.
  Result<journal::NativeHead> head = journal::GetNativeHead(j_, Background(), auth.Scope.InstanceID);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->PreparedGeneration, 1u);
  Result<journal::NativePreparation> prep = journal::GetNativePreparation(j_, Background(), auth.Scope.InstanceID);
  ASSERT_TRUE(prep) << prep.error().Message();
  // Both sides are brought to canonical form first, so the comparison is about content and does
  // not depend on how the journal stored the text.
  EXPECT_EQ(*signing::CanonicalJSON(prep->Material.text, 1 << 20), *signing::CanonicalJSON(material().JSON(), 1 << 20));
  // The last confirmation saw the committed files, not an empty baseline.
  EXPECT_FALSE(prep->EmptyBaselineVerified);
  ASSERT_TRUE(prep->Sources);
  // Info.json sorts before Scripts/main.lua, so index 1 is the script. Its size is the 13 bytes of
  // kScript.
  ASSERT_EQ(prep->Sources->size(), 2u);
  EXPECT_EQ((*prep->Sources)[1].Path.String(), kDir + "/Scripts/main.lua");
  EXPECT_EQ((*prep->Sources)[1].Size, kScript.size());
  EXPECT_EQ((*prep->Sources)[1].SHA256, Digest(sha(kScript)));
}

// The native configuration is prepared from the host's native facts,
// which the preparation's read-only view answers by the instance files'.
TEST_F(NativeApply, ThePreparationAnswersTheHostsNativeConfigurationFacts) {
  struct hostFacts final : ports::NativeConfigurationFacts {
    Result<std::vector<std::string>> NativeStartupArguments(const Context&) override {
      return std::vector<std::string>{"-port=8211"};
    }
    Result<std::string> ResolveNativeDirectory(const Context&, const ManagedPath&) override { return "/w"; }
  };
  // Wraps the rig's files and adds the host's native facts. The facts are held in a shared pointer
  // by the storage, which outlives Apply, so the address recorded during the preparation can still
  // be used afterwards.
  struct nativeStorage final : ports::ManagedStorage {
    CommitRig* rig = nullptr;
    std::shared_ptr<hostFacts> facts = std::make_shared<hostFacts>();
    Result<ports::InstanceStorage> ForInstance(const Context&, const ID&) override {
      ports::InstanceStorage out{rig->files, ports::GameIdentity{journal::testutil::TestID(600)}, rig->files, rig->files};
      out.Native = facts;
      return out;
    }
  };
  // The fixture's own hook is kept and called by the wrapper. Without it no sources would be
  // prepared and the commit could not succeed.
  auto prepare = exec.Prepare;
  std::vector<ports::NativeConfigurationFacts*> seen;
  exec.Prepare = [&](const Context& ctx, const Preparation& p, Batch& batch) {
    // A preparation without files is recorded as null instead of being dereferenced, so that
    // mistake would show up in the assertion below and not as a crash.
    seen.push_back(p.Files != nullptr ? p.Files->NativeConfigurationFacts() : nullptr);
    return prepare(ctx, p, batch);
  };
  nativeStorage storage;
  storage.rig = this;
  exec.Storage = [&](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return &storage; };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_EQ(seen.size(), 1u);
  // Comparing addresses proves that the read-only view passes on the host's object itself. Equal
  // answers alone would not tell it from a copy.
  ASSERT_EQ(seen[0], storage.facts.get()) << "the preparation does not see the host's native facts";
  EXPECT_EQ(*seen[0]->NativeStartupArguments(Background()), std::vector<std::string>{"-port=8211"});
}

// Each refusal comes before the journal holds the operation.
TEST_F(NativeApply, AHostWithoutNativeChecksRefuses) {
  exec.Native = nullptr;
  expectRefusedBeforeBegin(domain::CodeCapabilityUnavailable);
}

TEST_F(NativeApply, AFileLeftInANativeDirectoryRefusesTheFirstInstall) {
  // The file lies in ManagedMods and not below the Workshop directory that the plan writes, so the
  // proof of an empty baseline has to cover more than the plan's own target.
  put("game/Mods/ManagedMods/left.txt", "x");
  expectRefusedBeforeBegin(domain::CodeFileConflict);
}

TEST_F(NativeApply, FilesWithoutAListingRefuse) {
  // Without a listing the executor cannot prove that the native directories are empty, and it has
  // to refuse instead of assuming that they are.
  exec.Storage = [this](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return &unlisted; };
  expectRefusedBeforeBegin(domain::CodeCapabilityUnavailable);
}

TEST_F(NativeApply, ATargetSetOtherThanTheSignedDigestRefuses) {
  // Signing again makes the signature fit the edited text, so it is not the signature that fails.
  // target_set_sha256 in the deployment still covers the set with main.lua, and that mismatch
  // makes the plan stale.
  fixture.doc.NativeTarget.text = integration::testdocs::Edit(fixture.doc.NativeTarget.text, "main.lua", "x.lua");
  SignPlan(fixture, auth);
  expectRefusedBeforeBegin(domain::CodePlanStale);
}

TEST_F(NativeApply, AnUnexpectedWorkshopSourceAfterTheStepsRollsTheInstallBack) {
  // A file outside the native directories does not disturb the empty baseline, so Apply gets past
  // its first check. It is there to show that the rollback leaves foreign files alone.
  put("keep/user.txt", "mine");
  // Another program drops a source directory while the commit prepares.
  duringPrepare = [this] { put("game/Mods/Workshop/stray/x.lua", "stray"); };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK");
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << err.Message();
  // The stray file stays in place. The rollback undoes the steps of this commit, and removing a
  // file that some other program wrote would destroy data the journal has no before-image for.
  const std::map<std::string, std::string> want = {{"game/Mods/Workshop/stray/x.lua", sha("stray")},
                                                   {"keep/user.txt", sha("mine")}};
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);
  // The head stays at the baseline the plan was made against.
  EXPECT_EQ(journal::GetNativeHead(j_, Background(), auth.Scope.InstanceID)->PreparedGeneration, 0u);
}

// ---- a native commit killed at each of its writes

// The instance's files, reporting each completed write (and the
// preparation) to the crash test's parent and stopping for good at the
// chosen one, so that the kill finds the commit just past that write.
class stoppingFiles final : public ports::RecoveryFiles, public ports::InventoryFiles {
 public:
  stoppingFiles(std::shared_ptr<executor::ManagedFiles> files, int reports, std::int64_t stop)
      : files_(std::move(files)), reports_(reports), stop_(stop) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                                  const Decimal& maximum) override {
    // Reads pass straight through without being counted, because a kill after a read leaves the
    // same state on disk as a kill before it.
    return files_->Read(ctx, path, maximum);
  }
  Error Replace(const Context& ctx, const ManagedPath& path, ports::Reader& content, const Decimal& maximum,
                const std::optional<domain::Digest>& expected) override {
    // The inner call runs first and its result is handed to reached, so a stop happens with the
    // write completed but before the commit learns of it. That is the gap a recovery has to cope
    // with.
    return reached(files_->Replace(ctx, path, content, maximum, expected));
  }
  Error Remove(const Context& ctx, const ManagedPath& path, const domain::Digest& expected) override {
    return reached(files_->Remove(ctx, path, expected));
  }
  Error SyncRecovery(const Context& ctx, const std::vector<ports::RootName>& roots) override {
    return reached(files_->SyncRecovery(ctx, roots));
  }
  Result<std::vector<ManagedPath>> Inventory(const Context& ctx, const ManagedPath& target,
                                             std::size_t limit) override {
    return files_->Inventory(ctx, target, limit);
  }
  // A staged write is complete once it is published.
  std::unique_ptr<ports::StagedReplacements> Staged() override {
    // Holds a reference to the outer object so that staged writes share its one counter. A staging
    // object must therefore not outlive the stoppingFiles that made it.
    class reporting final : public ports::StagedReplacements {
     public:
      reporting(stoppingFiles& files, std::unique_ptr<ports::StagedReplacements> inner)
          : files_(files), inner_(std::move(inner)) {}
      Error Stage(const Context& ctx, const ManagedPath& path, ports::Reader& content, const Decimal& maximum,
                  const std::optional<domain::Digest>& expected) override {
        // Staging is passed on without being counted, as the target has not changed yet. The stop
        // point for such a file is its Publish.
        return inner_->Stage(ctx, path, content, maximum, expected);
      }
      Error Publish(const Context& ctx, const ManagedPath& path) override {
        return files_.reached(inner_->Publish(ctx, path));
      }
      Result<std::unique_ptr<ports::ReadCloser>> ReadPublished(const Context& ctx, const ManagedPath& path,
                                                               const Decimal& maximum) override {
        return inner_->ReadPublished(ctx, path, maximum);
      }
      Error Sweep(const Context& ctx, const ManagedPath& path) override { return inner_->Sweep(ctx, path); }

     private:
      stoppingFiles& files_;
      std::unique_ptr<ports::StagedReplacements> inner_;
    };
    return std::make_unique<reporting>(*this, files_->Staged());
  }
  // Counts a success and passes an error on without counting it. The default argument lets the
  // prepare hook mark a point of its own, with no file write behind it.
  Error reached(Error err = {}) {
    if (err) return err;
    ::qb::test::Report(reports_, ++count_);
    // The report goes out before this test, because the parent waits for the number stop and kills
    // the child once it arrives. Stopping first would leave both processes waiting. With stop 3,
    // the reports 1, 2 and 3 are sent and then the loop holds the process.
    if (count_ == stop_) {
      // Sleeping forever keeps the process exactly at this point. An exit or an exception would
      // unwind the commit, and its clean-up could change what the kill is meant to find.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {};
  }

 private:
  std::shared_ptr<executor::ManagedFiles> files_;
  int reports_;
  std::int64_t stop_;
  std::int64_t count_ = 0;
};

class stoppingStorage final : public ports::ManagedStorage {
 public:
  explicit stoppingStorage(std::shared_ptr<stoppingFiles> files) : files_(std::move(files)) {}
  Result<ports::InstanceStorage> ForInstance(const Context&, const ID&) override {
    // The same wrapper fills each file slot, so recovery syncs go through the counter as well and
    // no write gets past it by way of the plain files.
    return ports::InstanceStorage{files_, ports::GameIdentity{journal::testutil::TestID(600)}, files_, files_};
  }

 private:
  std::shared_ptr<stoppingFiles> files_;
};

// The stop points are counted from 1 upwards, so a negative value cannot be mistaken for one of
// them.
constexpr std::int64_t kCommitted = -1;  // the child's last report: the commit returned

TEST_F(NativeApply, CrashChildCommitsUntilItsStopPoint) {
  if (!crash) GTEST_SKIP() << "runs only as the crash test's child";
  const std::int64_t stop = std::stoll(crash->path.substr(crash->path.rfind('|') + 1));
  auto stopping = std::make_shared<stoppingFiles>(files, crash->reports, stop);
  stoppingStorage storage(stopping);
  exec.Storage = [&storage](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return &storage; };
  // Makes the preparation a stop point too, which gives the parent a kill before the target tree
  // has been written.
  duringPrepare = [&stopping] { (void)stopping->reached(); };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  // Execution gets here just when stop lies beyond the last point of the commit; for a smaller
  // stop the process is held inside Apply until it is killed.
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED") << err.Message();
  ::qb::test::Report(crash->reports, kCommitted);
}

// Repeats the commit in a fresh folder with the stop point moved on by one each time, kills it
// there and lets a new rig settle the folder. Whatever state the journal reports, the install tree
// and the native head have to match it: new tree with generation 1, or old tree with no prepared
// generation.
TEST_F(NativeApply, AKilledNativeCommitLeavesTheOldTreeOrTheNewOneAndTheNextStartSettlesIt) {
  const std::map<std::string, std::string> oldTree = {{"keep/user.txt", sha("mine")}};
  std::map<std::string, std::string> newTree = oldTree;
  newTree[kDir + "/Info.json"] = sha(kInfo);
  newTree[kDir + "/Scripts/main.lua"] = sha(kScript);
  const modwire::Binding applied = fixture.req.Command.Binding;
  std::set<std::string> outcomes;
  // The loop has no fixed end because the number of writes belongs to the commit. If a commit has
  // N points, the run with stop N + 1 returns normally, reports kCommitted and is the last one, so
  // added writes are covered without changing this test.
  for (std::int64_t stop = 1;; ++stop) {
    SCOPED_TRACE("killed after write " + std::to_string(stop));
    ::qb::test::TempDir dir;
    {
      // The rig that seeds the tree lives in its own scope, so its files and journal are closed
      // before the child opens the same folder.
      CommitRig seed;
      seed.open(dir.path());
      seed.put("keep/user.txt", "mine");
    }
    // The first argument names the child test as suite and test, so renaming either one has to be
    // followed here. The second is the folder|stop text that SetUp and the child take apart.
    auto child = ::qb::test::CrashChild::Start("NativeApply.CrashChildCommitsUntilItsStopPoint",
                                               dir.path().string() + "|" + std::to_string(stop));
    ASSERT_TRUE(child.Started());
    std::int64_t seen = 0, k = 0;
    bool committed = false;
    // Read ends the loop when no further report comes. If the child dies early, seen stays below
    // stop and the assertion after the loop fails, so a broken child does not pass for a kill at
    // the wanted point.
    while (seen < stop && child.Read(k)) {
      if (k == kCommitted) {
        committed = true;
        break;
      }
      seen = k;
    }
    ASSERT_TRUE(committed || seen == stop) << "the child stopped early";
    // Also called after a normal commit, where the child has nothing left to write.
    child.Kill();

    // The next start, with the host's native checks.
    CommitRig rig;
    rig.open(dir.path());
    // The new rig has not planned anything, so it is given the binding of the operation that the
    // child ran.
    rig.binding = applied;
    rig.exec.Native = &checks;
    ASSERT_FALSE(rig.exec.SettleOnStartup(Background()));
    Result<journal::Operation> op = journal::GetOperation(rig.j_, Background(), applied.OperationID);
    // The operation has to be found even for the first stop point, which means that the journal
    // holds it before the preparation starts.
    ASSERT_TRUE(op) << op.error().Message();
    const auto install = treeDigest(dir.path() / "install");
    outcomes.insert(op->Status.State.String());
    Result<journal::NativeHead> head = journal::GetNativeHead(rig.j_, Background(), applied.InstanceID);
    if (op->Status.State == "SUCCEEDED") {
      EXPECT_EQ(install, newTree);
      ASSERT_TRUE(head) << head.error().Message();
      EXPECT_EQ(head->PreparedGeneration, 1u);
    } else if (op->Status.State == "FAILED_UNCHANGED") {
      EXPECT_EQ(install, oldTree);
      // Depending on the moment of the kill the head may not exist yet or may still be at the
      // baseline, and both mean that nothing was prepared.
      EXPECT_TRUE(!head || head->PreparedGeneration == 0u);
    } else {
      // Killed while writing: parked, untouched by the start-up, and rolled
      // back by a signed resume.
      ASSERT_EQ(op->Status.State, "RECOVERY_REQUIRED");
      fakeAccess access;
      rigLocker locker(rig, applied.InstanceID);
      rigStorage storage(rig);
      rig.wireSigned(access, locker, storage, verifier, signing::testutil::kPlanNow);
      // The resume is signed for the recovery plan as the journal holds it now, so the plan has to
      // be read after the start-up has settled and before the command is built.
      journal::RecoveryPlan plan = *journal::GetRecoveryPlan(rig.j_, Background(), *op);
      resumeCommand resume = signedResume(rig, *op, plan);
      // Resume gets its grant through access, so the grant must be stored there before the call.
      access.grant = resume.request.Grant;
      auto [receipt, err] = rig.exec.Resume(Background(), resume.request, resume.authority);
      ASSERT_TRUE(receipt) << err.Message();
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK");
      EXPECT_EQ(treeDigest(dir.path() / "install"), oldTree);
      // The before-images may go just once the old tree is back. An empty journal folder after the
      // resume shows that they were kept until then and cleared afterwards.
      EXPECT_TRUE(treeDigest(dir.path() / "journal").empty());
      head = journal::GetNativeHead(rig.j_, Background(), applied.InstanceID);
      EXPECT_TRUE(!head || head->PreparedGeneration == 0u);
    }
    // The check comes after the assertions, so the run that committed is verified like the killed
    // ones before the loop ends.
    if (committed) break;
  }
  // The kills landed before the writes, between them and after the success.
  EXPECT_EQ(outcomes, (std::set<std::string>{"FAILED_UNCHANGED", "RECOVERY_REQUIRED", "SUCCEEDED"}));
}

// ---- the native content rules of the frozen plan

TEST_F(NativeApply, NativePackagesAreDirectoriesBelowTheWorkshopSources) {
  // readPlan is called directly to look at the rules it derives, which Apply does not show.
  Result<frozenSet> read = readPlan(frozen(fixture), fixture.req, &checks);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->rules.at(RefN(1).String()).size(), 1u);
  const contentRule& rule = read->rules.at(RefN(1).String())[0];
  EXPECT_EQ(rule.family, "DIRECTORY_PACKAGE_V1");
  EXPECT_EQ(rule.prefix.Relative.String(), kDir);
  EXPECT_TRUE(rule.descendants);
  // The rule covers what lies below the prefix and not the prefix itself, so a package cannot put
  // a file in the place of its own directory.
  EXPECT_FALSE(rule.allows({ports::RootInstall, domain::RelativePath(kDir)}));
  EXPECT_TRUE(rule.allows({ports::RootInstall, domain::RelativePath(kDir + "/Scripts/main.lua")}));
  // The native part adds 1 MiB to what may be staged.
  EXPECT_EQ(read->stagedBytes, 100u + (1u << 20));

  struct Case {
    const char* name;
    void (*change)(planner::PlanDocument&) = nullptr;
    domain::ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"another directory than the mapping's",
       [](planner::PlanDocument& d) { (*d.Files)[0].Path = domain::RelativePath("game/Mods/Workshop/other"); },
       domain::CodePlanStale},
      {"below the configuration root",
       [](planner::PlanDocument& d) { (*d.Files)[0].Root = ports::RootConfig; }, domain::CodePlanStale},
      {"no source directory in the mapping",
       [](planner::PlanDocument& d) { (*d.Files)[0].Mapping.text = mapping(); }, domain::CodePlanStale},
      {"acquired although no Workshop item",
       [](planner::PlanDocument& d) { (*d.Files)[0].Kind = "ACQUIRE_NATIVE"; }, domain::CodePlanStale},
      {"a field without the repeated-INI driver",
       [](planner::PlanDocument& d) {
         // The field itself is well formed. It is refused because the plan does not name
         // INI_REPEAT_V1 among its required drivers, even though the request offers that driver.
         d.Fields->push_back({ports::RootInstall, domain::RelativePath("game/Mods/PalModSettings.ini"), "ActiveModList",
                              "STRING_LIST", {}, std::nullopt});
       },
       domain::CodeCapabilityUnavailable},
      {"8 GiB installed",
       [](planner::PlanDocument& d) {
         // The cast to 64 bits is needed, since 8 << 30 does not fit a 32-bit int. The free space
         // goes up to 32 GiB along with it, so the installed size stays below the space the plan
         // asks for.
         d.Budget.InstalledBytes = Dec(std::uint64_t{8} << 30);
         d.Budget.RequiredFreeBytes = Dec(std::uint64_t{32} << 30);
       },
       domain::CodeInvalidInput},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so the changes do not add up and a refusal belongs to the
    // one case.
    PlanFixture f = fixture;
    c.change(f.doc);
    Result<frozenSet> got = readPlan(frozen(f), f.req, &checks);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()).Text(), c.want.Text()) << c.name << ": " << got.error().Message();
  }
  // This changes the fixture itself and not a copy, so it has to stay behind the cases above.
  fixture.payload().RequiredFamilies = {"NATIVE_SYNC_V1"};
  EXPECT_EQ(CodeOf(readPlan(frozen(fixture), fixture.req, &checks).error()), domain::CodePlanStale) << "family";
}

// ---- the native enablement file

const std::string kSettings = "game/Mods/PalModSettings.ini";

// The Workshop test integration with the game's repeated-INI activation
// family in front of its own.
integration::Document enablementMaterial() {
  // The text ends in a comma and a space because it is inserted in front of the existing first
  // entry; without them the families array would no longer be valid JSON.
  const std::string family =
      R"({"family": "STRUCTURED_ACTIVATION_V1", "strip_prefix": null, "mappings": [], "allowed_extensions": [],
     "runtime_variant": null, "loader": null,
     "driver": {"driver": "INI_REPEAT_V1", "file": {"root": "INSTALL", "relative": "game/Mods/PalModSettings.ini"},
       "format": "INI_REPEAT_V1",
       "fields": [{"field_ref": "bGlobalEnableMod", "value_type": "BOOLEAN"},
                  {"field_ref": "ActiveModList", "value_type": "STRING_LIST"}],
       "loader_library": null, "target_assembly": null, "trusted_tool_id": null, "consumer_app_id": null}}, )";
  const std::string doc = integration::testdocs::Edit(integration::testdocs::kWorkshopIntegration,
                                                      R"("families": [)", R"("families": [)" + family);
  auto d = integration::Validate("integration", doc);
  EXPECT_TRUE(d) << d.error().Message();
  return *d;
}

class NativeConfiguration : public NativeApply {
 protected:
  void SetUp() override {
    // The base has to run first: it fills the required drivers and the materials, and the lines
    // below add to the one and replace the other. The plan is not signed again, since prepare
    // hands it to readPlan directly.
    NativeApply::SetUp();
    fixture.payload().RequiredDrivers.push_back("INI_REPEAT_V1");
    const std::string canonical = *signing::CanonicalJSON(enablementMaterial().JSON(), 1 << 20);
    // The material entry has to carry the digest of the document that prepare is given. The last
    // test swaps it back when it passes the plain material.
    fixture.doc.Materials = {{"MOD_INTEGRATION_V1", enablementMaterial().ID(), Dec(1), commandDigest(canonical)}};
  }
  // The plan's ActiveModList field with package 1 as enabled is given.
  void field(bool enabled, std::optional<Digest> expected) {
    // Appends to the plan's fields, so a test that plans a second state clears Fields first. The
    // expected digest is that of the file as it is now, and nullopt says that there must be no
    // file yet.
    planner::PlanPackage p;
    p.Identity = IdentityN(1);
    p.Enabled = enabled;
    fixture.doc.Fields->push_back(
        {ports::RootInstall, domain::RelativePath(kSettings), "ActiveModList", "STRING_LIST", {p}, expected});
  }
  activation::Request request() const {
    activation::Request r;
    // Both fields are listed as MOD although the plan carries just ActiveModList, and the first
    // test shows bGlobalEnableMod being written too.
    r.Owners = {{"bGlobalEnableMod", "MOD"}, {"ActiveModList", "MOD"}};
    return r;
  }
  // Prepares the enablement file; the rendered content in rendered.
  Error prepare(const integration::Document& doc) {
    Result<frozenSet> set = readPlan(frozen(fixture), fixture.req, &checks);
    if (!set) return set.error();
    // The set and the view are declared before the batch, so they are still alive when the batch,
    // which was given the view's address, is destroyed.
    const readOnlyFiles view(*files);
    Batch batch(*set, &view, journal::ActualSet{}, auth.Plan.Grant.Context, SystemClockInstance());
    // The batch gets the host's checks before it prepares anything native; they supply the binding
    // that gives package 1 the name "Chat".
    batch.useNative(&checks);
    QB_CHECK(batch.PrepareNativeConfiguration(Background(), doc, request()));
    // Clears what an earlier call rendered. A failed preparation returns before this line, so
    // rendered then still holds the old text and should not be looked at.
    rendered.clear();
    for (const preparedFile& f : batch.files()) {
      if (f.target.Relative.String() != kSettings) continue;
      std::unique_ptr<ports::ReadCloser> in = *f.open();
      rendered = *executor::streamtest::readAll(*in);
      // The digest that the batch reports for the activation has to be that of the file it will
      // write, as the two are recorded and checked separately.
      EXPECT_EQ(batch.nativeActivationDigest(), std::optional<Digest>(f.digest));
    }
    activationDigest = batch.nativeActivationDigest();
    return {};
  }
  std::string rendered;
  std::optional<Digest> activationDigest;
};

TEST_F(NativeConfiguration, TheActiveListNamesTheEnabledNativePackagesAndKeepsOthers) {
  const std::string current = "[PalModSettings]\nbGlobalEnableMod=false\nActiveModList=UserMod\n";
  put(kSettings, current);
  field(true, Digest(sha(current)));
  Error err = prepare(enablementMaterial());
  ASSERT_FALSE(err) << err.Message();
  // The user's entry keeps its place and Chat is added behind it. The global switch turns from
  // false to true as part of the same rendering, because the list has no effect while mods are
  // off.
  EXPECT_EQ(rendered, "[PalModSettings]\nbGlobalEnableMod=true\nActiveModList=UserMod\nActiveModList=Chat\n");

  // Disabled, the managed line goes and the user's stays.
  const std::string enabled = "[PalModSettings]\nbGlobalEnableMod=true\nActiveModList=Chat\nActiveModList=UserMod\n";
  // The digest names the content to be removed, so this would fail if preparing the configuration
  // had already changed the file in the install tree.
  ASSERT_FALSE(files->Remove(Background(), {ports::RootInstall, domain::RelativePath(kSettings)}, sha(current)));
  put(kSettings, enabled);
  fixture.doc.Fields->clear();
  field(false, Digest(sha(enabled)));
  ASSERT_FALSE(prepare(enablementMaterial()));
  // The switch stays true after the managed package is gone, since UserMod is still listed and
  // turning mods off would disable it too.
  EXPECT_EQ(rendered, "[PalModSettings]\nbGlobalEnableMod=true\nActiveModList=UserMod\n");
}

TEST_F(NativeConfiguration, RefusesAFileThePlanDidNotExpectOrAMaterialWithoutTheFamily) {
  put(kSettings, "[PalModSettings]\n");
  field(true, Digest(sha("[PalModSettings]\nActiveModList=Chat\n")));
  // The message after the arrow operators is evaluated just on failure, so the second prepare is
  // normally not run. It could be, as prepare renders into a batch and leaves the install tree
  // alone.
  EXPECT_EQ(CodeOf(prepare(enablementMaterial())).Text(), "MOD_FILE_CONFLICT") << prepare(enablementMaterial()).Message();

  // No expected digest and no earlier native preparation: the file must
  // not exist.
  fixture.doc.Fields->clear();
  // The settings file from the start of the test is still there, so a plan that expects no file
  // meets one and is refused.
  field(true, std::nullopt);
  EXPECT_EQ(CodeOf(prepare(enablementMaterial())).Text(), "MOD_FILE_CONFLICT") << prepare(enablementMaterial()).Message();

  // The plan's own material has no repeated-INI family.
  const std::string canonical = *signing::CanonicalJSON(material().JSON(), 1 << 20);
  // The plan is given the matching digest for the plain material, so the document itself is
  // accepted. The field and the file are still those of the conflict above, which shows that the
  // missing family is noticed before the file is compared.
  fixture.doc.Materials = {{"MOD_INTEGRATION_V1", material().ID(), Dec(1), commandDigest(canonical)}};
  EXPECT_EQ(CodeOf(prepare(material())).Text(), "MOD_CAPABILITY_UNAVAILABLE") << prepare(material()).Message();
}

}  // namespace
}  // namespace qb::modmanager::commit
