// The websocket client on Boost.Beast. Every operation runs asynchronously on
// the connection's own I/O thread (a single thread: an implicit strand), and
// the public calls block on its completion. That is what lets one read run
// while another thread writes or shuts down, and what gives deadlines and
// context cancellation a way in: both close the socket, which completes the
// pending operations at once.
#include "base/websocket/websocket.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sync/mutex.h"
#include "base/tls/client.h"

// Beast puts a client stream in its open state only at the end of an
// upgrade; its own tests reach that state through this friend of the
// stream. OpenInMemory does the same: a fresh stream, opened as the upgrade
// would open it when the server agreed to no extension, without the HTTP
// exchange (which would cost a fuzzer of the frame reader most of each
// input).
namespace boost::beast::websocket {
class stream_test {
 public:
  template <typename NextLayer, bool Deflate>
  static void openAsUpgradedClient(stream<NextLayer, Deflate>& s) {
    s.impl_->reset();
    s.impl_->open(role_type::client);
  }
};
}  // namespace boost::beast::websocket

namespace qb::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The byte stream under the websocket: TLS over TCP, or an in-memory peer
// (DialInMemory) that answers each write at once and ends the stream when
// it has nothing more to say. The websocket code above it is the same.
class Transport {
 public:
  using executor_type = asio::io_context::executor_type;

  Transport(asio::io_context& ioc, asio::ssl::context& tls) : ex_(ioc.get_executor()) { tls_.emplace(ioc, tls); }
  // `sent`: what the peer said before the client wrote anything.
  Transport(asio::io_context& ioc, InMemoryPeer peer, std::string sent = {})
      : ex_(ioc.get_executor()), peer_(std::move(peer)), pending_(std::move(sent)) {}

  executor_type get_executor() const { return ex_; }
  bool tls() const { return tls_.has_value(); }
  asio::ssl::stream<tcp::socket>& tlsStream() { return *tls_; }

  // The bytes of the upgrade request that carry a header's value (a bearer
  // token), wiped once the request is written: Beast frees the request
  // without wiping it when the upgrade ends, and the first read of the
  // answer comes after the last write of the request.
  void wipeOnRead(char* data, std::size_t size) { to_wipe_.emplace_back(data, size); }
  // The request is gone: nothing is left to wipe.
  void forgetWipes() { to_wipe_.clear(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    for (auto& [data, size] : to_wipe_) OPENSSL_cleanse(data, size);
    to_wipe_.clear();
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    beast::error_code ec;
    std::size_t n = 0;
    if (closed_) {
      ec = asio::error::operation_aborted;
    } else if (pending_.size() == taken_ && asio::buffer_size(buffers) > 0) {
      ec = asio::error::eof;
    } else {
      n = asio::buffer_copy(buffers, asio::buffer(pending_.data() + taken_, pending_.size() - taken_));
      taken_ += n;
    }
    asio::post(ex_, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_ && !to_wipe_.empty()) {
      // The upgrade request carries a header's value: it goes to TLS from a
      // buffer of ours, wiped once written. The TLS stream would otherwise
      // join the request's pieces into a buffer of its own and keep them
      // there for the connection's life.
      if (secret_out_.empty()) secret_out_.resize(kSecretChunk);
      const std::size_t n = asio::buffer_copy(asio::buffer(secret_out_), buffers);
      tls_->async_write_some(asio::buffer(secret_out_.data(), n),
                             [this, n, handler = std::forward<Handler>(handler)](beast::error_code ec,
                                                                                 std::size_t written) mutable {
                               OPENSSL_cleanse(secret_out_.data(), n);
                               std::move(handler)(ec, written);
                             });
      return;
    }
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    beast::error_code ec;
    std::size_t n = 0;
    if (closed_) {
      ec = asio::error::operation_aborted;
    } else {
      std::string written(asio::buffer_size(buffers), '\0');
      n = asio::buffer_copy(asio::buffer(written), buffers);
      pending_.erase(0, taken_);
      taken_ = 0;
      if (peer_) pending_ += peer_(written);
    }
    asio::post(ex_, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  // Ends every pending operation.
  void close() {
    closed_ = true;
    beast::error_code ignored;
    if (tls_) beast::get_lowest_layer(*tls_).close(ignored);
  }

  // What Beast calls on a stream whose timeout passed.
  friend void beast_close_socket(Transport& t) { t.close(); }

  // The end of the closing handshake (every operation here is asynchronous,
  // so Beast never asks for the blocking form).
  template <typename Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    if (t.tls_) {
      beast::async_teardown(role, *t.tls_, std::forward<Handler>(handler));
      return;
    }
    t.closed_ = true;
    asio::post(t.ex_, beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
  }

 private:
  executor_type ex_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  InMemoryPeer peer_;
  std::string pending_;  // what the peer said and the client has not read from taken_ on
  std::size_t taken_ = 0;
  bool closed_ = false;
  std::vector<std::pair<char*, std::size_t>> to_wipe_;
  // Sized once, never grown: a grown vector would leave its old block unwiped.
  static constexpr std::size_t kSecretChunk = 16 * 1024;
  std::vector<unsigned char> secret_out_;
};

using Stream = ws::stream<Transport>;

constexpr uint64_t kDefaultReadLimit = 16 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Target {
  std::string host;         // for DNS and certificate checks, without brackets
  std::string port;
  std::string host_header;  // as sent in Host
  std::string path;         // path and query
};

Result<Target> parseURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("websocket URL %q %s", url, why));
  };
  constexpr std::string_view kScheme = "wss://";
  if (url.size() < kScheme.size() || !equalFold(url.substr(0, kScheme.size()), kScheme)) {
    return bad("is not a wss URL");
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("carries user information");
  Target t;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("has an unterminated IPv6 address");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("has a malformed port");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return bad("has no host");
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || (p = p * 10 + (c - '0')) > 65535) return bad("has a malformed port");
    }
    if (p == 0) return bad("has a malformed port");
  }
  t.port = port.empty() ? "443" : std::string(port);
  bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != "443") t.host_header += ":" + t.port;
  t.path = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Result<std::vector<X509Ptr>> parsePemCerts(std::string_view pem, std::string_view what) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (out.empty()) return Fail(Errorf("websocket TLS: %s holds no PEM certificate", what));
  return out;
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> parseKey(std::string_view key) {
  EVP_PKEY* k = nullptr;
  if (key.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  } else if (key.size() == 32 || key.size() == 64) {
    k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()), 32);
  } else {
    auto p = reinterpret_cast<const unsigned char*>(key.data());
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size()));
  }
  if (k == nullptr) return Fail(Errorf("websocket TLS: client key: %s", sslErrors()));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(k);
}

