// Local stream sockets whose access is limited to chosen local accounts.
//
// An endpoint `Name` is a Unix stream socket named `Name` in the socket
// folder (settings.h LocalSocketDir()). Its security descriptor becomes the socket
// file's owner and mode: only the owner (and root, as LocalSystem) may
// connect. The caller's identity is the kernel's SO_PEERCRED of the
// connection, not anything the client says.
//
//   auto listener = QB_TRY(LocalSocketListener::Listen(LocalSocketDir(), "QuillBrook.Service.v1", uid));
//   std::unique_ptr<LocalConnection> conn = QB_TRY(listener->Accept());
//   PeerCredentials who = QB_TRY(conn->Credentials());
//
// Every call here may be made from any thread; a blocked Accept, Read or Write
// is woken by Close (or Shutdown) on another thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "platform/file_lock.h"
#include "platform/peer_process.h"

namespace qb::platform {

// Every operation on a socket or listener after its Close.
inline const Error ErrLocalSocketClosed = Error::New("file already closed");

// A client could not be accepted because the process (EMFILE) or the system
// (ENFILE) has no descriptor left, or the kernel no memory for one: a passing
// condition, not the listener's end. The client waits in the backlog.
inline const Error ErrLocalSocketDescriptorsExhausted = Error::New("no file descriptor left to accept a client");

// Who is at the other end of a connection, as the kernel recorded it when the
// client connected.
struct PeerCredentials {
  unsigned uid = 0;  // effective uid
  unsigned gid = 0;
  pid_t pid = 0;
};

// One connected stream socket. One Read and one Write may run at the same
// time on different threads.
class LocalConnection {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit LocalConnection(int fd);
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // Reads up to buffer.size() bytes; 0 is the end of the stream (the peer
  // closed, reset the connection, or Shutdown/ShutdownRead was called).
  // ErrLocalSocketClosed once Close has been called.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);

  // Writes some of data and returns how many bytes went out. A peer that is
  // gone gives an error (never SIGPIPE).
  Result<std::size_t> Write(std::span<const std::uint8_t> data);

  // Ends reading: a blocked Read returns the end of the stream at once, and so
  // does every later one.
  void ShutdownRead();

  // Blocks until the peer has hung up (closed its socket, or shut down both
  // directions) or Close was called. A peer that only ended its writing is
  // still there to read.
  Error WaitHangUp();

  // Shuts the socket down in both directions, waking every blocked call, and
  // releases the descriptor as soon as no call is using it. Idempotent; only
  // the first call can fail.
  Error Close();
  bool Closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  Result<PeerCredentials> Credentials() const;

  // The client's process, held so that a later process with the same pid is
  // never taken for it (SO_PEERPIDFD when the kernel has it, else a pidfd of
  // the recorded pid, checked to be the same process).
  Result<std::unique_ptr<PeerProcess>> OpenPeerProcess() const;

 private:
  friend class LocalSocketListener;  // waits on several connections' descriptors at once

  // The descriptor for one call, or -1 after Close; release() must follow a
  // successful acquire(), and returns the errno of the descriptor's close
  // when it was the one to close it (0 otherwise).
  int acquire() const;
  int release() const;

  // Close was called; the descriptor was closed; and, above those bits, the
  // calls inside the descriptor, in one word: a call takes its place and
  // gives it back without a lock (a request's read and write are two), and
  // the one change that leaves no call inside a closed socket also marks
  // the descriptor closed, so exactly one caller closes it.
  static constexpr std::uint32_t kClosed = 1;
  static constexpr std::uint32_t kReleased = 2;
  static constexpr std::uint32_t kCall = 4;
  mutable std::atomic<std::uint32_t> state_{0};
  const int fd_;
};

// Connects to the socket at path (the test client, and the desktop
// application's side). Refused connections and missing files are errors.
Result<std::unique_ptr<LocalConnection>> ConnectLocalSocket(const std::string& path);

// The socket folder is another user's, or others may write in it: whoever
// can write there can rename the service's socket away and put their own
// under its name.
inline const Error ErrUnsafeSocketFolder = Error::New("local socket folder is not the service's own");
// Another service holds the socket folder's lock for the socket's name.
inline const Error ErrSocketFolderInUse = Error::New("another QuillBrook service serves this local socket folder");

// The folder of one socket name, held open from its check to the end of the
// service, with the lock that keeps a second service off that name: every
// socket file of the name is made, replaced and removed through this
// descriptor, never by the folder's path again.
class LocalSocketFolder {
 public:
  // Makes the folder when missing (mode 0755: users must reach their
  // socket), opens it without following a link in its place and checks, on
  // the open descriptor, that it is a folder of the user the service runs
  // as that no other user may write (ErrUnsafeSocketFolder); that the
  // socket's name and its staging name fit a socket address; then takes the
  // lock ".<name>.lock" in it (ErrSocketFolderInUse when another process
  // holds it) and binds and removes a probe socket there. Asked at start
  // rather than when the first user arrives; each refusal names the folder
  // and the reason.
  static Result<std::shared_ptr<const LocalSocketFolder>> Hold(const std::string& folder, const std::string& name);
  ~LocalSocketFolder();
  LocalSocketFolder(const LocalSocketFolder&) = delete;
  LocalSocketFolder& operator=(const LocalSocketFolder&) = delete;

