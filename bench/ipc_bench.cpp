// The local API of the running service against a raw Unix-socket echo of the
// same frame sizes (the limit): request round trip (p50, p99) and throughput
// with 1 session, with 16 clients at once (each a session of its own, a
// Hello and then health requests; the 16 clients' rate against the one
// session's, paired by round) and with 16 requests in flight on one
// session; a second client's busy answer while a session is served, and
// the handoff to the next client once the served one closes. Also the service's start-up, from exec to a Hello
// answered, and its resident memory after start and after 10,000 health
// requests.
//
//   QB_SERVICE_EXECUTABLE=<quillbrook-service> ipc_bench   (bench/run sets it)
//
// As root the clients take the unprivileged uid 65534 for their connects, as
// the desktop user would be (the service never admits root).
//
// Start-up is measured on a fresh data root and again on the root the first
// start left (the start users meet at every boot), by the service as built
// and, with QB_GAMEHOST_SERVICE_EXECUTABLE, by one built with a game host
// (bench/run builds it: the game host journal, its runtime and local mod
// management open at start).
//
// What limits it now (each run's figures, the profiles and the traces are in
// bench/results/, the account of this one in limits-2026-12-31.md):
//   start-up:  mapping the libraries, opening both databases with the schema
//              reads and integrity checks a start makes before it trusts
//              them, the trust configuration's binding and, with a game host,
//              its journal, identity and runtime, all before the socket is
//              served;
//   one session: the goal is 0.9 of the echo. The request's own work is a
//              fraction of a microsecond of a round trip near 25 us; the rest
//              is the kernel's: each round trip is two wake-ups of a sleeping
//              thread on another processor, and where the scheduler places
//              each side's new session thread moves a run's median by a
//              tenth (pinned to one processor the service reads 0.98);
//   16 clients: the service serves one session at a time and answers a
//              second client busy, so the row measures sessions one after
//              another, each client trying again after the desktop client's
//              pause between tries (100 ms);
//   16 in flight: requests read together are served one after another and
//              answered with one write, where the echo reads and writes each
//              frame alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/socket_listener.h"
#include "harness.h"
#include "support/ipc/ipc_client.h"

