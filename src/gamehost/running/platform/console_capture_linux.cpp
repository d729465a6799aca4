// Console capture of a game process on this platform: its output pipes, read
// on threads of their own, and its log files, tailed once a second by file
// identity (device and inode), opened only through the log root's own handle
// and never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/chan/chan.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "platform/directory_chain.h"
#include "platform/sys_error.h"
#include "platform/terminal_text.h"

namespace qb::gamehost::hostplatform {
namespace {

using qb::platform::SysError;

constexpr std::string_view kGapEnumeration = "日志目录超过枚举预算，已优先读取最近更新文件";
constexpr std::string_view kGapPassBacklog = "日志读取积压超过单轮预算，正在分批追赶";
constexpr std::string_view kGapFileLagging = "日志文件读取落后，正在分批追赶";
constexpr auto kLogPassInterval = std::chrono::seconds(1);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool logName(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return tail == ".log" || tail == ".txt";
}

// The first bytes of the file; empty when they cannot be read.
std::string filePrefix(int fd) {
  std::string prefix(kLogPrefixBytes, '\0');
  std::size_t got = 0;
  while (got < prefix.size()) {
    ssize_t n = ::pread(fd, prefix.data() + got, prefix.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  prefix.resize(got);
  return prefix;
}

struct listedLog {
  std::string name;
  struct timespec mtime {};
};

// At most kMaxLogPositions log files of the directory, newest first; exceeded
// when more remained or the listing may have been cut short.
std::vector<listedLog> consoleLogEntries(int dir_fd, bool& exceeded) {
  exceeded = false;
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    exceeded = true;
    return {};
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    exceeded = true;
    return {};
  }
  ::rewinddir(dir);
  std::vector<listedLog> kept;
  std::size_t listed = 0;
  bool failed = false;
  while (listed < kMaxLogListing) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      failed = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++listed;
    if (!logName(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) kept.push_back({std::string(name), st.st_mtim});
    } else if (e->d_type == DT_REG) {
      kept.push_back({std::string(name), {}});  // unreadable: counts as the oldest
    }
  }
  ::closedir(dir);
  if (failed) {
    exceeded = true;
    return {};
  }
  std::sort(kept.begin(), kept.end(), [](const listedLog& a, const listedLog& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name < b.name;
  });
  exceeded = kept.size() > kMaxLogPositions || listed == kMaxLogListing;
  if (kept.size() > kMaxLogPositions) kept.resize(kMaxLogPositions);
  return kept;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::unique_ptr<consoleCapture>> consoleCapture::Prepare(std::shared_ptr<console::Store> store,
                                                                std::string_view instance_id, bool managed_stdin,
                                                                const std::vector<std::string>& log_roots,
                                                                const Clock& clock) {
  if (!store && !managed_stdin) return std::unique_ptr<consoleCapture>();
  std::unique_ptr<consoleCapture> c(new consoleCapture(clock));
  if (store) {
    c->run_ = QB_TRY(store->Begin(instance_id));
    c->runID_ = c->run_->ID();
    c->logRoots_ = log_roots;
  }
  if (managed_stdin) c->population_ = std::make_shared<playercount::Console>();
  // Text already in the logs at the start is the last run's, not this one's.
  c->snapshotLogs();
  // Standard output, then standard error: the service reads, the child writes.
  for (auto [read_end, write_end] : {std::pair{&c->stdoutRead_, &c->stdoutWrite_},
                                     std::pair{&c->stderrRead_, &c->stderrWrite_}}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      Error failed = SysError("create console pipe", errno);
      c->abort();
      return Fail(failed);
    }
    *read_end = fds[0];
    *write_end = fds[1];
  }
  return c;
}

consoleCapture::~consoleCapture() {
  stop_.Close();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  abort();
}

void consoleCapture::closeInherited() {
  closeFd(stdoutWrite_);
  closeFd(stderrWrite_);
}

void consoleCapture::abort() {
  closeInherited();
  closeFd(stdoutRead_);
  closeFd(stderrRead_);
  for (auto& [key, position] : positions_) position->writer->Close();
  if (run_) run_->Close();
  if (population_) population_->Close();
}

void consoleCapture::systemLine(std::string_view line) {
  if (run_) run_->Queue(console::SourceSystem, line);
}

void consoleCapture::startReaders(sync::Signal ended, bool terminal_output) {
  // One wake-up for both readers: once the capture is being destroyed they
  // take what the pipes still hold and stop, even if a descendant of the
  // game still keeps a write end open.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<std::thread> readers;
  auto reader = [&](int fd, std::string_view source, bool terminal, bool count) {
    std::shared_ptr<console::LineWriter> writer = run_ ? run_->NewLineWriter(source) : nullptr;
    readers.emplace_back([this, fd, writer, terminal, count, wake] {
      ::qb::platform::TerminalTextFilter filter(true);
      char buf[8192];
      bool draining = false;
      for (;;) {
        if (!draining) {
          struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
          int rc = ::poll(fds, wake >= 0 ? 2 : 1, -1);
          if (rc < 0 && errno == EINTR) continue;
          if (rc < 0) break;
          if (fds[0].revents == 0 && (fds[1].revents & POLLIN) != 0) {
            draining = true;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of stream, or nothing left to drain
        std::string_view bytes(buf, static_cast<std::size_t>(n));
        std::string text;
        if (terminal) {
          filter.Feed(bytes, text);
          bytes = text;
        }
        if (count && population_) population_->Write(bytes);
        if (writer) writer->Write(bytes);
      }
      if (writer) writer->Close();
    });
  };
  reader(stdoutRead_, console::SourceStdout, terminal_output, true);
  reader(stderrRead_, console::SourceStderr, false, false);
  if (run_ && !logRoots_.empty()) readers.emplace_back([this, ended] { tailLogs(ended); });
  threads_.emplace_back([this, wake, readers = std::move(readers)]() mutable {
    // The readers end with the streams; the destructor's wake-up ends them
    // early. Then the run and the counter close.
    std::thread waker([this, wake] {
      stop_.Wait();
      std::uint64_t one = 1;
      if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    });
    for (std::thread& t : readers) t.join();
    if (run_) run_->Close();
    if (population_) population_->Close();
    waker.join();
    if (wake >= 0) ::close(wake);
  });
}

template <typename Visit>
void consoleCapture::visitGameLogs(Visit&& visit) {
  for (const std::string& root : logRoots_) {
    // The root must be a directory reached without any link: it is opened
    // component by component from the file system root, and every file is
    // read through its handle (the game's account writes its logs folder).
    auto chain = qb::platform::OpenDirectoryChain(root, qb::platform::ChainAccess::Readable);
    if (!chain) continue;
    Result<fs::Dir> held = chain->OpenDir();
    if (!held) continue;
    const int dir_fd = held->fd();
    bool exceeded = false;
    std::vector<listedLog> entries = consoleLogEntries(dir_fd, exceeded);
    if (exceeded && run_) run_->ReportGap(kGapEnumeration);
    for (const listedLog& entry : entries) {
      // Opened through the root's handle and never through a link; a file
      // with another name elsewhere (a hard link) could be any file the
      // service can read, so only a file of one name is read.
      int fd = ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {}, named {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
          ::fstatat(dir_fd, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
          sameFile(st, named)) {
        visit(fd, st);
      }
      ::close(fd);
    }
  }
}

consoleCapture::logPosition* consoleCapture::positionFor(const struct stat& st) {
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (auto it = positions_.find(key); it != positions_.end()) return it->second.get();
  if (positions_.size() >= kMaxLogPositions || !run_) return nullptr;
  auto position = std::make_unique<logPosition>();
  position->writer = run_->NewLineWriter(console::SourceGameFile);
  logPosition* raw = position.get();
  positions_.emplace(key, std::move(position));
  return raw;
}

void consoleCapture::snapshotLogs() {
  visitGameLogs([&](int fd, const struct stat& st) {
    if (logPosition* p = positionFor(st)) {
      p->offset = st.st_size;
      p->prefix = filePrefix(fd);
    }
  });
}

void consoleCapture::pollLogsOnce() {
  std::int64_t budget = kLogPassBudget;
  visitGameLogs([&](int fd, const struct stat& st) {
    logPosition* p = positionFor(st);
    if (p == nullptr) return;
    std::string prefix = filePrefix(fd);
    std::size_t common = std::min(prefix.size(), p->prefix.size());
    if (st.st_size < p->offset || prefix.compare(0, common, p->prefix, 0, common) != 0) {
      p->offset = 0;
      p->writer->Reset();
    }
    p->prefix = std::move(prefix);
    if (p->offset >= st.st_size) return;
    if (budget <= 0) {
      run_->ReportGap(kGapPassBacklog);
      return;
    }
    std::int64_t unread = st.st_size - p->offset;
    if (unread > kLogFileChunk) run_->ReportGap(kGapFileLagging);
    std::int64_t want = std::min({unread, kLogFileChunk, budget});
    std::string buf(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(p->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // read again in a later pass
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    p->offset += static_cast<std::int64_t>(got);
    budget -= static_cast<std::int64_t>(got);
    p->writer->Write(buf);
  });
}

void consoleCapture::tailLogs(sync::Signal ended) {
  for (;;) {
    bool last = false;
    Timer tick = clock_.NewTimer(kLogPassInterval);
    chan::Select(sync::SignalCase(ended, [&] { last = true; }), sync::SignalCase(stop_, [&] { last = true; }),
                 TimerCase(tick, [](Time) {}));
    tick.Stop();
    pollLogsOnce();
    if (last) break;
  }
  for (auto& [key, position] : positions_) position->writer->Close();
}

}  // namespace qb::gamehost::hostplatform
