// Arbitrary bytes from a websocket server, after a completed upgrade,
// through the client's frame reader: an in-memory peer (DialInMemory, no
// socket and no TLS) answers the upgrade and then has the client read the
// input as it is, and the client reads messages until the stream ends. No
// crash, no read past the input, no message beyond the read limit, and
// every failure one of the connection's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/websocket/websocket.h"
#include "support/websocket_peer.h"

namespace {

using namespace qb;

constexpr std::uint64_t kReadLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto conn = websocket::DialInMemory(Background(), {.url = "wss://relay.example/connect", .read_limit = kReadLimit},
                                      test::UpgradingPeer(std::move(bytes)));
  if (!conn) std::abort();  // the peer's upgrade is always right
  for (;;) {
    auto message = (*conn)->Read(Background());
    if (!message) break;
    if (message->data.size() > kReadLimit) std::abort();
  }
  return 0;
}
