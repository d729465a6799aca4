#include "support/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qb::test {

namespace {

void answer(int fd, int event_fd, std::uint32_t response) {
  struct fanotify_response r = {.fd = event_fd, .response = response};
  // The answer must reach the kernel, or the process waits for ever.
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
  ::close(event_fd);
}

}  // namespace

Result<OpenGate> OpenGate::Watch(const std::vector<std::string>& folders) {
  OpenGate gate;
  gate.fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (gate.fd_ < 0) return Fail(Errorf("fanotify_init: %s", std::strerror(errno)));
  for (const std::string& folder : folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Errorf("open gate: %s is not a folder", folder));
    }
    if (::fanotify_mark(gate.fd_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR, FAN_OPEN_PERM | FAN_ONDIR,
                        AT_FDCWD, folder.c_str()) != 0) {
      return Fail(Errorf("fanotify_mark %s: %s", folder, std::strerror(errno)));
    }
    gate.folders_.emplace_back(st.st_dev, st.st_ino);
  }
  return gate;
}

OpenGate::OpenGate(OpenGate&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, -1)), folders_(std::move(other.folders_)) {}

OpenGate& OpenGate::operator=(OpenGate&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, -1);
    folders_ = std::move(other.folders_);
  }
  return *this;
}

OpenGate::~OpenGate() { close(); }

void OpenGate::close() {
  Allow();
  // Closing the group lets every open still waiting on it go.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void OpenGate::Allow() {
  if (held_ >= 0) answer(fd_, std::exchange(held_, -1), FAN_ALLOW);
}

std::optional<std::size_t> OpenGate::Next(pid_t pid, int wake) {
  Allow();
  if (fd_ < 0) return std::nullopt;
  // The process's end is seen through its pidfd, so a walk that finishes
  // without another open of a marked folder does not leave Next waiting.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return std::nullopt;
  std::optional<std::size_t> found;
  alignas(struct fanotify_event_metadata) char buffer[4096];
  for (bool done = false; !done;) {
    struct pollfd fds[3] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                            {.fd = process, .events = POLLIN, .revents = 0},
                            {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(fds, wake >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake >= 0 && fds[2].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[1].revents != 0) break;
      continue;
    }
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ssize_t left = n;
    for (auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buffer); FAN_EVENT_OK(m, left);
         m = FAN_EVENT_NEXT(m, left)) {
      if (m->fd < 0) continue;
      struct stat st {};
      std::optional<std::size_t> index;
      if (m->pid == pid && !done && ::fstat(m->fd, &st) == 0) {
        for (std::size_t i = 0; i < folders_.size(); ++i) {
          if (folders_[i] == std::make_pair(st.st_dev, st.st_ino)) index = i;
        }
      }
      if (index) {
        held_ = m->fd;
        found = index;
        done = true;
      } else {
        answer(fd_, m->fd, FAN_ALLOW);
      }
    }
  }
  ::close(process);
  return found;
}

struct RaceAtOpen::state {
  int walked = -1;
  std::thread racer;
  std::optional<int> acted;
  bool finished = false;
};

Result<RaceAtOpen> RaceAtOpen::Start(const std::string& folder, std::uint32_t uid, std::function<int()> act) {
  OpenGate gate = QB_TRY(OpenGate::Watch({folder}));
  RaceAtOpen race;
  race.state_ = std::make_unique<state>();
  state& s = *race.state_;
  s.walked = ::eventfd(0, EFD_CLOEXEC);
  if (s.walked < 0) return Fail(Errorf("eventfd: %s", std::strerror(errno)));
  s.racer = std::thread([&s, uid, pid = ::getpid(), gate = std::move(gate), act = std::move(act)]() mutable {
    if (!gate.Next(pid, s.walked)) return;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      return;
    }
    s.acted = act();
    gate.Allow();
  });
  return race;
}

std::optional<int> RaceAtOpen::Finish() {
  if (!state_ || state_->finished) return state_ ? state_->acted : std::nullopt;
  state_->finished = true;
  (void)!::eventfd_write(state_->walked, 1);
  state_->racer.join();
  ::close(state_->walked);
  return state_->acted;
}

RaceAtOpen::~RaceAtOpen() { (void)Finish(); }

}  // namespace qb::test
