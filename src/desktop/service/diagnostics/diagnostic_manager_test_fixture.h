// The diagnostics manager's test fixture: a real service database in a
// temporary folder, a manual clock, a scripted network role and a publisher
// that records the job events.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "base/uuid/uuid.h"
#include "base/wire/fields.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/diagnostics/diagnostic_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using encoding::Bytes;

constexpr const char* kSID = "S-1-22-1-1000";
constexpr const char* kOtherSID = "S-1-22-1-1001";
// Bounds every blocking wait in these helpers, so a lost wake-up or missing event fails a test
// instead of hanging it. The 60s deadline in run() is separate and counts on the manual clock.
constexpr auto kWaitLimit = 60s;

// Builds 16 equal bytes, so the same seed gives equal IDs: correlation(7) is sixteen 0x07 bytes.
Bytes correlation(std::uint8_t seed) { return Bytes(16, seed); }

// Sets a file's modification time (not following a link).
inline void setModified(const stdfs::path& path, Time t) {
  // Both access and modification time get the same value. The nanosecond count is split into whole
  // seconds and remainder, so 1'500'000'000 becomes tv_sec 1 and tv_nsec 500'000'000. The time
  // must not precede the epoch, as a negative remainder is not a valid tv_nsec.
  struct timespec times[2];
  auto ns = t.time_since_epoch().count();
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The network actor's diagnostic side: answers at once, or holds the
// summary until released (or, unless told to ignore it, its context ends).
class FakeNetwork final : public DiagnosticNetwork {
 public:
  Result<std::vector<std::string>> DiagnosticSummary(const Context& ctx, std::string_view scope,
                                                     const std::vector<std::string>& targets) override {
    {
      // The lock ends with this block, before any hold, so a test can use waitEntered() and read
      // the records while the call is parked.
      sync::MutexLock lock(mu);
      scopes.emplace_back(scope);
      lastTargets = targets;
      ++entered;
    }
    cv.NotifyAll();
    // Read once per call, so hold must be set before the job starts. Clearing it later does not
    // free a call already parked. If the limit expires, the call falls through and answers
    // normally.
    if (hold) {
      Timer limit = SystemClockInstance().NewTimer(kWaitLimit);
      if (ignoreCancel) {
        chan::Select(sync::SignalCase(release), TimerCase(limit));
      } else {
        chan::Select(sync::SignalCase(release), TimerCase(limit), DoneCase(ctx));
      }
    }
    // Checked even without a hold, so a cancelled context yields its cause. With ignoreCancel the
    // call still succeeds after cancellation, like a network that answers late.
    if (Error err = Cause(ctx); err && !ignoreCancel) return Fail(err);
    return std::vector<std::string>{"owned_routes=0", "service=healthy"};
  }
  Error RepairOwnedResources(const Context&, std::string_view scope) override {
    sync::MutexLock lock(mu);
    repairs.emplace_back(scope);
    return repairError;
  }

  // Counts summary calls started since the fixture was built, not new ones: after one finished
  // run, waiting for the next needs n = 2. Repairs are not counted.
  bool waitEntered(int n) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, kWaitLimit, [&] { return entered >= n; });
  }

  // Atomic because DiagnosticSummary reads the flags without holding mu.
  std::atomic<bool> hold{false};
  std::atomic<bool> ignoreCancel{false};
  sync::Signal release;
  sync::Mutex mu;
  sync::CondVar cv;
  int entered = 0;
  std::vector<std::string> scopes;
  std::vector<std::string> lastTargets GUARDED_BY(mu);
  std::vector<std::string> repairs;
  Error repairError GUARDED_BY(mu);
};

