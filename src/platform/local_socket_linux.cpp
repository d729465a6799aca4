#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/local_socket.h"
#include "platform/protected_folder.h"
#include "platform/sys_error.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C headers lack the name
#endif

namespace qb::platform {
namespace {

// Clients beyond the one being served wait here; the service serves one
// session at a time.
constexpr int kBacklog = 16;
constexpr mode_t kSocketFileMode = 0600;
constexpr mode_t kSocketFolderMode = 0755;


Error pathError(const char* what, const std::string& path, int code) {
  return Errorf("%s %s: %s", what, path, std::strerror(code));
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("local socket path %q is empty or too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

// ---- OneShotReadiness

namespace {
constexpr std::uint32_t kReadinessEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
}  // namespace

Result<std::unique_ptr<OneShotReadiness>> OneShotReadiness::Watch(int fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(SysError("create socket readiness wait", errno));
  epoll_event ev{};
  ev.events = kReadinessEvents;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int code = errno;
    ::close(ep);
    return Fail(SysError("watch socket readiness", code));
  }
  return std::unique_ptr<OneShotReadiness>(new OneShotReadiness(ep, fd));
}

OneShotReadiness::~OneShotReadiness() { ::close(epoll_); }

Error OneShotReadiness::Wait() {
  epoll_event ev{};
  int n;
  do {
    n = ::epoll_wait(epoll_, &ev, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError("wait for socket readiness", errno);
  return {};
}

void OneShotReadiness::Rearm() {
  epoll_event ev{};
  ev.events = kReadinessEvents;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev);
}

void OneShotReadiness::Disarm() {
  // No input events: the kernel still reports a hang-up, which ends a
  // session's waits however the readiness stands.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev);
}

// ---- LocalConnection

LocalConnection::LocalConnection(int fd) : fd_(fd) {}

LocalConnection::~LocalConnection() {
  if (fd_ >= 0) ::close(fd_);
}

int LocalConnection::acquire() const {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed) || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void LocalConnection::release() const {
  std::lock_guard lock(mu_);
  // The last call out of a closed socket releases the descriptor: closing it
  // under a blocked call could hand its number to an unrelated file first.
  if (--users_ == 0 && closed_.load(std::memory_order_relaxed) && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> LocalConnection::Read(std::span<std::uint8_t> buffer) {
  int fd = acquire();
  if (fd < 0) return Fail(ErrLocalSocketClosed);
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  int code = errno;
  release();
  if (n > 0) return static_cast<std::size_t>(n);
  // Close wakes a blocked call through shutdown, which looks like the end of
  // the stream from here; the caller closed it, so say so.
  if (Closed()) return Fail(ErrLocalSocketClosed);
  if (n == 0) return std::size_t{0};
  // A peer that closes with our bytes still unread resets the connection:
  // for the reader that is the end of the stream, as a broken pipe is.
  if (code == ECONNRESET) return std::size_t{0};
  return Fail(SysError("read local socket", code));
}

Result<std::size_t> LocalConnection::Write(std::span<const std::uint8_t> data) {
  int fd = acquire();
  if (fd < 0) return Fail(ErrLocalSocketClosed);
  ssize_t n;
  do {
    n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  int code = errno;
  release();
  if (n >= 0) return static_cast<std::size_t>(n);
  if (Closed()) return Fail(ErrLocalSocketClosed);
  return Fail(SysError("write local socket", code));
}

void LocalConnection::ShutdownRead() {
  int fd = acquire();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RD);
  release();
}

Error LocalConnection::Close() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  if (fd_ < 0) return {};
  // Shutdown first: it wakes a Read or Write blocked on another thread, which
  // then sees the socket closed.
  ::shutdown(fd_, SHUT_RDWR);
  if (users_ > 0) return {};  // the last call out closes the descriptor
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return SysError("close local socket", errno);
  return {};
}

Error LocalConnection::WaitReadable() {
  OneShotReadiness* readiness = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed) || fd_ < 0) return ErrLocalSocketClosed;
    if (!readiness_) {
      auto made = OneShotReadiness::Watch(fd_);
      if (!made) return made.error();
      readiness_ = std::move(*made);
    }
    readiness = readiness_.get();
    ++users_;
  }
  if (Error err = readiness->Wait()) {
    release();
    return err;
  }
  return {};
}

void LocalConnection::Rearm() {
  OneShotReadiness* readiness;
  {
    std::lock_guard lock(mu_);
    readiness = readiness_.get();
  }
  // The caller's wait still holds the descriptor open.
  if (readiness) readiness->Rearm();
  release();
}

bool LocalConnection::Reclaim() {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed) || fd_ < 0 || !readiness_) return false;
  ++users_;  // as a returned wait: the descriptor stays open until Rearm
  readiness_->Disarm();
  return true;
}

void LocalConnection::ReleaseWait() { release(); }

Result<PeerCredentials> LocalConnection::Credentials() const {
  int fd = acquire();
  if (fd < 0) return Fail(ErrLocalSocketClosed);
  ucred cred{};
  socklen_t len = sizeof(cred);
  int r = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  int code = errno;
  release();
  if (r != 0) return Fail(SysError("read local socket peer credentials", code));
  return PeerCredentials{.uid = cred.uid, .gid = cred.gid, .pid = cred.pid};
}

