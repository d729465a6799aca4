/*
 * Queues encoded events from callers and appends them, on one background thread, to a rotating set
 * of files limited in size and age. Open checks the options, repairs and scans the files, then
 * starts the thread; Log encodes on the caller's thread and queues under mu_ without waiting for
 * the disk. run() takes queued lines first, then the drop counts gathered while the queue was
 * full, and removes expired files when idle. Once the thread runs, the disk state belongs to it
 * and needs no lock. Close stops new events, lets the thread drain what is left and joins it.
 */
#include "tunneltransport/netlog/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/lines.h"
#include "base/time/format.h"
#include "base/time/time.h"
#include "tunneltransport/netlog/catalogue.h"

namespace qb::tunneltransport::netlog {
namespace {

constexpr std::size_t kReadBuffer = 4096;
// A scan gives up once it has read more than this, so a file that grows meanwhile cannot fill
// memory.
constexpr std::uint64_t kScanLimit = kMaximumFileBytes + 1;
constexpr Duration kReportInterval = std::chrono::seconds(60);
constexpr Duration kExpiryCheck = std::chrono::seconds(60);

struct fileState {
  // The stat data has meaning only when this is true.
  bool exists = false;
  struct stat st{};
};

// What the name is, without following a link; ErrIO when it cannot be told.
Result<fileState> look(int dirfd, const std::string& name) {
  fileState s;
  if (::fstatat(dirfd, name.c_str(), &s.st, AT_SYMLINK_NOFOLLOW) == 0) {
    s.exists = true;
    return s;
  }
  if (errno == ENOENT) return s;
  return Fail(ErrIO);
}

// An inode number is unique only within its device, so both are compared.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file of the name, opened only when it is (or becomes) a regular file
// that is the same file under the name before and after the open.
Result<int> openChecked(int dirfd, const std::string& name, int flags) {
  auto before = QB_TRY(look(dirfd, name));
  if (before.exists && !S_ISREG(before.st.st_mode)) return Fail(ErrIO);
  // O_NOFOLLOW makes the open fail on a link put there since the first look, and O_NONBLOCK keeps
  // it from hanging on a FIFO. When the name did not exist before, as when O_CREAT makes the file,
  // there is no earlier identity to compare. The caller owns the returned descriptor.
  const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(ErrIO);
  struct stat opened{};
  auto after = look(dirfd, name);
  const bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && after && after->exists &&
                  S_ISREG(after->st.st_mode) && sameFile(opened, after->st) &&
                  (!before.exists || sameFile(before.st, opened));
  if (!ok) {
    ::close(fd);
    return Fail(ErrIO);
  }
  return fd;
}

// A name already gone counts as removed, even when it vanishes between the look and the unlink.
// Anything but a regular file stays in place and gives ErrIO.
Error removeName(int dirfd, const std::string& name) {
  auto s = QB_TRY(look(dirfd, name));
  if (!s.exists) return {};
  if (!S_ISREG(s.st.st_mode)) return ErrIO;
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return ErrIO;
  return {};
}

Time mtimeOf(const struct stat& st) {
  return FromTimespec(st.st_mtim);
}

}  // namespace

// The event time of a line: its "time" member, set and not in the future.
Result<Time> lineTime(std::string_view line, Time now) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto decoded = json::Parse(line);
  if (!decoded || !decoded->is_object()) return Fail(ErrIO);
  const json::Value* time = decoded->Find("time");
  if (time == nullptr || !time->is_string()) return Fail(ErrIO);
  auto at = ParseRFC3339(time->string_value());
  // The zero time is refused because callers use it to mean "no event". A time equal to now
  // passes; in earliestEvent a single later one fails the whole file.
  if (!at || *at == Time{} || *at > now) return Fail(ErrIO);
  return *at;
}

