// The scripted websocket server, on Boost.Beast's synchronous API: every
// connection gets a thread that runs the test's script, so a script reads as
// a plain sequence of steps.
#include "support/websocket_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <list>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/sync/mutex.h"

namespace qb::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Stream = ws::stream<asio::ssl::stream<tcp::socket>>;

// What a session needs of its server: the stop signal and the registry of
// open sockets that the destructor shuts down.
struct ServerShared {
  sync::Mutex mu;
  sync::CondVar stopped_cv;
  bool stopping GUARDED_BY(mu) = false;
  std::set<int> open_fds GUARDED_BY(mu);
  // Atomic because session threads count up while TlsFailures reads it without mu.
  std::atomic<int> tls_failures{0};
};

// The state of one connection, owned by serve on the connection's thread and borrowed by the
// WebSocketSession that the handler sees. Apart from fd the fields have no lock, so the session's
// methods belong on that thread; Shutdown is the one made for calls from another.
struct WebSocketSession::Impl {
  ServerShared& shared;
  Stream stream;
  // The socket's descriptor until it is closed: the server's destructor
  // shuts down every one still open.
  int fd GUARDED_BY(shared.mu) = -1;
  beasthttp::request<beasthttp::string_body> request;
  std::string target;
  std::string client_cn, client_der;
  bool answered = false;
  bool accepted = false;
  // A plain request's connection stays open for the next one when the
  // client keeps it (plain_requests), and was kept after the answer.
  bool keep_alive = false;
  bool kept = false;
  // Shared by the HTTP reads and Read. Bytes that arrive beyond one plain request stay here for
  // the next.
  beast::flat_buffer buffer;
  int pongs = 0;
  uint16_t close_code = 0;
  std::string close_reason;

  Impl(ServerShared& s, tcp::socket socket, asio::ssl::context& tls)
      : shared(s), stream(std::move(socket), tls) {
    fd = beast::get_lowest_layer(stream).native_handle();
    sync::MutexLock lock(shared.mu);
    shared.open_fds.insert(fd);
    // A connection accepted just before the stop may register after the destructor has gone
    // through open_fds. It then shuts itself down here, or its thread could block in a read and
    // the destructor would wait for it forever.
    if (shared.stopping) ::shutdown(fd, SHUT_RDWR);
  }

  ~Impl() { closeSocket(); }

  // Takes the descriptor out of the registry before closing it. Once closed, its number may be
  // given to another socket, which a later shutdown by number would hit. A second call finds fd at
  // -1 and does nothing, so Drop followed by the destructor closes once.
  void closeSocket() EXCLUDES(shared.mu) {
    {
      sync::MutexLock lock(shared.mu);
      if (fd < 0) return;
      shared.open_fds.erase(fd);
      fd = -1;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
  }
};

const std::string& WebSocketSession::Target() const { return impl_.target; }

const std::string& WebSocketSession::Body() const { return impl_.request.body(); }

std::optional<std::string> WebSocketSession::Header(std::string_view name) const {
  // The lookup ignores case and finds the first field when a name is repeated.
  auto it = impl_.request.find(beast::string_view(name.data(), name.size()));
  if (it == impl_.request.end()) return std::nullopt;
  return std::string(it->value());
}

// Collects the names in the order offered, over repeated headers and comma-separated lists alike.
// Surrounding spaces and empty items are dropped: "a, b,," gives "a" and "b".
std::vector<std::string> WebSocketSession::OfferedSubprotocols() const {
  std::vector<std::string> out;
  for (const auto& f : impl_.request) {
    if (f.name() != beasthttp::field::sec_websocket_protocol) continue;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

const std::string& WebSocketSession::ClientCommonName() const { return impl_.client_cn; }
const std::string& WebSocketSession::ClientCertDer() const { return impl_.client_der; }

bool WebSocketSession::IsUpgrade() const { return ws::is_upgrade(impl_.request); }

void WebSocketSession::Refuse(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  // The first answer wins: after an earlier Refuse or Accept nothing more is written.
  if (impl_.answered) return;
  impl_.answered = true;
  beasthttp::response<beasthttp::string_body> res{static_cast<beasthttp::status>(status), impl_.request.version()};
  // set replaces a field of the same name, so the last of a repeated header is the one sent.
  for (auto& [k, v] : headers) res.set(k, v);
  // The connection is kept only when the server takes plain requests, this one is no upgrade, and
  // the client's own version and Connection header allow it.
  const bool keep = impl_.keep_alive && !ws::is_upgrade(impl_.request) && impl_.request.keep_alive();
  res.keep_alive(keep);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so the body has to be set first.
  res.prepare_payload();
  beast::error_code ec;
  // Written to the TLS stream below the websocket layer, as no upgrade has taken place.
  beasthttp::write(impl_.stream.next_layer(), res, ec);
  // serve looks at kept to decide whether to read another request. A failed write leaves it false,
  // and the socket is closed.
  impl_.kept = keep && !ec;
  if (!impl_.kept) impl_.closeSocket();
}

bool WebSocketSession::Accept(std::string subprotocol) {
  // A repeated call gives the first one's result. After Refuse that is false, and the reading and
  // sending methods then fail at once because accepted was never set.
  if (impl_.answered) return impl_.accepted;
  impl_.answered = true;
  // The decorator runs while accept builds its response, so it must be installed before that call.
  impl_.stream.set_option(ws::stream_base::decorator([subprotocol](ws::response_type& res) {
    if (!subprotocol.empty()) res.set(beasthttp::field::sec_websocket_protocol, subprotocol);
  }));
  // Beast calls this from inside a read, so the count only moves while the script is reading.
  impl_.stream.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) impl_.pongs++;
  });
  beast::error_code ec;
  // serve has already taken the request off the stream, so it is passed in; an accept without it
  // would wait for another one.
  impl_.stream.accept(impl_.request, ec);
  impl_.accepted = !ec;
  return impl_.accepted;
}

