// The structured logger of the service: records of time, level, message and key/value
// attributes in the caller's order, written as one JSON object per line.
//
//   auto level = std::make_shared<log::LevelVar>(log::Level::Info);
//   log::Logger logger(std::make_shared<log::JSONHandler>(
//       std::vector<std::shared_ptr<log::Writer>>{file, log::StderrWriter()},
//       log::JSONHandlerOptions{.level = level}));
//   logger.Warn("foreground identity lookup failed",
//               {{"code", "FOREGROUND_IDENTITY_RETRY"}, {"error", err}, {"attempt", 3}});
//
// gives
//
//   {"time":"2024-05-01T12:20:30.123456789+02:00","level":"WARN",
//    "msg":"foreground identity lookup failed","code":"FOREGROUND_IDENTITY_RETRY",
//    "error":"...","attempt":3}
//
// A Logger is a cheap copyable value, safe for use from any thread. A member or an
// option holds it by value, a function that only logs during its call takes a
// const Logger&; Logger() discards, and is the explicit "none", never a null pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"

namespace qb::log {

// Severity, numbered as Go's slog so levels in between keep their order.
enum class Level : int32_t { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level in between is named from the one
// below it: "INFO+2", "DEBUG-1".
std::string LevelString(Level level);

// The minimum level of a handler, changed at run time (support mode lowers
// it and restores it). Reads and writes are atomic.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::Info) : level_(static_cast<int32_t>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int32_t>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> level_;
};

// A typed attribute value. Errors are written as their text (null for the
// empty error), durations as nanoseconds, times in RFC 3339 local time.
class Value {
 public:
  enum class Kind { String, Int64, Uint64, Bool, Duration, Time, Error };

  // The constructors, copies, destructor and accessors are defined in
  // log.cpp: attributes are made at nearly every call of the logger, and the
  // variant's code they would make inline was compiled again in each file.
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  Value(bool v);
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I v) : Value(Signed{static_cast<int64_t>(v)}) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  Value(U v) : Value(Unsigned{static_cast<uint64_t>(v)}) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : Value(OfDuration{std::chrono::duration_cast<::qb::Duration>(d)}) {}
  template <typename D>
  Value(std::chrono::sys_time<D> t) : Value(OfTime{std::chrono::time_point_cast<::qb::Duration>(t)}) {}
  Value(const ::qb::Error& err);
  // A single character is not a number here; say what is meant.
  Value(char) = delete;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Valid only for the matching kind.
  const std::string& String() const;
  int64_t Int64() const;
  uint64_t Uint64() const;
  bool Bool() const;
  ::qb::Duration Duration() const;
  ::qb::Time Time() const;
  const ::qb::Error& Error() const;

 private:
  struct Signed {
    int64_t v;
  };
  struct Unsigned {
    uint64_t v;
  };
  struct OfDuration {
    ::qb::Duration v;
  };
  struct OfTime {
    ::qb::Time v;
  };
  explicit Value(Signed v);
  explicit Value(Unsigned v);
  explicit Value(OfDuration v);
  explicit Value(OfTime v);

  // Index order is Kind's order.
  std::variant<std::string, int64_t, uint64_t, bool, ::qb::Duration, ::qb::Time, ::qb::Error> v_;
};

