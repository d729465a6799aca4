// Session changes of the console: logind's monitor turned into the logon and
// logoff events that the service host passes to the control handler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/console_session.h"

namespace qb::platform {

struct SessionChange {
  uint32_t event_type = 0;  // SessionLogon or SessionLogoff (service_host.h)
  std::string session;
};

// What a move of the active console session from `before` to `after` means:
// a user's session leaving is a logoff, a user's session arriving a logon (a
// switch between two users is both, in that order). Sessions without a user
// (a greeter) neither log on nor off.
std::vector<SessionChange> SessionChangesBetween(const std::optional<ConsoleSession>& before,
                                                 const std::optional<ConsoleSession>& after);

// Watches logind for changes of the active console session.
class SessionMonitor {
 public:
  virtual ~SessionMonitor() = default;
  // Readable when something may have changed.
  virtual int Fd() const = 0;
  // Reads the active session again and returns what changed since the last
  // reading; call it whenever Fd() is readable.
  virtual std::vector<SessionChange> Poll() = 0;
};

// logind's monitor over `sessions`. Fails where logind keeps no state to
// watch (no systemd on the machine, a container).
Result<std::unique_ptr<SessionMonitor>> NewLogindSessionMonitor(
    std::unique_ptr<ConsoleSessions> sessions);

}  // namespace qb::platform
