// What a game writes and the population readers take in, by the first byte:
//   'A' an ARK "ListPlayers" reply;
//   'V' a Valheim server log the reader follows: the bytes before the first
//       NUL are in the log at the first read, the rest are appended before
//       the second;
//   'P' a Palworld metrics answer, status line and all, from a loopback
//       server standing for the game's REST endpoint.
// Anything else goes to all three. No crash, no read past the input, every
// refusal the count's own, and a count within its bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fs/fs.h"
#include "base/http/http.h"
#include "base/time/clock.h"
#include "gamehost/running/playercount/console.h"
#include "gamehost/observe/population/population_query.h"
#include "support/raw_http_server.h"

namespace {

using namespace qb;
namespace readers = gamehost::population;
namespace nativecount = gamehost::playercount;

struct fixture {
  std::filesystem::path install;
  test::RawHttpServer metrics;
  fixture() {
    // The game's stamps are in the machine's local time: fixed here.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string dir = (std::filesystem::temp_directory_path() / "qb-population-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    install = dir;
    std::filesystem::create_directories(install / "logs");
  }
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

bool countError(const Error& err) { return Is(err, nativecount::ErrUnavailable); }

void ark(std::string_view reply) {
  auto got = readers::parseARKPopulation(reply);
  if (got && (*got < 0 || *got > 4096)) std::abort();
  if (!got && !countError(got.error())) std::abort();
}

void valheim(fixture& f, std::string_view text) {
  const std::size_t split = text.find('\0');
  const std::string_view first = text.substr(0, split);
  const std::string_view later = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  // 2024-05-01T10:00:00Z, the time of the seeds' last totals.
  ManualClock clock(Time(std::chrono::seconds(1714557600)));
  readers::valheimPopulationReader reader(clock);
  const auto log = f.install / "logs" / "server.log";
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out.write(first.data(), static_cast<std::streamsize>(first.size()));
  }
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      std::ofstream out(log, std::ios::binary | std::ios::app);
      out.write(later.data(), static_cast<std::streamsize>(later.size()));
    }
    auto install = fs::Dir::Open(f.install.string());
    if (!install) std::abort();
    auto got = reader.read(Background(), *install, "logs/server.log", Time(std::chrono::seconds(1714550000)));
    if (got && (got->Count < 0 || got->Count > 9999 || clock.Now() - got->Observed > readers::valheimMaxAge ||
                got->Observed - clock.Now() > readers::valheimMaxAhead)) {
      std::abort();
    }
    if (!got && !countError(got.error())) std::abort();
  }
}

void palworld(fixture& f, std::string_view answer) {
  f.metrics.SetAnswer(answer);
  const std::uint8_t password[] = {'p', 'w'};
  // The fake server listens in this process.
  const platform::LoopbackOwner self{.UID = ::geteuid(), .Members = [] {
                                       return Result<std::vector<pid_t>>(std::vector<pid_t>{::getpid()});
                                     }};
  auto got = readers::queryPalworldPopulation(Background(), f.metrics.port(), password, self);
  if (got && (got->Count < 0 || got->Count > 2147483647 || (got->Capacity && *got->Capacity < 0))) std::abort();
  // Refusals of the answer are the count's; a broken transfer comes back
  // as the client's own error.
  if (!got && !countError(got.error()) && !Is(got.error(), nativecount::ErrAuthentication) &&
      !Is(got.error(), http::ErrTransport) && !Is(got.error(), http::ErrTimeout) &&
      !Is(got.error(), http::ErrHeaderTooLarge)) {
    std::fprintf(stderr, "unexpected failure: %s\n", got.error().Message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fixture& f = shared();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'A':
      ark(rest);
      break;
    case 'V':
      valheim(f, rest);
      break;
    case 'P':
      palworld(f, rest);
      break;
    default:
      ark(rest);
      valheim(f, rest);
      palworld(f, rest);
  }
  return 0;
}
