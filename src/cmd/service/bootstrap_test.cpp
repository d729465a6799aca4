#include "cmd/service/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "cmd/service/build_settings.h"
#include "desktop/ipc/socket_listener.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"
#include "platform/sid.h"
#include "support/temp_dir.h"

namespace qb::cmd::service {
namespace {

namespace stdfs = std::filesystem;

class NobodyAtConsole final : public desktop::service::ForegroundIdentity {
 public:
  Result<std::string> CurrentSID() override { return std::string(); }
};

// A desktop user at the console (an unprivileged one when the test runs as
// root, which is LocalSystem and never a desktop user).
class DesktopUserAtConsole final : public desktop::service::ForegroundIdentity {
 public:
  Result<std::string> CurrentSID() override {
    return platform::SIDForUID(::geteuid() == 0 ? 65534 : ::geteuid());
  }
};

std::string readAll(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest() {
    deps.DefaultServicePath = [this]() -> Result<std::string> {
      return (root / "data" / "service.db").string();
    };
    deps.foregroundIdentity = [] { return std::make_shared<NobodyAtConsole>(); };
    deps.apiBaseURL = "https://api.staging.quillbrook.net";
    deps.clock = &clock;
    // A data root away from the package's place is made by its first step.
    auto made = desktop::storage::InitDataRoot(root.string(), deps.apiBaseURL);
    EXPECT_TRUE(made && *made);
    // The endpoint checks its socket folder at start: the test's own.
    deps.NewLocalSocketIPC = [this](std::shared_ptr<desktop::ipc::Handler> handler, log::Logger logger,
                                    const Clock& c) -> Result<std::shared_ptr<desktop::service::LocalSocketIPC>> {
      return desktop::service::NewLocalSocketIPC(std::move(handler), std::move(logger),
                                                 {.socketDir = (dir.path() / "run").string(), .clock = &c});
    };
  }
  std::string Log() const { return readAll(root / "logs" / "service.log"); }
  bool DatabaseOpen() const { return stdfs::exists(root / "data" / "service.db-wal"); }

  test::TempDir dir;
  const stdfs::path root = dir.path() / "QuillBrook";
  ManualClock clock;
  bootstrapDeps deps;
};

TEST_F(BootstrapTest, BuildsRunsAndUndoesThenReusesTheData) {
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto [result, err] = buildServiceLifecycleWith(deps);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(result.Lifecycle && result.Cleanup && result.Logger.Enabled(log::Level::Error));
    EXPECT_TRUE(DatabaseOpen());

    chan::Channel<desktop::service::Control> controls;
    std::thread stop([&] { (void)controls.Send({desktop::service::ControlStop}); });
    EXPECT_FALSE(result.Lifecycle->Run(Background(), controls));
    stop.join();
    EXPECT_FALSE(result.Cleanup());
    EXPECT_FALSE(DatabaseOpen());
  }
  EXPECT_TRUE(stdfs::is_directory(root / "secrets"));
  EXPECT_EQ(readAll(root / "api-origin.json"),
            "{\"api_origin\":\"https://api.staging.quillbrook.net\"}\n");
  const std::string log = Log();
  const std::string started =
      "\"msg\":\"QuillBrook service bootstrap started\",\"pid\":" + std::to_string(::getpid());
  EXPECT_NE(log.find(started), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"QuillBrook service bootstrap completed\""), std::string::npos);
  EXPECT_EQ(log.find("bootstrap failed"), std::string::npos);
}

