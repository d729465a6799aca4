// The console capture of game processes: what each process writes to its
// console, and the tails of its log files, kept as a bounded, redacted,
// append-only record of JSON-lines segment files per instance, and served in
// pages.
//
//   auto store = QB_TRY(NewStore(root + "/instance-console", {.clock = &clock}));
//   std::shared_ptr<Run> run = QB_TRY(store->Begin(instance_id));
//   auto out = run->NewLineWriter("STDOUT");   // line_writer.h
//   ... the reader task writes the process's output into *out ...
//   run->Close();                               // writers closed, files flushed
//   Page page = QB_TRY(store->Read(ctx, instance_id, cursor, 65536));
//
// Producers never wait for the disk: entries go through a bounded queue that
// drops (and counts) what does not fit, and one consumer thread per run owns
// its segment files. Every text is sanitised and redacted before it is queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb::gamehost::console {

// Byte budget of one published text (and of one pending line of a writer).
inline constexpr std::size_t MaxLineBytes = 4096;
// The largest byte budget a reader may ask for.
inline constexpr std::size_t MaxPageBytes = 65536;

// Size at which a segment file is closed and the next one begun.
inline constexpr std::uint64_t segmentBytes = 8388608;
// Total size of an instance's segment files above which the oldest go.
inline constexpr std::uint64_t instanceBytes = 33554432;
// Age after which a segment file is removed.
inline constexpr Duration retention = std::chrono::hours(24);

// Sources of entries. The feeding adapter picks the first three; this package
// writes its own loss notices as "SYSTEM".
inline constexpr std::string_view SourceStdout = "STDOUT";
inline constexpr std::string_view SourceStderr = "STDERR";
inline constexpr std::string_view SourceGameFile = "GAME_FILE";
inline constexpr std::string_view SourceSystem = "SYSTEM";

// One console line.
struct Entry {
  Time At{};  // UTC
  std::string Source;
  std::string Text;  // sanitised, at most MaxLineBytes
  bool Gap = false;  // a system notice that output was lost or cut

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One read result, oldest entry first.
struct Page {
  std::string RunID;
  std::vector<Entry> Entries;
  std::string NextCursor;
  bool HasMore = false;
  bool Gap = false;
  Time ObservedAt{};
};

// The text with invalid UTF-8 replaced, control characters other than tab
// removed, secrets, endpoints and paths redacted, white space trimmed and cut
// to MaxLineBytes on a character boundary.
std::string sanitize(std::string_view text);

class LineWriter;
class Run;

namespace detail {
struct StoreCore;
}  // namespace detail

// What a store is built on: the clock of its times (required), and the random
// source and size limits tests swap in; tests may also hold the consumer
// before it takes an entry.
struct StoreOptions {
  const Clock* clock = nullptr;            // required; must outlive the store
  crypto::RandomSource* random = nullptr;  // the system random source when null
  std::uint64_t segment_bytes = segmentBytes;
  std::uint64_t instance_bytes = instanceBytes;
  std::function<void()> before_consume;  // called by the consumer before each take
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts a new run for the instance (a lower-case UUIDv7) with its
  // consumer thread; it becomes the instance's active run.
  Result<std::shared_ptr<Run>> Begin(std::string_view instance_id);

  // One page of the instance's latest run: forward from the cursor, or the
  // tail when the cursor is empty or names a run or segment that is gone.
  // limit is the byte budget, 1 to MaxPageBytes.
  Result<Page> Read(const Context& ctx, std::string_view instance_id, std::string_view cursor,
                    std::size_t limit) const;

 private:
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& root, StoreOptions options);
  explicit Store(std::shared_ptr<detail::StoreCore> core) : core_(std::move(core)) {}
  Result<Page> readTail(const Context& ctx, const fs::Dir& dir, const std::string& run_id,
                        const std::vector<std::pair<std::string, std::int64_t>>& segments,
                        Page page, std::size_t limit) const;

  std::shared_ptr<detail::StoreCore> core_;
  // The core's mutex guards it (the core is opaque here, so a GUARDED_BY
  // cannot name it).
  sync::Guarded<std::map<std::string, std::shared_ptr<Run>, std::less<>>> active_;
};

// Opens the store on an absolute root, created (0700) when missing; the root
// must be a directory and not a link. Refuses options without a clock.
Result<std::unique_ptr<Store>> NewStore(const std::string& root, StoreOptions options);

// One capture run of one game process. Thread-safe; Close (or destruction)
// closes its writers, writes what is queued and joins the consumer.
class Run : public std::enable_shared_from_this<Run> {
 public:
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string& ID() const { return id_; }

  // Queues the whole text as one entry (the adapter's own notices).
  void Queue(std::string_view source, std::string_view text);
  // Queues a "SYSTEM" gap notice, once per distinct message.
  void ReportGap(std::string_view message);
  // A writer that cuts one output stream into entries of this run; born
  // closed (discarding its input) once the run is closing.
  std::shared_ptr<LineWriter> NewLineWriter(std::string_view source);
  // Closes every writer, ends the queue and waits until everything queued is
  // on disk. Safe to call twice.
  void Close();

 private:
  friend class Store;
  friend class LineWriter;
  Run(std::shared_ptr<detail::StoreCore> core, std::string id, fs::Dir directory);

  void queueEntry(Entry entry);
  const Clock& clock() const;
  void unregister(const LineWriter* writer);
  void consume();
  void write(const Entry& entry);
  Error openSegment();
  void reportDrops();

  std::shared_ptr<detail::StoreCore> core_;
  const std::string id_;
  fs::Dir directory_;
  // Owned by the consumer thread.
  std::int64_t segment_ = 1;
  fs::File file_;
  std::uint64_t size_ = 0;

  chan::Channel<Entry> queue_;
  sync::Signal done_;
  sync::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool closing_ GUARDED_BY(mutex_) = false;
  std::map<const LineWriter*, std::weak_ptr<LineWriter>> streams_ GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> gaps_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> failed_{false};
  sync::Mutex join_mutex_;
  std::thread consumer_ GUARDED_BY(join_mutex_);
};

}  // namespace qb::gamehost::console
