/*
 * Captures console entries of game runs into segment files, one JSON object per line, and reads
 * them back in pages. Entries enter a bounded queue of their Run, whose consumer thread writes and
 * rotates the files. Store::Read works from the files, apart from the failed_ flag of the active
 * run, and goes forward from a cursor or back from the newest end. The store's mutex guards Begin
 * and pruning, and a run's mutex_ its queue and writers. Nothing may wait for a running consumer
 * while holding the store's mutex, because rotation takes it.
 */
#include "gamehost/running/console/store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "gamehost/running/console/line_writer.h"
#include "gamehost/running/console/patterns.h"

namespace qb::gamehost::console {

QB_JSON_FIELDS(Entry, field("at", &Entry::At), field("source", &Entry::Source),
               field("text", &Entry::Text), field("gap", &Entry::Gap, omitempty));

namespace detail {

// Shared by the store and its runs through a shared_ptr, so a run that a later Begin replaced, or
// that outlives the store, still has its limits and lock. The clock and the random source are
// plain pointers and must outlive them all.
struct StoreCore {
  std::string root;
  fs::Dir root_dir;
  const Clock* clock = nullptr;
  crypto::RandomSource* random = nullptr;
  std::uint64_t segment_bytes = segmentBytes;
  std::uint64_t instance_bytes = instanceBytes;
  std::function<void()> before_consume;
  // Guards the store's active runs, Begin and pruning.
  sync::Mutex mutex;

  Time Now() const { return clock->Now(); }
};

}  // namespace detail

namespace {

constexpr std::size_t kQueueCapacity = 256;
constexpr std::size_t kMaxPageEntries = 200;
constexpr std::size_t kMaxGapMessages = 16;
constexpr std::size_t kMaxCursorBytes = 100;
// A tail read looks back this much beyond its byte budget, so that the first
// complete line inside the window can be found.
constexpr std::uint64_t kTailSlack = 65537;
constexpr std::size_t kReadBuffer = 4096;
constexpr std::string_view kSegmentSuffix = ".jsonl";
// A dash, six digits and ".jsonl".
constexpr std::size_t kSegmentSuffixBytes = 13;

Error errRootNotAbsolute() { return Error::New("console root must be absolute"); }
Error errRootNotProtected() { return Error::New("console root is not a protected directory"); }
Error errInvalidInstance() { return Error::New("invalid console instance"); }
Error errInstanceUnsafe() { return Error::New("console instance directory is unsafe"); }
Error errInvalidQuery() { return Error::New("invalid console query"); }
Error errInvalidCursor() { return Error::New("invalid console cursor"); }
Error errStorageUnavailable() { return Error::New("console capture storage is unavailable"); }
Error errOversizedTailLine() {
  return Error::New("console tail contains an oversized incomplete line");
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string segmentName(std::string_view run_id, std::int64_t segment) {
  return fmt::format("{}-{:06d}.jsonl", run_id, segment);
}

// A base-10 integer as strconv.ParseInt reads one: an optional sign, digits,
// nothing else, within 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // from_chars takes no sign for an unsigned type, so "+-5" fails here, as do overflow and
  // trailing characters.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // -9223372036854775808 has the magnitude kMax + 1; the subtraction is unsigned, where wrapping
    // is defined, and the cast gives the minimum.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Result<fs::RelPath> leaf(std::string_view name) { return fs::RelPath::Parse(name); }

// Reads at a given offset without moving the file position. The count may be short, and 0 means
// the end of the file; a read interrupted by a signal is repeated.
Result<std::size_t> readAt(const fs::File& file, std::span<char> buf, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(file.fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      return Fail(Errorf("read %s: %s", file.name(), std::generic_category().message(errno)));
    }
  }
}


// Removes an instance's oldest segment files while they are too old or the
// instance holds too much; failures leave the file for the next time.
void prune(const detail::StoreCore& core, const fs::Dir& dir, std::string_view run_id,
           std::int64_t spare_segment) REQUIRES(core.mutex) {
  auto entries = dir.ReadDir();
  if (!entries) return;
  struct candidate {
    std::string name;
    std::uint64_t size = 0;
    Time age{};
  };
  std::vector<candidate> candidates;
  std::uint64_t total = 0;
  for (const fs::DirEntry& e : *entries) {
    if (e.type != fs::FileType::Regular || !endsWith(e.name, kSegmentSuffix)) continue;
    auto path = leaf(e.name);
    if (!path) continue;
    auto info = dir.Lstat(*path);
    if (!info || info->type != fs::FileType::Regular) continue;
    candidates.push_back({e.name, info->size, info->mtime});
    total += info->size;
  }
  // Zero-padded begin times and segment numbers make name order the order of age.
  std::sort(candidates.begin(), candidates.end(),
            [](const candidate& a, const candidate& b) { return a.name < b.name; });
  const std::string spared = segmentName(run_id, spare_segment);
  const Time now = core.Now();
  for (const candidate& c : candidates) {
    if (c.name == spared) continue;
    // With files of 30, 30 and 30 bytes and a budget of 70, the first goes (total 60) and the
    // others stay unless expired. A file that cannot be removed keeps its share of total, so a
    // newer one may go in its place.
    if (now - c.age > retention || total > core.instance_bytes) {
      if (!dir.Remove(fs::RelPath::MustParse(c.name))) total -= c.size;
    }
  }
}

Page emptyPage(const detail::StoreCore& core) {
  Page page;
  page.ObservedAt = core.Now();
  return page;
}

// An entry line as written: an Entry's JSON object. A line that is not one
// (a torn write, a foreign file) is skipped by the reader.
std::optional<Entry> decodeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto entry = json::Unmarshal<Entry>(line, json::DecodeOptions::Lenient());
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// Appends the line's entry, or flags the page when the line is none.
void takeLine(Page& page, std::string_view line) {
  if (auto entry = decodeLine(line)) {
    page.Entries.push_back(std::move(*entry));
  } else {
    page.Gap = true;
  }
}

// Reads a segment line by line from an offset with a small buffer.
class LineReader {
 public:
  LineReader(const fs::File& file, std::uint64_t offset) : file_(file), offset_(offset) {}

