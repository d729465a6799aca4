// A websocket server on 127.0.0.1 (ephemeral port) over TLS, scripted by the
// test: each connection runs the test's handler on a thread of its own, which
// looks at the upgrade request and then accepts or refuses it, reads, sends,
// pings, closes, drops or stalls.
//
//   qb::test::TestCA ca;
//   qb::test::WebSocketServer server(ca.IssueServer(), ca, [](WebSocketSession& s) {
//     if (s.Header("Authorization") != "Bearer t") return s.Refuse(401);
//     if (s.Accept("quillbrook-control-v1")) s.Echo();
//   }, {.client_cert = ClientCertMode::kRequire});
//   ... dial server.URL("/control/v1/connect") ...
//
// The destructor stops the server: it wakes every session (a stalled one
// included) by shutting its socket down, and joins their threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace qb::test {

enum class ClientCertMode { kNone, kRequest, kRequire };

struct WebSocketServerOptions {
  ClientCertMode client_cert = ClientCertMode::kNone;
  // Roots for client certificates; empty: the CA given to the server.
  std::string client_ca_pem;
  bool tls13_only = false;
  // Hand requests that are no websocket upgrade to the handler too (which
  // answers them with Respond), for a server whose origin also serves HTTPS
  // resources; otherwise they are answered 400. A client that keeps its
  // connection open has its next request read there and handed to the
  // handler again, as an HTTPS server does: a client that asks every second
  // is answered without a new connection, thread and handshake each time,
  // which on a loaded machine take the longest of an answer.
  bool plain_requests = false;
};

struct WebSocketFrame {
  bool text = false;
  std::string data;
};

class WebSocketSession {
 public:
  struct Impl;
  explicit WebSocketSession(Impl& impl) : impl_(impl) {}

  // The upgrade request as received.
  const std::string& Target() const;
  std::optional<std::string> Header(std::string_view name) const;
  // The body of a plain request ("" for an upgrade).
  const std::string& Body() const;
  std::vector<std::string> OfferedSubprotocols() const;
  // The verified client certificate's subject common name and DER ("" when
  // the client sent none).
  const std::string& ClientCommonName() const;
  const std::string& ClientCertDer() const;

  // Whether the request asks for a websocket upgrade.
  bool IsUpgrade() const;
  // One of these answers the upgrade. Refuse answers with an HTTP status
  // (and closes); Accept completes the upgrade, choosing the subprotocol
  // ("" chooses none), and returns false when that failed.
  void Refuse(int status, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {});
  bool Accept(std::string subprotocol = {});
  // A plain HTTP answer (with Content-Length), then the connection closes,
  // unless the server takes plain requests and the client keeps it open.
  void Respond(int status, std::string body = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Refuse(status, std::move(body), std::move(headers));
  }

  // After Accept. Read: one message, or nullopt once the connection ended
  // (CloseCode/CloseReason then tell a close frame's contents).
  std::optional<WebSocketFrame> Read();
  bool Send(std::string_view data, bool text = false);
  // Bytes written as they are below the websocket layer (on the TLS
  // stream), for a client held to frames no conforming server would send.
  bool SendRaw(std::string_view bytes);
  bool Ping(std::string_view payload = {});
  // Pongs received while reading.
  int Pongs() const;
  // The closing handshake, started by the server.
  void Close(uint16_t code, std::string_view reason = {});
  // Closes the TCP connection at once.
  void Drop();
  // Shuts the connection down from another thread, so that a Read blocked on
  // it returns (nullopt) and the session ends: how a caller bounds its wait.
  void Shutdown();
  // Echoes every message (text as text) until the client closes.
  void Echo();
  // Blocks until the server is stopped; a session that never answers or
  // never reads.
  void Stall();

  uint16_t CloseCode() const;
  const std::string& CloseReason() const;

 private:
  Impl& impl_;
};

class WebSocketServer {
 public:
  using Handler = std::function<void(WebSocketSession&)>;

  // Throws std::runtime_error when it cannot listen, failing the test.
  WebSocketServer(const IssuedCert& cert, const TestCA& ca, Handler handler,
                  WebSocketServerOptions options = {});
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  uint16_t Port() const;
  // wss://127.0.0.1:<port><path>
  std::string URL(std::string_view path = "/") const;
  // Connections whose TLS handshake failed (a refused client certificate).
  int TlsFailures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
