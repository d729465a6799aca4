#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console_session.h"
#include "platform/settings.h"
#include "platform/sid.h"

namespace qb::platform {
namespace {

Error errnoError(int negative) { return Error::New(std::strerror(-negative)); }

class LogindConsoleSessions final : public ConsoleSessions {
 public:
  Result<std::optional<ConsoleSession>> Active() override {
    char* session = nullptr;
    uid_t uid = 0;
    int r = sd_seat_get_active("seat0", &session, &uid);
    if (r == -ENXIO || r == -ENODATA || r == -ENOENT) {
      // No seat (a headless machine, or logind not running) or no active
      // session on it: nobody is at the console.
      return std::nullopt;
    }
    if (r < 0) return Fail(Errorf("read active console session: %w", errnoError(r)));
    ConsoleSession out;
    out.id = session;
    char* cls = nullptr;
    if (sd_session_get_class(session, &cls) >= 0 && cls != nullptr) {
      // A greeter's user is the display manager's account, not a person.
      if (std::strcmp(cls, "greeter") != 0) out.uid = uid;
      std::free(cls);
    } else {
      out.uid = uid;
    }
    std::free(session);
    return out;
  }
};

class OverrideConsoleSessions final : public ConsoleSessions {
 public:
  explicit OverrideConsoleSessions(ForegroundOverride o) : o_(o) {}
  Result<std::optional<ConsoleSession>> Active() override {
    if (!o_.uid) return std::nullopt;
    return ConsoleSession{"override", o_.uid};
  }

 private:
  ForegroundOverride o_;
};

// A foreground override that was refused: no user is taken on a guess, not
// even logind's.
class RefusedConsoleSessions final : public ConsoleSessions {
 public:
  explicit RefusedConsoleSessions(Error err) : err_(std::move(err)) {}
  Result<std::optional<ConsoleSession>> Active() override { return Fail(err_); }

 private:
  Error err_;
};

}  // namespace

std::unique_ptr<ConsoleSessions> NewSystemConsoleSessions() {
  auto o = ForegroundUserOverride();
  if (!o) return std::make_unique<RefusedConsoleSessions>(o.error());
  if (*o) return std::make_unique<OverrideConsoleSessions>(**o);
  return std::make_unique<LogindConsoleSessions>();
}

Result<std::string> ConsoleUserSID(ConsoleSessions& sessions) {
  auto active = sessions.Active();
  if (!active) return Fail(active.error());
  if (!*active) return std::string();
  const ConsoleSession& s = **active;
  if (!s.uid) {
    return Fail(Errorf("query session %s user: %w", s.id,
                       Error::New("no user is logged on to the session")));
  }
  return SIDForUID(*s.uid);
}

}  // namespace qb::platform
