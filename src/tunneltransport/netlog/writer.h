// The network event log on disk: JSON lines in "network.log" of the data
// root's logs folder, rotated through "network.1.log" .. "network.3.log" at
// 4 MiB each and kept for 24 hours. A caller's event is checked against the
// catalogue and encoded on the caller's thread and queued without waiting;
// one background thread writes it. A full queue drops the event and counts
// it per event and peer; the counts are written later as drop records, and
// every problem after Open is a counter, never a caller's failure.
//
//   auto log = netlog::Open({.Directory = logs, .Environment = "testing", .Component = "SERVICE"});
//   (*log)->Log("network.port_fallback", {{"expected_port", std::int64_t{41820}}});
//   Error err = (*log)->Close();  // ErrIO when any write failed in its life
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "tunneltransport/netlog/event_log.h"

namespace qb::tunneltransport::netlog {

inline const Error ErrOptionsInvalid = Error::New("NETWORK_LOG_OPTIONS_INVALID");
inline const Error ErrIO = Error::New("NETWORK_LOG_IO_FAILED");

inline constexpr std::uint64_t kMaximumFileBytes = 4 * 1024 * 1024;
inline constexpr Duration kRetention = std::chrono::hours(24);
inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kDropKeysWithPeer = 256;

struct Options {
  std::string Directory;         // exists; holds the four files
  std::string Environment;       // "production" or "testing"
  std::string Component;         // "SERVICE" or "GAME_HOST_AGENT"
  log::Logger ErrorLogger;       // gets the degraded-log warning
  const Clock* clock = nullptr;  // required: Open refuses none
  // For tests: the background writer calls it before it writes each line,
  // so a test can hold the disk side still.
  std::function<void()> beforeWrite;
};

struct Stats {
  std::uint64_t WrittenEvents = 0;
  std::uint64_t DroppedEvents = 0;
  std::uint64_t RejectedFields = 0;
  std::uint64_t WriteErrors = 0;
};

// The four file names, the current one first.
std::vector<std::string> FileNames();

class Writer final : public EventLog {
 public:
  ~Writer() override;

  bool Log(std::string_view event, const Fields& fields) override;
  Result<Reference> MakeReference(ResourceKind kind, std::string_view id) const override;
  std::uint64_t DroppedEvents() const override { return dropped_.load(); }
  Stats GetStats() const;
  const std::string& RunID() const { return runID_; }
  // Stops taking events, writes what is queued and closes the files.
  // Later calls wait the same way and give the same result.
  Error Close();

 private:
  friend Result<std::unique_ptr<Writer>> Open(Options options);
  struct diskLog;
  Writer(Options options, std::string runID, std::unique_ptr<diskLog> disk);
  void run();
  void writeLine(const std::string& line, bool callerEvent);
  void flushDrops();
  void report();

  const std::string environment_;
  const std::string component_;
  const std::string runID_;
  const Clock& clock_;
  const log::Logger logger_;
  const std::function<void()> beforeWrite_;
  std::unique_ptr<diskLog> disk_;

  sync::Mutex mu_;
  sync::CondVar wake_;
  std::deque<std::string> queue_;
  bool wakePending_ = false;
  bool closed_ = false;
  std::map<std::pair<std::string, std::string>, std::uint64_t> drops_ GUARDED_BY(mu_);

  sync::Mutex closeMu_;
  bool finished_ GUARDED_BY(closeMu_) = false;
  Error closeErr_ GUARDED_BY(closeMu_);
  std::thread thread_ GUARDED_BY(closeMu_);

  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> writeErrors_{0};
  // The degraded-log report: only the background thread touches these.
  Time reportedAt_{};
  std::uint64_t reportedWriteErrors_ = 0;
  std::uint64_t reportedDropped_ = 0;
};

// ErrOptionsInvalid for options outside their values, ErrIO when the
// directory cannot be opened or its files cannot be loaded.
Result<std::unique_ptr<Writer>> Open(Options options);

}  // namespace qb::tunneltransport::netlog
