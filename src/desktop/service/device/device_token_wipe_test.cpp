// The device session token through its whole life (the exchange that gets
// it, the cache, each request's header, a rejection that drops it, the
// client's end) against a device API server in another process, with every
// heap block the process frees searched for the token's bytes: a copy that
// was let go without wiping shows, whoever held it.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/unique_secret.h"
#include "desktop/service/device/device_session.h"
#include "support/freed_secret_scan.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/unused_port.h"

namespace qb::desktop::service {
namespace {


// The peer: sessions hand out the tokens given on its command line in turn;
// a heartbeat is answered when it carries the newest token, except the
// second one, which is refused with 401 as a revoked token would be.
constexpr const char* kServer = R"(import base64, datetime, http.server, os, ssl, sys
port, cert, key, tokens = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
issued, beats = [], [0]
def at(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.strftime('%Y-%m-%dT%H:%M:%SZ')
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if self.path == '/device/v1/auth-challenges':
            c = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip('=')
            return self.answer(200, '{"challenge":"%s","expires_at":"%s"}' % (c, at(60)))
        if self.path == '/device/v1/auth-sessions':
            issued.append(tokens[len(issued)])
            return self.answer(200, '{"access_token":"%s","expires_at":"%s"}' % (issued[-1], at(600)))
        if self.path == '/device/v1/enrollments':
            return self.answer(201, '{"device_id":"0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b","credential_epoch":1}')
        if self.path == '/device/v1/heartbeats':
            beats[0] += 1
            if beats[0] != 2 and issued and self.headers.get('Authorization') == 'Bearer ' + issued[-1]:
                return self.answer(200, '{"server_time":"%s","next_after":"%s"}' % (at(0), at(30)))
            return self.answer(401, '{"error":{"code":"TOKEN_REVOKED"}}')
        self.answer(404, '{}')
s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print('ready', flush=True)
s.serve_forever()
)";

TEST(DeviceTokenWipe, NoCopyOfTheSessionTokenIsFreedUnwiped) {
  if (!test::FreedSecretScan::Available()) GTEST_SKIP() << "freed buffers are scanned in the AddressSanitizer build";
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "no python3";
  test::TempDir dir;
  test::TestCA ca;
  const test::IssuedCert cert = ca.IssueServer();
  const std::uint16_t port = test::UnusedPort();
  // Long random tokens: no other bytes of the run match them by chance.
  const std::string first = "tok1_5d2a9c7e3f1b8d4a6c0e2f9b7d3a5c1e8f6b4d2a";
  const std::string second = "tok2_b7e1d0c94a2f6e8b3d5c1a7f9e2b4d6c8a0f1e3d";
  test::PythonPeer server(dir.path(), kServer,
                          {std::to_string(port), cert.cert_path.string(), cert.key_path.string(), first, second});
  ASSERT_TRUE(server.Ready()) << server.Log();

  http::Options transport;
  transport.root_ca_pem = ca.cert_pem();
  transport.use_environment_proxy = false;
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  const crypto::SecretBytes key = crypto::Ed25519PrivateKey::Generate()->SeedAndPublic();
  const DeviceIdentity identity{.DeviceID = "0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b", .CredentialEpoch = 3,
                                .State = "ACTIVE"};
  const std::size_t ownersBefore = crypto::LiveUniqueSecrets();

  std::vector<std::string> secrets{first, second};  // made before the scan starts
  test::FreedSecretScan scan(std::move(secrets));
  {
    auto client = newDeviceAPIClient(origin, "0.1.0", "Linux", transport, SystemClockInstance());
    ASSERT_TRUE(client) << client.error().Message();
    auto api = *client;
    {
      auto session = api->AuthenticateDevice(Context(), key.view(), identity);
      ASSERT_TRUE(session) << session.error().Message();
      ASSERT_EQ(session->Bearer(), first);
      auto beat = api->RecordHeartbeat(Context(), session->Bearer());
      ASSERT_TRUE(beat) << beat.error().Message();
    }
    {
      // From the cache; the server refuses it, which drops it.
      auto session = api->AuthenticateDevice(Context(), key.view(), identity);
      ASSERT_TRUE(session) << session.error().Message();
      auto beat = api->RecordHeartbeat(Context(), session->Bearer());
      ASSERT_FALSE(beat);
    }
    {
      auto session = api->AuthenticateDevice(Context(), key.view(), identity);
      ASSERT_TRUE(session) << session.error().Message();
      ASSERT_EQ(session->Bearer(), second);
      auto beat = api->RecordHeartbeat(Context(), session->Bearer());
      ASSERT_TRUE(beat) << beat.error().Message();
    }
  }
  const auto copies = scan.Stop();
  EXPECT_EQ(crypto::LiveUniqueSecrets(), ownersBefore) << "a token outlived the client";
  EXPECT_EQ(test::OwnCopies(copies), 0u) << test::DescribeCopies(copies);
  EXPECT_EQ(scan.Overflow(), 0u);
  // libcurl's own request and receive buffers are wiped as it frees them;
  // OpenSSL wipes what it deciphered: no layer keeps a freed copy.
  EXPECT_TRUE(copies.empty()) << test::DescribeCopies(copies, false);
}

// In read-only data only: the scan of live memory looks in writable memory.
constexpr std::string_view kGrant = "grant_3f9a1c7e5b2d8f4a6c0e9b1d3f5a7c2e8b4d6f0a1c3e5b7d";

// The enrolment grant handed to the device API: no copy of it outlives the
// request, neither freed unwiped nor held.
TEST(DeviceTokenWipe, NoCopyOfTheEnrollmentGrantOutlivesItsRequest) {
  if (!test::FreedSecretScan::Available()) GTEST_SKIP() << "freed buffers are scanned in the AddressSanitizer build";
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "no python3";
  test::TempDir dir;
  test::TestCA ca;
  const test::IssuedCert cert = ca.IssueServer();
  const std::uint16_t port = test::UnusedPort();
  test::PythonPeer server(dir.path(), kServer,
                          {std::to_string(port), cert.cert_path.string(), cert.key_path.string(), "unused"});
  ASSERT_TRUE(server.Ready()) << server.Log();

  http::Options transport;
  transport.root_ca_pem = ca.cert_pem();
  transport.use_environment_proxy = false;
  auto client = newDeviceAPIClient("https://127.0.0.1:" + std::to_string(port), "0.1.0", "Linux", transport,
                                   SystemClockInstance());
  ASSERT_TRUE(client) << client.error().Message();
  {
    std::vector<std::string> secrets;
    secrets.emplace_back(kGrant);  // moved into the scan, which wipes it when it goes
    test::FreedSecretScan scan(std::move(secrets));
    // As the identity manager enrols: the grant's copy made for the
    // request, and wiped once the request is done.
    DeviceEnrollment enrollment{.EnrollmentGrant = std::string(kGrant), .DeviceName = "Desk PC",
                                .AuthPublicKey = encoding::Bytes(32, 1), .NetworkPublicKey = encoding::Bytes(32, 2),
                                .DiscoPublicKey = encoding::Bytes(32, 3), .NetworkRevision = "1"};
    auto enrolled = (*client)->Enroll(Context(), enrollment);
    crypto::Wipe(enrollment.EnrollmentGrant);
    ASSERT_TRUE(enrolled) << enrolled.error().Message();
    EXPECT_EQ(enrolled->CredentialEpoch, 1u);
    const auto copies = scan.Stop();
    EXPECT_EQ(test::OwnCopies(copies), 0u) << test::DescribeCopies(copies);
    EXPECT_TRUE(copies.empty()) << test::DescribeCopies(copies, false);
  }
  // The client stays, with its idle connection, as the service's does.
  const auto live = test::LiveSecretCopies(kGrant);
  EXPECT_TRUE(live.empty()) << test::DescribeLiveCopies(live);
}

}  // namespace
}  // namespace qb::desktop::service
