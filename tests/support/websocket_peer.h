// The server's side of a websocket upgrade, held in memory, as the peer of
// websocket::DialInMemory: it answers the client's upgrade request with 101
// and the proof of the client's key, followed by bytes the test gives as
// they are (frames, broken or not). What the client writes after its
// request (pongs, a close) is appended to *written when one is given.
//
//   auto conn = websocket::DialInMemory(ctx, {.url = "wss://peer/connect"},
//                                       test::UpgradingPeer(test::Frame(0x81, "hi")));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qb::test {

std::function<std::string(std::string_view written)> UpgradingPeer(std::string after_upgrade,
                                                                    std::shared_ptr<std::string> written = nullptr);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455, section 4.2.2).
std::string WebSocketAccept(std::string_view key);

// One unmasked frame as a server sends it: the first byte (FIN, opcode)
// and the payload, with the shortest length encoding.
std::string Frame(std::uint8_t first, std::string_view payload);

}  // namespace qb::test
