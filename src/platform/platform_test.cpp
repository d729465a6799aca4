#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console_session.h"
#include "platform/settings.h"
#include "platform/sid.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

TEST(SysError, NamesTheStepAndPathOnce) {
  EXPECT_EQ(SysError("open process", ESRCH).Message(), "open process: No such process");
  EXPECT_EQ(SysError("protect", "/srv/x", ENOENT).Message(), "protect /srv/x: No such file or directory");
}

TEST(SID, MapsUsersBothWays) {
  EXPECT_EQ(SIDForUID(0), "S-1-5-18");
  EXPECT_EQ(SIDForUID(1000), "S-1-22-1-1000");
  EXPECT_EQ(UIDForSID("S-1-22-1-1000"), 1000u);
  EXPECT_EQ(UIDForSID("S-1-5-18"), 0u);
  for (const char* bad : {"", "S-1-22-1-", "S-1-22-1-01", "S-1-22-1-0", "S-1-22-1-12x",
                          "S-1-22-1-99999999999", "S-1-5-21-1-2-3-1001", "s-1-22-1-5"}) {
    EXPECT_FALSE(UIDForSID(bad).has_value()) << bad;
  }
}

class FakeSessions : public ConsoleSessions {
 public:
  Result<std::optional<ConsoleSession>> next;
  Result<std::optional<ConsoleSession>> Active() override { return next; }
};

TEST(ConsoleUserSID, NobodyGreeterUserAndFailure) {
  FakeSessions s;
  s.next = std::nullopt;
  EXPECT_EQ(ConsoleUserSID(s).value(), "");

  s.next = ConsoleSession{"c1", std::nullopt};
  auto greeter = ConsoleUserSID(s);
  ASSERT_FALSE(greeter);
  EXPECT_EQ(greeter.error().Message(),
            "query session c1 user token: no user is logged on to the session");

  s.next = ConsoleSession{"2", 1001u};
  EXPECT_EQ(ConsoleUserSID(s).value(), "S-1-22-1-1001");

  const Error boom = Error::New("bus down");
  s.next = Fail(boom);
  EXPECT_TRUE(Is(ConsoleUserSID(s).error(), boom));
}

TEST(Settings, EnvironmentAndDefaults) {
  unsetenv("QUILLBROOK_PROGRAMDATA");
  EXPECT_EQ(ProgramDataDir(), "/var/lib");
  setenv("QUILLBROOK_PROGRAMDATA", "/tmp/pd", 1);
  EXPECT_EQ(ProgramDataDir(), "/tmp/pd");
  unsetenv("QUILLBROOK_PROGRAMDATA");

  setenv("QUILLBROOK_FOREGROUND_UID", "none", 1);
  ASSERT_TRUE(ForegroundUserOverride().has_value());
  EXPECT_FALSE(ForegroundUserOverride()->uid.has_value());
  EXPECT_EQ(ConsoleUserSID(*NewSystemConsoleSessions()).value(), "");
  setenv("QUILLBROOK_FOREGROUND_UID", "1234", 1);
  EXPECT_EQ(ConsoleUserSID(*NewSystemConsoleSessions()).value(), "S-1-22-1-1234");
  setenv("QUILLBROOK_FOREGROUND_UID", "12a", 1);
  EXPECT_FALSE(ForegroundUserOverride().has_value());
  unsetenv("QUILLBROOK_FOREGROUND_UID");

  setenv("QUILLBROOK_SERVICE_HOST", "console", 1);
  EXPECT_EQ(DetectServiceHost(), ServiceHostKind::kConsole);
  unsetenv("QUILLBROOK_SERVICE_HOST");
}

}  // namespace
}  // namespace qb::platform
