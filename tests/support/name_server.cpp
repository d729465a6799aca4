#include "support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/run_command.h"

namespace qb::test {
namespace {

std::string hostPort(const std::string& listen, std::uint16_t port) {
  const bool v6 = listen.find(':') != std::string::npos;
  return (v6 ? "[" + listen + "]" : listen) + ":" + std::to_string(port);
}

// A UDP socket bound to the address and a port of the kernel's choice.
std::expected<std::pair<int, std::uint16_t>, std::string> bindUDP(const std::string& listen) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (listen.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, listen.c_str(), &s6->sin6_addr) != 1) return std::unexpected("bad address " + listen);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, listen.c_str(), &s4->sin_addr) != 1) return std::unexpected("bad address " + listen);
    len = sizeof *s4;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string why = std::string("bind ") + listen + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::unexpected(why);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const std::uint16_t port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::pair{fd, port};
}

}  // namespace

std::expected<std::unique_ptr<NameServer>, std::string> NameServer::startOnce(
    const std::string& listen, const std::vector<std::pair<std::string, std::string>>& records) {
  std::unique_ptr<NameServer> s(new NameServer());
  s->listen_ = listen;
  // A port the kernel found free; dnsmasq binds it right after.
  auto probe = bindUDP(listen);
  if (!probe) return std::unexpected(probe.error());
  s->port_ = probe->second;
  ::close(probe->first);
  char tmpl[] = "/tmp/qb-dnsmasq.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  s->dir_ = tmpl;
  std::string cmd = "dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll "
                    "--bind-interfaces --user=root --pid-file=" + s->dir_ + "/pid --listen-address=" + listen +
                    " --port=" + std::to_string(s->port_) + " --log-facility=" + s->dir_ + "/log";
  for (const auto& [name, addr] : records) cmd += " --host-record=" + name + "," + addr;
  // dnsmasq is this process's child (the shell execs it), so that its number
  // stays its own until it is reaped here: a stop never reaches a later
  // process that got the number of one that ended.
  const std::string shell = "exec " + cmd + " >" + s->dir_ + "/out 2>&1";
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  s->pid_ = pid;
  // Up once its port is taken: a bind of the same port then fails.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(s->pid_, &status, WNOHANG) != 0) {
      s->pid_ = -1;  // ended, and reaped
      break;
    }
    if (RunCommand("ss -Hlun sport = :" + std::to_string(s->port_) + " | grep -q .").first == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream log(s->dir_ + "/out");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return std::unexpected("dnsmasq did not start: " + text);
}

std::expected<std::unique_ptr<NameServer>, std::string> NameServer::Start(
    const std::string& listen, const std::vector<std::pair<std::string, std::string>>& records) {
  if (RunCommand("command -v dnsmasq").first != 0) return std::unexpected("dnsmasq is not installed (scripts/install-deps)");
  // The probed port is free for UDP, but dnsmasq also listens on TCP there,
  // which another program may hold: then it fails at once, and a new port is
  // tried.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto started = startOnce(listen, records);
    if (started) return started;
    why = started.error();
    if (why.find("Address already in use") == std::string::npos) break;
  }
  return std::unexpected(why);
}

NameServer::~NameServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) (void)RunCommand("rm -rf " + dir_);
}

std::string NameServer::Address() const { return hostPort(listen_, port_); }

std::expected<std::unique_ptr<SilentNameServer>, std::string> SilentNameServer::Start(const std::string& listen) {
  auto bound = bindUDP(listen);
  if (!bound) return std::unexpected(bound.error());
  std::unique_ptr<SilentNameServer> s(new SilentNameServer());
  s->fd_ = bound->first;
  s->port_ = bound->second;
  s->listen_ = listen;
  return s;
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentNameServer::Address() const { return hostPort(listen_, port_); }

bool SilentNameServer::WaitForQuery(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace qb::test
