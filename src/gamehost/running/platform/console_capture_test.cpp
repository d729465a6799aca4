// The console capture's parts on real pipes, files and a real console store:
// the terminal text filter, log tailing, the output readers, the host
// metrics sampler, and the console helper's stop channel and decisions.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/running/platform/helper_modes.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "platform/process_fd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::hostplatform {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::string_view kInstance = "0193a2b4-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = console::NewStore(dir_.File("console"), {.clock = &SystemClockInstance()});
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    logs_ = dir_.File("logs");
    stdfs::create_directory(logs_);
  }
  void append(const std::string& name, const std::string& text) {
    std::ofstream(logs_ + "/" + name, std::ios::app | std::ios::binary) << text;
  }
  std::unique_ptr<consoleCapture> prepare(bool managed = false) {
    auto c = consoleCapture::Prepare(store_, kInstance, managed, {logs_}, SystemClockInstance());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  // The run's entries as "SOURCE text", once the capture is gone.
  std::vector<std::string> entries() {
    auto page = store_->Read(Background(), kInstance, "", console::MaxPageBytes);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> out;
    if (page) {
      for (const console::Entry& e : page->Entries) out.push_back(e.Source + " " + e.Text);
    }
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  test::TempDir dir_;
  std::string logs_;
  std::shared_ptr<console::Store> store_;
};

TEST_F(CaptureTest, TailsOnlyWhatLogsGainAfterTheStart) {
  append("server.log", "old line\n");
  append("skip.dat", "not a log\n");
  auto capture = prepare();
  ASSERT_TRUE(capture);
  append("server.log", "new line\n");
  append("Later.TXT", "fresh file\n");
  // A second name of another file, and a link, are never followed.
  std::ofstream(dir_.File("secret")) << "private text\n";
  ASSERT_EQ(::link(dir_.File("secret").c_str(), (logs_ + "/hard.log").c_str()), 0);
  stdfs::create_symlink(dir_.File("secret"), logs_ + "/soft.log");
  capture->pollLogsOnce();
  // Truncated and rewritten: read again from the start.
  { std::ofstream(logs_ + "/server.log", std::ios::trunc) << "again\n"; }
  capture->pollLogsOnce();
  capture.reset();
  auto got = entries();
  EXPECT_TRUE(has(got, "GAME_FILE new line"));
  EXPECT_TRUE(has(got, "GAME_FILE fresh file"));
  EXPECT_TRUE(has(got, "GAME_FILE again"));
  for (const std::string& e : got) {
    EXPECT_EQ(e.find("old line"), std::string::npos) << e;
    EXPECT_EQ(e.find("private"), std::string::npos) << e;
    EXPECT_EQ(e.find("not a log"), std::string::npos) << e;
  }
}

TEST_F(CaptureTest, ALogRootReachedThroughALinkIsIgnored) {
  stdfs::create_directory_symlink(logs_, dir_.File("linked"));
  auto c = consoleCapture::Prepare(store_, kInstance, false, {dir_.File("linked")}, SystemClockInstance());
  ASSERT_TRUE(c);
  append("server.log", "through the link\n");
  (*c)->pollLogsOnce();
  c->reset();
  for (const std::string& e : entries()) EXPECT_EQ(e.find("through the link"), std::string::npos) << e;
}

TEST_F(CaptureTest, ALaggingLogIsReadInBoundedSteps) {
  // Numbered lines of 2000 bytes: one pass takes 256 KiB of the 10 MiB, so
  // line 130 is the last whole one it reads. Lines this long keep a pass
  // below the console queue's 256 entries, so none is dropped however late
  // the store's consumer runs.
  auto capture = prepare();
  ASSERT_TRUE(capture);
  std::string big;
  for (int i = 0; big.size() < 10u << 20; ++i) {
    char line[2001];
    std::snprintf(line, sizeof line, "line %07d %s\n", i, std::string(1986, 'x').c_str());
    big += line;
  }
  append("big.log", big);
  capture->pollLogsOnce();
  capture.reset();
  auto got = entries();
  auto numbered = [&](const char* n) {
    return std::any_of(got.begin(), got.end(),
                       [&](const std::string& e) { return e.starts_with(std::string("GAME_FILE line ") + n); });
  };
  EXPECT_TRUE(numbered("0000130")) << got.back().substr(0, 40);
  EXPECT_FALSE(numbered("0000132"));
}

TEST_F(CaptureTest, ManyLaggingLogsShareOnePassAndTheRestWait) {
  // Seventeen files of 300 KiB, one line of text and then empty lines
  // (which show nothing): sixteen take the 4 MiB of the pass at 256 KiB
  // each, the seventeenth waits for a later pass.
  auto capture = prepare();
  ASSERT_TRUE(capture);
  for (int i = 0; i < 17; ++i) append("f" + std::to_string(i) + ".log", "file\n" + std::string(300 * 1024, '\n'));
  capture->pollLogsOnce();
  capture.reset();
  auto got = entries();
  EXPECT_TRUE(has(got, "SYSTEM 日志文件读取落后，正在分批追赶")) << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "SYSTEM 日志读取积压超过单轮预算，正在分批追赶"));
  std::size_t files = 0;
  for (const std::string& e : got) files += e.starts_with("GAME_FILE ") ? 1 : 0;
  EXPECT_EQ(files, 16u);
}

