// SteamCMD's console output, which a download server and the tool's account
// shape, line by line through the attempt's parser, then judged with each
// exit code the tool has. No crash, the tail bounded, progress within its
// total, and a verdict that is success or a run failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/deploy/steamcmd/output_parser.h"

namespace steamcmd = qb::gamehost::steamcmd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool bad = false;
  steamcmd::steamOutputParser parser(
      "896660", {.observe = [&](const steamcmd::steamProgress& p) {
                   if (p.processedBytes < 0 || p.processedBytes > p.totalBytes) bad = true;
                 },
                 .diagnostics = qb::gamehost::runtime::ToolOutputDiagnostics::New(qb::SystemClockInstance())});
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    parser.line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (bad || parser.tail.size() > steamcmd::kSteamTailLines || parser.lastProgressBytes < 0) std::abort();
  (void)parser.tailSummary();
  for (int exit_code : {0, 7, 8}) {
    qb::Error err = steamcmd::evaluateSteamRun(parser, "896660", exit_code, {});
    if (err && !qb::Is(err, steamcmd::ErrSteamRunFailed)) std::abort();
  }
  return 0;
}
