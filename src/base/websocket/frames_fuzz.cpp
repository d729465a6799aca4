// Arbitrary bytes from a websocket server, after a completed upgrade, through
// the client's frame reader: a loopback TLS server (tests/support) answers the
// upgrade and then writes the input as it is, and the client reads messages
// until the connection ends. No crash, no read past the input, and no message
// beyond the read limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/websocket/websocket.h"
#include "support/test_ca.h"
#include "support/websocket_server.h"

namespace {

using namespace qb;

constexpr std::uint64_t kReadLimit = 4096;

struct fixture {
  test::TestCA ca;
  std::mutex mu;
  std::string next;  // what the next connection's server writes
  test::WebSocketServer server{ca.IssueServer(), ca, [this](test::WebSocketSession& s) {
                                 std::string bytes;
                                 {
                                   std::lock_guard lock(mu);
                                   bytes = next;
                                 }
                                 if (!s.Accept()) return;
                                 (void)s.SendRaw(bytes);
                                 s.Drop();
                               }};
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = shared();
  {
    std::lock_guard lock(f.mu);
    f.next.assign(reinterpret_cast<const char*>(data), size);
  }
  auto conn = websocket::Dial(Background(), {.url = f.server.URL("/connect"),
                                             .root_ca_pem = f.ca.cert_pem(),
                                             .read_limit = kReadLimit});
  if (!conn) return 0;  // a dial cut short on a loaded machine reads nothing
  for (;;) {
    auto message = (*conn)->Read(Background());
    if (!message) break;
    if (message->data.size() > kReadLimit) std::abort();
  }
  return 0;
}
