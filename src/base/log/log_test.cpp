/*
 * Drives loggers with a fixed clock into in-memory writers and compares whole lines, so a change
 * in key order, escaping or number format shows up. Expected lines are built from a common head
 * and the attributes spelled out by hand. Other tests cover level filtering, derived and
 * moved-from loggers, failing writers and journal prefixes. The concurrency test runs many threads
 * against a writer that is easily interleaved and against a real file. The last test has Python's
 * JSON parser read the file back, which checks the format independently of the encoder here.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/log/json_string.h"
#include "base/sync/mutex.h"
#include "base/time/format.h"
#include "support/temp_dir.h"

namespace qb::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T10:20:30.123456789Z
const Time kNow = Time(1714558830123456789ns);

// The order of the members matters: they are initialized as declared, and the logger's initializer
// uses buf and level.
struct Fixture {
  std::shared_ptr<BufferWriter> buf = std::make_shared<BufferWriter>();
  // Kept by the fixture as well as the handler, so a test can change the threshold after the
  // logger is built.
  std::shared_ptr<LevelVar> level = std::make_shared<LevelVar>(Level::Info);
  Logger logger{std::make_shared<JSONHandler>(std::vector<std::shared_ptr<Writer>>{buf},
                                              JSONHandlerOptions{.level = level}),
                [] { return kNow; }};
};

// The start of an expected line, up to the message and without the closing brace, so attributes
// can be appended. The message is inserted without escaping, so it must contain nothing JSON would
// escape. The time goes through the same formatter as the handler's, which keeps the tests
// independent of the machine's time zone.
std::string head(std::string_view level, std::string_view msg) {
  return "{\"time\":\"" + FormatRFC3339NanoLocal(kNow) + "\",\"level\":\"" + std::string(level) +
         "\",\"msg\":\"" + std::string(msg) + "\"";
}

TEST(JSONHandler, WritesTheServiceLogLayout) {
  Fixture f;
  const Error cause = Error::New("pipe closed");
  // The wrapped error's text becomes part of this one, giving "read frame: pipe closed" in the
  // line below.
  const Error err = Errorf("read frame: %w", cause);
  f.logger.Warn("foreground identity lookup failed",
                {{"code", "FOREGROUND_IDENTITY_RETRY"},
                 {"error", err},
                 {"attempt", 3},
                 {"offset", -42},
                 {"bytes", uint64_t{18446744073709551615u}},
                 {"retry", true},
                 {"done", false},
                 {"delay", 1500ms},
                 {"budget", Duration(-1)},
                 {"no_error", Error()},
                 {"at", Time(1ns)},
                 {"name", std::string("a\"b")}});
  const auto lines = f.buf->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // One attribute of each kind, with values at the edges. The byte count is the largest uint64_t
  // and would turn negative if stored as signed; 1500ms comes out in nanoseconds, and the empty
  // error as null rather than as a string.
  EXPECT_EQ(lines[0],
            head("WARN", "foreground identity lookup failed") +
                ",\"code\":\"FOREGROUND_IDENTITY_RETRY\",\"error\":\"read frame: pipe closed\","
                "\"attempt\":3,\"offset\":-42,\"bytes\":18446744073709551615,\"retry\":true,"
                "\"done\":false,\"delay\":1500000000,\"budget\":-1,\"no_error\":null,"
                "\"at\":\"" +
                FormatRFC3339NanoLocal(Time(1ns)) + "\",\"name\":\"a\\\"b\"}");
  // Checked on the raw contents, because Lines() removes the line feeds.
  EXPECT_EQ(f.buf->Contents().back(), '\n');
}

TEST(JSONHandler, KeepsTheCallersOrderAndRepeatedKeys) {
  Fixture f;
  // Keys are written as given, never sorted or merged.
  f.logger.Info("m", {{"z", 1}, {"a", 2}, {"m", 3}, {"a", 4}});
  EXPECT_EQ(f.buf->Lines().at(0), head("INFO", "m") + ",\"z\":1,\"a\":2,\"m\":3,\"a\":4}");
}

TEST(JSONHandler, JoinedErrorsKeepTheirLines) {
  Fixture f;
  // Joining puts a line feed between the two texts. It has to be escaped in the record, or one
  // record would become two lines.
  const Error joined = Join(Error::New("close journal: busy"), Error::New("close store: locked"));
  f.logger.Error("stop failed", {{"error", joined}});
  EXPECT_EQ(f.buf->Lines().at(0),
            head("ERROR", "stop failed") + ",\"error\":\"close journal: busy\\nclose store: locked\"}");
}

TEST(JSONHandler, WithPutsItsAttributesFirst) {
  Fixture f;
  const Logger child = f.logger.With({{"component", "windows_service"}, {"stage", "admit"}});
  // Derived from a derived logger, so its prefix must hold the child's attributes followed by its
  // own.
  const Logger grandchild = child.With({{"correlation_id", "0123456789abcdef0123456789abcdef"}});
  child.Info("a", {{"result", "ok"}});
  grandchild.Info("b", {{"duration_ms", 7}});
  // The parent logs last to show that deriving from it added nothing to its own records.
  f.logger.Info("c");
  const auto lines = f.buf->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            head("INFO", "a") + ",\"component\":\"windows_service\",\"stage\":\"admit\",\"result\":\"ok\"}");
  EXPECT_EQ(lines[1], head("INFO", "b") +
                          ",\"component\":\"windows_service\",\"stage\":\"admit\","
                          "\"correlation_id\":\"0123456789abcdef0123456789abcdef\",\"duration_ms\":7}");
  EXPECT_EQ(lines[2], head("INFO", "c") + "}");
}

TEST(JSONHandler, FiltersByTheLevelVariable) {
  Fixture f;
  // Derived before the level changes, so the later checks show that it reads the shared variable
  // and not a copy of its value.
  const Logger child = f.logger.With({{"component", "x"}});
  f.logger.Debug("hidden");
  f.logger.Info("info");
  EXPECT_FALSE(f.logger.Enabled(Level::Debug));

  // The child follows the same variable.
  f.level->Set(Level::Debug);
  EXPECT_TRUE(child.Enabled(Level::Debug));
  child.Debug("debug");

  f.level->Set(Level::Error);
  f.logger.Warn("hidden");
  child.Warn("hidden");
  f.logger.Error("error");
  // Level 9 passes the threshold of 8 and is named from its distance to it, 9 - 8 = 1, hence
  // "ERROR+1".
  f.logger.Log(static_cast<Level>(9), "above error");

  const auto lines = f.buf->Lines();
  // Six of the records could have reached the buffer besides the first hidden one; the two
  // warnings are dropped at ERROR, which leaves these four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], head("INFO", "info") + "}");
  EXPECT_EQ(lines[1], head("DEBUG", "debug") + ",\"component\":\"x\"}");
  EXPECT_EQ(lines[2], head("ERROR", "error") + "}");
  EXPECT_EQ(lines[3], head("ERROR+1", "above error") + "}");
}

TEST(Level, Names) {
  // Covers both sides of the named levels: -1 is still counted from DEBUG, 7 from WARN, and -8
  // lies below the lowest name.
  const std::pair<int, const char*> cases[] = {
      {-8, "DEBUG-4"}, {-4, "DEBUG"}, {-1, "DEBUG+3"}, {0, "INFO"}, {2, "INFO+2"},
      {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},    {12, "ERROR+4"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(LevelString(static_cast<Level>(n)), want);
  // Without a level variable the handler starts at INFO.
  JSONHandler h({std::make_shared<BufferWriter>()});
  EXPECT_FALSE(h.Enabled(Level::Debug));
  EXPECT_TRUE(h.Enabled(Level::Info));
}

TEST(Logger, DiscardingLoggerWritesNothing) {
  const Logger quiet;
  EXPECT_FALSE(quiet.Enabled(Level::Error));
  quiet.Error("nothing", {{"k", 1}});
  // Deriving from a discarding logger must not make it start writing.
  EXPECT_FALSE(quiet.With({{"k", 1}}).Enabled(Level::Error));
  EXPECT_FALSE(Discard().Enabled(Level::Error));
  // The constructor replaces a null handler with the discarding one, so this call does not go
  // through a null pointer.
  EXPECT_FALSE(Logger(nullptr).Enabled(Level::Error));
}

TEST(Logger, AMovedFromLoggerDiscards) {
  Fixture f;
  // A copy, so that moving out of it leaves the fixture's logger usable.
  Logger source = f.logger;
  Logger moved(std::move(source));
  // Used after the move, as a member moved out of can be: it drops the
  // record instead of calling through an empty handler.
  // NOLINTBEGIN(bugprone-use-after-move)
  EXPECT_FALSE(source.Enabled(Level::Error));
  source.Error("dropped", {{"k", 1}});
  source.With({{"k", 1}}).Error("dropped too");
  // The handler pointer itself stays set, which is what lets the calls above go through without a
  // check.
  EXPECT_NE(source.handler(), nullptr);

  Logger assigned;
  Logger other = f.logger.With({{"component", "x"}});
  assigned = std::move(other);
  EXPECT_FALSE(other.Enabled(Level::Error));
  other.Warn("dropped");
  // Moving into itself keeps the logger it was.
  Logger& self = assigned;
  assigned = std::move(self);
  // NOLINTEND(bugprone-use-after-move)

  moved.Info("kept");
  assigned.Info("kept too");
  // The exact list also proves that none of the "dropped" records reached the buffer.
  EXPECT_EQ(f.buf->Lines(), (std::vector<std::string>{head("INFO", "kept") + "}",
                                                       head("INFO", "kept too") + ",\"component\":\"x\"}"}));
}

class failingWriter final : public Writer {
 public:
  // Overriding Write is enough: the handler calls WriteRecord, whose default forwards here.
  Error Write(std::string_view) override { return Error::New("disk full"); }
};

TEST(Logger, AnIgnoredFailureIsLoggedAtDebugWithItsReason) {
  Fixture f;
  // The failures are logged at DEBUG, which the fixture's INFO threshold would filter out.
  f.level->Set(Level::Debug);
  IgnoreError(f.logger, Error::New("close: bad descriptor"), "the copy already failed");
  // Goes through the template overload, which takes the error out of the result and passes it on,
  // so the record has the same form as the one before.
  IgnoreError(f.logger, Result<int>(Fail(Error::New("remove: busy"))), "a temporary left for the sweep");
  // Nothing to say for a step that worked.
  IgnoreError(f.logger, Error(), "unused");
  IgnoreError(f.logger, Result<int>(1), "unused");
  EXPECT_EQ(f.buf->Lines(),
            (std::vector<std::string>{
                head("DEBUG", "failure ignored") + ",\"why\":\"the copy already failed\",\"error\":\"close: bad descriptor\"}",
                head("DEBUG", "failure ignored") + ",\"why\":\"a temporary left for the sweep\",\"error\":\"remove: busy\"}"}));
}

TEST(JSONHandler, AFailingWriterDoesNotStopTheOthers) {
  auto buf = std::make_shared<BufferWriter>();
  // The failing writer comes first, so the buffer gets its line only if the handler goes on after
  // the error.
  JSONHandler h({std::make_shared<failingWriter>(), buf});
  const Error err = h.Handle(Record{kNow, Level::Info, "m", {}});
  // The failure is still reported to whoever calls the handler directly, although a Logger would
  // drop it.
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(buf->Lines().size(), 1u);
}

TEST(JournalPriority, EachLevelAtTheJournalsPriority) {
  // Levels between the named ones take the priority of the one below: 2 maps to 6 like INFO, and 6
  // maps to 4 like WARN. Those below DEBUG stay at 7.
  const std::pair<int32_t, int> cases[] = {
      {-8, 7}, {-4, 7}, {-1, 7}, {0, 6}, {2, 6}, {4, 4}, {6, 4}, {8, 3}, {12, 3},
  };
  for (const auto& [level, priority] : cases) {
    EXPECT_EQ(JournalPriority(static_cast<Level>(level)), priority) << level;
  }
}

// The journal reads "<N>" off the front of each line of a stream and shows
// the rest at that priority; the other writers of the handler get the plain
// JSON line.
TEST(JournalPriorityWriter, PrefixesEachRecordWithItsPriorityOnly) {
  auto journal = std::make_shared<BufferWriter>();
  auto file = std::make_shared<BufferWriter>();
  auto level = std::make_shared<LevelVar>(Level::Debug);
  const Logger logger(std::make_shared<JSONHandler>(
                          std::vector<std::shared_ptr<Writer>>{file, std::make_shared<JournalPriorityWriter>(journal)},
                          JSONHandlerOptions{.level = level}),
                      [] { return kNow; });
  logger.Debug("probe");
  logger.With({{"component", "store"}}).Info("opened");
  logger.Warn("slow");
  logger.Error("failed", {{"error", Error::New("disk full")}});
  const std::vector<std::string> plain = file->Lines();
  const std::vector<std::string> prefixed = journal->Lines();
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_EQ(prefixed.size(), 4u);
  const char* want[] = {"<7>", "<6>", "<4>", "<3>"};
  for (size_t i = 0; i < 4; ++i) {
    // Comparing the two outputs line by line shows both that the prefix is right and that nothing
    // else in the record differs.
    EXPECT_EQ(prefixed[i], want[i] + plain[i]);
    EXPECT_TRUE(plain[i].starts_with("{\"time\":")) << plain[i];
  }
  // A record written without its level is shown as INFO.
  ASSERT_FALSE(JournalPriorityWriter(journal).Write("{}\n"));
  // Three characters of prefix, then the data unchanged.
  EXPECT_EQ(journal->Lines().back(), "<6>{}");
}

// Hands each record on in small pieces with a pause between them, so records
// of different threads would mix if the handler did not hold one lock for the
// whole record.
class choppyWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      const size_t n = std::min<size_t>(7, data.size());
      {
        // Held for one piece and not for the whole call, so it prevents a data race on the string
        // but not the mixing of records. Widening it would hide a missing lock in the handler.
        sync::MutexLock lock(mu_);
        data_.append(data.substr(0, n));
      }
      data.remove_prefix(n);
      // Offers the processor to another thread between pieces, which makes interleaving likely if
      // nothing prevents it.
      std::this_thread::yield();
    }
    return {};
  }
  std::string Contents() {
    sync::MutexLock lock(mu_);
    return data_;
  }

 private:
  sync::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

TEST(JSONHandler, RecordsOfManyThreadsNeverInterleave) {
  test::TempDir dir;
  const std::string path = dir.File("service.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  auto choppy = std::make_shared<choppyWriter>();
  constexpr int kThreads = 8, kEach = 150;
  {
    // The scope fixes the order of the end: the threads are declared after the logger, so they are
    // joined before it goes away. Its handler then releases the file writer, which closes fd
    // before the file is read.
    const Logger logger(std::make_shared<JSONHandler>(
                            std::vector<std::shared_ptr<Writer>>{choppy, FileWriter::Adopt(fd)}),
                        [] { return kNow; });
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The logger is shared by reference, as it outlives the threads; t is copied, because the
      // loop changes it.
      threads.emplace_back([&logger, t] {
        // Each thread logs through a handler of its own, so the records stay whole only because
        // derived handlers share one lock.
        const Logger mine = logger.With({{"thread", t}});
        for (int i = 0; i < kEach; ++i) {
          // The text runs from 0 to 39 characters, so the seven-byte cuts fall at different places
          // in the records.
          mine.Info("a record long enough to be cut into several pieces by the writer",
                    {{"i", i}, {"text", std::string(static_cast<size_t>(i % 40), 'x')}});
        }
      });
    }
  }

  std::ifstream in(path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& all : {choppy->Contents(), file}) {
    std::set<std::string> seen;
    size_t start = 0, count = 0;
    while (start < all.size()) {
      const size_t end = all.find('\n', start);
      // A last line without its line feed would be a torn record, so it fails here.
      ASSERT_NE(end, std::string::npos);
      const std::string line = all.substr(start, end - start);
      start = end + 1;
      ++count;
      seen.insert(line);
    }
    // 8 * 150 = 1200 lines. The count catches a record written twice, which the set would hide.
    EXPECT_EQ(count, size_t{kThreads * kEach});
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        want.insert(head("INFO", "a record long enough to be cut into several pieces by the writer") +
                    ",\"thread\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                    ",\"text\":\"" + std::string(static_cast<size_t>(i % 40), 'x') + "\"}");
      }
    }
    // Compared as sets, because the order between threads is not fixed. A mixed or damaged line
    // would be an unexpected member, a lost one a missing member.
    EXPECT_EQ(seen, want);
  }
}

TEST(JSONString, EscapesAsGosLogHandler) {
  // Expected values in raw literals show the escape as it is written, backslash included; the
  // others hold characters that must pass through unchanged. The control characters are given with
  // a length, since the first of them is NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"/slash", R"("/slash")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\u202a\u2027", "\"\u202a\u2027\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendJSONString(out, in);
    // The expected text is printed as well, to tell which row failed.
    EXPECT_EQ(out, want) << want;
  }
  std::string html;
  // The flag is set here alone; the row with the link above shows the same characters left as they
  // are by default.
  appendJSONString(html, "<&>", /*escape_html=*/true);
  EXPECT_EQ(html, R"("\u003c\u0026\u003e")");
}

