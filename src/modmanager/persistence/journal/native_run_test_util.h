// The fixture of the native run tests: an application begun on a prepared
// instance, the events of its run built and sealed with their digest, a
// permission plan of three targets and one frozen file step, so that each
// test drives the run as the native coordinator would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/native_events.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/run_command.h"

namespace qb::modmanager::journal::testutil {

inline constexpr const char* kStepPath = "game/Mods/NativeMods/UE4SS/Mods/P/main.dll";
inline constexpr const char* kScopeRoot = "game/Mods/ManagedMods/data";
using managedpaths::NativeSnapshot;

class NativeRunTest : public NativeJournalTest {
 protected:
  void SetUp() override {
    NativeJournalTest::SetUp();
    b = startApplication({201});
  }

  // The event of kind at seq for the binding, in the state its kind ends
  // in, sealed with its digest.
  hostcontrol::NativeApplicationEvent event(const modwire::NativeApplicationBinding& on, const std::string& kind,
                                            std::uint64_t seq) {
    hostcontrol::NativeApplicationEvent e;
    e.ApplicationID = on.ApplicationID;
    e.EventSeq = *domain::NewDecimal(seq);
    e.Kind = kind;
    e.Binding = on;
    static const std::map<std::string, std::string> kStates = {
        {"START_INTENT", "APPLYING"},          {"PROCESS_BOUND", "APPLYING"},
        {"APPLY_VERIFIED", "APPLIED"},         {"STOP_OBSERVED", "APPLIED"},
        {"ABORT_UNCHANGED", "FAILED_UNCHANGED"}, {"RECOVERY_NEEDED", "RECOVERY_REQUIRED"},
        {"RESTORE_COMPLETED", "FAILED_RESTORED"}};
    e.State = kStates.at(kind);
    if (kind == "PROCESS_BOUND" || kind == "APPLY_VERIFIED" || kind == "STOP_OBSERVED") {
      e.RunGeneration = *domain::NewDecimal(1);
    }
    if (kind == "ABORT_UNCHANGED" || kind == "RECOVERY_NEEDED" || kind == "RESTORE_COMPLETED") {
      e.Error = *domain::NewModError(domain::CodeWriteFailed, TestID(7000));
    }
    e.FileCount = *domain::NewDecimal(0);
    e.ByteCount = *domain::NewDecimal(0);
    e.ObservedAt = "2026-01-02T03:04:05Z";
    e.RecoveryRevision = *domain::NewDecimal(0);
    if (auto app = journal::GetNativeApplication(j_, ctx, on); app) {
      e.SnapshotSHA256 = app->SnapshotSHA256;
      e.JournalSHA256 = app->JournalSHA256;
      e.RecoveryRevision = *domain::NewDecimal(app->RecoveryRevision);
    }
    return e;
  }
  hostcontrol::NativeApplicationEvent event(const std::string& kind, std::uint64_t seq) {
    return event(b, kind, seq);
  }
  static hostcontrol::NativeApplicationEvent sealed(hostcontrol::NativeApplicationEvent e) {
    e.EventSHA256 = *e.ComputeSHA256();
    return e;
  }
  // Attaches the inventory's digest and totals to the event and seals it.
  static hostcontrol::NativeApplicationEvent reporting(hostcontrol::NativeApplicationEvent e,
                                                       const NativeInventory& inventory) {
    e.InventorySHA256 = *NativeInventoryDigest(inventory);
    std::uint64_t files = 0, bytes = 0;
    for (const NativeOutput& o : *inventory.Files) {
      if (!o.ObservedSHA256) continue;
      ++files;
      bytes += o.SizeBytes;
    }
    e.FileCount = *domain::NewDecimal(files);
    e.ByteCount = *domain::NewDecimal(bytes);
    return sealed(std::move(e));
  }
  Result<NativeOutbox> record(const hostcontrol::NativeApplicationEvent& e,
                              const std::optional<NativeInventory>& inventory = std::nullopt, int at_ms = 0) {
    return journal::RecordNativeEvent(j_, ctx, e, inventory, created + std::chrono::milliseconds(at_ms));
  }

