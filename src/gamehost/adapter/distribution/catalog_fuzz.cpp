// The signed catalog objects a download mirror or the control server serves
// (a tool package, SteamCMD's bootstrap binding, a game release, a source
// policy), which are decoded before their signature is checked, chosen by
// the first byte. No crash, every refusal the decoder's own, and nothing
// decoded is trusted without a keyring: verification with none refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gamehost/adapter/distribution/errors.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::gamehost::distribution;

template <class Decoded, class Verified>
void check(const Decoded& decoded, const Verified& unkeyed) {
  if (!decoded && !Is(decoded.error(), ErrInvalid)) test::FuzzFault("decoder refusal", decoded.error());
  if (unkeyed) test::FuzzFault("a catalog object trusted without a keyring");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  // 2024-01-01T00:00:00Z.
  const Time now = Time(std::chrono::seconds(1704067200));
  switch (data[0] % 4) {
    case 0: check(DecodeToolPackage(wire), VerifyToolPackage(wire, nullptr, now)); break;
    case 1: check(DecodeSteamBootstrapBinding(wire), VerifySteamBootstrapBinding(wire, nullptr, now)); break;
    case 2: check(DecodeGameRelease(wire), VerifyGameRelease(wire, nullptr, now)); break;
    default: check(DecodeSourcePolicy(wire), VerifySourcePolicy(wire, nullptr, now)); break;
  }
  return 0;
}
