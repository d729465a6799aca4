// What one artifact request attempt reached on the network (name lookup,
// connect, TLS, response, body), its hop within a redirect chain and its
// classified failure, recorded without naming hosts or addresses: origins and
// targets appear only as digests. The record travels in the request's
// context; the transport and the client's report update it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/dialer/errors.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"

namespace qb::gamehost::download {

// The first 16 bytes of SHA-256 of value, as 32 lower-case hex digits.
std::string HTTPDiagnosticDigest(std::string_view value);

struct HTTPDownloadSnapshot {
  dialer::HTTPNetworkDiagnosis failure;
  std::string target_scope;
  std::string address_family;
};

class HTTPDownloadDiagnostics {
 public:
  // Begins a hop: counts it, phase "source_policy", the origin's digest,
  // and forgets the previous hop's target and failure.
  void StartHop(std::string_view url);
  void SetPhase(std::string phase);
  // "ip:port" or "[ip]:port"; text that is not an address is ignored.
  void ObserveTarget(std::string_view address);
  // Records failure at the current phase; an empty error does nothing.
  void Failed(const Error& failure);

  // What the client reports stands in for a connection trace: the address
  // connected to, and the phase a failed request had reached.
  void TraceResponse(const http::Response& response);
  void TraceFailure(const Error& failure);

  HTTPDownloadSnapshot Snapshot(const Error& failure) const;
  // network_phase, network_error_kind, network_timeout, network_os_error_code,
  // origin_digest, target_ip_digest, address_family, http_hop.
  std::vector<log::Attr> Fields(const Error& failure) const;

  std::string phase() const;
  int hop() const;

 private:
  dialer::HTTPNetworkDiagnosis failureLocked(const Error& failure) const REQUIRES(mu_);
  void observeLocked(std::string_view address) REQUIRES(mu_);

  mutable sync::Mutex mu_;
  std::string phase_ GUARDED_BY(mu_) = "request";
  std::string origin_digest_ GUARDED_BY(mu_);
  std::string target_ip_digest_ GUARDED_BY(mu_);
  std::string address_family_ GUARDED_BY(mu_);
  std::string target_scope_ GUARDED_BY(mu_);
  int hop_ GUARDED_BY(mu_) = 0;
  dialer::HTTPNetworkDiagnosis failure_ GUARDED_BY(mu_);
};

// A context carrying a new record in phase "request", and the record.
std::pair<Context, std::shared_ptr<HTTPDownloadDiagnostics>> NewHTTPDownloadDiagnostics(const Context& ctx);
// The record a context carries, or null.
HTTPDownloadDiagnostics* DiagnosticsOf(const Context& ctx);

}  // namespace qb::gamehost::download