  enum class Status { kLine, kEnd, kTooLong };

  // The next line with its line feed, unless it ends before one (kEnd) or
  // grows past max bytes (kTooLong); neither consumes anything.
  Result<Status> Next(std::size_t max, std::string& line) {
    line.clear();
    // Bytes already searched for a line feed, so a long line is not searched again from its start
    // after each chunk.
    std::size_t scanned = 0;
    for (;;) {
      auto lf = buffer_.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf + 1 > max) return Status::kTooLong;
        line.assign(buffer_, 0, lf + 1);
        buffer_.erase(0, lf + 1);
        offset_ += lf + 1;
        return Status::kLine;
      }
      scanned = buffer_.size();
      if (buffer_.size() > max) return Status::kTooLong;
      char chunk[kReadBuffer];
      std::size_t n = QB_TRY(readAt(file_, chunk, offset_ + buffer_.size()));
      // A line without its line feed is not consumed, so offsets move over whole lines only and a
      // later read can return it complete.
      if (n == 0) return Status::kEnd;
      buffer_.append(chunk, n);
    }
  }

 private:
  const fs::File& file_;
  std::uint64_t offset_;  // file offset of buffer_[0]
  std::string buffer_;
};

struct Cursor {
  std::string run;
  std::int64_t segment = 0;
  std::int64_t offset = 0;
};

std::optional<Cursor> parseCursor(std::string_view text) {
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (text.find(':', second + 1) != std::string_view::npos) return std::nullopt;
  Cursor c;
  c.run = std::string(text.substr(0, first));
  if (!validRunID(c.run)) return std::nullopt;
  // Leading zeros are accepted: readTail writes "000002" as in the file name, Read writes plain
  // "2", and both parse to 2.
  auto segment = parseInt64(text.substr(first + 1, second - first - 1));
  auto offset = parseInt64(text.substr(second + 1));
  if (!segment || *segment < 1 || !offset || *offset < 0) return std::nullopt;
  c.segment = *segment;
  c.offset = *offset;
  return c;
}

struct TailData {
  std::string bytes;
  std::uint64_t start = 0;
};

