/*
 * Runs nativeStartPreflight against a host whose callbacks answer from fixture members, with
 * managed files written by the base fixture. SetUp builds a state in which the preflight succeeds,
 * and each test changes members or files and calls preflight() again. The callbacks read the
 * members at call time, so a change takes effect without rebuilding the host. The refusal test
 * puts its changes back after each row, so that one broken fact is seen at a time.
 */
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/localmods/local_mod_native_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native_test_fixture.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using namespace modmanager::executor::nativetest;
using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeOperationConflict;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeWriteFailed;
using modmanager::domain::HasCode;
using modmanager::executor::ManagedFiles;

// Gives the digest as hex text, the form that the policy JSON, the source list and the activation
// digest all hold.
std::string sha(std::string_view text) {
  const crypto::Sha256Digest d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

// The policy text in SetUp repeats this path and the digest of kServerBytes, so a file with other
// bytes no longer matches its runtime profile.
const std::string kServer = "Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe";
const std::string kServerBytes = "server build 7";
const std::string kSourceFile = "game/Mods/Workshop/3001/Scripts/main.lua";
const std::string kSettings = "[Mods]\nEnabled=1\n";

// A prepared deployment whose every fact holds in a real install: the
// server executable of the profile's build, one Workshop source file and the
// activation file; each row of the test breaks one of them.
class NativeFullPreflightTest : public NativeFilesTest {
 protected:
  void SetUp() override {
    NativeFilesTest::SetUp();
    put(kServer, kServerBytes);
    put(kSourceFile, "print(1)");
    put("game/Mods/PalModSettings.ini", kSettings);
    // The head, request, preparation and command all take their IDs from bindingValue, so they
    // agree until a row changes one of them.
    head.Seed.HostID = bindingValue.HostID;
    head.Seed.AccountID = bindingValue.AccountID;
    // Generation 2 is prepared while generation 1 is the applied one; the "nothing prepared" row
    // sets this to 0.
    head.PreparedGeneration = 2;
    head.AppliedGeneration = 1;
    head.State = "APPLIED";
    head.Target.emplace_back();
    request.InstanceID = bindingValue.InstanceID;
    request.StartCommandID = bindingValue.StartCommandID;
    prepared.HostID = bindingValue.HostID;
    prepared.AccountID = bindingValue.AccountID;
    // The deployment refers to profile rt-1, whose entry holds the build ID and the server's path
    // and digest. Build ID 777 goes with the installed build text ending in "build-777"; a text
    // ending in 778 is refused.
    prepared.Policy.text = R"({"native_deployment": {"runtime_profile_ref": "rt-1"},
      "runtime_profiles": [{"ref": "rt-1", "build_id": "777", "executable": {"relative_path": ")" + kServer +
                           R"(", "sha256": ")" + sha(kServerBytes) + R"("}}]})";
    // The byte counts are decimal strings, not JSON numbers. The larger one, 2000 for the journal,
    // decides whether the free space is enough.
    prepared.Deployment.text =
        R"({"budget": {"required_install_free_bytes": "1000", "required_journal_free_bytes": "2000"}, "x": 1})";
    // The 8 is the length of "print(1)", so size, digest and file contents have to be changed
    // together.
    prepared.Sources = std::vector<modmanager::journal::NativeSourceFile>{{kSourceFile, 8, sha("print(1)")}};
    prepared.ActivationSHA256 = sha(kSettings);
    // This is the start command the request names. Its type, target and nonzero sequence make it
    // an unfinished start of this very instance.
    command.Command.ID = bindingValue.StartCommandID.String();
    command.Command.HostID = bindingValue.HostID.String();
    command.Command.Sequence = 5;
    command.Command.Type = gamehost::CommandType::StartInstance;
    command.Command.TargetID = bindingValue.InstanceID.String();

    host.MutationContextActive = [this](const Context&, const modmanager::domain::ID&) { return leased; };
    host.RuntimeOwned = [](const Context&, const modmanager::domain::ID&) -> Result<bool> { return false; };
    host.Files = [this](const Context& c, const modmanager::domain::ID&) { return ManagedFiles::Open(c, modmanager::executor::recordTestRoots(options)); };
    host.Record = [this](const Context&, const modmanager::domain::ID&) -> Result<gamehost::JournalRecord> {
      return command;
    };
    host.InstalledBuild = [this](const Context&, const modmanager::domain::ID&)
        -> Result<std::optional<std::string>> { return build; };
    host.Paths = [this](const Context&, const modmanager::domain::ID&)
        -> Result<std::pair<std::string, std::string>> { return paths; };
    host.Material = [this](const modmanager::journal::NativePreparation&) { return material; };
    // Gives the same free space for any path and notes the path, which lets a test see the volumes
    // that were asked about.
    host.FreeBytes = [this](const std::string& path) -> Result<std::uint64_t> {
      asked.push_back(path);
      return free;
    };
    host.Logger = log::Logger(logs);
  }

  // An error is a refusal; a value of true means the start needs a native application.
  Result<bool> preflight() { return nativeStartPreflight(Background(), host, request, head, prepared); }

  // Initialised when the fixture is constructed, so SetUp can already copy its IDs.
  modmanager::modwire::NativeApplicationBinding bindingValue = binding();
  modmanager::journal::NativeHead head;
  modmanager::ports::NativeStartRequest request;
  modmanager::journal::NativePreparation prepared;
  gamehost::JournalRecord command;
  NativePreflightHost host;
  bool leased = true;
  std::optional<std::string> build = "steam-app-2394010-build-777";
  std::pair<std::string, std::string> paths{"/srv/install", "/srv/journal"};
  Error material;
  // Exactly the journal's requirement: 2000 passes and 1999 is refused, so the limit itself is
  // still enough.
  std::uint64_t free = 2000;
  std::vector<std::string> asked;
  // Shared with the host's logger, so the records can be read after the preflight returns.
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
};