// The earliest event time of a file, zero for a file without lines. A run
// of NUL bytes a power cut left, and the record it tore, are no lines.
Result<Time> earliestEvent(int fd, Time now) {
  std::string data;
  std::array<char, kReadBuffer> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrIO);
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (data.size() > kScanLimit) return Fail(ErrIO);
  }
  Time earliest{};
  Error failed;
  log::ForEachLine(data, [&](std::string_view line, log::LineEnd end) {
    if (end == log::LineEnd::NulRun) return true;
    // Too long for the buffer, or a torn last line.
    if (end == log::LineEnd::None || line.size() + 1 > kReadBuffer) {
      failed = ErrIO;
      return false;
    }
    auto at = lineTime(line, now);
    if (!at) {
      failed = at.error();
      return false;
    }
    // Callers take the time before they queue, so lines can stand out of time order and each one
    // is compared.
    if (earliest == Time{} || *at < earliest) earliest = *at;
    return true;
  });
  if (failed) return Fail(failed);
  return earliest;
}

// The files as the background thread keeps them; only it touches this.
struct Writer::diskLog {
  fs::Dir root;
  // -1 when nothing is open for appending; appendLine then loads the state of the files again
  // before it opens one.
  int file = -1;
  std::uint64_t size = 0;
  // Parallel to logNames: the time from which a file's age counts, or zero when there is no file
  // to expire.
  std::array<Time, 4> oldest{};
  fs::TornEnd torn;  // what the loads cut off the current file's end

  ~diskLog() {
    if (file >= 0) ::close(file);
  }

  Error closeFile() {
    if (file < 0) return {};
    const int rc = ::close(file);
    // The descriptor counts as gone even when close fails, so it is never closed twice.
    file = -1;
    return rc == 0 ? Error{} : ErrIO;
  }

