// The local game host's control connection: the mutually authenticated
// websocket dial of the installed credential pair's control endpoint, and the
// socket the control session reads and writes over it.
//
//   auto socket = QB_TRY(dialLocalGameHostControl(ctx, &tls, pair));
//   ControlSession over socket.get() ...; socket->Close() ends a blocked Read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/time/clock.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::websocket {
class Conn;
}

namespace qb::desktop::service {

inline constexpr std::string_view kLocalGameHostControlPath = "/game-host-control/v1/connect";
inline constexpr std::string_view kLocalGameHostControlSubprotocol = "quillbrook-gamehost-control-v1";
inline constexpr std::uint64_t kLocalGameHostControlReadLimit = 262144;
inline constexpr Duration kLocalGameHostControlHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration kLocalGameHostControlReadTimeout = std::chrono::seconds(90);
inline constexpr Duration kLocalGameHostControlWriteTimeout = std::chrono::seconds(5);

// One client certificate: the chain the server issued (DER, leaf first) and
// the node authentication key (Ed25519, seed followed by public key), which
// is wiped when the certificate goes.
struct LocalGameHostClientCertificate {
  std::vector<std::string> Chain;
  crypto::SecretBytes PrivateKey;
};

// The TLS side of the control connection; always TLS 1.3 at least.
struct LocalGameHostTLSConfig {
  std::vector<LocalGameHostClientCertificate> Certificates;
  // Trusted server roots as PEM. Empty (as the service leaves it): the
  // system's root certificates, checked against the dialled host name.
  std::string RootCAsPEM;
};

// The mutual TLS of the pair: the node authentication key (64 bytes) must
// match the leaf of the bundle's certificate chain, whose SHA-256 must be the
// pair's control fingerprint, and the bundle must name the pair's host, node,
// epoch and control endpoint. Every refusal is ErrControlFenced; an expiry
// equal to clock's now is still accepted.
Result<LocalGameHostTLSConfig> localGameHostControlTLS(crypto::ByteView authentication_key,
                                                       const gamehost::InstalledCredentialPair& pair,
                                                       const Clock& clock);

// The HTTPS client of the game host service API over the same mutual TLS
// (no proxy, no response compression, 30 s per request), and that TLS.
struct LocalGameHostHTTPClient {
  LocalGameHostTLSConfig TLS;
  http::Client Client;
};
Result<LocalGameHostHTTPClient> newLocalGameHostHTTPClient(crypto::ByteView authentication_key,
                                                           const gamehost::InstalledCredentialPair& pair,
                                                           const Clock& clock);

// Dials the pair's control endpoint. Fails with ErrControlFenced when tls is
// missing or does not hold exactly one certificate, when the endpoint is not
// a plain "wss" URL with the connect path, or when the server chose another
// subprotocol (or none); a network, TLS or upgrade failure gives
// "dial local game host control WSS: %w" (a refused upgrade keeps its
// websocket::UpgradeResponse). clock only supplies the default deadlines.
Result<std::unique_ptr<gamehost::ControlSocket>> dialLocalGameHostControl(
    const Context& ctx, const LocalGameHostTLSConfig* tls, const gamehost::InstalledCredentialPair& pair,
    const Clock& clock);

// The control session's socket over one websocket connection. One Read and
// one Write may run at once; Close may come from any thread, makes a blocked
// Read or Write fail and skips the closing handshake. The connection's I/O
// thread is joined when the socket is destroyed.
class GameHostControlSocket final : public gamehost::ControlSocket {
 public:
  GameHostControlSocket(std::unique_ptr<websocket::Conn> connection, const Clock& clock);
  ~GameHostControlSocket() override;

  Error Close() override;
  // Fails with "game host control socket is closed" without a connection, with
  // the websocket's error on a time-out, close, oversized message or broken
  // connection, and with ErrControlFenced on a text message.
  Result<gamehost::ControlBytes> Read(const Context& ctx) override;
  Error Write(const Context& ctx, gamehost::ByteView frame) override;

 private:
  std::unique_ptr<websocket::Conn> connection;
  const Clock& clock_;
};

}  // namespace qb::desktop::service