// The assembled service started and stopped again and again, with a user at
// the console so that every component runs its part: the leak checker of
// the sanitizer build finds any component left alive by a reference loop.
TEST_F(BootstrapTest, StartsAndStopsTheAssembledServiceRepeatedly) {
  const std::string socketDir = (dir.path() / "run").string();
  const std::string socketPath = socketDir + "/" + std::string(desktop::ipc::ServiceSocketName);
  deps.foregroundIdentity = [] { return std::make_shared<DesktopUserAtConsole>(); };
  deps.clock = &SystemClockInstance();  // the endpoint's deadlines and the lifecycle's timers run on real time
  deps.NewLocalSocketIPC = [&](std::shared_ptr<desktop::ipc::Handler> handler, log::Logger logger,
                               const Clock& c) -> Result<std::shared_ptr<desktop::service::LocalSocketIPC>> {
    return desktop::service::NewLocalSocketIPC(std::move(handler), std::move(logger),
                                               {.socketDir = socketDir, .clock = &c});
  };
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    auto [result, err] = buildServiceLifecycleWith(deps);
    ASSERT_FALSE(err) << err.Message();
    chan::Channel<desktop::service::Control> controls;
    Error runErr;
    std::thread run([&] { runErr = result.Lifecycle->Run(Background(), controls); });
    // The socket is offered to the user once every role has started.
    for (int i = 0; i < 3000 && !stdfs::exists(socketPath); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stdfs::exists(socketPath));
    ASSERT_TRUE(controls.Send({desktop::service::ControlStop}));
    run.join();
    EXPECT_FALSE(runErr) << runErr.Message();
    EXPECT_FALSE(stdfs::exists(socketPath));
    EXPECT_FALSE(result.Cleanup());
    EXPECT_FALSE(DatabaseOpen());
  }
  EXPECT_EQ(Log().find("bootstrap failed"), std::string::npos);
}