Result<TailData> readTailSegment(const fs::Dir& dir, const std::string& name,
                                 std::uint64_t remaining) {
  fs::File file = QB_TRY(dir.OpenFile(QB_TRY(leaf(name))));
  auto info = file.Info();
  if (!info) return Fail(Join(info.error(), file.Close()));
  TailData tail;
  const std::uint64_t window = remaining + kTailSlack;
  // With 1000 bytes remaining the window is 66537, so a segment of 200000 bytes is read from
  // 133463, and one that fits the window from 0.
  tail.start = info->size > window ? info->size - window : 0;
  tail.bytes.resize(info->size - tail.start);
  std::size_t have = 0;
  while (have < tail.bytes.size()) {
    auto n = readAt(file, std::span<char>(tail.bytes).subspan(have), tail.start + have);
    if (!n) return Fail(Join(n.error(), file.Close()));
    if (*n == 0) break;  // shrank meanwhile
    have += *n;
  }
  tail.bytes.resize(have);
  QB_CHECK(file.Close());
  return tail;
}

}  // namespace

Result<std::unique_ptr<Store>> NewStore(const std::string& root, StoreOptions options) {
  if (options.clock == nullptr) return Fail(Error::New("console store clock is missing"));
  std::filesystem::path path(root);
  if (!path.is_absolute()) return Fail(errRootNotAbsolute());
  QB_CHECK(fs::MkdirAll(path.string()));
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() != std::filesystem::file_type::directory) {
    return Fail(errRootNotProtected());
  }
  auto core = std::make_shared<detail::StoreCore>();
  core->root = root;
  core->root_dir = QB_TRY(fs::Dir::Open(root));
  core->clock = options.clock;
  core->random = options.random ? options.random : &crypto::SystemRandom();
  core->segment_bytes = options.segment_bytes;
  core->instance_bytes = options.instance_bytes;
  core->before_consume = std::move(options.before_consume);
  return std::unique_ptr<Store>(new Store(std::move(core)));
}

Store::~Store() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    sync::MutexLock lock(core_->mutex);
    auto& active = active_.Of(core_->mutex);
    // The copies keep the runs alive past clear(), so no run is destroyed, and thereby closed,
    // while the lock is held.
    for (auto& [id, run] : active) runs.push_back(run);
    active.clear();
  }
  // Outside the store's lock: a closing run may still rotate and prune.
  for (auto& run : runs) run->Close();
}

Result<std::shared_ptr<Run>> Store::Begin(std::string_view instance_id) {
  // The run this one replaces is let go only after the store's lock: if it
  // is the last reference, closing it waits for a consumer that may need
  // the lock to prune.
  std::shared_ptr<Run> replaced;
  // Locals are destroyed in reverse order, so replaced, declared above, is released after this
  // lock.
  sync::MutexLock lock(core_->mutex);
  if (!validInstanceID(instance_id)) return Fail(errInvalidInstance());
  const fs::RelPath rel = QB_TRY(leaf(instance_id));
  auto dir = core_->root_dir.MkdirAll(rel, 0700);
  if (!dir) {
    if (Is(dir.error(), fs::ErrIsLink) || Is(dir.error(), fs::ErrNotDir)) {
      return Fail(errInstanceUnsafe());
    }
    return Fail(dir.error());
  }
  auto info = core_->root_dir.Lstat(rel);
  if (!info || info->type != fs::FileType::Directory) return Fail(errInstanceUnsafe());

  std::uint8_t random[8];
  QB_CHECK(core_->random->Fill(random));
  const auto nanos = core_->Now().time_since_epoch().count();
  // Twenty digits with leading zeros make IDs sort by begin time, by which Read finds the newest
  // run and prune the oldest files. 1700000000000000000 becomes 01700000000000000000, followed by
  // a dash and 16 hex digits.
  std::string id = fmt::format("{:020d}-{}", nanos, encoding::HexEncode(encoding::ByteView(random)));

  std::shared_ptr<Run> run(new Run(core_, std::move(id), std::move(*dir)));
  if (Error err = run->openSegment(); err) {
    // Returning destroys the run, and its Close waits for done_; left open, that wait would never
    // end, with the store's lock held.
    run->done_.Close();  // no consumer will run
    return Fail(err);
  }
  prune(*core_, run->directory_, run->id_, 1);
  std::shared_ptr<Run>& slot = active_.Of(core_->mutex)[std::string(instance_id)];
  // The earlier run is only dropped from the map; a caller that still holds it can go on queueing
  // to that run's own files.
  replaced = std::exchange(slot, run);
  sync::MutexLock join(run->join_mutex_);
  // The thread gets a plain pointer, as a shared_ptr would keep the run alive while its queue is
  // open. ~Run closes and joins, so the thread ends before the run does.
  run->consumer_ = std::thread([r = run.get()] { r->consume(); });
  return run;
}

