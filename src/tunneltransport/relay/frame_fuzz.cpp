// Arbitrary bytes through the relay frame decoder, as a relay connection
// reads them: frame after frame until the bytes run out or one is refused.
// No crash, no read past the input, every frame within its bounds, and the
// greeting parsers refuse or accept without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunneltransport/relay/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = qb::tunneltransport::relay;
  static const auto challenge = relay::NewServerChallenge();
  static const qb::encoding::Bytes privateKey(32, 0x07);
  qb::encoding::ByteView in(data, size);
  while (!in.empty()) {
    auto f = relay::DecodeFrame(in);
    if (!f || !*f) break;
    const auto& frame = (*f)->frame;
    if ((*f)->consumed != relay::kFrameHeaderSize + frame.Payload.size() || (*f)->consumed > in.size()) std::abort();
    if (frame.Payload.size() > relay::kMaximumPayload) std::abort();
    switch (frame.Type) {
      case relay::kFrameChallenge:
        (void)relay::AnswerChallenge(frame.Payload, privateKey, "fuzz");
        break;
      case relay::kFrameHello:
        if (challenge) (void)relay::VerifyHello(*challenge, frame.Payload);
        break;
      case relay::kFrameSend:
      case relay::kFrameReceive: {
        auto p = relay::SplitPacketPayload(frame.Payload);
        if (p.datagram.empty()) std::abort();
        break;
      }
      default:
        break;
    }
    in = in.subspan((*f)->consumed);
  }
  return 0;
}
