// Tool runs on the real system: a tool account of the test's own, a fresh
// resource group per run, real pipes and a real pseudo-terminal.
#include "base/sync/mutex.h"
#include "platform/tool_process.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "platform/held_program.h"
#include "platform/resource_group.h"
#include "platform/sid.h"
#include "platform/steam_tool_helper.h"
#include "platform/terminal_text.h"
#include "support/run_mark.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;

class stringStream final : public ToolStream {
 public:
  explicit stringStream(std::string data, std::size_t chunk = 3) : data_(std::move(data)), chunk_(chunk) {}
  long Read(char* buffer, std::size_t size) override {
    if (pos_ >= data_.size()) return 0;
    std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

struct lineSink {
  sync::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  std::function<void(std::string_view)> callback() {
    return [this](std::string_view l) {
      sync::MutexLock lock(mu);
      lines.emplace_back(l);
    };
  }
  bool has(std::string_view l) {
    sync::MutexLock lock(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
  std::vector<std::string> all() {
    sync::MutexLock lock(mu);
    return lines;
  }
};

struct countingObserver final : ToolOutputObserver {
  struct Seen {
    std::string mode, reason;
    std::uint64_t bytes = 0;
  };
  void SetMode(std::string_view m, std::string_view r) override {
    sync::MutexLock lock(mu);
    seen_.mode = m;
    seen_.reason = r;
  }
  void RecordRead(std::uint64_t count, bool) override {
    sync::MutexLock lock(mu);
    seen_.bytes += count;
  }
  Seen seen() {
    sync::MutexLock lock(mu);
    return seen_;
  }

 private:
  sync::Mutex mu;
  Seen seen_ GUARDED_BY(mu);
};

TEST(ToolLines, SplitOnEitherLineEndDroppingEmptyAndCappingLength) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  std::string longLine(70000, 'x');
  const Case cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "c"}},
      {"\r\n\r\n", {}},
      {longLine + "\nnext", {std::string(65536, 'x'), "next"}},
  };
  for (const Case& c : cases) {
    stringStream stream(c.input, 5);
    std::vector<std::string> got;
    StreamToolLines(stream, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.want);
  }
  stringStream ignored("a\nb");
  StreamToolLines(ignored, nullptr);  // consumes without a callback
}

TEST(ToolLines, TerminalSequencesRemovedAcrossReads) {
  // Colour, a window title (OSC ended by BEL and by ST), a character set
  // designation and cursor movement, split over reads of three bytes.
  std::string raw = "\x1b[1;32mUpdate\x1b[0m state\r\n\x1b]0;title\x07" "ok\x1b]2;t\x1b\\ \x1b(Bline\x1b[2K\n";
  stringStream stream(raw, 3);
  countingObserver observer;
  std::vector<std::string> got;
  StreamObservedToolOutput(stream, &observer, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"Update state", "ok line"}));
  EXPECT_EQ(observer.seen().bytes, raw.size());

  // With cursor lines, leaving a row that holds text is a boundary.
  TerminalTextFilter rows(true);
  std::string out;
  rows.Feed("one\x1b[2;1Htwo\x1b[2;5Hsame\x1b[A", out);
  EXPECT_EQ(out, "one\x1etwosame\x1e");
}

class ToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkToolGroupsOf(test::RunMark());
    test::OpenToTools(dir.path());
    spec.WorkingDirectory = dir.path().string();
    spec.Environment = {"PATH=/usr/bin:/bin", "QB_MARK=tool"};
    auto held = fs::Dir::Open(dir.path().string());
    ASSERT_TRUE(held) << held.error().Message();
    work = std::move(*held);
    spec.WorkingFolder = &work;
  }
  // Writes the script and holds it as the program of the run, proven by
  // the identity it was written with.
  std::string script(std::string_view name, std::string_view body,
                     ScriptPath script_path = ScriptPath::Descriptor) {
    auto path = dir.Write(name, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    auto held = HeldProgram::Open(Background(), work, fs::RelPath::MustParse(name),
                                  {.identity = fs::FileID{st.st_dev, st.st_ino}}, script_path);
    EXPECT_TRUE(held) << held.error().Message();
    if (held) program = std::move(*held);
    spec.Program = &program;
    return path.string();
  }
  ToolStreamConsumer into(lineSink& sink) {
    return [&sink](ToolStream& s) { StreamToolLines(s, sink.callback()); };
  }

  test::TempDir dir;
  test::ToolAccount tool;
  fs::Dir work;
  HeldProgram program;
  ToolProcessSpec spec;
};