TEST_F(CaptureTest, OutputIsFilteredOnlyOnStandardOutput) {
  auto capture = prepare(true);
  ASSERT_TRUE(capture);
  ASSERT_NE(capture->population(), nullptr);
  std::string out = "\x1b]0;title\x07\x1b[32mhello\x1b[0m\n";
  std::string err = "oops\x1b[0m\n";
  ASSERT_EQ(::write(capture->stdoutWrite(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ASSERT_EQ(::write(capture->stderrWrite(), err.data(), err.size()), static_cast<ssize_t>(err.size()));
  capture->closeInherited();
  sync::Signal ended;
  ended.Close();
  capture->startReaders(ended, true);
  capture.reset();
  auto got = entries();
  EXPECT_TRUE(has(got, "STDOUT hello")) << ::testing::PrintToString(got);
  // The sanitiser drops the escape byte; the rest shows it was not filtered.
  EXPECT_TRUE(has(got, "STDERR oops[0m")) << ::testing::PrintToString(got);
}

TEST_F(CaptureTest, NoStoreAndNoManagedInputIsNoCapture) {
  auto none = consoleCapture::Prepare(nullptr, kInstance, false, {logs_}, SystemClockInstance());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto counted = consoleCapture::Prepare(nullptr, kInstance, true, {logs_}, SystemClockInstance());
  ASSERT_TRUE(counted && *counted);
  EXPECT_TRUE((*counted)->runID().empty());
  EXPECT_NE((*counted)->population(), nullptr);
}

// --- host metrics ---------------------------------------------------------

class HostMetricsTest : public ::testing::Test {
 protected:
  void write(std::uint64_t busy, std::uint64_t idle, std::uint64_t total_kib = 1000, std::uint64_t free_kib = 250) {
    std::ofstream(dir_.File("stat"), std::ios::trunc)
        << "cpu  " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n";
    std::ofstream(dir_.File("meminfo"), std::ios::trunc)
        << "MemTotal:       " << total_kib << " kB\nMemFree:        1 kB\nMemAvailable:   " << free_kib << " kB\n";
  }
  test::TempDir dir_;
  Time t0 = Time{} + std::chrono::hours(500000);
};

TEST_F(HostMetricsTest, NeedsTwoReadingsHalfASecondToFiveSecondsApart) {
  auto sampler = newHostMetricsSampler(dir_.path().string());
  write(100, 100);
  auto first = sampler->Sample(Background(), t0);
  EXPECT_FALSE(first.CPUPercent);
  ASSERT_TRUE(first.MemoryTotalBytes);
  EXPECT_EQ(*first.MemoryTotalBytes, 1000u * 1024);
  EXPECT_EQ(*first.MemoryUsedBytes, 750u * 1024);
  // 400 ms later: too soon, but the baseline moves.
  write(130, 170);
  EXPECT_FALSE(sampler->Sample(Background(), t0 + 400ms).CPUPercent);
  write(160, 200);
  auto third = sampler->Sample(Background(), t0 + 1000ms);
  ASSERT_TRUE(third.CPUPercent);
  EXPECT_EQ(third.CPUIntervalMS, 600u);
  EXPECT_DOUBLE_EQ(*third.CPUPercent, 50.0);
  EXPECT_FALSE(third.Validate());
  // A gap over 5 s carries nothing.
  write(200, 240);
  EXPECT_FALSE(sampler->Sample(Background(), t0 + 7000ms).CPUPercent);
  // After Close the next reading is a baseline again.
  ASSERT_FALSE(sampler->Close());
  write(300, 340);
  EXPECT_FALSE(sampler->Sample(Background(), t0 + 8000ms).CPUPercent);

  auto [done, cancel] = WithCancel(Background());
  cancel();
  auto cancelled = sampler->Sample(done, t0 + 9000ms);
  EXPECT_FALSE(cancelled.CPUPercent);
  EXPECT_FALSE(cancelled.MemoryTotalBytes);
}

TEST_F(HostMetricsTest, ImpossibleMemoryFiguresAreLeftOut) {
  auto sampler = newHostMetricsSampler(dir_.path().string());
  write(1, 1, 100, 200);  // more available than total
  EXPECT_FALSE(sampler->Sample(Background(), t0).MemoryTotalBytes);
  auto real = NewHostMetricsSampler();
  auto s = real->Sample(Background(), t0);
  ASSERT_TRUE(s.MemoryTotalBytes);
  EXPECT_LE(*s.MemoryUsedBytes, *s.MemoryTotalBytes);
}

// --- console helper and its stop channel ------------------------------------

TEST(ConsoleHelperCommand, OnlyConsoleGamesWithAnAccountGoThroughTheHelper) {
  runtime::InstanceIdentity identity{"i", "qbgh000000000001", "S-1-22-1-1234", false};
  runtime::ProcessSpec spec;
  spec.Executable = "/srv/game/server";
  spec.Arguments = {"-port", "7777"};
  auto argv = consoleHelperCommand(true, "/usr/bin/quillbrook-service", identity, spec);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"/usr/bin/quillbrook-service", "--internal-game-console-v2",
                                             "S-1-22-1-1234", "--stop-response-handle=3", "/srv/game/server",
                                             "-port", "7777"}));
  runtime::ProcessSpec managed = spec;
  managed.ManagedStdin = true;
  runtime::ProcessSpec tool = spec;
  tool.IsolatedToolTree = true;
  runtime::InstanceIdentity anonymous = identity;
  anonymous.OpaqueID.clear();
  EXPECT_FALSE(consoleHelperCommand(false, "/usr/bin/quillbrook-service", identity, spec));
  EXPECT_FALSE(consoleHelperCommand(true, "quillbrook-service", identity, spec));
  EXPECT_FALSE(consoleHelperCommand(true, "", identity, spec));
  EXPECT_FALSE(consoleHelperCommand(true, "/usr/bin/quillbrook-service", identity, managed));
  EXPECT_FALSE(consoleHelperCommand(true, "/usr/bin/quillbrook-service", identity, tool));
  EXPECT_FALSE(consoleHelperCommand(true, "/usr/bin/quillbrook-service", anonymous, spec));
}

