#include "gamehost/deploy/steamcmd/evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs/fs.h"
#include "support/temp_dir.h"

namespace qb::gamehost::steamcmd {
namespace {

namespace stdfs = std::filesystem;

class SteamEvidenceTest : public ::testing::Test {
 protected:
  void append(std::string_view text) {
    stdfs::create_directories(work() / "logs");
    std::ofstream(work() / "logs/content_log.txt", std::ios::app | std::ios::binary) << text;
  }
  stdfs::path work() const { return dir_.path() / "steamcmd"; }
  // The working folder held, as the run holds it.
  fs::Dir held() const {
    stdfs::create_directories(work());
    return fs::Dir::Open(work().string()).value();
  }
  test::TempDir dir_;
};

const std::string kCompleted =
    "[2024-05-01 10:00:00] AppID 10 update started : download 0/100, store 0/100\n"
    "[2024-05-01 10:00:05] AppID 10 finished update, 1 mounted depots (BuildID 77) : ok\n"
    "[2024-05-01 10:00:06] AppID 10 state changed : Fully Installed,\n"
    "[2024-05-01 10:00:07] AppID 10 scheduler finished : removed from schedule (result No Error, state 0xc)\n";

TEST_F(SteamEvidenceTest, OpenerRefusesWhatIsNotAPlainFile) {
  append("x");
  EXPECT_TRUE(openSteamEvidenceFile(held(), "logs/content_log.txt"));
  EXPECT_EQ(openSteamEvidenceFile(held(), "logs").error().Message(), "steam evidence is not a regular file");
  stdfs::create_symlink(work() / "logs/content_log.txt", work() / "link.txt");
  EXPECT_FALSE(openSteamEvidenceFile(held(), "link.txt"));
  EXPECT_FALSE(openSteamEvidenceFile(held(), "../outside"));
}

TEST_F(SteamEvidenceTest, CompletionOfWhatTheRunAppended) {
  // No log before the run: the whole new log is read.
  auto fresh = captureSteamContentLog(held(), "logs/content_log.txt");
  EXPECT_TRUE(fresh.valid);
  append(kCompleted);
  EXPECT_EQ(fresh.completion(held(), "10"), (std::pair<std::string, std::string>{"COMPLETED", "77"}));
  EXPECT_EQ(fresh.completion(held(), "11").first, "COMPLETION_MISSING");

  // What was there before the mark does not count.
  auto mark = captureSteamContentLog(held(), "logs/content_log.txt");
  EXPECT_EQ(mark.completion(held(), "10").first, "COMPLETION_MISSING");
  append(kCompleted + "[2024-05-01 10:00:08] AppID 10 state changed : Update Required,\n");
  EXPECT_EQ(mark.completion(held(), "10").first, "COMPLETION_MISSING");

  // Build 0 never counts.
  auto zero = captureSteamContentLog(held(), "logs/content_log.txt");
  std::string build0 = kCompleted;
  build0.replace(build0.find("BuildID 77"), 10, "BuildID 0");
  append(build0);
  EXPECT_EQ(zero.completion(held(), "10").first, "COMPLETION_MISSING");
}

TEST_F(SteamEvidenceTest, ReplacedTruncatedAndLargeLogs) {
  append(kCompleted);
  auto mark = captureSteamContentLog(held(), "logs/content_log.txt");
  // Rotated: the old log moved aside, a new one at the path.
  stdfs::rename(work() / "logs/content_log.txt", work() / "logs/content_log.previous.txt");
  append(kCompleted + kCompleted);
  EXPECT_EQ(mark.completion(held(), "10").first, "REPLACED_OR_TRUNCATED");

  auto before = captureSteamContentLog(held(), "logs/content_log.txt");
  stdfs::resize_file(work() / "logs/content_log.txt", 10);
  EXPECT_EQ(before.completion(held(), "10").first, "REPLACED_OR_TRUNCATED");

  // 3 MiB appended: only the last MiB is read, its first partial line skipped.
  auto big = captureSteamContentLog(held(), "logs/content_log.txt");
  append(std::string(3 << 20, 'x') + "\n" + kCompleted);
  EXPECT_EQ(big.completion(held(), "10"), (std::pair<std::string, std::string>{"COMPLETED", "77"}));

  stdfs::remove(work() / "logs/content_log.txt");
  stdfs::create_directory(work() / "logs/content_log.txt");
  EXPECT_FALSE(captureSteamContentLog(held(), "logs/content_log.txt").valid);
  EXPECT_EQ(steamContentLogCursor{}.completion(held(), "10").first, "BASELINE_UNAVAILABLE");
  const steamContentLogCursor directory{.path = "logs/content_log.txt", .valid = true};
  EXPECT_EQ(directory.completion(held(), "10").first, "UNREADABLE");
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