// The client context: peer checks by the shared helper, then the client
// certificate this dial presents, if any.
Result<tls::ContextPtr> clientTls(const DialOptions& o) {
  auto ctx = QB_TRY(tls::NewClientContext({.what = "websocket TLS",
                                           .min_version = o.min_tls == TlsVersion::k13 ? tls::MinVersion::k13
                                                                                       : tls::MinVersion::k12,
                                           .roots_pem = o.root_ca_pem}));
  SSL_CTX* c = ctx.get();
  std::vector<X509Ptr> chain;
  if (!o.client_chain_pem.empty()) {
    chain = QB_TRY(parsePemCerts(o.client_chain_pem, "the client chain"));
  }
  for (const auto& der : o.client_chain_der) {
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      X509_free(x);
      return Fail(Errorf("websocket TLS: client chain holds a malformed DER certificate"));
    }
    chain.emplace_back(x);
  }
  if (chain.empty() != o.client_key.empty()) {
    return Fail(Error::New("websocket TLS: a client certificate needs its key and a key its certificate"));
  }
  if (!chain.empty()) {
    auto key = QB_TRY(parseKey(o.client_key));
    if (SSL_CTX_use_certificate(c, chain[0].get()) != 1) {
      return Fail(Errorf("websocket TLS: client certificate: %s", sslErrors()));
    }
    for (size_t i = 1; i < chain.size(); i++) {
      if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1) {
        return Fail(Errorf("websocket TLS: client chain: %s", sslErrors()));
      }
    }
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
      return Fail(Errorf("websocket TLS: client key does not match its certificate: %s", sslErrors()));
    }
  }
  return ctx;
}

// The state of one blocking call, shared by the caller and the I/O thread.
struct Op {
  bool Done() {
    sync::MutexLock lock(mu);
    return done;
  }

  sync::Mutex mu;
  sync::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  // Set with done; read after done without the lock.
  beast::error_code ec;
  // Written on the I/O thread only, read after done.
  bool finished = false;
  bool timed_out = false;
  bool canceled = false;
  bool too_big = false;
  std::string stage;  // of a dial: which step failed
  Message message;
  CloseInfo close;    // the peer's close frame, when a read ends with it
};

}  // namespace