Result<std::unique_ptr<PeerProcess>> LocalConnection::OpenPeerProcess() const {
  int fd = acquire();
  if (fd < 0) return Fail(ErrLocalSocketClosed);
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  int r = ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len);
  int code = errno;
  release();
  if (r == 0 && pidfd >= 0) return PeerProcess::Adopt(pidfd);
  if (r != 0 && code != ENOPROTOOPT && code != EINVAL) {
    return Fail(SysError("read local socket peer process", code));
  }
  // An older kernel: the pid recorded at connect. Open checks the process
  // still runs after it was identified; a client that ended meanwhile fails.
  PeerCredentials cred = QB_TRY(Credentials());
  return PeerProcess::Open(cred.pid);
}

Result<std::unique_ptr<LocalConnection>> ConnectLocalSocket(const std::string& path) {
  sockaddr_un addr = QB_TRY(socketAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("create local socket", errno));
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int code = errno;
    ::close(fd);
    return Fail(pathError("connect to local socket", path, code));
  }
  return std::make_unique<LocalConnection>(fd);
}

// ---- LocalSocketListener

Error CheckLocalSocketFolder(const std::string& folder, const std::string& name) {
  auto refuse = [&](Error cause) {
    return Errorf("local socket folder %s cannot hold the socket %s: %w", folder, name, cause);
  };
  if (Error err = MakeFolders(folder, kSocketFolderMode); err) return refuse(err);
  for (const std::string& path : {folder + "/" + name, folder + "/." + name + ".new"}) {
    if (auto addr = socketAddress(path); !addr) return refuse(addr.error());
  }
  const std::string probe = folder + "/." + name + ".probe";
  sockaddr_un addr = QB_TRY(socketAddress(probe));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("create local socket", errno);
  (void)::unlink(probe.c_str());
  Error err;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = refuse(pathError("bind local socket", probe, errno));
  } else {
    (void)::unlink(probe.c_str());
  }
  ::close(fd);
  return err;
}

Result<std::unique_ptr<LocalSocketListener>> LocalSocketListener::Listen(
    const std::string& folder, const std::string& name, unsigned ownerUID) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return Fail(Errorf("local socket name %q is not a file name", name));
  }
  QB_CHECK(MakeFolders(folder, kSocketFolderMode));
  std::string path = folder + "/" + name;
  // The socket is made under a staging name and renamed into place once it
  // has its owner and mode and is listening: a client that finds the name
  // can connect at once and never meets a socket that is not yet the
  // foreground user's.
  std::string staging = folder + "/." + name + ".new";
  sockaddr_un addr = QB_TRY(socketAddress(staging));
  QB_TRY(socketAddress(path));

  // A socket file left by an earlier listener (a crash, the previous
  // foreground user) is replaced; anything else under the name is not ours.
  struct stat st {};
  for (const std::string& leftover : {path, staging}) {
    if (::lstat(leftover.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("%s exists and is not a socket", leftover));
      if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
        return Fail(pathError("remove stale socket", leftover, errno));
      }
    } else if (errno != ENOENT) {
      return Fail(pathError("inspect socket path", leftover, errno));
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("create local socket", errno));
  auto fail = [&](Error err, const std::string* unlinkFile) {
    ::close(fd);
    if (unlinkFile != nullptr) ::unlink(unlinkFile->c_str());
    return Fail(std::move(err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail(pathError("bind local socket", staging, errno), nullptr);
  }
  // Neither call follows a link that may have replaced the new name.
  if (::fchmodat(AT_FDCWD, staging.c_str(), kSocketFileMode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathError("set local socket mode", staging, errno), &staging);
  }
  if (::lchown(staging.c_str(), ownerUID, static_cast<gid_t>(-1)) != 0) {
    return fail(pathError("set local socket owner", staging, errno), &staging);
  }
  if (::lstat(staging.c_str(), &st) != 0) {
    return fail(pathError("inspect local socket", staging, errno), &staging);
  }
  if (::listen(fd, kBacklog) != 0) {
    return fail(pathError("listen on local socket", staging, errno), &staging);
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    return fail(pathError("publish local socket", path, errno), &staging);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(SysError("create listener wake-up event", errno), &path);
  return std::unique_ptr<LocalSocketListener>(
      new LocalSocketListener(fd, wake, std::move(path), st.st_dev, st.st_ino));
}

LocalSocketListener::~LocalSocketListener() {
  (void)Close();
  ::close(fd_);
  ::close(wakeFD_);
}

Result<std::unique_ptr<LocalConnection>> LocalSocketListener::Accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrLocalSocketClosed);
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wakeFD_, .events = POLLIN, .revents = 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("wait for local socket client", errno));
    }
    if (closed_.load(std::memory_order_acquire) || fds[1].revents != 0) {
      return Fail(ErrLocalSocketClosed);
    }
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return std::make_unique<LocalConnection>(conn);
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrLocalSocketClosed);
    // A client that gave up between poll and accept, or a signal: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(SysError("accept local socket client", errno));
  }
}

Error LocalSocketListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  std::uint64_t one = 1;
  Error err;
  if (::write(wakeFD_, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    err = SysError("wake local socket listener", errno);
  }
  // Remove the name only while it is still this listener's file; a newer
  // listener may already have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      err = Join(err, pathError("remove local socket", path_, errno));
    }
  }
  return err;
}

}  // namespace qb::platform