Result<Page> Store::Read(const Context& ctx, std::string_view instance_id,
                         std::string_view cursor_text, std::size_t limit) const {
  if (!validInstanceID(instance_id) || limit < 1 || limit > MaxPageBytes ||
      cursor_text.size() > kMaxCursorBytes) {
    return Fail(errInvalidQuery());
  }
  {
    sync::MutexLock lock(core_->mutex);
    const auto& active = active_.Read(core_->mutex);
    auto it = active.find(instance_id);
    // Entries of a failed run are missing from its files, so the read reports the failure instead
    // of a partial page.
    if (it != active.end() && it->second->failed_.load(std::memory_order_acquire)) {
      return Fail(errStorageUnavailable());
    }
  }
  auto dir = core_->root_dir.OpenDir(QB_TRY(leaf(instance_id)));
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return emptyPage(*core_);
    return Fail(dir.error());
  }
  auto entries = dir->ReadDir();
  if (!entries) {
    if (Is(entries.error(), fs::ErrNotFound)) return emptyPage(*core_);
    return Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *entries) {
    if (e.type != fs::FileType::Regular || !endsWith(e.name, kSegmentSuffix) ||
        e.name.size() <= 12) {
      continue;
    }
    if (e.name.size() < kSegmentSuffixBytes) continue;
    if (!validRunID(std::string_view(e.name).substr(0, e.name.size() - kSegmentSuffixBytes))) {
      continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return emptyPage(*core_);

  // The last name in sorted order belongs to the newest run, and the page covers that run alone.
  const std::string run_id = names.back().substr(0, names.back().size() - kSegmentSuffixBytes);
  const std::string prefix = run_id + "-";
  std::vector<std::pair<std::string, std::int64_t>> segments;
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSegmentSuffix.size());
    segments.emplace_back(name, parseInt64(digits).value_or(0));
  }
  const std::int64_t first = segments.front().second;

  Page page;
  page.RunID = run_id;
  if (cursor_text.empty()) {
    // Segment numbers begin at 1, so a higher first number means the earliest segments are gone.
    page.Gap = first > 1;
    return readTail(ctx, *dir, run_id, segments, std::move(page), limit);
  }
  std::optional<Cursor> cursor = parseCursor(cursor_text);
  if (!cursor) return Fail(errInvalidCursor());
  // A well-formed cursor of another run, or of a segment no longer there, is no error: the reader
  // gets the newest entries and the gap flag instead.
  if (cursor->run != run_id || cursor->segment < first) {
    page.Gap = true;
    return readTail(ctx, *dir, run_id, segments, std::move(page), limit);
  }

  // Forward from the cursor.
  std::size_t remaining = limit;
  std::int64_t cursor_segment = cursor->segment;
  std::int64_t offset = cursor->offset;
  std::string line;
  for (const auto& [name, number] : segments) {
    if (number < cursor_segment) continue;
    if (ctx.Err()) return Fail(Cause(ctx));
    fs::File file = QB_TRY(dir->OpenFile(QB_TRY(leaf(name))));
    // The cursor's offset belongs to its own segment; the ones after it are read from their start.
    if (number > cursor_segment) offset = 0;
    LineReader reader(file, static_cast<std::uint64_t>(offset));
    while (remaining > 0 && page.Entries.size() < kMaxPageEntries) {
      // Take lines of 40 and 60 bytes and a limit of 90: the first leaves 50, the second is too
      // long for that, and the page ends with HasMore and offset 40, where the next page begins.
      auto status = reader.Next(remaining, line);
      if (!status) return Fail(Join(status.error(), file.Close()));
      if (*status == LineReader::Status::kEnd) break;
      if (*status == LineReader::Status::kTooLong) {
        page.HasMore = true;
        break;
      }
      takeLine(page, line);
      remaining -= line.size();
      offset += static_cast<std::int64_t>(line.size());
    }
    // The size is taken after reading, so lines appended meanwhile count as more. The loop moves
    // to the next segment only when this one was read to its end.
    auto info = file.Info();
    Error closed = file.Close();
    if (!info) return Fail(Join(info.error(), closed));
    cursor_segment = std::max(cursor_segment, number);
    if (page.HasMore || page.Entries.size() >= kMaxPageEntries || remaining < 1 ||
        static_cast<std::uint64_t>(offset) < info->size) {
      page.HasMore = true;
      break;
    }
  }
  page.NextCursor = fmt::format("{}:{}:{}", run_id, cursor_segment, offset);
  page.ObservedAt = core_->Now();
  return page;
}

