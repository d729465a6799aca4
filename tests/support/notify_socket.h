// A datagram socket in the place of systemd's notify socket: what a service
// started with NOTIFY_SOCKET set to its path reports (READY=1, STATUS=...),
// one notification at a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::test {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next notification; none when nothing came within wait_ms (a bound
  // for a broken service, never reached by a working one).
  std::optional<std::string> Next(int wait_ms = 60'000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // The notifications up to and including the run's last: its
  // "STATUS=stopped" or "STATUS=failed: ...".
  std::vector<std::string> UntilStopped(int wait_ms = 60'000) {
    std::vector<std::string> messages;
    while (std::optional<std::string> m = Next(wait_ms)) {
      messages.push_back(*m);
      if (m->starts_with("STATUS=stopped") || m->starts_with("STATUS=failed")) break;
    }
    return messages;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qb::test
