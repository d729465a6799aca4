/*
 * Exercises the network event log writer against real files in a temporary folder, with a clock
 * that moves only when a test advances it. A test lays down stored lines or damaged files where it
 * needs them, opens a writer and logs events. What it logged is read back after Close, because a
 * background thread does the writing and Close waits until the queue is on disk; the counters are
 * compared at that point too. The beforeWrite callback gives a test a hold on that thread, to
 * stall it or to age a line before it is written.
 */
#include "tunneltransport/netlog/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/json/reader.h"
#include "base/time/format.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::tunneltransport::netlog {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps the bytes as stored, NUL runs and line ends included, so whole files can be
// compared for equality. A missing file reads as an empty string, the same as an empty one.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A line that does not parse fails the test and is left out, so the size checks that follow count
// whole JSON lines only.
std::vector<json::Value> lines(const stdfs::path& p) {
  std::vector<json::Value> out;
  std::istringstream in(read(p));
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// A number comes back as its written digits, so 18446744073709551615 is compared without rounding
// through a double. An absent member gives an empty string, which the drop test relies on for
// records without a peer.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : (m != nullptr ? m->number_text() : "");
}

// A stored line of the time, padded to about `bytes`.
std::string storedLine(Time at, std::size_t bytes = 0) {
  std::string line = R"({"time":")" + FormatRFC3339Nano(at) + R"(","pad":")";
  // The closing quote, brace and newline take the last 3 bytes, so a request for 4000 gives a line
  // of exactly 4000. The comparison has to come first: the subtraction is unsigned and would wrap
  // for a request shorter than the line, such as the default 0.
  if (bytes > line.size() + 3) line.append(bytes - line.size() - 3, 'a');
  return line + "\"}\n";
}

// The writer refers to the clock for its whole life, so writers stay local to a test body and are
// gone before these members are.
class NetworkLogWriter : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Writer>> open(std::function<void()> beforeWrite = nullptr) {
    return Open({.Directory = dir.path().string(), .Environment = "testing", .Component = "SERVICE",
                 .ErrorLogger = log::Logger(capture), .clock = &clock, .beforeWrite = std::move(beforeWrite)});
  }
  test::TempDir dir;
  // 2026-01-01T00:00:00Z, the stamp the field test expects on every line it wrote.
  ManualClock clock{Time(std::chrono::seconds(1767225600))};
  std::shared_ptr<test::LogCapture> capture = std::make_shared<test::LogCapture>();
};

TEST_F(NetworkLogWriter, RefusesOptionsOutsideTheirValues) {
  const std::string d = dir.path().string();
  for (Options bad : {Options{.Directory = d, .Environment = "staging", .Component = "SERVICE"},
                      Options{.Directory = d, .Environment = "testing", .Component = "DESKTOP"},
                      Options{.Directory = "", .Environment = "testing", .Component = "SERVICE"}}) {
    auto w = Open(bad);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), ErrOptionsInvalid)) << w.error().Message();
  }
  // Here the clock and the names are valid, so the absent folder is what fails, and it counts as
  // an I/O failure rather than a bad option.
  auto missing = Open({.Directory = d + "/none", .Environment = "testing", .Component = "SERVICE", .clock = &clock});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrIO));
  // Without a clock the log would stamp and expire its lines on a time the
  // rest of its runtime does not keep.
  auto unclocked = Open({.Directory = d, .Environment = "testing", .Component = "SERVICE"});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "network log clock is required");
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"network.log", "network.1.log", "network.2.log", "network.3.log"}));
}