// Collects entries from the newest line backwards, segment by segment, until the byte limit or the
// entry limit is met, and puts them in order at the end.
Result<Page> Store::readTail(const Context& ctx, const fs::Dir& dir, const std::string& run_id,
                             const std::vector<std::pair<std::string, std::int64_t>>& segments,
                             Page page, std::size_t limit) const {
  std::size_t remaining = limit;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (remaining == 0 || page.Entries.size() >= kMaxPageEntries) break;
    if (ctx.Err()) return Fail(Cause(ctx));
    const std::string& name = it->first;
    TailData tail = QB_TRY(readTailSegment(dir, name, remaining));
    const std::string_view data = tail.bytes;
    const auto last_lf = data.rfind('\n');
    if (last_lf == std::string_view::npos && tail.start > 0) return Fail(errOversizedTailLine());
    // Just past the last line feed; an entry whose line feed has not arrived is left for a forward
    // read.
    const std::uint64_t end = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    // The next read goes on after the newest complete line, whether or not that line fits this
    // page.
    if (it == segments.rbegin()) {
      std::string_view number = std::string_view(name).substr(
          run_id.size() + 1, name.size() - run_id.size() - 1 - kSegmentSuffix.size());
      page.NextCursor = fmt::format("{}:{}:{}", run_id, number, tail.start + end);
    }
    std::uint64_t begin = 0;
    // The window may start inside a line, so its first, perhaps partial, line is skipped.
    if (tail.start > 0) begin = data.find('\n') + 1;
    std::string_view region = begin < end ? data.substr(begin, end - begin) : std::string_view();
    while (!region.empty() && page.Entries.size() < kMaxPageEntries) {
      if (ctx.Err()) return Fail(Cause(ctx));
      // The last line of the region, with its line feed.
      auto prev = region.substr(0, region.size() - 1).rfind('\n');
      // In "a\nbc\n" the search without the final line feed finds index 1, so the last line starts
      // at 2.
      const std::size_t line_start = prev == std::string_view::npos ? 0 : prev + 1;
      std::string_view line = region.substr(line_start);
      if (line.size() > remaining) {
        // Zero ends the outer loop too; an older, shorter line must not slip in past the one left
        // out.
        remaining = 0;
        break;
      }
      takeLine(page, line);
      remaining -= line.size();
      region = region.substr(0, line_start);
    }
    // This segment has older lines before the window, so going on to an earlier segment would
    // leave a hole.
    if (tail.start > 0) break;
  }
  std::reverse(page.Entries.begin(), page.Entries.end());
  page.ObservedAt = core_->Now();
  return page;
}

Run::Run(std::shared_ptr<detail::StoreCore> core, std::string id, fs::Dir directory)
    : core_(std::move(core)), id_(std::move(id)), directory_(std::move(directory)),
      queue_(kQueueCapacity) {}

Run::~Run() { Close(); }

const Clock& Run::clock() const { return *core_->clock; }

