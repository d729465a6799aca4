/*
 * Turns wake-ups from logind's monitor into logon and logoff events by comparing snapshots of the
 * active console session. The factory opens the monitor and hands it to an object that records the
 * session active at that moment. Each successful poll compares a new reading with the stored one,
 * then replaces it.
 */
#include <systemd/sd-login.h>

#include <cstring>

#include "platform/service_host.h"
#include "platform/session_monitor.h"

namespace qb::platform {
namespace {

bool hasUser(const std::optional<ConsoleSession>& s) { return s && s->uid.has_value(); }

class LogindSessionMonitor final : public SessionMonitor {
 public:
  LogindSessionMonitor(sd_login_monitor* monitor, std::unique_ptr<ConsoleSessions> sessions)
      : monitor_(monitor), sessions_(std::move(sessions)) {
    // If this read fails, last_ stays empty, so a user already logged on is reported as a logon by
    // the first successful Poll.
    if (auto now = sessions_->Active()) last_ = *now;
  }
  ~LogindSessionMonitor() override { sd_login_monitor_unref(monitor_); }

  int Fd() const override { return sd_login_monitor_get_fd(monitor_); }

  std::vector<SessionChange> Poll() override {
    (void)sd_login_monitor_flush(monitor_);
    auto now = sessions_->Active();
    // An unreadable state is no news; the next change reads it again.
    if (!now) return {};
    std::vector<SessionChange> out = SessionChangesBetween(last_, *now);
    last_ = *now;
    return out;
  }

 private:
  // Owned here; the destructor releases it.
  sd_login_monitor* monitor_;
  std::unique_ptr<ConsoleSessions> sessions_;
  std::optional<ConsoleSession> last_;
};

}  // namespace

std::vector<SessionChange> SessionChangesBetween(const std::optional<ConsoleSession>& before,
                                                 const std::optional<ConsoleSession>& after) {
  // The uid counts too: session "2" gaining uid 1000 under the same id yields one logon.
  const bool same = before.has_value() == after.has_value() &&
                    (!before || (before->id == after->id && before->uid == after->uid));
  if (same) return {};
  std::vector<SessionChange> out;
  if (hasUser(before)) out.push_back({SessionLogoff, before->id});
  if (hasUser(after)) out.push_back({SessionLogon, after->id});
  return out;
}

Result<std::unique_ptr<SessionMonitor>> NewLogindSessionMonitor(
    std::unique_ptr<ConsoleSessions> sessions) {
  sd_login_monitor* m = nullptr;
  // No category: seats (the active session moving) and sessions (a session
  // ending, its user appearing) both matter.
  int r = sd_login_monitor_new(nullptr, &m);
  if (r < 0) return Fail(Errorf("watch login sessions: %s", std::strerror(-r)));
  return std::unique_ptr<SessionMonitor>(
      std::make_unique<LogindSessionMonitor>(m, std::move(sessions)));
}

}  // namespace qb::platform