namespace qb::bench {
namespace {

namespace ipc = desktop::ipc;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;    // requests of one latency round
constexpr int kSessions = 16;        // sessions of the concurrent throughput
constexpr int kPerSession = 250;     // requests of each of those sessions
constexpr int kMemoryRequests = 10'000;
constexpr int kInFlight = 16;       // requests sent ahead on one session
// Rounds of the 1-session and 16-client rows: a round's rate falls in one of
// two groups (see above), and the median of more rounds lands in the same
// group more often.
constexpr int kThroughputRounds = 9;
constexpr int kHandoffRounds = 21;

unsigned desktopUID() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the service

struct Service {
  pid_t pid = -1;
  std::string pipe;
};

// The data root and socket folder of service n, made (with the modes that
// let the desktop user reach the socket) before the clock of a start runs:
// the shell that made them was in the timed span (5 to 8 ms of it here).
// The data root is made by its first step, as away from /var/lib no start
// makes one.
void prepareServiceRoot(const std::string& executable, const ScratchDir& dir, int n) {
  const std::string root = dir.File("service" + std::to_string(n));
  Shell("mkdir -p '" + root + "/run' && chmod 0755 '" + root + "' '" + root + "/run' && env -i QUILLBROOK_PROGRAMDATA='" +
        root + "' '" + executable + "' --init-data-root >/dev/null 2>&1");
}

Service startService(const std::string& executable, const ScratchDir& dir, int n) {
  const std::string root = dir.File("service" + std::to_string(n));
  const std::string run = root + "/run";
  std::vector<std::string> env = {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + root,
                                  "QUILLBROOK_PIPE_DIR=" + run,
                                  "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0) Fatal("fork failed");
  return {pid, run + "/" + std::string(ipc::ServiceSocketName)};
}

void stopService(Service& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  s.pid = -1;
}

// Connects as the desktop user. Credentials are per thread on Linux, so the
// connecting thread alone takes the uid, and gives it back after.
Result<std::unique_ptr<test::IPCClient>> connectAsDesktopUser(const std::string& pipe) {
  const bool switched = desktopUID() != ::geteuid();
  if (switched && ::syscall(SYS_setresuid, -1, desktopUID(), -1) != 0) {
    return Fail(Error::New("cannot take the desktop user's uid"));
  }
  auto client = test::IPCClient::Connect(pipe);
  if (switched) (void)::syscall(SYS_setresuid, -1, 0, -1);
  return client;
}

std::unique_ptr<test::IPCClient> session(const std::string& pipe) {
  auto client = connectAsDesktopUser(pipe);
  if (!client) Fatal("connect: " + client.error().Message());
  if (auto hello = (*client)->Hello(); !hello) Fatal("hello: " + hello.error().Message());
  return std::move(*client);
}

void health(test::IPCClient& client) {
  auto reply = client.Call(ipc::OperationGetHealth);
  if (!reply) Fatal("health request: " + reply.error().Message());
  if (reply->Status == ipc::StatusError) Fatal("health request answered " + reply->Error->Code);
}

// Exec to a Hello answered: connects are tried until the socket accepts.
double startUp(const std::string& executable, const ScratchDir& dir, int n, Service& out) {
  prepareServiceRoot(executable, dir, n);
  const auto t0 = Clock::now();
  out = startService(executable, dir, n);
  for (;;) {
    if (auto client = connectAsDesktopUser(out.pipe); client && (*client)->Hello()) return since(t0);
    if (since(t0) > 60) {
      // Not left running after the bench: a later row would meet its socket.
      stopService(out);
      Fatal("the service did not answer a Hello within 60 s (the desktop user connects: can it reach $TMPDIR?)");
    }
    int status = 0;
    if (::waitpid(out.pid, &status, WNOHANG) == out.pid) Fatal("the service ended during start-up");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Resident memory from smaps_rollup: all of it, and the part that is
// anonymous (the rest is mapped files: code and read-only data).
struct Resident {
  double total = 0;
  double anonymous = 0;
};

Resident residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Resident r;
  auto kib = [&](std::string_view key) { return std::stod(line.substr(key.size())) / 1024; };
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) r.total = kib("Rss:");
    if (line.rfind("Anonymous:", 0) == 0) r.anonymous = kib("Anonymous:");
  }
  return r;
}

// A health request and its answer as the service makes them: the frames'
// sizes, and the answer, whose other requests' answers differ from it only in
// their IDs.
struct HealthExchange {
  std::size_t requestBytes = 0;
  std::size_t responseBytes = 0;
  ipc::Envelope answer;
};

HealthExchange healthExchange(const std::string& pipe) {
  auto client = session(pipe);
  auto sent = client->Send(ipc::OperationGetHealth);
  if (!sent) Fatal(sent.error().Message());
  auto reply = client->Await(*sent);
  if (!reply) Fatal(reply.error().Message());
  if (reply->Status != ipc::StatusOK) Fatal("the health request was not answered OK");
  auto q = ipc::MarshalEnvelope(*sent);
  auto r = ipc::MarshalEnvelope(*reply);
  if (!q || !r) Fatal("cannot encode the health exchange");
  return {q->size() + 4, r->size() + 4, std::move(*reply)};
}

// ---- the echo: one thread per connection, reads a frame, answers a frame
// of the response's size.

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A peer gone is a failed send, not SIGPIPE: a busy service closes a new
// connection unread.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::vector<std::uint8_t> frame(std::size_t total) {
  std::vector<std::uint8_t> f(total, 0x5a);
  const auto length = static_cast<std::uint32_t>(total - 4);
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  return f;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

pid_t startEcho(const std::string& path, std::size_t responseBytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    Fatal("echo: cannot listen on " + path);
  }
  ::chmod(path.c_str(), 0666);
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::vector<std::uint8_t> reply = frame(responseBytes);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, &reply] {
        std::array<std::uint8_t, 4> header{};
        std::vector<std::uint8_t> payload;
        while (readAll(c, header.data(), 4)) {
          const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
          payload.resize(n);
          if (!readAll(c, payload.data(), n) || !writeAll(c, reply.data(), reply.size())) break;
        }
        ::close(c);
      }).detach();  // the process ends with SIGKILL; nothing to join
    }
  }
  ::close(fd);
  return pid;
}

