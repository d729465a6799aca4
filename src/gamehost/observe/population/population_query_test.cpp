/*
 * Exercises the player count readers for ARK, Minecraft, Palworld and Valheim, the port lookup and
 * the per-run windows that supply a Valheim reader. A reader either gives a count or fails with
 * ErrUnavailable or, when Palworld rejects the login, ErrAuthentication, so a doubtful answer
 * never becomes a number. The Palworld tests talk to a canned HTTP server on loopback. The Valheim
 * tests append to a log in a temporary folder and move a manual clock, and one reader keeps its
 * state across the reads of a test, so the order of appends, reads and clock steps matters.
 */
#include "base/sync/mutex.h"
#include "gamehost/observe/population/population_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/time/clock.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/running/playercount/console.h"
#include "base/encoding/base64.h"
#include "gamehost/observe/gamequery/gamequery_test_servers.h"
#include "support/temp_dir.h"

namespace qb::gamehost::population {
namespace {

// The test servers listen in this process: it is the game whose listener the
// REST query proves.
platform::LoopbackOwner thisProcess() {
  // The member list comes from a callback that returns just this process's PID, paired with the
  // effective user ID.
  return {.UID = ::geteuid(), .Members = [] { return Result<std::vector<pid_t>>(std::vector<pid_t>{::getpid()}); }};
}

using namespace std::chrono_literals;

TEST(ARKPopulation, CountsWellFormedListsOnly) {
  struct Case {
    std::string reply;
    int count;  // -1: refused
  };
  // Rows may come in any order, but their indexes must run from 0 without gap or repeat and no ID
  // may occur twice. So "1. Bob, 2" before "0. Alice, 1" gives 2, while indexes 0 and 2 are
  // refused. An empty reply is refused too: only the explicit sentence means zero players.
  const Case cases[] = {
      {"No Players Connected", 0},
      {"  \n No Players Connected \r\n", 0},
      {"0. Alice, 76561198000000001\n1. Bob, 76561198000000002\r\n2. Carol, abc:def\n", 3},
      {"1. Bob, 2\n0. Alice, 1", 2},
      {"", -1},
      {"   ", -1},
      {"0. Alice, 1\n2. Bob, 2", -1},
      {"0. Alice, 1\n1. Bob, 1", -1},
      {"0. Alice, 1\n0. Bob, 2", -1},
      {"1. Alice, 1", -1},
      {"0. Alice, 1\nsomething else", -1},
      {"0. Alice, bad id!", -1},
  };
  for (const Case& tc : cases) {
    auto got = parseARKPopulation(tc.reply);
    if (tc.count < 0) {
      ASSERT_FALSE(got) << tc.reply;
      EXPECT_TRUE(Is(got.error(), playercount::ErrUnavailable));
    } else {
      ASSERT_TRUE(got) << tc.reply;
      EXPECT_EQ(*got, tc.count) << tc.reply;
    }
  }
  std::string many;
  // Each row is well formed with its own index and ID, and the text is about 55 kB, far below the
  // size refused next, so the number of rows alone causes the refusal.
  for (int i = 0; i < 4097; ++i) many += std::to_string(i) + ". P, " + std::to_string(i) + "\n";
  EXPECT_FALSE(parseARKPopulation(many));
  // Leading blanks are accepted in the second case above, so here it is the raw length, measured
  // before trimming, that refuses the reply.
  EXPECT_FALSE(parseARKPopulation(std::string(262145, ' ') + "No Players Connected"));
}

TEST(PopulationPort, TheLastLeaseMatchingPurposeAndProtocolWins) {
  std::vector<PortBundleEntry> bundle = {{"game", "GAME", "UDP"}, {"query", "QUERY", "UDP"}, {"game", "ALT", "UDP"}};
  DesiredInstance instance;
  // For "game" the bundle accepts GAME and ALT over UDP. Port 1000 drops out because it is TCP,
  // 2000 and 3000 both match, and the later one is the answer.
  instance.PortLeases = {{"GAME", "TCP", 1000, 0}, {"GAME", "UDP", 2000, 0}, {"ALT", "UDP", 3000, 0},
                         {"QUERY", "UDP", 4000, 0}};
  EXPECT_EQ(populationPort(bundle, instance, "game"), 3000);
  EXPECT_EQ(populationPort(bundle, instance, "query"), 4000);
  // A purpose the bundle does not list gives 0, as does a purpose whose only lease has the wrong
  // protocol.
  EXPECT_EQ(populationPort(bundle, instance, "rcon"), 0);
  instance.PortLeases = {{"GAME", "TCP", 1000, 0}};
  EXPECT_EQ(populationPort(bundle, instance, "game"), 0);
}

TEST(MinecraftPopulation, NeedsAnOnlineCount) {
  MinecraftStatus status;
  status.Online = 4;
  status.Max = 20;
  auto got = minecraftPopulation(status);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 4);
  EXPECT_EQ(got->Capacity, 20);
  // A negative maximum only makes the capacity unknown; the count still stands.
  status.Max = -1;
  got = minecraftPopulation(status);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Capacity, std::nullopt);
  // 2147483648 is one more than a signed 32-bit integer can hold, so it is refused rather than
  // wrapped to a negative count.
  for (std::int64_t online : {std::int64_t(-1), std::int64_t(2147483648)}) {
    status.Online = online;
    got = minecraftPopulation(status);
    ASSERT_FALSE(got) << online;
    EXPECT_TRUE(Is(got.error(), playercount::ErrUnavailable));
  }
}