TEST(RunLocalConsoleHelper, RefusesBadArgumentsAndAPrivilegedRun) {
  for (size_t n : {0u, 2u, 260u}) {
    std::vector<std::string> args(n, "/a");
    ConsoleHelperOutcome out = RunLocalConsoleHelper(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err.Message(), "invalid local console helper arguments") << n;
  }
  std::vector<std::string> relative{"S-1-22-1-1000", "--stop-response-handle=3", "game"};
  EXPECT_EQ(RunLocalConsoleHelper(relative).err.Message(), "invalid local console helper arguments");
  // This test runs as root: no identity passes.
  for (size_t n : {3u, 259u}) {
    std::vector<std::string> args(n, "/a");
    args[0] = "S-1-5-18";
    ConsoleHelperOutcome out = RunLocalConsoleHelper(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err.Message(), "console helper requires the assigned nonprivileged instance identity") << n;
  }
}

TEST(ParseConsoleStopReceiver, NeedsTheHandleOfAnInheritedPipe) {
  for (std::string bad : {"--stop-response-handle=", "--stop-response-handle=0",
                          "--stop-response-handle=18446744073709551615", "--stop-response-handle=3x",
                          "--stop-response-handle=-3"}) {
    auto r = parseConsoleStopReceiver(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid console stop response handle") << bad;
  }
  auto missing = parseConsoleStopReceiver("--stop-handle=3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing console stop response handle");
  // Standard input of a test is no pipe here, and a file is none either.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto file = parseConsoleStopReceiver("--stop-response-handle=" + std::to_string(fd));
  ::close(fd);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "console stop requires inherited pipes");
}

std::string operationOf(const Error& err) {
  const auto* f = As<runtime::Failure>(err);
  return f ? std::string(f->Code) + " " + f->Operation : err.Message();
}

