// InstallManifest.json, the install record a Palworld native mod's
// deployment leaves in a folder the game's account writes, read strictly
// before the record is checked against what was found. Every refusal is
// ErrInvalidValue; an accepted record names a Workshop item, and only
// distinct paths below the game's folder, in ascending order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/palworld.h"

namespace {

void checkPaths(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].starts_with("game/")) std::abort();
    // Every component a name: none empty, "." or "..".
    for (std::string_view rest = std::string_view(paths[i]).substr(5);;) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") std::abort();
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (i > 0 && !(paths[i - 1] < paths[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::modmanager;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto m = executor::native::palworld::ParseManifest(raw);
  if (!m) {
    if (!qb::Is(m.error(), domain::ErrInvalidValue)) std::abort();
    return 0;
  }
  if (m->SourceDirectory == 0) std::abort();
  checkPaths(m->Files);
  checkPaths(m->Directories);
  return 0;
}
