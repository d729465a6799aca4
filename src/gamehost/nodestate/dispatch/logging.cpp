/*
 * Writes lifecycle and summary records in which host and resource identifiers appear only as
 * truncated HMAC digests. The key doubles as the open flag: the constructor stores it only if it
 * is long enough, Close empties it, and Log and Summary return early without it. Both writers hold
 * the shared lock from that check until the record is handed over, so the key cannot vanish
 * between two digests.
 */
#include "gamehost/nodestate/dispatch/logging.h"

#include <algorithm>
#include <vector>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

// The bytes are overwritten before the buffer is given up; the other order could leave the key in
// freed memory. keyPresent tests for emptiness, so the vector must end up empty.
void wipe(encoding::Bytes& key) {
  crypto::Wipe(key);
  key.shrink_to_fit();
}

}  // namespace

std::string_view logEventText(LogEventKind kind) {
  switch (kind) {
    case LogCommandAccepted:
      return "COMMAND_ACCEPTED";
    case LogCommandRejected:
      return "COMMAND_REJECTED";
    case LogCommandInterrupted:
      return "COMMAND_INTERRUPTED";
    case LogCommandTerminal:
      return "COMMAND_TERMINAL";
    default:
      return "EVENT_UNSPECIFIED";
  }
}

std::unique_ptr<SafeLogger> SafeLogger::New(log::Logger logger, encoding::ByteView digest_key) {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<SafeLogger>(new SafeLogger(std::move(logger), digest_key));
}

SafeLogger::SafeLogger(log::Logger logger, encoding::ByteView digest_key) : logger_(std::move(logger)) {
  if (digest_key.size() >= minimumLogDigestKeyBytes) digest_key_.assign(digest_key.begin(), digest_key.end());
}

SafeLogger::~SafeLogger() { Close(); }

void SafeLogger::Close() {
  sync::WriterLock lock(mutex_);
  wipe(digest_key_);
}

std::string SafeLogger::digest(std::string_view domain, std::string_view value) const {
  encoding::Bytes input(domain.begin(), domain.end());
  // The zero byte keeps domain and value apart; without it "host" with "X" and "hos" with "tX"
  // would hash the same input.
  input.push_back(0);
  input.insert(input.end(), value.begin(), value.end());
  auto mac = crypto::HmacSha256(digest_key_, input);
  return encoding::HexEncode(encoding::ByteView(mac.data(), 16));
}

void SafeLogger::Log(const Context&, const LogEvent& event) const {
  // Free text never reaches the record: a code that fails StableKey is replaced, and an empty one
  // becomes NONE.
  std::string code = event.ErrorCode.empty() ? "NONE" : StableKey(event.ErrorCode) ? event.ErrorCode : "UNCLASSIFIED";
  sync::ReaderLock lock(mutex_);
  if (!keyPresent()) return;
  const auto level = (event.Kind == LogCommandRejected || event.Kind == LogCommandInterrupted) ? log::Level::Warn
                                                                                               : log::Level::Info;
  logger_.Log(level, "game host node event",
              {{"event", logEventText(event.Kind)},
               {"command_type", String(event.CommandType)},
               {"priority", String(event.Priority)},
               {"error_code", code},
               {"host_digest", digest("host", event.HostID)},
               {"resource_digest", digest("resource", event.ResourceID)}});
}

void SafeLogger::Summary(std::string_view message, std::string_view event, std::string_view host_id,
                         std::string_view resource_id,
                         const std::vector<std::pair<std::string, std::int64_t>>& counts) const {
  std::vector<log::Attr> attrs;
  attrs.reserve(counts.size());
  for (const auto& [key, count] : counts) attrs.emplace_back(key, log::Value(count));
  // No lock is held here, because the overload takes it and a shared lock must not be taken twice
  // by one thread.
  Summary(message, event, host_id, resource_id, std::move(attrs));
}

void SafeLogger::Summary(std::string_view message, std::string_view event, std::string_view host_id,
                         std::string_view resource_id, std::vector<log::Attr> attrs) const {
  sync::ReaderLock lock(mutex_);
  if (!keyPresent()) return;
  std::vector<log::Attr> all;
  all.reserve(attrs.size() + 3);
  all.emplace_back("event", log::Value(std::string(event)));
  all.emplace_back("host_digest", log::Value(digest("host", host_id)));
  all.emplace_back("resource_digest", log::Value(digest("resource", resource_id)));
  // Caller attributes go out as given, with no digest applied, so identifiers do not belong in
  // them.
  for (log::Attr& a : attrs) all.push_back(std::move(a));
  logger_.LogAttrs(log::Level::Info, message, all);
}

}  // namespace qb::gamehost
