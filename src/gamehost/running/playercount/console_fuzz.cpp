// What a game server prints on its console, around a count query (with the
// dedicated Terraria server's answer): the bytes
// before the first NUL are printed before the command is sent, the rest
// answer it, and then the console closes (so a query that finds no count
// line ends). No crash, and a count is 0 to 4096 or no count at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gamehost/running/playercount/console.h"

namespace consolecount = qb::gamehost::playercount;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  const std::string_view before = text.substr(0, split);
  const std::string_view answer = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  consolecount::Console console;
  console.Write(before);
  auto count = console.Query(qb::Background(), qb::gamehost::adapter::kTerrariaConsoleCount, [&] {
    console.Write(answer);
    console.Close();
    return qb::Error();
  });
  if (count && (*count < 0 || *count > 4096)) std::abort();
  if (!count && !qb::Is(count.error(), consolecount::ErrUnavailable)) std::abort();
  (void)consolecount::isPrompt(before);
  return 0;
}
