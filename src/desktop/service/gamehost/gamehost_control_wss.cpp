/*
 * Turns an installed credential pair and the node's key into a mutually authenticated websocket
 * that the control session reads and writes. localGameHostControlTLS checks the pair, its bundle
 * and the key against each other and yields one client certificate; newLocalGameHostHTTPClient
 * puts that same certificate into an HTTPS client, and dialLocalGameHostControl uses it to open
 * the control connection. GameHostControlSocket then owns the connection and gives each Read and
 * Write its own deadline. Refusals that concern credentials, endpoint, subprotocol or message type
 * wrap ErrControlFenced, while transport failures keep the websocket's error, so callers can tell
 * the two apart with Is.
 */
#include "desktop/service/gamehost/gamehost_control_wss.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/crypto/x509.h"
#include "base/encoding/base64.h"
#include "base/json/bind.h"
#include "base/websocket/websocket.h"
#include "modmanager/hostcontrol/client.h"

namespace qb::desktop::service {
namespace {

// The credential bundle as the server issues it; only these keys are allowed.
struct credentialBundle {
  std::int64_t credential_bundle_version = 0;
  std::string host_id;
  std::string node_id;
  std::vector<std::string> certificate_chain;
  std::vector<std::string> transfer_certificate_chain;
  std::uint64_t credential_epoch = 0;
  Time expires_at{};
  std::string control_endpoint;
  std::string transfer_endpoint;
};

// Decoding is strict, so a key without an entry here makes the whole bundle fail. That is why the
// transfer fields and expires_at are listed although the checks below do not compare them; a new
// key from the server has to be added here before nodes can accept it.
QB_JSON_FIELDS(credentialBundle, field("credential_bundle_version", &credentialBundle::credential_bundle_version),
               field("host_id", &credentialBundle::host_id), field("node_id", &credentialBundle::node_id),
               field("certificate_chain", &credentialBundle::certificate_chain),
               field("transfer_certificate_chain", &credentialBundle::transfer_certificate_chain),
               field("credential_epoch", &credentialBundle::credential_epoch),
               field("expires_at", &credentialBundle::expires_at),
               field("control_endpoint", &credentialBundle::control_endpoint),
               field("transfer_endpoint", &credentialBundle::transfer_endpoint));

// The sentinel is wrapped with %w rather than named in the text, so Is(error, ErrControlFenced)
// still matches while the message carries the reason.
Error fenced(std::string_view why) { return Errorf("%w: %s", gamehost::ErrControlFenced, why); }

using gamehost::ErrControlFenced;

// Strips a copy of the key that a library call no longer needs.
void wipeText(std::string& text) {
  // The bytes must be overwritten before clear(), which only sets the length to zero and may leave
  // the old characters in the buffer.
  crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// The endpoint must be exactly wss://<authority>/game-host-control/v1/connect.
// Backslashes, question marks and number signs are refused anywhere, so no
// URL parser can read a different host, path, query or fragment into it than
// the one checked here; percent escapes are refused too, so the path dialled
// is the path compared.
// The one rule of a plain control endpoint is the host-control client's:
// the endpoint is dialled as it stands when that rule gives it a target.
std::optional<std::string> plainControlURL(std::string_view endpoint) {
  // Only whether the rule yields a target matters here; the target itself is dropped and the
  // caller gets an unchanged copy of the endpoint.
  if (!modmanager::hostcontrol::ControlTarget(endpoint, kLocalGameHostControlPath)) return std::nullopt;
  return std::string(endpoint);
}

// A context deadline wins even when it lies later than the fallback, so the fallback is a default
// and not a cap. With a fallback of 90 s and the clock at 12:00:00, a context without a deadline
// gives 12:01:30, and one that ends at 12:10:00 gives 12:10:00.
std::optional<Time> deadlineOr(const Context& ctx, const Clock& clock, Duration fallback) {
  if (auto deadline = ctx.Deadline()) return deadline;
  return clock.Now() + fallback;
}

}  // namespace

Result<LocalGameHostTLSConfig> localGameHostControlTLS(crypto::ByteView authentication_key,
                                                       const gamehost::InstalledCredentialPair& pair,
                                                       const Clock& clock) {
  // 32 bytes of seed and 32 of public key; checking the size first also keeps the subspan(32)
  // further down within range.
  if (authentication_key.size() != 64) return std::unexpected(fenced("node authentication key must be 64 bytes"));
  if (clock.Now() > pair.ExpiresAt) return std::unexpected(fenced("installed credential pair has expired"));
  auto bundle = json::Unmarshal<credentialBundle>(encoding::AsText(pair.BundleJSON), json::DecodeOptions::Strict());
  if (!bundle) return std::unexpected(fenced("credential bundle is not valid JSON"));
  if (bundle->credential_bundle_version != 2) return std::unexpected(fenced("credential bundle version must be 2"));
  // Ties the bundle to the pair field by field, so a well-formed bundle for another host or an
  // earlier epoch is refused before its certificates are looked at.
  if (bundle->host_id != pair.HostID || bundle->node_id != pair.NodeID ||
      bundle->credential_epoch != pair.CredentialEpoch || bundle->control_endpoint != pair.ControlEndpoint) {
    return std::unexpected(fenced("credential bundle does not match the installed credential pair"));
  }
  // Must come before the calls to Chain.front() below, which need at least one entry.
  if (bundle->certificate_chain.empty()) return std::unexpected(fenced("credential bundle has no certificate chain"));
  LocalGameHostClientCertificate certificate;
  for (const std::string& entry : bundle->certificate_chain) {
    auto der = encoding::StdEncoding.Decode(entry);
    // An empty string is valid base64 for zero bytes, so the decode alone would let an empty entry
    // through.
    if (!der || der->empty()) return std::unexpected(fenced("credential bundle certificate is not base64 DER"));
    certificate.Chain.push_back(encoding::ToString(*der));
  }
  auto leaf = crypto::Certificate::ParseDER(encoding::AsBytes(certificate.Chain.front()));
  if (!leaf) return std::unexpected(fenced("credential bundle leaf certificate does not parse"));
  std::optional<crypto::Ed25519PublicKey> leaf_key = leaf->Ed25519Public();
  if (!leaf_key) return std::unexpected(fenced("credential bundle leaf key is not Ed25519"));
  // subspan(32) is the public half of the key. The leaf must carry exactly that half, or the node
  // would present a certificate whose private key it does not hold.
  if (!crypto::ConstantTimeEqual(*leaf_key, authentication_key.subspan(32))) {
    return std::unexpected(fenced("credential bundle leaf key is not the node's key"));
  }
  // The fingerprint covers the leaf's DER bytes as decoded, not the base64 text and not the rest
  // of the chain.
  if (crypto::Sha256Sum(encoding::AsBytes(certificate.Chain.front())) != pair.ControlFingerprint) {
    return std::unexpected(fenced("credential bundle leaf does not match the control fingerprint"));
  }
  certificate.PrivateKey = crypto::SecretBytes(authentication_key);
  LocalGameHostTLSConfig tls;
  tls.Certificates.push_back(std::move(certificate));
  return tls;
}

Result<LocalGameHostHTTPClient> newLocalGameHostHTTPClient(crypto::ByteView authentication_key,
                                                           const gamehost::InstalledCredentialPair& pair,
                                                           const Clock& clock) {
  LocalGameHostTLSConfig tls = QB_TRY(localGameHostControlTLS(authentication_key, pair, clock));
  // Refers into tls, so the options have to be filled from it before tls is moved into the result.
  const LocalGameHostClientCertificate& certificate = tls.Certificates.front();
  http::Options options;
  options.min_tls = http::TLSVersion::kTLS13;
  options.client_certificate = http::ClientCertificate{
      .chain_der = certificate.Chain, .ed25519_key = certificate.PrivateKey};
  options.use_environment_proxy = false;
  options.identity_encoding = true;
  options.total_timeout = std::chrono::seconds(30);
  auto client = http::Client::New(std::move(options));
  if (!client) return std::unexpected(client.error());
  return LocalGameHostHTTPClient{.TLS = std::move(tls), .Client = std::move(*client)};
}

Result<std::unique_ptr<gamehost::ControlSocket>> dialLocalGameHostControl(const Context& ctx,
                                                                         const LocalGameHostTLSConfig* tls,
                                                                         const gamehost::InstalledCredentialPair& pair,
                                                                         const Clock& clock) {
  // The null test has to stand first, as the size is read through the same pointer. Nothing has
  // been dialled yet when this refuses.
  if (tls == nullptr || tls->Certificates.size() != 1) {
    return std::unexpected(Errorf("%w: control TLS needs exactly one client certificate", ErrControlFenced));
  }
  std::optional<std::string> url = plainControlURL(pair.ControlEndpoint);
  if (!url) return std::unexpected(Errorf("%w: control endpoint is not a plain wss connect URL", ErrControlFenced));

  const LocalGameHostClientCertificate& certificate = tls->Certificates.front();
  websocket::DialOptions options{
      .url = *url,
      .root_ca_pem = tls->RootCAsPEM,
      .client_chain_der = certificate.Chain,
      .client_key = std::string(certificate.PrivateKey.text()),
      .min_tls = websocket::TlsVersion::k13,
      .subprotocols = {std::string(kLocalGameHostControlSubprotocol)},
      .headers = {},
      .handshake_timeout = kLocalGameHostControlHandshakeTimeout,
      .read_limit = kLocalGameHostControlReadLimit,
  };
  auto connection = websocket::Dial(ctx, options);
  // Runs straight after the dial and before its result is looked at, so the plain copy of the key
  // is wiped on the failure paths as well as on success.
  wipeText(options.client_key);
  if (!connection) {
    // A server naming a subprotocol we never offered is the same refusal as
    // one naming none; the websocket client has already dropped it.
    if (Is(connection.error(), websocket::ErrSubprotocol)) {
      return std::unexpected(Errorf("%w: control server chose another subprotocol", ErrControlFenced));
    }
    return std::unexpected(Errorf("dial local game host control WSS: %w", connection.error()));
  }
  // Also catches a server that accepted the upgrade without naming a subprotocol. The connection
  // is open by now, so it is shut down before the refusal is returned.
  if ((*connection)->Subprotocol() != kLocalGameHostControlSubprotocol) {
    (*connection)->Shutdown();
    return std::unexpected(Errorf("%w: control server chose another subprotocol", ErrControlFenced));
  }
  (*connection)->SetReadLimit(kLocalGameHostControlReadLimit);
  return std::make_unique<GameHostControlSocket>(std::move(*connection), clock);
}

// The clock is kept by reference and must outlive the socket. A null connection is allowed: Close
// then does nothing, and Read and Write return an error.
GameHostControlSocket::GameHostControlSocket(std::unique_ptr<websocket::Conn> connection, const Clock& clock)
    : connection(std::move(connection)), clock_(clock) {}

// Defined here because the header only forward-declares websocket::Conn, and the unique_ptr needs
// the complete type to delete it.
GameHostControlSocket::~GameHostControlSocket() = default;

// Shuts the connection down but keeps the pointer, since a Read or Write on another thread may
// still be using the object; it is freed with the socket. A repeated call therefore takes the same
// path again.
Error GameHostControlSocket::Close() {
  if (connection) connection->Shutdown();
  return {};
}

Result<gamehost::ControlBytes> GameHostControlSocket::Read(const Context& ctx) {
  if (!connection) return std::unexpected(Error::New("game host control socket is closed"));
  // Set anew for each call, so that a deadline left by an earlier Read does not cut this one short
  // or stretch it.
  QB_CHECK(connection->SetReadDeadline(deadlineOr(ctx, clock_, kLocalGameHostControlReadTimeout)));
  websocket::Message message = QB_TRY(connection->Read(ctx));
  // The frames of the control session are binary, so text is a breach by the server and not a
  // broken connection; hence the fenced error.
  if (message.type != websocket::MessageType::kBinary) {
    return std::unexpected(Errorf("%w: control server sent a text message", ErrControlFenced));
  }
  return gamehost::ControlBytes(message.data.begin(), message.data.end());
}

Error GameHostControlSocket::Write(const Context& ctx, gamehost::ByteView frame) {
  if (!connection) return Error::New("game host control socket is closed");
  QB_CHECK(connection->SetWriteDeadline(deadlineOr(ctx, clock_, kLocalGameHostControlWriteTimeout)));
  return connection->Write(
      ctx, websocket::MessageType::kBinary,
      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

}  // namespace qb::desktop::service
