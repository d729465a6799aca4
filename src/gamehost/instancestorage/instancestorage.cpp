#include "gamehost/instancestorage/instancestorage.h"

#include "base/uuid/uuid.h"

namespace qb::gamehost::instancestorage {

bool ValidID(std::string_view text) {
  // Parse takes canonical lower-case text only, so a parsed text is its own
  // canonical form.
  auto id = uuid::Parse(text);
  return id && id->Version() == 7;
}

}  // namespace qb::gamehost::instancestorage