// An HTTP server that answers every request with the same raw response and
// keeps the request head it last saw.
class MetricsServer {
 public:
  explicit MetricsServer(std::string response)
      : server_([this, response = std::move(response)](int fd) {
          std::string head;
          char buf[1024];
          // A request head ends at the first blank line and may arrive in several pieces. The size
          // limit and the ten-second poll keep a client that never finishes from holding the
          // handler.
          while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
          }
          {
            sync::MutexLock lock(mu_);
            head_ = head;
          }
          (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        }) {}
  int Port() const { return server_.Port(); }
  std::string Head() {
    // Stops the server before reading the head, so call this after the query, not before it.
    server_.Stop();
    sync::MutexLock lock(mu_);
    return head_;
  }

 private:
  sync::Mutex mu_;
  std::string head_ GUARDED_BY(mu_);
  // Declared last so that it is built after, and destroyed before, the mutex and the head that its
  // handler uses.
  gamequerytest::LoopbackTCPServer server_;
};

// Each header line in extra must bring its own "\r\n", because the blank line that ends the head
// follows it directly. The length is taken from the body, so the two always agree.
std::string httpResponse(std::string status, std::string body, std::string extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// A view without a copy: the characters must outlive the span, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PalworldPopulation, ReadsTheCountsAsAdmin) {
  MetricsServer server(httpResponse("200 OK", R"({"serverfps":60,"currentplayernum":3,"maxplayernum":32})"));
  auto got = queryPalworldPopulation(Background(), server.Port(), bytes("s3cret"), thisProcess());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Count, 3);
  EXPECT_EQ(got->Capacity, 32);
  std::string head = server.Head();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // request begins with that line.
  EXPECT_EQ(head.rfind("GET /v1/api/metrics HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Basic " + encoding::StdEncoding.Encode(std::string_view("admin:s3cret"))),
            std::string::npos)
      << head;
}

TEST(PalworldPopulation, RefusalsAndBadAnswers) {
  struct Case {
    std::string response;
    std::optional<std::int64_t> count;  // nothing: refused
    std::optional<std::int64_t> capacity;
    bool authentication;
  };
  // A missing maximum leaves the capacity empty, but a maximum of the wrong type refuses the whole
  // answer, count included. Only 401 and 403 count as authentication failures; a redirect is
  // simply unavailable. The last body is valid JSON with a good count, refused because it is
  // longer than 65536 bytes.
  const Case cases[] = {
      {httpResponse("200 OK", R"({"currentplayernum":0})"), 0, std::nullopt, false},
      {httpResponse("401 Unauthorized", ""), std::nullopt, std::nullopt, true},
      {httpResponse("403 Forbidden", ""), std::nullopt, std::nullopt, true},
      {httpResponse("302 Found", "", "Location: http://127.0.0.1:1/v1/api/metrics\r\n"), std::nullopt,
       std::nullopt, false},
      {httpResponse("500 Internal Server Error", "{}"), std::nullopt, std::nullopt, false},
      {httpResponse("200 OK", R"({"maxplayernum":32})"), std::nullopt, std::nullopt, false},
      {httpResponse("200 OK", R"({"currentplayernum":-1})"), std::nullopt, std::nullopt, false},
      {httpResponse("200 OK", R"({"currentplayernum":2147483648})"), std::nullopt, std::nullopt, false},
      {httpResponse("200 OK", R"({"currentplayernum":1,"maxplayernum":"32"})"), std::nullopt, std::nullopt, false},
      {httpResponse("200 OK", "[1]"), std::nullopt, std::nullopt, false},
      {httpResponse("200 OK", R"({"currentplayernum":1,"pad":")" + std::string(65536, 'a') + "\"}"),
       std::nullopt, std::nullopt, false},
  };
  for (const Case& tc : cases) {
    MetricsServer server(tc.response);
    auto got = queryPalworldPopulation(Background(), server.Port(), bytes("pw"), thisProcess());
    (void)server.Head();
    if (tc.count) {
      ASSERT_TRUE(got) << tc.response.substr(0, 80);
      EXPECT_EQ(got->Count, *tc.count);
      EXPECT_EQ(got->Capacity, tc.capacity);
      continue;
    }
    ASSERT_FALSE(got) << tc.response.substr(0, 80);
    EXPECT_TRUE(Is(got.error(), tc.authentication ? playercount::ErrAuthentication : playercount::ErrUnavailable))
        << tc.response.substr(0, 80) << ": " << got.error().Message();
  }
  EXPECT_TRUE(Is(queryPalworldPopulation(Background(), 0, bytes("pw"), thisProcess()).error(), playercount::ErrUnavailable));
}

