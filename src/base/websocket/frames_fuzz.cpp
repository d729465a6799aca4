// Arbitrary bytes from a websocket server, after a completed upgrade,
// through the client's frame reader: a fresh connection over an in-memory
// peer (OpenInMemory: no socket, no TLS and no HTTP exchange, so each input
// pays for its frames alone) that has sent the input as it is, and the
// client reads messages until the stream ends. No crash, no read past the
// input, no message beyond the read limit, and every failure one of the
// connection's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/websocket/websocket.h"

namespace {

using namespace qb;

// Below libFuzzer's default longest input (4096 bytes), so that a message
// over the limit is within the inputs' reach.
constexpr std::uint64_t kReadLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto conn =
      websocket::OpenInMemory({.read_limit = kReadLimit}, std::string(reinterpret_cast<const char*>(data), size));
  if (!conn) std::abort();
  for (;;) {
    auto message = (*conn)->Read(Background());
    if (!message) break;
    if (message->data.size() > kReadLimit) std::abort();
  }
  return 0;
}
