/*
 * Exercises the console store against real files in a temporary directory: text goes in through
 * Begin and Queue, the run's consumer thread writes it to segment files, and Read brings it back
 * as pages. A run is closed, by Close or by being replaced, before what it wrote is checked,
 * because Queue can return before its entry is on disk. Some tests create, age or damage files in
 * the instance folder directly, to reach states an ordinary run would not leave. Others shrink the
 * size limits or hold the consumer through StoreOptions, so that rotation, pruning and drops need
 * only a few hundred entries.
 */
#include "base/sync/mutex.h"
#include "gamehost/running/console/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/time/format.h"
#include "support/temp_dir.h"

namespace qb::gamehost::console {
namespace {

namespace stdfs = std::filesystem;

// Begin and Read check the form: the third group must start with 7 (the version) and the fourth
// with 8, 9, a or b (the variant), all in lower case.
constexpr std::string_view kInstance = "018f6b7e-1c2d-7abc-8def-0123456789ab";

Time realNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// Reads in binary so that the string's length equals the file size, which is what cursor offsets
// count. A file that cannot be opened gives an empty string.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file when it is missing, but not its folder. The stream closes on return, so the
// bytes are visible to the next Read.
void append(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// Directory iteration has no fixed order, hence the sort. Segment numbers are zero-padded to six
// digits, so within one run the name order is the segment order and front() is the oldest.
// Everything in the folder is listed, not just segments.
std::vector<std::string> segmentFiles(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Unwraps a result inside an expression, where an ASSERT could not stand. The exception ends the
// test body, and GoogleTest reports it as a failure with the error's message.
template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

std::vector<std::string> texts(const Page& page) {
  std::vector<std::string> out;
  for (const Entry& e : page.Entries) out.push_back(e.Text);
  return out;
}

class ConsoleStoreTest : public ::testing::Test {
 protected:
  // The manual clock starts at the real time only so that the files' real
  // modification times count as fresh; nothing here depends on it passing.
  ManualClock clock{realNow()};
  // The fixture's members outlive the locals of a test body, so the clock and the directory are
  // still there when a test's store and runs are destroyed.
  test::TempDir tmp;
  stdfs::path root = tmp.path() / "host" / "instance-console";
  stdfs::path instanceDir = root / std::string(kInstance);

  // Overwrites the clock of the given options, so tests set only limits and hooks. A failure is
  // recorded with EXPECT, since ASSERT needs a function returning void, and null is returned.
  std::unique_ptr<Store> open(StoreOptions options = {}) {
    options.clock = &clock;
    auto store = NewStore(root.string(), std::move(options));
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // A failed read records a failure and yields an empty page, so a test that expects no entries
  // cannot pass by mistake. Tests that expect an error call Store::Read directly.
  Page read(const Store& store, std::string_view cursor = "", std::size_t limit = MaxPageBytes) {
    auto page = store.Read(Background(), kInstance, cursor, limit);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? *page : Page{};
  }
};

TEST_F(ConsoleStoreTest, OpeningRefusesAMissingClockAndRelativeAndLinkedRoots) {
  auto unclocked = NewStore(root.string(), {});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "console store clock is missing");
  // The refusal must come before the root is created, so a bad configuration leaves nothing on
  // disk.
  EXPECT_FALSE(stdfs::exists(root));

  auto relative = NewStore("relative/instance-console", {.clock = &clock});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "console root must be absolute");

  stdfs::create_directories(tmp.path() / "real");
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The link leads to a real directory, so it is the link itself that is refused and not a missing
  // target.
  auto linked = NewStore((tmp.path() / "link").string(), {.clock = &clock});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "console root is not a protected directory");

  auto store = open();
  ASSERT_TRUE(store);
  // Neither "host" nor "instance-console" existed before, so opening has to create the parent as
  // well.
  EXPECT_TRUE(stdfs::is_directory(root));
}

TEST_F(ConsoleStoreTest, BeginRefusesInstancesThatAreNotLowerCaseVersion7) {
  auto store = open();
  // In turn: upper case, version 4 in place of 7, a variant digit c outside 8 to b, a path that
  // would leave the root, and an empty id.
  for (std::string_view id : {"018F6B7E-1C2D-7ABC-8DEF-0123456789AB",
                              "018f6b7e-1c2d-4abc-8def-0123456789ab",
                              "018f6b7e-1c2d-7abc-cdef-0123456789ab", "../etc", ""}) {
    auto run = store->Begin(id);
    ASSERT_FALSE(run) << id;
    EXPECT_EQ(run.error().Message(), "invalid console instance");
  }
  // A link where the instance folder belongs is not followed.
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", instanceDir);
  auto run = store->Begin(kInstance);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "console instance directory is unsafe");
}

TEST_F(ConsoleStoreTest, EntriesAreWrittenAsJSONLinesAndReadBack) {
  auto store = open();
  auto run = must(store->Begin(kInstance));
  // The trailing U+2028 is gone from both the file and the entry read back, while the inner spaces
  // stay.
  run->Queue("STDOUT", "a <b> & c\u2028");
  run->Queue("STDERR", "second");
  run->ReportGap("lost");
  run->ReportGap("lost");  // once per run
  run->Queue("STDOUT", "");  // empty texts leave no trace
  run->Close();

  EXPECT_EQ(stdfs::status(instanceDir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  const std::string name = run->ID() + "-000001.jsonl";
  EXPECT_EQ(segmentFiles(instanceDir), std::vector<std::string>{name});
  EXPECT_EQ(stdfs::status(instanceDir / name).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  const std::string at = FormatRFC3339Nano(clock.Now());
  EXPECT_EQ(slurp(instanceDir / name),
            R"({"at":")" + at + R"(","source":"STDOUT","text":"a \u003cb\u003e \u0026 c"})" "\n"
            R"({"at":")" + at + R"(","source":"STDERR","text":"second"})" "\n"
            R"({"at":")" + at + R"(","source":"SYSTEM","text":"lost","gap":true})" "\n");

  Page page = read(*store);
  EXPECT_EQ(page.RunID, run->ID());
  ASSERT_EQ(page.Entries.size(), 3u);
  EXPECT_EQ(page.Entries[0], (Entry{clock.Now(), "STDOUT", "a <b> & c", false}));
  EXPECT_EQ(page.Entries[2], (Entry{clock.Now(), "SYSTEM", "lost", true}));
  EXPECT_FALSE(page.Gap);
  EXPECT_FALSE(page.HasMore);
  EXPECT_EQ(page.NextCursor, run->ID() + ":000001:" + std::to_string(stdfs::file_size(instanceDir / name)));
  EXPECT_EQ(page.ObservedAt, clock.Now());

  // The cursor continues where the page ended: nothing new yet.
  Page next = read(*store, page.NextCursor);
  EXPECT_TRUE(next.Entries.empty());
  EXPECT_FALSE(next.HasMore);
  // The same position is spelled in two ways: the tail read pads the segment number ("000001") and
  // the forward read does not ("1"). Read accepts both, so cursors must not be compared as text.
  EXPECT_EQ(next.NextCursor, run->ID() + ":1:" + std::to_string(stdfs::file_size(instanceDir / name)));
}

TEST_F(ConsoleStoreTest, ReadsServeTheLatestRunOnly) {
  auto store = open();
  EXPECT_TRUE(read(*store).Entries.empty());  // nothing captured yet: an empty page

  auto first = must(store->Begin(kInstance));
  first->Queue("STDOUT", "old");
  first->Close();
  // Gives the two runs different start times, so there is no doubt which one is the latest.
  clock.Advance(std::chrono::seconds(1));
  auto second = must(store->Begin(kInstance));
  second->Queue("STDOUT", "new");
  second->Close();

  EXPECT_EQ(segmentFiles(instanceDir).size(), 2u);
  Page page = read(*store);
  EXPECT_EQ(page.RunID, second->ID());
  EXPECT_EQ(texts(page), std::vector<std::string>{"new"});
  EXPECT_FALSE(page.Gap);

  // A cursor of the earlier run gets the tail of the latest with a gap.
  Page stale = read(*store, first->ID() + ":1:0");
  EXPECT_EQ(texts(stale), std::vector<std::string>{"new"});
  EXPECT_TRUE(stale.Gap);

  // After a run is closed its entries are dropped.
  second->Queue("STDOUT", "late");
  EXPECT_EQ(texts(read(*store)), std::vector<std::string>{"new"});
}

TEST_F(ConsoleStoreTest, AFullQueueDropsAndReportsTheCount) {
  // The hook captures these locals by reference and runs on the consumer thread. They are declared
  // before the store and the run so that they are destroyed after both, when the consumer has been
  // joined.
  sync::Mutex mu;
  sync::CondVar cv;
  bool released = false;
  bool first = true;
  StoreOptions options;
  // Hold the consumer before its first take, so the queue fills up.
  options.before_consume = [&] {
    sync::UniqueLock lock(mu);
    if (!first) return;
    first = false;
    // The time limit keeps the consumer, and the Close that joins it, from hanging for good if the
    // release never comes.
    cv.WaitFor(lock, std::chrono::seconds(30), [&] { return released; });
  };
  auto store = open(std::move(options));
  auto run = must(store->Begin(kInstance));
  for (int i = 0; i < 300; ++i) run->Queue("STDOUT", "line " + std::to_string(i));
  {
    sync::MutexLock lock(mu);
    released = true;
  }
  cv.NotifyAll();
  run->Close();

  auto page = read(*store, run->ID() + ":1:0");
  std::vector<Entry> all = page.Entries;
  // Follows NextCursor until HasMore is false, so the count does not rely on everything fitting
  // into one page.
  while (page.HasMore) {
    page = read(*store, page.NextCursor);
    all.insert(all.end(), page.Entries.begin(), page.Entries.end());
  }
  // The held queue takes 256 of the 300 entries and drops the other 300 - 256 = 44. With the one
  // notice that makes 257, and the notice comes first because the drops are reported before the
  // first queued entry is written.
  ASSERT_EQ(all.size(), 257u);
  EXPECT_EQ(all[0], (Entry{clock.Now(), "SYSTEM", "输出过快，已省略 44 行", true}));
  EXPECT_EQ(all[1].Text, "line 0");
  EXPECT_EQ(all[256].Text, "line 255");
}

TEST_F(ConsoleStoreTest, SegmentsRotateAndCursorsFollowThem) {
  StoreOptions options;
  // A line here is 52 bytes plus its timestamp. With a 30-byte timestamp that is 82, so four lines
  // (328) fit into 400 and a fifth (410) would not: eight entries fill two segments.
  options.segment_bytes = 400;
  auto store = open(std::move(options));
  auto run = must(store->Begin(kInstance));
  for (int i = 0; i < 8; ++i) run->Queue("STDOUT", "entry number " + std::to_string(i));
  run->Close();

  const std::string seg1 = run->ID() + "-000001.jsonl";
  const std::string seg2 = run->ID() + "-000002.jsonl";
  ASSERT_EQ(segmentFiles(instanceDir), (std::vector<std::string>{seg1, seg2}));
  EXPECT_LE(stdfs::file_size(instanceDir / seg1), 400u);

  // A cursor at the end of segment 1 continues in segment 2 from offset 0.
  const auto end1 = stdfs::file_size(instanceDir / seg1);
  Page page = read(*store, run->ID() + ":1:" + std::to_string(end1));
  ASSERT_FALSE(page.Entries.empty());
  const std::string first = slurp(instanceDir / seg1);
  // Counts the line feeds of segment 1 instead of assuming four, since the timestamp's length
  // decides how many lines fit.
  EXPECT_EQ(page.Entries.size(), 8u - std::count(first.begin(), first.end(), '\n'));
  EXPECT_EQ(page.NextCursor, run->ID() + ":2:" + std::to_string(stdfs::file_size(instanceDir / seg2)));

  // From the start, one read walks both segments.
  Page all = read(*store, run->ID() + ":1:0");
  ASSERT_EQ(all.Entries.size(), 8u);
  EXPECT_EQ(all.Entries[7].Text, "entry number 7");
  EXPECT_FALSE(all.HasMore);
  // And the tail walks back over both.
  EXPECT_EQ(read(*store).Entries.size(), 8u);
}

TEST_F(ConsoleStoreTest, ABeginThatDropsTheLastReferenceToTheOldRunKeepsItsEntries) {
  sync::Mutex mu;
  sync::CondVar cv;
  bool released = false;
  StoreOptions options;
  options.segment_bytes = 200;
  // Far above what the test writes, so pruning cannot remove segments and spoil the line count.
  options.instance_bytes = 1 << 30;
  options.before_consume = [&] {
    sync::UniqueLock lock(mu);
    cv.WaitFor(lock, std::chrono::seconds(30), [&] { return released; });
  };
  auto store = open(std::move(options));
  std::string first_id;
  {
    auto first = must(store->Begin(kInstance));
    first_id = first->ID();
    // 200 entries stay below the 256 the queue holds, so none are dropped while the consumer is
    // blocked.
    for (int i = 0; i < 200; ++i) first->Queue("STDOUT", "entry number " + std::to_string(i));
  }
  {
    sync::MutexLock lock(mu);
    released = true;
  }
  cv.NotifyAll();
  // The store held the old run's last reference; replacing it closes the run
  // while its consumer still rotates segments, which needs the store's lock.
  clock.Advance(std::chrono::seconds(1));
  // Destroying the old run joins its consumer. If Begin did that while holding the store's lock,
  // the consumer would wait for the lock and Begin for the consumer, and this call would never
  // return.
  auto second = must(store->Begin(kInstance));
  second->Close();
  std::size_t lines = 0;
  for (const auto& name : segmentFiles(instanceDir)) {
    if (!name.starts_with(first_id)) continue;
    const std::string text = slurp(instanceDir / name);
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, 200u);
}

TEST_F(ConsoleStoreTest, PruningRemovesOldAndExcessSegments) {
  StoreOptions options;
  options.segment_bytes = 400;
  // Two segments of four 82-byte lines hold 656 bytes, more than 500, so twelve entries cannot all
  // be kept.
  options.instance_bytes = 500;
  auto store = open(std::move(options));

  // A leftover of an earlier run, older than a day, goes when a run begins.
  stdfs::create_directories(instanceDir);
  const stdfs::path old = instanceDir / "00000000000000000001-0000000000000000-000001.jsonl";
  append(old, "{}\n");
  // One hour past the 24-hour retention. The age comes from the file's modification time, so it
  // has to be set back explicitly.
  stdfs::last_write_time(old, stdfs::file_time_type::clock::now() - std::chrono::hours(25));

  auto run = must(store->Begin(kInstance));
  EXPECT_FALSE(stdfs::exists(old));
  for (int i = 0; i < 12; ++i) run->Queue("STDOUT", "entry number " + std::to_string(i));
  run->Close();

  // Segment 1 went once the instance held more than its budget.
  auto names = segmentFiles(instanceDir);
  ASSERT_FALSE(names.empty());
  EXPECT_NE(names.front(), run->ID() + "-000001.jsonl");

  // The cursor names a segment that is gone, so Read falls back to the tail and flags the gap
  // instead of failing.
  Page page = read(*store, run->ID() + ":1:0");
  EXPECT_TRUE(page.Gap);
  EXPECT_FALSE(page.Entries.empty());
  EXPECT_EQ(page.Entries.back().Text, "entry number 11");
  // Without a cursor the gap is reported too, since segment 1 is gone.
  EXPECT_TRUE(read(*store).Gap);
}

TEST_F(ConsoleStoreTest, ReadRefusesBadQueriesAndCursors) {
  auto store = open();
  auto run = must(store->Begin(kInstance));
  run->Close();
  struct Case {
    std::string instance;
    std::string cursor;
    std::size_t limit;
    std::string message;
  };
  const std::string id = run->ID();
  // Each case breaks one thing. Limits 0 and 65537 lie just outside 1 to MaxPageBytes, and the
  // 101-character cursor gets the query message, unlike the short malformed ones. A cursor is run
  // id, segment and offset: segments start at 1, offsets are not negative, and there are exactly
  // three fields.
  const std::vector<Case> cases = {
      {std::string(kInstance), "", 0, "invalid console query"},
      {std::string(kInstance), "", 65537, "invalid console query"},
      {"018F6B7E-1C2D-7ABC-8DEF-0123456789AB", "", 10, "invalid console query"},
      {std::string(kInstance), std::string(101, 'a'), 10, "invalid console query"},
      {std::string(kInstance), "x:1:0", 10, "invalid console cursor"},
      {std::string(kInstance), id + ":0:0", 10, "invalid console cursor"},
      {std::string(kInstance), id + ":1:-1", 10, "invalid console cursor"},
      {std::string(kInstance), id + ":1", 10, "invalid console cursor"},
      {std::string(kInstance), id + ":1:0:0", 10, "invalid console cursor"},
      {std::string(kInstance), id + ":a:0", 10, "invalid console cursor"},
  };
  for (const Case& c : cases) {
    auto page = store->Read(Background(), c.instance, c.cursor, c.limit);
    ASSERT_FALSE(page) << c.cursor;
    EXPECT_EQ(page.error().Message(), c.message) << c.cursor;
  }
  EXPECT_TRUE(store->Read(Background(), kInstance, "", 1));
  EXPECT_TRUE(store->Read(Background(), kInstance, "", 65536));
}

TEST_F(ConsoleStoreTest, ForwardReadsStopAtTheBudgetAndAtUnfinishedLines) {
  auto store = open();
  auto run = must(store->Begin(kInstance));
  run->Queue("STDOUT", "short");
  run->Queue("STDOUT", std::string(300, 'x'));
  run->Close();
  const stdfs::path seg = instanceDir / (run->ID() + "-000001.jsonl");
  const std::string start = run->ID() + ":1:0";

  // With a 30-byte timestamp the two lines take 73 and 368 bytes, so a budget of 200 holds the
  // first alone. The page ends between lines and HasMore announces the second.
  Page small = read(*store, start, 200);
  EXPECT_EQ(texts(small), std::vector<std::string>{"short"});
  EXPECT_TRUE(small.HasMore);
  Page rest = read(*store, small.NextCursor, 1000);
  EXPECT_EQ(texts(rest), std::vector<std::string>{std::string(300, 'x')});
  EXPECT_FALSE(rest.HasMore);

  // A line without its line feed yet is left for later.
  const std::string line = R"({"at":"2024-01-01T00:00:00Z","source":"STDOUT","text":"tail"})";
  // The run is closed, so no consumer writes to this file at the same time.
  append(seg, line.substr(0, 20));
  Page partial = read(*store, rest.NextCursor);
  EXPECT_TRUE(partial.Entries.empty());
  EXPECT_TRUE(partial.HasMore);
  // The cursor must stay before the unfinished line. Had it moved past the 20 bytes, the next read
  // would start in mid-line and lose the entry.
  EXPECT_EQ(partial.NextCursor, rest.NextCursor);
  append(seg, line.substr(20) + "\n");
  EXPECT_EQ(texts(read(*store, rest.NextCursor)), std::vector<std::string>{"tail"});

  // A line that is not an entry is skipped and flagged.
  append(seg, "not json\n");
  Page flagged = read(*store, start);
  EXPECT_TRUE(flagged.Gap);
  EXPECT_EQ(flagged.Entries.size(), 3u);
  Page tail = read(*store);
  EXPECT_TRUE(tail.Gap);
  EXPECT_EQ(tail.Entries.size(), 3u);
}

TEST_F(ConsoleStoreTest, TailReadRefusesAWindowWithoutALineEnd) {
  auto store = open();
  stdfs::create_directories(instanceDir);
  const std::string run = "00000000000000000001-0123456789abcdef";
  // No run was begun in this store, so Read has to find the run by its file name. The 65647 bytes
  // hold no line feed, so the tail has no line to start from and reports an error rather than an
  // empty page.
  append(instanceDir / (run + "-000001.jsonl"), std::string(100 + 65537 + 10, 'y'));
  auto page = store->Read(Background(), kInstance, "", 100);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "console tail contains an oversized incomplete line");
}

TEST_F(ConsoleStoreTest, BrokenStorageMakesReadsUnavailable) {
  StoreOptions options;
  options.segment_bytes = 200;
  auto store = open(std::move(options));
  auto run = must(store->Begin(kInstance));
  // The name of the next segment is taken, so rotation fails.
  stdfs::create_directory(instanceDir / (run->ID() + "-000002.jsonl"));
  // With 200 bytes a segment takes two of these lines, so the third needs segment 2. The directory
  // is made after Begin, which gives the run its id, and before the first Queue, so the consumer
  // cannot get there first.
  for (int i = 0; i < 6; ++i) run->Queue("STDOUT", "entry number " + std::to_string(i));
  run->Close();
  // Queue returns nothing, so the consumer's failure shows up here, even though the run is already
  // closed and segment 1 is readable.
  auto page = store->Read(Background(), kInstance, "", 100);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "console capture storage is unavailable");
}

TEST_F(ConsoleStoreTest, CanceledReadsReturnTheCause) {
  auto store = open();
  auto run = must(store->Begin(kInstance));
  run->Queue("STDOUT", "x");
  run->Close();
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the error must come back although there is an entry to serve.
  cancel();
  auto page = store->Read(ctx, kInstance, "", 100);
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrCanceled));
}

