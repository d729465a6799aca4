// The check of a configuration payload (APPLY_CONFIG and INSTALL) as it
// arrives from the control server: revisions, the two canonical value
// documents, sealed envelopes bound to this host and instance, sorted secret
// markers that agree with the envelopes, and the config-apply digest over it
// all. The envelopes stay sealed: only their associated data is rebuilt.
#pragma once

#include <string_view>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"

namespace qb::gamehost {

// The digest's tag; a zero byte follows it in the hash.
inline constexpr std::string_view kConfigApplyTag = "quillbrook/gamehost/config-apply/v1";

// Writes data into h as its 4-byte big-endian length and its bytes.
void configLP32(crypto::Sha256& h, encoding::ByteView data);

// SHA-256 of the tag and its zero byte, the schema revision's text, both
// value documents (each length-prefixed), the number of markers (4 bytes
// big-endian) and each marker's field ID (length-prefixed) and flag byte.
// The envelopes are bound through the markers and their own digests.
Digest ConfigApplyDigest(const ApplyConfigPayload& payload);

// True when data is one flat JSON object in the canonical form: keys that
// are configuration field identifiers in ascending byte order, values true,
// false, numbers without exponent (and not -0) kept as written, or NFC
// strings without control characters written with Go's escapes; no white
// space; 1 to 262,144 bytes.
bool canonicalConfigObject(encoding::ByteView data);

// Nothing when the payload is a well-formed control snapshot for this host
// and instance; ErrInvalidControlFrame for every kind of failure.
Error ValidateControlSnapshot(std::string_view host_id, std::string_view instance_id,
                              const ApplyConfigPayload& payload);

}  // namespace qb::gamehost
