/*
 * Computes the volume identity digest and encodes a volume's facts, checking them all before the
 * first byte is written.
 */
#include "gamehost/nodestate/instancestorage/volume.h"

#include <algorithm>
#include <cctype>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/wire/wire.h"

namespace qb::gamehost::instancestorage {

bool ValidDigest(std::string_view text) { return encoding::IsSHA256Hex(text); }

std::string VolumeDigest(std::string_view host_id, std::string_view volume_name) {
  std::string input(host_id);
  // The zero byte marks where the host ends: without it, host "ab" with volume "c" would hash the
  // same as host "a" with volume "bc".
  input.push_back('\0');
  // The cast to unsigned char is required, as std::tolower is undefined for negative values other
  // than EOF.
  for (char c : volume_name) input.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return encoding::HexEncode(crypto::Sha256Sum(input));
}

Result<encoding::Bytes> MarshalVolume(const Volume& v) {
  constexpr std::uint64_t kMaxTotal = (std::uint64_t{1} << 53) - 1;
  if (!ValidDigest(v.Digest) || v.TotalBytes == 0 || v.TotalBytes > kMaxTotal || v.AvailableBytes > v.TotalBytes ||
      v.ReserveBytes == 0 || v.ReserveBytes > v.TotalBytes || v.ObservedAt == Time{}) {
    return Fail(NewError(CodeUnavailable));
  }
  encoding::Bytes out;
  wire::AppendStringField(out, 1, v.Digest);
  wire::AppendVarintField(out, 2, v.TotalBytes);
  wire::AppendVarintField(out, 3, v.AvailableBytes);
  wire::AppendVarintField(out, 4, v.ReserveBytes);
  wire::AppendVarintField(out, 5, static_cast<std::uint64_t>(UnixMilli(v.ObservedAt)));
  wire::AppendVarintField(out, 6, v.Legacy ? 1 : 0);
  return out;
}

}  // namespace qb::gamehost::instancestorage
