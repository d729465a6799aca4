// A direct connection: a SteamCMD run whose arguments begin with
// "+@nClientQueryCMDirectoryBeforeConnect" "0", tried only for a SteamCMD
// tree whose client library knows that variable. The guard cancels an
// attempt that stayed in the connecting phase for 15 s, so the caller falls
// back to SteamCMD's default connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/deploy/steamcmd/output_parser.h"

namespace qb::gamehost::steamcmd {

inline const Error ErrSteamDirectConnectionTimeout = Error::New("steam direct connection timed out");

inline constexpr std::string_view kDirectConnectionArgument = "+@nClientQueryCMDirectoryBeforeConnect";

// Whether the held tree's client library, opened beneath it without a
// link, knows the direct-connection variable. Only the other platform's
// client ("steamclient64.dll", target OS "windows") does; every read
// problem answers false.
bool steamSupportsDirectConnection(const fs::Dir& tree, std::string_view target_os);

class steamConnectionGuard {
 public:
  steamConnectionGuard(CancelCauseFunc cancel, const Clock& clock)
      : cancel_(std::move(cancel)), clock_(clock) {}
  ~steamConnectionGuard() { close(); }
  steamConnectionGuard(const steamConnectionGuard&) = delete;
  steamConnectionGuard& operator=(const steamConnectionGuard&) = delete;

  void observe(const steamProgress& sample);
  void close();

 private:
  sync::Mutex mu_;
  const CancelCauseFunc cancel_;
  const Clock& clock_;
  std::optional<Timer> timer_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::gamehost::steamcmd