struct Attr {
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

// One log event as a handler sees it; valid for the duration of Handle.
struct Record {
  Time time;
  Level level;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Where records go. Implementations are safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual ::qb::Error Handle(const Record& record) const = 0;
  // A handler that writes attrs before each record's own attributes.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

// A handler that drops everything (enabled for no level).
std::shared_ptr<const Handler> DiscardHandler();

class Logger {
 public:
  // The discarding logger.
  Logger();
  // now gives each record's time; the system clock when empty.
  explicit Logger(std::shared_ptr<const Handler> handler, std::function<Time()> now = {});

  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  // A moved-from logger is the discarding one, never an empty handler: a
  // member moved out of and then logged to (a destructor's last record, an
  // error path) must drop the record, not crash.
  Logger(Logger&& other) noexcept;
  Logger& operator=(Logger&& other) noexcept;
  ~Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For attributes built at run time. A failed write is not reported: a
  // component's work never fails because its log could not be written.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  // A logger whose records all carry attrs first, before their own.
  Logger With(std::initializer_list<Attr> attrs) const {
    return WithAttrs(std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  Logger WithAttrs(std::span<const Attr> attrs) const;

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
  std::function<Time()> now_;
};

// Same as Logger(): a logger that drops every record.
inline Logger Discard() { return Logger(); }

// Drops a failure on purpose, where nothing better can be done with it: a
// best-effort clean-up after another failure, a close on an error path. why
// says why it may be dropped; the failure is logged at DEBUG with it.
void IgnoreError(const Logger& logger, const ::qb::Error& err, std::string_view why);
template <typename T>
void IgnoreError(const Logger& logger, const ::qb::Result<T>& result, std::string_view why) {
  if (!result) IgnoreError(logger, result.error(), why);
}

// A destination of whole records. Write is called with one complete record
// (ending in a line feed) at a time, under the handler's lock.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual ::qb::Error Write(std::string_view data) = 0;
  // The same, told the record's level; a destination that keeps levels of
  // its own (the system journal) overrides it, the others just write.
  virtual ::qb::Error WriteRecord(Level /*level*/, std::string_view data) { return Write(data); }
};

// The syslog priority a level is shown at in the system journal: DEBUG 7,
// INFO 6, WARN 4, ERROR 3; a level in between takes the priority of the
// named level below it, one above ERROR that of ERROR.
int JournalPriority(Level level);

// Writes each record to `inner` behind the "<N>" priority prefix of
// sd-daemon(3), which systemd's journal reads off a service's standard
// error and strips: `journalctl -p warning` then finds the service's WARN
// and ERROR records.
class JournalPriorityWriter final : public Writer {
 public:
  explicit JournalPriorityWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
  // Without a level, a record is shown as INFO.
  ::qb::Error Write(std::string_view data) override { return WriteRecord(Level::Info, data); }
  ::qb::Error WriteRecord(Level level, std::string_view data) override;

 private:
  std::shared_ptr<Writer> inner_;
};

// Writes to a file descriptor, retrying short writes.
class FileWriter final : public Writer {
 public:
  // Writes to fd and closes it on destruction.
  static std::shared_ptr<FileWriter> Adopt(int fd);
  // Writes to fd, leaving it open (standard error).
  static std::shared_ptr<FileWriter> Borrow(int fd);

  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  ::qb::Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  FileWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

// The process's standard error.
std::shared_ptr<Writer> StderrWriter();

// Keeps everything written in memory; for tests that read their logs back.
class BufferWriter final : public Writer {
 public:
  ::qb::Error Write(std::string_view data) override;
  std::string Contents() const;
  // The records written so far, without their line feeds.
  std::vector<std::string> Lines() const;

 private:
  mutable sync::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

struct JSONHandlerOptions {
  // The minimum level; INFO when null.
  std::shared_ptr<const LevelVar> level;
};

// Writes each record as one JSON line: "time" (local time, RFC 3339 with up to
// nine fraction digits and the zone offset), "level", "msg", then the
// attributes in order. The line is built first and then written whole to
// every writer under one lock shared with the handlers made by WithAttrs, so
// records of different threads never interleave. A failing writer does not
// keep the record from the others.
class JSONHandler final : public Handler {
 public:
  explicit JSONHandler(std::vector<std::shared_ptr<Writer>> writers,
                       JSONHandlerOptions options = {});

  bool Enabled(Level level) const override;
  ::qb::Error Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;

 private:
  struct Output {
    sync::Mutex mu;
    std::vector<std::shared_ptr<Writer>> writers GUARDED_BY(mu);
  };
  JSONHandler(std::shared_ptr<Output> out, std::shared_ptr<const LevelVar> level,
              std::string prefix)
      : out_(std::move(out)), level_(std::move(level)), prefix_(std::move(prefix)) {}

  std::shared_ptr<Output> out_;
  std::shared_ptr<const LevelVar> level_;
  std::string prefix_;  // the WithAttrs attributes, already encoded, each led by a comma
};

}  // namespace qb::log