// The game writes its log in the machine's local time.
std::string stamp(Time t) {
  // Fractions of a second are dropped, so a time read back from a log line equals the original
  // only if that was a whole second.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
  return buf;
}

// With the fixture's starting time, a count of 3 and a machine on UTC, this gives "05/01/2024
// 10:00:00: Connections 3 ZDOS:1234  sent:0 recv:0".
std::string totalLine(Time t, int count) {
  return stamp(t) + ": Connections " + std::to_string(count) + " ZDOS:1234  sent:0 recv:0\n";
}

class ValheimReader : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "logs"); }

  // Creates the file when it is absent. The stream closes on return, so the next read sees the
  // text.
  void append(std::string_view text, const char* name = "logs/server.log") {
    std::ofstream out(dir_.path() / name, std::ios::binary | std::ios::app);
    out << text;
  }
  // Opens the folder anew for each read, while reader_ carries its state over. The default bound
  // is the epoch, which rules out no stamp used here.
  Result<ValheimCount> read(Time not_before = Time{}) {
    return reader_.read(Background(), *fs::Dir::Open(dir_.path().string()), "logs/server.log", not_before);
  }

  test::TempDir dir_;
  // A whole second, so that stamps survive the trip through the log unchanged. The clock must be
  // declared before the reader that is built on it.
  ManualClock clock_{FromUnixMilli(1714557600000)};
  valheimPopulationReader reader_{clock_};
};

TEST_F(ValheimReader, AnswersWithAFreshTotalAndForgetsItWhenSomeoneJoins) {
  Time now = clock_.Now();
  append("[Info] Server started\n" + totalLine(now - 2s, 3));
  auto got = read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Count, 3);
  EXPECT_EQ(got->Observed, now - 2s);

  // A join makes the earlier total out of date. The reader does not add one to it but reports the
  // count as unknown until the next total line.
  append(stamp(now) + ": Player joined server \"x\"\n");
  auto joined = read();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(Is(joined.error(), playercount::ErrUnavailable));
  append(totalLine(now, 4));
  got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 4);

  // Caught up but old: unknown.
  clock_.Advance(31s);
  // The total of 4 was stamped at the old time and is now 31 seconds old.
  auto stale = read();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), playercount::ErrUnavailable));
  // An unfinished line means the reader has not caught up.
  append(totalLine(clock_.Now(), 5).substr(0, 20));
  EXPECT_FALSE(read());
  // The first 20 characters were the stamp and its colon. The clock has not moved, so both calls
  // build the same line and this piece completes it.
  append(totalLine(clock_.Now(), 5).substr(20));
  got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 5);
}

// A stamp in a year Time cannot hold is no time the game wrote: the total
// does not count (it overflowed the conversion before). Found by the
// population fuzz target; its input is kept among the seeds.
TEST_F(ValheimReader, AStampBeyondWhatTimeHoldsIsNoStamp) {
  append("04/01/9289 09:59:58: Connections 3 ZDOS:1234  sent:0 recv:0\n");
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), playercount::ErrUnavailable));
  // The rejected stamp does no lasting harm: the next good total counts.
  append(totalLine(clock_.Now(), 2));
  got = read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Count, 2);
}

