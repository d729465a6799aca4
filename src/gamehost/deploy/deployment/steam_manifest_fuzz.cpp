// The app manifest comes from a tree a third-party tool wrote: the parser
// must refuse anything malformed with ErrSteamVerifyFailed and never crash.
#include <cstdlib>
#include <string_view>

#include "gamehost/deploy/deployment/results.h"
#include "gamehost/deploy/deployment/steam_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qb::gamehost::deployment::parseAppManifest(text);
  if (!m && !qb::Is(m.error(), qb::gamehost::deployment::ErrSteamVerifyFailed)) std::abort();
  if (m && (!qb::gamehost::deployment::validateUint32Decimal(m->appID) ||
            !qb::gamehost::deployment::validateNonZeroUint64Decimal(m->buildID))) {
    std::abort();
  }
  return 0;
}