TEST_F(NativeFullPreflightTest, APreparedDeploymentThatStillHoldsNeedsANativeApplication) {
  auto ok = preflight();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  // Sorted because the order in which the two volumes are asked about is not part of what is
  // tested.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/install", "/srv/journal"}));

  // One volume path: only the journal's requirement is checked, not the sum.
  asked.clear();
  paths = {"/srv/one", "/srv/one"};
  // A sum would need 1000 + 2000 = 3000 bytes and refuse at 2000.
  free = 2000;
  EXPECT_TRUE(preflight());
  EXPECT_EQ(asked, std::vector<std::string>{"/srv/one"});
}

TEST_F(NativeFullPreflightTest, EachFactThatNoLongerHoldsRefusesTheStart) {
  // One way to break the prepared state: a name for failure messages, the change, and the error
  // code the refusal must carry.
  struct row {
    std::string name;
    std::function<void()> set;
    modmanager::domain::ErrorCode want;
  };
  const std::vector<row> rows = {
      {"no lease", [&] { leased = false; }, CodeOperationConflict},
      {"a finished start", [&] { command.Result.emplace(); }, CodePlanStale},
      {"another instance's start", [&] { command.Command.TargetID = "other"; }, CodePlanStale},
      {"an unsequenced start", [&] { command.Command.Sequence = 0; }, CodePlanStale},
      {"nothing prepared", [&] { head.PreparedGeneration = 0; }, CodeCapabilityUnavailable},
      {"another account's preparation", [&] { prepared.AccountID = "01890a5d-ac96-774b-bcce-b30209900000"; },
       CodePlanStale},
      {"material that does not verify", [&] { material = CodePlanStale.AsError(); }, CodePlanStale},
      {"a policy that is not JSON", [&] { prepared.Policy.text = "[}"; }, CodePlanStale},
      {"no install receipt", [&] { build.reset(); }, CodeCapabilityUnavailable},
      {"another game build", [&] { build = "steam-app-2394010-build-778"; }, CodeCapabilityUnavailable},
      {"a changed server", [&] { put(kServer, "patched"); }, CodeFileConflict},
      {"no matching runtime profile", [&] { prepared.Policy.text = R"({"native_deployment": {}})"; },
       CodeCapabilityUnavailable},
      {"a changed source file", [&] { put(kSourceFile, "print(2)"); }, CodeFileConflict},
      {"an extra Workshop file", [&] { put("game/Mods/Workshop/3001/extra.lua", "x"); }, CodeFileConflict},
      {"no activation digest", [&] { prepared.ActivationSHA256.reset(); }, CodePlanStale},
      {"changed settings", [&] { put("game/Mods/PalModSettings.ini", "[Mods]\n"); }, CodeFileConflict},
      {"a budget above the range",
       [&] {
         // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value. The refusal
         // is a stale plan, not a lack of space.
         prepared.Deployment.text =
             R"({"budget": {"required_install_free_bytes": "9223372036854775808", "required_journal_free_bytes": "1"}})";
       },
       CodePlanStale},
      {"too little space", [&] { free = 1999; }, CodeWriteFailed},
  };
  for (const row& r : rows) {
    // Copied before the row's change, since rows may alter these structures in several places; the
    // simpler members are reset by value below.
    const auto savedHead = head;
    const auto savedPrepared = prepared;
    const auto savedCommand = command;
    r.set();
    auto refused = preflight();
    // Ends the test when a row is accepted, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(refused) << r.name;
    EXPECT_TRUE(HasCode(refused.error(), r.want)) << r.name << ": " << refused.error().Message();
    // Everything goes back before the next row, or a fact left broken could cause that row's
    // refusal in place of its own.
    head = savedHead;
    prepared = savedPrepared;
    command = savedCommand;
    leased = true;
    build = "steam-app-2394010-build-777";
    material = {};
    free = 2000;
    put(kServer, kServerBytes);
    put(kSourceFile, "print(1)");
    put("game/Mods/PalModSettings.ini", kSettings);
    // Only one row creates this file; for the others the removal finds nothing and does no harm.
    stdfs::remove(at("game/Mods/Workshop/3001/extra.lua"));
  }
  bool logged = false;
  // Looks through the records of all rows together, so one match is enough. The text is compared
  // whole and must equal the logged message exactly.
  for (const auto& rec : logs->Records()) logged = logged || rec.message == "启动前原生策略核验失败";
  EXPECT_TRUE(logged);
}

TEST_F(NativeFullPreflightTest, NoSourcesAndNoWorkshopFolderPass) {
  // Drops the source list altogether instead of leaving it empty. The folder goes too, because
  // SetUp's script in it would otherwise be a file that no list names.
  prepared.Sources.reset();
  stdfs::remove_all(at("game/Mods/Workshop"));
  auto ok = preflight();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace qb::desktop::service
