#include <arpa/inet.h>
#include <cstdlib>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/crypto/unique_secret.h"
#include "base/encoding/ascii.h"
#include "base/encoding/base64.h"
#include "base/http/curl_library.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/sync/mutex.h"

namespace qb::http {
namespace {

using Steady = std::chrono::steady_clock;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

Error invalid(std::string_view what) { return Errorf("%w: %s", ErrInvalidRequest, what); }

Result<std::vector<X509Ptr>> readPemCerts(const std::string& pem, std::string_view what) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  ERR_clear_error();
  if (out.empty()) return Fail(invalid(std::string(what) + ": no PEM certificate"));
  return out;
}

Result<KeyPtr> readKey(const ClientCertificate& c) {
  EVP_PKEY* key = nullptr;
  if (!c.key_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else if (!c.key_der.empty()) {
    const unsigned char* p = c.key_der.data();
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(c.key_der.size()));
  } else if (c.ed25519_key.size() == 32 || c.ed25519_key.size() == 64) {
    const unsigned char* seed = c.ed25519_key.data();
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    if (key != nullptr && c.ed25519_key.size() == 64) {
      unsigned char pub[32];
      size_t len = sizeof(pub);
      if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || std::memcmp(pub, seed + 32, 32) != 0) {
        EVP_PKEY_free(key);
        return Fail(invalid("client Ed25519 key: public half does not match its seed"));
      }
    }
  } else {
    return Fail(invalid("client certificate without a usable private key"));
  }
  if (key == nullptr) return Fail(invalid("client private key: " + opensslError()));
  return KeyPtr(key);
}

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// Canonical text of an IP address (so "::FFFF:7f00:1" and "::ffff:127.0.0.1"
// compare equal), or "" for non-addresses.
std::string canonicalIP(const std::string& text) {
  unsigned char b[16];
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return inet_ntop(AF_INET, b, buf, sizeof(buf));
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return inet_ntop(AF_INET6, b, buf, sizeof(buf));
  return {};
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool validHeaderName(std::string_view n) { return validMethod(n); }
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Duration micros(curl_off_t us) { return std::chrono::microseconds(us); }

// What an AfterFunc may touch after the transfer that registered it ended:
// it only ever wakes the multi handle while the transfer still owns it.
struct Waker {
  explicit Waker(CURLM* owner) : multi(owner) {}
  sync::Mutex mu;
  CURLM* multi GUARDED_BY(mu);
  void Wake() {
    sync::MutexLock lock(mu);
    if (multi != nullptr) Curl().multi_wakeup(multi);
  }
  void Detach() {
    sync::MutexLock lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct Client::Impl {
  Options options;
  std::vector<X509Ptr> root_certs;  // the only roots trusted, when given
  std::vector<X509Ptr> client_chain;
  KeyPtr client_key;
  std::string pinned;  // CURLOPT_PINNEDPUBLICKEY form

  // Multi handles, each with the connection cache of the transfers it ran,
  // kept idle by the host they last served; a host's handles in the order
  // they fell idle. active counts the transfers running per host.
  struct idleHandle {
    CURLM* multi = nullptr;
    Steady::time_point since{};
  };
  sync::Mutex pool_mu;
  sync::CondVar pool_cv;
  std::map<std::string, std::vector<idleHandle>> idle GUARDED_BY(pool_mu);
  std::size_t idle_count GUARDED_BY(pool_mu) = 0;
  std::map<std::string, std::size_t> active GUARDED_BY(pool_mu);

  ~Impl() {
    for (auto& [host, handles] : idle) {
      for (idleHandle& h : handles) Curl().multi_cleanup(h.multi);
    }
  }

  // Takes out every handle idle for longer than the timeout.
  void takeStale(Steady::time_point now, std::vector<CURLM*>& out) REQUIRES(pool_mu) {
    if (options.idle_connection_timeout <= Duration::zero()) return;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& handles = it->second;
      auto fresh = std::find_if(handles.begin(), handles.end(), [&](const idleHandle& h) {
        return now - h.since < options.idle_connection_timeout;
      });
      for (auto h = handles.begin(); h != fresh; ++h) out.push_back(h->multi);
      idle_count -= static_cast<std::size_t>(fresh - handles.begin());
      handles.erase(handles.begin(), fresh);
      it = handles.empty() ? idle.erase(it) : std::next(it);
    }
  }

  static void cleanup(const std::vector<CURLM*>& handles) {
    for (CURLM* m : handles) Curl().multi_cleanup(m);
  }

  // A slot of host (waiting while the host has its most connections) and a
  // handle for it: the one that fell idle last, else a new one.
  Result<CURLM*> acquire(const Context& ctx, const std::string& host) {
    std::vector<CURLM*> stale;
    CURLM* found = nullptr;
    {
      sync::UniqueLock lock(pool_mu);
      while (options.max_connections_per_host > 0 && active[host] >= options.max_connections_per_host) {
        if (Error err = ctx.Err(); err) return Fail(err);
        // Short waits, so that a context's end is seen without a waker.
        pool_cv.WaitFor(lock, std::chrono::milliseconds(20));
      }
      ++active[host];
      takeStale(Steady::now(), stale);
      auto it = idle.find(host);
      if (it != idle.end()) {
        found = it->second.back().multi;
        it->second.pop_back();
        --idle_count;
        if (it->second.empty()) idle.erase(it);
      }
    }
    cleanup(stale);
    if (found == nullptr) found = Curl().multi_init();
    if (found == nullptr) {
      release(host, nullptr, false);
      return Fail(Errorf("%w: cannot create a transfer", ErrTransport));
    }
    return found;
  }

  void release(const std::string& host, CURLM* m, bool keep) {
    std::vector<CURLM*> closing;
    {
      sync::MutexLock lock(pool_mu);
      if (auto it = active.find(host); it != active.end() && --it->second == 0) active.erase(it);
      pool_cv.NotifyAll();
      const auto now = Steady::now();
      takeStale(now, closing);
      auto& handles = idle[host];
      if (m != nullptr && keep && idle_count < options.max_idle_connections &&
          (options.max_idle_connections_per_host == 0 || handles.size() < options.max_idle_connections_per_host)) {
        handles.push_back({m, now});
        ++idle_count;
        m = nullptr;
      }
      if (handles.empty()) idle.erase(host);
    }
    if (m != nullptr) closing.push_back(m);
    cleanup(closing);
  }
};

namespace {

struct Transfer {
  const Client::Impl* client = nullptr;
  const Request* req = nullptr;
  const BodyHandler* handler = nullptr;
  CURL* easy = nullptr;
  std::optional<uint64_t> cap;

  Response response;
  bool head_done = false;
  size_t header_bytes = 0;

  // Why we stopped the transfer ourselves; handler_error is returned as is.
  Error abort_err;
  bool handler_error = false;

  std::string approved;  // the only address allowed, when resolve is used
  std::string refused;
  bool dialed = false;
  bool tls_started = false;
  bool prereq = false;

  Steady::time_point start{};
  Steady::time_point tls_at{};
  Steady::time_point prereq_at{};
  Steady::time_point last_rx{};
  // Body bytes received, and where the rate floor's current window began
  // (at the end of the head) with the count then.
  uint64_t rx_bytes = 0;
  Steady::time_point rate_from{};
  uint64_t rate_base = 0;

  char errbuf[CURL_ERROR_SIZE] = {};

  Phase phase() const {
    if (head_done) return Phase::kResponseBody;
    if (prereq) return Phase::kAwaitResponse;
    if (tls_started) return Phase::kTLSHandshake;
    if (dialed) return Phase::kConnect;
    return Phase::kResolve;
  }

  void stop(Error err, bool from_handler = false) {
    if (abort_err) return;
    abort_err = std::move(err);
    handler_error = from_handler;
  }

  void fillHeadInfo() {
    // libcurl only works out the redirect target after the head; resolve
    // Location against the request URL here so on_response sees it too.
    if (auto location = response.headers.Get("Location");
        location && response.status >= 300 && response.status < 400) {
      response.redirect_url = ResolveURL(req->url, *location);
    }
    char* ip = nullptr;
    if (Curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) response.remote_address = ip;
    long port = 0;
    if (Curl().easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) response.remote_port = static_cast<uint16_t>(port);
    long connects = 0;
    if (Curl().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) response.connection_reused = connects == 0;
  }

  Timings timings() const {
    Timings t;
    curl_off_t v = 0;
    if (Curl().easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &v) == CURLE_OK) t.name_lookup = micros(v);
    if (Curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &v) == CURLE_OK) t.connect = micros(v);
    if (Curl().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &v) == CURLE_OK) t.tls_handshake = micros(v);
    if (Curl().easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &v) == CURLE_OK) t.first_byte = micros(v);
    if (Curl().easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &v) == CURLE_OK) t.total = micros(v);
    return t;
  }

  Failure failure(int code) const {
    Failure f;
    f.curl_code = code;
    f.detail = errbuf[0] != '\0' ? std::string(errbuf) : (code != 0 ? Curl().easy_strerror(static_cast<CURLcode>(code)) : "");
    long os_errno = 0;
    if (Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) f.os_errno = static_cast<int>(os_errno);
    f.phase = phase();
    if (head_done) {
      f.status = response.status;
      f.headers = response.headers;
    }
    char* ip = nullptr;
    if (Curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) f.remote_address = ip;
    f.refused_address = refused;
    f.body_bytes = response.body_bytes;
    f.timings = timings();
    return f;
  }
};

