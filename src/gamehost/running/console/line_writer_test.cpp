/*
 * Drives line writers through a store in a temporary directory and checks the entries that come
 * back from disk. The fixture's manual clock moves only when a test advances it, so partial-line
 * timers fire at chosen points. The fixture's tests write and then call closeAndRead, which closes
 * the run first because the run's own consumer thread writes the entries. The last test uses the
 * system clock and a store of its own.
 */
#include "gamehost/running/console/line_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qb::gamehost::console {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstance = "018f6b7e-1c2d-7abc-8def-0123456789ab";

class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions options;
    options.clock = &clock;
    auto opened = NewStore((tmp.path() / "instance-console").string(), std::move(options));
    ASSERT_TRUE(opened) << opened.error().Message();
    store = std::move(*opened);
    auto begun = store->Begin(kInstance);
    ASSERT_TRUE(begun) << begun.error().Message();
    run = *begun;
  }

  // Closes the run and returns what reached the disk, oldest first.
  std::vector<Entry> closeAndRead() {
    // Close returns after the consumer has finished with the queue, so the read below sees what
    // was queued. The cursor names segment 1, offset 0, the start of the run.
    run->Close();
    auto page = store->Read(Background(), kInstance, run->ID() + ":1:0", MaxPageBytes);
    if (!page) throw std::runtime_error(page.error().Message());
    return page->Entries;
  }

  static std::vector<std::string> texts(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.Text);
    return out;
  }

  // Members are destroyed in reverse order: the run and the store go before the directory they
  // write to and the clock they point to.
  ManualClock clock;
  test::TempDir tmp;
  std::unique_ptr<Store> store;
  std::shared_ptr<console::Run> run;
};

TEST_F(LineWriterTest, AnUnendedLineIsPublishedAfterTheDelayThenOnlyItsNewParts) {
  auto out = run->NewLineWriter("STDOUT");
  const Time first = clock.Now();
  EXPECT_EQ(out->Write("loading"), 7u);
  clock.Advance(PartialLineDelay - 1ns);
  clock.Advance(1ns);  // the partial piece is queued now
  clock.Advance(1s);
  out->Write(" world 50%");
  clock.Advance(PartialLineDelay);
  // The pending line is now "loading world 50% 100%"; as "loading world 50%" is already published,
  // the line end queues just the rest.
  out->Write(" 100%\n");
  out->Write("next\r\n");  // CR LF ends the line once
  out->Write("\n\r\n \t\n");  // empty and blank lines show nothing
  out->Close();

  auto entries = closeAndRead();
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"loading", "[续行]  world 50%", "[续行]  100%", "next"}));
  // Every piece of a line carries the time of its first byte.
  EXPECT_EQ(entries[0].At, first);
  EXPECT_EQ(entries[2].At, first);
  EXPECT_EQ(entries[0].Source, "STDOUT");
}

