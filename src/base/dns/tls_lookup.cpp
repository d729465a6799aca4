/*
 * Looks up a host's A records by sending one length-prefixed DNS query over a new TLS connection
 * and parsing the single reply. LookupIPv4OverTLS checks its input and builds the query before it
 * opens a socket, then connects, shakes hands, writes and reads in that order. The socket is
 * non-blocking, so each step that would block waits in waitFD, which also notices the end of the
 * context. Connecting has its own time limit, while the handshake, the write and both reads share
 * another. ParseIPv4Answer needs no connection and matches the reply to the query by identifier.
 */
#include "base/dns/tls_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/crypto/random.h"
#include "base/tls/client.h"

namespace qb::dns {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kContextCheck = std::chrono::milliseconds(100);
// The largest length that the two-byte prefix of a message can express.
constexpr std::size_t kMaxMessage = 65535;

// Closes the descriptor on scope exit; -1 means it owns nothing.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};
struct sslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string sslText() {
  // Takes the oldest queued error and drops the rest, because an entry left in this thread's queue
  // could make a later SSL_get_error misjudge its result.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The step's own limit on the monotonic clock. A deadline of the context is
// not converted here: it is measured on the clock the context was made with,
// which ends the context, and the waits ask the context every 100 ms.
Clock::time_point limitOf(std::chrono::milliseconds own) { return Clock::now() + own; }

// Waits until fd is ready for events, the limit passes or the context ends;
// the context is asked at least every 100 ms.
Error waitFD(const Context& ctx, int fd, short events, Clock::time_point until, std::string_view step) {
  for (;;) {
    // Asked before the limit, so the context's cause is reported when both have ended.
    if (ctx.Err()) return Cause(ctx);
    // Truncates to whole milliseconds: less than 1 ms left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Errorf("%s: timed out", step);
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // With 250 ms left the polls last about 100, 100 and 50 ms. An interrupted or empty poll loops
    // and recomputes what is left.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kContextCheck)).count()));
    if (rc < 0 && errno != EINTR) return Errorf("%s: %s", step, std::strerror(errno));
    // Error and hang-up events also count as ready; the caller's next call on the socket finds the
    // reason.
    if (rc > 0) return {};
  }
}

// On success the caller owns the returned descriptor and must close it.
Result<int> connectTCP(const Context& ctx, const netip::AddrPort& to, std::chrono::milliseconds timeout) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(to.port());
  const auto b = to.addr().As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("resolver socket: %s", std::strerror(errno)));
  fdCloser guard{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    if (errno != EINPROGRESS) return Fail(Errorf("connect to resolver: %s", std::strerror(errno)));
    QB_CHECK(waitFD(ctx, fd, POLLOUT, limitOf(timeout), "connect to resolver"));
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return Fail(Errorf("connect to resolver: %s", std::strerror(soerr)));
  }
  // Disarms the guard, which closes the socket on the earlier returns.
  guard.fd = -1;
  return fd;
}

Result<tls::ContextPtr> tlsContext(const TLSResolver& r) {
  // Roots given but empty trust nothing, not the system's.
  if (r.RootCAs && r.RootCAs->empty()) {
    return Fail(Error::New("resolver TLS: roots: no certificate in the given roots"));
  }
  return tls::NewClientContext({.what = "resolver TLS", .roots_pem = r.RootCAs.value_or("")});
}

// Runs one TLS operation to completion over the non-blocking socket.
template <typename Op>
Result<int> tlsStep(const Context& ctx, SSL* ssl, int fd, Clock::time_point until, std::string_view step, Op op) {
  for (;;) {
    const int rc = op();
    if (rc > 0) return rc;
    const int e = SSL_get_error(ssl, rc);
    // The wait follows what TLS asks for, not the operation: a write may need to read first, and
    // the reverse.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      QB_CHECK(waitFD(ctx, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, step));
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return Fail(Errorf("%s: resolver closed the connection", step));
    if (e == SSL_ERROR_SSL) {
      // A rejected certificate surfaces as a general TLS error, so the verify result is consulted
      // for the precise reason.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(Errorf("%s: resolver certificate: %s", step, X509_verify_cert_error_string(verify)));
      }
    }
    return Fail(Errorf("%s: %s", step, sslText()));
  }
}

Error readFull(const Context& ctx, SSL* ssl, int fd, Clock::time_point until, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  // SSL_read may deliver fewer bytes than asked. The limit is fixed by the caller, so a trickle of
  // bytes does not extend it.
  while (got < n) {
    auto r = tlsStep(ctx, ssl, fd, until, "read resolver answer",
                     [&] { return SSL_read(ssl, out + got, static_cast<int>(n - got)); });
    if (!r) return r.error();
    got += static_cast<std::size_t>(*r);
  }
  return {};
}

}  // namespace