struct EchoClient {
  int fd = -1;
  std::vector<std::uint8_t> request, response;
  EchoClient(const std::string& path, std::size_t q, std::size_t r) : request(frame(q)), response(r) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fatal("echo: connect");
  }
  ~EchoClient() { ::close(fd); }
  void send() {
    if (!writeAll(fd, request.data(), request.size())) Fatal("echo: send failed");
  }
  void receive() {
    if (!readAll(fd, response.data(), response.size())) Fatal("echo: receive failed");
  }
  void call() {
    send();
    receive();
  }
};

// ---- the service's client in the timed rows: what a desktop application
// must do for a request and no more, as the echo's client copies a fixed
// frame. The request frames are encoded before the timed span (their IDs
// drawn then), and each answer is held whole against the one its request
// must get (the frame's length, the request and correlation IDs at their
// place, the status and the health payload) by one comparison; one that
// differs is decoded: an event is passed over, anything else ends the
// benchmark. A receive timeout set once on the socket bounds every wait, as
// the test client's limit armed for each answer does.

constexpr auto kReceiveLimit = std::chrono::minutes(5);  // the test client's receiveLimit
// A busy socket is tried again as the desktop application (and the test
// client) does.
constexpr int kBusyAttempts = 300;
constexpr auto kBusyPause = std::chrono::milliseconds(100);
// Far beyond a round, so no request of a prepared set meets its deadline.
constexpr auto kRequestDeadline = std::chrono::minutes(5);

// n health requests, each an encoded frame, and the envelope each must be
// answered with, encoded (a frame's payload).
struct HealthRequests {
  std::vector<ipc::Bytes> frames;
  std::vector<ipc::Bytes> answers;
};

HealthRequests prepareHealth(const HealthExchange& exchange, std::size_t n) {
  HealthRequests out;
  out.frames.reserve(n);
  out.answers.reserve(n);
  const std::int64_t deadline =
      qb::UnixMilli(std::chrono::time_point_cast<qb::Duration>(std::chrono::system_clock::now() + kRequestDeadline));
  ipc::Envelope request{.ProtocolMajor = ipc::ProtocolMajor,
                        .ProtocolMinor = ipc::ProtocolMinor,
                        .Kind = ipc::KindRequest,
                        .Operation = ipc::OperationGetHealth,
                        .DeadlineUnixMilliseconds = deadline,
                        .PayloadField = ipc::requestPayloadField(ipc::OperationGetHealth)};
  ipc::Envelope answer = exchange.answer;
  for (std::size_t i = 0; i < n; ++i) {
    request.RequestID = answer.RequestID = test::RandomIPCID();
    request.CorrelationID = answer.CorrelationID = test::RandomIPCID();
    auto encoded = ipc::MarshalEnvelope(request);
    auto expected = ipc::MarshalEnvelope(answer);
    if (!encoded || !expected) Fatal("cannot encode a health request");
    ipc::Bytes frame;
    if (ipc::AppendFrame(frame, *encoded)) Fatal("cannot frame a health request");
    out.frames.push_back(std::move(frame));
    out.answers.push_back(std::move(*expected));
  }
  return out;
}

