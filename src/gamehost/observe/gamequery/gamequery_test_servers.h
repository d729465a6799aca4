// Game servers for the tests of this folder: a TCP and a UDP server on
// 127.0.0.1 with a port the system picks, each run by a script on a thread
// of its own. Both can be stopped at any moment: their waits poll, and
// stopping shuts a connection in progress down.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/sync/mutex.h"
#include "gamehost/observe/gamequery/rcon.h"

namespace qb::gamehost::gamequerytest {

inline int bindLoopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Runs the script once for each connection, one at a time; reads on the
// connection give up after 10 s.
class LoopbackTCPServer {
 public:
  using Script = std::function<void(int fd)>;

  explicit LoopbackTCPServer(Script script) : script_(std::move(script)) {
    listen_fd_ = bindLoopback(SOCK_STREAM, port_);
    ::listen(listen_fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackTCPServer() { Stop(); }
  LoopbackTCPServer(const LoopbackTCPServer&) = delete;
  LoopbackTCPServer& operator=(const LoopbackTCPServer&) = delete;

  // Ends the server and joins it, so what the script recorded may be read.
  void Stop() {
    stop_ = true;
    {
      sync::MutexLock lock(mu_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        sync::MutexLock lock(mu_);
        conn_fd_ = fd;
        if (stop_) ::shutdown(fd, SHUT_RDWR);
      }
      script_(fd);
      {
        sync::MutexLock lock(mu_);
        conn_fd_ = -1;
      }
      ::close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  sync::Mutex mu_;
  int conn_fd_ GUARDED_BY(mu_) = -1;
};

// Answers each datagram with what the handler returns (nothing: no answer).
class LoopbackUDPServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& datagram)>;

  explicit LoopbackUDPServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = bindLoopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackUDPServer() { Stop(); }
  LoopbackUDPServer(const LoopbackUDPServer&) = delete;
  LoopbackUDPServer& operator=(const LoopbackUDPServer&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  void serve() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (auto reply = handler_(std::string(buf, static_cast<std::size_t>(n)))) {
        ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The game server's end of one connection, with every read bounded.
class ServerConn {
 public:
  explicit ServerConn(int fd) : fd_(fd) {}

  // The next packet from the client, or nothing once it closed or went quiet.
  std::optional<rconPacket> Read() {
    std::string header = readExactly(4);
    if (header.size() != 4) return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, header.data(), 4);  // little-endian host
    if (size < 10 || size > 70000) return std::nullopt;
    std::string payload = readExactly(size);
    if (payload.size() != size) return std::nullopt;
    rconPacket p;
    std::memcpy(&p.id, payload.data(), 4);
    std::memcpy(&p.type, payload.data() + 4, 4);
    p.body = payload.substr(8, size - 10);
    return p;
  }

  void Send(std::int32_t id, std::int32_t type, std::string_view body) {
    SendRaw(Packet(id, type, body));
  }
  void SendRaw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  static std::string Packet(std::int32_t id, std::int32_t type, std::string_view body) {
    std::string out(12, '\0');
    const std::uint32_t size = static_cast<std::uint32_t>(body.size() + 10);
    std::memcpy(out.data(), &size, 4);
    std::memcpy(out.data() + 4, &id, 4);
    std::memcpy(out.data() + 8, &type, 4);
    out.append(body);
    out.append(2, '\0');
    return out;
  }

  // Accepts the client's authentication packet.
  std::optional<rconPacket> AcceptAuth() {
    auto auth = Read();
    if (auth) Send(rconRequestIDAuth, rconServerdataAuthResponse, "");
    return auth;
  }

 private:
  std::string readExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      ssize_t r = ::recv(fd_, out.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    out.resize(have);
    return out;
  }
  int fd_;
};

// A scripted RCON server on 127.0.0.1, one connection at a time.
class FakeRCONServer {
 public:
  using Script = std::function<void(ServerConn&)>;
  explicit FakeRCONServer(Script script)
      : server_([script = std::move(script)](int fd) {
          ServerConn conn(fd);
          script(conn);
        }) {}
  void Stop() { server_.Stop(); }
  std::string Address() const { return server_.Address(); }

 private:
  LoopbackTCPServer server_;
};

}  // namespace qb::gamehost::gamequerytest
