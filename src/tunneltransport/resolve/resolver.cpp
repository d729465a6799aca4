/*
 * Resolves a host name by driving c-ares from the calling thread. Lookup returns address literals
 * at once; otherwise it opens a channel of its own, starts one query and polls the channel's
 * sockets until the callback answered marks the shared Outcome done. Each round first checks for a
 * stop request and the deadline, then lets c-ares handle ready sockets or its own time-outs. Only
 * the one-time library initialisation is shared between calls.
 */
#include "tunneltransport/resolve/resolver.h"

#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "tunneltransport/wireguard/io_linux.h"

namespace qb::tunneltransport::resolve {
namespace {

// Each name server gets this long per try before the next one is asked.
constexpr int kTryMillis = 1500;
constexpr int kTries = 3;
constexpr auto kStopCheck = std::chrono::milliseconds(100);

int aresFamily(Family f) {
  switch (f) {
    case Family::IPv4: return AF_INET;
    case Family::IPv6: return AF_INET6;
    case Family::Any: break;
  }
  return AF_UNSPEC;
}

// Any accepts both kinds; this test serves literals as well as c-ares results.
bool inFamily(const netip::Addr& a, Family f) {
  return f == Family::Any || (f == Family::IPv4 ? a.Is4() : a.Is6());
}

// Written by answered and read by Lookup on the same thread, so it needs no lock.
struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<netip::Addr> addrs;
};

// Runs inside c-ares calls made by Lookup, or from ares_destroy when a query is still open. A null
// res, as on failure, leaves only the status to report.
void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    const netip::Addr a = wireguard::FromSockaddr(n->ai_addr).addr();
    // Skips invalid addresses and repeats while keeping the order c-ares gave.
    if (a.IsValid() && std::find(out->addrs.begin(), out->addrs.end(), a) == out->addrs.end()) out->addrs.push_back(a);
  }
  ares_freeaddrinfo(res);
}

struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    // Ends a query still open; its callback runs now, with the outcome
    // still alive.
    if (ch != nullptr) ares_destroy(ch);
  }
};

// Rounds down, so less than a millisecond left counts as expired. The cap keeps the value within
// int: a deadline an hour away gives 60000, and the loop simply asks again.
int millisUntil(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

}  // namespace

Result<std::vector<netip::Addr>> Lookup(const Config& config, const std::string& host, Family family,
                                        Deadline deadline, const std::function<bool()>& stopped) {
  if (auto literal = netip::ParseAddr(host)) {
    if (!inFamily(literal->Unmap(), family)) return Fail(Error::New("address " + host + " is not of the family asked for"));
    // The unmapped form is both tested and returned, so the result agrees with the family check.
    return std::vector<netip::Addr>{literal->Unmap()};
  }
  if (host.empty()) return Fail(Error::New("resolve: no host name"));
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // Concurrent first lookups wait here for one initialisation; a failure is kept in initStatus and
  // reported by every later lookup too.
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return Fail(Error::New(std::string("resolver: ") + ares_strerror(initStatus)));

  ares_options opts{};
  opts.timeout = kTryMillis;
  opts.tries = kTries;
  Outcome out;  // outlives the channel, whose end may still answer into it
  Channel channel;
  if (int rc = ares_init_options(&channel.ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was never set up.
    channel.ch = nullptr;
    return Fail(Error::New(std::string("resolver: ") + ares_strerror(rc)));
  }
  if (!config.servers.empty()) {
    std::string csv;
    for (const auto& s : config.servers) csv += (csv.empty() ? "" : ",") + s;
    if (int rc = ares_set_servers_ports_csv(channel.ch, csv.c_str()); rc != ARES_SUCCESS) {
      return Fail(Error::New("resolver: name servers \"" + csv + "\": " + ares_strerror(rc)));
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = aresFamily(family);
  hints.ai_socktype = SOCK_STREAM;
  // The callback can run before this returns, for instance when the hosts file has the answer; the
  // loop is then skipped.
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, answered, &out);
  while (!out.done) {
    if (stopped && stopped()) return Fail(ErrCanceled);
    int wait = std::min<int>(millisUntil(deadline), static_cast<int>(kStopCheck.count()));
    // Tested before c-ares shortens wait below, so zero here means the deadline, not a retry that
    // is due.
    if (wait == 0) return Fail(Error::New("resolve " + host + ": timed out"));
    timeval tv{};
    // Wakes in time for the next c-ares retry. With 100 ms from the stop check and 40 ms to the
    // retry, the poll waits 40 ms.
    if (timeval* t = ares_timeout(channel.ch, nullptr, &tv)) {
      wait = std::min<int>(wait, static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000));
    }
    // Asked for afresh each round, since c-ares may open or close sockets while processing.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back({socks[i], ev, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), std::max(wait, 0));
    // An interrupted poll takes the same path as a quiet one; the loop then checks stop and
    // deadline again.
    if (ready <= 0) {
      ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and finds
      // the failure itself instead of the poll waking for it again and again.
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel.ch, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (out.status != ARES_SUCCESS) return Fail(Error::New("resolve " + host + ": " + ares_strerror(out.status)));
  std::vector<netip::Addr> addrs;
  for (const auto& a : out.addrs) {
    if (inFamily(a, family)) addrs.push_back(a);
  }
  if (addrs.empty()) return Fail(Error::New("resolve " + host + ": no address"));
  return addrs;
}

}  // namespace qb::tunneltransport::resolve