// The socket's reads for a FrameReader; the receive timeout is the socket's.
class socketReader final : public ipc::Reader {
 public:
  explicit socketReader(int fd) : fd_(fd) {}
  qb::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0 || errno == ECONNRESET) return qb::Fail(ipc::ErrEndOfStream);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return qb::Fail(qb::Error::New("no answer from the service within 5 minutes"));
      }
      return qb::Fail(qb::Error::New(std::string("read: ") + std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

class ServiceClient {
 public:
  // Connects as the desktop user and says Hello, again while the socket
  // answers busy.
  explicit ServiceClient(const std::string& pipe) {
    for (int attempt = 1;; ++attempt) {
      connect(pipe);
      if (hello()) return;
      if (attempt >= kBusyAttempts) Fatal("the service answered busy " + std::to_string(attempt) + " times");
      disconnect();
      std::this_thread::sleep_for(kBusyPause);
    }
  }
  ~ServiceClient() { disconnect(); }
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  void send(const HealthRequests& r, std::size_t i) {
    if (!writeAll(fd_, r.frames[i].data(), r.frames[i].size())) Fatal("health request: send failed");
  }
  void receive(const HealthRequests& r, std::size_t i) {
    for (;;) {
      const ipc::ByteView frame = next();
      if (std::ranges::equal(frame, r.answers[i])) return;
      passOver(frame);
    }
  }
  void call(const HealthRequests& r, std::size_t i) {
    send(r, i);
    receive(r, i);
  }
  // The answer of any one of the requests sent and not yet answered, which
  // leaves them; the oldest is looked for first, as quick requests are
  // answered in order.
  void receiveAny(const HealthRequests& r, std::deque<std::size_t>& outstanding) {
    for (;;) {
      const ipc::ByteView frame = next();
      for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
        if (std::ranges::equal(frame, r.answers[*it])) {
          outstanding.erase(it);
          return;
        }
      }
      passOver(frame);
    }
  }

 private:
  void connect(const std::string& pipe) {
    const bool switched = desktopUID() != ::geteuid();
    if (switched && ::syscall(SYS_setresuid, -1, desktopUID(), -1) != 0) Fatal("cannot take the desktop user's uid");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(pipe);
    const bool connected = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (switched) (void)::syscall(SYS_setresuid, -1, 0, -1);
    if (!connected) Fatal("connect to the service's socket: " + std::string(std::strerror(errno)));
    const timeval limit{.tv_sec = std::chrono::seconds(kReceiveLimit).count(), .tv_usec = 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) Fatal("cannot set a receive timeout");
    reader_ = std::make_unique<socketReader>(fd_);
    frames_ = std::make_unique<ipc::FrameReader>(*reader_);
  }
  void disconnect() {
    frames_.reset();
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False when the service closed the connection first: the socket is busy.
  bool hello() {
    ipc::Envelope request{.ProtocolMajor = ipc::ProtocolMajor,
                          .ProtocolMinor = ipc::ProtocolMinor,
                          .Kind = ipc::KindRequest,
                          .Operation = ipc::OperationHello,
                          .RequestID = test::RandomIPCID(),
                          .CorrelationID = test::RandomIPCID(),
                          .DeadlineUnixMilliseconds = qb::UnixMilli(std::chrono::time_point_cast<qb::Duration>(
                              std::chrono::system_clock::now() + kRequestDeadline)),
                          .PayloadField = ipc::requestPayloadField(ipc::OperationHello),
                          .Payload = ipc::MarshalHelloRequest(ipc::HelloRequest{.UIVersion = "0.1.0-bench",
                                                                                .BuildChannel = "bench",
                                                                                .MinimumProtocolMajor = 1,
                                                                                .MaximumProtocolMajor = 1})};
    auto encoded = ipc::MarshalEnvelope(request);
    ipc::Bytes frame;
    if (!encoded || ipc::AppendFrame(frame, *encoded)) Fatal("cannot encode the Hello request");
    // A Hello the service closed on first may fail to leave: busy as well.
    if (!writeAll(fd_, frame.data(), frame.size())) return false;
    auto answer = frames_->Next();
    if (!answer && qb::Is(answer.error(), ipc::ErrEndOfStream)) return false;
    if (!answer) Fatal("Hello: " + answer.error().Message());
    auto reply = ipc::UnmarshalEnvelope(*answer);
    if (!reply || reply->RequestID != request.RequestID || reply->Status != ipc::StatusOK) {
      Fatal("Hello was not answered OK");
    }
    return true;
  }
  ipc::ByteView next() {
    auto frame = frames_->Next();
    if (!frame) Fatal("health request: " + frame.error().Message());
    return *frame;
  }
  // A frame that is no awaited answer: an event is passed over.
  static void passOver(ipc::ByteView frame) {
    auto envelope = ipc::UnmarshalEnvelope(frame);
    if (!envelope) Fatal("health request: " + envelope.error().Message());
    if (envelope->Kind == ipc::KindEvent) return;
    if (envelope->Status == ipc::StatusError && envelope->Error) {
      Fatal("health request answered " + envelope->Error->Code);
    }
    Fatal("health request: an answer that is not the one awaited");
  }

  int fd_ = -1;
  std::unique_ptr<socketReader> reader_;
  std::unique_ptr<ipc::FrameReader> frames_;
};

// ---- the measured work

// Latencies of n requests on one session.
template <typename Call>
std::vector<double> latencies(int n, Call&& call) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    call();
    out.push_back(since(t0));
  }
  return out;
}

// Runs sessions threads, each making its session and its requests.
template <typename Work>
void concurrently(int sessions, Work&& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

// n requests on one session with inFlight of them sent ahead: a request
// leaves whenever one has been answered.
void pipelined(ServiceClient& client, const HealthRequests& r, int inFlight) {
  std::deque<std::size_t> outstanding;
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    if (static_cast<int>(outstanding.size()) == inFlight) client.receiveAny(r, outstanding);
    client.send(r, i);
    outstanding.push_back(i);
  }
  while (!outstanding.empty()) client.receiveAny(r, outstanding);
}