TEST_F(LineWriterTest, ASecretSplitAcrossScreenRowsIsStillRedacted) {
  auto out = run->NewLineWriter("STDOUT");
  // The row change keeps "auth_token=" as both pending and published, so the value then gives
  // "auth_token=[REDACTED]", a plain continuation.
  out->Write("server auth_token=");
  out->Write(std::string(1, SoftLineBoundary));
  out->Write("s3cr3t-value\n");
  // The value first arrives on the second row: the key and sign stay, the
  // value replaces nothing already shown.
  out->Write("rcon password ");
  // The sign stands apart from the key, so the tail kept is "password = ". Redaction turns it into
  // "password=[REDACTED]", which no longer begins with the published "password =", hence a
  // correction.
  out->Write("=");
  out->Write(" ");
  out->Write(std::string(1, SoftLineBoundary));
  out->Write("hunter2 ok\n");
  out->Close();

  auto entries = closeAndRead();
  EXPECT_EQ(texts(entries), (std::vector<std::string>{
                                "server auth_token=",
                                "[续行] [REDACTED]",
                                "rcon password =",
                                "[续行更正] password=[REDACTED] ok",
                            }));
  for (const Entry& e : entries) {
    EXPECT_EQ(e.Text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(e.Text.find("hunter2"), std::string::npos);
  }
  // Reads the segment file itself, since the check is on the stored bytes and not just on the
  // decoded entries.
  std::ifstream raw(tmp.path() / "instance-console" / std::string(kInstance) / (run->ID() + "-000001.jsonl"));
  std::string file((std::istreambuf_iterator<char>(raw)), {});
  EXPECT_EQ(file.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
}

TEST_F(LineWriterTest, OverlongLinesAreCutAndReportedOncePerRun) {
  auto out = run->NewLineWriter("STDERR");
  out->Write(std::string(5000, 'a') + "\n");
  out->Write(std::string(4097, 'b') + "\n");
  out->Write("short\n");
  out->Close();

  auto entries = closeAndRead();
  ASSERT_EQ(entries.size(), 4u);
  // The gap is queued when byte 4097 arrives, before the line end queues the cut line, so it comes
  // first. The second long line reports the same message, which the run lets through once.
  EXPECT_EQ(entries[0], (Entry{clock.Now(), "SYSTEM", std::string(GapLineOverBudget), true}));
  EXPECT_EQ(entries[1].Text, std::string(4096, 'a'));
  EXPECT_EQ(entries[2].Text, std::string(4096, 'b'));
  EXPECT_EQ(entries[3].Text, "short");
}

TEST_F(LineWriterTest, AnIncompleteCharacterWaitsForItsLastByte) {
  auto out = run->NewLineWriter("STDOUT");
  out->Write("ab\xE4\xB8");
  clock.Advance(PartialLineDelay);
  out->Write("\xAD");
  clock.Advance(PartialLineDelay);
  // The whole line is already published, so its end adds no third entry.
  out->Write("\n");
  out->Close();
  EXPECT_EQ(texts(closeAndRead()), (std::vector<std::string>{"ab", "[续行] 中"}));
}

TEST_F(LineWriterTest, ResetDropsThePendingLineAndClosepublishesIt) {
  auto tailed = run->NewLineWriter("GAME_FILE");
  tailed->Write("half a line");
  tailed->Reset();
  // Reset stopped the timer and emptied the line, so the delay passes without an entry.
  clock.Advance(PartialLineDelay);
  tailed->Write("kept");
  tailed->Close();
  tailed->Write("after close\n");

  // A writer still open when the run closes is closed by it.
  auto open = run->NewLineWriter("STDOUT");
  open->Write("last words");
  auto entries = closeAndRead();
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"kept", "last words"}));

  // Writers made for a closed run discard their input.
  auto late = run->NewLineWriter("STDOUT");
  late->Write("ignored\n");
  late->Close();
  auto again = store->Read(Background(), kInstance, run->ID() + ":1:0", MaxPageBytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entries.size(), 2u);
}

TEST(LineWriterRealClock, PartialLinesAndCloseRaceWithoutLoss) {
  // The system clock's timer thread flushes while the writer closes.
  test::TempDir tmp;
  auto store = NewStore((tmp.path() / "c").string(), {.clock = &SystemClockInstance()});
  ASSERT_TRUE(store);
  auto run = (*store)->Begin(kInstance);
  ASSERT_TRUE(run);
  std::vector<std::shared_ptr<LineWriter>> writers;
  for (int i = 0; i < 4; ++i) writers.push_back((*run)->NewLineWriter("STDOUT"));
  for (int i = 0; i < 4; ++i) writers[i]->Write("line " + std::to_string(i));
  // Either the timer or the destructor may flush a line first; published_ keeps the other from
  // queueing it again.
  writers.clear();  // destroying a writer publishes its line
  (*run)->Close();
  auto page = (*store)->Read(Background(), kInstance, "", MaxPageBytes);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Entries.size(), 4u);
}

}  // namespace
}  // namespace qb::gamehost::console
