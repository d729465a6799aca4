// A websocket client over TLS (wss) with client certificates, for the
// service's control channels. Boost.Beast does the protocol behind a pimpl;
// nothing of Boost or OpenSSL shows here.
//
//   auto conn = QB_TRY(websocket::Dial(ctx, {.url = endpoint,
//                                            .client_chain_der = chain,
//                                            .client_key = key,
//                                            .subprotocols = {"quillbrook-control-v1"},
//                                            .headers = {{"Authorization", "Bearer " + token}}}));
//   conn->SetReadLimit(256 * 1024);
//   QB_CHECK(conn->SetReadDeadline(std::chrono::system_clock::now() + 40s));
//   auto msg = QB_TRY(conn->Read(ctx));
//
// Threads: each connection owns one I/O thread, joined when the connection is
// destroyed. One Read may run while another thread writes, pings, closes or
// shuts the connection down; writes (Write, Ping, Close) are serialised with
// each other. A read or write that fails (deadline, context, network) breaks
// the connection: later calls fail with ErrClosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::websocket {

inline const Error ErrUpgradeRefused = Error::New("websocket upgrade refused");
inline const Error ErrClosed = Error::New("websocket connection is closed");
inline const Error ErrCloseReceived = Error::New("websocket closed by peer");
inline const Error ErrTimeout = Error::New("websocket i/o timeout");
inline const Error ErrMessageTooBig = Error::New("websocket message exceeds the read limit");
inline const Error ErrSubprotocol = Error::New("websocket server chose a subprotocol not offered");

using Headers = std::vector<std::pair<std::string, std::string>>;

// The server's answer to the upgrade request. Carried (As<UpgradeResponse>)
// by an ErrUpgradeRefused error, so a caller can tell a 401 from a 403.
struct UpgradeResponse {
  int status = 0;
  Headers headers;
  std::string body;  // of a refusal, at most 64 KiB
  // The first value of a header, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// The close frame the peer sent, carried by ErrCloseReceived (As<CloseInfo>).
struct CloseInfo {
  uint16_t code = 0;  // 0: the frame had no code
  std::string reason;
};

enum class TlsVersion { k12, k13 };

struct DialOptions {
  std::string url;  // wss://host[:port]/path[?query]
  // Trusted roots as PEM (one or several certificates). Empty: the system's.
  std::string root_ca_pem;
  // The client certificate chain, leaf first, as PEM or as DER certificates,
  // and its private key: PEM or DER (PKCS #8), or a raw Ed25519 key (the
  // 32-byte seed, or the 64 bytes of seed and public key).
  std::string client_chain_pem;
  std::vector<std::string> client_chain_der;
  std::string client_key;
  TlsVersion min_tls = TlsVersion::k12;
  std::vector<std::string> subprotocols;  // offered, in order
  Headers headers;                        // extra request headers
  // Bounds TCP connect, TLS handshake and upgrade together.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Largest incoming message; 0 keeps the default of 16 MiB.
  uint64_t read_limit = 0;
};

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The subprotocol the server chose ("" when none).
  const std::string& Subprotocol() const;
  // The 101 response.
  const UpgradeResponse& Response() const;

  void SetReadLimit(uint64_t bytes);
  // Deadlines for the following reads / writes (Write, Ping, Close); none
  // when unset. Fail with ErrClosed on a closed connection.
  Error SetReadDeadline(std::optional<Time> deadline);
  Error SetWriteDeadline(std::optional<Time> deadline);

  // One message. Pings are answered while reading; pongs go to the pong
  // handler. Fails with ErrCloseReceived (and a CloseInfo) when the peer
  // closed, ErrMessageTooBig, ErrTimeout, the context's error, or ErrClosed.
  Result<Message> Read(const Context& ctx);
  Error Write(const Context& ctx, MessageType type, std::string_view data);
  Error Ping(const Context& ctx, std::string_view payload = {});
  // Called on the I/O thread, during a Read, for every pong received.
  void SetPongHandler(std::function<void(std::string_view payload)> handler);

  // The closing handshake: sends a close frame and waits (within the write
  // deadline and the context) for the peer's, then closes the connection. A
  // Read blocked meanwhile fails with ErrCloseReceived or ErrClosed.
  Error Close(const Context& ctx, uint16_t code = 1000, std::string_view reason = {});
  // Closes the network connection at once, without a closing handshake; a
  // blocked Read or Write fails with ErrClosed. Idempotent.
  void Shutdown();

  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects, completes TLS and the upgrade. A refused upgrade fails with
// ErrUpgradeRefused carrying the UpgradeResponse; a server choosing a
// subprotocol that was not offered fails with ErrSubprotocol.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialOptions& options);

// A peer held in memory: called with each piece the client writes, it
// returns what the client reads next (often nothing). Once the client has
// read all it was given, the stream ends.
using InMemoryPeer = std::function<std::string(std::string_view written)>;

// The client over an in-memory peer instead of TLS over TCP: the upgrade and
// every frame after it go through the same code as Dial's, without a socket,
// TLS or a server thread, so the frame reader can be tested and fuzzed fast.
// The URL gives the upgrade's Host and path; the TLS settings are not used.
// Such a connection has no I/O thread: each call does its I/O on the
// caller's thread, so it is used from one thread at a time.
Result<std::unique_ptr<Conn>> DialInMemory(const Context& ctx, const DialOptions& options, InMemoryPeer peer);

// The client over an in-memory peer as a successful upgrade leaves it (no
// subprotocol, no extension), without the upgrade's HTTP exchange: the
// peer has already sent `sent` (frames, broken or not) and is called, when
// it is given, with what the client writes (pongs, a close). What a reader
// of frames then costs is the frames alone, as a fuzzer wants it; only the
// read limit of the options is used.
Result<std::unique_ptr<Conn>> OpenInMemory(const DialOptions& options, std::string sent, InMemoryPeer peer = nullptr);

}  // namespace qb::websocket
