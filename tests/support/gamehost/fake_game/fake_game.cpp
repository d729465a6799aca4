/*
 * Starts the fake game with its standard input and output on two pipes, and keeps the process ID
 * and the parent's pipe ends in a move-only object. Console output is read only inside
 * WaitForLine, which also fills the port table, so Port knows a name only after a wait has read
 * past its line. Wait reaps the child and clears the process ID; whatever is still held at
 * destruction is killed and reaped by reset.
 */
#include "support/gamehost/fake_game/fake_game.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

namespace qb::test {

const char* FakeGameExecutable() { return QB_FAKE_GAME_EXECUTABLE; }

std::string FakeGameSHA256() {
  std::ifstream in(FakeGameExecutable(), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return encoding::HexEncode(crypto::Sha256Sum(bytes.str()));
}

std::string FakePalworldServerPin() { return "QUILLBROOK_TEST_PALWORLD_SERVER_SHA256=" + FakeGameSHA256(); }

FakeGame FakeGame::Start(const std::vector<std::string>& args) {
  FakeGame game;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return game;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return game;
  }
  // Built before the fork, so the child only redirects and executes. The pointers borrow from
  // args, which outlives the call.
  std::vector<char*> argv{const_cast<char*>(FakeGameExecutable())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The dup2 copies lose close-on-exec while the four original ends keep it, so the game holds
  // just its standard streams. A failed exec still counts as started and shows up as exit code
  // 127.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return game;
  }
  game.pid_ = pid;
  game.in_ = in[1];
  game.out_ = out[0];
  return game;
}

FakeGame::FakeGame(FakeGame&& other) noexcept { *this = std::move(other); }

FakeGame& FakeGame::operator=(FakeGame&& other) noexcept {
  if (this != &other) {
    // Ends the child this object already holds before taking over the other's.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    buffer_ = std::move(other.buffer_);
    lines_ = std::move(other.lines_);
    ports_ = std::move(other.ports_);
  }
  return *this;
}

FakeGame::~FakeGame() { reset(); }

void FakeGame::reset() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  pid_ = in_ = out_ = -1;
}

bool FakeGame::WaitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are searched before the deadline is checked, and a match returns at once,
    // leaving later lines for the next call.
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.starts_with("LISTEN ")) {
        // For "LISTEN rcon 27015" the name starts at 7 and the space is at 11, giving "rcon" and
        // 27015.
        const std::size_t sp = line.find(' ', 7);
        if (sp != std::string::npos) ports_[line.substr(7, sp - 7)] = std::atoi(line.c_str() + sp + 1);
      }
      lines_.push_back(line);
      if (line.find(text) != std::string::npos) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[1024];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

int FakeGame::Port(std::string_view name) const {
  auto it = ports_.find(name);
  return it == ports_.end() ? -1 : it->second;
}

bool FakeGame::WriteLine(std::string_view line) {
  if (in_ < 0) return false;
  std::string data(line);
  data.push_back('\n');
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void FakeGame::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int FakeGame::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the ID may be reused by the system, so Signal and reset must no longer see
      // it.
      pid_ = -1;
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qb::test
