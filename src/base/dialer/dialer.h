// Name resolution for outgoing HTTPS that reaches only public servers: each
// host name is resolved once, only a public address is accepted, and that
// address is pinned for the host for the dialer's life. A name that later
// resolves elsewhere (a rebinding attack, a changed record) has no effect on
// later connections.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"

namespace qb::dialer {

// The artifact transport's test: false for every class of the node's one
// list of refused addresses (http::kArtifactRefusedAddresses: all of
// http::kDownloadRefusedAddresses but the shared address space this road
// admits), an IPv4-mapped address judged as the IPv4 it carries; true
// otherwise.
bool HTTPPublicAddress(const netip::Addr& addr);
// "loopback", "public" or "private".
std::string HTTPTargetScope(const netip::Addr& addr);

// The addresses of a host, in the resolver's order.
using HTTPHostLookup = std::function<Result<std::vector<netip::Addr>>(const Context&, const std::string& host)>;

// The system resolver (both families). A name that does not exist fails
// with ErrHTTPNameNotFound.
Result<std::vector<netip::Addr>> SystemHostLookup(const Context& ctx, const std::string& host);

struct PinnedDialerOptions {
  // Where names are looked up; unset: the system resolver.
  HTTPHostLookup lookup;
  // For tests only, whose servers listen on 127.0.0.1: admit loopback
  // addresses as if they were public. Production never sets it.
  bool admit_loopback_for_tests = false;
  // The address test; unset: HTTPPublicAddress. A road whose rule refuses
  // more of the one list gives its own.
  std::function<bool(const netip::Addr&)> admit;
  // Refuse the whole host when any of its addresses fails the test, or when
  // it has more than 32; otherwise the first address that passes is pinned.
  bool every_address = false;
};

class PinnedDialer {
 public:
  explicit PinnedDialer(PinnedDialerOptions options = {});
  PinnedDialer(const PinnedDialer&) = delete;
  PinnedDialer& operator=(const PinnedDialer&) = delete;

  // The pinned address of host (compared without case), resolving it first
  // when it has none. Concurrent callers for one host share one resolution;
  // a failed resolution is not remembered. Fails with the context's cause or
  // an endpoint error in phase "dns".
  Result<std::string> Pin(const Context& ctx, std::string_view host);

  bool AdmitsLoopback() const { return options_.admit_loopback_for_tests; }

 private:
  struct Pending;
  Result<std::string> resolve(const Context& ctx, const std::string& host) const;
  bool admitted(const netip::Addr& addr) const;

  PinnedDialerOptions options_;
  sync::Mutex mu_;
  std::map<std::string, std::string> pins_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
};

}  // namespace qb::dialer
