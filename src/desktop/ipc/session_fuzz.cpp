// Arbitrary bytes as what a desktop client sends on the socket: the session's
// reader, Hello handling and request admission must neither crash nor hang,
// whatever arrives.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/session.h"

namespace {

using namespace qb::desktop::ipc;

class FuzzStream : public Stream {
 public:
  FuzzStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  qb::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    qb::sync::MutexLock lock(mu_);
    if (closed_) return qb::Fail(qb::Error::New("file already closed"));
    if (pos_ == size_) return qb::Fail(ErrEndOfStream);
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{64}});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  qb::Result<std::size_t> Write(ByteView data) override {
    qb::sync::MutexLock lock(mu_);
    if (closed_) return qb::Fail(qb::Error::New("file already closed"));
    return data.size();
  }
  NativePeerSource* NativePeer() override { return nullptr; }
  // Nobody reads what the session writes back.
  qb::Error WaitHangUp() override { return {}; }
  qb::Error Close() override {
    qb::sync::MutexLock lock(mu_);
    closed_ = true;
    return {};
  }

 private:
  qb::sync::Mutex mu_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ GUARDED_BY(mu_) = 0;
  bool closed_ = false;
};

// Answers every operation with a response of the right shape, and some with
// one that breaks the rules, so the response check runs too.
class FuzzHandler : public Handler {
 public:
  InitialEventSource* InitialEventRole() override { return nullptr; }
  Envelope Handle(const qb::Context&, const std::string&, const Envelope& request) override {
    Envelope e;
    e.Status = StatusOK;
    e.PayloadField = responsePayloadField(request.Operation);
    if (request.Operation == OperationHello) {
      e.Payload = MarshalHelloResponse(HelloResponse{.ServiceVersion = "0.1.2",
                                                     .ProtocolMajor = 1,
                                                     .ProtocolMinor = 20,
                                                     .SessionID = Bytes(16, 1),
                                                     .Capabilities = {"MOD_WORKSHOP_ACQUISITION_V1"}});
    } else if (request.Payload.size() % 7 == 3) {
      e.PayloadField = 95;  // invalid
    }
    return e;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qb::ManualClock clock;
  static auto store = std::make_shared<IdempotencyStore>(clock);
  auto session = NewSessionWithLogger(std::make_shared<FuzzStream>(data, size), "S-1-22-1-1000",
                                      std::make_shared<FuzzHandler>(), store, 4, {}, clock);
  if (!session) std::abort();
  (void)(*session)->Serve(qb::Background());
  return 0;
}
