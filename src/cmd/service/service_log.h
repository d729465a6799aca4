// The service log: the one structured JSON logger of the service process,
// writing every record to `logs/service.log` under the program root and to
// standard error. Crash reports land in the same file after the last record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"

namespace qb::cmd::service {

// A service.log larger than this is kept as service.1.log and a new one is
// started: at the start, and while the service runs once a record takes the
// file past the limit (its size as the file has it, so a log another cut
// back is measured again). A file of exactly this size is appended to.
inline constexpr int64_t serviceLogCutBytes = 8'388'608;
// The rotations kept: service.1.log (the latest) to service.3.log. Each
// rotation moves them on by one; the one it drops is named in its note.
inline constexpr int serviceLogGenerations = 3;

// The file of the service log, held by its folder's descriptor: it keeps
// the previous log when it rotates, and it follows its name. A log renamed
// or removed by another (logrotate without copytruncate) is noticed at the
// next record, which goes to a new file of the name; a hang-up's Reopen does
// the same at once. Each change of file is said in the new file (and on
// standard error) by one record. Safe to use from several threads.
class ServiceLogFile final : public log::Writer {
 public:
  // Opens logs/<name> (0600, appending) in the held folder, and rotates it
  // first when it is larger than limit.
  static Result<std::shared_ptr<ServiceLogFile>> Open(fs::Dir logs, std::string path, int64_t limit,
                                                      std::shared_ptr<log::Writer> notes);
  ~ServiceLogFile() override;
  ServiceLogFile(const ServiceLogFile&) = delete;
  ServiceLogFile& operator=(const ServiceLogFile&) = delete;

  ::qb::Error Write(std::string_view data) override;
  // Goes to the file the name holds now, when it is another than the one
  // held (a hang-up after logrotate moved the log away).
  void Reopen();

 private:
  ServiceLogFile(fs::Dir logs, std::string path, int64_t limit, std::shared_ptr<log::Writer> notes)
      : logs_(std::move(logs)), path_(std::move(path)), limit_(limit), notes_(std::move(notes)) {}
  ::qb::Error openLocked() REQUIRES(mu_);
  void followNameLocked() REQUIRES(mu_);
  void rotateLocked() REQUIRES(mu_);
  // Says a change of file in the new file and on standard error.
  void noteLocked(log::Level level, std::string_view msg, std::vector<log::Attr> attrs) REQUIRES(mu_);

  sync::Mutex mu_;
  const fs::Dir logs_;
  const std::string path_;
  const int64_t limit_;
  // Where a change of file is said besides the new file (standard error).
  const std::shared_ptr<log::Writer> notes_;
  // The file held, and what it was when last looked at.
  int fd_ GUARDED_BY(mu_) = -1;
  dev_t dev_ GUARDED_BY(mu_) = 0;
  ino_t ino_ GUARDED_BY(mu_) = 0;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

struct ServiceLog {
  log::Logger logger;
  // The one knob of the log's verbosity (INFO at start); support mode lowers
  // and restores it.
  std::shared_ptr<log::LevelVar> level;
  // The file under the logger, for a hang-up's reopen.
  std::shared_ptr<ServiceLogFile> file;
};

// Creates `logs` (0700) under programRoot and opens service.log (0600,
// appending): first cut back to its last whole line when it ends torn (NUL
// bytes or half a record, as a power cut leaves it; one warning says how
// much went), then kept whole as service.1.log when it outgrew limit (one
// warning says so), and routes the process's crash output to it.
Result<ServiceLog> newServiceLogger(const std::string& programRoot, int64_t limit = serviceLogCutBytes);

// The service's standard error as a log destination: with the journal's
// priority prefix on each record when standard error is systemd's journal.
std::shared_ptr<log::Writer> serviceStderrWriter();

}  // namespace qb::cmd::service