class FakeHealth final : public DiagnosticHealthReport {
 public:
  Result<std::vector<std::string>> AppendLocalHealth(const Context&, std::vector<std::string> lines) override {
    lines.push_back("clock_utc_unix_ms=1");
    lines.push_back("control_dns_tls=unconfigured");
    // Sorting after the append makes the order independent of the input: the two network lines
    // come out after clock_utc_unix_ms and control_dns_tls.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

// The decoded fields of a diagnostic event that the tests look at.
struct SeenEvent {
  // Kept whole because terminal() matches on queued.Type, which is separate from the type decoded
  // out of the payload.
  ipc::QueuedEvent queued;
  std::uint64_t type = 0;
  std::string jobID, state, code, partPath, sha256;
  std::uint64_t progress = 0, sizeBytes = 0, expiresAt = 0;
  std::vector<std::string> results;
};

// Reads the event's protobuf fields by number (1 type, 2 job, 3 state,
// 4 progress, 5 code, 6 part path, 7 SHA-256, 8 size, 9 expiry, 10 results) with the wire primitives.
SeenEvent decode(const ipc::QueuedEvent& queued) {
  // A field absent from the payload keeps its zero or empty default, so a test cannot tell it from
  // one sent with that value.
  SeenEvent e{.queued = queued};
  wire::FieldIterator fields(encoding::ByteView(queued.Payload));
  while (true) {
    // Two layers: the outer result fails on malformed bytes, the inner one is empty at the end of
    // the payload. Malformed input fails the test but still returns the fields read so far.
    auto field = fields.Next();
    if (!field) {
      ADD_FAILURE() << field.error().Message();
      break;
    }
    if (!*field) break;
    const wire::Field& f = **field;
    std::string text(encoding::AsText(f.bytes));
    switch (f.number) {
      case 1: e.type = f.value; break;
      case 2: e.jobID = text; break;
      case 3: e.state = text; break;
      case 4: e.progress = f.value; break;
      case 5: e.code = text; break;
      case 6: e.partPath = text; break;
      case 7: e.sha256 = text; break;
      case 8: e.sizeBytes = f.value; break;
      case 9: e.expiresAt = f.value; break;
      // Repeated field: each occurrence is appended in wire order, while for the other fields the
      // last occurrence wins.
      case 10: e.results.push_back(text); break;
      default: break;
    }
  }
  return e;
}

class RecordingPublisher final : public RoomEventPublisher {
 public:
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    {
      sync::MutexLock lock(mu);
      events.push_back(decode(event));
    }
    cv.NotifyAll();
  }
  // The terminal event of the job, waiting for it within the limit.
  std::optional<SeenEvent> terminal(const std::string& jobID) {
    sync::UniqueLock lock(mu);
    std::optional<SeenEvent> found;
    // Each wake-up rescans from the start, so an event published before the call is found at once.
    // The first match is copied under the lock; a timeout returns nullopt.
    cv.WaitFor(lock, kWaitLimit, [&] {
      for (const auto& e : events) {
        if (e.jobID == jobID && e.queued.Type == ipc::EventJobTerminal) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A snapshot in publishing order that does not wait; call terminal() first when the job's whole
  // sequence is needed.
  std::vector<SeenEvent> of(const std::string& jobID) {
    sync::MutexLock lock(mu);
    std::vector<SeenEvent> out;
    for (const auto& e : events) {
      if (e.jobID == jobID) out.push_back(e);
    }
    return out;
  }
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<SeenEvent> events;
};

class DiagnosticManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::OpenService(Context(), dir.File("data/service.db"), SystemClockInstance());
    ASSERT_TRUE(store) << store.error().Message();
    db = std::move(*store);
    manager = open();
    ASSERT_TRUE(manager);
  }
  void TearDown() override {
    // Must precede Drain: a summary parked with ignoreCancel does not react to its context and
    // would otherwise stay until the limit.
    network->release.Close();
    if (manager) {
      auto [ctx, cancel] = WithTimeout(Background(), kWaitLimit);
      EXPECT_FALSE(manager->Drain(ctx));
      cancel();
    }
    // The manager was built on the raw pointer db.get(), so it is released before the store
    // closes.
    manager.reset();
    EXPECT_FALSE(db->Close());
  }

  // A manager over the fixture's database, network and folders, publishing
  // to the fixture's publisher.
  std::shared_ptr<DiagnosticManager> open(DiagnosticManagerOptions options = {}) {
    // Replaces any publisher the caller put in options. It is a raw pointer, so the fixture's
    // publisher must outlive the manager.
    options.events = publisher.get();
    auto m = NewDiagnosticManager(db.get(), network, dir.File("temp/diagnostics"), dir.File("logs"), clock,
                                  std::move(options));
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      return nullptr;
    }
    return *m;
  }
  // The manager drained and made again with options.
  void reopen(DiagnosticManagerOptions options) {
    // Unlike TearDown, this leaves release alone, so a test holding a summary with ignoreCancel
    // must free it first. Database, network and recorded events carry over to the new manager.
    if (manager) {
      auto [ctx, cancel] = WithTimeout(Background(), kWaitLimit);
      EXPECT_FALSE(manager->Drain(ctx));
      cancel();
    }
    manager.reset();
    manager = open(std::move(options));
    ASSERT_TRUE(manager);
  }

  // The deadline is 60s ahead on the manual clock, so slow real time does not expire it, but
  // advancing the clock past that does. Repeated runs share one correlation ID.
  Result<ipcJob> run(std::string_view sid = kSID, std::string scope = "PEERS") {
    ipc::RunDiagnosticsRequest request{.Scope = std::move(scope),
                                       .DeadlineUnixMilliseconds = UnixMilli(clock.Now() + 60s)};
    return manager->Run(Context(), sid, correlation(7), request);
  }

  // T lists the column types of the single row and arg is the one bound value. A failed query
  // marks the test failed and returns a default row, so the caller continues.
  template <typename... T>
  sqlite::Row<T...> query(std::string_view sql, const std::string& arg) {
    auto r = db->DB.With([&](sqlite::Connection& c) { return c.QueryOne<T...>(sql, arg); });
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : sqlite::Row<T...>{};
  }

  void exec(std::string_view sql) {
    Error err = db->DB.With([&](sqlite::Connection& c) { return c.ExecScript(sql); });
    ASSERT_FALSE(err) << err.Message();
  }

  std::string hash(std::string_view sid) { return encoding::HexEncode(encoding::ByteView(sidDigest(sid))); }

  // Declared first and therefore destroyed last, after the store and manager that use files inside
  // it.
  test::TempDir dir;
  ManualClock clock;
  std::unique_ptr<storage::Store> db;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<DiagnosticManager> manager;
};

}  // namespace
}  // namespace qb::desktop::service