TEST_F(NetworkLogWriter, WritesCataloguedFieldsAndCountsTheRest) {
  auto w = open();
  ASSERT_TRUE(w) << w.error().Message();
  auto peer = (*w)->MakeReference("DEVICE", "0123ABCD-0123-4567-89ab-CDEF01234567");
  ASSERT_TRUE(peer);
  EXPECT_TRUE((*w)->Log("network.candidates_applied", {{"candidate_count", std::int64_t{3}},
                                                       {"result", std::string("APPLIED")},
                                                       {"peer_ref", *peer}}));
  // Four rejected fields: a negative count, a lower-case result, a reference passed as plain text
  // and an address. The event itself is still accepted and written without them.
  EXPECT_TRUE((*w)->Log("network.candidates_applied", {{"candidate_count", std::int64_t{-1}},
                                                       {"result", std::string("applied")},
                                                       {"peer_ref", std::string(peer->String())},
                                                       {"address", std::string("203.0.113.7")}}));
  EXPECT_TRUE((*w)->Log("network.candidates_applied", {{"candidate_count", 2.5}}));
  // A count may use the full unsigned range, while a port stops at 65535, so 65536 below loses its
  // field.
  EXPECT_TRUE((*w)->Log("network.candidates_applied", {{"candidate_count", std::uint64_t{18446744073709551615u}}}));
  EXPECT_TRUE((*w)->Log("network.engine_started", {{"actual_port", std::int64_t{65535}}}));
  EXPECT_TRUE((*w)->Log("network.engine_started", {{"actual_port", std::int64_t{65536}}}));
  // The values are matched by case: within one event "unknown" is rejected and "UNKNOWN" is kept.
  EXPECT_TRUE((*w)->Log("network.netcheck_observed", {{"udp", std::string("unknown")}, {"ipv4", std::string("UNKNOWN")}}));
  EXPECT_FALSE((*w)->Log("network.not_catalogued", {{"x", true}}));
  ASSERT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Log("network.candidates_applied", {{"nope", true}}));  // closed: no drop, one rejected

  auto got = lines(dir.path() / "network.log");
  ASSERT_EQ(got.size(), 7u);
  for (const auto& line : got) {
    EXPECT_EQ(text(line, "schema_version"), "1");
    EXPECT_EQ(text(line, "level"), "INFO");
    EXPECT_EQ(text(line, "component"), "SERVICE");
    EXPECT_EQ(text(line, "process_run_id"), (*w)->RunID());
    EXPECT_EQ(text(line, "time"), "2026-01-01T00:00:00Z");
  }
  EXPECT_EQ(text(got[0], "candidate_count"), "3");
  EXPECT_EQ(text(got[0], "result"), "APPLIED");
  EXPECT_EQ(text(got[0], "peer_ref"), peer->String());
  for (std::string_view gone : {"candidate_count", "result", "peer_ref", "address"}) EXPECT_EQ(got[1].Find(gone), nullptr);
  EXPECT_EQ(got[2].Find("candidate_count"), nullptr);
  EXPECT_EQ(text(got[3], "candidate_count"), "18446744073709551615");
  EXPECT_EQ(text(got[4], "actual_port"), "65535");
  EXPECT_EQ(got[5].Find("actual_port"), nullptr);
  EXPECT_EQ(got[6].Find("udp"), nullptr);
  EXPECT_EQ(text(got[6], "ipv4"), "UNKNOWN");
  // Keys in byte order, compact.
  const std::string first = read(dir.path() / "network.log").substr(0, 20);
  // These 20 bytes show both: candidate_count sorts first, and no space follows the brace or the
  // colon.
  EXPECT_EQ(first, R"({"candidate_count":3)");

  Stats s = (*w)->GetStats();
  EXPECT_EQ(s.WrittenEvents, 7u);
  EXPECT_EQ(s.DroppedEvents, 1u);            // the event outside the catalogue
  // Four from the second event, then one each for 2.5, 65536, the lower-case udp, the uncatalogued
  // event's field and the field sent after Close: 9 in all.
  EXPECT_EQ(s.RejectedFields, 4u + 1 + 1 + 1 + 1 + 1);  // incl. the closed writer's field
  EXPECT_EQ(s.WriteErrors, 0u);
  // The file must be readable and writable by its owner and closed to group and others.
  EXPECT_EQ(stdfs::status(dir.path() / "network.log").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(NetworkLogWriter, ReferencesDependOnEnvironmentAndKindOnly) {
  auto w = open();
  ASSERT_TRUE(w);
  const std::string id = "0123abcd-0123-4567-89ab-cdef01234567";
  auto lower = (*w)->MakeReference("DEVICE", id);
  auto upper = (*w)->MakeReference("DEVICE", "0123ABCD-0123-4567-89AB-CDEF01234567");
  ASSERT_TRUE(lower && upper);
  // Letter case in the identifier does not matter, so both spellings lead to the same peer in the
  // log.
  EXPECT_EQ(lower->String(), upper->String());
  EXPECT_EQ(lower->String().size(), 32u);
  EXPECT_NE((*w)->MakeReference("ROOM", id)->String(), lower->String());
  // Braces, a missing digit and an unknown kind are each refused with an error.
  for (auto [kind, bad] : std::vector<std::pair<std::string_view, std::string>>{
           {"DEVICE", "{" + id + "}"}, {"DEVICE", id.substr(1)}, {"USER", id}}) {
    auto r = (*w)->MakeReference(kind, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrReferenceInvalid));
  }
  // The same identifier in another run of the same environment, and in the
  // production environment.
  auto again = open();
  ASSERT_TRUE(again);
  // An equal reference beside a different run identifier shows that the run does not enter the
  // reference, so a peer can be followed across restarts.
  EXPECT_EQ((*again)->MakeReference("DEVICE", id)->String(), lower->String());
  EXPECT_NE((*again)->RunID(), (*w)->RunID());
  auto production =
      Open({.Directory = dir.path().string(), .Environment = "production", .Component = "SERVICE", .clock = &clock});
  ASSERT_TRUE(production);
  EXPECT_NE((*production)->MakeReference("DEVICE", id)->String(), lower->String());
}