std::optional<std::string> UpgradeResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  // Made by Dial only: an in-memory connection has no TLS, and making a
  // context is most of what such a connection would cost.
  std::optional<asio::ssl::context> tls;
  // Made by Dial only, as the TLS context: an in-memory connection resolves
  // nothing.
  std::optional<tcp::resolver> resolver;
  std::optional<Stream> stream;
  std::thread io;
  // An in-memory connection has no thread of its own: each call runs the
  // I/O on its caller's thread (DialInMemory).
  bool inline_io = false;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> read_limit{kDefaultReadLimit};
  sync::Mutex read_mu, write_mu;
  sync::Mutex state_mu;  // deadlines and the pong handler
  std::optional<Time> read_deadline GUARDED_BY(state_mu), write_deadline GUARDED_BY(state_mu);
  std::function<void(std::string_view)> pong_handler GUARDED_BY(state_mu);
  std::string subprotocol;
  UpgradeResponse response;
  beast::flat_buffer read_buffer;
  ws::response_type handshake_response;

  // On the I/O thread: ends every pending operation.
  void closeSocket() {
    closed = true;
    if (resolver) resolver->cancel();
    if (stream) stream->next_layer().close();
  }

  void stop() {
    if (inline_io) {
      closeSocket();
      work.reset();
      ioc.restart();
      ioc.run();
      return;
    }
    if (!io.joinable()) return;
    asio::post(ioc, [this] { closeSocket(); });
    work.reset();
    io.join();
    // Anything posted after the thread left (a late cancellation) runs here
    // and finds the socket closed.
    ioc.restart();
    ioc.run();
  }

  void complete(const std::shared_ptr<Op>& op, asio::steady_timer* timer, beast::error_code ec) {
    if (op->finished) return;
    op->finished = true;
    if (timer) timer->cancel();
    sync::MutexLock lock(op->mu);
    op->ec = ec;
    op->done = true;
    op->cv.NotifyAll();
  }

  // Runs start(op, done) on the I/O thread, bounded by the deadline and the
  // context, and waits for done(ec). A deadline or a context that ends
  // closes the connection.
  template <typename Start>
  std::shared_ptr<Op> run(const Context& ctx, std::optional<Time> deadline, Start start) {
    auto op = std::make_shared<Op>();
    auto timer = std::make_shared<asio::steady_timer>(ioc);
    asio::post(ioc, [this, op, timer, deadline, start = std::move(start)]() mutable {
      if (deadline) {
        timer->expires_after(*deadline - std::chrono::system_clock::now());
        timer->async_wait([this, op](beast::error_code ec) {
          if (ec || op->finished) return;
          op->timed_out = true;
          closeSocket();
        });
      }
      start(op, [this, op, timer](beast::error_code ec) { complete(op, timer.get(), ec); });
    });
    // The cancellation may run on another thread just as the call returns
    // and the connection goes away: it holds the connection only weakly.
    std::weak_ptr<Op> weak = op;
    std::weak_ptr<Impl> self = weak_from_this();
    auto reg = AfterFunc(ctx, [self, weak] {
      auto s = self.lock();
      auto o = weak.lock();
      if (!s || !o) return;
      Impl* impl = s.get();
      asio::post(impl->ioc, [impl, o] {
        if (o->finished) return;
        o->canceled = true;
        impl->closeSocket();
      });
    });
    if (inline_io) {
      // The caller's thread is the I/O thread: it runs the handlers until
      // its own operation completes.
      while (!op->Done()) ioc.run_one();
      return op;
    }
    sync::UniqueLock lock(op->mu);
    op->cv.Wait(lock, [&]() REQUIRES(op->mu) { return op->done; });
    return op;
  }

  Error failure(const Context& ctx, const Op& op, std::string_view what) {
    if (op.canceled) return ctx.Err() ? ctx.Err() : ErrCanceled;
    if (op.timed_out) return Errorf("websocket %s: %w", what, ErrTimeout);
    if (op.too_big) return Errorf("websocket %s: %w", what, ErrMessageTooBig);
    if (op.ec == ws::error::closed) {
      closed = true;
      std::string text = "websocket " + std::string(what) + ": " + ErrCloseReceived.Message() +
                         " (" + std::to_string(op.close.code) + " " + op.close.reason + ")";
      return Error::Typed(std::move(text), op.close, ErrCloseReceived);
    }
    if (op.ec == ws::error::message_too_big) return Errorf("websocket %s: %w", what, ErrMessageTooBig);
    if (closed) return Errorf("websocket %s: %w", what, ErrClosed);
    return Errorf("websocket %s: %s", what, op.ec.message());
  }

  // After a failed read or write the stream's state is unknown: close it.
  void breakConnection() {
    asio::post(ioc, [this] { closeSocket(); });
  }

  // On the I/O thread: reads one message in pieces, so that the limit is
  // ours and a message over it fails at once (Beast's own limit answers with
  // a closing handshake whose failure would hide the reason).
  template <typename Done>
  void readMessage(std::shared_ptr<Op> op, Done done) {
    uint64_t limit = read_limit;
    uint64_t have = read_buffer.size();
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(64 * 1024, limit - std::min(have, limit) + 1));
    stream->async_read_some(read_buffer, chunk, [this, op, done, limit](beast::error_code ec, size_t) {
      if (!ec && read_buffer.size() > limit) {
        op->too_big = true;
        ec = asio::error::message_size;
      }
      if (ec) {
        if (ec == ws::error::closed) {
          const ws::close_reason& r = stream->reason();
          op->close = CloseInfo{static_cast<uint16_t>(r.code),
                                std::string(r.reason.data(), r.reason.size())};
        }
        read_buffer.consume(read_buffer.size());
        return done(ec);
      }
      if (!stream->is_message_done()) return readMessage(op, done);
      op->message.type = stream->got_text() ? MessageType::kText : MessageType::kBinary;
      op->message.data = beast::buffers_to_string(read_buffer.data());
      read_buffer.consume(read_buffer.size());
      done(ec);
    });
  }

  std::optional<Time> deadline(std::optional<Time> Impl::*which) {
    sync::MutexLock lock(state_mu);
    return this->*which;
  }
};

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() { impl_->stop(); }