// The test's server digest is pinned only where the bootstrap says its
// build honours test settings; a release build leaves the build's digest,
// whatever the environment holds. The pin lasts for the process, so the
// cases run in a child.
TEST(TestServerPinTest, OnlyABuildWithTestOverridesPinsTheTestServer) {
  ASSERT_TRUE(serviceTestOverrides);
  if (!modmanager::integration::PalworldServerSHA256().empty()) GTEST_SKIP() << "this build pins its server";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        namespace mi = modmanager::integration;
        const std::string digest(64, 'c');
        bool ok = !pinTestPalworldServer(true) && mi::PalworldServerSHA256().empty();  // not set: nothing pinned
        ::setenv("QUILLBROOK_TEST_PALWORLD_SERVER_SHA256", digest.c_str(), 1);
        ok = ok && !pinTestPalworldServer(false) && mi::PalworldServerSHA256().empty();
        ok = ok && !pinTestPalworldServer(true) && mi::PalworldServerSHA256() == digest;
        ::setenv("QUILLBROOK_TEST_PALWORLD_SERVER_SHA256", "not-a-digest", 1);
        ok = ok && Is(pinTestPalworldServer(true), mi::ErrInvalidTestServerPin) && mi::PalworldServerSHA256() == digest;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A build with tests takes the device API of a test from the environment;
// without the origin setting the built-in one stands.
TEST(ServiceAPITest, TheTestSettingsNameTheDeviceAPI) {
  ASSERT_TRUE(serviceTestOverrides);
  test::TempDir dir;
  dir.Write("root.pem", "-----BEGIN CERTIFICATE-----\n");
  ::setenv("QUILLBROOK_TEST_API_ROOT_CA", dir.File("root.pem").c_str(), 1);
  ::setenv("QUILLBROOK_TEST_CONTROL_URL", "wss://127.0.0.1:4443/control/v1/connect", 1);
  ServiceAPI builtIn = buildServiceAPI();
  EXPECT_EQ(builtIn.origin, serviceAPIBaseURL);
  EXPECT_TRUE(builtIn.rootCAPem.empty());
  EXPECT_TRUE(builtIn.controlURL.empty());

  ::setenv("QUILLBROOK_TEST_API_ORIGIN", "https://127.0.0.1:4443", 1);
  ServiceAPI test = buildServiceAPI();
  ::unsetenv("QUILLBROOK_TEST_API_ORIGIN");
  ::unsetenv("QUILLBROOK_TEST_API_ROOT_CA");
  ::unsetenv("QUILLBROOK_TEST_CONTROL_URL");
  EXPECT_EQ(test.origin, "https://127.0.0.1:4443");
  EXPECT_EQ(test.rootCAPem, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(test.controlURL, "wss://127.0.0.1:4443/control/v1/connect");
  EXPECT_FALSE(test.rootCAError);

  // A root file that cannot be read is an error, never the system's roots.
  ::setenv("QUILLBROOK_TEST_API_ORIGIN", "https://127.0.0.1:4443", 1);
  ::setenv("QUILLBROOK_TEST_API_ROOT_CA", dir.File("missing.pem").c_str(), 1);
  ServiceAPI unreadable = buildServiceAPI();
  ::unsetenv("QUILLBROOK_TEST_API_ORIGIN");
  ::unsetenv("QUILLBROOK_TEST_API_ROOT_CA");
  EXPECT_TRUE(Is(unreadable.rootCAError, fs::ErrNotFound)) << unreadable.rootCAError.Message();
  EXPECT_TRUE(unreadable.rootCAPem.empty());
}

TEST_F(BootstrapTest, BindFailureLogsItsPhaseAndClosesNothing) {
  stdfs::create_directories(root);
  std::ofstream(root / "api-origin.json") << "{\"api_origin\":\"https://api.quillbrook.net\"}\n";
  auto [result, err] = buildServiceLifecycleWith(deps);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("本机数据属于另一环境")) << err.Message();
  EXPECT_FALSE(result.Lifecycle);
  EXPECT_FALSE(result.Cleanup);
  ASSERT_TRUE(result.Logger.Enabled(log::Level::Error));
  EXPECT_NE(Log().find("\"level\":\"ERROR\",\"msg\":\"QuillBrook service bootstrap failed\","
                       "\"phase\":\"bind_environment\",\"error\":\"本机数据属于另一环境"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(stdfs::exists(root / "data"));
}

TEST_F(BootstrapTest, SecretStoreFailureClosesTheDatabase) {
  stdfs::create_directories(root);
  std::ofstream(root / "api-origin.json")
      << "{\"api_origin\":\"https://api.staging.quillbrook.net\"}\n";
  std::ofstream(root / "secrets") << "a file where the folder belongs";
  auto [result, err] = buildServiceLifecycleWith(deps);
  ASSERT_TRUE(err);
  EXPECT_FALSE(result.Lifecycle);
  EXPECT_FALSE(result.Cleanup);  // already ran
  EXPECT_FALSE(DatabaseOpen());
  EXPECT_NE(Log().find("\"phase\":\"open_secret_store\""), std::string::npos) << Log();
}

// A second service on the same data root is refused before it writes
// anything there; the first one's stop frees the root again.
TEST_F(BootstrapTest, ASecondStartOnTheSameDataRootIsRefused) {
  auto [first, err] = buildServiceLifecycleWith(deps);
  ASSERT_FALSE(err) << err.Message();
  const std::string logBefore = Log();
  auto [second, refused] = buildServiceLifecycleWith(deps);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Is(refused, desktop::storage::ErrDataRootInUse)) << refused.Message();
  EXPECT_FALSE(second.Logger.Enabled(log::Level::Error));
  EXPECT_EQ(Log(), logBefore);
  EXPECT_FALSE(first.Cleanup());
  auto [third, again] = buildServiceLifecycleWith(deps);
  ASSERT_FALSE(again) << again.Message();
  EXPECT_FALSE(third.Cleanup());
}

TEST_F(BootstrapTest, FailuresBeforeTheLogHaveNoLogger) {
  {
    const Error noMachineData = Error::New("resolve machine data folder: no folder");
    bootstrapDeps d = deps;
    d.DefaultServicePath = [&]() -> Result<std::string> { return Fail(noMachineData); };
    auto [result, err] = buildServiceLifecycleWith(d);
    EXPECT_EQ(err, noMachineData);
    EXPECT_FALSE(result.Logger.Enabled(log::Level::Error));
  }
  {
    // Its binding gone, the binding a start writes after the log is seen.
    stdfs::remove(root / "api-origin.json");
    std::ofstream(root / "logs") << "a file where the folder belongs";
    auto [result, err] = buildServiceLifecycleWith(deps);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("create service log directory: ")) << err.Message();
    EXPECT_FALSE(result.Logger.Enabled(log::Level::Error));
    EXPECT_FALSE(stdfs::exists(root / "api-origin.json"));
  }
  {
    // Without a clock nothing starts: no component falls back to real time
    // while the others keep the one they were handed.
    stdfs::remove(root / "logs");
    bootstrapDeps d = deps;
    d.clock = nullptr;
    auto [result, err] = buildServiceLifecycleWith(d);
    EXPECT_EQ(err.Message(), "service bootstrap clock is required");
    EXPECT_FALSE(result.Logger.Enabled(log::Level::Error) || result.Lifecycle || result.Cleanup);
    EXPECT_FALSE(stdfs::exists(root / "logs"));
  }
}

// A data root put back with a few hundred entries of another account,
// folders among them, in folders taken back whole and in folders of the
// service's own: the start says what it took back in a few lines, each with
// a count and the first names, and the log keeps what it held before.
TEST_F(BootstrapTest, ATakeBackOfHundredsOfEntriesLogsAFewLinesAndKeepsTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
  constexpr uid_t kOther = 60011;
  {
    auto [first, err] = buildServiceLifecycleWith(deps);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(first.Cleanup());
  }
  const std::string before = Log();
  ASSERT_NE(before.find("bootstrap completed"), std::string::npos);
  // The secrets folder with 200 files, taken back whole; 100 folders of
  // diagnostics with a file each in the service's own scratch folder.
  std::vector<stdfs::path> theirs{root / "secrets"};
  for (int i = 0; i < 200; ++i) {
    theirs.push_back(root / "secrets" / (std::to_string(i) + ".bin"));
    std::ofstream(theirs.back()) << "s";
  }
  const stdfs::path diagnostics = root / "temp" / "diagnostics";
  stdfs::create_directories(diagnostics);
  for (int i = 0; i < 100; ++i) {
    theirs.push_back(diagnostics / ("d" + std::to_string(i)));
    stdfs::create_directory(theirs.back());
    theirs.push_back(theirs.back() / "report.json");
    std::ofstream(theirs.back()) << "{}";
  }
  for (const stdfs::path& p : theirs) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0) << p;

  auto [second, err] = buildServiceLifecycleWith(deps);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(second.Cleanup());
  const std::string log = Log();
  ASSERT_TRUE(log.starts_with(before)) << "the earlier log is kept";
  std::vector<std::string> lines;
  std::istringstream after(log.substr(before.size()));
  for (std::string line; std::getline(after, line);) {
    if (line.find("\"code\":\"DATA_ROOT_ENTRY_TAKEN_BACK\"") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << log.substr(before.size());
  EXPECT_NE(lines[0].find("\"path\":\"" + (root / "secrets").string() + "\",\"uid\":60011"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"entries\":201,\"named\":\"" + (root / "secrets").string() + "/0.bin, "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"path\":\"" + diagnostics.string() + "\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"entries\":200,"), std::string::npos) << lines[1];
  for (const stdfs::path& p : theirs) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
}

TEST_F(BootstrapTest, EndpointFailureClosesTheDatabaseAndComesFirst) {
  const Error refused = Error::New("endpoint refused");
  deps.NewLocalSocketIPC = [&](std::shared_ptr<desktop::ipc::Handler>, log::Logger,
                               const Clock&) -> Result<std::shared_ptr<desktop::service::LocalSocketIPC>> {
    return Fail(refused);
  };
  auto [result, err] = buildServiceLifecycleWith(deps);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, refused));
  EXPECT_TRUE(err.Message().starts_with("endpoint refused")) << err.Message();
  EXPECT_FALSE(result.Lifecycle);
  EXPECT_FALSE(result.Cleanup);
  EXPECT_FALSE(DatabaseOpen());
  EXPECT_NE(Log().find("\"phase\":\"create_ipc_endpoint\",\"error\":\"endpoint refused\""),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace qb::cmd::service