void Run::queueEntry(Entry entry) {
  if (entry.Text.empty()) return;
  sync::MutexLock lock(mutex_);
  if (closed_) return;
  // Does not wait for the disk: when the queue is full, the entry is dropped and counted. Sending
  // under mutex_ after the closed_ test keeps entries out of a closed queue.
  if (queue_.TrySend(std::move(entry)) != chan::ChanStatus::kOk) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Run::Queue(std::string_view source, std::string_view text) {
  queueEntry(Entry{core_->Now(), std::string(source), sanitize(text), false});
}

void Run::ReportGap(std::string_view message) {
  {
    sync::MutexLock lock(mutex_);
    const bool seen = gaps_.contains(message);
    // Once 16 messages are remembered, a new one is not stored and is therefore reported every
    // time it comes.
    if (gaps_.size() < kMaxGapMessages) gaps_.emplace(message);
    if (seen) return;
  }
  queueEntry(Entry{core_->Now(), std::string(SourceSystem), sanitize(message), true});
}

std::shared_ptr<LineWriter> Run::NewLineWriter(std::string_view source) {
  sync::MutexLock lock(mutex_);
  const bool closed = closed_ || closing_;
  std::shared_ptr<LineWriter> writer(new LineWriter(shared_from_this(), std::string(source), closed));
  // Held weakly, since the writer holds the run: with a strong pointer here the two would keep
  // each other alive until one is closed.
  if (!closed) streams_[writer.get()] = writer;
  return writer;
}

void Run::unregister(const LineWriter* writer) {
  sync::MutexLock lock(mutex_);
  streams_.erase(writer);
}

void Run::Close() {
  // Closing a writer queues its last line and unregisters it, and both take mutex_, so the writers
  // are gathered under the lock and closed after it.
  std::vector<std::shared_ptr<LineWriter>> writers;
  {
    sync::MutexLock lock(mutex_);
    closing_ = true;
    for (auto& [ptr, weak] : streams_) {
      if (auto w = weak.lock()) writers.push_back(std::move(w));
    }
  }
  // Their last lines still get in: only closed_ refuses entries.
  for (auto& w : writers) w->Close();
  writers.clear();
  {
    sync::MutexLock lock(mutex_);
    if (!closed_) {
      closed_ = true;
      queue_.Close();
    }
  }
  // Each caller waits for the consumer to finish, even if another one closed the queue; the first
  // to get join_mutex_ joins the thread.
  done_.Wait();
  sync::MutexLock join(join_mutex_);
  if (consumer_.joinable()) consumer_.join();
}

void Run::consume() {
  for (;;) {
    if (core_->before_consume) core_->before_consume();
    std::optional<Entry> entry = queue_.Recv();
    if (!entry) break;
    // Drops are written ahead of the entry in hand, which may have been queued before them, so the
    // notice marks their place only roughly.
    reportDrops();
    write(*entry);
  }
  reportDrops();
  if (file_.valid() && file_.Close()) failed_.store(true, std::memory_order_release);
  done_.Close();
}

void Run::reportDrops() {
  // Read and reset in one step, so a drop counted meanwhile goes into the next notice and none is
  // lost.
  const std::uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
  if (dropped == 0) return;
  // Written directly, as a full queue would drop the notice too.
  write(Entry{core_->Now(), std::string(SourceSystem), fmt::format("输出过快，已省略 {} 行", dropped),
              true});
}

void Run::write(const Entry& entry) {
  // After one failure the run stores nothing more, but the consumer goes on emptying the queue so
  // that Close can finish.
  if (failed_.load(std::memory_order_acquire)) return;
  auto fail = [this] { failed_.store(true, std::memory_order_release); };
  auto encoded = json::Marshal(entry);
  if (!encoded) return fail();
  std::string line = std::move(*encoded);
  line.push_back('\n');
  // A fresh segment takes any line, so rotation cannot spin.
  if (size_ > 0 && size_ + line.size() > core_->segment_bytes) {
    // With a limit of 1000 and 950 bytes written, a line of 100 goes to a new segment, while one
    // of 50 still fits.
    if (file_.Close()) return fail();
    ++segment_;
    if (openSegment()) return fail();
    // Taken for pruning alone, so writing to the file does not hold up Begin or Read.
    sync::MutexLock lock(core_->mutex);
    prune(*core_, directory_, id_, segment_);
  }
  if (file_.Write(line)) return fail();
  size_ += line.size();
}

Error Run::openSegment() {
  fs::File file = QB_TRY(directory_.CreateFile(QB_TRY(leaf(segmentName(id_, segment_))), 0600));
  file_ = std::move(file);
  size_ = 0;
  return {};
}

}  // namespace qb::gamehost::console