const std::string& Conn::Subprotocol() const { return impl_->subprotocol; }
const UpgradeResponse& Conn::Response() const { return impl_->response; }

void Conn::SetReadLimit(uint64_t bytes) { impl_->read_limit = bytes == 0 ? kDefaultReadLimit : bytes; }

Error Conn::SetReadDeadline(std::optional<Time> deadline) {
  if (impl_->closed) return ErrClosed;
  sync::MutexLock lock(impl_->state_mu);
  impl_->read_deadline = deadline;
  return {};
}

Error Conn::SetWriteDeadline(std::optional<Time> deadline) {
  if (impl_->closed) return ErrClosed;
  sync::MutexLock lock(impl_->state_mu);
  impl_->write_deadline = deadline;
  return {};
}

void Conn::SetPongHandler(std::function<void(std::string_view)> handler) {
  sync::MutexLock lock(impl_->state_mu);
  impl_->pong_handler = std::move(handler);
}

Result<Message> Conn::Read(const Context& ctx) {
  Impl& i = *impl_;
  sync::MutexLock serial(i.read_mu);
  if (i.closed) return Fail(Errorf("websocket read: %w", ErrClosed));
  if (auto err = ctx.Err()) return Fail(err);
  auto op = i.run(ctx, i.deadline(&Impl::read_deadline),
                  [&i](std::shared_ptr<Op> op, auto done) { i.readMessage(op, done); });
  if (op->ec || op->canceled || op->timed_out) {
    Error err = i.failure(ctx, *op, "read");
    i.breakConnection();
    return Fail(err);
  }
  return std::move(op->message);
}

Error Conn::Write(const Context& ctx, MessageType type, std::string_view data) {
  Impl& i = *impl_;
  sync::MutexLock serial(i.write_mu);
  if (i.closed) return Errorf("websocket write: %w", ErrClosed);
  if (auto err = ctx.Err()) return err;
  auto op = i.run(ctx, i.deadline(&Impl::write_deadline), [&i, type, data](std::shared_ptr<Op>, auto done) {
    i.stream->binary(type == MessageType::kBinary);
    i.stream->async_write(asio::buffer(data.data(), data.size()),
                          [done](beast::error_code ec, size_t) { done(ec); });
  });
  if (op->ec || op->canceled || op->timed_out) {
    Error err = i.failure(ctx, *op, "write");
    i.breakConnection();
    return err;
  }
  return {};
}

