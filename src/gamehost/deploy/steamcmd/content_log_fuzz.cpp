// SteamCMD's content log, which the tool's account (and whatever it runs)
// can write, judged for the app's completed update as a run's evidence. The
// first byte chooses whether the text starts mid-line. A completed update
// names a build ID that is a non-zero decimal; any other verdict names none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gamehost/deploy/steamcmd/evidence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto [verdict, build] = qb::gamehost::steamcmd::judgeSteamContentLog(text, (data[0] & 1) != 0, "2394010");
  if (verdict == "COMPLETED") {
    if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos ||
        build.find_first_not_of('0') == std::string::npos) {
      std::abort();
    }
  } else if ((verdict != "COMPLETION_MISSING" && verdict != "UNREADABLE") || !build.empty()) {
    std::abort();
  }
  return 0;
}
