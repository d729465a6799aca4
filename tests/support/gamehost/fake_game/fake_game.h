// Runs the fake game server (qb-fake-game, main/main.cpp says what it
// speaks) as a child process of a test: its standard input is a pipe the
// test writes to, its console lines are read back one at a time, and the
// ports it chose are taken from its "LISTEN" lines.
//
//   auto game = test::FakeGame::Start({"--rcon-port", "0", "--players", "2"});
//   ASSERT_TRUE(game.WaitForLine("READY"));
//   int port = game.Port("rcon");
//   game.WriteLine("stop");
//   EXPECT_EQ(game.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

// The path of the built fake game server.
const char* FakeGameExecutable();
// Its SHA-256 as 64 lower-case hexadecimal digits.
std::string FakeGameSHA256();
// The environment entry ("NAME=value") by which a service built with test
// overrides takes the fake game for the verified Palworld server: its
// native deployments are then those whose server executable is this digest.
std::string FakePalworldServerPin();

class FakeGame {
 public:
  static FakeGame Start(const std::vector<std::string>& args);

  FakeGame(FakeGame&& other) noexcept;
  FakeGame& operator=(FakeGame&& other) noexcept;
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;
  // Kills a child still running.
  ~FakeGame();

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads console lines until one contains text; false when the stream ends
  // or the timeout passes. Every line read is kept in Lines().
  bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::vector<std::string>& Lines() const { return lines_; }
  // The port of a "LISTEN <name> <port>" line read so far, or -1.
  int Port(std::string_view name) const;

  bool WriteLine(std::string_view line);
  void Signal(int sig);
  // Waits for the exit: the exit code, 128 + the signal for a killed
  // process, or -1 when it did not end within the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  FakeGame() = default;
  void reset();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::map<std::string, int, std::less<>> ports_;
};

}  // namespace qb::test