Error Conn::Ping(const Context& ctx, std::string_view payload) {
  Impl& i = *impl_;
  if (payload.size() > 125) {
    return Error::New("websocket ping: payload exceeds 125 bytes");
  }
  sync::MutexLock serial(i.write_mu);
  if (i.closed) return Errorf("websocket ping: %w", ErrClosed);
  if (auto err = ctx.Err()) return err;
  auto op = i.run(ctx, i.deadline(&Impl::write_deadline), [&i, payload](std::shared_ptr<Op>, auto done) {
    i.stream->async_ping(ws::ping_data(payload.data(), payload.size()),
                         [done](beast::error_code ec) { done(ec); });
  });
  if (op->ec || op->canceled || op->timed_out) {
    Error err = i.failure(ctx, *op, "ping");
    i.breakConnection();
    return err;
  }
  return {};
}

Error Conn::Close(const Context& ctx, uint16_t code, std::string_view reason) {
  Impl& i = *impl_;
  if (reason.size() > 123) return Error::New("websocket close: reason exceeds 123 bytes");
  sync::MutexLock serial(i.write_mu);
  if (i.closed) return Errorf("websocket close: %w", ErrClosed);
  // From here the connection is closing: a read that the handshake cuts
  // short, and any later call, reports ErrClosed.
  i.closed = true;
  auto op = i.run(ctx, i.deadline(&Impl::write_deadline), [&i, code, reason](std::shared_ptr<Op>, auto done) {
    ws::close_reason cr(static_cast<ws::close_code>(code), beast::string_view(reason.data(), reason.size()));
    i.stream->async_close(cr, [done](beast::error_code ec) { done(ec); });
  });
  Error err;
  if (op->ec || op->canceled || op->timed_out) err = i.failure(ctx, *op, "close");
  i.breakConnection();
  return err;
}

void Conn::Shutdown() {
  impl_->closed = true;
  Impl* i = impl_.get();
  asio::post(i->ioc, [i] { i->closeSocket(); });
}

