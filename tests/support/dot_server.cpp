/*
 * A background thread accepts loopback connections one at a time, completes the TLS handshake and
 * relays DNS messages until the client leaves or a step fails. Each query is read whole, its two
 * length bytes included, and sent over a fresh TCP connection to the upstream, whose answer comes
 * back in the same framing. The constructor loads the certificate and listens before it starts the
 * thread, so the address is usable once it returns. The destructor raises a flag that the thread
 * polls, and joins it before releasing the socket and TLS context.
 */
#include "support/dot_server.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace qb::test {
namespace {

// TCP may deliver a message in pieces, so this loops until n bytes are in. End of stream and a
// read error both give false; n of zero succeeds without reading.
bool readAll(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// False also covers a client that closed its side and the receive timeout set in handle().
bool sslReadAll(SSL* ssl, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = SSL_read(ssl, out + got, static_cast<int>(n - got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One length-prefixed DNS message from the name server's TCP port.
bool askUpstream(const std::string& upstream, const std::vector<unsigned char>& query,
                 std::vector<unsigned char>* answer) {
  const std::size_t colon = upstream.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(upstream.substr(colon + 1))));
  ::inet_pton(AF_INET, upstream.substr(0, colon).c_str(), &sin.sin_addr);
  // The name server is taken as up once its UDP port is; its TCP listener
  // can follow a moment later on a loaded machine, so a refused connection
  // is tried again for a while before the query fails.
  int fd = -1;
  bool connected = false;
  for (int attempt = 0; attempt < 40 && !connected; ++attempt) {
    // A socket whose connect was refused is closed and replaced, never reused. The pause comes
    // only before a retry, so 40 attempts wait about two seconds at most.
    if (fd >= 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    if (!connected && errno != ECONNREFUSED) break;
  }
  bool ok = connected && ::write(fd, query.data(), query.size()) == static_cast<ssize_t>(query.size());
  unsigned char len[2];
  if (ok) ok = readAll(fd, len, 2);
  if (ok) {
    answer->assign(len, len + 2);
    // The length is big-endian: bytes 1 and 44 mean 1 * 256 + 44 = 300, so the buffer grows to 302
    // with its prefix.
    answer->resize(2 + (static_cast<std::size_t>(len[0]) << 8 | len[1]));
    ok = readAll(fd, answer->data() + 2, answer->size() - 2);
  }
  ::close(fd);
  return ok;
}

}  // namespace

DoTServer::DoTServer(const IssuedCert& cert, std::string upstream) : upstream_(std::move(upstream)) {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* keyBio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  const bool ok = c != nullptr && x != nullptr && k != nullptr && SSL_CTX_use_certificate(c, x) == 1 &&
                  SSL_CTX_use_PrivateKey(c, k) == 1;
  // The context holds its own references to the certificate and key, so the local ones are
  // released on success and failure alike. The OpenSSL free functions accept null.
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    SSL_CTX_free(c);
    throw std::runtime_error("DoT test server: certificate");
  }
  tls_ = c;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into sin.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(c);
    throw std::runtime_error("DoT test server: listen");
  }
  port_ = ntohs(sin.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DoTServer::~DoTServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string DoTServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void DoTServer::serve() {
  while (!stopping_) {
    pollfd p{.fd = listen_, .events = POLLIN, .revents = 0};
    // The 50 ms limit lets an idle loop notice stopping_ without a connection to wake it.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that rejects the certificate still counts.
    ++connections_;
    handle(fd);
    ::close(fd);
  }
}

// One connection at a time: every test lookup opens its own.
void DoTServer::handle(int fd) {
  // A silent client would otherwise hold the only thread for good.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      unsigned char len[2];
      if (!sslReadAll(ssl, len, 2)) break;
      std::vector<unsigned char> query(len, len + 2);
      query.resize(2 + (static_cast<std::size_t>(len[0]) << 8 | len[1]));
      if (!sslReadAll(ssl, query.data() + 2, query.size() - 2)) break;
      if (stalled_) {
        // Until the client leaves (readable: closed) or the server stops.
        while (!stopping_) {
          pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
          if (::poll(&p, 1, 50) > 0) break;
        }
        break;
      }
      std::vector<unsigned char> answer;
      if (!askUpstream(upstream_, query, &answer)) break;
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
    }
  }
  // OpenSSL queues errors per thread; clearing them keeps this connection's failures from reaching
  // the next one. SSL_free leaves fd open for serve() to close.
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace qb::test
