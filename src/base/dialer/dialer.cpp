/*
 * Turns a host name into one admitted address and remembers it. Pin lower-cases the name and,
 * under mu_, either returns the stored pin, waits for a resolution in progress, or registers a
 * Pending entry and resolves with the lock released. The outcome is then published under the lock
 * before the waiters are woken.
 */
#include "base/dialer/dialer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "base/chan/chan.h"
#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "base/http/http.h"
#include "base/chan/signal.h"

namespace qb::dialer {
bool HTTPPublicAddress(const netip::Addr& raw) {
  return raw.IsValid() && http::AddressAdmitted(raw.Unmap().String(), http::kArtifactRefusedAddresses);
}

std::string HTTPTargetScope(const netip::Addr& raw) {
  const netip::Addr addr = raw.Unmap();
  if (addr.IsLoopback()) return "loopback";
  if (HTTPPublicAddress(addr)) return "public";
  return "private";
}

Result<std::vector<netip::Addr>> SystemHostLookup(const Context& ctx, const std::string& host) {
  // An IP literal is returned as it is, without the resolver or a look at the context.
  if (auto literal = netip::ParseAddr(host)) return std::vector<netip::Addr>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // getaddrinfo cannot be interrupted; the context is consulted around it.
  if (Error err = ctx.Err(); err) return Fail(Cause(ctx));
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      return Fail(Errorf("%w: %s", ErrHTTPNameNotFound, gai_strerror(rc)));
    }
    return Fail(Errorf("look up host: %s", gai_strerror(rc)));
  }
  std::vector<netip::Addr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(netip::Addr::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(netip::Addr::From16(b));
    }
  }
  freeaddrinfo(list);
  return out;
}

// Held by shared_ptr, so waiters can still read the outcome after the entry has left pending_.
struct PinnedDialer::Pending {
  sync::Signal done;
  std::string ip;
  Error err;
};

PinnedDialer::PinnedDialer(PinnedDialerOptions options) : options_(std::move(options)) {
  if (!options_.lookup) options_.lookup = SystemHostLookup;
}

bool PinnedDialer::admitted(const netip::Addr& addr) const {
  // A given admit function replaces the default test; the loopback option only adds to whichever
  // applies.
  if (options_.admit ? options_.admit(addr) : HTTPPublicAddress(addr)) return true;
  return options_.admit_loopback_for_tests && addr.Unmap().IsLoopback();
}

Result<std::string> PinnedDialer::resolve(const Context& ctx, const std::string& host) const {
  auto addrs = options_.lookup(ctx, host);
  if (!addrs) {
    // An ended context outranks the lookup's own error.
    if (ctx.Err()) return Fail(Cause(ctx));
    return Fail(EndpointError(HTTPNetworkDiagnosisOf("dns", addrs.error())));
  }
  if (options_.every_address) {
    bool all = !addrs->empty() && addrs->size() <= 32;
    for (const auto& addr : *addrs) all = all && admitted(addr);
    if (all) return addrs->front().Unmap().String();
  } else {
    for (const auto& addr : *addrs) {
      if (admitted(addr)) return addr.Unmap().String();
    }
  }
  return Fail(EndpointError({.phase = "dns", .kind = "no_public_address", .timeout = false, .os_error_code = 0}));
}

Result<std::string> PinnedDialer::Pin(const Context& ctx, std::string_view raw_host) {
  const std::string host = encoding::ToLowerASCII(raw_host);
  std::shared_ptr<Pending> pending;
  {
    sync::UniqueLock lock(mu_);
    if (auto it = pins_.find(host); it != pins_.end()) return it->second;
    if (auto it = pending_.find(host); it != pending_.end()) {
      std::shared_ptr<Pending> other = it->second;
      // The resolving caller needs mu_ to publish, so waiting with it held would deadlock.
      lock.Unlock();
      bool ended = false;
      chan::Select(sync::SignalCase(other->done), DoneCase(ctx, [&] { ended = true; }));
      // When both events are ready, a finished resolution wins over the ended context.
      if (ended && !other->done.Closed()) return Fail(Cause(ctx));
      // Written before done was raised.
      if (other->err) return Fail(other->err);
      return other->ip;
    }
    pending = std::make_shared<Pending>();
    pending_[host] = pending;
  }
  auto result = resolve(ctx, host);
  {
    sync::MutexLock lock(mu_);
    // The pin is stored and the pending entry erased under one lock, so no caller can find neither
    // after a success. A failure leaves no trace, and the next call resolves again.
    if (result) {
      pins_[host] = *result;
      pending->ip = *result;
    } else {
      pending->err = result.error();
    }
    pending_.erase(host);
    pending->done.Close();
  }
  return result;
}

}  // namespace qb::dialer
