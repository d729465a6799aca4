#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/sync/mutex.h"

namespace qb::test {

struct RawHttpServer::Impl {
  int listener = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  sync::Mutex mu;
  std::vector<std::string> answers GUARDED_BY(mu);
  std::size_t answered GUARDED_BY(mu) = 0;  // requests since the answers were set
  std::thread thread;

  void serve(int fd) EXCLUDES(mu) {
    // The request head, then as much body as it declares; a client that
    // stops sending early is answered anyway.
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        for (std::size_t at = 0; at < end;) {
          std::size_t eol = in.find("\r\n", at);
          std::string line = in.substr(at, eol - at);
          for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (line.starts_with("content-length:")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
          at = eol + 2;
        }
        need = end + 4 + length;
      }
    }
    std::string out;
    {
      sync::MutexLock lock(mu);
      if (!answers.empty()) out = answers[std::min(answered, answers.size() - 1)];
      ++answered;
    }
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
};

RawHttpServer::RawHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (i.listener < 0 || ::bind(i.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(i.listener, 64) != 0 || ::getsockname(i.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(i.wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("raw http server: cannot listen on 127.0.0.1");
  }
  i.port = ntohs(addr.sin_port);
  i.thread = std::thread([&i] { i.run(); });
}

RawHttpServer::~RawHttpServer() {
  (void)!::write(impl_->wake[1], "x", 1);
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

void RawHttpServer::SetAnswer(std::string_view bytes) { SetAnswers({std::string(bytes)}); }

void RawHttpServer::SetAnswers(std::vector<std::string> answers) {
  sync::MutexLock lock(impl_->mu);
  impl_->answers = std::move(answers);
  impl_->answered = 0;
}

uint16_t RawHttpServer::port() const { return impl_->port; }

std::string RawHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

}  // namespace qb::test