TEST_F(ToolRun, RunsAsTheToolAccountInAFreshGroupThatIsRemoved) {
  spec.Executable = script("tool.sh",
                           "id -u; echo \"env=$QB_MARK\"; pwd; grep -c quillbrook/tool- /proc/self/cgroup;"
                           " test -t 0 || echo no-terminal; echo oops >&2; exit 7");
  lineSink out, err;
  auto code = RunToolProcess(Background(), tool.account(), spec, into(out), into(err));
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 7);
  EXPECT_TRUE(out.has(std::to_string(tool.account().UID)));
  EXPECT_TRUE(out.has("env=tool"));
  EXPECT_TRUE(out.has(dir.path().string()));
  EXPECT_FALSE(out.has("0")) << "the tool ran outside its group";
  EXPECT_TRUE(out.has("no-terminal"));
  EXPECT_EQ(err.all(), std::vector<std::string>{"oops"});
  auto left = ResourceGroup::List(ToolGroupPrefix() + std::to_string(::getpid()) + "-");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(ToolRun, WaitsForTheWholeTreeAndKillsItWhenTheContextEnds) {
  // The tool exits at once but leaves a child holding its output: the run
  // lasts until the group is empty, and ending the context kills the child.
  std::filesystem::create_directory(dir.File("out"));
  std::filesystem::permissions(dir.File("out"), std::filesystem::perms(0777));
  std::string marker = dir.File("out/child.pid");
  spec.Executable = script("tree.sh", "sleep 300 & echo $! > " + marker + "; echo started; exit 0");
  auto [ctx, cancel] = WithCancel(Background());
  lineSink out;
  ToolStreamConsumer watch = [&](ToolStream& s) {
    StreamToolLines(s, [&](std::string_view l) {
      out.callback()(l);
      if (l == "started") cancel();
    });
  };
  auto code = RunToolProcess(ctx, tool.account(), spec, watch, nullptr);
  ASSERT_FALSE(code);
  EXPECT_TRUE(Is(code.error(), ErrCanceled)) << code.error().Message();
  std::ifstream in(marker);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie its new parent has not reaped yet.
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pidText, comm, state;
  stat >> pidText >> comm >> state;
  EXPECT_TRUE(!stat || state == "Z") << "the tool's child outlived its run: " << state;
}

TEST_F(ToolRun, SignalledToolAndRefusals) {
  spec.Executable = script("die.sh", "kill -9 $$");
  auto code = RunToolProcess(Background(), tool.account(), spec, nullptr, nullptr);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 128 + 9);

  SystemAccount root;
  auto refused = RunToolProcess(Background(), root, spec, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "low privilege tool identity is unavailable");

  ToolProcessSpec relative = spec;
  relative.WorkingDirectory = "work";
  refused = RunToolProcess(Background(), tool.account(), relative, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tool process spec paths must be absolute");

  // Nothing runs by its name: a run without its held program or folder is
  // refused before any process is made.
  for (bool without_program : {true, false}) {
    ToolProcessSpec unheld = spec;
    if (without_program) {
      unheld.Program = nullptr;
    } else {
      unheld.WorkingFolder = nullptr;
    }
    refused = RunToolProcess(Background(), tool.account(), unheld, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "tool process needs its program and working directory held");
  }
}

// What runs is the file held, whatever stands at its name and in the
// folder's place by the time the tool starts: a script renamed over the
// program and a folder exchanged with the working directory reach nothing.
TEST_F(ToolRun, RunsTheHeldProgramInTheHeldFolderWhateverTheNamesLeadTo) {
  std::filesystem::create_directory(dir.File("out"));
  std::filesystem::permissions(dir.File("out"), std::filesystem::perms(0777));
  const std::string out_file = dir.File("out/who");
  spec.Executable = script("tool.sh", "echo placed > " + out_file + "; pwd -P >> " + out_file);
  const std::string planted = dir.File("planted.sh");
  std::ofstream(planted) << "#!/bin/sh\necho planted > " << out_file << "\n";
  std::filesystem::permissions(planted, std::filesystem::perms(0755));
  std::filesystem::rename(planted, spec.Executable);
  // The working directory held is the temporary folder; its name now
  // leads to another folder.
  const std::string other = dir.File("other");
  std::filesystem::create_directory(other);
  spec.WorkingDirectory = other;
  auto code = RunToolProcess(Background(), tool.account(), spec, nullptr, nullptr);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0);
  std::ifstream in(out_file);
  std::string first, where;
  std::getline(in, first);
  std::getline(in, where);
  EXPECT_EQ(first, "placed");
  EXPECT_EQ(where, std::filesystem::canonical(dir.path()).string());
}

