// Arbitrary bytes through the frame readers and the envelope decoder: none
// may crash, the two frame readers must agree, and whatever decodes must
// encode and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "desktop/ipc/envelope.h"

namespace {

class BytesReader : public qb::desktop::ipc::Reader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  qb::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return qb::Fail(qb::desktop::ipc::ErrEndOfStream);
    // Short reads, so the frame reader's loop is exercised.
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{7}});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qb::desktop::ipc::UnmarshalEnvelope;
  // The buffered reader must frame the same bytes as ReadFrame, frame by
  // frame, and end with the same error text.
  BytesReader reader(data, size);
  BytesReader buffered(data, size);
  qb::desktop::ipc::FrameReader frames(buffered);
  while (true) {
    auto frame = ReadFrame(reader);
    auto same = frames.Next();
    if (frame.has_value() != same.has_value()) std::abort();
    if (!frame) {
      if (frame.error().Message() != same.error().Message()) std::abort();
      break;
    }
    if (!std::ranges::equal(*frame, *same)) std::abort();
    (void)UnmarshalEnvelope(*frame);
  }
  auto envelope = UnmarshalEnvelope(qb::encoding::ByteView(data, size));
  if (envelope) {
    auto bytes = MarshalEnvelope(*envelope);
    if (!bytes) std::abort();
    auto again = UnmarshalEnvelope(*bytes);
    if (!again || !(*again == *envelope)) std::abort();
  }
  return 0;
}
