// Arbitrary datagrams through the four message decoders: none may crash or
// read past the input, and whatever decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunneltransport/wireguard/messages.h"

using namespace qb::tunneltransport::wireguard;

// Runs each input through every decoder, not just the one its type byte suggests, so a decoder
// that accepts a foreign message shows up as a mismatch with ClassifyMessage. An unclassified
// input is an empty optional, which also compares unequal and aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  auto type = ClassifyMessage(in);
  if (auto m = DecodeInitiation(in)) {
    std::vector<std::uint8_t> out(kInitiationSize);
    EncodeInitiation(*m, std::span<std::uint8_t, kInitiationSize>(out.data(), kInitiationSize));
    // Comparing size bytes stays inside out, because the decoder accepted only an input of exactly
    // that length.
    if (type != MessageType::kInitiation || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  if (auto m = DecodeResponse(in)) {
    std::vector<std::uint8_t> out(kResponseSize);
    EncodeResponse(*m, std::span<std::uint8_t, kResponseSize>(out.data(), kResponseSize));
    if (type != MessageType::kResponse || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  if (auto m = DecodeCookieReply(in)) {
    std::vector<std::uint8_t> out(kCookieReplySize);
    EncodeCookieReply(*m, std::span<std::uint8_t, kCookieReplySize>(out.data(), kCookieReplySize));
    if (type != MessageType::kCookieReply || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  if (auto h = DecodeTransportHeader(in)) {
    std::uint8_t out[kTransportHeaderSize];
    EncodeTransportHeader(*h, out);
    // Only the header is compared, since the ciphertext behind it is neither decoded nor encoded.
    if (type != MessageType::kTransport || std::memcmp(out, data, kTransportHeaderSize) != 0) std::abort();
  }
  return 0;
}