// An error with a Failure payload, matching each of the sentinels given.
Error failWith(const Transfer& t, int code, std::vector<Error> sentinels, std::string detail, bool timeout = false) {
  Failure f = t.failure(code);
  f.timeout = timeout;
  std::string message = sentinels.front().Message();
  if (!detail.empty()) message += ": " + detail;
  Error cause = sentinels.size() == 1 ? sentinels.front() : Join(sentinels);
  return Error::Typed(std::move(message), std::move(f), std::move(cause));
}

// The end of the final head: on_response sees it, and a declared length
// over the cap stops the transfer. False when the transfer is to stop.
bool finishHead(Transfer* t) {
  if (t->response.status < 100) {
    t->stop(failWith(*t, 0, {ErrTransport}, "malformed status line"));
    return false;
  }
  t->head_done = true;
  t->rate_from = t->last_rx;  // the head's last line just came
  t->rate_base = t->rx_bytes;
  t->fillHeadInfo();
  if (t->handler != nullptr && t->handler->on_response) {
    if (Error err = t->handler->on_response(t->response); err) {
      t->stop(std::move(err), true);
      return false;
    }
  }
  if (t->cap && t->req->method != "HEAD") {
    if (auto cl = t->response.headers.Get("Content-Length")) {
      auto declared = ParseContentLength(*cl);
      if (declared && *declared > *t->cap && t->response.status != 204 && t->response.status != 304) {
        t->stop(failWith(*t, 0, {ErrBodyTooLarge}, "declared length " + std::to_string(*declared)));
        return false;
      }
    }
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  t->last_rx = Steady::now();
  if (t->head_done) return len;  // trailers of a chunked body: not kept
  t->header_bytes += len;
  if (t->header_bytes > t->client->options.max_header_bytes) {
    t->stop(failWith(*t, 0, {ErrHeaderTooLarge}, std::to_string(t->header_bytes) + " bytes"));
    return 0;
  }
  // libcurl ends the head at a line that starts with a line break, even
  // one with more after its carriage return ("\rxyz\n"): so does the head
  // read here, or the body would come without it.
  const bool ends_head = !line.empty() && (line.front() == '\r' || line.front() == '\n');
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (ends_head) line = {};
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: after a 1xx the final one follows.
    t->response.headers = Headers();
    // "HTTP/1.1 200 OK": three digits after the version. Anything else
    // leaves no status, and the head ends as broken HTTP.
    auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4 &&
        (line.size() == sp + 4 || line[sp + 4] == ' ')) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
    }
    t->response.status = status;
    return len;
  }
  if (line.empty()) {
    if (t->response.status >= 100 && t->response.status < 200) return len;
    return finishHead(t) ? len : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header.
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  t->last_rx = Steady::now();
  t->rx_bytes += len;
  // Whatever libcurl took for the end of the head, the handler sees the
  // head before the body.
  if (!t->head_done && !finishHead(t)) return CURL_WRITEFUNC_ERROR;
  size_t take = len;
  bool over = false;
  if (t->cap && t->response.body_bytes + len > *t->cap) {
    take = static_cast<size_t>(*t->cap - t->response.body_bytes);
    over = true;
  }
  if (take > 0) {
    std::string_view chunk(data, take);
    if (t->handler != nullptr && t->handler->on_body) {
      if (Error err = t->handler->on_body(chunk); err) {
        t->stop(std::move(err), true);
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->response.body.append(chunk);
    }
    t->response.body_bytes += take;
  }
  if (over) {
    t->stop(failWith(*t, 0, {ErrBodyTooLarge}, "more than " + std::to_string(*t->cap) + " bytes"));
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  t->dialed = true;
  std::string ip = sockaddrText(&addr->addr);
  bool ok = !ip.empty();
  if (ok && !t->approved.empty()) ok = canonicalIP(ip) == t->approved;
  if (ok && t->client->options.refused_addresses != 0) {
    auto classes = ClassifyAddress(ip);
    ok = classes && (*classes & t->client->options.refused_addresses) == 0;
  }
  if (!ok) {
    if (t->refused.empty()) t->refused = ip;
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode onSslContext(CURL*, void* ssl_ctx, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  t->tls_started = true;
  t->tls_at = Steady::now();
  const Client::Impl* c = t->client;
  SSL_CTX_set_min_proto_version(ctx, c->options.min_tls == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Answers carry credentials (session tokens): OpenSSL wipes what it
  // deciphered once libcurl took it, instead of keeping it in its buffer.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  if (!c->root_certs.empty()) {
    // Each connection gets a store of its own: libcurl adds its CA path
    // lookup to whatever store the context holds, and a store shared by
    // concurrent handshakes would be changed under them.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (const X509Ptr& cert : c->root_certs) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        X509_STORE_free(store);
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    SSL_CTX_set_cert_store(ctx, store);
  }
  if (!c->client_chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, c->client_chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_clear_chain_certs(ctx);
    for (size_t i = 1; i < c->client_chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, c->client_chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, c->client_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

int onPrereq(void* p, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(p);
  t->prereq = true;
  t->prereq_at = Steady::now();
  t->last_rx = t->prereq_at;
  if (const auto& connection = t->client->options.verify_connection) {
    if (Error err = connection(remote_ip != nullptr ? remote_ip : "", remote_port, local_ip != nullptr ? local_ip : "",
                               local_port);
        err) {
      Failure f = t->failure(0);
      t->stop(Error::Typed(Errorf("%w: %w", ErrConnect, err).Message(), std::move(f), Join(ErrConnect, err)));
      return CURL_PREREQFUNC_ABORT;
    }
  }
  const auto& check = t->client->options.verify_peer;
  if (!check) return CURL_PREREQFUNC_OK;
  curl_tlssessioninfo* info = nullptr;
  if (Curl().easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    // Not a TLS connection: there is no peer certificate to accept.
    t->stop(failWith(*t, 0, {ErrCertificate, ErrTLS}, "no TLS session to check"));
    return CURL_PREREQFUNC_ABORT;
  }
  auto* ssl = static_cast<SSL*>(info->internals);
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  std::vector<std::string> der;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) der.push_back(derOf(sk_X509_value(chain, i)));
  if (der.empty()) {
    t->stop(failWith(*t, 0, {ErrCertificate, ErrTLS}, "no verified peer chain"));
    return CURL_PREREQFUNC_ABORT;
  }
  if (Error err = check(der); err) {
    Failure f = t->failure(0);
    t->stop(Error::Typed(Errorf("%w: %w", ErrCertificate, err).Message(), std::move(f),
                         Join(Errorf("%w: %w", ErrCertificate, err), ErrTLS)));
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The earliest of the configured limits still running; sets *expired when
// one has passed.
std::optional<Steady::time_point> nextLimit(const Transfer& t, Steady::time_point now, const char** expired) {
  const Options& o = t.client->options;
  std::optional<Steady::time_point> next;
  auto consider = [&](Duration limit, Steady::time_point from, const char* name) {
    if (limit <= Duration::zero()) return;
    auto at = from + std::chrono::duration_cast<Steady::duration>(limit);
    if (at <= now && *expired == nullptr) *expired = name;
    if (!next || at < *next) next = at;
  };
  consider(o.total_timeout, t.start, "request");
  if (!t.prereq && !t.tls_started) consider(o.connect_timeout, t.start, "connect");
  if (t.tls_started && !t.prereq) consider(o.tls_handshake_timeout, t.tls_at, "TLS handshake");
  if (t.prereq && !t.head_done) consider(o.response_header_timeout, t.prereq_at, "response header");
  if (t.prereq) consider(o.idle_timeout, std::max(t.prereq_at, t.last_rx), "idle transfer");
  return next;
}

// The floor under the body's rate: at the end of each window since the head,
// the bytes it brought against the floor times its length. True when they
// fell short; otherwise the next window begins, and *next is brought
// forward to its end.
bool belowRateFloor(Transfer& t, Steady::time_point now, std::optional<Steady::time_point>* next) {
  const Options& o = t.client->options;
  if (o.min_rate_bytes_per_second == 0 || o.min_rate_window <= Duration::zero() || !t.head_done) return false;
  const auto window = std::chrono::duration_cast<Steady::duration>(o.min_rate_window);
  if (now - t.rate_from >= window) {
    const double seconds = std::chrono::duration<double>(now - t.rate_from).count();
    if (static_cast<double>(t.rx_bytes - t.rate_base) < static_cast<double>(o.min_rate_bytes_per_second) * seconds) {
      return true;
    }
    t.rate_from = now;
    t.rate_base = t.rx_bytes;
  }
  if (!*next || t.rate_from + window < **next) *next = t.rate_from + window;
  return false;
}

Error mapCurlError(const Transfer& t, CURLcode code) {
  std::string detail = t.errbuf[0] != '\0' ? t.errbuf : Curl().easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      // libcurl also says these of answers it cannot read (one without a
      // status line is "HTTP/0.9", some broken heads and chunks a bad
      // argument): once the request is on its way, they are the server's
      // broken HTTP, not a fault of the request.
      if (t.prereq) return failWith(t, code, {ErrTransport}, detail);
      return failWith(t, code, {ErrInvalidRequest}, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failWith(t, code, {ErrResolve}, detail);
    case CURLE_COULDNT_CONNECT:
      if (!t.refused.empty()) return failWith(t, code, {ErrAddressRefused}, t.refused);
      return failWith(t, code, {ErrConnect}, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return failWith(t, code, {ErrTimeout}, detail, true);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return failWith(t, code, {ErrCertificate, ErrTLS}, detail);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return failWith(t, code, {ErrPinMismatch, ErrTLS}, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return failWith(t, code, {ErrTLS}, detail);
    default:
      return failWith(t, code, {ErrTransport}, detail);
  }
}

}  // namespace

namespace {

// The private key's buffers are needed only until the key is parsed; OpenSSL
// keeps the parsed key and clears it when it is freed. Emptying them (which
// wipes) on every way out leaves the client's options without a key.
struct clientKeyWipe {
  ClientCertificate* certificate;
  ~clientKeyWipe() { wipe(); }
  void wipe() const {
    if (certificate == nullptr) return;
    certificate->key_pem = crypto::SecretBytes();
    certificate->key_der = crypto::SecretBytes();
    certificate->ed25519_key = crypto::SecretBytes();
  }
};

}  // namespace

Result<Client> Client::New(Options options) {
  const clientKeyWipe keyWipe{options.client_certificate ? &*options.client_certificate : nullptr};
  auto impl = std::make_shared<Impl>();
  if (options.root_ca_pem) {
    auto certs = QB_TRY(readPemCerts(*options.root_ca_pem, "root certificates"));
    impl->root_certs = std::move(certs);
  }
  if (options.client_certificate) {
    const ClientCertificate& cc = *options.client_certificate;
    if (!cc.chain_pem.empty()) {
      auto certs = QB_TRY(readPemCerts(cc.chain_pem, "client certificate chain"));
      impl->client_chain = std::move(certs);
    } else {
      for (const auto& der : cc.chain_der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
          X509_free(x);
          ERR_clear_error();
          return Fail(invalid("client certificate chain: undecodable DER certificate"));
        }
        impl->client_chain.emplace_back(x);
      }
    }
    if (impl->client_chain.empty()) return Fail(invalid("client certificate chain is empty"));
    auto key = QB_TRY(readKey(cc));
    if (X509_check_private_key(impl->client_chain.front().get(), key.get()) != 1) {
      ERR_clear_error();
      return Fail(invalid("client private key does not match the certificate"));
    }
    impl->client_key = std::move(key);
  }
  for (const auto& pin : options.pinned_spki_sha256) {
    if (pin.size() != 32) return Fail(invalid("a pinned public key digest must be 32 bytes"));
    if (!impl->pinned.empty()) impl->pinned += ";";
    impl->pinned += "sha256//" + encoding::StdEncoding.Encode(pin);
  }
  keyWipe.wipe();
  impl->options = std::move(options);
  return Client(std::move(impl));
}

const Options& Client::options() const { return impl_->options; }

namespace {

// The URL's host and port (the scheme's when none is written), as the
// transfer dials them; the pool's key of a request.
bool hostAndPort(CURLU* u, std::string& host, std::string& port) {
  char* h = nullptr;
  char* p = nullptr;
  const bool ok = Curl().url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
                  Curl().url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    host = h;
    port = p;
  }
  Curl().free(h);
  Curl().free(p);
  return ok;
}

// What the request may carry: a known method and header lines of legal
// names and values; nothing is started once the context has ended.
Error checkRequest(const Context& ctx, const Request& request) {
  if (Error err = ctx.Err(); err) return err;
  if (!validMethod(request.method)) return invalid("method " + request.method);
  for (const auto& [k, v] : request.headers) {
    if (!validHeaderName(k) || !validHeaderValue(v)) return invalid("header " + k);
  }
  return {};
}

using curlList = std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)>;

// The caller's resolution of the URL's host: the one address the transfer
// may reach, refused when of a class the options refuse, given to libcurl
// as the list (resolve_list, its entry kept in resolve_entry) that maps the
// host to it.
Error resolveApproved(const Context& ctx, const Options& o, CURLU* url, Transfer& t, std::string& resolve_entry,
                      curlList& resolve_list) {
  std::string host_text;
  std::string port_text;
  if (!hostAndPort(url, host_text, port_text)) return invalid("URL without a host");
  std::string bare = host_text;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto address = o.resolve(ctx, bare);
  // The resolver's own error stays matchable (its sentinel, its payload,
  // a context's end) beside ErrResolve.
  if (!address) return failWith(t, 0, {ErrResolve, address.error()}, address.error().Message());
  std::string ip = canonicalIP(*address);
  if (ip.empty()) return failWith(t, 0, {ErrResolve}, "resolver gave " + *address);
  auto classes = ClassifyAddress(ip);
  if (!classes || (*classes & o.refused_addresses) != 0) {
    t.refused = ip;
    t.dialed = true;
    return failWith(t, 0, {ErrAddressRefused}, ip);
  }
  t.approved = ip;
  const std::string bracketed = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  resolve_entry = host_text + ":" + port_text + ":" + bracketed;
  if (o.connect_port) {
    const uint16_t to = o.connect_port(bare, static_cast<uint16_t>(std::strtoul(port_text.c_str(), nullptr, 10)));
    resolve_entry = host_text + ":" + port_text + ":" + bracketed + ":" + std::to_string(to);
  }
  resolve_list.reset(Curl().slist_append(nullptr, resolve_entry.c_str()));
  return {};
}

// The transfer's callbacks, its TLS and connection rules, and the
// resolution list when there is one.
void setTransferOptions(CURL* e, const Client::Impl& impl, const Request& request, CURLU* url, Transfer& t,
                        curl_slist* resolve_list) {
  const Options& o = impl.options;
  // The handle the URL was read into: libcurl dials what it holds and never
  // reads the text again.
  Curl().easy_setopt(e, CURLOPT_CURLU, url);
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  Curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  Curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);
  Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  Curl().easy_setopt(e, CURLOPT_SSLVERSION,
                   o.min_tls == TLSVersion::kTLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  if (o.root_ca_pem) {
    curl_blob blob{const_cast<char*>(o.root_ca_pem->data()), o.root_ca_pem->size(), CURL_BLOB_COPY};
    Curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Without this, libcurl also trusts the system's CA folder, which it was
    // built with, beside the roots given.
    Curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!impl.pinned.empty()) Curl().easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, impl.pinned.c_str());
  if (resolve_list) Curl().easy_setopt(e, o.connect_port ? CURLOPT_CONNECT_TO : CURLOPT_RESOLVE, resolve_list);
  if (!o.use_environment_proxy || o.resolve) {
    Curl().easy_setopt(e, CURLOPT_PROXY, "");
    Curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (o.http1_only) Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!o.identity_encoding) Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!o.user_agent.empty()) Curl().easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (request.fresh_connection) {
    Curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    Curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (o.max_idle_connections == 0) Curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (o.idle_connection_timeout >= std::chrono::seconds(1)) {
    // libcurl's own bound on reusing a connection that sat idle, in whole
    // seconds; the pool closes idle handles at the exact timeout.
    Curl().easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.idle_connection_timeout).count()));
  }
}

// The request's method and, where it has one, its body.
void setMethodOptions(CURL* e, const Request& request) {
  if (request.method == "GET") {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    Curl().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  }
}

// Header lines may carry credentials (Authorization): every copy made
// here is overwritten before it is freed.
struct wipeHeaders {
  void operator()(curl_slist* list) const {
    for (curl_slist* n = list; n != nullptr; n = n->next) {
      crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(n->data), std::strlen(n->data)));
    }
    Curl().slist_free_all(list);
  }
};
using headerList = std::unique_ptr<curl_slist, wipeHeaders>;

// The request's header lines, with the two the transfer adds unless the
// caller gave its own.
headerList requestHeaders(const Options& o, const Request& request) {
  headerList headers(nullptr, wipeHeaders{});
  auto addHeader = [&](const std::string& line) { headers.reset(Curl().slist_append(headers.release(), line.c_str())); };
  bool has_expect = false;
  bool has_accept_encoding = false;
  for (const auto& [k, v] : request.headers) {
    has_expect = has_expect || encoding::EqualFoldASCII(k, "Expect");
    has_accept_encoding = has_accept_encoding || encoding::EqualFoldASCII(k, "Accept-Encoding");
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    addHeader(line);
    crypto::Wipe(line);
  }
  if (!has_expect) addHeader("Expect:");  // no 100-continue round trip
  if (o.identity_encoding && !has_accept_encoding) addHeader("Accept-Encoding: identity");
  return headers;
}

// Runs the transfer on its multi handle until it is done (its code in
// result), the context ends or a limit expires; the error says why it was
// stopped, none when it finished.
Error performTransfer(const Context& ctx, Transfer& t, CURLM* multi, CURL* e, CURLcode& result) {
  bool finished = false;
  Error stopped;
  while (true) {
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      stopped = failWith(t, 0, {ErrTransport}, Curl().multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (Error err = ctx.Err(); err) {
      stopped = Error::Typed(err.Message(), t.failure(0), err);
      break;
    }
    const char* expired = nullptr;
    auto now = Steady::now();
    auto next = nextLimit(t, now, &expired);
    if (expired != nullptr) {
      stopped = failWith(t, 0, {ErrTimeout}, std::string(expired) + " timeout", true);
      break;
    }
    if (belowRateFloor(t, now, &next)) {
      const Options& o = t.client->options;
      stopped = failWith(t, 0, {ErrTooSlow, ErrTimeout},
                         "fewer than " + std::to_string(o.min_rate_bytes_per_second) + " bytes a second for " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(o.min_rate_window).count()) +
                             " ms",
                         true);
      break;
    }
    int wait_ms = 1000;
    if (next) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 1, 1000));
    }
    Curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  return stopped;
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  return Do(ctx, request, BodyHandler{});
}

