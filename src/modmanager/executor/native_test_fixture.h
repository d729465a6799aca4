// The fixture the native port's tests share: four managed roots on one
// file system, secured as their roots require, an install with the two
// built-in output roots, a lease that can refuse, the game account 60001,
// and the mod journal's permission records in memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_files.h"
#include "modmanager/executor/native_permissions.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/executor/executor_test_roots.h"
#include "support/run_command.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::nativetest {

namespace stdfs = std::filesystem;
using domain::CodeFileConflict;
using domain::CodeInvalidInput;
using domain::CodeOperationConflict;
using domain::HasCode;
using ports::ManagedPath;

constexpr uid_t kGame = 60001;
constexpr const char* kApp = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr const char* kPkg = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr const char* kUE4SS = "game/Mods/NativeMods/UE4SS";
constexpr const char* kManaged = "game/Mods/ManagedMods";
// Lies below kManaged, so scoped() registers a directory nested inside a built-in output root.
// kList lies below kUE4SS in the same way.
constexpr const char* kData = "game/Mods/ManagedMods/P/data";
constexpr const char* kList = "game/Mods/NativeMods/UE4SS/Mods/mods.txt";

inline ManagedPath install(std::string relative) { return {ports::RootInstall, std::move(relative)}; }

// Agrees until a test sets refusal; from then on ConfirmStopped returns that error. Refused calls
// are counted in asked as well, so a test can tell "not asked" from "asked and refused".
class fakeLease final : public ports::MutationLease {
 public:
  Error ConfirmStopped(const Context&) override {
    ++asked;
    return refusal;
  }
  Error HoldRecoveryGate(const Context&, const domain::ID&) override { return {}; }
  Error Release() override { return {}; }
  Error refusal;
  int asked = 0;
};

inline std::string slurp(const stdfs::path& p) { return test::ReadFile(p); }

// Numeric ids are requested because the game account 60001 need not have a name on the machine
// running the tests. The header is left out, so the text holds just the entries.
inline std::string getfacl(const stdfs::path& p) { return test::RunCommand("getfacl -n -p -c " + p.string()).second; }

// The four roots on one file system, secured as their roots require, and
// an install with the two built-in output roots.
class NativeFilesTest : public ::testing::Test {
 protected:
  // The roots are created and secured before a port is opened on them. The two output roots come
  // last because mkdirs expects the install directory to exist.
  void SetUp() override {
    for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                             {"TEMPORARY", "temp"}}) {
      stdfs::path p = tmp.path() / dir;
      stdfs::create_directory(p);
      secure(p, name, true);
      options.Roots[name] = p.string();
    }
    options.GameUID = kGame;
    mkdirs(kUE4SS);
    mkdirs(kManaged);
  }

  // The ASSERT macros return from this helper and not from the test, so the test body carries on
  // after a failure here, with the failure recorded.
  void secure(const stdfs::path& p, const char* root, bool directory) {
    int fd = ::open(p.c_str(), O_RDONLY | (directory ? O_DIRECTORY : 0));
    ASSERT_GE(fd, 0) << p;
    ASSERT_FALSE(acl.secure(fd, root, directory));
    ::close(fd);
  }

  stdfs::path at(const std::string& relative) const { return tmp.path() / "install" / relative; }

  // Goes down one path part at a time and secures the directories it creates. One that already
  // exists is left alone, so permissions a test has changed on it survive later calls. From an
  // empty install, kUE4SS makes four directories.
  void mkdirs(const std::string& relative) {
    stdfs::path p = tmp.path() / "install";
    for (const auto& part : stdfs::path(relative)) {
      p /= part;
      if (!stdfs::exists(p)) {
        stdfs::create_directory(p);
        secure(p, "INSTALL", true);
      }
    }
  }

  void put(const std::string& relative, const std::string& content) {
    mkdirs(stdfs::path(relative).parent_path().string());
    // The stream is a temporary and is closed at the end of this statement, so the content is in
    // the file before its permissions are set.
    std::ofstream(at(relative), std::ios::binary | std::ios::trunc) << content;
    secure(at(relative), "INSTALL", false);
  }

  // The smallest set of options the tests start from; a test changes single fields to reach a
  // limit. The lease is a pointer to the fixture's member, so the port must not outlive the
  // fixture.
  NativeFileOptions base() {
    NativeFileOptions o;
    o.ApplicationID = kApp;
    o.Directories = {install(kUE4SS), install(kManaged)};
    o.MaxBytes = 1 << 20;
    o.MaxEntries = 100;
    o.MaxSnapshotBytes = 1 << 20;
    o.Lease = &lease;
    return o;
  }

  // A port with the scope kData (limits as given) registered beside the
  // built-in roots.
  NativeFileOptions scoped(std::uint64_t maxFiles = 4, std::uint8_t maxDepth = 2) {
    // Builds options alone and does not create kData on disk; a test that needs the directory
    // calls mkdirs or put. The scope's limit of 1024 bytes is far below the port's 1048576, so a
    // test can exceed one without the other.
    NativeFileOptions o = base();
    o.Directories.push_back(install(kData));
    managedpaths::NativeMutableScope s;
    s.Root = install(kData);
    s.PackageRef = kPkg;
    s.AllowedExtensions = {".ini", ".txt"};
    s.MaxBytes = 1024;
    s.MaxFiles = maxFiles;
    s.MaxDepth = maxDepth;
    s.Writable = true;
    o.MutableScopes = {s};
    return o;
  }

  // Returns null after recording the failure, because EXPECT does not stop the test. A caller has
  // to check the pointer before using it.
  std::unique_ptr<NativeFiles> port(const NativeFileOptions& o) {
    auto files = ManagedFiles::Open(ctx, recordTestRoots(options));
    EXPECT_TRUE(files) << files.error().Message();
    if (!files) return nullptr;
    auto p = NativeFiles::New(ctx, *files, o);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // For tests that expect New to refuse the options: it gives back the error and drops a port that
  // was built. The opened roots are dereferenced unchecked, so they must be as SetUp left them.
  Error construct(const NativeFileOptions& o) {
    auto p = NativeFiles::New(ctx, *ManagedFiles::Open(ctx, recordTestRoots(options)), o);
    return p ? Error() : p.error();
  }

  // Declared first and so destroyed last: the directory is still there while the other members are
  // torn down.
  test::TempDir tmp;
  Context ctx = Background();
  ManagedFileOptions options;
  managedACL acl{::geteuid(), kGame, false, std::nullopt};
  fakeLease lease;
  // The callback most tests can hand to the port. The counter shows whether the port reached the
  // point of announcing a change.
  NativeIntent noted = [this](const Context&) -> Error {
    ++intents;
    return {};
  };
  int intents = 0;
};