TEST(ToolGroups, ThoseOfAServiceThatDiedAreSwept) {
  // This program's groups carry a mark no other program shares: another
  // service's groups (another run's, beside this one) are not this sweep's,
  // dead owner or not, and their sweeps leave this program's alone.
  MarkToolGroupsOf(test::RunMark());
  // A service process that ended (its PID no longer exists) left a tool
  // running in its group.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string prefix = ToolGroupPrefix();
  ASSERT_EQ(prefix, "tool-" + encoding::HexEncode(crypto::Sha256Sum(test::RunMark())).substr(0, 8) + "-");
  std::string orphan_name = prefix + std::to_string(gone) + "-0-0000abcd";
  pid_t tool = ::fork();
  if (tool == 0) {
    ::pause();
    ::_exit(0);
  }
  auto orphan = ResourceGroup::Open(orphan_name, true);
  ASSERT_TRUE(orphan) << orphan.error().Message();
  ASSERT_FALSE(orphan->AddProcess(tool));
  std::string mine_name = prefix + std::to_string(::getpid()) + "-999-0000abcd";
  auto mine = ResourceGroup::Open(mine_name, true);
  ASSERT_TRUE(mine);
  // Another service's group whose owner died too: the same PID under
  // another mark.
  MarkToolGroupsOf(test::RunMark() + "-other");
  const std::string other_name = ToolGroupPrefix() + std::to_string(gone) + "-0-0000abcd";
  MarkToolGroupsOf(test::RunMark());
  auto other = ResourceGroup::Open(other_name, true);
  ASSERT_TRUE(other);

  ASSERT_FALSE(SweepOrphanToolGroups(Background()));
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(ResourceGroup::Open(orphan_name, false)->Exists());
  EXPECT_TRUE(mine->Exists()) << "a live service's group was swept";
  EXPECT_TRUE(other->Exists()) << "another service's group was swept";
  EXPECT_FALSE(mine->Remove());
  EXPECT_FALSE(other->Remove());
}

TEST(SteamToolHelperRecord, DecodingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: decoded
  };
  std::string ok = R"({"version":1,"status":"COMPLETED","started":true,"exit_code":7})";
  std::string padded = ok + std::string(4096 - ok.size(), ' ');
  const Case cases[] = {
      {ok + "\n", ""},
      {padded, ""},
      {padded + " ", "unreadable or oversized SteamCMD helper result"},
      {R"({"version":1,"status":"COMPLETED","started":true,"exit_code":7,"x":1})", "invalid SteamCMD helper result"},
      {R"({"version":1,"status":"COMPLETED","started":true})", "incomplete SteamCMD helper result"},
      {ok + "{}", "invalid SteamCMD helper result trailer"},
      {R"({"version":2,"status":"COMPLETED","started":true,"exit_code":7})", "invalid SteamCMD helper result trailer"},
      {R"({"version":1,"status":"FAILED","started":false,"exit_code":2})", "inconsistent SteamCMD helper result"},
      {R"({"version":1,"status":"PRESTART_UNAVAILABLE","started":true,"exit_code":1})",
       "inconsistent SteamCMD helper result"},
      {R"({"version":1,"status":"COMPLETED","started":false,"exit_code":0})", "inconsistent SteamCMD helper result"},
      {R"({"version":1,"status":"DONE","started":true,"exit_code":0})", "inconsistent SteamCMD helper result"},
      {R"({"version":"1","status":"COMPLETED","started":true,"exit_code":0})", "invalid SteamCMD helper result"},
  };
  for (const Case& c : cases) {
    stringStream stream(c.text, 1000);
    auto r = DecodeSteamToolHelperResult(stream);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, (SteamToolHelperResult{1, "COMPLETED", true, 7}));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(EncodeSteamToolHelperResult({}), R"({"version":1,"status":"FAILED","started":false,"exit_code":1})"
                                              "\n");
}

class SteamToolRun : public ToolRun {};

TEST_F(SteamToolRun, ThroughTheHelperOnATerminalReapingOrphans) {
  // Coloured progress redrawn with CR, and a grandchild that prints after
  // SteamCMD itself exited: the helper waits for it as its reaper.
  spec.Executable = script("steamcmd.sh",
                           "test -t 1 && echo on-terminal; printf '\\033[32m Update state (0x61) downloading,"
                           " progress: 1.00 (1 / 100)\\033[0m\\r'; trap '' HUP; (sleep 0.2; echo orphan-done) & exit 3");
  lineSink out;
  countingObserver observer;
  auto code = RunSteamTool(Background(), tool.account(), tool.SID(), spec, test::SteamToolHelperHostPath(),
                           out.callback(), &observer);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 3);
  EXPECT_TRUE(out.has("on-terminal"));
  EXPECT_TRUE(out.has(" Update state (0x61) downloading, progress: 1.00 (1 / 100)"));
  EXPECT_TRUE(out.has("orphan-done"));
  const countingObserver::Seen seen = observer.seen();
  EXPECT_EQ(seen.mode, "CONPTY");
  EXPECT_EQ(seen.reason, "");
  EXPECT_GT(seen.bytes, 0u);
}

