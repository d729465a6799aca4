#include "gamehost/deploy/download/diagnostics.h"

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "base/netip/netip.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

inline const ContextKey<std::shared_ptr<HTTPDownloadDiagnostics>> kDiagnosticsKey{"http download diagnostics"};

std::string phaseOf(http::Phase phase) {
  switch (phase) {
    case http::Phase::kResolve: return "dns";
    case http::Phase::kConnect: return "tcp_connect";
    case http::Phase::kTLSHandshake: return "tls_handshake";
    case http::Phase::kAwaitResponse: return "response_headers";
    case http::Phase::kResponseBody: return "response_body";
    case http::Phase::kDone: return "response_body";
  }
  return "connection";
}

std::string joinHostPort(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace

std::string HTTPDiagnosticDigest(std::string_view value) {
  auto digest = crypto::Sha256Sum(value);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

void HTTPDownloadDiagnostics::StartHop(std::string_view url) {
  std::string digest = HTTPDiagnosticDigest(OriginKeyOf(url));
  sync::MutexLock lock(mu_);
  ++hop_;
  phase_ = "source_policy";
  origin_digest_ = std::move(digest);
  target_ip_digest_.clear();
  address_family_.clear();
  target_scope_.clear();
  failure_ = {};
}

void HTTPDownloadDiagnostics::SetPhase(std::string phase) {
  sync::MutexLock lock(mu_);
  phase_ = std::move(phase);
  failure_ = {};
}

void HTTPDownloadDiagnostics::observeLocked(std::string_view address) {
  auto ap = netip::ParseAddrPort(address);
  if (!ap) return;
  const netip::Addr addr = ap->addr().Unmap();
  target_ip_digest_ = HTTPDiagnosticDigest(addr.String());
  target_scope_ = dialer::HTTPTargetScope(addr);
  address_family_ = addr.Is4() ? "ipv4" : "ipv6";
}

void HTTPDownloadDiagnostics::ObserveTarget(std::string_view address) {
  sync::MutexLock lock(mu_);
  observeLocked(address);
}

void HTTPDownloadDiagnostics::Failed(const Error& failure) {
  if (!failure) return;
  sync::MutexLock lock(mu_);
  failure_ = dialer::HTTPNetworkDiagnosisOf(phase_, failure);
}

void HTTPDownloadDiagnostics::TraceResponse(const http::Response& response) {
  sync::MutexLock lock(mu_);
  if (!response.remote_address.empty()) observeLocked(joinHostPort(response.remote_address, response.remote_port));
  phase_ = "response_headers";
  failure_ = {};
}

void HTTPDownloadDiagnostics::TraceFailure(const Error& failure) {
  if (!failure) return;
  sync::MutexLock lock(mu_);
  if (const auto* f = As<http::Failure>(failure); f != nullptr && As<dialer::HTTPEndpointError>(failure) == nullptr) {
    // A resolver failure carries its own phase; the others say how far the
    // connection got.
    phase_ = phaseOf(f->phase);
    if (!f->remote_address.empty()) observeLocked(joinHostPort(f->remote_address, 0));
  }
  failure_ = dialer::HTTPNetworkDiagnosisOf(phase_, failure);
}

dialer::HTTPNetworkDiagnosis HTTPDownloadDiagnostics::failureLocked(const Error& failure) const {
  if (!failure) return {.phase = phase_, .kind = "", .timeout = false, .os_error_code = 0};
  if (!failure_.kind.empty()) return failure_;
  return dialer::HTTPNetworkDiagnosisOf(phase_, failure);
}

HTTPDownloadSnapshot HTTPDownloadDiagnostics::Snapshot(const Error& failure) const {
  sync::MutexLock lock(mu_);
  return {failureLocked(failure), target_scope_, address_family_};
}

std::vector<log::Attr> HTTPDownloadDiagnostics::Fields(const Error& failure) const {
  sync::MutexLock lock(mu_);
  dialer::HTTPNetworkDiagnosis d = failureLocked(failure);
  return {
      {"network_phase", d.phase},
      {"network_error_kind", d.kind},
      {"network_timeout", d.timeout},
      {"network_os_error_code", d.os_error_code},
      {"origin_digest", origin_digest_},
      {"target_ip_digest", target_ip_digest_},
      {"address_family", address_family_},
      {"http_hop", static_cast<int64_t>(hop_)},
  };
}

std::string HTTPDownloadDiagnostics::phase() const {
  sync::MutexLock lock(mu_);
  return phase_;
}

int HTTPDownloadDiagnostics::hop() const {
  sync::MutexLock lock(mu_);
  return hop_;
}

std::pair<Context, std::shared_ptr<HTTPDownloadDiagnostics>> NewHTTPDownloadDiagnostics(const Context& ctx) {
  auto record = std::make_shared<HTTPDownloadDiagnostics>();
  return {WithValue(ctx, kDiagnosticsKey, record), record};
}

HTTPDownloadDiagnostics* DiagnosticsOf(const Context& ctx) {
  const auto* held = ctx.Value(kDiagnosticsKey);
  return held != nullptr ? held->get() : nullptr;
}

}  // namespace qb::gamehost::download
