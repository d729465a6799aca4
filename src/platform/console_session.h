// Who is at the console: systemd-logind's active session on seat0, the one
// local user the desktop IPC is offered to. The components see only that
// user's SID text (platform/sid.h): empty when nobody is at the console.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace qb::platform {

struct ConsoleSession {
  std::string id;           // logind's session name ("c1", "2", ...)
  std::optional<unsigned> uid;  // absent when no user is logged on (a greeter)
};

// The source of the active console session. Tests give a fake.
class ConsoleSessions {
 public:
  virtual ~ConsoleSessions() = default;
  // nullopt when there is no active session at all.
  virtual Result<std::optional<ConsoleSession>> Active() = 0;
};

// logind's view, or the QUILLBROOK_FOREGROUND_UID override when it is set.
std::unique_ptr<ConsoleSessions> NewSystemConsoleSessions();

// The SID of the user at the console: empty without an active session; an
// error when the session has no user or cannot be read.
Result<std::string> ConsoleUserSID(ConsoleSessions& sessions);

}  // namespace qb::platform
