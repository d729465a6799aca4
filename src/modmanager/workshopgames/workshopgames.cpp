#include "modmanager/workshopgames/workshopgames.h"

#include <cstdio>
#include <cstdlib>

#include "modmanager/workshopgames/palworld/palworld.h"

namespace qb::modmanager::workshopgames {

const workshoprules::Registry& DefaultRegistry() {
  // A function-local static is built once; callers arriving meanwhile wait.
  static const Result<workshoprules::Registry> kept = workshoprules::Registry::New({palworld::Spec()});
  if (!kept) {
    std::fprintf(stderr, "workshopgames: invalid built-in registry: %s\n", kept.error().Message().c_str());
    std::abort();
  }
  return *kept;
}

}  // namespace qb::modmanager::workshopgames
