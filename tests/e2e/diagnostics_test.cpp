// A diagnostic part built by the real executable for the foreground user:
// the job runs, reports its end with the part's path, digest and size, and
// the archive opens with the system's unzip and holds no secret of the logs
// it packed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wire/fields.h"
#include "base/wire/wire.h"
#include "e2e/service_process.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace ipc = desktop::ipc;

// Kills the process at the end of its scope: a failed assertion leaves no
// service behind.
struct killOnExit {
  Process& p;
  ~killOnExit() {
    if (p.pid > 0) {
      ::kill(p.pid, SIGKILL);
      (void)waitExit(p.pid);
    }
  }
};

// A service log of an earlier run, as the components write their records.
const std::vector<std::string> kSecrets = {"grant-7a1c9e", "tok-31415926", "abc.def.ghi", "hunter2-pass"};
const std::string kEarlierLog =
    R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"enrolment","enrollment_grant":"grant-7a1c9e"})" "\n"
    R"({"time":"2026-01-01T00:00:01Z","level":"INFO","msg":"session","session_token":"tok-31415926"})" "\n"
    R"({"time":"2026-01-01T00:00:02Z","level":"ERROR","msg":"call failed","error":"Authorization: Bearer abc.def.ghi"})" "\n"
    R"({"time":"2026-01-01T00:00:03Z","level":"WARN","msg":"login password=hunter2-pass refused"})" "\n";