TEST_F(NetworkLogWriter, OpenDeletesWhatIsTooLargeExpiredOrTorn) {
  const Time now = clock.Now();
  // A rotated file is written on no more: a torn last line there is not cut.
  dir.Write("network.log", storedLine(now - std::chrono::hours(25)) + storedLine(now - std::chrono::hours(1)));
  dir.Write("network.1.log", storedLine(now - std::chrono::hours(1)) + R"({"time":"x")");
  // 5 MiB, against the limit of 4 MiB.
  dir.Write("network.2.log", std::string(5 * 1024 * 1024, 'a'));
  dir.Write("network.3.log", storedLine(now - std::chrono::hours(2)));
  auto w = open();
  ASSERT_TRUE(w) << w.error().Message();
  // One line past the 24 hours removes the whole file, and its one-hour-old line goes with it.
  EXPECT_FALSE(stdfs::exists(dir.path() / "network.log"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "network.1.log"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "network.2.log"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "network.3.log"));
  ASSERT_FALSE((*w)->Close());

  stdfs::remove(dir.path() / "network.3.log");
  // A directory in the place of a log file cannot be loaded, and Open then fails instead of going
  // on with the other names.
  stdfs::create_directory(dir.path() / "network.3.log");
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrIO));
}

TEST_F(NetworkLogWriter, OpenCutsWhatAPowerCutToreOffTheCurrentFileAndKeepsItsWholeLines) {
  const Time now = clock.Now();
  const std::string kept = storedLine(now - std::chrono::hours(2)) + storedLine(now - std::chrono::hours(1));
  // As a power cut leaves it: the size reached the disk before the data,
  // the end reads as NUL bytes after half a line.
  const std::string torn = R"({"time":")" + FormatRFC3339Nano(now) + R"(","ev)";
  dir.Write("network.log", kept + torn + std::string(3000, '\0'));
  // A rotated file with such a run inside: its lines on either side count.
  const std::string before = storedLine(now - std::chrono::hours(3));
  const std::string after = storedLine(now - std::chrono::hours(3));
  dir.Write("network.1.log", before + "{\"ti" + std::string(4096, '\0') + after);

  auto w = open();
  ASSERT_TRUE(w) << w.error().Message();
  // The cut goes back to the last newline, so both whole lines stay byte for byte. The rotated
  // file is left untouched, NUL run included.
  EXPECT_EQ(read(dir.path() / "network.log"), kept);
  EXPECT_EQ(read(dir.path() / "network.1.log"), before + "{\"ti" + std::string(4096, '\0') + after);
  EXPECT_TRUE((*w)->Log("network.port_fallback", {{"expected_port", std::int64_t{41820}}, {"fallback", true}}));
  ASSERT_FALSE((*w)->Close());
  auto current = lines(dir.path() / "network.log");
  // Two kept lines and the new one, each parsing. Without the cut the new event would follow the
  // NUL bytes on the same line.
  ASSERT_EQ(current.size(), 3u);
  EXPECT_EQ(text(current[2], "event"), "network.port_fallback");

  int warnings = 0;
  for (const auto& r : capture->Records()) {
    if (r.message.find("torn") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(r.level, log::Level::Warn);
    // cut_bytes covers the half line and the NUL run together, nul_bytes the run alone.
    EXPECT_EQ(r.attrs, (std::vector<std::pair<std::string, std::string>>{
                           {"code", "NETWORK_LOG_TORN_END_CUT"},
                           {"cut_bytes", std::to_string(torn.size() + 3000)},
                           {"nul_bytes", "3000"}}));
  }
  // The one warning belongs to the current file; the NUL run inside the rotated file raises none.
  EXPECT_EQ(warnings, 1);

  // A file of nothing but NUL bytes holds no line: it is cut to nothing.
  dir.Write("network.log", std::string(8192, '\0'));
  auto again = open();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(read(dir.path() / "network.log"), "");
  ASSERT_FALSE((*again)->Close());
}