// The helper's end played by the test: what the request pipe carries and
// what the helper answers.
struct fakeHelper {
  explicit fakeHelper(consoleStopChannel::ends e) : ends(std::move(e)) {}
  ~fakeHelper() {
    ::close(ends.helperStdin);
    ::close(ends.responseWrite);
  }
  std::string request() {
    char buf[8];
    ssize_t n = ::read(ends.helperStdin, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  void answer(std::uint32_t outcome, std::uint32_t error, std::size_t bytes = 8) {
    unsigned char b[8];
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<unsigned char>(outcome >> (8 * i));
      b[4 + i] = static_cast<unsigned char>(error >> (8 * i));
    }
    ASSERT_EQ(::write(ends.responseWrite, b, bytes), static_cast<ssize_t>(bytes));
  }
  consoleStopChannel::ends ends;
};

TEST(ConsoleStopChannel, ReportsEachOutcomeOnce) {
  struct Case {
    std::uint32_t outcome, error;
    std::string want;  // empty: delivered
  } cases[] = {
      {1, 0, ""},
      {2, 5, "STOP_CHANNEL_LOST console_stop_forward"},
      {3, 0, "STOP_CHANNEL_LOST console_stop_fallback_unavailable"},
      {4, 0, "STOP_CHANNEL_LOST console_stop_request_invalid"},
      {1, 9, "STOP_CHANNEL_LOST console_stop_response_invalid"},
      {7, 0, "STOP_CHANNEL_LOST console_stop_response_invalid"},
  };
  for (const Case& c : cases) {
    auto opened = consoleStopChannel::Open();
    ASSERT_TRUE(opened);
    fakeHelper helper(std::move(*opened));
    consoleStopChannel& channel = *helper.ends.channel;
    EXPECT_FALSE(channel.delivered());
    helper.answer(c.outcome, c.error);
    sync::Signal running;
    Error err = channel.signal(Background(), running);
    EXPECT_EQ(helper.request(), "\x03");
    EXPECT_EQ(err ? operationOf(err) : "", c.want) << c.outcome;
    EXPECT_EQ(channel.delivered(), c.want.empty());
    // A second signal answers from the stored outcome without writing.
    Error again = channel.signal(Background(), running);
    EXPECT_EQ(again ? operationOf(again) : "", c.want);
    ASSERT_EQ(::fcntl(helper.ends.helperStdin, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(helper.request(), "");
    EXPECT_FALSE(channel.close());
    EXPECT_EQ(channel.delivered(), c.want.empty());
  }
}

TEST(ConsoleStopChannel, AShortAnswerWaitsAndAnExitWithoutOneIsLost) {
  auto opened = consoleStopChannel::Open();
  ASSERT_TRUE(opened);
  fakeHelper helper(std::move(*opened));
  consoleStopChannel& channel = *helper.ends.channel;
  helper.answer(1, 0, 4);
  sync::Signal running;
  auto [bounded, cancel] = WithTimeout(Background(), 200ms);
  Error waited = channel.signal(bounded, running);
  cancel();
  EXPECT_TRUE(Is(waited, ErrDeadlineExceeded)) << waited.Message();
  EXPECT_FALSE(channel.delivered());
  sync::Signal exited;
  exited.Close();
  EXPECT_EQ(operationOf(channel.signal(Background(), exited)), "STOP_CHANNEL_LOST console_stop_helper_exited");
  EXPECT_FALSE(channel.close());
  EXPECT_EQ(operationOf(channel.signal(Background(), exited)), "STOP_CHANNEL_LOST console_stop_channel_closed");
}

// A stop request to a helper whose request pipe has no reader left fails
// with the broken pipe. Whether the stop is then refused is the held
// descriptor's answer, not the exit waiter's: here no waiter has seen the
// exit (done stays open) and the helper is a zombie nobody reaped, as it is
// on a loaded machine between its end and its waiter's turn. A helper that
// closed its end and lives is still running.
TEST(ConsoleStopChannel, ARequestThatFindsNoReaderLeavesTheAnswerToTheHeldProcess) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  for (const bool exits : {true, false}) {
    SCOPED_TRACE(exits ? "the helper has exited" : "the helper lives without its request pipe");
    auto opened = consoleStopChannel::Open();
    ASSERT_TRUE(opened);
    fakeHelper helper(std::move(*opened));
    int closed[2], hold[2];
    ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (exits) ::_exit(0);
      ::close(helper.ends.helperStdin);
      ::close(closed[0]);
      ::close(closed[1]);  // tells the test the request pipe is closed here
      ::close(hold[1]);
      char byte;
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(closed[1]);
    ::close(hold[0]);
    auto process = qb::platform::ProcessFD::Open(pid);
    ASSERT_TRUE(process) << process.error().Message();
    ::close(helper.ends.helperStdin);
    helper.ends.helperStdin = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char byte;
    EXPECT_EQ(::read(closed[0], &byte, 1), 0);
    if (exits) EXPECT_FALSE(process->WaitExited(Background()));

    sync::Signal done;  // no waiter has seen the exit
    Error err = helper.ends.channel->signal(Background(), done);
    EXPECT_EQ(err ? operationOf(err) : "", "STOP_CHANNEL_LOST console_stop_request");
    const auto* broken = As<fs::PathError>(err);
    ASSERT_NE(broken, nullptr) << err.Message();
    EXPECT_EQ(broken->code, EPIPE) << err.Message();
    EXPECT_FALSE(helper.ends.channel->delivered());
    EXPECT_EQ(heldProcessRunning(done, *process), !exits);
    done.Close();
    EXPECT_FALSE(heldProcessRunning(done, *process));

    ::close(hold[1]);
    ::close(closed[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(heldProcessRunning(sync::Signal(), *process)) << "a reaped process has exited too";
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