inline Error operationConflict() { return CodeOperationConflict.AsError(); }

// The mod journal's native permission records in memory, holding to the
// contract the grant, revoke and restore rely on: exact from states,
// grants in ordinal order, revokes in reverse, nothing once a restore
// began, the plan frozen once.
class memoryJournal final : public managedpaths::NativeRestoreJournal {
 public:
  Error AdvanceNativePermission(const Context&, const modwire::NativeApplicationBinding&, std::int64_t ordinal,
                                std::string_view from, std::string_view to,
                                const std::optional<managedpaths::NativeFact>& fact) override {
    // Runs before the checks and before a change, so an injected error leaves the step in its old
    // state, as if the record had not been written.
    if (fault) QB_CHECK(fault(ordinal, to));
    if (!frozen || ordinal < 1 || ordinal > static_cast<std::int64_t>(steps.size())) return operationConflict();
    // One step with a started restore closes the whole plan to grants and revokes, not just that
    // step.
    for (const auto& s : steps) {
      if (s.Recovery) return operationConflict();
    }
    managedpaths::NativePermissionStep& step = steps[ordinal - 1];
    if (step.State != from) return operationConflict();
    auto all = [&](std::size_t first, std::size_t last, std::string_view state) {
      for (std::size_t i = first; i < last; ++i) {
        if (steps[i].State != state) return false;
      }
      return true;
    };
    const std::size_t at = static_cast<std::size_t>(ordinal - 1);
    // An intent needs a fact and a planned step; a grant needs an intent and no fact. Both need
    // all earlier steps granted: ordinal 2 gives at = 1, so step 1 must be granted already.
    if (to == managedpaths::kPermissionIntent || to == managedpaths::kPermissionGranted) {
      const bool ok = to == managedpaths::kPermissionIntent ? from == managedpaths::kPermissionPlanned && fact
                                                            : from == managedpaths::kPermissionIntent && !fact;
      if (!ok || !all(0, at, managedpaths::kPermissionGranted)) return operationConflict();
      if (fact) step.GrantFact = fact;
    } else if (to == managedpaths::kPermissionRevokeIntent) {
      // Allowed from planned, intent or granted, so a grant that was cut short can be undone as
      // well. Later steps must be revoked first: three steps go back in the order 3, 2, 1.
      if (!fact || from == managedpaths::kPermissionRevokeIntent || from == managedpaths::kPermissionRevoked ||
          !all(at + 1, steps.size(), managedpaths::kPermissionRevoked)) {
        return operationConflict();
      }
      step.RevokeFact = fact;
    } else if (to == managedpaths::kPermissionRevoked) {
      if (fact || from != managedpaths::kPermissionRevokeIntent || !step.RevokeFact ||
          !all(at + 1, steps.size(), managedpaths::kPermissionRevoked)) {
        return operationConflict();
      }
    } else {
      return domain::ErrInvalidValue;
    }
    // The state moves last, after the checks have passed, so a refused call changes nothing.
    step.State = std::string(to);
    return {};
  }