TEST_F(NetworkLogWriter, RotatesWhenALineWouldPassFourMiB) {
  const Time now = clock.Now();
  std::string full;
  while (full.size() + 4000 <= kMaximumFileBytes - 100) full += storedLine(now - std::chrono::minutes(5), 4000);
  // The loop stops at 1048 lines, 4,192,000 bytes. This line fills the remaining 2,204 and leaves
  // 100 bytes below the limit, too few for the event logged later.
  full += storedLine(now - std::chrono::minutes(5), kMaximumFileBytes - 100 - full.size());
  ASSERT_EQ(full.size(), kMaximumFileBytes - 100);
  dir.Write("network.log", full);
  // Each rotated file holds a line of a different age, so the checks can tell which file moved
  // where.
  dir.Write("network.1.log", storedLine(now - std::chrono::minutes(4)));
  dir.Write("network.2.log", storedLine(now - std::chrono::minutes(3)));
  dir.Write("network.3.log", storedLine(now - std::chrono::minutes(2)));
  auto w = open();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE((*w)->Log("network.port_fallback", {{"expected_port", std::int64_t{41820}}, {"fallback", true}}));
  ASSERT_FALSE((*w)->Close());
  // Each file moved up by one name, and the old network.3.log with its two-minute-old line is
  // gone.
  EXPECT_EQ(read(dir.path() / "network.1.log"), full);
  EXPECT_EQ(read(dir.path() / "network.2.log"), storedLine(now - std::chrono::minutes(4)));
  EXPECT_EQ(read(dir.path() / "network.3.log"), storedLine(now - std::chrono::minutes(3)));
  auto current = lines(dir.path() / "network.log");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(text(current[0], "event"), "network.port_fallback");
}

