// The byte string a transfer endpoint signature covers: it binds an
// endpoint's public key to one transfer session, its source and the node,
// until an expiry. The desktop's signing request is refused when its fields
// cannot be bound, and the signer builds the same bytes again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::transferbinding {

inline const Error ErrInvalidTransferCipher = Error::New("game host transfer cipher input is invalid");

// True for the transfer source kinds "BACKUP", "CONFIG", "RETAINED" and
// "LIVE_SAVE" (exact spelling).
bool ValidTransferSourceKind(std::string_view kind);

// The binding bytes: the tag "quillbrook/gamehost/transfer-endpoint/v2", the
// four texts each as a big-endian 32-bit length and its bytes (an empty
// source kind counts as "BACKUP"), the expiry as big-endian signed Unix
// milliseconds, the 32-byte key and the 32-byte transcript digest. Every
// refusal is ErrInvalidTransferCipher itself.
Result<std::vector<std::uint8_t>> TransferEndpointBindingBytes(std::string_view sessionID, std::string_view sourceKind,
                                                               std::string_view sourceID, std::string_view nodeID,
                                                               Time expiresAt,
                                                               std::span<const std::uint8_t> endpointPublicKey,
                                                               std::span<const std::uint8_t> transcriptSHA256);

}  // namespace qb::gamehost::transferbinding
