/*
 * Connects to a relay by racing its addresses, then drives TLS on the non-blocking socket from one
 * thread: handshake, HTTP upgrade, and a loop that writes queued frames, reads and decodes
 * incoming ones, ticks and sleeps in poll. Other threads hand over frames or a close request
 * through members guarded by mu_ and wake the loop with an eventfd. The upgrade has to come before
 * Run, and both share in_, so bytes that arrive right behind the upgrade head become the first
 * frames.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "tunneltransport/relay/stream.h"
#include "tunneltransport/wireguard/io_linux.h"

namespace qb::tunneltransport::relay {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so less than a millisecond left gives 0, which waitFor takes as the deadline
// reached. The cap of 60000 keeps a distant deadline within int.
int remainingMillis(FramedStream::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until fd is ready for the wanted direction; false at the deadline
// or once stop turns true (checked every 100 ms).
bool waitFor(int fd, bool write, FramedStream::Deadline deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) return false;
    int ms = std::min(remainingMillis(deadline), 100);
    if (ms == 0) return false;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, ms);
    // Errors and hang-ups count as ready too; the caller's next TLS call then reports what
    // happened.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// TLS writes to a peer that went away raise SIGPIPE on the writing thread;
// the connection's thread blocks it and sees EPIPE instead, whatever the
// process does with the signal.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // This changes the mask of the calling thread alone, which is why Handshake has to run on the
  // thread that later calls Run.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Each round starts at most one address, then polls the attempts in flight together. With three
// silent addresses they start at 0, 250 and 500 ms; if the first is refused after 20 ms, the
// second starts then. The caller owns the returned socket, which is still non-blocking; the other
// attempts are closed on each way out.
Result<int> ConnectTCP(const std::vector<netip::AddrPort>& addresses, FramedStream::Deadline deadline,
                       const std::atomic<bool>& stop) {
  if (addresses.empty()) return Fail(Error::New("relay connect: no address to connect to"));
  struct Attempt {
    int fd;
    netip::AddrPort to;
  };
  std::vector<Attempt> open;
  auto closeAll = [&] {
    for (auto& a : open) ::close(a.fd);
    open.clear();
  };
  std::size_t next = 0;
  auto nextStart = Clock::now();
  Error last;
  for (;;) {
    if (stop.load()) {
      closeAll();
      return Fail(ErrStreamClosed);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      closeAll();
      return Fail(last ? Wrap(last, "relay connect timed out; %w") : Error::New("relay connect timed out"));
    }
    // The next address, once the one before had its head start or failed.
    if (next < addresses.size() && (open.empty() || now >= nextStart)) {
      const netip::AddrPort to = addresses[next++];
      const int family = to.addr().Is4() ? AF_INET : AF_INET6;
      sockaddr_storage ss{};
      const socklen_t len = wireguard::ToSockaddr(to, family, ss);
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last = Error::New("relay connect " + to.String() + ": socket: " + std::strerror(errno));
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
        last = Error::New("relay connect " + to.String() + ": " + std::strerror(errno));
        ::close(fd);
        // nextStart is left unchanged, so the next round goes straight on to the following
        // address.
        continue;
      }
      open.push_back({fd, to});
      nextStart = now + kConnectAttemptDelay;
    }
    if (open.empty()) {
      if (next < addresses.size()) continue;
      return Fail(last);
    }
    // In short steps, so that a stop request ends the wait.
    int ms = std::min(remainingMillis(deadline), 100);
    if (next < addresses.size()) {
      // Cuts the sleep short so that the next address starts on time: 30 ms before nextStart the
      // poll lasts 30 ms, not 100.
      auto untilNext = std::chrono::duration_cast<std::chrono::milliseconds>(nextStart - now).count();
      ms = std::min<int>(ms, static_cast<int>(std::max<long long>(untilNext, 0)));
    }
    std::vector<pollfd> fds;
    for (const auto& a : open) fds.push_back({a.fd, POLLOUT, 0});
    const int r = ::poll(fds.data(), fds.size(), ms);
    if (r < 0 && errno != EINTR) {
      closeAll();
      return Fail(Error::New(std::string("relay connect: poll: ") + std::strerror(errno)));
    }
    if (r <= 0) continue;
    // Runs backwards because fds[i] and open[i] describe the same attempt, and erasing from open
    // must not shift the entries still to be visited.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      // A socket becomes writable when its connect fails as well; SO_ERROR tells the two apart.
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err == 0) {
        // The winner leaves the list before closeAll, which would close it too.
        const int won = fds[i].fd;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        closeAll();
        return won;
      }
      last = Error::New("relay connect " + open[i].to.String() + ": " + std::strerror(err));
      ::close(fds[i].fd);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      nextStart = Clock::now();  // the next address at once
    }
  }
}

std::string TLSError(std::string_view what) {
  std::string out(what);
  unsigned long e = 0;
  bool first = true;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += first ? ": " : "; ";
    out += buf;
    first = false;
  }
  return out;
}

FramedStream::FramedStream(int fd, ssl_st* ssl, int wake) : fd_(fd), ssl_(ssl), wake_(wake) {}

FramedStream::~FramedStream() {
  // SSL_set_fd does not hand the socket over to the session, so SSL_free leaves it open and it is
  // closed once, here.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<std::unique_ptr<FramedStream>> FramedStream::Handshake(int fd, ssl_ctx_st* tls, bool client,
                                                              const std::function<Error(ssl_st*)>& setup,
                                                              const std::function<Error(ssl_st*)>& check,
                                                              Deadline deadline, const std::atomic<bool>* stop) {
  blockSigpipe();
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Fail(Error::New(std::string("relay connection: eventfd: ") + std::strerror(errno)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(tls);
  // From here the stream owns fd, ssl and wake, so each early return below releases them, also
  // when ssl is null.
  std::unique_ptr<FramedStream> s(new FramedStream(fd, ssl, wake));
  if (!ssl) return Fail(Error::New(TLSError("relay TLS session")));
  // Partial writes let SSL_write return after part of the buffer, which the offsets in WriteRaw
  // and Run count on. The other mode lets a repeated write pass the same bytes from another
  // address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_set_fd(ssl, fd) != 1) return Fail(Error::New(TLSError("relay TLS session")));
  if (setup) QB_CHECK(setup(ssl));
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left from earlier could
    // turn a plain wait into a failure.
    ERR_clear_error();
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) break;
    const int why = SSL_get_error(ssl, r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      long verify = SSL_get_verify_result(ssl);
      std::string text = TLSError("relay TLS handshake");
      if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      return Fail(Error::New(text));
    }
    if (!waitFor(fd, why == SSL_ERROR_WANT_WRITE, deadline, stop)) {
      if (stop && stop->load()) return Fail(ErrStreamClosed);
      return Fail(Error::New("relay TLS handshake timed out"));
    }
  }
  // A failed check returns before the caller gets the stream, so no upgrade request or frame goes
  // to that peer.
  if (check) QB_CHECK(check(ssl));
  return s;
}

bool FramedStream::Enqueue(Bytes frame) {
  {
    sync::MutexLock lock(mu_);
    // A frame goes in whole or not at all, and the bound itself is allowed: with 100 bytes of
    // room, a frame of 100 is taken and one of 101 is dropped.
    if (closed_ || queuedBytes_ + frame.size() > kMaximumQueuedBytes) return false;
    queuedBytes_ += frame.size();
    queue_.push_back(std::move(frame));
  }
  // The eventfd keeps its count until it is read, so a wake that falls between Run's look at the
  // queue and its poll is not lost.
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return true;
}

// Sets the flag and wakes Run, leaving the socket and the TLS session to the connection's thread.
// Frames still queued are not written.
void FramedStream::Close() {
  {
    sync::MutexLock lock(mu_);
    closed_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool FramedStream::closed() {
  sync::MutexLock lock(mu_);
  return closed_;
}

Error FramedStream::waitIO(bool write, Deadline deadline, const std::atomic<bool>* stop) {
  if (closed()) return ErrStreamClosed;
  if (waitFor(fd_, write, deadline, stop)) return {};
  if ((stop && stop->load()) || closed()) return ErrStreamClosed;
  return Error::New("relay upgrade timed out");
}

Error FramedStream::WriteRaw(std::string_view data, Deadline deadline, const std::atomic<bool>* stop) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (closed()) return ErrStreamClosed;
    ERR_clear_error();
    const int r = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
    if (r > 0) {
      off += static_cast<std::size_t>(r);
      continue;
    }
    const int why = SSL_get_error(ssl_, r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      return Error::New(TLSError("relay connection write"));
    }
    QB_CHECK(waitIO(why == SSL_ERROR_WANT_WRITE, deadline, stop));
  }
  return {};
}

Result<std::string> FramedStream::ReadHead(Deadline deadline, const std::atomic<bool>* stop) {
  std::uint8_t buf[4096];
  for (;;) {
    if (auto head = QB_TRY(TakeUpgradeHead(in_))) return std::move(*head);
    if (closed()) return Fail(ErrStreamClosed);
    ERR_clear_error();
    // Never more than the limit, so a peer cannot make the head grow.
    const int want = static_cast<int>(std::min(sizeof buf, kUpgradeHeadLimit - in_.size()));
    const int r = SSL_read(ssl_, buf, want);
    if (r > 0) {
      in_.insert(in_.end(), buf, buf + r);
      continue;
    }
    const int why = SSL_get_error(ssl_, r);
    // The peer ended the session properly, or the connection ended with no TLS error recorded;
    // both count as closed.
    if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      return Fail(ErrStreamClosed);
    }
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      return Fail(Error::New(TLSError("relay connection read")));
    }
    QB_CHECK(waitIO(why == SSL_ERROR_WANT_WRITE, deadline, stop));
  }
}

Error FramedStream::ClientUpgrade(std::string_view hostPort, Deadline deadline, const std::atomic<bool>* stop) {
  QB_CHECK(WriteRaw(UpgradeRequest(hostPort), deadline, stop));
  const std::string head = QB_TRY(ReadHead(deadline, stop));
  return CheckUpgradeResponse(head);
}

Error FramedStream::ServerUpgrade(Deadline deadline, const std::atomic<bool>* stop) {
  const std::string head = QB_TRY(ReadHead(deadline, stop));
  if (auto err = CheckUpgradeRequest(head)) {
    (void)WriteRaw(UpgradeRefusal(), deadline, stop);
    return err;
  }
  return WriteRaw(UpgradeResponse(), deadline, stop);
}

// Moves queued frames into the write buffer once it is written out.
bool FramedStream::takeQueued() {
  // OpenSSL wants an interrupted write repeated with the same data, so out_ stays as it is until
  // its last byte is written.
  if (outOffset_ < out_.size()) return true;
  out_.clear();
  outOffset_ = 0;
  sync::MutexLock lock(mu_);
  // The size is tested before a frame is added, so the last one may pass 256 KiB, and a frame
  // larger than that still gets through.
  while (!queue_.empty() && out_.size() < 256 * 1024) {
    Bytes& f = queue_.front();
    queuedBytes_ -= f.size();
    out_.insert(out_.end(), f.begin(), f.end());
    queue_.pop_front();
  }
  return !out_.empty();
}

Error FramedStream::Run(const std::function<Error(const Frame&)>& onFrame, const std::function<Error()>& onTick,
                        std::chrono::milliseconds tick) {
  std::uint8_t buf[16384];
  auto nextTick = Clock::now() + tick;
  for (;;) {
    {
      sync::MutexLock lock(mu_);
      if (closed_) return ErrStreamClosed;
    }
    bool wantWrite = false;
    bool writeBlocked = false;
    // Write what is queued until the socket takes no more.
    while (takeQueued()) {
      ERR_clear_error();
      const int r = SSL_write(ssl_, out_.data() + outOffset_, static_cast<int>(out_.size() - outOffset_));
      if (r > 0) {
        outOffset_ += static_cast<std::size_t>(r);
        continue;
      }
      const int why = SSL_get_error(ssl_, r);
      writeBlocked = true;
      if (why == SSL_ERROR_WANT_WRITE) {
        wantWrite = true;
        break;
      }
      // TLS needs bytes from the peer before it can write, and the read loop below fetches them.
      // Asking poll for POLLOUT would return at once on a writable socket.
      if (why == SSL_ERROR_WANT_READ) break;
      return Error::New(TLSError("relay connection write"));
    }
    // Read until the session has nothing buffered.
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        in_.insert(in_.end(), buf, buf + r);
        continue;
      }
      const int why = SSL_get_error(ssl_, r);
      if (why == SSL_ERROR_WANT_READ) break;
      if (why == SSL_ERROR_WANT_WRITE) {
        wantWrite = true;
        break;
      }
      if (why == SSL_ERROR_ZERO_RETURN) return ErrStreamClosed;
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return ErrStreamClosed;
      return Error::New(TLSError("relay connection read"));
    }
    // Decoded bytes are counted and erased once after the loop. If in_ holds a 13-byte ping and 20
    // bytes of a 38-byte send, used ends at 13 and the 20 bytes wait for the rest.
    std::size_t used = 0;
    for (;;) {
      auto f = DecodeFrame(ByteView(in_).subspan(used));
      if (!f) return f.error();
      if (!*f) break;
      used += (*f)->consumed;
      QB_CHECK(onFrame((*f)->frame));
    }
    if (used > 0) in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
    if (Clock::now() >= nextTick) {
      nextTick = Clock::now() + tick;
      if (onTick) QB_CHECK(onTick());
    }
    // Frames queued by onFrame go out before waiting.
    {
      sync::MutexLock lock(mu_);
      // After a blocked write, going round at once would spin, so poll waits for the socket first.
      if (!queue_.empty() && !writeBlocked) continue;
    }
    pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
    // At least 1 ms: a remainder rounded to 0 would make poll return at once, and a negative one
    // would make it wait without limit.
    int ms = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count()));
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno != EINTR) return Error::New(std::string("relay connection poll: ") + std::strerror(errno));
    if (r > 0 && (p[1].revents & POLLIN)) {
      // Reading resets the count to zero, however many wakes it holds; otherwise poll would return
      // at once from then on.
      std::uint64_t n = 0;
      (void)!::read(wake_, &n, sizeof n);
    }
    // A hang-up alone is left to the next round, where SSL_read takes the remaining bytes and then
    // reports the end.
    if (r > 0 && (p[0].revents & (POLLERR | POLLNVAL))) return ErrStreamClosed;
  }
}

}  // namespace qb::tunneltransport::relay