  int fd() const { return fd_; }
  const std::string& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  // The socket's path, as clients name it.
  std::string SocketPath() const { return folder_ + "/" + name_; }

 private:
  LocalSocketFolder(int fd, std::string folder, std::string name)
      : fd_(fd), folder_(std::move(folder)), name_(std::move(name)) {}
  int fd_;
  std::string folder_;
  std::string name_;
  FileLock lock_;
};

// A listening socket file in a held socket folder. Listen replaces a stale
// socket file of the folder's name (the folder's lock says no live service
// serves it), and gives the new file the owner and mode 0600 before it starts
// to listen, so no other user can ever connect. Close stops listening and
// removes the file. Listeners made one after another in one folder (a new
// foreground user) share its hold.
class LocalSocketListener {
 public:
  static Result<std::unique_ptr<LocalSocketListener>> Listen(std::shared_ptr<const LocalSocketFolder> folder,
                                                             unsigned ownerUID);
  // Holds the folder for this listener alone (LocalSocketFolder::Hold).
  static Result<std::unique_ptr<LocalSocketListener>> Listen(const std::string& folder,
                                                             const std::string& name,
                                                             unsigned ownerUID);
  ~LocalSocketListener();
  LocalSocketListener(const LocalSocketListener&) = delete;
  LocalSocketListener& operator=(const LocalSocketListener&) = delete;

  // Waits for the next client. ErrLocalSocketClosed once Close is called,
  // also for an Accept that was waiting.
  Result<std::unique_ptr<LocalConnection>> Accept();

  // What Wait found: a new client, or else the index in pending of a
  // connection with something to read (a byte, its end, or its Close).
  struct Waited {
    std::unique_ptr<LocalConnection> accepted;
    std::size_t readable = 0;
    bool interrupted = false;  // Interrupt was called; nothing else happened
  };
  // Waits at once for the next client and for the first of the pending
  // connections (clients accepted earlier that have written nothing yet) to
  // become readable, so that no silent client holds up another. A pending
  // connection that is already closed is readable. ErrLocalSocketClosed once
  // Close is called. With acceptNew false the listener is left alone (new
  // clients wait in its backlog) and only pending connections are watched.
  //
  // The listener keeps two descriptors in reserve. An accept that finds no
  // descriptor left gives them back and fails with
  // ErrLocalSocketDescriptorsExhausted, so the process is never left at its
  // limit while it says so and waits (a log line, a sanitizer's checks, a
  // waiting client's peer lookup each may need one); the next Wait that
  // accepts first takes the reserve again, and fails the same way while it
  // cannot.
  Result<Waited> Wait(std::span<LocalConnection* const> pending, bool acceptNew = true);

  // Wakes a Wait (or the next one) with Waited::interrupted, from any thread.
  void Interrupt();

  // Idempotent; wakes a waiting Accept without waiting for it to return.
  Error Close();

  const std::string& Path() const { return path_; }

 private:
  LocalSocketListener(std::shared_ptr<const LocalSocketFolder> folder, int fd, int wakeFD, dev_t dev, ino_t ino)
      : folder_(std::move(folder)), fd_(fd), wakeFD_(wakeFD), path_(folder_->SocketPath()), dev_(dev), ino_(ino) {}

  sync::Mutex mu_;
  std::shared_ptr<const LocalSocketFolder> folder_ GUARDED_BY(mu_);
  int fd_;      // the listening socket, closed by the destructor
  int wakeFD_;  // eventfd written by Close (and Interrupt) to wake Accept
  // The reserve Wait gives back when descriptors run out (-1 while given).
  int reserve_[2] = {-1, -1};
  std::string path_ GUARDED_BY(mu_);
  dev_t dev_ GUARDED_BY(mu_);   // identity of the socket file this listener created
  ino_t ino_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
};

}  // namespace qb::platform