Result<std::vector<netip::Addr>> LookupIPv4OverTLS(const Context& ctx, const TLSResolver& resolver,
                                                   std::string_view host) {
  if (ctx.Err()) return Fail(Cause(ctx));
  auto to = netip::ParseAddrPort(resolver.Address);
  if (!to) return Fail(Errorf("resolver address %q: %w", resolver.Address, to.error()));
  if (!to->addr().Is4()) return Fail(Errorf("resolver address %q is not an IPv4 address", resolver.Address));
  // A NUL byte would end the name early at c_str() below and query a different name.
  if (host.empty() || host.size() > 253 || host.find('\0') != std::string_view::npos) {
    return Fail(Error::New("name to look up is not a host name"));
  }
  std::string fqdn(host);
  if (fqdn.back() != '.') fqdn += '.';

  std::array<std::uint8_t, 2> idBytes{};
  QB_CHECK(crypto::SystemRandom().Fill(idBytes));
  const unsigned short id = static_cast<unsigned short>(idBytes[0] << 8 | idBytes[1]);
  unsigned char* query = nullptr;
  int queryLen = 0;
  // The 1 asks for recursion; the final 0 leaves out the EDNS record.
  if (ares_create_query(fqdn.c_str(), ns_c_in, ns_t_a, id, 1, &query, &queryLen, 0) != ARES_SUCCESS) {
    return Fail(Error::New("name to look up is not a host name"));
  }
  // The prefix is big-endian. For example.org the query is 12 + 13 + 4 = 29 bytes, so the prefix
  // is 0x00 0x1D and 31 bytes are sent.
  std::string message(2, '\0');
  message[0] = static_cast<char>(queryLen >> 8);
  message[1] = static_cast<char>(queryLen & 0xFF);
  message.append(reinterpret_cast<const char*>(query), static_cast<std::size_t>(queryLen));
  ares_free_string(query);

  auto tls = QB_TRY(tlsContext(resolver));
  const int fd = QB_TRY(connectTCP(ctx, *to, resolver.ConnectTimeout));
  fdCloser guard{fd};
  // Declared after guard, so the SSL object is freed before its descriptor is closed.
  std::unique_ptr<SSL, sslFree> ssl(SSL_new(tls.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return Fail(Errorf("resolver TLS: %s", sslText()));
  QB_CHECK(tls::SetPeerName(ssl.get(), resolver.ServerName, tls::NameCheck::kVerify, "resolver TLS"));
  // Starts only once connected: with the defaults, connecting and exchanging may take 8 s each, 16
  // s together.
  const Clock::time_point until = limitOf(resolver.ExchangeTimeout);
  QB_CHECK(tlsStep(ctx, ssl.get(), fd, until, "resolver TLS handshake", [&] { return SSL_connect(ssl.get()); }));
  std::size_t sent = 0;
  while (sent < message.size()) {
    // sent changes only after a successful write, so a retry repeats the same buffer and length,
    // as OpenSSL requires by default.
    const int n = QB_TRY(tlsStep(ctx, ssl.get(), fd, until, "send query to resolver", [&] {
      return SSL_write(ssl.get(), message.data() + sent, static_cast<int>(message.size() - sent));
    }));
    sent += static_cast<std::size_t>(n);
  }
  std::array<unsigned char, 2> lenBytes{};
  QB_CHECK(readFull(ctx, ssl.get(), fd, until, lenBytes.data(), 2));
  // Bytes 0x01 0x2C give 300. Anything under 12 cannot hold a DNS header.
  const std::size_t answerLen = static_cast<std::size_t>(lenBytes[0]) << 8 | lenBytes[1];
  if (answerLen < 12 || answerLen > kMaxMessage) return Fail(Error::New("resolver answer is malformed"));
  std::vector<unsigned char> answer(answerLen);
  QB_CHECK(readFull(ctx, ssl.get(), fd, until, answer.data(), answerLen));
  return ParseIPv4Answer(answer, id);
}

Result<std::vector<netip::Addr>> ParseIPv4Answer(std::span<const unsigned char> answer, unsigned short id) {
  if (answer.size() < 12 || answer.size() > kMaxMessage) return Fail(Error::New("resolver answer is malformed"));
  // The header: the query's identifier, a response, and its result code.
  if ((answer[0] << 8 | answer[1]) != id || (answer[2] & 0x80) == 0) {
    return Fail(Error::New("resolver answer does not answer the query"));
  }
  // The code is the low four bits: 0x83 gives 3, the name does not exist.
  const int rcode = answer[3] & 0x0F;
  if (rcode == ns_r_nxdomain) return Fail(ErrNameNotFound);
  if (rcode != ns_r_noerror) return Fail(Errorf("resolver refused the query (result code %d)", rcode));
  std::array<ares_addrttl, 32> ttls{};
  // On input the capacity, on output the number filled in; addresses beyond 32 are dropped.
  int count = static_cast<int>(ttls.size());
  const int rc = ares_parse_a_reply(answer.data(), static_cast<int>(answer.size()), nullptr, ttls.data(), &count);
  if (rc == ARES_ENODATA || (rc == ARES_SUCCESS && count == 0)) return Fail(ErrNoAddress);
  if (rc != ARES_SUCCESS) return Fail(Errorf("resolver answer is malformed: %s", ares_strerror(rc)));
  std::vector<netip::Addr> out;
  for (int i = 0; i < count; ++i) {
    std::array<std::uint8_t, 4> b{};
    // ipaddr is already in network byte order, so its bytes are copied unswapped.
    std::memcpy(b.data(), &ttls[static_cast<std::size_t>(i)].ipaddr, 4);
    out.push_back(netip::Addr::From4(b));
  }
  return out;
}

}  // namespace qb::dns