Result<Response> Client::Do(const Context& ctx, const Request& request, const BodyHandler& handler) const {
  const Options& o = impl_->options;
  if (Error err = checkRequest(ctx, request); err) return Fail(err);

  // libcurl is loaded by the first request, not by making a client.
  auto loaded = LoadCurl();
  if (!loaded) return Fail(loaded.error());
  const CurlLibrary& curl = **loaded;

  // Read once, before the transfer that is given it and outlives none of it.
  const URLHandle url = QB_TRY(ReadURLHandle(request.url));
  std::string pool_host;
  std::string pool_port;
  if (!hostAndPort(url.get(), pool_host, pool_port)) return Fail(invalid("URL without a host"));
  pool_host = encoding::ToLowerASCII(pool_host) + ":" + pool_port;

  Transfer t;
  t.client = impl_.get();
  t.req = &request;
  t.handler = &handler;
  t.cap = request.max_body_bytes ? request.max_body_bytes : o.max_body_bytes;
  t.start = Steady::now();

  std::unique_ptr<CURL, decltype(CurlLibrary::easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return Fail(Errorf("%w: cannot create a transfer", ErrTransport));
  CURL* e = easy.get();
  t.easy = e;

  // Our own resolution first: the host maps to exactly the address the
  // caller approved.
  std::string resolve_entry;
  curlList resolve_list(nullptr, curl.slist_free_all);
  if (o.resolve) {
    if (Error err = resolveApproved(ctx, o, url.get(), t, resolve_entry, resolve_list); err) return Fail(err);
  }
  setTransferOptions(e, *impl_, request, url.get(), t, resolve_list.get());
  setMethodOptions(e, request);
  headerList headers = requestHeaders(o, request);
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  Result<CURLM*> acquired = impl_->acquire(ctx, pool_host);
  if (!acquired) return Fail(acquired.error());
  CURLM* multi = *acquired;
  if (Curl().multi_add_handle(multi, e) != CURLM_OK) {
    impl_->release(pool_host, multi, false);
    return Fail(Errorf("%w: cannot start a transfer", ErrTransport));
  }
  auto waker = std::make_shared<Waker>(multi);
  AfterFuncRegistration on_done = AfterFunc(ctx, [waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  Error stopped = performTransfer(ctx, t, multi, e, result);
  (void)on_done.Stop();
  waker->Detach();
  Curl().multi_remove_handle(multi, e);
  // A transfer we cut short leaves its connection unusable; curl closes it.
  impl_->release(pool_host, multi, true);

  if (stopped) return Fail(stopped);
  if (result != CURLE_OK) {
    if (t.abort_err) return Fail(t.abort_err);
    if (Error err = ctx.Err(); err) return Fail(Error::Typed(err.Message(), t.failure(result), err));
    return Fail(mapCurlError(t, result));
  }
  if (!t.head_done) return Fail(failWith(t, 0, {ErrTransport}, "no response head"));
  t.response.timings = t.timings();
  return std::move(t.response);
}

}  // namespace qb::http
