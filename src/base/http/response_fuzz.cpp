// A whole HTTP/1.1 answer from a server, framing and all, through the
// client: libcurl frames it (status line, header lines, chunked or counted
// or closed bodies, content coding), and the client's own layer above it
// reads the status and headers it hands over, caps the head and the body
// and streams the body to a handler. A loopback server writes the input as
// it is and closes. No crash, and what comes back keeps the client's
// bounds: a status of three digits, no more body than the cap, the byte
// count equal to what was delivered, every failure one of the client's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "support/raw_http_server.h"

namespace {

using namespace qb;

constexpr std::uint64_t kBodyCap = 8192;

struct fixture {
  test::RawHttpServer server;
  http::Client client = [] {
    http::Options o;
    o.use_environment_proxy = false;
    o.max_body_bytes = kBodyCap;
    o.max_header_bytes = 4096;
    o.max_idle_connections = 0;
    o.total_timeout = std::chrono::seconds(5);
    auto c = http::Client::New(o);
    if (!c) std::abort();
    return std::move(*c);
  }();
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

bool known(const Error& err) {
  for (const Error& e : {http::ErrTransport, http::ErrHeaderTooLarge, http::ErrBodyTooLarge, http::ErrTimeout,
                         http::ErrConnect, ErrCanceled}) {
    if (Is(err, e)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = shared();
  f.server.SetAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  http::Request req{.url = f.server.URL("/answer"), .fresh_connection = true};
  // Even sizes collect the body, odd ones stream it to a handler.
  std::string streamed;
  bool saw_head = false;
  http::BodyHandler handler{.on_response = [&](const http::Response&) {
                              saw_head = true;
                              return Error();
                            },
                            .on_body = [&](std::string_view chunk) {
                              if (!saw_head) std::abort();  // the head comes before any byte of the body
                              streamed.append(chunk);
                              return Error();
                            }};
  auto res = size % 2 == 0 ? f.client.Do(Background(), req) : f.client.Do(Background(), req, handler);
  if (!res) {
    if (!known(res.error())) {
      std::fprintf(stderr, "unexpected failure: %s\n", res.error().Message().c_str());
      std::abort();
    }
    return 0;
  }
  const std::string& body = size % 2 == 0 ? res->body : streamed;
  if (res->status < 100 || res->status > 999) std::abort();
  if (body.size() > kBodyCap || res->body_bytes != body.size()) std::abort();
  return 0;
}
