// A bearer token in the upgrade request's headers, against a websocket peer
// in another process, with the process's memory searched for it: no copy
// outlives the upgrade, neither freed unwiped nor held by the connection
// that stays open.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/crypto/unique_secret.h"
#include "base/encoding/hex.h"
#include "base/websocket/websocket.h"
#include "support/freed_secret_scan.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/unused_port.h"

namespace qb::websocket {
namespace {

// The peer: one TLS connection, upgraded when its Authorization header has
// the digest given on the command line; it then says "authorized" (or
// "refused") in a text frame and waits for the client to go.
constexpr const char* kPeer = R"(import base64, hashlib, socket, ssl, sys
port, cert, key, digest = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.create_server(('127.0.0.1', port))
print('ready', flush=True)
raw, _ = listener.accept()
conn = ctx.wrap_socket(raw, server_side=True)
head = b''
while b'\r\n\r\n' not in head:
    chunk = conn.recv(4096)
    if not chunk:
        sys.exit(1)
    head += chunk
fields = {}
for line in head.split(b'\r\n')[1:]:
    if b':' in line:
        name, value = line.split(b':', 1)
        fields[name.strip().lower()] = value.strip()
accept = base64.b64encode(hashlib.sha1(fields[b'sec-websocket-key'] + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())
conn.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ' + accept + b'\r\n\r\n')
said = b'authorized' if hashlib.sha256(fields.get(b'authorization', b'')).hexdigest() == digest else b'refused'
conn.sendall(bytes([0x81, len(said)]) + said)
while conn.recv(4096):
    pass
)";

// In read-only data only: the scans look in writable memory.
constexpr std::string_view kHeader = "Bearer wstok_8c3e1a9f5d7b2e4c6a0f9d1b3e5c7a2f4d6b8e0c";

TEST(WebSocketSecrets, NoCopyOfTheBearerHeaderOutlivesTheUpgrade) {
  if (!test::FreedSecretScan::Available()) GTEST_SKIP() << "freed buffers are scanned in the AddressSanitizer build";
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "no python3";
  test::TempDir dir;
  test::TestCA ca;
  const test::IssuedCert cert = ca.IssueServer();
  const std::uint16_t port = test::UnusedPort();
  test::PythonPeer peer(dir.path(), kPeer,
                        {std::to_string(port), cert.cert_path.string(), cert.key_path.string(),
                         encoding::HexEncode(crypto::Sha256Sum(kHeader))});
  ASSERT_TRUE(peer.Ready()) << peer.Log();

  std::unique_ptr<Conn> conn;
  {
    std::vector<std::string> secrets;
    secrets.emplace_back(kHeader);  // moved into the scan, which wipes it when it goes
    test::FreedSecretScan scan(std::move(secrets));
    // As the control channel dials: the header value made once, wiped by
    // its maker after the dial.
    DialOptions dial{.url = "wss://127.0.0.1:" + std::to_string(port) + "/connect", .root_ca_pem = ca.cert_pem()};
    dial.headers.emplace_back("Authorization", std::string(kHeader));
    auto dialed = Dial(Context(), dial);
    for (auto& [name, value] : dial.headers) crypto::Wipe(value);
    ASSERT_TRUE(dialed) << dialed.error().Message();
    conn = std::move(*dialed);
    auto said = conn->Read(Context());
    ASSERT_TRUE(said) << said.error().Message();
    EXPECT_EQ(said->data, "authorized") << "the peer got the header as it was made";
    const auto copies = scan.Stop();
    EXPECT_EQ(test::OwnCopies(copies), 0u) << test::DescribeCopies(copies);
    EXPECT_TRUE(copies.empty()) << test::DescribeCopies(copies, false);
  }
  // The connection stays open, as the control channel's does.
  for (std::string_view secret : {kHeader, kHeader.substr(7)}) {
    const auto live = test::LiveSecretCopies(secret);
    EXPECT_TRUE(live.empty()) << test::DescribeLiveCopies(live);
  }
  conn->Shutdown();
  conn.reset();
  const auto live = test::LiveSecretCopies(kHeader.substr(7));
  EXPECT_TRUE(live.empty()) << test::DescribeLiveCopies(live);
}

}  // namespace
}  // namespace qb::websocket