TEST(ConsoleSanitize, CleansAndRedacts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only the control character of an escape sequence goes, so "[0m" stays. Two adjacent invalid
  // bytes become one replacement character. A secret's value ends at a comma or semicolon, and
  // "token: " is rewritten as "token=". A slash inside a word, as in "a/b", does not make a path.
  const std::vector<Case> cases = {
      {"bell\x07 here\ttab", "bell here\ttab"},
      {"esc\x1b[0m del\x7f c1\u0085!", "esc[0m del c1!"},
      {"bad \xff\xfe utf8", "bad \uFFFD utf8"},
      {"connect 192.168.1.20:27015 now", "connect [ENDPOINT_REDACTED] now"},
      {"see https://example.com/a?b=c done", "see [ENDPOINT_REDACTED] done"},
      {"RCON_PASSWORD=hunter2, next", "RCON_PASSWORD=[REDACTED], next"},
      {"auth token: abc;def", "auth token=[REDACTED];def"},
      {"save C:\\Games\\Pal\\world.sav ok", "save [PATH_REDACTED] ok"},
      {"/home/user/save and /tmp/x", "[PATH_REDACTED] and [PATH_REDACTED]"},
      {"a/b relative", "a/b relative"},
      {"  \u3000padded\t \n", "padded"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;

  // Cut to the budget on a character boundary.
  const std::string long_text = std::string(4095, 'a') + "中";
  // The last character takes three bytes, 4095 + 3 = 4098. Cutting at 4096 would leave one byte of
  // it, so the whole character is dropped.
  EXPECT_EQ(sanitize(long_text), std::string(4095, 'a'));
  EXPECT_EQ(sanitize(std::string(5000, 'b')).size(), MaxLineBytes);
}

}  // namespace
}  // namespace qb::gamehost::console
