/*
 * Forks a child that listens under another uid and tells the parent what it saw through one pipe:
 * first the port as an int, then one long for a connection that was read to its end. The
 * constructor takes the port off the pipe before byte counts can be asked for, and that order must
 * hold on both sides. Both ways of asking for counts consume the same pipe and add to the same
 * tally.
 */
#include "support/account_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::test {

namespace {

// Only system calls between fork and exit: the test program has threads.
[[noreturn]] void listenAs(unsigned uid, const AccountListener::Options& o, int out) {
  if (o.Group != nullptr) ::raise(SIGSTOP);  // held until it is in the group
  // Groups go first, then the gid, then the uid: once the uid is dropped, the process has no right
  // left to change the others.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
  int s = ::socket(o.DualStack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int port = 0;
  if (o.DualStack) {
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(o.Port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(o.Port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  if (::listen(s, 16) != 0) ::_exit(5);
  (void)!::write(out, &port, sizeof port);
  if (!o.Accepts) {
    for (;;) ::pause();
  }
  for (int i = 0; i < o.Connections; ++i) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) ::_exit(6);
    long total = 0;
    char buf[512];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
    ::close(c);
    (void)!::write(out, &total, sizeof total);
  }
  for (;;) ::pause();
}

}  // namespace

AccountListener::AccountListener(unsigned uid, Options options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipe_fds[0]);
    listenAs(uid, options, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  fromChild_ = pipe_fds[0];
  if (pid_ < 0) return;
  if (options.Group != nullptr) {
    // WUNTRACED makes waitpid return when the child stops itself, so it joins the group while
    // still root and before it opens a socket.
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
    added_ = options.Group->AddProcess(pid_);
    ::kill(pid_, SIGCONT);
  }
  // A child that exits early closes the write end, so the read meets end of file and the port
  // stays 0.
  int port = 0;
  if (::read(fromChild_, &port, sizeof port) == sizeof port) port_ = static_cast<std::uint16_t>(port);
}

AccountListener::~AccountListener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fromChild_ >= 0) ::close(fromChild_);
}

long AccountListener::NextConnectionBytes() {
  long total = -1;
  if (::read(fromChild_, &total, sizeof total) != sizeof total) return -1;
  ++tally_.Connections;
  tally_.Bytes += total;
  return total;
}

AccountListener::Tally AccountListener::Received() {
  for (;;) {
    pollfd p{fromChild_, POLLIN, 0};
    // The zero timeout keeps this from blocking; totals already taken by NextConnectionBytes are
    // in the tally and gone from the pipe.
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    if (NextConnectionBytes() < 0) break;
  }
  return tally_;
}

}  // namespace qb::test
