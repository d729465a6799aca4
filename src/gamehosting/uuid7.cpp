#include "gamehosting/uuid7.h"

#include "base/uuid/uuid.h"

namespace qb::gamehosting {

DecodedUUIDv7 decodeUUIDv7(std::string_view text) {
  DecodedUUIDv7 out;
  if (!uuid::ValidCanonicalV7(text)) return out;
  Result<uuid::UUID> id = uuid::Parse(text);
  if (!id) return out;
  out.bytes = id->Bytes();
  out.ok = true;
  return out;
}

}  // namespace qb::gamehosting