namespace {

// The stream's settings, whatever it runs over.
void prepare(Conn::Impl& i, const DialOptions& options) {
  i.stream->read_message_max(0);  // the limit is enforced by readMessage
  i.read_limit = options.read_limit == 0 ? kDefaultReadLimit : options.read_limit;
  // The extra headers may carry a credential (a bearer token), and the
  // decorator stays with the stream: every copy of them it holds is wiped
  // when it goes.
  struct wipedHeaders {
    Headers list;
    wipedHeaders(const Headers& h) : list(h) {}
    wipedHeaders(const wipedHeaders&) = default;
    wipedHeaders(wipedHeaders&&) = default;
    ~wipedHeaders() {
      for (auto& [k, v] : list) {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
      }
    }
  };
  i.stream->set_option(ws::stream_base::decorator(
      [&i, headers = wipedHeaders(options.headers), protocols = options.subprotocols](ws::request_type& req) {
        for (const auto& [k, v] : headers.list) {
          req.set(k, v);
          const beast::string_view stored = req[k];
          i.stream->next_layer().wipeOnRead(const_cast<char*>(stored.data()), stored.size());
        }
        if (!protocols.empty()) {
          std::string joined;
          for (const auto& p : protocols) joined += (joined.empty() ? "" : ", ") + p;
          req.set(beasthttp::field::sec_websocket_protocol, joined);
        }
      }));
  i.stream->control_callback([&i](ws::frame_type kind, beast::string_view payload) {
    if (kind != ws::frame_type::pong) return;
    std::function<void(std::string_view)> handler;
    {
      sync::MutexLock lock(i.state_mu);
      handler = i.pong_handler;
    }
    if (handler) handler(std::string_view(payload.data(), payload.size()));
  });
}

// The upgrade ended, whatever its outcome: the request it wrote is gone, and
// the decorator that held the extra headers (a bearer token among them) for
// it goes too, wiping them, rather than stay with the connection.
void upgraded(Conn::Impl& i) {
  i.stream->next_layer().forgetWipes();
  i.stream->set_option(ws::stream_base::decorator([](ws::request_type&) {}));
}

UpgradeResponse convert(const ws::response_type& res) {
  UpgradeResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = res.body().substr(0, 64 * 1024);
  return out;
}

// The outcome of the dial's handshake: the connection, or why there is none.
Result<std::unique_ptr<Conn>> finish(const Context& ctx, const DialOptions& options, std::unique_ptr<Conn> conn,
                                     Conn::Impl& i, const Op& op) {
  if (op.canceled) return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
  if (op.timed_out) {
    return Fail(Errorf("websocket dial %s: %s: %w", options.url, op.stage, ErrTimeout));
  }
  if (op.ec == ws::error::upgrade_declined) {
    UpgradeResponse refused = convert(i.handshake_response);
    int status = refused.status;
    return Fail(Error::Typed("websocket dial " + options.url + ": " + ErrUpgradeRefused.Message() +
                                 " with status " + std::to_string(status),
                             std::move(refused), ErrUpgradeRefused));
  }
  if (op.ec) {
    std::string detail = op.ec.message();
    if (op.stage == "TLS handshake" && i.stream->next_layer().tls()) {
      long verify = SSL_get_verify_result(i.stream->next_layer().tlsStream().native_handle());
      if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    return Fail(Errorf("websocket dial %s: %s: %s", options.url, op.stage, detail));
  }

  i.response = convert(i.handshake_response);
  auto chosen = i.response.Header("Sec-WebSocket-Protocol");
  if (chosen && !chosen->empty()) {
    bool offered = false;
    for (const auto& p : options.subprotocols) offered = offered || p == *chosen;
    if (!offered) {
      conn->Shutdown();
      return Fail(Errorf("websocket dial %s: %w: %q", options.url, ErrSubprotocol, *chosen));
    }
    i.subprotocol = *chosen;
  }
  return conn;
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialOptions& options) {
  auto target = QB_TRY(parseURL(options.url));
  if (auto err = ctx.Err()) return Fail(err);
  auto impl = std::make_shared<Conn::Impl>();
  impl->tls.emplace(QB_TRY(clientTls(options)).release());
  impl->stream.emplace(impl->ioc, *impl->tls);
  impl->resolver.emplace(impl->ioc);
  Conn::Impl& i = *impl;

  SSL* ssl = i.stream->next_layer().tlsStream().native_handle();
  QB_CHECK(tls::SetPeerName(ssl, target.host, tls::NameCheck::kVerify, "websocket TLS"));
  prepare(i, options);

  auto conn = std::make_unique<Conn>(impl);
  i.io = std::thread([&i] { i.ioc.run(); });

  auto op = i.run(ctx, Time(std::chrono::system_clock::now()) + options.handshake_timeout,
                  [&i, &target](std::shared_ptr<Op> op, auto done) {
    op->stage = "resolve";
    i.resolver->async_resolve(target.host, target.port,
        [&i, &target, op, done](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return done(ec);
      op->stage = "connect";
      asio::async_connect(beast::get_lowest_layer(i.stream->next_layer().tlsStream()), results,
          [&i, &target, op, done](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return done(ec);
        op->stage = "TLS handshake";
        i.stream->next_layer().tlsStream().async_handshake(asio::ssl::stream_base::client,
            [&i, &target, op, done](beast::error_code ec) {
          if (ec) return done(ec);
          op->stage = "upgrade";
          i.stream->async_handshake(i.handshake_response, target.host_header, target.path,
                                    [&i, done](beast::error_code ec) {
                                      upgraded(i);
                                      done(ec);
                                    });
        });
      });
    });
  });
  return finish(ctx, options, std::move(conn), i, *op);
}

Result<std::unique_ptr<Conn>> DialInMemory(const Context& ctx, const DialOptions& options, InMemoryPeer peer) {
  auto target = QB_TRY(parseURL(options.url));
  if (auto err = ctx.Err()) return Fail(err);
  auto impl = std::make_shared<Conn::Impl>();
  impl->stream.emplace(impl->ioc, std::move(peer));
  Conn::Impl& i = *impl;
  i.inline_io = true;
  prepare(i, options);

  auto conn = std::make_unique<Conn>(impl);
  auto op = i.run(ctx, Time(std::chrono::system_clock::now()) + options.handshake_timeout,
                  [&i, &target](std::shared_ptr<Op> op, auto done) {
    op->stage = "upgrade";
    i.stream->async_handshake(i.handshake_response, target.host_header, target.path, [&i, done](beast::error_code ec) {
      upgraded(i);
      done(ec);
    });
  });
  return finish(ctx, options, std::move(conn), i, *op);
}

Result<std::unique_ptr<Conn>> OpenInMemory(const DialOptions& options, std::string sent, InMemoryPeer peer) {
  auto impl = std::make_shared<Conn::Impl>();
  impl->stream.emplace(impl->ioc, std::move(peer), std::move(sent));
  Conn::Impl& i = *impl;
  i.inline_io = true;
  prepare(i, options);
  beast::websocket::stream_test::openAsUpgradedClient(*i.stream);
  return std::make_unique<Conn>(impl);
}

}  // namespace qb::websocket
