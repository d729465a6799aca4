// A plain-TCP server on 127.0.0.1 that answers every request with bytes the
// test gives as they are, framing and all: for the fuzz targets and tests
// of what a client makes of a broken or hostile answer. One connection at a
// time; each is read up to the end of the request head (and a body of its
// Content-Length), answered, and closed.
//
//   qb::test::RawHttpServer server;
//   server.SetAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//   client.Do(ctx, {.url = server.URL("/x")});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

class RawHttpServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  RawHttpServer();
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // What the following requests are answered with.
  void SetAnswer(std::string_view bytes);
  // The following requests are answered in turn, the last answer again
  // for any after it (nothing at all when there are none).
  void SetAnswers(std::vector<std::string> answers);
  uint16_t port() const;
  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path = "/") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