// An independent JSON reader checks that every line is one whole object with
// the keys in order and the texts decoded back to what was logged.
TEST(JSONHandler, LinesParseAsJSONElsewhere) {
  // The check needs an outside interpreter, so a machine without one skips it instead of failing.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  test::TempDir dir;
  const std::string path = dir.File("service.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  // In the last text none of the three bad bytes can begin a valid sequence, so Python's "replace"
  // decoding also yields one U+FFFD for each, in agreement with the encoder.
  const std::string texts[] = {"plain", "<&>\"\\", std::string("\0\x1f\n", 3),
                               "\u2028\u2029", "\u4e2d\U0001F600", "bad\xff\xc0\xaf"};
  {
    const Logger logger(std::make_shared<JSONHandler>(
        std::vector<std::shared_ptr<Writer>>{FileWriter::Adopt(fd)}));
    // The text serves as message, key and value at once, so all three places are checked for
    // escaping.
    for (const auto& t : texts) logger.Info(t, {{t, t}, {"n", -1}, {"d", 2s}});
  }
  // Splitting at line feeds leaves an empty last piece only if the file ends in one. Reading each
  // object as a list of pairs keeps the order of the keys, which is then compared along with the
  // decoded texts.
  const std::string script = R"PY(
import json, sys
want = [bytes.fromhex(h).decode("utf-8", "replace") for h in sys.argv[2:]]
lines = open(sys.argv[1], "rb").read().split(b"\n")
assert lines[-1] == b"", "no final line feed"
lines = lines[:-1]
assert len(lines) == len(want), (len(lines), len(want))
for raw, text in zip(lines, want):
    pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=list)
    keys = [k for k, _ in pairs]
    assert keys == ["time", "level", "msg", text, "n", "d"], keys
    d = dict(pairs)
    assert d["msg"] == text and d[text] == text, (d["msg"], text)
    assert d["level"] == "INFO" and d["n"] == -1 and d["d"] == 2000000000
)PY";
  const std::string script_path = dir.Write("check.py", script).string();
  std::string cmd = "python3 " + script_path + " " + path;
  for (const auto& t : texts) {
    // The texts travel as hex, because NUL, quotes and invalid UTF-8 would not survive the shell's
    // command line.
    cmd += ' ';
    // Unsigned, so that 0xff prints as "ff"; a negative char would be widened to an int with more
    // digits and cut off by the buffer.
    for (unsigned char c : t) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      cmd += b;
    }
  }
  // A failed assert makes Python exit with a non-zero status; the command is printed so it can be
  // seen what ran.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace qb::log
