/*
 * Checks the wording of system errors, the mapping between user IDs and SIDs, the choice of the
 * console user and the reading of settings from the environment. The console tests use a fake
 * session source where the outcome must be chosen, and an environment override where the system
 * source is used. Environment variables belong to the whole process, so the settings tests unset
 * each one after use to keep it from reaching later checks.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/console_session.h"
#include "platform/settings.h"
#include "platform/sid.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

TEST(SysError, NamesTheStepAndPathOnce) {
  // The text after the colon is the C library's message for the errno value.
  EXPECT_EQ(SysError("open process", ESRCH).Message(), "open process: No such process");
  EXPECT_EQ(SysError("protect", "/srv/x", ENOENT).Message(), "protect /srv/x: No such file or directory");
}

TEST(SID, MapsUsersBothWays) {
  // User 0 has a SID of its own; other users get the prefix "S-1-22-1-" followed by their number.
  EXPECT_EQ(SIDForUID(0), "S-1-5-18");
  EXPECT_EQ(SIDForUID(1000), "S-1-22-1-1000");
  EXPECT_EQ(UIDForSID("S-1-22-1-1000"), 1000u);
  EXPECT_EQ(UIDForSID("S-1-5-18"), 0u);
  // One user must have one spelling, or comparing SIDs as text would fail. Hence a leading zero is
  // refused, and so is "S-1-22-1-0", since user 0 is already "S-1-5-18". 99999999999 does not fit
  // in a 32-bit user ID.
  for (const char* bad : {"", "S-1-22-1-", "S-1-22-1-01", "S-1-22-1-0", "S-1-22-1-12x",
                          "S-1-22-1-99999999999", "S-1-5-21-1-2-3-1001", "s-1-22-1-5"}) {
    EXPECT_FALSE(UIDForSID(bad).has_value()) << bad;
  }
}

class FakeSessions : public ConsoleSessions {
 public:
  // Holds one of three outcomes for the next call: a failure, no session, or a session that may
  // lack a user.
  Result<std::optional<ConsoleSession>> next;
  Result<std::optional<ConsoleSession>> Active() override { return next; }
};

TEST(ConsoleUserSID, NobodyGreeterUserAndFailure) {
  FakeSessions s;
  s.next = std::nullopt;
  EXPECT_EQ(ConsoleUserSID(s).value(), "");

  // A session without a user is an error, unlike having no session at all, which succeeds above.
  s.next = ConsoleSession{"c1", std::nullopt};
  auto greeter = ConsoleUserSID(s);
  ASSERT_FALSE(greeter);
  EXPECT_EQ(greeter.error().Message(),
            "query session c1 user: no user is logged on to the session");

  s.next = ConsoleSession{"2", 1001u};
  EXPECT_EQ(ConsoleUserSID(s).value(), "S-1-22-1-1001");

  const Error boom = Error::New("bus down");
  s.next = Fail(boom);
  // Is looks for the original error, so the failure must come through still recognisable, not as a
  // new error with similar text.
  EXPECT_TRUE(Is(ConsoleUserSID(s).error(), boom));
}

TEST(Settings, EnvironmentAndDefaults) {
  unsetenv("QUILLBROOK_PROGRAMDATA");
  EXPECT_EQ(MachineDataDir().value(), "/var/lib");
  // The trailing slash is dropped from the result.
  setenv("QUILLBROOK_PROGRAMDATA", "/tmp/pd/", 1);
  EXPECT_EQ(MachineDataDir().value(), "/tmp/pd");
  unsetenv("QUILLBROOK_PROGRAMDATA");

  setenv("QUILLBROOK_FOREGROUND_UID", "none", 1);
  // The outer optional says whether the override is set, the inner uid whether it names a user.
  // "none" is therefore set but without a uid, and differs from an unset variable, checked further
  // down.
  ASSERT_TRUE(ForegroundUserOverride().value().has_value());
  EXPECT_FALSE(ForegroundUserOverride().value()->uid.has_value());
  EXPECT_EQ(ConsoleUserSID(*NewSystemConsoleSessions()).value(), "");
  setenv("QUILLBROOK_FOREGROUND_UID", "1234", 1);
  EXPECT_EQ(ConsoleUserSID(*NewSystemConsoleSessions()).value(), "S-1-22-1-1234");
  unsetenv("QUILLBROOK_FOREGROUND_UID");
  EXPECT_FALSE(ForegroundUserOverride().value().has_value());
  // An Error tests true when it holds a failure, so EXPECT_FALSE asks for success here.
  EXPECT_FALSE(CheckServiceSettings());

  // Unset: every processor the service may run on but one, which a game
  // server beside a scheduled backup keeps.
  unsetenv("QUILLBROOK_ARCHIVE_THREADS");
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // With 8 processors in the affinity mask this expects 7; with 1, max keeps the result at 1
  // instead of 0.
  EXPECT_EQ(ArchiveThreads().value(), std::max(1, CPU_COUNT(&set) - 1));
  setenv("QUILLBROOK_ARCHIVE_THREADS", "3", 1);
  EXPECT_EQ(ArchiveThreads().value(), 3u);
  unsetenv("QUILLBROOK_ARCHIVE_THREADS");

  setenv("QUILLBROOK_SERVICE_HOST", "console", 1);
  EXPECT_EQ(DetectServiceHost(), ServiceHostKind::kConsole);
  unsetenv("QUILLBROOK_SERVICE_HOST");
}

// A bad setting is refused with a message that names it, never replaced by
// the default or ignored.
TEST(Settings, RefusesBadValues) {
  struct row {
    const char* name;
    const char* value;
    // Only a part of the error text is compared, so a row may leave out the ending.
    const char* message;
  };
  // Some rows sit on a limit: 257 is one past the largest thread count, 4294967295 is the uid_t
  // value -1, which system calls reserve for "no ID", and 99999999999999999999 overflows 64 bits.
  // "//./" is absolute but still names the root.
  const row rows[] = {
      {"QUILLBROOK_PROGRAMDATA", "var/lib", "QUILLBROOK_PROGRAMDATA must be an absolute path, not \"var/lib\""},
      {"QUILLBROOK_PROGRAMDATA", "/", "QUILLBROOK_PROGRAMDATA must name a folder below the file-system root, not \"/\""},
      {"QUILLBROOK_PROGRAMDATA", "//./", "QUILLBROOK_PROGRAMDATA must name a folder below the file-system root"},
      {"QUILLBROOK_PIPE_DIR", "run", "QUILLBROOK_PIPE_DIR must be an absolute path, not \"run\""},
      {"QUILLBROOK_FOREGROUND_UID", "12a", "QUILLBROOK_FOREGROUND_UID must be a user ID or \"none\", not \"12a\""},
      {"QUILLBROOK_FOREGROUND_UID", "4294967295", "QUILLBROOK_FOREGROUND_UID must be a user ID"},
      {"QUILLBROOK_FOREGROUND_UID", "0", "QUILLBROOK_FOREGROUND_UID is 0: root is the system account"},
      {"QUILLBROOK_SERVICE_HOST", "consol", "QUILLBROOK_SERVICE_HOST must be \"console\" or unset"},
      {"QUILLBROOK_ARCHIVE_THREADS", "0", "QUILLBROOK_ARCHIVE_THREADS must be a number from 1 to 256, not \"0\""},
      {"QUILLBROOK_ARCHIVE_THREADS", "257", "QUILLBROOK_ARCHIVE_THREADS must be a number from 1 to 256"},
      {"QUILLBROOK_ARCHIVE_THREADS", "4x", "QUILLBROOK_ARCHIVE_THREADS must be a number from 1 to 256"},
      {"QUILLBROOK_ARCHIVE_THREADS", "99999999999999999999", "QUILLBROOK_ARCHIVE_THREADS must be a number"},
      // Set but empty (a wrapper's variable that expanded to nothing) is not
      // taken for unset.
      {"QUILLBROOK_PROGRAMDATA", "", "QUILLBROOK_PROGRAMDATA is set but empty"},
      {"QUILLBROOK_PIPE_DIR", "", "QUILLBROOK_PIPE_DIR is set but empty"},
      {"QUILLBROOK_SERVICE_HOST", "", "QUILLBROOK_SERVICE_HOST is set but empty"},
      {"QUILLBROOK_FOREGROUND_UID", "", "QUILLBROOK_FOREGROUND_UID is set but empty"},
      {"QUILLBROOK_ARCHIVE_THREADS", "", "QUILLBROOK_ARCHIVE_THREADS is set but empty"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    setenv(r.name, r.value, 1);
    Error err = CheckServiceSettings();
    // Unset before the assertion, because a failing ASSERT_TRUE leaves the test at once and the
    // bad value would stay in the environment.
    unsetenv(r.name);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(r.message), std::string::npos) << err.Message();
  }
  setenv("QUILLBROOK_FOREGROUND_UID", "0", 1);
  // The lookup itself must fail on a refused override, even when CheckServiceSettings was not
  // called first.
  EXPECT_FALSE(ConsoleUserSID(*NewSystemConsoleSessions())) << "a refused override serves nobody on a guess";
  unsetenv("QUILLBROOK_FOREGROUND_UID");
}

}  // namespace
}  // namespace qb::platform
