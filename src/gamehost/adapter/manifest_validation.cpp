#include "gamehost/adapter/manifest_validation.h"

#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

// Neither check has rules yet: they are where the raw shape and
// whole-manifest rules go. Until then a manifest that reads strictly is
// accepted in form, and Load relies on its content digest, its signature by
// an adapter key, its evidence and the compatibility check alone.
Error validateRawShape(std::string_view) { return {}; }

Error Manifest::validate() const { return {}; }

}  // namespace qb::gamehost::adapter
