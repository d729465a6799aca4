/*
 * Builds STUN binding requests and reads binding success responses held in single datagrams.
 * ParseBindingResponse first requires IsMessage, whose length check bounds the later walk over the
 * attributes, then decodes addresses through the address helper. Requests and responses share the
 * fingerprint calculation, and numbers travel in big-endian order. Nothing is kept between calls,
 * so matching a response's ID to a request is left to the caller.
 */
#include "tunneltransport/stun/stun.h"

#include <zlib.h>

#include <cstring>

namespace qb::tunneltransport::stun {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // Widened before shifting, since a byte of 0x80 or more moved up by 24 would not fit a signed
  // int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t fingerprint(ByteView upto) {
  return static_cast<std::uint32_t>(crc32(0, upto.data(), static_cast<uInt>(upto.size()))) ^ kFingerprintXor;
}

// An address attribute's value; xor applies XOR-MAPPED-ADDRESS's masking.
std::optional<netip::AddrPort> address(ByteView v, const std::uint8_t* header, bool xored) {
  // Four bytes hold a zero, the family and the port; the exact size for each family is checked
  // below.
  if (v.size() < 4 || v[0] != 0) return std::nullopt;
  std::uint16_t port = be16(&v[2]);
  // The port is masked with the cookie's upper half, 0x2112: 0xEB7E on the wire becomes 0xCA6C,
  // port 51820.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (v[1] == 0x01 && v.size() == 8) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), &v[4], 4);
    if (xored) {
      // Header bytes 4 to 7 are the cookie in wire order, so no byte swapping is needed.
      for (int i = 0; i < 4; ++i) a[i] ^= header[4 + i];
    }
    return netip::AddrPort(netip::Addr::From4(a), port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), &v[4], 16);
    if (xored) {
      // The cookie and the transaction ID mask the sixteen bytes.
      for (int i = 0; i < 16; ++i) a[i] ^= header[4 + i];
    }
    return netip::AddrPort(netip::Addr::From16(a), port);
  }
  return std::nullopt;
}

}  // namespace

// The size test comes first because the others read the header. The length field excludes that
// header: a 28-byte datagram must state 8.
bool IsMessage(ByteView d) {
  return d.size() >= kHeaderSize && (d[0] & 0xc0) == 0 && be32(&d[4]) == kMagicCookie &&
         be16(&d[2]) % 4 == 0 && kHeaderSize + be16(&d[2]) == d.size();
}

std::array<std::uint8_t, kHeaderSize + 8> BindingRequest(const TransactionID& id) {
  std::array<std::uint8_t, kHeaderSize + 8> m{};
  put16(&m[0], kBindingRequest);
  // Counts the FINGERPRINT attribute itself, and must be written before the CRC is taken because
  // the CRC covers it.
  put16(&m[2], 8);
  put32(&m[4], kMagicCookie);
  std::memcpy(&m[8], id.data(), id.size());
  put16(&m[20], kFingerprint);
  put16(&m[22], 4);
  put32(&m[24], fingerprint(ByteView(m).first(20)));
  return m;
}

std::optional<BindingResponse> ParseBindingResponse(ByteView d) {
  if (!IsMessage(d) || be16(&d[0]) != kBindingSuccess) return std::nullopt;
  BindingResponse out;
  std::memcpy(out.id.data(), &d[8], out.id.size());
  std::optional<netip::AddrPort> xor_mapped, mapped;
  std::size_t off = kHeaderSize;
  while (off < d.size()) {
    // off never passes the end, so this subtraction cannot wrap.
    if (d.size() - off < 4) return std::nullopt;
    std::uint16_t type = be16(&d[off]);
    std::size_t len = be16(&d[off + 2]);
    // Attributes are padded to four bytes: a len of 5 takes 8, while value keeps only the 5.
    std::size_t padded = (len + 3) / 4 * 4;
    if (d.size() - off - 4 < padded) return std::nullopt;
    ByteView value = d.subspan(off + 4, len);
    if (type == kFingerprint) {
      // The last attribute, over everything before it.
      if (len != 4 || off + 8 != d.size() || be32(value.data()) != fingerprint(d.first(off))) return std::nullopt;
    } else if (type == kXorMappedAddress && !xor_mapped) {
      // Only the first address of each kind is read; repeats and unknown types are stepped over by
      // length. One that does not decode refuses the whole response.
      xor_mapped = address(value, d.data(), true);
      if (!xor_mapped) return std::nullopt;
    } else if (type == kMappedAddress && !mapped) {
      mapped = address(value, d.data(), false);
      if (!mapped) return std::nullopt;
    }
    off += 4 + padded;
  }
  // The masked address wins wherever it stood in the message, since some NATs rewrite plain
  // addresses they find in a payload.
  if (xor_mapped) {
    out.mapped = *xor_mapped;
  } else if (mapped) {
    out.mapped = *mapped;
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace qb::tunneltransport::stun
