/*
 * Runs a TLS server on loopback in a thread of its own, on top of httplib, and answers each
 * request with the handler registered for its exact path. Impl::serve copies the library's
 * request, records it, runs the handler and sends the result either in one piece or through a
 * producer that can split, delay, cut off or stall the body. The constructor returns once the
 * accept loop runs; Stop first wakes responses that wait, then joins the thread. Handlers,
 * recorded requests and the stopping flag are shared between the test and the server's threads
 * under one mutex. RangeResponse is a separate helper that handlers may call to answer byte
 * ranges.
 */
#include "support/https_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/sync/mutex.h"

namespace qb::test {
namespace {

// The casts matter: tolower is undefined for a negative char other than EOF.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only and needs the whole text to be used up, so "", "+5", "-1", "12a" and a
// number too large for 64 bits all give nullopt.
std::optional<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Loads a PEM chain into the context: the first certificate is the server's,
// the rest its chain.
bool useChain(SSL_CTX* ctx, const std::string& chain_pem, const std::string& key_pem) {
  BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The context takes its own reference to the leaf, so ours is freed below, also when this fails.
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* more = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    // The add0 call hands the certificate over to the context, so it must not be freed here once
    // added.
    ok = SSL_CTX_add0_chain_cert(ctx, more) == 1;
  }
  // Reading up to the end of the PEM text leaves a "no start line" error in the thread's queue,
  // where a later TLS call could take it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  // The last check makes a key that does not belong to the leaf fail at setup instead of at the
  // first handshake.
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  return ok;
}

// Makes client certificates mandatory. The roots go into the store that verifies them, and their
// names into the list that the handshake sends, from which a client can choose its certificate.
bool useClientRoots(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store keeps its own reference, hence the free below.
    X509_STORE_add_cert(store, cert);
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  BIO_free(bio);
  // The context now owns names.
  SSL_CTX_set_client_CA_list(ctx, names);
  // Without the second flag a client that sends no certificate would still get through the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // PEM text without a single certificate counts as a failure, which makes the server's
  // constructor throw.
  return count > 0;
}

int connectionIndex() {
  // The index is reserved once for the whole process and shared by all servers; initialising a
  // static local is thread-safe.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

// Gives the first match in any letter case. An absent header and an empty one both return "", and
// HasHeader tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Replaces the value of an existing header in place and keeps its old spelling, so setting a name
// twice does not send it twice.
void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Begins with the complete body and returns that unchanged when there is no range, when it cannot
// be parsed, when it lists several, or when If-Range names another etag. Only a well-formed single
// range leads to 206 or 416.
HttpResponse RangeResponse(const HttpRequest& req, std::string_view content, std::string_view etag,
                           bool ranges_enabled) {
  HttpResponse res;
  res.SetHeader("Content-Type", "application/octet-stream");
  if (!etag.empty()) res.SetHeader("ETag", std::string(etag));
  if (ranges_enabled) res.SetHeader("Accept-Ranges", "bytes");
  res.body = std::string(content);
  std::string range = req.Header("Range");
  if (!ranges_enabled || range.empty()) return res;
  std::string if_range = req.Header("If-Range");
  if (!if_range.empty() && if_range != etag) return res;  // the entity changed: whole body

  std::string_view spec = trim(range);
  if (spec.substr(0, 6) != "bytes=" || spec.find(',') != std::string_view::npos) return res;
  spec.remove_prefix(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return res;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));
  const uint64_t size = content.size();
  uint64_t first = 0;
  // An empty content would make size - 1 wrap.
  uint64_t last = size == 0 ? 0 : size - 1;
  // A suffix range counts from the end: "bytes=-3" on ten bytes gives first = 7 and last = 9. A
  // suffix at least as long as the content covers all of it.
  if (first_text.empty()) {
    auto n = parseUint(last_text);
    if (!n) return res;
    if (*n == 0 || size == 0) {
      res.status = 416;
      res.body.clear();
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return res;
    }
    first = *n >= size ? 0 : size - *n;
  } else {
    auto f = parseUint(first_text);
    if (!f) return res;
    first = *f;
    if (!last_text.empty()) {
      auto l = parseUint(last_text);
      // A reversed range such as "bytes=5-2" is malformed, not unsatisfiable, so it gets the whole
      // body and no 416.
      if (!l || *l < first) return res;
      // An end beyond the content is clamped: "bytes=4-99" on ten bytes becomes 4-9.
      last = std::min<uint64_t>(*l, last);
    }
    // Also catches empty content, where any start is past the end. After this check first <= last
    // < size holds.
    if (first >= size) {
      res.status = 416;
      res.body.clear();
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return res;
    }
  }
  res.status = 206;
  // Both ends are inclusive, hence the + 1.
  res.body = std::string(content.substr(first, last - first + 1));
  res.SetHeader("Content-Range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  return res;
}

// The request handler and the TLS context hold plain pointers to this object, so it has to stay at
// one address and outlive the library's server.
struct HttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable sync::Mutex mu;
  sync::CondVar released;
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, HttpHandler> handlers GUARDED_BY(mu);
  std::vector<HttpRequest> requests GUARDED_BY(mu);
  // Set by the constructor before the server listens, then only read.
  bool record = true;
  bool compress = true;
  std::atomic<std::size_t> connections{0};

  // Waits until the server stops or the client on fd hangs up (or sends
  // anything, which an HTTP/1.1 client does not do while awaiting a response).
  void stallUntilReleased(int fd) EXCLUDES(mu) {
    sync::UniqueLock lock(mu);
    while (!stopping) {
      // The lock is dropped around the poll and taken again for the wait, so a stalled response
      // does not hold up other requests. The poll itself returns at once; the pace comes from the
      // timed wait below.
      lock.Unlock();
      pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
      int n = fd >= 0 ? ::poll(&p, 1, 0) : 0;
      lock.Lock();
      if (n != 0) return;
      // Stop's notification ends this early. One that came while the lock was off is missed, but
      // the loop sees the flag after this short wait.
      released.WaitFor(lock, std::chrono::milliseconds(20));
    }
  }

  // Returns false when the server stopped during the wait, which tells the caller to break off the
  // response.
  bool pause(Duration d) EXCLUDES(mu) {
    sync::UniqueLock lock(mu);
    released.WaitFor(lock, d, [&]() REQUIRES(mu) { return stopping; });
    return !stopping;
  }

  void serve(const httplib::Request& in, httplib::Response& out) EXCLUDES(mu) {
    HttpRequest req;
    req.method = in.method;
    req.path = in.path;
    req.target = in.target;
    for (const auto& [k, v] : in.headers) req.headers.emplace_back(k, v);
    req.body = in.body;
    int fd = -1;
    if (in.ssl != nullptr) {
      fd = SSL_get_fd(in.ssl);
      // This call returns a reference of our own, and i2d_X509 allocates the buffer because der
      // starts as null, so both are freed here.
      if (X509* peer = SSL_get1_peer_certificate(in.ssl)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(peer, &der);
        if (n > 0) req.client_cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
        X509_free(peer);
      }
    }
    // We answer ranges ourselves (RangeResponse); keep the library from
    // slicing the body a second time.
    const_cast<httplib::Request&>(in).ranges.clear();
    // The library compresses what the request accepts compressed; without
    // the offer it sends the body as it is.
    if (!compress) const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");

    HttpHandler handler;
    {
      // The handler is copied under the lock and called without it. It may therefore call back
      // into the server or wait for a lock of its own, even one whose holder is just registering a
      // path.
      sync::MutexLock lock(mu);
      // Recorded before the handler runs, so requests that end in a 404 or a stall are listed too.
      if (record) requests.push_back(req);
      if (auto it = handlers.find(req.path); it != handlers.end()) handler = it->second;
    }
    HttpResponse res;
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.body = "not found";
      res.SetHeader("Content-Type", "text/plain");
    }
    if (res.stall_before_headers) {
      stallUntilReleased(fd);
      out.status = 503;
      return;
    }

    out.status = res.status;
    std::string content_type = "application/octet-stream";
    for (const auto& [k, v] : res.headers) {
      // The library takes the content type together with the body, so it is kept out of the other
      // headers and not sent twice.
      if (equalFold(k, "Content-Type")) {
        content_type = v;
      } else {
        out.headers.emplace(k, v);
      }
    }
    const bool plain = res.chunk_size == 0 && !res.chunked && !res.truncate_after && !res.stall_after;
    if (plain) {
      out.set_content(res.body, content_type.c_str());
      return;
    }
    // The library calls the producer after serve has returned, and copies of it share this body.
    auto body = std::make_shared<std::string>(std::move(res.body));
    // At least 1, so that an empty body does not give a chunk size of zero.
    const std::size_t chunk = res.chunk_size == 0 ? std::max<std::size_t>(body->size(), 1) : res.chunk_size;
    // The number of bytes that really go out. A body of 1000 with stall_after 500 and chunks of
    // 300 is written as 300, then 200, and then stalls.
    const std::size_t limit = std::min(body->size(), std::min(res.truncate_after.value_or(body->size()),
                                                              res.stall_after.value_or(body->size())));
    const bool stall = res.stall_after.has_value() && *res.stall_after <= body->size();
    const Duration delay = res.chunk_delay;
    // Called again and again with the number of bytes sent so far; each call writes one piece,
    // ends the body, or returns false to drop the connection.
    auto produce = [this, body, chunk, limit, stall, delay, fd](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= limit) {
        if (stall) stallUntilReleased(fd);
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return false;  // truncated (or released from a stall): drop the connection
      }
      // The delay lies between pieces, so the first goes out at once.
      if (offset > 0 && delay > Duration::zero() && !pause(delay)) return false;
      std::size_t n = std::min(chunk, limit - offset);
      return sink.write(body->data() + offset, n);
    };
    if (res.chunked) {
      // A chunked body announces no length, so a client notices a cut by the missing final chunk.
      out.set_chunked_content_provider(content_type, [produce](std::size_t offset, httplib::DataSink& sink) {
        return produce(offset, sink);
      });
    } else {
      // Announces the full size even when limit is smaller; that is how the client can tell that
      // the body was cut short.
      out.set_content_provider(body->size(), content_type,
                               [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return produce(offset, sink);
                               });
    }
  }
};

