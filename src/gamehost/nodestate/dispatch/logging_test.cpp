/*
 * Checks SafeLogger through a handler that keeps records in memory instead of writing them. One
 * test logs each event kind, recomputes a digest independently and then closes the logger; the
 * other shows that a key below the minimum length yields no records.
 */
#include "gamehost/nodestate/dispatch/logging.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/sync/mutex.h"

namespace qb::gamehost {
namespace {

struct Captured {
  log::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// Handle is const in the interface, so the record list and its mutex are mutable. Records hands
// back a copy, which lets the assertions run without the lock.
class CaptureHandler final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  Error Handle(const log::Record& r) const override {
    Captured c{r.level, std::string(r.message), {}};
    // Attributes land in a map, so their order is lost and a repeated key keeps its last value;
    // these tests cannot notice a change in either.
    for (const auto& a : r.attrs) c.attrs[a.key] = a.value.String();
    sync::MutexLock l(mu_);
    records_.push_back(std::move(c));
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override { return nullptr; }
  std::vector<Captured> Records() const {
    sync::MutexLock l(mu_);
    return records_;
  }

 private:
  mutable sync::Mutex mu_;
  mutable std::vector<Captured> records_ GUARDED_BY(mu_);
};

TEST(SafeLogger, KeyedDigestsAndCodes) {
  auto handler = std::make_shared<CaptureHandler>();
  encoding::Bytes key(32, 0x42);
  auto logger = SafeLogger::New(log::Logger(handler), key);
  struct Case {
    LogEventKind kind;
    std::string code;
    std::string want_code;
    log::Level want_level;
  };
  // The lower-case "stale" stands for a code that StableKey rejects, while "STALE_REVISION" passes
  // unchanged. Only the rejected and interrupted kinds are expected at Warn.
  const Case cases[] = {
      {LogCommandAccepted, "", "NONE", log::Level::Info},
      {LogCommandRejected, "stale", "UNCLASSIFIED", log::Level::Warn},
      {LogCommandInterrupted, "", "NONE", log::Level::Warn},
      {LogCommandTerminal, "STALE_REVISION", "STALE_REVISION", log::Level::Info},
  };
  for (const auto& c : cases) {
    // The terminal case uses a 500-character resource ID to show that the digest stays at 32
    // digits whatever the input length.
    logger->Log(Background(), LogEvent{.Kind = c.kind, .CommandType = CommandType::StartInstance,
                                      .Priority = Priority::Safety, .ErrorCode = c.code, .HostID = "X",
                                      .ResourceID = c.kind == LogCommandTerminal ? std::string(500, 'r') : "X"});
  }
  const std::vector<Captured> records = handler->Records();
  // ASSERT rather than EXPECT, because the loop below indexes four records and would run past the
  // end if fewer were captured.
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r.message, "game host node event");
    EXPECT_EQ(r.attrs.at("error_code"), cases[i].want_code);
    EXPECT_EQ(r.level, cases[i].want_level);
    EXPECT_EQ(r.attrs.at("command_type"), "START_INSTANCE");
    EXPECT_EQ(r.attrs.at("priority"), "SAFETY");
    EXPECT_EQ(r.attrs.at("host_digest").size(), 32u);
    EXPECT_EQ(r.attrs.at("resource_digest").size(), 32u);
    // The same host under the same key must give the same digest in each record, or records could
    // not be correlated.
    EXPECT_EQ(r.attrs.at("host_digest"), records[0].attrs.at("host_digest"));
    EXPECT_EQ(r.attrs.count("host_id"), 0u);
  }
  EXPECT_EQ(records[0].attrs.at("event"), "COMMAND_ACCEPTED");
  // The same value under another domain gives another digest.
  EXPECT_NE(records[0].attrs.at("host_digest"), records[0].attrs.at("resource_digest"));
  // The logged host digest is HMAC-SHA-256(key, "host" 0x00 "X"), first 16 bytes.
  {
    encoding::Bytes input = {'h', 'o', 's', 't', 0, 'X'};
    auto mac = crypto::HmacSha256(key, input);
    EXPECT_EQ(records[0].attrs.at("host_digest"), encoding::HexEncode(encoding::ByteView(mac.data(), 16)));
  }

  logger->Close();
  // The second Close checks that wiping an already empty key is harmless. The Log after it must
  // add nothing, so the count stays at 4.
  logger->Close();
  logger->Log(Background(), LogEvent{.Kind = LogCommandAccepted, .HostID = "X"});
  EXPECT_EQ(handler->Records().size(), 4u);
}

TEST(SafeLogger, ShortKeyLogsNothing) {
  auto handler = std::make_shared<CaptureHandler>();
  // 16 bytes is under the 32-byte minimum, so the key is never stored and the logger starts out
  // closed.
  auto logger = SafeLogger::New(log::Logger(handler), encoding::Bytes(16, 1));
  logger->Log(Background(), LogEvent{.Kind = LogCommandAccepted, .HostID = "X"});
  EXPECT_TRUE(handler->Records().empty());
}

}  // namespace
}  // namespace qb::gamehost
