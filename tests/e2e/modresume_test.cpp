// A signed plan's commit killed inside a file step, through the real
// service: a service built with test overrides kills itself (SIGKILL) while
// its n-th file write is under way (QUILLBROOK_TEST_MOD_COMMIT_KILL_AT
// "write:<n>": part of the content staged; "rename:<n>": all of it staged,
// the target not yet replaced). The restarted service touches no file of
// the install and reports the operation parked in RECOVERY_REQUIRED; the
// control server's signed recovery resume then rolls the install back to
// the tree it had before the apply, and the apply, the resume and the
// rolled-back receipt are each reported once. A write killed before its
// rename leaves its staging file (".qb-mod-" and 32 hex digits) beside its
// target: nothing removes it, and it is the only name the comparison skips.
// A malformed kill point refuses the start.
#include <sys/wait.h>

#include "e2e/mod_apply_road.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kKillAt = "QUILLBROOK_TEST_MOD_COMMIT_KILL_AT=";
constexpr std::string_view kResume = "0190f5a2-4c1d-7b3e-8a9f-00000000c102";

// A row: the kill point, the folder of the install where the killed write
// left its staging file, and whether the plan's first file (step 1) had
// already replaced its target.
struct CommitKill {
  std::string_view point;
  std::string_view stagingDir;
  bool firstWritten;
};

std::ostream& operator<<(std::ostream& out, const CommitKill& k) { return out << k.point; }

// The tree by path and digest without the staging files; their folders.
std::map<std::string, std::string> committedTree(const std::map<std::string, std::string>& tree,
                                                 std::vector<std::string>& staging) {
  std::map<std::string, std::string> out;
  staging.clear();
  for (const auto& [path, digest] : tree) {
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    if (name.size() == 40 && name.starts_with(".qb-mod-") &&
        name.find_first_not_of("0123456789abcdef", 8) == std::string::npos) {
      staging.push_back(p.parent_path().string());
      continue;
    }
    out[path] = digest;
  }
  return out;
}

class ModResumeRoad : public ModApplyRoad, public ::testing::WithParamInterface<CommitKill> {};