TEST_F(SteamToolRun, PlainPipesWithoutHelperOrForAnIsolatedTree) {
  spec.Executable = script("steamcmd.sh", "test -t 1 || echo on-pipe; exit 0");
  for (bool isolated : {false, true}) {
    spec.IsolatedToolTree = isolated;
    lineSink out;
    countingObserver observer;
    auto code = RunSteamTool(Background(), tool.account(), tool.SID(), spec,
                             isolated ? test::SteamToolHelperHostPath() : "", out.callback(), &observer);
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_TRUE(out.has("on-pipe"));
    EXPECT_EQ(observer.seen().mode, "PIPE");
    EXPECT_EQ(observer.seen().reason, "HELPER_NOT_CONFIGURED");
  }
}

TEST_F(SteamToolRun, HelperRefusesAnotherIdentity) {
  spec.Executable = script("steamcmd.sh", "echo must-not-run");
  lineSink out;
  auto code = RunSteamTool(Background(), tool.account(), "S-1-22-1-1", spec, test::SteamToolHelperHostPath(),
                           out.callback(), nullptr);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Message(), "SteamCMD console helper failed");
  EXPECT_FALSE(out.has("must-not-run"));

  code = RunSteamTool(Background(), tool.account(), tool.SID(), spec, "helper", nullptr, nullptr);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Message(), "invalid SteamCMD helper configuration");

  // A helper another account could have put or changed is never started:
  // a copy in a folder every account may write in.
  ASSERT_EQ(::mkdir(dir.File("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.File("open").c_str(), 0777), 0);
  const std::string copy = dir.File("open/helper-copy");
  std::filesystem::copy_file(test::SteamToolHelperHostPath(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  code = RunSteamTool(Background(), tool.account(), tool.SID(), spec, copy, out.callback(), nullptr);
  ASSERT_FALSE(code);
  EXPECT_TRUE(Is(code.error(), ErrProgramWritable)) << code.error().Message();
  EXPECT_FALSE(out.has("must-not-run"));
}

// The helper runs the SteamCMD it is handed, not what its name leads to:
// a script renamed over steamcmd.sh after the service held it never runs.
TEST_F(SteamToolRun, TheHelperRunsTheHandedProgram) {
  spec.Executable = script("steamcmd.sh", "echo placed; exit 0");
  const std::string planted = dir.File("planted.sh");
  std::ofstream(planted) << "#!/bin/sh\necho planted\n";
  std::filesystem::permissions(planted, std::filesystem::perms(0755));
  std::filesystem::rename(planted, spec.Executable);
  lineSink out;
  auto code = RunSteamTool(Background(), tool.account(), tool.SID(), spec, test::SteamToolHelperHostPath(),
                           out.callback(), nullptr);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(out.has("placed"));
  EXPECT_FALSE(out.has("planted"));
}

// The folders a run names to SteamCMD reach it as the descriptors the
// caller held, at their fixed numbers, through the helper and on plain
// pipes alike, whatever their paths lead to by then: the home folder at 5,
// the install folder at 6 when there is one, and nothing else of the
// service's below 10.
TEST_F(SteamToolRun, TheHandedFoldersAreTheHeldOnesAtTheirNumbers) {
  std::filesystem::create_directories(dir.File("game"));
  test::OpenToTools(dir.path() / "game");
  auto game = fs::Dir::Open(dir.File("game"));
  ASSERT_TRUE(game) << game.error().Message();
  spec.Executable = script("steamcmd.sh",
                           "for n in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && "
                           "echo \"open $n $(readlink /proc/self/fd/$n)\"; done; exit 0");
  struct Case {
    const char* what;
    std::string helper;
    bool install;
  } cases[] = {{"through the helper", test::SteamToolHelperHostPath(), true},
               {"through the helper, nothing installed", test::SteamToolHelperHostPath(), false},
               {"on plain pipes", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spec.HandedFolders = {{&work, kHandedToolHomeFd}};
    if (c.install) spec.HandedFolders.push_back({&*game, kHandedToolInstallFd});
    lineSink out;
    auto code = RunSteamTool(Background(), tool.account(), tool.SID(), spec, c.helper, out.callback(), nullptr);
    ASSERT_TRUE(code) << code.error().Message();
    std::vector<std::string> want = {"open 5 " + dir.path().string()};
    if (c.install) want.push_back("open 6 " + dir.File("game"));
    EXPECT_EQ(out.all(), want);
  }
  // A folder at a number of no role, or not held, starts nothing.
  for (std::vector<HandedToolFolder> bad :
       {std::vector<HandedToolFolder>{{&work, 7}}, {{nullptr, kHandedToolHomeFd}},
        {{&work, kHandedToolHomeFd}, {&*game, kHandedToolHomeFd}}}) {
    spec.HandedFolders = bad;
    lineSink out;
    EXPECT_FALSE(RunSteamTool(Background(), tool.account(), tool.SID(), spec, "", out.callback(), nullptr));
    EXPECT_TRUE(out.all().empty());
  }
}

// SteamCMD's script finds its folder from $0 ("${0%/*}"): held with its
// folder, the helper runs it by its name there, and $0 leads to the folder
// the service filled.
TEST_F(SteamToolRun, AHeldFolderScriptFindsItsFolderFromItsName) {
  spec.Executable = script("steamcmd.sh", "cd \"${0%/*}\" && pwd -P", ScriptPath::HeldFolder);
  ASSERT_GE(program.folderFd(), 0);
  lineSink out;
  auto code = RunSteamTool(Background(), tool.account(), tool.SID(), spec, test::SteamToolHelperHostPath(),
                           out.callback(), nullptr);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(out.has(std::filesystem::canonical(dir.path()).string()));
}

TEST_F(SteamToolRun, WithoutPseudoTerminalsTheToolRunsOnPipes) {
  // In a mount namespace of its own, /dev/ptmx is the null device: the
  // helper cannot make a terminal and says so before starting SteamCMD. The
  // run happens in a fresh copy of this program (a forked copy of a process
  // with threads may not make threads of its own).
  std::filesystem::create_directory(dir.File("out"));
  std::filesystem::permissions(dir.File("out"), std::filesystem::perms(0777));
  spec.Executable = script("steamcmd.sh", "echo ran >> " + dir.File("out/runs") + "; echo plain; exit 5");
  std::string inner = "QB_TOOL_TEST_INNER=" + tool.account().Name + ":" + dir.path().string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(90);
    }
    char filter[] = "--gtest_filter=SteamToolRunInner.InnerRunWithoutPseudoTerminals";
    char* argv[] = {const_cast<char*>("qb_platform_test"), filter, nullptr};
    ::setenv("QB_TOOL_TEST_INNER", inner.substr(inner.find('=') + 1).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without pseudo-terminals failed";
  std::ifstream runs(dir.File("out/runs"));
  std::string all((std::istreambuf_iterator<char>(runs)), {});
  EXPECT_EQ(all, "ran\n") << "SteamCMD ran more than once";
}

TEST(SteamToolRunInner, InnerRunWithoutPseudoTerminals) {
  const char* inner = std::getenv("QB_TOOL_TEST_INNER");
  if (inner == nullptr) GTEST_SKIP() << "run by WithoutPseudoTerminalsTheToolRunsOnPipes";
  std::string text = inner;
  auto account = LookupSystemAccount(text.substr(0, text.find(':')));
  ASSERT_TRUE(account);
  std::string dir = text.substr(text.find(':') + 1);
  auto work = fs::Dir::Open(dir);
  ASSERT_TRUE(work) << work.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/steamcmd.sh").c_str(), &st), 0);
  auto program = HeldProgram::Open(Background(), *work, fs::RelPath::MustParse("steamcmd.sh"),
                                   {.identity = fs::FileID{st.st_dev, st.st_ino}});
  ASSERT_TRUE(program) << program.error().Message();
  ToolProcessSpec spec{.Executable = dir + "/steamcmd.sh",
                       .WorkingDirectory = dir,
                       .Environment = {"PATH=/usr/bin"},
                       .Program = &*program,
                       .WorkingFolder = &*work};
  lineSink out;
  countingObserver observer;
  auto code = RunSteamTool(Background(), *account, SIDForUID(account->UID), spec, test::SteamToolHelperHostPath(),
                           out.callback(), &observer);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 5);
  EXPECT_TRUE(out.has("plain"));
  EXPECT_EQ(observer.seen().mode, "PIPE");
  EXPECT_EQ(observer.seen().reason, "CONPTY_UNAVAILABLE");
}

}  // namespace
}  // namespace qb::platform