// The background thread is stalled on one line so that the queue can be filled to the brim; from
// then on the outcome of each Log call is fixed and the drop keys can be counted exactly.
TEST_F(NetworkLogWriter, AFullQueueDropsAndCountsPerEventAndPeer) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Used only inside the callback, hence by the background thread alone. It limits the stall to
  // the first line, as a second set_value on the promise would throw.
  bool first = true;
  // The callback refers to the locals above. They are declared before the writer, so they outlive
  // it and its thread.
  auto w = open([&] {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Log("network.port_fallback", {{"fallback", true}}));
  entered.get_future().wait();  // the writer holds that line, stalled
  // The stalled line has already left the queue, so exactly 1024 more fit.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE((*w)->Log("network.port_fallback", {}));

  auto peerOf = [&](int i) {
    char id[37];
    // 24 fixed characters and 12 digits make 36, and the terminating NUL fills the 37 bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return *(*w)->MakeReference("DEVICE", id);
  };
  // Three drops share one key; the 255 other peers below bring the table to its 256 keys.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*w)->Log("network.candidates_applied", {{"peer_ref", peerOf(0)}}));
  for (int i = 1; i < 256; ++i) EXPECT_FALSE((*w)->Log("network.candidates_applied", {{"peer_ref", peerOf(i)}}));
  EXPECT_FALSE((*w)->Log("network.port_fallback", {}));                        // the 257th key, no peer
  EXPECT_FALSE((*w)->Log("network.candidates_applied", {{"peer_ref", peerOf(999)}}));  // no room: no peer
  // This must come before Close, which waits for the thread held in the callback.
  release.set_value();
  ASSERT_FALSE((*w)->Close());

  std::map<std::string, std::uint64_t> dropped;  // "event/peer" -> count
  for (const auto& line : lines(dir.path() / "network.log")) {
    if (text(line, "event") != "network.log_dropped") continue;
    dropped[text(line, "source_event") + "/" + text(line, "peer_ref")] += std::stoull(text(line, "dropped_events"));
  }
  // 256 keys with a peer, and one without for each of the two events.
  EXPECT_EQ(dropped.size(), 258u);
  EXPECT_EQ(dropped["network.candidates_applied/" + peerOf(0).String()], 3u);
  EXPECT_EQ(dropped["network.candidates_applied/"], 1u);
  EXPECT_EQ(dropped["network.port_fallback/"], 1u);
  const Stats s = (*w)->GetStats();
  // Three for peer 0, 255 for the other peers and the last two events: 260.
  EXPECT_EQ(s.DroppedEvents, 3u + 255 + 2);
  // Drop records count as written too: 1 stalled line, 1024 queued and 258 records make 1283.
  EXPECT_EQ(s.WrittenEvents, 1 + kQueueCapacity + 258);
}

TEST_F(NetworkLogWriter, ALineOlderThanTheRetentionIsAWriteErrorReportedOnce) {
  // The line gets its time when Log is called. The clock then jumps 25 hours just before the
  // write, which puts the line past the 24-hour retention.
  auto w = open([&] { clock.Advance(std::chrono::hours(25)); });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Log("network.port_fallback", {}));
  Error err = (*w)->Close();
  EXPECT_TRUE(Is(err, ErrIO));
  EXPECT_TRUE(Is((*w)->Close(), ErrIO));  // the same result again
  const Stats s = (*w)->GetStats();
  // The one refused line counts both as a write error and as a dropped event, and not as written.
  EXPECT_EQ(s.WriteErrors, 1u);
  EXPECT_EQ(s.DroppedEvents, 1u);
  EXPECT_EQ(s.WrittenEvents, 0u);
  int warnings = 0;
  for (const auto& r : capture->Records()) {
    if (r.message != "NETWORK_LOG_DEGRADED") continue;
    ++warnings;
    EXPECT_EQ(r.attrs, (std::vector<std::pair<std::string, std::string>>{{"write_errors", "1"}, {"dropped_events", "1"}}));
  }
  // The second Close adds no second warning.
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace qb::tunneltransport::netlog
