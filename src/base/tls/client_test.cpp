/*
 * Tests the client contexts with real handshakes against an openssl s_server child process on
 * loopback. The fixture issues the certificates, SServer starts the peer and learns its port from
 * the peer's log, and handshake() makes one connection and reduces the outcome to a string, empty
 * on success. The same log later shows which extensions the client sent. As a peer takes a single
 * connection, each handshake needs an SServer of its own. Refusals that come before any network
 * traffic are tested without a peer.
 */
#include "base/tls/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace qb::tls {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// openssl s_server on a loopback port, as an independent peer. It answers
// one connection (as a web page, so it never waits on its input) and
// prints the extensions the client sent.
class SServer {
 public:
  // Returns once the peer listens, or after 60 seconds with port() still 0, which the tests assert
  // against before connecting.
  SServer(const test::IssuedCert& cert, std::vector<std::string> protocol_args) {
    const char* tmp = std::getenv("TMPDIR");
    // The process id and the counter together keep the log names of concurrent test processes and
    // successive peers apart. The path is fixed before the fork, so parent and child agree on it.
    log_ = std::filesystem::path(tmp ? tmp : "/tmp") / ("s_server." + std::to_string(getpid()) + "." +
                                                          std::to_string(++counter_));
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide; the real number
    // is read from the log below.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert_path.string(),
                                      "-key", cert.key_path.string(), "-naccept", "1", "-tlsextdebug", "-www"};
    args.insert(args.end(), protocol_args.begin(), protocol_args.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // _exit leaves the child without running the exit handlers and buffer flushes it inherited
      // from the test process.
      if (out < 0 || in < 0) _exit(126);
      // The descriptors were opened close-on-exec, but dup2 clears that flag on the copies, so 0,
      // 1 and 2 survive execvp while the originals close.
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = readAll(log_);
      if (auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 17);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SServer() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child so no zombie stays behind. Until this call its id cannot be reused, so the
      // kill above hits the right process even if the peer has already exited.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  int port() const { return port_; }
  std::string Output() const { return readAll(log_); }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

// One blocking handshake with the context toward the port, the peer named
// host. Empty on success, else why it failed.
std::string handshake(SSL_CTX* ctx, int port, std::string_view host, NameCheck check) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each blocking read to 10 seconds, so a silent peer fails the test instead of hanging
  // it.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return "connect failed";
  }
  SSL* ssl = SSL_new(ctx);
  std::string out;
  // Must come before SSL_connect: the server name travels in the first message, and the name check
  // applies while the certificate is verified. A true Error is a refusal, and its message becomes
  // the result.
  if (Error err = SetPeerName(ssl, host, check, "test TLS")) {
    out = err.Message();
  } else {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      // The verify result stays X509_V_OK when the handshake breaks before a certificate is
      // judged. A peer limited to TLS 1.2 against a floor of 1.3 therefore gives "handshake
      // failed", while a wrong name gives "hostname mismatch".
      const long verify = SSL_get_verify_result(ssl);
      out = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake failed";
      // The error queue belongs to the thread; entries left here could surface as the reason of a
      // later, unrelated failure.
      ERR_clear_error();
    } else {
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  // SSL_set_fd does not hand over ownership of the socket, so it is closed separately from the
  // SSL.
  close(fd);
  return out;
}

// Two unrelated authorities: ca issues the server's certificate, stranger stands for one the
// client has no reason to trust. server must stay declared after ca, whose value its initializer
// uses.
class ClientContextTest : public ::testing::Test {
 protected:
  test::TestCA ca;
  test::TestCA stranger;
  // ECDSA: the TLS 1.1 peer cannot sign with Ed25519.
  test::IssuedCert server = ca.IssueServer({.key = test::KeyType::EcdsaP256});
};

TEST_F(ClientContextTest, HandshakesAgainstOpensslServer) {
  struct Case {
    const char* name;
    ClientOptions options;
    std::string host;
    std::vector<std::string> server_args;
    std::string failure;  // empty: the handshake succeeds
  };
  const std::vector<std::string> modern;  // the peer's defaults: TLS 1.2 and 1.3
  // The lowered security level makes the peer itself willing to speak TLS 1.1, so the refusal
  // comes from the client's version floor.
  const std::vector<std::string> tls11 = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
  const std::vector<std::string> tls12 = {"-tls1_2"};
  const std::string kUntrusted = "unable to get local issuer certificate";
  const Case cases[] = {
      {"trusted, name matches", {.roots_pem = ca.cert_pem()}, "localhost", modern, ""},
      {"trusted, address matches", {.roots_pem = ca.cert_pem()}, "127.0.0.1", modern, ""},
      {"roots from a file", {.roots_file = ca.cert_path().string()}, "localhost", modern, ""},
      {"wrong host name", {.roots_pem = ca.cert_pem()}, "other.example.test", modern, "hostname mismatch"},
      {"wrong address", {.roots_pem = ca.cert_pem()}, "127.0.0.2", modern, "IP address mismatch"},
      {"name differing by a label", {.roots_pem = ca.cert_pem()}, "a.localhost", modern, "hostname mismatch"},
      {"untrusted CA", {.roots_pem = stranger.cert_pem()}, "localhost", modern, kUntrusted},
      {"system roots do not hold the test CA", {}, "localhost", modern, kUntrusted},
      {"TLS 1.1 peer", {.roots_pem = ca.cert_pem()}, "localhost", tls11, "handshake failed"},
      {"TLS 1.2 peer, floor 1.2", {.roots_pem = ca.cert_pem()}, "localhost", tls12, ""},
      {"TLS 1.2 peer, floor 1.3", {.min_version = MinVersion::k13, .roots_pem = ca.cert_pem()}, "localhost", tls12,
       "handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewClientContext(c.options);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    // Started anew for each case, since -naccept 1 makes the peer quit after one connection.
    SServer peer(server, c.server_args);
    ASSERT_NE(peer.port(), 0) << peer.Output();
    const std::string failure = handshake(ctx->get(), peer.port(), c.host, NameCheck::kVerify);
    EXPECT_EQ(failure, c.failure) << peer.Output();
  }
}

TEST_F(ClientContextTest, ServerNameGoesOutForNamesOnly) {
  auto ctx = NewClientContext({.roots_pem = ca.cert_pem()});
  ASSERT_TRUE(ctx);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    SServer peer(server, {});
    ASSERT_NE(peer.port(), 0) << peer.Output();
    EXPECT_EQ(handshake(ctx->get(), peer.port(), host, NameCheck::kVerify), "");
    const bool sent = peer.Output().find("TLS client extension \"server name\"") != std::string::npos;
    EXPECT_EQ(sent, std::string_view(host) == "localhost") << peer.Output();
  }
}

TEST_F(ClientContextTest, PinnedPeerLeavesTheChainToTheCaller) {
  auto ctx = NewClientContext({.trust = Trust::kPinnedByCaller});
  ASSERT_TRUE(ctx) << ctx.error().Message();
  // Issued by an authority the context was never given: with Trust::kRoots this handshake would
  // fail. The empty result shows that no chain check ran, which leaves the comparison with a pin
  // to the caller.
  const test::IssuedCert foreign = stranger.IssueServer({.key = test::KeyType::EcdsaP256});
  SServer peer(foreign, {});
  ASSERT_NE(peer.port(), 0) << peer.Output();
  EXPECT_EQ(handshake(ctx->get(), peer.port(), "localhost", NameCheck::kSkip), "");
  EXPECT_NE(peer.Output().find("TLS client extension \"server name\""), std::string::npos);
}

TEST_F(ClientContextTest, RefusesWhatWouldLeaveAPeerUnchecked) {
  auto verified = NewClientContext({.roots_pem = ca.cert_pem()});
  ASSERT_TRUE(verified);
  // No socket is attached, as SetPeerName decides without any traffic. A true Error means refused:
  // first the skipped check on a verifying context, then the empty name.
  SSL* ssl = SSL_new(verified->get());
  EXPECT_TRUE(SetPeerName(ssl, "localhost", NameCheck::kSkip));
  EXPECT_TRUE(SetPeerName(ssl, "", NameCheck::kVerify));
  SSL_free(ssl);

  struct Case {
    const char* name;
    ClientOptions options;
  };
  const Case bad[] = {
      {"no certificate in the roots", {.roots_pem = "not a certificate"}},
      {"two root sources", {.roots_pem = ca.cert_pem(), .roots_file = ca.cert_path().string()}},
      {"missing root file", {.roots_file = "/nonexistent/roots.pem"}},
      {"roots for a pinned peer", {.trust = Trust::kPinnedByCaller, .roots_pem = ca.cert_pem()}},
  };
  // These options must fail while the context is built, before a connection could use it.
  for (const Case& c : bad) {
    auto ctx = NewClientContext(c.options);
    EXPECT_FALSE(ctx) << c.name;
  }
}

}  // namespace
}  // namespace qb::tls