TEST_P(ModResumeRoad, AKilledCommitIsParkedUntouchedAndASignedResumeRollsItBackReportedOnce) {
  const CommitKill kill = GetParam();
  extraEnvironment.push_back(std::string(kKillAt) + std::string(kill.point));
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-1"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    before = TreeDigests(InstallDir());
    SendApply(script);
    // The connection ends with the service, which kills itself.
    while (NextFrame(script, true)) {
    }
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  (void)client->Close();
  client.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(service.pid, &status, 0), service.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the service was not killed: " << status << "\n" << readFile(ProgramRoot() + "/logs/service.log");
  ::close(service.out);
  service.pid = -1;
  ASSERT_FALSE(answers.results.contains(std::string(kApply))) << "the apply ended before its kill point";

  const std::map<std::string, std::string> killed = TreeDigests(InstallDir());
  std::vector<std::string> staging;
  const std::map<std::string, std::string> killedCommitted = committedTree(killed, staging);
  EXPECT_EQ(staging, std::vector<std::string>{std::string(kill.stagingDir)}) << "the killed write's staging file";
  const std::string a = encoding::HexEncode(crypto::Sha256Sum(std::string("alpha plugin")));
  if (kill.firstWritten) {
    EXPECT_EQ(killedCommitted.at("./mods/pkg-1/a.dll"), a);
  } else {
    EXPECT_EQ(killedCommitted, before);
  }

  // The next start is an ordinary one: it parks the operation and touches
  // nothing.
  std::erase_if(extraEnvironment, [](const std::string& e) { return e.starts_with(kKillAt); });
  ASSERT_NO_FATAL_FAILURE(StartService());
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the restarted node never dialled its control server";
  test::CommandResultDocument applied, resumed;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-2"));
    applied = UntilResult(script, std::string(kApply));
    UntilReceipt(script, "RECOVERY_REQUIRED");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(TreeDigests(InstallDir()), killed) << "the start touched the install";
    auto parked = std::find_if(receipts.begin(), receipts.end(),
                               [](const DeliveredReceipt& r) { return r.state == "RECOVERY_REQUIRED"; });
    ASSERT_NE(parked, receipts.end()) << readFile(ProgramRoot() + "/logs/service.log");

    // The server's signed resume rolls the commit back.
    SendResume(script, kResume, *parked);
    resumed = UntilResult(script, std::string(kResume));
    UntilReceipt(script, "FAILED_ROLLED_BACK");
    // A later command's whole round trip brings no second result.
    Run(script, test::StopInstanceCommand("cmd-stop-1", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  EXPECT_EQ(applied.State, 3u);
  ASSERT_TRUE(applied.Failure);
  EXPECT_EQ(applied.Failure->Code, "MOD_RECOVERY_REQUIRED");
  // The resume ends the operation rolled back, under the write failure a
  // resumed rollback carries.
  EXPECT_EQ(resumed.State, 5u) << (resumed.Failure ? resumed.Failure->Code : "") << "\n"
                               << readFile(ProgramRoot() + "/logs/service.log");
  ASSERT_TRUE(resumed.Failure);
  EXPECT_EQ(resumed.Failure->Code, "MOD_WRITE_FAILED");
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().state, "FAILED_ROLLED_BACK");
  EXPECT_EQ(encoding::HexEncode(resumed.TerminalStateSHA256), receipts.back().digest);
  EXPECT_EQ(answers.results[std::string(kApply)].size(), 1u);
  EXPECT_EQ(answers.results[std::string(kResume)].size(), 1u);
  for (std::string_view state : {"RECOVERY_REQUIRED", "FAILED_ROLLED_BACK"}) {
    auto inState = [&](const DeliveredReceipt& r) { return r.state == state; };
    EXPECT_EQ(std::count_if(receipts.begin(), receipts.end(), inState), 1) << state << " is reported once";
  }

  // Every file as it was before the apply, and no staging file left: the
  // resumed rollback sweeps what the killed commit staged in the folders
  // of its steps.
  const std::map<std::string, std::string> after = committedTree(TreeDigests(InstallDir()), staging);
  EXPECT_EQ(after, before) << "the install is not the old tree";
  EXPECT_TRUE(staging.empty()) << "a staging file is left in " << staging.front();

  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The first file's write killed with part of its content staged, and the
// second file's killed once all of it was, after the first had replaced
// its target.
INSTANTIATE_TEST_SUITE_P(KillPoints, ModResumeRoad,
                         ::testing::Values(CommitKill{"write:1", "./mods/pkg-1", false},
                                           CommitKill{"rename:2", "./mods/pkg-1/sub", true}),
                         [](const ::testing::TestParamInfo<CommitKill>& info) {
                           std::string name(info.param.point);
                           std::replace(name.begin(), name.end(), ':', '_');
                           return name;
                         });

// Without the road: a service told to kill itself at a point it cannot
// read refuses to start and says why.
TEST(ModCommitKillPoint, AMalformedPointRefusesTheStart) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Process service = spawn(ServiceExecutable(), {},
                          {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                           "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                           "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
                           std::string(kKillAt) + "write:0"},
                          geteuid());
  ASSERT_GT(service.pid, 0);
  const std::string output = readAll(service.out);
  EXPECT_NE(waitExit(service.pid), 0);
  const std::string log = readFile(dir.File("programdata") + "/QuillBrook/logs/service.log");
  EXPECT_NE(log.find("QUILLBROOK_TEST_MOD_COMMIT_KILL_AT"), std::string::npos) << log << output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("run") + "/QuillBrook.Service.v1")) << "the service offered its pipe";
}

}  // namespace
}  // namespace qb::e2e
