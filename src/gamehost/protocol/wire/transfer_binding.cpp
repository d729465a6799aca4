/*
 * Builds the exact bytes that a transfer endpoint signature covers. Inputs are checked first, then
 * joined in a fixed order: tag, four length-prefixed texts, expiry, key, transcript digest. Two
 * parties with the same inputs must get identical bytes, so a change to the order, a width or the
 * tag breaks agreement between them.
 */
#include "gamehost/protocol/wire/transfer_binding.h"

#include <string_view>

namespace qb::gamehost::transferbinding {

namespace {

// These 40 bytes come first, without a length, and set this layout apart from other signed data.
constexpr std::string_view kTransferEndpointTag = "quillbrook/gamehost/transfer-endpoint/v2";
constexpr std::size_t kMaxBoundText = 128;

// Highest byte first: 300 becomes 00 00 01 2C.
void appendUint32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void appendInt64(std::vector<std::uint8_t>& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);  // two's complement for times before 1970
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

}  // namespace

// An empty kind is false here; TransferEndpointBindingBytes replaces it with BACKUP before asking.
bool ValidTransferSourceKind(std::string_view kind) {
  return kind == "BACKUP" || kind == "CONFIG" || kind == "RETAINED" || kind == "LIVE_SAVE";
}

Result<std::vector<std::uint8_t>> TransferEndpointBindingBytes(std::string_view sessionID, std::string_view sourceKind,
                                                               std::string_view sourceID, std::string_view nodeID,
                                                               Time expiresAt,
                                                               std::span<const std::uint8_t> endpointPublicKey,
                                                               std::span<const std::uint8_t> transcriptSHA256) {
  if (sessionID.empty() || sourceID.empty() || nodeID.empty() || expiresAt == Time{} ||
      endpointPublicKey.size() != 32 || transcriptSHA256.size() != 32) {
    return Fail(ErrInvalidTransferCipher);
  }
  if (sourceKind.empty()) sourceKind = "BACKUP";
  if (!ValidTransferSourceKind(sourceKind)) return Fail(ErrInvalidTransferCipher);

  std::vector<std::uint8_t> out;
  // 128 is the fixed part: 40 for the tag, 16 for four lengths, 8 for the expiry and 64 for key
  // and digest.
  out.reserve(128 + sessionID.size() + sourceKind.size() + sourceID.size() + nodeID.size());
  out.insert(out.end(), kTransferEndpointTag.begin(), kTransferEndpointTag.end());
  for (std::string_view text : {sessionID, sourceKind, sourceID, nodeID}) {
    if (text.size() > kMaxBoundText) return Fail(ErrInvalidTransferCipher);
    // The length keeps neighbouring texts apart: without it, "ab" then "c" would give the same
    // bytes as "a" then "bc".
    appendUint32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  appendInt64(out, UnixMilli(expiresAt));
  out.insert(out.end(), endpointPublicKey.begin(), endpointPublicKey.end());
  out.insert(out.end(), transcriptSHA256.begin(), transcriptSHA256.end());
  return out;
}

}  // namespace qb::gamehost::transferbinding