std::optional<WebSocketFrame> WebSocketSession::Read() {
  if (!impl_.accepted) return std::nullopt;
  beast::error_code ec;
  // Beast appends to the buffer, so the previous message is removed first.
  impl_.buffer.consume(impl_.buffer.size());
  impl_.stream.read(impl_.buffer, ec);
  if (ec) {
    // Only a completed closing handshake fills in the code and reason. After any other error they
    // keep their values, 0 and "" at the start.
    if (ec == ws::error::closed) {
      impl_.close_code = static_cast<uint16_t>(impl_.stream.reason().code);
      const auto& r = impl_.stream.reason().reason;
      impl_.close_reason = std::string(r.data(), r.size());
    }
    return std::nullopt;
  }
  WebSocketFrame f;
  f.text = impl_.stream.got_text();
  f.data = beast::buffers_to_string(impl_.buffer.data());
  return f;
}

bool WebSocketSession::Send(std::string_view data, bool text) {
  if (!impl_.accepted) return false;
  beast::error_code ec;
  // The message type is a lasting setting of the stream, so it is set anew for each message.
  impl_.stream.text(text);
  impl_.stream.write(asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool WebSocketSession::SendRaw(std::string_view bytes) {
  if (!impl_.accepted) return false;
  beast::error_code ec;
  asio::write(impl_.stream.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool WebSocketSession::Ping(std::string_view payload) {
  if (!impl_.accepted) return false;
  beast::error_code ec;
  // A control frame carries at most 125 bytes, and ping_data throws on a longer payload instead of
  // this returning false.
  impl_.stream.ping(ws::ping_data(payload.data(), payload.size()), ec);
  return !ec;
}

int WebSocketSession::Pongs() const { return impl_.pongs; }

void WebSocketSession::Close(uint16_t code, std::string_view reason) {
  if (!impl_.accepted) return;
  beast::error_code ec;
  // Sends the close frame, then reads and discards messages until the client's close frame
  // arrives, so a client that does not answer can block it. The reason may have at most 123 bytes,
  // since the code takes two of a control frame's 125. The client's code is not recorded here,
  // only in Read.
  impl_.stream.close(ws::close_reason(static_cast<ws::close_code>(code),
                                      beast::string_view(reason.data(), reason.size())),
                     ec);
}

// Sends neither a close frame nor a TLS close_notify, so the client sees the connection simply
// end.
void WebSocketSession::Drop() { impl_.closeSocket(); }

void WebSocketSession::Shutdown() {
  // Under the lock that closeSocket takes, so the descriptor is still this
  // session's when it is shut down.
  sync::MutexLock lock(impl_.shared.mu);
  // Shuts down without closing: the blocked read wakes up, and the session's own thread still
  // closes the descriptor.
  if (impl_.fd >= 0) ::shutdown(impl_.fd, SHUT_RDWR);
}

void WebSocketSession::Echo() {
  while (auto f = Read()) {
    if (!Send(f->data, f->text)) return;
  }
}

// Waiting releases the lock, so other sessions can still register and close. A stop that came
// earlier is seen at once. Shutdown does not end this wait, as it leaves the stopping flag alone.
void WebSocketSession::Stall() {
  sync::UniqueLock lock(impl_.shared.mu);
  impl_.shared.stopped_cv.Wait(lock, [&]() REQUIRES(impl_.shared.mu) { return impl_.shared.stopping; });
}

uint16_t WebSocketSession::CloseCode() const { return impl_.close_code; }
const std::string& WebSocketSession::CloseReason() const { return impl_.close_reason; }

struct WebSocketServer::Impl {
  ServerShared shared;
  // Its sockets are used with blocking calls only, so nothing has to run it.
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  // Set by the constructor before the accept thread starts, then only read.
  Handler handler;
  bool plain_requests = false;
  uint16_t port = 0;
  std::thread accept_thread;
  // Separate from shared.mu because the destructor holds this one while it joins the sessions, and
  // each of them needs shared.mu to close its socket. With a single mutex they would deadlock.
  sync::Mutex threads_mu;
  std::list<std::thread> sessions GUARDED_BY(threads_mu);

  // Runs one connection from handshake to close on its own thread. Every return destroys s, whose
  // destructor closes the socket and takes it out of the registry.
  void serve(tcp::socket socket) {
    auto s = std::make_unique<WebSocketSession::Impl>(shared, std::move(socket), tls);
    beast::error_code ec;
    s->stream.next_layer().handshake(asio::ssl::stream_base::server, ec);
    // Under kRequire, a client without an acceptable certificate ends here, and the handler never
    // hears of it.
    if (ec) {
      shared.tls_failures++;
      return;
    }
    SSL* ssl = s->stream.next_layer().native_handle();
    // The call returns a reference of our own, freed below, or null when the client sent no
    // certificate.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      s->client_cn = cn;
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with
      // OPENSSL_free. On failure the length is not positive and client_der stays empty.
      int len = i2d_X509(peer, &der);
      if (len > 0) s->client_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
      X509_free(peer);
    }
    s->keep_alive = plain_requests;
    for (;;) {
      beasthttp::read(s->stream.next_layer(), s->buffer, s->request, ec);
      if (ec) return;
      s->target = std::string(s->request.target());
      WebSocketSession session(*s);
      if (ws::is_upgrade(s->request)) {
        // Read uses this buffer for messages, so an upgraded session starts with it empty.
        // Anything the client sent ahead of the 101 is dropped.
        s->buffer.consume(s->buffer.size());
      } else if (!plain_requests) {
        session.Refuse(400, "not a websocket upgrade");
        return;
      }
      handler(session);
      if (!s->answered) session.Refuse(500, "the test script did not answer");
      // Only Refuse sets kept, so an upgraded connection ends when its handler returns.
      if (!s->kept) return;
      // The next request of the connection, answered afresh.
      s->kept = false;
      s->answered = false;
      // The parser builds on the message it is given, so fields of the last request must not
      // remain in it.
      s->request = {};
    }
  }
};

WebSocketServer::WebSocketServer(const IssuedCert& cert, const TestCA& ca, Handler handler,
                                 WebSocketServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.handler = std::move(handler);
  i.plain_requests = options.plain_requests;
  SSL_CTX* c = i.tls.native_handle();
  SSL_CTX_set_min_proto_version(c, options.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  boost::system::error_code ec;
  // Without a chain the server presents the leaf alone.
  std::string chain = cert.chain_pem.empty() ? cert.cert_pem : cert.chain_pem;
  i.tls.use_certificate_chain(asio::buffer(chain), ec);
  if (!ec) i.tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("websocket server certificate: " + ec.message());
  if (options.client_cert != ClientCertMode::kNone) {
    std::string roots = options.client_ca_pem.empty() ? ca.cert_pem() : options.client_ca_pem;
    i.tls.add_certificate_authority(asio::buffer(roots), ec);
    if (ec) throw std::runtime_error("websocket server client roots: " + ec.message());
    // SSL_VERIFY_PEER alone asks for a certificate and checks one that is sent, but lets a client
    // without any through. The second flag turns that client away too.
    int mode = SSL_VERIFY_PEER;
    if (options.client_cert == ClientCertMode::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(c, mode, nullptr);
  }

  // Port 0 lets the kernel choose; the chosen port is read back once the socket listens. From then
  // on connections queue up, so a client may dial as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol(), ec);
  if (!ec) i.acceptor.bind(ep, ec);
  if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("websocket server listen: " + ec.message());
  i.port = i.acceptor.local_endpoint().port();

  // Started last, so that none of the throws above leaves a running thread behind. It refers to
  // the Impl, which outlives it because the destructor joins it.
  i.accept_thread = std::thread([&i] {
    for (;;) {
      tcp::socket socket(i.ioc);
      boost::system::error_code aec;
      i.acceptor.accept(socket, aec);
      {
        sync::MutexLock lock(i.shared.mu);
        // Checked before the accept error, because the destructor's shutdown of the listener shows
        // up as one. Other errors just lead to another accept.
        if (i.shared.stopping) return;
      }
      if (aec) continue;
      sync::MutexLock lock(i.threads_mu);
      // A finished session's thread stays in the list until the destructor joins it.
      i.sessions.emplace_back([&i, s = std::move(socket)]() mutable { i.serve(std::move(s)); });
    }
  });
}

WebSocketServer::~WebSocketServer() {
  Impl& i = *impl_;
  {
    // Setting the flag and going through open_fds under one lock leaves no gap: a session is
    // either in the set already or sees stopping when it registers.
    sync::MutexLock lock(i.shared.mu);
    i.shared.stopping = true;
    // Wake the blocked accept and every blocked session read.
    ::shutdown(i.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : i.shared.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  i.shared.stopped_cv.NotifyAll();
  // Joined before threads_mu is taken, since the accept thread may still need that lock to add a
  // session. After this the list no longer grows.
  i.accept_thread.join();
  sync::MutexLock lock(i.threads_mu);
  // A handler blocked on something other than its socket or Stall holds up this join.
  for (auto& t : i.sessions) t.join();
}

uint16_t WebSocketServer::Port() const { return impl_->port; }

std::string WebSocketServer::URL(std::string_view path) const {
  // The path is appended as it is, so it needs its leading slash.
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int WebSocketServer::TlsFailures() const { return impl_->shared.tls_failures; }

}  // namespace qb::test
