/*
 * Succeeds once one path in loaders_ names a regular file and otherwise returns a verification
 * failure; an ended context is answered with its cause first.
 */
#include <sys/stat.h>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::hostplatform {

Error LinuxSteamEnvironment::PrepareSteamCMDEnvironment(const Context& ctx) {
  if (ctx.Err()) return Cause(ctx);
  for (const std::string& loader : loaders_) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts.
    if (::stat(loader.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
  }
  return runtime::NewFailure("STEAM_ENVIRONMENT_VERIFY_FAILED", "prepare_steam_environment",
                             Error::New("the 32-bit program loader SteamCMD needs is not installed"));
}

}  // namespace qb::gamehost::hostplatform
