// The Workshop install manifest SteamCMD keeps for an app, in the extended
// key-values dialect (every escape, block comments, folded keys), read from
// a folder the tool's account writes. No crash, no read past the input,
// every refusal one of the manifest's two codes, and an accepted item with
// a canonical manifest ID and a positive size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modmanager/domain/errors.h"
#include "modmanager/providers/steam/workshop_manifest.h"
#include "modmanager/wire/binding.h"

namespace steam = qb::modmanager::providers::steam;
namespace domain = qb::modmanager::domain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The identifiers of the seeds, and a second item whose table the
  // mutations may name.
  for (std::string_view item : {"3000", "2893451234"}) {
    auto got = steam::ParseWorkshopManifest(text, "1623730", item);
    if (!got) {
      if (!domain::HasCode(got.error(), domain::CodeFileConflict) &&
          !domain::HasCode(got.error(), domain::CodePlanStale)) {
        std::abort();
      }
      continue;
    }
    if (got->Bytes <= 0 || !qb::modmanager::modwire::ValidSteamID(got->Manifest)) std::abort();
  }
  return 0;
}