  Error FreezeNativePermissions(const Context&, const modwire::NativeApplicationBinding&,
                                const managedpaths::NativePermissionPlan& p) override {
    // Plans are compared in their JSON form. Freezing the same plan again succeeds and keeps the
    // progress of the steps; a different plan is refused.
    const std::string body = *json::Marshal(p);
    if (frozen) return body == *json::Marshal(plan) ? Error() : operationConflict();
    plan = p;
    // One step for each snapshot, in the same order, so ordinal n means steps[n - 1] and
    // plan.Snapshots[n - 1].
    steps.assign(p.Snapshots.size(),
                 managedpaths::NativePermissionStep{std::string(managedpaths::kPermissionPlanned), {}, {}, {}});
    frozen = true;
    return {};
  }

  Result<managedpaths::NativePermissionRecord> NativePermissions(const Context&,
                                                                 const modwire::NativeApplicationBinding&) override {
    if (!frozen) return Fail(domain::CodeNotFound.AsError());
    return managedpaths::NativePermissionRecord{plan, steps};
  }

  Error BeginNativeRestore(const Context&, const modwire::NativeApplicationBinding&, std::int64_t ordinal,
                           const managedpaths::NativeFact& fact) override {
    // An ordinal out of range makes at() throw. Before the plan is frozen there are no steps, so
    // that holds for any ordinal then.
    managedpaths::NativePermissionStep& step = steps.at(ordinal - 1);
    // Beginning again with the same fact is accepted and not counted, as long as the restore is
    // not complete.
    if (step.Recovery) return !step.Recovery->After && step.Recovery->Before == fact ? Error() : operationConflict();
    step.Recovery = managedpaths::NativeRestoreStep{fact, std::nullopt};
    ++begins;
    return {};
  }

  Error CompleteNativeRestore(const Context&, const modwire::NativeApplicationBinding&, std::int64_t ordinal,
                              const managedpaths::NativeFact& fact) override {
    if (fault) QB_CHECK(fault(ordinal, "COMPLETE"));
    managedpaths::NativePermissionStep& step = steps.at(ordinal - 1);
    // A restore must have begun, and the reported fact must really match the snapshot. The
    // caller's word alone does not complete it.
    if (!step.Recovery || !fact.Restores(plan.Snapshots.at(ordinal - 1).Before)) return operationConflict();
    if (step.Recovery->After) return *step.Recovery->After == fact ? Error() : operationConflict();
    step.Recovery->After = fact;
    ++completes;
    return {};
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.State);
    return out;
  }

  bool frozen = false;
  managedpaths::NativePermissionPlan plan;
  std::vector<managedpaths::NativePermissionStep> steps;
  // Called with the ordinal and the state about to be entered, or "COMPLETE" when a restore
  // finishes. Beginning a restore and freezing the plan do not consult it.
  std::function<Error(std::int64_t ordinal, std::string_view to)> fault;
  int begins = 0;
  int completes = 0;
};

// Fixed values, so two calls give equal bindings. ApplicationID is kApp, the id base() gives the
// port, so both speak of the same application.
inline modwire::NativeApplicationBinding binding() {
  modwire::NativeApplicationBinding b;
  b.AccountID = "01890a5d-ac96-774b-bcce-b302099a8001";
  b.HostID = "01890a5d-ac96-774b-bcce-b302099a8002";
  b.InstanceID = "01890a5d-ac96-774b-bcce-b302099a8003";
  b.StartCommandID = "01890a5d-ac96-774b-bcce-b302099a8004";
  b.ApplicationID = kApp;
  b.PreparedGeneration = *domain::NewDecimal(1);
  b.SetSHA256 = std::string(64, '1');
  b.PolicySHA256 = std::string(64, '2');
  b.CredentialEpoch = *domain::NewDecimal(1);
  b.AuthorizationRevision = *domain::NewDecimal(1);
  return b;
}

}  // namespace qb::modmanager::executor::nativetest