  // ---- the permission plan: the ManagedMods directory, the loader's list
  // (an existing file with its backup) and a file that did not exist.
  static managedpaths::NativeFact dirFact() {
    return managedpaths::NativeFact{true, true, 2049, 11, 0, {}, {"O:0G:0D:P(u::rwx)", true}};
  }
  static managedpaths::NativeFact fileFact(char content = 'f') {
    return managedpaths::NativeFact{true, false, 2049, 12, 5, TestDigest(content), {"O:0G:0D:P(u::rw-)", true}};
  }
  managedpaths::NativePermissionPlan plan() const {
    managedpaths::NativePermissionPlan p;
    p.ServiceSID = "S-1-22-1-0";
    p.GameSID = "S-1-22-1-60001";
    p.Directories = std::vector<ManagedPath>{{"INSTALL", "game/Mods/ManagedMods"}};
    const domain::ID app = b.ApplicationID;
    p.Snapshots = {
        {app, {"INSTALL", "game/Mods/ManagedMods"}, dirFact(), std::nullopt},
        {app,
         {"INSTALL", "game/Mods/NativeMods/UE4SS/Mods/mods.txt"},
         fileFact(),
         ManagedPath{"MOD_JOURNAL", "native/" + app.String() + "/000002.bin"}},
        {app, {"INSTALL", "game/Mods/NativeMods/UE4SS/new.ini"}, managedpaths::NativeFact{}, std::nullopt},
    };
    if (withScope) {
      // The game writes .ini and .txt files of package 201 below
      // ManagedMods/data: one file, 10 bytes, one level deep.
      const ManagedPath root{"INSTALL", kScopeRoot};
      p.Directories->push_back(root);
      managedpaths::NativeFact fact = dirFact();
      fact.FileID = 13;
      p.Snapshots.insert(p.Snapshots.begin() + 1, NativeSnapshot{app, root, fact, std::nullopt});
      managedpaths::NativeMutableScope scope;
      scope.Root = root;
      scope.PackageRef = TestID(201);
      scope.AllowedExtensions = {".ini", ".txt"};
      scope.MaxBytes = 10;
      scope.MaxFiles = 1;
      scope.MaxDepth = 1;
      scope.Writable = true;
      p.MutableScopes = {scope};
    }
    return p;
  }
  // A game-written file of the scope as observed.
  static NativeOutput gameWritten(const std::string& relative, std::uint64_t size = 5, bool present = true) {
    NativeOutput o{.Target = {"INSTALL", std::string(kScopeRoot) + "/" + relative},
                   .Owners = {TestID(201)},
                   .Classification = "MUTABLE_DATA",
                   .MutableScopeRoot = std::string(kScopeRoot)};
    if (present) {
      o.ObservedSHA256 = TestDigest('5');
      o.SizeBytes = size;
      o.Object = NativeObject{"2049", relative};
    }
    return o;
  }

  // The one file step: the package's code file, absent before the run.
  NativeStepSpec step() const {
    return NativeStepSpec{.Ordinal = 1,
                          .Output = NativeOutput{.Target = {"INSTALL", kStepPath},
                                                 .Owners = {TestID(201)},
                                                 .Classification = "CODE",
                                                 .ExpectedSHA256 = TestDigest('e')},
                          .AfterSHA256 = TestDigest('e')};
  }
  // The step's file as the run left it.
  static NativeOutput placed(char content = 'e') {
    return NativeOutput{.Target = {"INSTALL", kStepPath},
                        .Owners = {TestID(201)},
                        .Classification = "CODE",
                        .ExpectedSHA256 = TestDigest('e'),
                        .ObservedSHA256 = TestDigest(content),
                        .SizeBytes = 5,
                        .Object = NativeObject{"2049", "99"}};
  }

