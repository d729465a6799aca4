// /proc/<pid>/maps of a game's process: the paths of the files it maps are
// names the game chose (spaces, a trailing " (deleted)" of its own making).
// Each path read is absolute, whole to its line's end, listed once, and no
// more are listed than asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/proc_text.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t max : {std::size_t{3}, std::size_t{4096}}) {
    const auto paths = qb::platform::ParseMappedFiles(text, max);
    if (paths.size() > max) qb::test::FuzzFault("more paths than asked for");
    for (const std::string& p : paths) {
      if (p.empty() || p.front() != '/' || p.find('\n') != std::string::npos) qb::test::FuzzFault("a path not whole");
      if (std::count(paths.begin(), paths.end(), p) != 1) qb::test::FuzzFault("a path listed twice");
    }
  }
  return 0;
}
