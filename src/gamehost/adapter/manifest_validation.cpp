#include "gamehost/adapter/manifest_validation.h"

#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

// The whole-manifest rules have no checks yet: until they come a manifest
// that passes the raw shape check is accepted in form, and Load relies on its
// content digest, its signature, its evidence and compatibility alone.
Error Manifest::validate() const { return {}; }

}  // namespace qb::gamehost::adapter