TEST_F(ValheimReader, ALargeLogIsReadFromItsLastWindowSkippingTheCutLine) {
  Time now = clock_.Now();
  // Over a mebibyte of filler separates this total of 9 from the 7 at the end.
  std::string early = totalLine(now, 9);
  std::string filler;
  while (filler.size() < 1024 * 1024) filler += "[Info] filler line " + std::string(100, 'f') + "\n";
  std::string tail = totalLine(now, 7);
  std::string body = early + filler;
  append(body + tail);
  auto got = read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Count, 7);

  // A total from before the run was first seen does not count.
  valheimPopulationReader fresh{clock_};
  // Both totals carry the stamp now, one second before the bound, so they are refused although the
  // clock says they are fresh. A new reader is used because reader_ has already consumed the log.
  auto old = fresh.read(Background(), *fs::Dir::Open(dir_.path().string()), "logs/server.log", now + 1s);
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), playercount::ErrUnavailable));
}

TEST_F(ValheimReader, TheFirstCutLineOfAWindowIsNeverCounted) {
  Time now = clock_.Now();
  // A total line that straddles the window's start: only its end is inside.
  std::string total = totalLine(now, 8);
  // The total and the filler together are one byte longer than the window, so reading starts at
  // the total's second character.
  std::string filler(valheimReadWindow + 1 - total.size(), 'z');
  // Line breaks every 100 bytes keep the filler from being one huge line, and the final one ends
  // the log on a complete line. That leaves the cut total as the only thing under test.
  for (std::size_t i = 99; i < filler.size(); i += 100) filler[i] = '\n';
  filler.back() = '\n';
  append("[Info] start\n" + total + filler);  // the window begins one byte into the total line
  auto cut = read();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), playercount::ErrUnavailable));
  append(totalLine(now, 2));
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 2);
}

TEST_F(ValheimReader, AReplacedLogStartsOver) {
  Time now = clock_.Now();
  append(totalLine(now, 3));
  ASSERT_TRUE(read());
  std::filesystem::remove(dir_.path() / "logs/server.log");
  // The new file holds no total, so an answer here could only be the 3 remembered from the removed
  // log.
  append("[Info] new log\n");
  EXPECT_FALSE(read());
  append(totalLine(now, 1));
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 1);
}

TEST_F(ValheimReader, UnsafePathsAndLinksAreRefused) {
  append(totalLine(clock_.Now(), 3));
  // The log exists and holds a fresh total, so the path alone causes each refusal. Even
  // "logs/../logs/server.log", which leads back to the same file, is refused.
  for (std::string_view path : {"logs\\server.log", "../server.log", "logs/../logs/server.log", "/logs/server.log",
                                "logs/", ""}) {
    auto got = reader_.read(Background(), *fs::Dir::Open(dir_.path().string()), path, Time{});
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(Is(got.error(), playercount::ErrUnavailable)) << path;
  }
  // Links are refused both as a folder on the way and as the file itself, though these two point
  // inside the same tree.
  std::filesystem::create_directory_symlink(dir_.path() / "logs", dir_.path() / "linked");
  auto got = reader_.read(Background(), *fs::Dir::Open(dir_.path().string()), "linked/server.log", Time{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), playercount::ErrUnavailable));
  std::filesystem::create_symlink(dir_.path() / "logs/server.log", dir_.path() / "logs/link.log");
  EXPECT_FALSE(reader_.read(Background(), *fs::Dir::Open(dir_.path().string()), "logs/link.log", Time{}));
}

TEST_F(ValheimReader, AnOverlongLineMakesTheCountUnknown) {
  Time now = clock_.Now();
  // The long line follows the total of 3 and could have said anything, so that total is dropped
  // until a new one arrives.
  append(totalLine(now, 3) + std::string(valheimLineBudget + 10, 'y') + "\n");
  EXPECT_FALSE(read());
  append(totalLine(now, 6));
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 6);
}

TEST(PopulationWindows, ANewRunGetsANewFirstSeenTimeAndReader) {
  ManualClock clock;
  populationWindows windows{clock};
  auto first = windows.after("a", {1, 2});
  clock.Advance(10s);
  auto same = windows.after("a", {1, 2});
  EXPECT_EQ(same.FirstSeen, first.FirstSeen);
  EXPECT_EQ(same.Reader, first.Reader);
  // Other run bytes under the same instance ID mean another run: it gets the current time, ten
  // seconds after the first, and a reader that remembers nothing of the old log.
  auto next = windows.after("a", {3});
  EXPECT_EQ(next.FirstSeen, clock.Now());
  EXPECT_NE(next.Reader, first.Reader);
}

}  // namespace
}  // namespace qb::gamehost::population
