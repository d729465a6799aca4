// Test-only: both ends of a Unix socket pair as Streams, the way the service
// sees an accepted local connection. Close shuts the socket down (waking a
// blocked read) and the descriptor is released on destruction.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "desktop/ipc/stream.h"

namespace qb::desktop::ipc::ipctest {

inline const Error ErrStreamClosed = Error::New("file already closed");

class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (closed_.load()) return Fail(ErrStreamClosed);
    ssize_t n;
    do {
      n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0 && closed_.load()) return Fail(ErrStreamClosed);
    if (n < 0) return Fail(Errorf("read: %s", std::strerror(errno)));
    if (n == 0) return Fail(ErrEndOfStream);
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t> Write(ByteView data) override {
    if (closed_.load()) return Fail(ErrStreamClosed);
    ssize_t n;
    do {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && closed_.load()) return Fail(ErrStreamClosed);
    if (n < 0) return Fail(Errorf("write: %s", std::strerror(errno)));
    return static_cast<std::size_t>(n);
  }
  Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  Error WaitHangUp() override {
    pollfd watch{.fd = fd_, .events = 0, .revents = 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    return {};
  }
  NativePeerSource* NativePeer() override { return nullptr; }
  // Ends only the sending direction, as a client that is done writing.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// {service end, client end}.
inline std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_shared<SocketStream>(fds[0]), std::make_shared<SocketStream>(fds[1])};
}

}  // namespace qb::desktop::ipc::ipctest