  // Rebuilds the ages from disk and deletes files that are too large, cannot be scanned or have
  // reached kRetention. Age counts from the earliest event or the modification time, whichever is
  // earlier: a first event at 09:00 in a file modified at 10:00 gives 09:00. A file without lines
  // goes by its modification time.
  Error load(Time now) {
    for (std::size_t i = 0; i < logNames.size(); ++i) {
      const std::string name(logNames[i]);
      oldest[i] = Time{};
      auto s = QB_TRY(look(root.fd(), name));
      if (!s.exists) continue;
      if (!S_ISREG(s.st.st_mode)) return ErrIO;
      const auto bytes = static_cast<std::uint64_t>(s.st.st_size);
      Time at = mtimeOf(s.st);
      if (bytes >= 1 && bytes <= kMaximumFileBytes) {
        // The current file is the one written on: an end a power cut tore
        // is cut back to its last whole line first, through the descriptor
        // scanned, so the lines before it are kept and the next one starts
        // a line of its own.
        const int fd = QB_TRY(openChecked(root.fd(), name, i == 0 ? O_RDWR : O_RDONLY));
        if (i == 0) {
          auto cut = fs::CutTornEnd(fd, name);
          if (!cut) {
            (void)::close(fd);
            return ErrIO;
          }
          torn.cut += cut->cut;
          torn.nulBytes += cut->nulBytes;
        }
        auto scanned = earliestEvent(fd, now);
        if (::close(fd) != 0) return ErrIO;
        if (!scanned) {
          // Zero marks a file whose scan failed, and the check below then deletes it.
          at = Time{};
        } else if (*scanned != Time{} && *scanned < at) {
          at = *scanned;
        }
      }
      if (bytes > kMaximumFileBytes || at == Time{} || !(at + kRetention > now)) {
        if (i == 0) QB_CHECK(closeFile());
        if (::unlinkat(root.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return ErrIO;
        continue;
      }
      oldest[i] = at;
    }
    return {};
  }

  Error expire(Time now) {
    Error failed;
    for (std::size_t i = 0; i < logNames.size(); ++i) {
      // A file goes as a whole when its oldest event reaches kRetention, even if later lines in it
      // are younger.
      if (oldest[i] == Time{} || oldest[i] + kRetention > now) continue;
      // The current file is closed first; further appends through the old descriptor would land in
      // a file that no longer has a name.
      if (i == 0) {
        (void)closeFile();
        size = 0;
      }
      if (Error err = removeName(root.fd(), std::string(logNames[i]))) {
        // The entry keeps its time, so a later pass can try again, and the remaining files still
        // get their turn.
        failed = err;
        continue;
      }
      oldest[i] = Time{};
    }
    return failed;
  }

  // How long the thread may sleep: at most 60 seconds, less when a file expires sooner. A file
  // with 20 seconds left gives 20; one already overdue, perhaps because its removal failed, gives
  // 1 second, so that retries do not spin.
  Duration nextExpiry(Time now) const {
    Duration next = kExpiryCheck;
    for (Time at : oldest) {
      if (at == Time{}) continue;
      next = std::min(next, std::chrono::duration_cast<Duration>(at + kRetention - now));
    }
    return next > Duration::zero() ? next : std::chrono::seconds(1);
  }

  Error rotate() {
    QB_CHECK(closeFile());
    // All names are checked before any is changed, so an entry that is not a regular file stops
    // the rotation with the set still intact.
    for (std::string_view name : logNames) {
      auto s = QB_TRY(look(root.fd(), std::string(name)));
      if (s.exists && !S_ISREG(s.st.st_mode)) return ErrIO;
    }
    QB_CHECK(removeName(root.fd(), std::string(logNames[3])));
    // Works from the oldest name down: .2 moves to .3, .1 to .2, then the current file to .1. The
    // other direction would overwrite each file before it had moved. A gap in the sequence is no
    // error.
    for (std::size_t i = logNames.size() - 1; i > 0; --i) {
      const std::string from(logNames[i - 1]);
      const std::string to(logNames[i]);
      if (::renameat(root.fd(), from.c_str(), root.fd(), to.c_str()) != 0 && errno != ENOENT) return ErrIO;
    }
    size = 0;
    // The ages no longer match the names; with the file closed, the next pass of appendLine loads
    // them again.
    oldest = {};
    return {};
  }

  Error appendLine(const std::string& line, Time now) {
    // A second pass happens only after a rotation. It then starts on a new, empty current file,
    // and the size check on the line ensures that the line fits there.
    for (;;) {
      if (line.size() > kMaximumFileBytes) return ErrIO;
      auto at = lineTime(line, now);
      if (!at || !(*at + kRetention > now)) return ErrIO;
      if (file < 0) QB_CHECK(load(now));
      // run() expires files by itself only when idle, so this keeps the age limit while the queue
      // stays busy.
      QB_CHECK(expire(now));
      if (file < 0) {
        file = QB_TRY(openChecked(root.fd(), std::string(logNames[0]), O_WRONLY | O_CREAT | O_APPEND));
        struct stat st{};
        if (::fstat(file, &st) != 0 || ::fchmod(file, 0600) != 0) {
          (void)closeFile();
          return ErrIO;
        }
        // The file may already hold lines from before, so counting starts at its real size.
        size = static_cast<std::uint64_t>(st.st_size);
      }
      if (size + line.size() > kMaximumFileBytes) {
        QB_CHECK(rotate());
        continue;
      }
      const ssize_t n = ::write(file, line.data(), line.size());
      // A short write would leave half a line, so the file is cut back to its last known size.
      // Closing it makes the next append load and measure everything again.
      if (n != static_cast<ssize_t>(line.size())) {
        (void)::ftruncate(file, static_cast<off_t>(size));
        (void)closeFile();
        return ErrIO;
      }
      size += line.size();
      if (oldest[0] == Time{} || oldest[0] > *at) oldest[0] = *at;
      return {};
    }
  }

  Error close() {
    Error file_err = closeFile();
    root = fs::Dir();
    return file_err;
  }
};

std::vector<std::string> FileNames() { return {logNames.begin(), logNames.end()}; }

Result<std::unique_ptr<Writer>> Open(Options options) {
  if ((options.Environment != "production" && options.Environment != "testing") ||
      (options.Component != "SERVICE" && options.Component != "GAME_HOST_AGENT") || options.Directory.empty()) {
    return Fail(ErrOptionsInvalid);
  }
  if (options.clock == nullptr) return Fail(Error::New("network log clock is required"));
  auto random = crypto::RandomBytes(16);
  if (!random) return Fail(ErrOptionsInvalid);
  // 16 random bytes give the 32 lower-case hexadecimal characters that RebuildExportLine demands
  // of a run identifier.
  std::string runID = encoding::HexEncode(*random);
  auto root = fs::Dir::Open(options.Directory);
  if (!root) return Fail(ErrIO);
  auto disk = std::make_unique<Writer::diskLog>();
  disk->root = std::move(*root);
  // This runs before the thread exists, so the disk state is not yet shared. A failure here means
  // that no writer is made.
  if (Error err = disk->load(options.clock->Now())) {
    (void)disk->close();
    return Fail(err);
  }
  if (disk->torn.cut > 0) {
    options.ErrorLogger.Warn(
        "network log ended in a torn record; it was cut back to its last whole line",
        {{"code", "NETWORK_LOG_TORN_END_CUT"}, {"cut_bytes", disk->torn.cut}, {"nul_bytes", disk->torn.nulBytes}});
  }
  return std::unique_ptr<Writer>(new Writer(std::move(options), std::move(runID), std::move(disk)));
}

Writer::Writer(Options options, std::string runID, std::unique_ptr<diskLog> disk)
    : environment_(std::move(options.Environment)),
      component_(std::move(options.Component)),
      runID_(std::move(runID)),
      clock_(*options.clock),
      logger_(std::move(options.ErrorLogger)),
      beforeWrite_(std::move(options.beforeWrite)),
      disk_(std::move(disk)) {
  // Started in the body, after the initialiser list has set the members that run() uses.
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() { (void)Close(); }

bool Writer::Log(std::string_view event, const Fields& fields) {
  recordedLine built = recordLine(event, fields, component_, runID_, clock_.Now());
  // Rejected fields count even when the event itself is then dropped.
  rejected_ += built.rejected;
  if (!built.line) {
    ++dropped_;
    return false;
  }
  sync::MutexLock lock(mu_);
  if (closed_) return false;
  if (queue_.size() < kQueueCapacity) {
    queue_.push_back(std::move(*built.line));
    wake_.NotifyOne();
    return true;
  }
  ++dropped_;
  std::string peer;
  if (auto it = fields.find("peer_ref"); it != fields.end()) {
    if (const auto* ref = std::get_if<Reference>(&it->second)) peer = ref->String();
  }
  std::pair<std::string, std::string> key{std::string(event), peer};
  // Once the map holds kDropKeysWithPeer keys, a new pair is counted under its event alone. From
  // then on the map can grow by at most one key for each event name, however many peers appear.
  if (!drops_.contains(key) && drops_.size() >= kDropKeysWithPeer) key.second.clear();
  ++drops_[key];
  // A separate flag wakes the thread for drop counts, which bypass the full queue.
  wakePending_ = true;
  wake_.NotifyOne();
  return false;
}

Result<Reference> Writer::MakeReference(ResourceKind kind, std::string_view id) const {
  auto lower = canonicalUUID(id);
  if (!lower || (kind != "ROOM" && kind != "DEVICE" && kind != "GAME_HOST")) return Fail(ErrReferenceInvalid);
  // The NUL bytes keep the three parts apart in the hash input. The same identifier gives the same
  // reference in either letter case, but a different one in another environment or for another
  // kind. Half of the digest, 16 bytes, makes the 32 characters.
  std::string input = environment_;
  input.push_back('\0');
  input.append(kind);
  input.push_back('\0');
  input.append(*lower);
  const auto digest = crypto::Sha256Sum(input);
  return reference(encoding::HexEncode(encoding::ByteView(digest.data(), 16)));
}

Stats Writer::GetStats() const {
  // The counters are read one after another, so while the thread works they need not belong to the
  // same moment.
  return {written_.load(), dropped_.load(), rejected_.load(), writeErrors_.load()};
}

// Runs on the background thread. callerEvent is false for drop records: the events they report
// were counted in dropped_ when Log refused them, and a failed record must not add to that.
void Writer::writeLine(const std::string& line, bool callerEvent) {
  if (beforeWrite_) beforeWrite_();
  if (Error err = disk_->appendLine(line, clock_.Now())) {
    ++writeErrors_;
    if (callerEvent) ++dropped_;
    return;
  }
  ++written_;
}

void Writer::flushDrops() {
  std::map<std::pair<std::string, std::string>, std::uint64_t> drops;
  {
    sync::MutexLock lock(mu_);
    // Swapping takes the counts at once and frees the lock before any disk write, so Log is not
    // held up. Drops that arrive later start a new map and set the flag again.
    drops.swap(drops_);
    wakePending_ = false;
  }
  for (const auto& [key, count] : drops) {
    // The record carries the time of the flush, not of the drops. Three refused events with the
    // same name and peer become one line with "dropped_events" 3.
    json::Value record = envelope("network.log_dropped", component_, runID_, clock_.Now());
    record.Add("source_event", json::Value::String(key.first));
    record.Add("dropped_events", json::Value::Uint(count));
    if (!key.second.empty()) record.Add("peer_ref", json::Value::String(key.second));
    auto encoded = json::WriteSorted(record);
    if (!encoded) {
      ++writeErrors_;
      continue;
    }
    encoded->push_back('\n');
    writeLine(*encoded, false);
  }
}

void Writer::report() {
  const std::uint64_t errors = writeErrors_.load();
  const std::uint64_t dropped = dropped_.load();
  if (errors == reportedWriteErrors_ && dropped == reportedDropped_) return;
  const Time now = clock_.Now();
  // Changes within 60 seconds of the last report are held back; the remembered totals stay as they
  // were, so a later call still sees the difference.
  if (reportedAt_ != Time{} && now - reportedAt_ < kReportInterval) return;
  logger_.Warn("NETWORK_LOG_DEGRADED", {{"write_errors", static_cast<std::int64_t>(errors)},
                                        {"dropped_events", static_cast<std::int64_t>(dropped)}});
  reportedAt_ = now;
  reportedWriteErrors_ = errors;
  reportedDropped_ = dropped;
}

void Writer::run() {
  for (;;) {
    std::optional<std::string> line;
    bool drops = false;
    bool finished = false;
    {
      sync::UniqueLock lock(mu_);
      const Duration wait = disk_->nextExpiry(clock_.Now());
      wake_.WaitFor(lock, wait, [&] { return !queue_.empty() || wakePending_ || closed_; });
      // The order matters on shutdown: closed_ ends the loop only when the queue is empty and no
      // drops are pending. A wake-up by timeout sets none of the three and leads to the expiry
      // check.
      if (!queue_.empty()) {
        line = std::move(queue_.front());
        queue_.pop_front();
      } else if (wakePending_) {
        drops = true;
      } else if (closed_) {
        finished = true;
      }
    }
    if (finished) break;
    if (line) {
      writeLine(*line, true);
    } else if (drops) {
      flushDrops();
    } else if (Error err = disk_->expire(clock_.Now())) {
      ++writeErrors_;
    }
    report();
  }
  flushDrops();
  if (Error err = disk_->expire(clock_.Now())) ++writeErrors_;
  if (Error err = disk_->close()) ++writeErrors_;
  report();
}

Error Writer::Close() {
  // A second caller waits here until the first has joined the thread, then gets the same result.
  sync::MutexLock closeLock(closeMu_);
  if (finished_) return closeErr_;
  {
    // mu_ must be released before the join, because the thread needs it to drain the queue.
    sync::MutexLock lock(mu_);
    closed_ = true;
    wake_.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
  // Any write error in the writer's lifetime makes the result ErrIO, not just one during closing.
  if (writeErrors_.load() != 0) closeErr_ = ErrIO;
  finished_ = true;
  return closeErr_;
}

}  // namespace qb::tunneltransport::netlog
