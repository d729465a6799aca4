#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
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

// ---- LocalConnection

LocalConnection::LocalConnection(int fd) : fd_(fd) {}

LocalConnection::~LocalConnection() {
  if (fd_ >= 0 && (state_.load(std::memory_order_acquire) & kReleased) == 0) ::close(fd_);
}

int LocalConnection::acquire() const {
  if (fd_ < 0) return -1;
  if ((state_.fetch_add(kCall, std::memory_order_acq_rel) & kClosed) != 0) {
    (void)release();
    return -1;
  }
  return fd_;
}

int LocalConnection::release() const {
  // The last call out of a closed socket releases the descriptor: closing it
  // under a blocked call could hand its number to an unrelated file first.
  std::uint32_t old = state_.load(std::memory_order_relaxed);
  std::uint32_t now;
  do {
    now = old - kCall;
    if (now == kClosed) now |= kReleased;
  } while (!state_.compare_exchange_weak(old, now, std::memory_order_acq_rel, std::memory_order_relaxed));
  if ((now & kReleased) == 0 || (old & kReleased) != 0) return 0;
  if (::close(fd_) != 0 && errno != EINTR) return errno;
  return 0;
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

Error LocalConnection::WaitHangUp() {
  int fd = acquire();
  if (fd < 0) return {};
  // No event asked for: poll reports only the hang-up (both directions shut
  // on this socket, which Close's shutdown also makes) and errors.
  pollfd watch{.fd = fd, .events = 0, .revents = 0};
  int n;
  do {
    n = ::poll(&watch, 1, -1);
  } while (n < 0 && errno == EINTR);
  int code = errno;
  release();
  if (n < 0) return SysError("wait for the local socket's peer", code);
  return {};
}

Error LocalConnection::Close() {
  if (fd_ < 0) {
    state_.fetch_or(kClosed | kReleased, std::memory_order_acq_rel);
    return {};
  }
  // Inside as a call of its own, so that no call leaving meanwhile closes
  // the descriptor under the shutdown.
  state_.fetch_add(kCall, std::memory_order_acq_rel);
  if ((state_.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) != 0) {
    (void)release();
    return {};
  }
  // Shutdown first: it wakes a Read or Write blocked on another thread, which
  // then sees the socket closed.
  ::shutdown(fd_, SHUT_RDWR);
  if (int code = release()) return SysError("close local socket", code);
  return {};
}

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

// ---- LocalSocketFolder

namespace {

// The name inside the held folder, as bind and connect take it: through the
// descriptor's own entry in /proc, so the socket lands in the folder that
// was checked whatever its path names by now.
std::string throughFolder(int fd, const std::string& leaf) {
  return fs::DescriptorPath(fd) + "/" + leaf;
}

std::string stagingName(const std::string& name) { return "." + name + ".new"; }

// The folder the descriptor holds must be one nobody but the service can
// change.
Error checkOwnSocketFolder(int fd, const std::string& folder) {
  if (Error err = CheckOwnFolderAt(fd, "local socket folder", folder)) {
    return Errorf("%w: %w", ErrUnsafeSocketFolder, err);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const LocalSocketFolder>> LocalSocketFolder::Hold(const std::string& folder,
                                                                         const std::string& name) {
  auto refuse = [&](Error cause) {
    return Fail(Errorf("local socket folder %s cannot hold the socket %s: %w", folder, name, cause));
  };
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(Errorf("local socket name %q is not a file name", name));
  }
  // A folder above it that another account made first would let that
  // account move the socket folder away and answer the desktop itself.
  if (Error err = MakeTrustedFolders(folder, kSocketFolderMode, "local socket folder"); err) return refuse(err);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse(pathError("open local socket folder", folder, errno));
  std::shared_ptr<LocalSocketFolder> held(new LocalSocketFolder(fd, folder, name));
  if (Error err = checkOwnSocketFolder(fd, folder)) return Fail(err);
  for (const std::string& path : {held->SocketPath(), folder + "/" + stagingName(name), throughFolder(fd, stagingName(name))}) {
    if (auto addr = socketAddress(path); !addr) return refuse(addr.error());
  }
  const std::string lockName = "." + name + ".lock";
  auto lock = LockFileAt(fd, lockName, folder + "/" + lockName);
  if (!lock) {
    if (Is(lock.error(), ErrFileLocked)) {
      return Fail(Errorf("%w: %s (the lock %s is held by the running service)", ErrSocketFolderInUse,
                         held->SocketPath(), folder + "/" + lockName));
    }
    return refuse(lock.error());
  }
  held->lock_ = std::move(*lock);

  const std::string probe = "." + name + ".probe";
  sockaddr_un addr = QB_TRY(socketAddress(throughFolder(fd, probe)));
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Fail(SysError("create local socket", errno));
  (void)::unlinkat(fd, probe.c_str(), 0);
  Error err;
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = pathError("bind local socket", folder + "/" + probe, errno);
  } else {
    (void)::unlinkat(fd, probe.c_str(), 0);
  }
  ::close(sock);
  if (err) return refuse(err);
  return std::shared_ptr<const LocalSocketFolder>(std::move(held));
}

LocalSocketFolder::~LocalSocketFolder() { ::close(fd_); }

// ---- LocalSocketListener

Result<std::unique_ptr<LocalSocketListener>> LocalSocketListener::Listen(const std::string& folder,
                                                                         const std::string& name,
                                                                         unsigned ownerUID) {
  auto held = QB_TRY(LocalSocketFolder::Hold(folder, name));
  return Listen(std::move(held), ownerUID);
}

Result<std::unique_ptr<LocalSocketListener>> LocalSocketListener::Listen(
    std::shared_ptr<const LocalSocketFolder> folder, unsigned ownerUID) {
  if (!folder) return Fail(Error::New("local socket folder is required"));
  const int dirfd = folder->fd();
  const std::string& name = folder->Name();
  const std::string path = folder->SocketPath();
  // The socket is made under a staging name and renamed into place once it
  // has its owner and mode and is listening: a client that finds the name
  // can connect at once and never meets a socket that is not yet the
  // foreground user's.
  const std::string staging = stagingName(name);
  const std::string stagingPath = folder->Folder() + "/" + staging;
  sockaddr_un addr = QB_TRY(socketAddress(throughFolder(dirfd, staging)));

  // A socket file left by an earlier listener (a crash, the previous
  // foreground user) is replaced: the folder's lock says no other service
  // serves it. Anything else under the name is not ours.
  struct stat st {};
  for (const std::string& leftover : {name, staging}) {
    const std::string shown = folder->Folder() + "/" + leftover;
    if (::fstatat(dirfd, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("%s exists and is not a socket", shown));
      if (::unlinkat(dirfd, leftover.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(pathError("remove stale socket", shown, errno));
      }
    } else if (errno != ENOENT) {
      return Fail(pathError("inspect socket path", shown, errno));
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("create local socket", errno));
  auto fail = [&](Error err, const std::string* unlinkName) {
    ::close(fd);
    if (unlinkName != nullptr) ::unlinkat(dirfd, unlinkName->c_str(), 0);
    return Fail(std::move(err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail(pathError("bind local socket", stagingPath, errno), nullptr);
  }
  if (::fchmodat(dirfd, staging.c_str(), kSocketFileMode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathError("set local socket mode", stagingPath, errno), &staging);
  }
  if (::fchownat(dirfd, staging.c_str(), ownerUID, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathError("set local socket owner", stagingPath, errno), &staging);
  }
  if (::fstatat(dirfd, staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathError("inspect local socket", stagingPath, errno), &staging);
  }
  if (::listen(fd, kBacklog) != 0) {
    return fail(pathError("listen on local socket", stagingPath, errno), &staging);
  }
  if (::renameat(dirfd, staging.c_str(), dirfd, name.c_str()) != 0) {
    return fail(pathError("publish local socket", path, errno), &staging);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(SysError("create listener wake-up event", errno), &name);
  return std::unique_ptr<LocalSocketListener>(
      new LocalSocketListener(std::move(folder), fd, wake, st.st_dev, st.st_ino));
}

LocalSocketListener::~LocalSocketListener() {
  (void)Close();
  ::close(fd_);
  ::close(wakeFD_);
  for (int fd : reserve_) {
    if (fd >= 0) ::close(fd);
  }
}

void LocalSocketListener::Interrupt() {
  std::uint64_t one = 1;
  (void)!::write(wakeFD_, &one, sizeof(one));
}

Result<std::unique_ptr<LocalConnection>> LocalSocketListener::Accept() {
  for (;;) {
    Waited waited = QB_TRY(Wait({}));
    if (!waited.interrupted) return std::move(waited.accepted);
  }
}

Result<LocalSocketListener::Waited> LocalSocketListener::Wait(std::span<LocalConnection* const> pending,
                                                              bool acceptNew) {
  // A pipe's two ends: as many as any single step at the limit needs.
  auto exhausted = [](int code) {
    return Fail(Errorf("%w: %w", ErrLocalSocketDescriptorsExhausted, SysError("accept local socket client", code)));
  };
  if (acceptNew && reserve_[0] < 0 && ::pipe2(reserve_, O_CLOEXEC) != 0) {
    const int code = errno;
    reserve_[0] = reserve_[1] = -1;
    if (code == EMFILE || code == ENFILE || code == ENOMEM) return exhausted(code);
    return Fail(SysError("reserve descriptors for the local socket", code));
  }
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrLocalSocketClosed);
    // Each pending descriptor is held as a call of its connection for the
    // poll, so a Close on another thread (the first-byte limit) shuts it
    // down, which wakes the poll, and its number is not reused under it.
    std::vector<pollfd> fds = {{.fd = acceptNew ? fd_ : -1, .events = POLLIN, .revents = 0},
                               {.fd = wakeFD_, .events = POLLIN, .revents = 0}};
    std::size_t held = 0;
    std::optional<std::size_t> closed;
    for (; held < pending.size(); ++held) {
      const int fd = pending[held]->acquire();
      if (fd < 0) {
        closed = held;
        break;
      }
      fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    int r = closed ? 0 : ::poll(fds.data(), fds.size(), -1);
    const int code = errno;
    for (std::size_t i = 0; i < held; ++i) pending[i]->release();
    if (closed) return Waited{nullptr, *closed};
    if (r < 0) {
      if (code == EINTR) continue;
      return Fail(SysError("wait for local socket clients", code));
    }
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrLocalSocketClosed);
    if (fds[1].revents != 0) {
      // Not closed: an Interrupt. A Close that comes between the check and
      // this read is seen by the next Wait, which checks the flag first.
      std::uint64_t count = 0;
      (void)!::read(wakeFD_, &count, sizeof(count));
      return Waited{nullptr, 0, true};
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (fds[2 + i].revents != 0) return Waited{nullptr, i};
    }
    if (fds[0].revents == 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return Waited{std::make_unique<LocalConnection>(conn), 0};
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrLocalSocketClosed);
    // A client that gave up between poll and accept, or a signal: wait again.
    const int code2 = errno;
    if (code2 == EAGAIN || code2 == EWOULDBLOCK || code2 == EINTR || code2 == ECONNABORTED) continue;
    if (code2 == EMFILE || code2 == ENFILE || code2 == ENOBUFS || code2 == ENOMEM) {
      // The reserve goes back first, before anything else is done.
      for (int& fd : reserve_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      return exhausted(code2);
    }
    return Fail(SysError("accept local socket client", code2));
  }
}

Error LocalSocketListener::Close() {
  sync::MutexLock lock(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  std::uint64_t one = 1;
  Error err;
  if (::write(wakeFD_, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    err = SysError("wake local socket listener", errno);
  }
  // Remove the name only while it is still this listener's file; a newer
  // listener may already have replaced it.
  struct stat st {};
  const int dirfd = folder_->fd();
  const char* leaf = folder_->Name().c_str();
  if (::fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    if (::unlinkat(dirfd, leaf, 0) != 0 && errno != ENOENT) {
      err = Join(err, pathError("remove local socket", path_, errno));
    }
  }
  return err;
}

}  // namespace qb::platform
