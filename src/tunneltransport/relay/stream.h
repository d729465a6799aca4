// One relay connection after its TLS handshake, driven by a single thread:
// the socket is non-blocking and that thread alone calls into the TLS
// session (OpenSSL allows no concurrent read and write on one session),
// reading frames and writing what other threads queued. A full queue drops
// datagrams, as a congested network would. The relay client and the test
// relay server share it.
//
//   auto s = QB_TRY(FramedStream::Handshake(fd, /*client=*/true, setup, deadline));
//   s->Run(onFrame, onTick);     // on the connection's thread, until Close or failure
//   s->Enqueue(frame);           // any thread
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "tunneltransport/relay/frame.h"
#include "tunneltransport/relay/upgrade.h"

struct ssl_st;
struct ssl_ctx_st;

namespace qb::tunneltransport::relay {

inline const Error ErrStreamClosed = Error::New("relay connection closed");

// Bytes queued for writing beyond which further frames are dropped.
inline constexpr std::size_t kMaximumQueuedBytes = 4 << 20;

class FramedStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Runs the TLS handshake on a connected socket (which the stream then
  // owns, also on failure), on the thread that will Run it (which then
  // gets EPIPE, never SIGPIPE, from a peer gone). setup prepares the session before the handshake
  // (server name, host check); check inspects it after (a pin). A stop
  // flag that turns true ends the wait with ErrStreamClosed.
  static Result<std::unique_ptr<FramedStream>> Handshake(int fd, ssl_ctx_st* tls, bool client,
                                                         const std::function<Error(ssl_st*)>& setup,
                                                         const std::function<Error(ssl_st*)>& check,
                                                         Deadline deadline, const std::atomic<bool>* stop = nullptr);
  ~FramedStream();
  FramedStream(const FramedStream&) = delete;
  FramedStream& operator=(const FramedStream&) = delete;

  // Before Run, the HTTP/1.1 upgrade to the relay protocol (upgrade.h):
  // the client sends its request and checks the answer; the server checks
  // the request and answers 101, or refuses it with 400 and fails. Bytes
  // the peer sent after the head stay for Run's frames.
  Error ClientUpgrade(std::string_view hostPort, Deadline deadline, const std::atomic<bool>* stop = nullptr);
  Error ServerUpgrade(Deadline deadline, const std::atomic<bool>* stop = nullptr);
  // The pieces of the upgrade, for a relay that answers otherwise (tests):
  // the peer's head up to its blank line within kUpgradeHeadLimit bytes
  // (ErrUpgradeMalformed past it), and raw bytes written out.
  Result<std::string> ReadHead(Deadline deadline, const std::atomic<bool>* stop = nullptr);
  Error WriteRaw(std::string_view data, Deadline deadline, const std::atomic<bool>* stop = nullptr);

  // Reads and writes until Close, the peer's close, a failure, or an error
  // of onFrame or onTick. onTick runs at least every tick.
  Error Run(const std::function<Error(const Frame&)>& onFrame, const std::function<Error()>& onTick,
            std::chrono::milliseconds tick = std::chrono::milliseconds(250));
  // False when closed or over the queue's bound (the frame is dropped).
  bool Enqueue(Bytes frame);
  // Makes Run return ErrStreamClosed soon; any thread.
  void Close();

 private:
  FramedStream(int fd, ssl_st* ssl, int wake);
  bool takeQueued();
  bool closed();
  Error waitIO(bool write, Deadline deadline, const std::atomic<bool>* stop);

  int fd_;
  ssl_st* ssl_;
  int wake_;
  Bytes in_;
  Bytes out_;
  std::size_t outOffset_ = 0;

  sync::Mutex mu_;
  std::deque<Bytes> queue_;
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool closed_ = false;
};

// How long a connection attempt has to itself before the next address is
// tried beside it (RFC 8305's connection attempt delay).
inline constexpr auto kConnectAttemptDelay = std::chrono::milliseconds(250);

// A TCP connection to the first of the addresses (IPv4 or IPv6, in the order
// given) that accepts, made by the deadline: each address gets its attempt
// delay before the next one starts beside it, a refused attempt makes way at
// once, and the first to connect wins. Given up at once when stop turns true.
Result<int> ConnectTCP(const std::vector<netip::AddrPort>& addresses, FramedStream::Deadline deadline,
                       const std::atomic<bool>& stop);

// The OpenSSL error queue as text, prefixed by what failed; clears it.
std::string TLSError(std::string_view what);

}  // namespace qb::tunneltransport::relay