  // START_INTENT, then the plan and the file step frozen.
  void startAndFreeze() {
    ASSERT_TRUE(record(sealed(event("START_INTENT", 1))));
    ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan()));
    ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {step()}, TestDigest('7')));
  }
  // Grants every permission step in ordinal order.
  void grantAll() {
    const auto n = static_cast<std::int64_t>(plan().Snapshots.size());
    for (std::int64_t k = 1; k <= n; ++k) {
      ASSERT_FALSE(journal::AdvanceNativePermission(j_, ctx, b, k, "PLANNED", "INTENT", plan().Snapshots[k - 1].Before));
      ASSERT_FALSE(journal::AdvanceNativePermission(j_, ctx, b, k, "INTENT", "GRANTED", std::nullopt));
    }
  }
  void revokeAll() {
    for (auto k = static_cast<std::int64_t>(plan().Snapshots.size()); k >= 1; --k) {
      ASSERT_FALSE(journal::AdvanceNativePermission(j_, ctx, b, k, "GRANTED", "REVOKE_INTENT", plan().Snapshots[k - 1].Before));
      ASSERT_FALSE(journal::AdvanceNativePermission(j_, ctx, b, k, "REVOKE_INTENT", "REVOKED", std::nullopt));
    }
  }
  // Package 201's results of a verified apply.
  static std::vector<hostcontrol::NativePackageResult> verifiedPackages() {
    const SetMember m = TestMember(201, 1);
    return {hostcontrol::NativePackageResult{.PackageRef = TestID(201),
                                             .PreparedVersion = m.Package.InstalledVersion,
                                             .AppliedVersion = m.Package.InstalledVersion,
                                             .DesiredEnabled = true,
                                             .DeploymentResult = "VERIFIED",
                                             .LoadState = "NOT_CHECKED"}};
  }
  // START_INTENT to PROCESS_BOUND, the step's file then applied.
  void runToBound() {
    startAndFreeze();
    grantAll();
    ASSERT_TRUE(*journal::BeginNativeStep(j_, ctx, b, 1));
    ASSERT_TRUE(record(sealed(event("PROCESS_BOUND", 2))));
    ASSERT_FALSE(journal::MarkNativeStepApplied(j_, ctx, b, 1));
  }
  // The verified apply reporting files, its digest and totals attached.
  Error verifyWith(const std::vector<NativeOutput>& files) {
    hostcontrol::NativeApplicationEvent e = event("APPLY_VERIFIED", 3);
    e.Packages = verifiedPackages();
    const NativeInventory inv{files};
    auto r = record(reporting(e, inv), inv);
    return r ? Error() : r.error();
  }
  // ... and on to APPLY_VERIFIED with the step's file in place.
  void runToApplied() {
    runToBound();
    const Error err = verifyWith({placed()});
    ASSERT_FALSE(err) << err.Message();
  }

  // One line of the sqlite3 tool's answer to sql over the journal file.
  std::string sqlite3(const std::string& sql) const {
    const std::string file = (dir_.path() / kFileName).string();
    auto [rc, out] = ::qb::test::RunCommand("sqlite3 -readonly '" + file + "' \"" + sql + "\"");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // sha256sum of the body column of the row where holds, written out by
  // the sqlite3 tool.
  std::string storedSHA256(const std::string& table, const std::string& where) const {
    const std::string out = (dir_.path() / "body.out").string();
    sqlite3("SELECT writefile('" + out + "', body) FROM " + table + " WHERE " + where);
    auto [rc, sum] = ::qb::test::RunCommand("sha256sum '" + out + "'");
    EXPECT_EQ(rc, 0) << sum;
    return sum.substr(0, 64);
  }

  modwire::NativeApplicationBinding b;
  bool withScope = false;
};

}  // namespace qb::modmanager::journal::testutil