HttpsServer::HttpsServer(const IssuedCert& cert, HttpsServerOptions options) : impl_(std::make_unique<Impl>()) {
  // Runs inside the SSLServer constructor below, so capturing the arguments by reference is fine.
  // Returning false makes is_valid() false.
  auto setup = [&](SSL_CTX& ctx) {
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (options.min_tls_version != 0) SSL_CTX_set_min_proto_version(&ctx, options.min_tls_version);
    if (options.max_tls_version != 0) SSL_CTX_set_max_proto_version(&ctx, options.max_tls_version);
    if (!useChain(&ctx, cert.chain_pem, cert.key_pem)) return false;
    if (options.client_ca_pem && !useClientRoots(&ctx, *options.client_ca_pem)) return false;
    // Counts connections by finished handshakes. OpenSSL can report "done" more than once on a
    // connection, for instance around TLS 1.3 session tickets, so the first report leaves a
    // non-null mark on the SSL object and later ones return early.
    SSL_CTX_set_info_callback(&ctx, [](const SSL* ssl, int where, int) {
      if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
      auto* s = const_cast<SSL*>(ssl);
      if (SSL_get_ex_data(s, connectionIndex()) != nullptr) return;
      SSL_set_ex_data(s, connectionIndex(), reinterpret_cast<void*>(1));
      auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      if (self != nullptr) self->connections.fetch_add(1);
    });
    SSL_CTX_set_app_data(&ctx, impl_.get());
    return true;
  };
  impl_->server = std::make_unique<httplib::SSLServer>(setup);
  if (!impl_->server->is_valid()) throw std::runtime_error("https test server: TLS setup failed");
  // Every method registered below goes to the same function; a handler that cares about the method
  // has to look at the request.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  const std::string any = ".*";
  impl_->server->Get(any, handler);
  impl_->server->Post(any, handler);
  impl_->server->Put(any, handler);
  impl_->server->Patch(any, handler);
  impl_->server->Delete(any, handler);
  impl_->server->Options(any, handler);
  // Both flags are read without a lock, so they must be set before the thread starts.
  impl_->record = options.record_requests;
  impl_->compress = options.compress;
  if (options.keep_alive_requests != 0) impl_->server->set_keep_alive_max_count(options.keep_alive_requests);
  if (options.no_delay) impl_->server->set_tcp_nodelay(true);
  impl_->server->set_keep_alive_timeout(5);
  impl_->server->set_read_timeout(5);
  impl_->server->set_write_timeout(5);
  if (options.port != 0) {
    // bind_to_port only reports success, while bind_to_any_port returns the port; turning a
    // failure into -1 lets one check cover both.
    impl_->port = impl_->server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  } else {
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  }
  if (impl_->port <= 0) throw std::runtime_error("https test server: cannot bind 127.0.0.1");
  // Lets the wait below end when listening fails at once and is_running() never turns true. The
  // thread shares ownership, as it outlives this scope.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([server = impl_->server.get(), ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  // The library's stop() does nothing until its accept loop has begun, so a
  // server stopped straight after it was made would otherwise never return
  // from the join.
  while (!impl_->server->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() { Stop(); }

// May be called again, as the destructor does: the server is gone by then and it returns. The port
// and the recorded requests stay readable afterwards.
void HttpsServer::Stop() {
  if (!impl_ || !impl_->server) return;
  {
    sync::MutexLock lock(impl_->mu);
    // Set before the library is stopped, because the join waits for responses in progress, and a
    // stalled one would otherwise hold it until its client hung up.
    impl_->stopping = true;
  }
  impl_->released.NotifyAll();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

// Replaces an earlier handler for the path and may be called while requests are served; those
// already running keep their copy.
void HttpsServer::Handle(std::string path, HttpHandler handler) {
  sync::MutexLock lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

uint16_t HttpsServer::port() const { return static_cast<uint16_t>(impl_->port); }

std::string HttpsServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Reaches the same listener under a DNS name instead of an address, so the certificate is checked
// against a different kind of name.
std::string HttpsServer::LocalhostURL(std::string_view path) const {
  return "https://localhost:" + std::to_string(impl_->port) + std::string(path);
}

// Returns a copy, so the caller can go through it while new requests arrive.
std::vector<HttpRequest> HttpsServer::Requests() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpsServer::RequestCount() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->requests.size();
}

// Requests on a kept-alive connection count once here, and a connection whose handshake fails does
// not count.
std::size_t HttpsServer::ConnectionCount() const { return impl_->connections.load(); }

}  // namespace qb::test