void pipelined(EchoClient& client, int n, int inFlight) {
  int outstanding = 0;
  for (int i = 0; i < n; ++i) {
    if (outstanding == inFlight) {
      client.receive();
      --outstanding;
    }
    client.send();
    ++outstanding;
  }
  for (; outstanding > 0; --outstanding) client.receive();
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  using namespace qb::bench;
  const char* path = argc == 2 ? argv[1] : std::getenv("QB_SERVICE_EXECUTABLE");
  if (path == nullptr || *path == '\0') Fatal("usage: ipc_bench <quillbrook-service executable>");
  const std::string executable = path;
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the desktop user reaches the sockets

  // Start-up and memory, a fresh data root each round, and a second start on
  // that root (the start users meet at every boot).
  auto startUpRows = [&](const std::string& exe, const std::string& what, int first, bool loaded) {
    std::vector<double> starts, again, rssStart, anonStart, rssAfter, startCPU;
    for (int round = 0; round < 5; ++round) {
      Service s;
      const double cpu0 = CPUSeconds();
      const double took = startUp(exe, dir, first + round, s);
      starts.push_back(took);
      startCPU.push_back(CPUSeconds({s.pid}) - cpu0);
      const Resident resident = residentMiB(s.pid);
      rssStart.push_back(resident.total);
      anonStart.push_back(resident.anonymous);
      if (round == 0 && loaded) {
        auto client = session(s.pipe);
        for (int i = 0; i < kMemoryRequests; ++i) health(*client);
        client.reset();
        rssAfter.push_back(residentMiB(s.pid).total);
      }
      stopService(s);
      again.push_back(startUp(exe, dir, first + round, s));
      stopService(s);
    }
    Print({.work = "start-up" + what + ": exec to a Hello answered, fresh data root", .unit = "ms",
           .ours = Median(starts) * 1000, .ours_cpu = Median(startCPU)});
    Print({.work = "start-up" + what + ": exec to a Hello answered, existing data root", .unit = "ms",
           .ours = Median(again) * 1000});
    Print({.work = "resident memory after start" + what, .unit = "MiB", .ours = Median(rssStart)});
    Print({.work = "  of which anonymous" + what, .unit = "MiB", .ours = Median(anonStart)});
    Print({.work = "  of which mapped files" + what, .unit = "MiB", .ours = Median(rssStart) - Median(anonStart)});
    if (loaded) {
      Print({.work = "resident memory after 10,000 health requests" + what, .unit = "MiB", .ours = Median(rssAfter)});
    }
  };
  startUpRows(executable, "", 0, true);
  // The same service built with a game host trust configuration: the game
  // host journal, its runtime and local mod management open at start.
  if (const char* full = std::getenv("QB_GAMEHOST_SERVICE_EXECUTABLE"); full != nullptr && *full != '\0') {
    startUpRows(full, " with a game host and local mod management", 50, false);
  }

  Service service;
  (void)startUp(executable, dir, 100, service);
  const HealthExchange exchange = healthExchange(service.pipe);
  const std::size_t requestBytes = exchange.requestBytes;
  const std::size_t responseBytes = exchange.responseBytes;
  const std::string echoPath = dir.File("echo.sock");
  const pid_t echo = startEcho(echoPath, responseBytes);
  const std::string sizes = " (" + std::to_string(requestBytes) + " B request, " + std::to_string(responseBytes) +
                            " B response)";

  // Round trips: the medians over rounds of each round's p50 and p99.
  std::vector<double> p50[2], p99[2], cpu[2];
  for (int round = 0; round < Rounds(5); ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool ours = (round + k) % 2 == 0;
      std::vector<double> lat;
      const HealthRequests requests = ours ? prepareHealth(exchange, kRoundTrips) : HealthRequests();
      Sample s = Measure(
          [&] {
            if (ours) {
              ServiceClient client(service.pipe);
              std::size_t i = 0;
              lat = latencies(kRoundTrips, [&] { client.call(requests, i++); });
            } else {
              EchoClient client(echoPath, requestBytes, responseBytes);
              lat = latencies(kRoundTrips, [&] { client.call(); });
            }
          },
          {ours ? service.pid : echo});
      p50[ours ? 0 : 1].push_back(Quantile(lat, 0.50) * 1e6);
      p99[ours ? 0 : 1].push_back(Quantile(lat, 0.99) * 1e6);
      cpu[ours ? 0 : 1].push_back(s.cpu);
    }
  }
  for (auto [name, values] : {std::pair{"p50", p50}, std::pair{"p99", p99}}) {
    Print({.work = std::string("IPC health round trip ") + name + sizes, .unit = "us", .ours = Median(values[0]),
           .ours_cpu = Median(cpu[0]), .peer = "Unix-socket echo", .theirs = Median(values[1]),
           .theirs_cpu = Median(cpu[1]), .limit = true});
  }

  // Throughput, 1 and 16 concurrent sessions, their rounds taken in turn:
  // the 16 clients are held against the one session, and the load of this
  // machine moves both by half from one minute to the next.
  std::vector<Comparison> throughput;
  for (int sessions : {1, kSessions}) {
    const int perSession = sessions == 1 ? kRoundTrips : kPerSession;
    Comparison c{.work = "IPC health requests per second, " + std::to_string(sessions) +
                         (sessions == 1 ? " session" : " clients at once (sessions served one after another)"),
                 .unit = "requests/s",
                 .rounds = kThroughputRounds,
                 .per = static_cast<double>(sessions * perSession),
                 .rate = true};
    // Each session's requests, encoded before the measured run.
    auto requests = std::make_shared<std::vector<HealthRequests>>();
    c.prepare = [&, requests, sessions, perSession] {
      requests->clear();
      for (int k = 0; k < sessions; ++k) {
        requests->push_back(prepareHealth(exchange, static_cast<std::size_t>(perSession)));
      }
    };
    if (sessions == 1) {
      // The session is made before the measured run (its Hello answered, so
      // the session before it is gone from the service), as the echo's
      // connection is: a client answered busy by the last session's close
      // would otherwise count the desktop client's 100 ms pause before it
      // tries again. The connection's close ends each run, for both.
      auto ours = std::make_shared<std::unique_ptr<ServiceClient>>();
      auto theirs = std::make_shared<std::unique_ptr<EchoClient>>();
      c.prepare_ours = [&, ours] { *ours = std::make_unique<ServiceClient>(service.pipe); };
      c.prepare_theirs = [&, theirs] {
        *theirs = std::make_unique<EchoClient>(echoPath, requestBytes, responseBytes);
      };
      c.ours = [requests, ours] {
        const std::unique_ptr<ServiceClient> client = std::move(*ours);
        const HealthRequests& mine = requests->front();
        for (std::size_t i = 0; i < mine.frames.size(); ++i) client->call(mine, i);
      };
      c.theirs = [theirs, perSession] {
        const std::unique_ptr<EchoClient> client = std::move(*theirs);
        for (int i = 0; i < perSession; ++i) client->call();
      };
    } else {
      c.ours = [&, requests, sessions] {
        std::atomic<int> next{0};
        concurrently(sessions, [&] {
          const HealthRequests& mine = (*requests)[static_cast<std::size_t>(next++)];
          ServiceClient client(service.pipe);
          for (std::size_t i = 0; i < mine.frames.size(); ++i) client.call(mine, i);
        });
      };
      c.theirs = [&, sessions, perSession] {
        concurrently(sessions, [&] {
          EchoClient client(echoPath, requestBytes, responseBytes);
          for (int i = 0; i < perSession; ++i) client.call();
        });
      };
    }
    c.ours_processes = {service.pid};
    c.peer = "Unix-socket echo";
    c.limit = true;
    c.theirs_processes = {echo};
    throughput.push_back(std::move(c));
  }
  const std::vector<Row> rates = CompareTogether(throughput);
  for (const Row& row : rates) Print(row);
  // The 16 clients over the one session, round by round: above 1, the 16
  // clients were served no slower.
  {
    const Row& one = rates[0];
    const Row& sixteen = rates[1];
    Row versus{.work = "IPC health requests per second, 16 clients at once against 1 session",
               .unit = "requests/s",
               .ours = sixteen.ours,
               .ours_cpu = sixteen.ours_cpu,
               .peer = "1 session",
               .theirs = one.ours,
               .theirs_cpu = one.ours_cpu,
               .higher_is_better = true};
    for (std::size_t r = 0; r < one.rounds.size() && r < sixteen.rounds.size(); ++r) {
      versus.paired.push_back(sixteen.rounds[r] / one.rounds[r]);
    }
    Print(versus);
    std::fprintf(stderr, "ipc_bench: 16 clients over 1 session, paired by round: p50 %.2f, rounds",
                 Median(versus.paired));
    for (double v : versus.paired) std::fprintf(stderr, " %.2f", v);
    std::fprintf(stderr, "\n");
  }

  // A second client while a session is served is answered busy at once
  // (its connection closed unread) and connects again, as the desktop
  // application does. Two figures: the busy answer, from the second
  // client's connect to its connection seen closed; and the handoff, from
  // the served client's close to a client's Hello answered, that client
  // connecting again without a pause each time it is answered busy while
  // the first session is still ending.
  {
    auto helloOnce = [](const std::string& pipe) -> qb::Result<std::unique_ptr<qb::test::IPCClient>> {
      auto client = connectAsDesktopUser(pipe);
      if (!client) return qb::Fail(client.error());
      (*client)->busyAttempts = 1;
      if (auto hello = (*client)->Hello(); !hello) return qb::Fail(hello.error());
      return std::move(*client);
    };
    constexpr int kBusyTries = 100'000;  // far beyond a session's end: a refusal, not a slow machine
    std::vector<double> busy, handoff;
    int busyBeforeHandoff = 0;
    for (int round = 0; round < Rounds(kHandoffRounds); ++round) {
      auto first = session(service.pipe);
      health(*first);
      const auto b0 = Clock::now();
      auto refused = helloOnce(service.pipe);
      if (refused || !qb::As<qb::test::IPCClosedBeforeHello>(refused.error())) {
        Fatal("a second client while a session is served was not answered busy: " +
              (refused ? std::string("its Hello was answered") : refused.error().Message()));
      }
      busy.push_back(since(b0));
      health(*first);
      const auto t0 = Clock::now();
      first.reset();
      for (int attempt = 1;; ++attempt) {
        auto next = helloOnce(service.pipe);
        if (next) break;
        if (!qb::As<qb::test::IPCClosedBeforeHello>(next.error()) || attempt >= kBusyTries) {
          Fatal("the client after the served session's close: " + next.error().Message());
        }
        ++busyBeforeHandoff;
      }
      handoff.push_back(since(t0));
    }
    Print({.work = "IPC a second client answered busy while a session is served (connect to closed)", .unit = "us",
           .ours = Median(busy) * 1e6});
    Print({.work = "IPC a client's Hello answered after the served session's client closes (busy answers retried)",
           .unit = "us",
           .ours = Median(handoff) * 1e6});
    std::fprintf(stderr, "ipc_bench: busy answers met after the served client's close: %d in %zu rounds\n",
                 busyBeforeHandoff, handoff.size());
  }

  // Throughput of one session with 16 requests in flight, as many as the
  // session runs at once.
  {
    Comparison c{.work = "IPC health requests per second, 1 session, " + std::to_string(kInFlight) +
                         " requests in flight",
                 .unit = "requests/s",
                 .rounds = 5,
                 .per = static_cast<double>(kRoundTrips * 4),
                 .rate = true};
    HealthRequests requests;
    c.prepare = [&] { requests = prepareHealth(exchange, kRoundTrips * 4); };
    // Each side's connection made before its run, as for one session above.
    std::unique_ptr<ServiceClient> ours;
    std::unique_ptr<EchoClient> theirs;
    c.prepare_ours = [&] { ours = std::make_unique<ServiceClient>(service.pipe); };
    c.prepare_theirs = [&] { theirs = std::make_unique<EchoClient>(echoPath, requestBytes, responseBytes); };
    c.ours = [&] {
      const std::unique_ptr<ServiceClient> client = std::move(ours);
      pipelined(*client, requests, kInFlight);
    };
    c.ours_processes = {service.pid};
    c.peer = "Unix-socket echo";
    c.limit = true;
    c.theirs = [&] {
      const std::unique_ptr<EchoClient> client = std::move(theirs);
      pipelined(*client, kRoundTrips * 4, kInFlight);
    };
    c.theirs_processes = {echo};
    Print(Compare(c));
  }

  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  stopService(service);
  return 0;
}
