// The real executable on a data root whose disk fills, as an administrator
// keeps it: a small ext4 of 1 KiB blocks (what mke2fs makes below 512 MiB),
// loop-mounted where the data root lives, in a mount namespace of each
// start's own, with the unit's restrictions and a notify socket in the place
// of systemd's. SQLite grows a WAL index by one byte per 4 KiB page, which on
// such blocks leaves holes, and a store into a hole on a full disk was a
// SIGBUS at start; a stop whose last writes found no room failed the unit.
// A full disk is never a signal: a start on it is exit 1 with a line that
// names the database and the step, an idle service serves on, and a stop
// logs what it could not write and exits 0. The crash came at some starts
// only, so the rows run three times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/notify_socket.h"
#include "e2e/service_process.h"
#include "e2e/unit_restrictions.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;
namespace ipc = desktop::ipc;

// Mounts the image at the data root's parent in the start's own mount
// namespace, fills what is left of it or frees it as QB_DISK says, and runs
// the rest of the command line (the unit's restrictions, then the service)
// with its standard error joined to the output the test reads. The service
// keeps the mount alive; it goes with the namespace when the service ends.
constexpr const char* kMountAndRun = R"sh(
mount -o loop "$QB_IMAGE" "$QUILLBROOK_PROGRAMDATA" || exit 120
case "$QB_DISK" in
  full) dd if=/dev/zero of="$QUILLBROOK_PROGRAMDATA/fill" bs=1k 2>/dev/null; sync ;;
  room) rm -f "$QUILLBROOK_PROGRAMDATA/fill" ;;
esac
exec "$@" 2>&1
)sh";

enum class Disk { Room, Full, AsLeft };

// What the start does once it serves; a start on a full disk never does.
enum class Then {
  Stop,              // a stop on the disk as it is
  FillServeAndStop,  // the disk filled under the idle service, which still serves; then a stop
};

struct Row {
  const char* name;
  Disk disk;
  bool serves;
  Then then;
};

// The output lines that are log records of the given level.
std::vector<std::string> recordsOf(const std::string& out, std::string_view level) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Whether a record names a database of the data root and, before it in its
// error, the step that found no room.
bool namesDatabaseAndStep(const std::string& line, const std::string& dataRoot) {
  const std::size_t error = line.find("\"error\":\"");
  const std::size_t file = line.find(dataRoot + "/");
  return error != std::string::npos && file != std::string::npos &&
         file > error + std::string_view("\"error\":\"").size() + 1 &&
         line.find("database or disk is full") != std::string::npos;
}

class FullDataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the desktop user reaches the socket folder
    image_ = dir_.File("root.img");
    {
      const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
      ::close(fd);
    }
    auto [rc, out] = test::RunCommand("mkfs.ext4 -q -F -b 1024 '" + image_ + "' 2>&1");
    if (rc != 0) GTEST_SKIP() << "no mkfs.ext4 here: " << out;
    stdfs::create_directories(programData());
    auto [mounted, why] = test::RunCommand("/usr/bin/unshare -m --propagation private /bin/sh -c 'mount -o loop \"$0\" "
                                           "\"$1\" && umount \"$1\"' '" + image_ + "' '" + programData() + "' 2>&1");
    if (mounted != 0) GTEST_SKIP() << "no loop mount here: " << why;
    // The disk holds the data root, made by its first step.
    auto [made, said] = test::RunCommand(
        "/usr/bin/unshare -m --propagation private /bin/sh -c 'mount -o loop \"$0\" \"$1\" && "
        "QUILLBROOK_PROGRAMDATA=\"$1\" \"$2\" --init-data-root && umount \"$1\"' '" +
        image_ + "' '" + programData() + "' '" + ServiceExecutable() + "' 2>&1");
    ASSERT_EQ(made, 0) << said;
    notify_ = std::make_unique<test::NotifySocket>(dir_.File("notify.sock"));
    unit_ = ReadUnitRestrictions(ServiceUnitTemplate());
    ASSERT_TRUE(unit_.Read) << ServiceUnitTemplate();
  }

  std::string programData() const { return dir_.File("ProgramData"); }
  std::string dataRoot() const { return programData() + "/QuillBrook"; }
  std::string pipe() const { return dir_.File("run") + "/QuillBrook.Service.v1"; }

  Process start(Disk disk) {
    std::vector<std::string> wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                        kMountAndRun, "sh"};
    for (const std::string& w : UnitWrapper(unit_)) wrapper.push_back(w);
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + dir_.File("notify.sock"),
                                    "QUILLBROOK_PROGRAMDATA=" + programData(),
                                    "QUILLBROOK_PIPE_DIR=" + dir_.File("run"),
                                    "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
                                    "QB_IMAGE=" + image_,
                                    std::string("QB_DISK=") + (disk == Disk::Full   ? "full"
                                                               : disk == Disk::Room ? "room"
                                                                                    : "as-left")};
    env.insert(env.end(), unit_.Environment.begin(), unit_.Environment.end());
    return spawn(ServiceExecutable(), {}, env, ::geteuid(), {}, wrapper);
  }

  // Fills what is left of the disk under the running service, through its
  // own view of the mount.
  void fillUnder(pid_t pid) {
    const std::string fill = "/proc/" + std::to_string(pid) + "/root" + programData() + "/fill";
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << fill << ": " << std::strerror(errno);
    const std::string block(1024, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    (void)::fsync(fd);
    ::close(fd);
  }

  // The service answers the desktop: a Hello and the network state.
  void expectServes(const std::string& row) {
    auto client = connectAsDesktopUser(pipe());
    ASSERT_TRUE(client) << row << ": " << client.error().Message();
    auto hello = (*client)->Hello();
    ASSERT_TRUE(hello) << row << ": " << hello.error().Message();
    auto state = (*client)->Call(ipc::OperationGetNetworkState);
    ASSERT_TRUE(state) << row << ": " << state.error().Message();
    EXPECT_EQ(state->Status, ipc::StatusOK) << row;
  }

  void runRow(const Row& row, int round) {
    const std::string what = std::string(row.name) + " (round " + std::to_string(round) + ")";
    test::NotifySocket& notify = *notify_;
    Process service = start(row.disk);
    std::vector<std::string> messages;
    if (row.serves) {
      for (std::optional<std::string> m = notify.Next(); m; m = notify.Next()) {
        messages.push_back(*m);
        if (m->starts_with("READY=1") || m->starts_with("STATUS=failed")) break;
      }
      ASSERT_FALSE(messages.empty()) << what;
      ASSERT_TRUE(messages.back().starts_with("READY=1")) << what << ": " << messages.back();
      if (row.then == Then::FillServeAndStop) {
        fillUnder(service.pid);
        expectServes(what);
        // Idle on a full disk for a while, then asked again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        expectServes(what);
      }
      EXPECT_EQ(::kill(service.pid, SIGTERM), 0) << what;
    }
    const std::vector<std::string> last = notify.UntilStopped();
    const std::string out = readAll(service.out);
    const std::optional<int> status = waitStatus(service.pid);
    ASSERT_TRUE(status) << what;
    ASSERT_FALSE(WIFSIGNALED(*status)) << what << ": signal " << WTERMSIG(*status) << "\n" << out;
    // The sanitizers' handler turns a SIGBUS into an exit of its own.
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << what << "\n" << out;
    ASSERT_TRUE(WIFEXITED(*status)) << what;
    ASSERT_FALSE(last.empty()) << what << "\n" << out;

    if (row.serves) {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << what << "\n" << out;
      EXPECT_EQ(last.back(), "STATUS=stopped") << what;
      EXPECT_TRUE(recordsOf(out, "ERROR").empty()) << what << "\n" << out;
      if (row.then == Then::FillServeAndStop) {
        // What the stop could not write is said, with the database and the
        // step.
        bool said = false;
        for (const std::string& line : recordsOf(out, "WARN")) {
          said = said || (line.find("\"database\":\"" + dataRoot() + "/") != std::string::npos &&
                          line.find("\"step\":\"") != std::string::npos &&
                          line.find("database or disk is full") != std::string::npos);
        }
        EXPECT_TRUE(said) << what << "\n" << out;
      }
      return;
    }
    EXPECT_EQ(WEXITSTATUS(*status), 1) << what << "\n" << out;
    bool said = false;
    for (const std::string& line : recordsOf(out, "ERROR")) said = said || namesDatabaseAndStep(line, dataRoot());
    EXPECT_TRUE(said) << what << ": no record names the database and the step\n" << out;
    EXPECT_TRUE(last.back().starts_with("STATUS=failed: ")) << what << ": " << last.back();
    EXPECT_NE(last.back().find(dataRoot() + "/"), std::string::npos) << what << ": " << last.back();
  }

  test::TempDir dir_;
  std::string image_;
  UnitRestrictions unit_;
  std::unique_ptr<test::NotifySocket> notify_;
};

TEST_F(FullDataRoot, AFullDiskIsNeverASignalAndAStopOnItExitsZero) {
  const Row first = {"a first start makes the data root", Disk::Room, true, Then::Stop};
  const Row rows[] = {
      {"full at start", Disk::Full, false, Then::Stop},
      {"full while idle, then a stop", Disk::Room, true, Then::FillServeAndStop},
      {"full at a start right after the stop", Disk::AsLeft, false, Then::Stop},
  };
  runRow(first, 0);
  if (HasFatalFailure()) return;
  for (int round = 1; round <= 3; ++round) {
    for (const Row& row : rows) {
      runRow(row, round);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qb::e2e
