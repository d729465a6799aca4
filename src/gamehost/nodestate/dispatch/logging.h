// The command lifecycle log. Records never carry host or resource
// identifiers in clear: they carry keyed digests under a key that lives only
// in this process's memory, so records of one run correlate with each other
// and with nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "gamehost/nodestate/command/command.h"

namespace qb::gamehost {

enum class LogEventKind : std::uint8_t {
  Unspecified = 0,
  CommandAccepted = 1,
  CommandRejected = 2,
  CommandInterrupted = 3,
  CommandTerminal = 4,
};
inline constexpr LogEventKind LogCommandAccepted = LogEventKind::CommandAccepted;
inline constexpr LogEventKind LogCommandRejected = LogEventKind::CommandRejected;
inline constexpr LogEventKind LogCommandInterrupted = LogEventKind::CommandInterrupted;
inline constexpr LogEventKind LogCommandTerminal = LogEventKind::CommandTerminal;

inline constexpr std::size_t minimumLogDigestKeyBytes = 32;

struct LogEvent {
  LogEventKind Kind = LogEventKind::Unspecified;
  ::qb::gamehost::CommandType CommandType = ::qb::gamehost::CommandType::Unspecified;
  ::qb::gamehost::Priority Priority = Priority::Unspecified;
  std::string ErrorCode;
  std::string HostID;
  std::string ResourceID;
};

// Safe for any number of logging threads; Close waits for them.
class SafeLogger {
 public:
  // Keeps its own copy of the key. A key shorter than 32 bytes leaves the
  // logger closed: digests under a weak key could be reversed by guessing.
  static std::unique_ptr<SafeLogger> New(log::Logger logger, encoding::ByteView digest_key);
  ~SafeLogger();
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  void Log(const Context& ctx, const LogEvent& event) const EXCLUDES(mutex_);
  // One information record of a command's own summary: "event", the keyed
  // "host_digest" and "resource_digest", then the counts in their order.
  // Nothing once the key is gone.
  void Summary(std::string_view message, std::string_view event, std::string_view host_id,
               std::string_view resource_id, const std::vector<std::pair<std::string, std::int64_t>>& counts) const
      EXCLUDES(mutex_);
  // The same record with attributes of any kind after the digests.
  void Summary(std::string_view message, std::string_view event, std::string_view host_id,
               std::string_view resource_id, std::vector<log::Attr> attrs) const EXCLUDES(mutex_);
  // Wipes the key; later Log calls write nothing. May be called again.
  void Close() EXCLUDES(mutex_);

 private:
  SafeLogger(log::Logger logger, encoding::ByteView digest_key);

  // The keyed digest text: 32 lower-case hex digits, once the caller has
  // checked that the key is present.
  std::string digest(std::string_view domain, std::string_view value) const REQUIRES_SHARED(mutex_);
  bool keyPresent() const REQUIRES_SHARED(mutex_) { return !digest_key_.empty(); }

  // Records are written under the shared lock, so Close, which takes it
  // exclusively, waits for the ones being written.
  mutable sync::SharedMutex mutex_;
  const log::Logger logger_;
  encoding::Bytes digest_key_ GUARDED_BY(mutex_);
};

std::string_view logEventText(LogEventKind kind);

}  // namespace qb::gamehost