TEST(ServiceDiagnostics, BuildsAPartThatUnzipOpensWithoutSecrets) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
  const std::string logs = dir.File("programdata/QuillBrook/logs");
  std::filesystem::create_directories(logs);
  std::ofstream(logs + "/earlier.log") << kEarlierLog;
  const std::string pipe = dir.File("run") + "/QuillBrook.Service.v1";
  Process service = spawn(ServiceExecutable(), {},
                          {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                           "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                           "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                          geteuid());
  ASSERT_GT(service.pid, 0);
  // A failed assertion leaves no service behind.
  const killOnExit guard{service};
  ASSERT_TRUE(waitForPipe(pipe)) << "the service offered no pipe";
  // The data root and the folders down to the parts, as getfacl sees them
  // before any part is handed out.
  const std::string dataRoot = dir.File("programdata/QuillBrook");
  const std::vector<std::string> privateFolders = {dataRoot, dataRoot + "/temp", dataRoot + "/temp/diagnostics"};
  auto facl = [](const std::string& path) {
    auto [status, out] = test::RunCommand("getfacl -cp '" + path + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  std::vector<std::string> aclBefore;
  for (const auto& f : privateFolders) aclBefore.push_back(facl(f));

  std::string partPath;
  {
    auto client = connectAsDesktopUser(pipe);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE((*client)->Hello());

    encoding::Bytes request;
    wire::AppendStringField(request, 1, "0b5b3f0e-8f2a-4d51-9c1e-5a0d7c6e2b11");
    for (std::string_view s : {"HEALTH", "NETWORK", "COMPONENTS", "JOBS", "LOGS"}) wire::AppendStringField(request, 2, s);
    wire::AppendVarintField(request, 3, 1);
    wire::AppendVarintField(request, 4, 52'428'800);
    ipc::Envelope build;
    build.Operation = ipc::OperationBuildServiceDiagnosticPart;
    build.Payload = request;
    auto accepted = (*client)->Call(build);
    ASSERT_TRUE(accepted) << accepted.error().Message();
    ASSERT_EQ(accepted->Status, ipc::StatusAccepted) << (accepted->Error ? accepted->Error->Code : "");
    const std::string job = decodeFields(accepted->Payload).texts[1];
    ASSERT_EQ(job.size(), 36u);

    // The start event, then the end with the part.
    std::optional<wireFields> end;
    while (!end) {
      auto event = (*client)->NextEvent();
      ASSERT_TRUE(event) << event.error().Message();
      wireFields decoded = decodeFields(event->Payload);
      if (decoded.texts[2] == job && decoded.numbers[1] == 8) end = decoded;
    }
    ASSERT_EQ(end->texts[3], "SUCCEEDED") << end->texts[5];
    partPath = end->texts[6];
    const std::string sha = end->texts[7];
    ASSERT_FALSE(partPath.empty());
    EXPECT_EQ(end->numbers[8], std::filesystem::file_size(partPath));

    // Read as the desktop user it was built for.
    const std::string asDesktop = asUser(desktopUID());
    auto [shaStatus, shaOut] = test::RunCommand(asDesktop + "sha256sum '" + partPath + "'");
    ASSERT_EQ(shaStatus, 0) << shaOut;
    EXPECT_EQ(shaOut.substr(0, 64), sha);
    auto [testStatus, testOut] = test::RunCommand(asDesktop + "unzip -t '" + partPath + "'");
    EXPECT_EQ(testStatus, 0) << testOut;
    auto [listStatus, list] = test::RunCommand(asDesktop + "unzip -Z1 '" + partPath + "'");
    ASSERT_EQ(listStatus, 0) << list;
    EXPECT_TRUE(list.starts_with("service/health.txt\nservice/network.txt\nservice/components.txt\n")) << list;
    auto [networkStatus, network] = test::RunCommand(asDesktop + "unzip -p '" + partPath + "' service/network.txt");
    ASSERT_EQ(networkStatus, 0);
    // No room is active: the network side reports itself disconnected.
    for (std::string_view l : {"network=disconnected\n", "owned_routes=0\n", "service=healthy\n", "paths_direct=0\n"}) {
      EXPECT_NE(network.find(l), std::string::npos) << l << network;
    }
    auto [componentsStatus, components] =
        test::RunCommand(asDesktop + "unzip -p '" + partPath + "' service/components.txt");
    ASSERT_EQ(componentsStatus, 0);
    // The executable is hashed; the kernel's TUN device is only named.
    EXPECT_NE(components.find("\nservice_executable_sha256="), std::string::npos) << components;
    const std::string tun =
        std::filesystem::exists("/dev/net/tun") ? "\ntun_device=present\n" : "\ntun_device=missing\n";
    EXPECT_NE(components.find(tun), std::string::npos) << components;
    EXPECT_NE(list.find("service/logs/earlier.log\n"), std::string::npos) << list;
    EXPECT_NE(list.find("service/logs/service.log\n"), std::string::npos) << list;
    EXPECT_TRUE(list.ends_with("manifest.json\n")) << list;
    auto [allStatus, all] = test::RunCommand(asDesktop + "unzip -p '" + partPath + "'");
    ASSERT_EQ(allStatus, 0);
    for (const auto& secret : kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_NE(all.find(R"("msg":"enrolment")"), std::string::npos);

    // Only the service's account and the desktop user may read it.
    struct stat st {};
    ASSERT_EQ(::stat(partPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07, 0u);
    const bool granted = ::getxattr(partPath.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    EXPECT_EQ(granted, desktopUID() != st.st_uid);
    (void)(*client)->Close();
  }

  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);
  service.pid = -1;

  // The desktop user's passage ended with the part's hand-out: the data
  // root is owner-only again.
  for (std::size_t i = 0; i < privateFolders.size(); ++i) {
    const std::string after = facl(privateFolders[i]);
    EXPECT_EQ(after, aclBefore[i]) << privateFolders[i];
    EXPECT_EQ(after.find("user:" + std::to_string(desktopUID())), std::string::npos) << privateFolders[i] << after;
  }
}

// A link planted at temp (or at temp/diagnostics, by whoever once owned
// temp) points the parts' folder at another user's tree: the service
// refuses to start on it, and the tree the link points at is left exactly as
// it was.
TEST(ServiceDiagnostics, ALinkedTempFolderIsRefusedAndItsTargetUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's tree needs root";
  for (const std::string planted : {"temp", "temp/diagnostics"}) {
    SCOPED_TRACE(planted);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string dataRoot = dir.File("programdata/QuillBrook");
    std::filesystem::create_directories(std::filesystem::path(dataRoot + "/" + planted).parent_path());
    test::TempDir other;
    const std::string victim = other.File("victim");
    std::filesystem::create_directories(victim);
    std::ofstream(victim + "/save.dat") << "the other user's save";
    ASSERT_EQ(::chown(victim.c_str(), 60001, 60001), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
    std::filesystem::create_directory_symlink(victim, dataRoot + "/" + planted);
    const test::TreeState before = test::SnapshotTree(victim);

    Process service = spawn(ServiceExecutable(), {},
                            {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                             "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                             "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                            geteuid(), {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    ASSERT_GT(service.pid, 0);
    const std::string pipe = dir.File("run") + "/QuillBrook.Service.v1";
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    bool offered = false;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < until) {
      if (::waitid(P_PID, static_cast<id_t>(service.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == service.pid) {
        break;
      }
      struct stat st {};
      if (::lstat(pipe.c_str(), &st) == 0) {
        offered = true;
        ::kill(service.pid, SIGTERM);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string out = readAll(service.out);
    EXPECT_EQ(waitExit(service.pid), 1) << out;
    EXPECT_FALSE(offered) << "the service started on a linked temp folder";
    EXPECT_NE(out.find("create diagnostic temp root: "), std::string::npos) << out;
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
  }
}

// Older versions left a desktop user's passage (an execute-only entry) for
// good on the data root and the folders a diagnostic part or a Workshop
// hand-off led through: the start takes every one of them off, so the data
// root is owner-only again; a default entry handing another group's access
// down to what the service makes there goes too.
TEST(ServiceDiagnostics, TheStartClosesThePassagesOlderVersionsLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "the data root is root's";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string dataRoot = dir.File("programdata/QuillBrook");
  const std::vector<std::string> folders = {dataRoot,
                                            dataRoot + "/temp",
                                            dataRoot + "/temp/diagnostics",
                                            dataRoot + "/gamehost",
                                            dataRoot + "/gamehost/state",
                                            dataRoot + "/gamehost/state/modmanager"};
  for (const std::string& f : folders) {
    std::filesystem::create_directories(f);
    ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
    auto [status, out] = test::RunCommand("setfacl -m u:60001:--x,u:60002:--x '" + f + "' 2>&1");
    ASSERT_EQ(status, 0) << out;
  }
  // A default entry of the mod state folder is not a passage, but would
  // give the service's new files there to another group.
  ASSERT_EQ(test::RunCommand("setfacl -d -m g:60003:r-x '" + folders.back() + "' 2>&1").first, 0);
  auto facl = [](const std::string& path) { return test::RunCommand("getfacl -cp '" + path + "' 2>&1").second; };
  ASSERT_NE(facl(dataRoot).find("user:60001:--x"), std::string::npos) << facl(dataRoot);

  const std::string pipe = dir.File("run") + "/QuillBrook.Service.v1";
  Process service = spawn(ServiceExecutable(), {},
                          {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                           "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                           "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                          geteuid());
  ASSERT_GT(service.pid, 0);
  const killOnExit guard{service};
  ASSERT_TRUE(waitForPipe(pipe)) << "the service offered no pipe";
  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);
  service.pid = -1;

  for (const std::string& f : folders) {
    const std::string acl = facl(f);
    EXPECT_EQ(acl.find("user:6000"), std::string::npos) << f << "\n" << acl;
    EXPECT_EQ(acl.find("\nmask::"), std::string::npos) << f << "\n" << acl;
  }
  EXPECT_EQ(facl(folders.back()).find("default:"), std::string::npos) << facl(folders.back());
}

// The data root's file system fails while the service runs: filled up (a
// small tmpfs), or turned read-only by the kernel (an ext4 image whose
// journal is aborted, as after a device error). A diagnostic job asked for
// then is refused, and the log says why, once, with the system's cause:
// never a foreign key that followed from it. The stop's own failures name
// their cause too. The service runs in a mount namespace of its own,
// started by a script that breaks the file system when the test says so
// through a FIFO, and waits for the service's end.
TEST(ServiceDiagnostics, AFullOrReadOnlyDataRootIsReportedWithItsCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  struct Case {
    std::string kind;   // how the data root is mounted
    std::string fault;  // what the script does to it
    std::vector<std::string> causes;  // one of them must be in the refusal's log line
  } cases[] = {
      {"tmpfs", "full", {"database or disk is full", "ENOSPC"}},
      {"ext4", "abort", {"EIO: Input/output error", "EROFS: Read-only file system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.fault);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
    const std::string programData = dir.File("programdata");
    std::filesystem::create_directories(programData);
    const std::string image = dir.File("data.img");
    if (c.kind == "ext4") {
      std::ofstream(image).close();
      std::filesystem::resize_file(image, 64 << 20);
      auto [made, out] = test::RunCommand("mkfs.ext4 -q -F '" + image + "' 2>&1");
      if (made != 0) GTEST_SKIP() << "no ext4 image here: " << out;
    }
    const std::string ctl = dir.File("ctl"), ack = dir.File("ack");
    ASSERT_EQ(::mkfifo(ctl.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(ack.c_str(), 0600), 0);
    const std::string errlog = dir.File("service.err"), script = dir.File("run.sh");
    std::ofstream(script) << "set -e\n"
                             "if [ \"$KIND\" = tmpfs ]; then\n"
                             "  mount -t tmpfs -o size=8m tmpfs \"$QUILLBROOK_PROGRAMDATA\"\n"
                             "else\n"
                             "  mount -o loop \"$IMAGE\" \"$QUILLBROOK_PROGRAMDATA\" || exit 75\n"
                             "fi\n"
                             "\"$SVC\" --init-data-root 2>\"$ERRLOG\"\n"
                             "\"$SVC\" 2>\"$ERRLOG\" & pid=$!\n"
                             "read what < \"$CTL\"\n"
                             "if [ \"$what\" = full ]; then\n"
                             "  dd if=/dev/zero of=\"$QUILLBROOK_PROGRAMDATA/fill\" bs=64k 2>/dev/null || true\n"
                             "else\n"
                             "  mount -o remount,abort \"$QUILLBROOK_PROGRAMDATA\"\n"
                             "fi\n"
                             "echo \"$pid\" > \"$ACK\"\n"
                             "rc=0; wait $pid || rc=$?\n"
                             "echo \"exit=$rc\"\n";
    Process runner = spawn("/bin/sh", {script},
                           {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + programData,
                            "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                            "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()), "KIND=" + c.kind,
                            "IMAGE=" + image, "CTL=" + ctl, "ACK=" + ack, "ERRLOG=" + errlog,
                            "SVC=" + std::string(ServiceExecutable())},
                           geteuid(), {}, {"/usr/bin/unshare", "-m"});
    ASSERT_GT(runner.pid, 0);
    const killOnExit guard{runner};
    const std::string pipe = dir.File("run") + "/QuillBrook.Service.v1";
    if (!waitForPipe(pipe)) {
      const int rc = waitExit(runner.pid);
      runner.pid = -1;
      if (rc == 75) GTEST_SKIP() << "no loop device here";
      FAIL() << "the service offered no pipe\n" << readAll(runner.out) << test::ReadFile(errlog);
    }
    auto client = connectAsDesktopUser(pipe);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE((*client)->Hello());

    // The file system fails under the running service.
    std::ofstream(ctl) << c.fault << "\n";
    pid_t service = -1;
    std::ifstream(ack) >> service;
    ASSERT_GT(service, 0);

    encoding::Bytes request;
    wire::AppendStringField(request, 1, "6c1f0e2a-9b3d-4c5e-8f70-1a2b3c4d5e6f");
    for (std::string_view s : {"HEALTH", "JOBS"}) wire::AppendStringField(request, 2, s);
    wire::AppendVarintField(request, 3, 1);
    wire::AppendVarintField(request, 4, 52'428'800);
    ipc::Envelope build;
    build.Operation = ipc::OperationBuildServiceDiagnosticPart;
    build.Payload = request;
    auto answered = (*client)->Call(build);
    ASSERT_TRUE(answered) << answered.error().Message();
    EXPECT_EQ(answered->Status, ipc::StatusError) << "a job that could not be stored was accepted";
    (void)(*client)->Close();

    ASSERT_EQ(::kill(service, SIGTERM), 0);
    const std::string out = readAll(runner.out);
    EXPECT_EQ(waitExit(runner.pid), 0) << out;
    runner.pid = -1;
    const std::string log = test::ReadFile(errlog);
    std::string refusal;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("diagnostic job not stored") != std::string::npos) refusal = line;
    }
    ASSERT_FALSE(refusal.empty()) << "the refusal was not logged\n" << log;
    EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(),
                            [&](const std::string& cause) { return refusal.find(cause) != std::string::npos; }))
        << refusal;
    EXPECT_EQ(log.find("FOREIGN KEY"), std::string::npos) << log;
    // An I/O failure anywhere, the stop's among them, names its extended code.
    for (std::size_t at = log.find("disk I/O error"); at != std::string::npos; at = log.find("disk I/O error", at + 1)) {
      EXPECT_EQ(log.compare(at, 28, "disk I/O error (SQLITE_IOERR"), 0) << log.substr(at, 200);
    }
  }
}

}  // namespace
}  // namespace qb::e2e
