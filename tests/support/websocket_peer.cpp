/*
 * Plays a websocket server as a function from the bytes a client writes to the bytes it gets back.
 * The function gathers input until the blank line that ends the request, answers once with the 101
 * response and the test's own bytes, and answers nothing after that.
 */
#include "support/websocket_peer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace qb::test {

std::string WebSocketAccept(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 takes four characters for every three bytes begun, and EVP_EncodeBlock adds a NUL. The
  // 20-byte digest needs 4 * 7 + 1 = 29 bytes, and the resize below keeps 28.
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // A length up to 125 fits the second byte itself; 126 or 127 there announces a 16-bit or 64-bit
  // length, high byte first. A payload of 300 bytes gives 126, 1, 44.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  out += payload;
  return out;
}

std::function<std::string(std::string_view)> UpgradingPeer(std::string after_upgrade,
                                                          std::shared_ptr<std::string> written) {
  struct state {
    std::string request;
    bool upgraded = false;
  };
  // Shared because std::function may be copied: every copy carries on the same connection.
  auto s = std::make_shared<state>();
  return [s, after = std::move(after_upgrade), written](std::string_view bytes) -> std::string {
    if (s->upgraded) {
      if (written) written->append(bytes);
      return {};
    }
    s->request.append(bytes);
    const std::size_t end = s->request.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    s->upgraded = true;
    // Bytes after the blank line came in the same write but are no part of the request, so they
    // count as written after it.
    if (written) written->append(s->request, end + 4);
    // The key, in any case of the header's name.
    std::string key;
    for (std::size_t at = 0; at < end;) {
      // A line end is always found, since the blank line at end starts with one.
      const std::size_t eol = s->request.find("\r\n", at);
      const std::string line = s->request.substr(at, eol - at);
      at = eol + 2;
      std::string name = line.substr(0, line.find(':'));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name != "sec-websocket-key") continue;
      const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
      if (value != std::string::npos) key = line.substr(value);
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           WebSocketAccept(key) + "\r\n\r\n" + after;
  };
}

}  // namespace qb::test
