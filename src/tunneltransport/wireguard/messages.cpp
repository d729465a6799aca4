/*
 * Translates between the four wire messages and their structs, one fixed byte layout at a time.
 * Each decoder checks size and header before it touches a field, so the raw-pointer helpers below
 * it need no bounds of their own. Encoders write the same offsets in the same order, so a layout
 * change must be made in both halves of a pair. Nothing here holds state or checks a MAC or tag;
 * fields are only copied.
 */
#include "tunneltransport/wireguard/messages.h"

#include <algorithm>
#include <cstring>

namespace qb::tunneltransport::wireguard {
namespace {

// The size test comes first, so a datagram shorter than four bytes is refused before its bytes are
// read.
bool header(ByteView d, MessageType type) {
  return d.size() >= 4 && d[0] == static_cast<std::uint8_t>(type) && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

void putHeader(std::uint8_t* p, MessageType type) {
  p[0] = static_cast<std::uint8_t>(type);
  p[1] = p[2] = p[3] = 0;
}

// N comes from the destination array, so a field's declared size decides how many bytes are read;
// the caller must know that p has that many left.
template <std::size_t N>
void load(std::array<std::uint8_t, N>& to, const std::uint8_t* p) {
  std::memcpy(to.data(), p, N);
}

template <std::size_t N>
void store(std::uint8_t* p, const std::array<std::uint8_t, N>& from) {
  std::memcpy(p, from.data(), N);
}

}  // namespace

// Each byte is widened to unsigned before its shift, since a plain byte would promote to int and
// 0x80 << 24 would not fit. Bytes 01 02 00 00 give 0x0201 = 513 on any host.
std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t LoadLE64(const std::uint8_t* p) {
  return std::uint64_t(LoadLE32(p)) | std::uint64_t(LoadLE32(p + 4)) << 32;
}

void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Handshake messages must match their size exactly, while transport data has only a lower bound:
// 16 bytes of header and 16 of tag, so 32 bytes with an empty payload still count.
std::optional<MessageType> ClassifyMessage(ByteView d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  switch (d[0]) {
    case 1:
      if (d.size() == kInitiationSize) return MessageType::kInitiation;
      break;
    case 2:
      if (d.size() == kResponseSize) return MessageType::kResponse;
      break;
    case 3:
      if (d.size() == kCookieReplySize) return MessageType::kCookieReply;
      break;
    case 4:
      if (d.size() >= kTransportMinSize) return MessageType::kTransport;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<Initiation> DecodeInitiation(ByteView d) {
  if (d.size() != kInitiationSize || !header(d, MessageType::kInitiation)) return std::nullopt;
  Initiation m;
  // Offsets below count from after the 4-byte header. The last field starts at 128 and takes 16
  // bytes, so 4 + 128 + 16 = 148, the size just checked.
  const std::uint8_t* p = d.data() + 4;
  m.sender = LoadLE32(p);
  load(m.ephemeral, p + 4);
  load(m.encrypted_static, p + 36);
  load(m.encrypted_timestamp, p + 84);
  load(m.mac1, p + 112);
  load(m.mac2, p + 128);
  return m;
}

void EncodeInitiation(const Initiation& m, std::span<std::uint8_t, kInitiationSize> out) {
  std::uint8_t* p = out.data();
  putHeader(p, MessageType::kInitiation);
  p += 4;
  StoreLE32(p, m.sender);
  store(p + 4, m.ephemeral);
  store(p + 36, m.encrypted_static);
  store(p + 84, m.encrypted_timestamp);
  store(p + 112, m.mac1);
  store(p + 128, m.mac2);
}

std::optional<Response> DecodeResponse(ByteView d) {
  if (d.size() != kResponseSize || !header(d, MessageType::kResponse)) return std::nullopt;
  Response m;
  // Here the last field ends at 72 + 16 = 88 past the header, which makes 92 in all.
  const std::uint8_t* p = d.data() + 4;
  m.sender = LoadLE32(p);
  m.receiver = LoadLE32(p + 4);
  load(m.ephemeral, p + 8);
  load(m.encrypted_nothing, p + 40);
  load(m.mac1, p + 56);
  load(m.mac2, p + 72);
  return m;
}

void EncodeResponse(const Response& m, std::span<std::uint8_t, kResponseSize> out) {
  std::uint8_t* p = out.data();
  putHeader(p, MessageType::kResponse);
  p += 4;
  StoreLE32(p, m.sender);
  StoreLE32(p + 4, m.receiver);
  store(p + 8, m.ephemeral);
  store(p + 40, m.encrypted_nothing);
  store(p + 56, m.mac1);
  store(p + 72, m.mac2);
}

std::optional<CookieReply> DecodeCookieReply(ByteView d) {
  if (d.size() != kCookieReplySize || !header(d, MessageType::kCookieReply)) return std::nullopt;
  CookieReply m;
  const std::uint8_t* p = d.data() + 4;
  m.receiver = LoadLE32(p);
  load(m.nonce, p + 4);
  load(m.encrypted_cookie, p + 28);
  return m;
}

void EncodeCookieReply(const CookieReply& m, std::span<std::uint8_t, kCookieReplySize> out) {
  std::uint8_t* p = out.data();
  putHeader(p, MessageType::kCookieReply);
  p += 4;
  StoreLE32(p, m.receiver);
  store(p + 4, m.nonce);
  store(p + 28, m.encrypted_cookie);
}

// Only the 16-byte header is decoded; the receiver sits at offset 4 and the counter at 8.
std::optional<TransportHeader> DecodeTransportHeader(ByteView d) {
  if (d.size() < kTransportMinSize || !header(d, MessageType::kTransport)) return std::nullopt;
  return TransportHeader{LoadLE32(d.data() + 4), LoadLE64(d.data() + 8)};
}

void EncodeTransportHeader(const TransportHeader& h, std::span<std::uint8_t, kTransportHeaderSize> out) {
  putHeader(out.data(), MessageType::kTransport);
  StoreLE32(out.data() + 4, h.receiver);
  StoreLE64(out.data() + 8, h.counter);
}

}  // namespace qb::tunneltransport::wireguard
