// The tunnel engine (as the service runs it: the userspace engine on the
// platform's TUN device) against wireguard-go on both sides, in two network
// namespaces joined by one veth pair that this program makes (as root), each
// beside the plain veth pair, the ceiling of any tunnel between them:
//   TCP:  iperf3 throughput through each tunnel, both directions, one stream
//         and four at once (1 GiB a round, so the CPU column is CPU seconds a
//         GiB), and our engine with one TUN queue a side
//         (QB_BENCH_TUN_QUEUES=1) started beside ours, for what the queues
//         add and cost;
//   ping: the first ping after both sides forgot their session, a handshake
//         and a round trip;
//   game: 200-byte UDP datagrams at a steady 3,000 and 20,000 a second each
//         way (a paced sender stamping CLOCK_MONOTONIC, an echo in the far
//         namespace): the p50, p99 and p99.9 each tunnel adds over the veth
//         pair's in the same round, the round trips delivered, the CPU per
//         packet, the first packet after a forgotten session; beside them
//         their limit, this machine's wake-up latency at the same rate
//         (wakeupMain), since a userspace tunnel wakes four threads more a
//         round trip than the veth pair.
//
// What limits the rows now (the profiles and each run's figures are in
// bench/results/, the account of this one in limits-2026-12-31.md):
//   TCP, one stream: the far side's decryption runs on workers, but the
//   stream's TUN write and, at the sender, its TUN queue's reader and sender
//   thread stay one thread each; under load each waits for a core as long as
//   it runs, and the rate is bbr's window over the round trip those waits
//   set, which the veth pair's kernel-only path does not pay.
//   TCP, four streams: the far side's one UDP reader (a peer's datagrams
//   share one address and port pair, so a reuseport group would steer them
//   to one socket) and the delivery's order; with no idle core the rows move
//   with the load, not with the queues.
//   Game packets: the four wake-ups a round trip takes beyond the veth
//   pair's (the limit row) and, under load, the run queues' waits.
//
//   tunnel_bench [tcp|ping|game]       (bench/run tunnel_bench: all)
//   tunnel_bench --engine <args...>    one side of our tunnel (started by the bench itself)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "harness.h"
#include "base/metrics/metrics.h"
#include "platform/netlink/tun_device.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/engine/tun_packet_device.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::bench {
namespace {

namespace wg = tunneltransport::wireguard;

std::atomic<bool> gStop{false};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) Fatal("popen " + cmd);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) Fatal(cmd + ": " + out);
  return out;
}

wg::Key keyOf(const std::string& hex) {
  auto b = encoding::HexDecode(hex);
  if (!b || b->size() != 32) Fatal("bad key " + hex);
  wg::Key k;
  std::memcpy(k.data(), b->data(), 32);
  return k;
}

void enterNamespace(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) Fatal("setns " + ns);
  ::close(fd);
}

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A game's packet: its sequence number and the sender's CLOCK_MONOTONIC at
// the send, then padding to the packet's size.
struct GameHeader {
  std::uint64_t seq;
  std::int64_t sent_ns;
};

// The far side of the game traffic: every datagram back to its sender,
// until SIGTERM.
int udpEchoMain(int argc, char** argv) {
  if (argc != 4) Fatal("--udp-echo <ns> <port>");
  enterNamespace(argv[2]);
  struct sigaction sa{};
  sa.sa_handler = [](int) { gStop = true; };
  ::sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: the receive returns
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[3])));
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fatal("udp echo: bind");
  std::printf("ready\n");
  std::fflush(stdout);
  char packet[2048];
  while (!gStop) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ::sendto(s, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  return 0;
}

// The near side: <count> datagrams of <size> bytes at <pps> a second, on a
// fixed schedule (a send late by the scheduler goes at once, the schedule
// kept), each echo's round trip from the time in its packet. Prints
// "result <sent> <received> <p50> <p99> <p99.9> <max>", in nanoseconds.
int udpSendMain(int argc, char** argv) {
  if (argc != 8) Fatal("--udp-send <ns> <address> <port> <pps> <count> <size>");
  enterNamespace(argv[2]);
  const long pps = std::stol(argv[5]), count = std::stol(argv[6]);
  const std::size_t size = std::max<std::size_t>(std::stoul(argv[7]), sizeof(GameHeader));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  timeval tv{.tv_sec = 0, .tv_usec = 20'000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[4])));
  if (s < 0 || ::inet_pton(AF_INET, argv[3], &to.sin_addr) != 1 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Fatal("udp send: connect");
  }
  // The sleeps between sends are 50 us at 20,000 a second: no slack on
  // the timer.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<std::int64_t> rtt(static_cast<std::size_t>(count), -1);
  std::atomic<long> received{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    char packet[2048];
    while (!done) {
      ssize_t n = ::recv(s, packet, sizeof packet, 0);
      const std::int64_t now = monotonicNs();
      if (n < static_cast<ssize_t>(sizeof(GameHeader))) continue;
      GameHeader h;
      std::memcpy(&h, packet, sizeof h);
      if (h.seq >= rtt.size() || rtt[h.seq] >= 0) continue;
      rtt[h.seq] = now - h.sent_ns;
      received.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<char> packet(size, 'g');
  const std::int64_t period = 1'000'000'000 / std::max(pps, 1L);
  const std::int64_t start = monotonicNs() + 1'000'000;
  for (long i = 0; i < count; ++i) {
    const std::int64_t at = start + i * period;
    const timespec ts{.tv_sec = at / 1'000'000'000, .tv_nsec = at % 1'000'000'000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const GameHeader h{.seq = static_cast<std::uint64_t>(i), .sent_ns = monotonicNs()};
    std::memcpy(packet.data(), &h, sizeof h);
    ::send(s, packet.data(), packet.size(), 0);
  }
  // Stragglers: a second, or five for a lone packet (a handshake first).
  const std::int64_t grace = monotonicNs() + (count == 1 ? 5'000'000'000 : 1'000'000'000);
  while (received.load(std::memory_order_acquire) < count && monotonicNs() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  receiver.join();
  std::vector<double> got;
  for (std::int64_t r : rtt) {
    if (r >= 0) got.push_back(static_cast<double>(r));
  }
  const double max = got.empty() ? 0 : *std::max_element(got.begin(), got.end());
  std::printf("result %ld %zu %.0f %.0f %.0f %.0f\n", count, got.size(), Quantile(got, 0.5), Quantile(got, 0.99),
              Quantile(got, 0.999), max);
  return 0;
}

// The wake-up latency of this machine, the limit of any userspace tunnel:
// two threads pass a datagram round, one way through a socket pair (the far
// thread blocked in its receive, as a tunnel's UDP reader is), back through a
// TUN device (the near thread in poll on it, as a TUN reader is): two
// wake-ups a round trip. <count> round trips at <pps> a second on the game
// rows' schedule; prints what --udp-send prints.
int wakeupMain(int argc, char** argv) {
  if (argc != 5) Fatal("--wakeup <ns> <pps> <count>");
  enterNamespace(argv[2]);
  const long pps = std::stol(argv[3]), count = std::stol(argv[4]);
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "qbwake0", IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) Fatal("wakeup: open the TUN device");
  // No IPv6 on the device: its router solicitations would be read as the
  // datagrams' way back.
  run("ip netns exec " + std::string(argv[2]) + " sysctl -q -w net.ipv6.conf.qbwake0.disable_ipv6=1");
  run("ip -n " + std::string(argv[2]) + " addr add 10.94.0.1/24 dev qbwake0 && ip -n " + std::string(argv[2]) +
      " link set qbwake0 up");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) Fatal("wakeup: socketpair");
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.94.0.2", &to.sin_addr);
  if (udp < 0 || ::connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Fatal("wakeup: connect");
  // The far thread: each datagram of the pair out to the TUN device; an
  // empty one ends it.
  std::thread far([&] {
    char packet[256];
    for (;;) {
      const ssize_t n = ::recv(pair[1], packet, sizeof packet, 0);
      if (n <= 0) return;
      ::send(udp, packet, static_cast<std::size_t>(n), 0);
    }
  });
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<double> got;
  got.reserve(static_cast<std::size_t>(count));
  const std::int64_t period = 1'000'000'000 / std::max(pps, 1L);
  const std::int64_t start = monotonicNs() + 1'000'000;
  std::uint8_t packet[2048];
  for (long i = 0; i < count; ++i) {
    const std::int64_t at = start + i * period;
    const timespec ts{.tv_sec = at / 1'000'000'000, .tv_nsec = at % 1'000'000'000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const GameHeader h{.seq = static_cast<std::uint64_t>(i), .sent_ns = monotonicNs()};
    ::send(pair[0], &h, sizeof h, 0);
    // Back as an IPv4 UDP packet (20-byte header, no options, then the
    // UDP header) to the address beyond the device; a second's silence is
    // a loss.
    for (;;) {
      pollfd p{.fd = tun, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = ::read(tun, packet, sizeof packet);
      if (n < static_cast<ssize_t>(28 + sizeof h) || packet[0] != 0x45 || packet[9] != 17) continue;
      GameHeader back;
      std::memcpy(&back, packet + 28, sizeof back);
      if (back.seq != h.seq) continue;
      got.push_back(static_cast<double>(monotonicNs() - back.sent_ns));
      break;
    }
  }
  ::send(pair[0], "", 0, 0);
  far.join();
  const double max = got.empty() ? 0 : *std::max_element(got.begin(), got.end());
  std::printf("result %ld %zu %.0f %.0f %.0f %.0f\n", count, got.size(), Quantile(got, 0.5), Quantile(got, 0.99),
              Quantile(got, 0.999), max);
  return 0;
}

// One side of our tunnel: enters the namespace, starts the engine the
// service runs (on the platform's TUN device, with its inbound filter) with
// one peer, and runs until SIGTERM; SIGUSR1 makes it forget the session.
int engineMain(int argc, char** argv) {
  namespace engine = tunneltransport::engine;
  if (argc != 10) Fatal("--engine <ns> <tun> <private hex> <peer public hex> <port> <peer endpoint> <address/24> <peer /32>");
  std::string tun = argv[3];
  enterNamespace(argv[2]);
  // The signals are taken by sigwaitinfo, not by handlers: a loop polling a
  // flag would wake and count its CPU in the tunnel's.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &wanted, nullptr);  // before the engine's threads, which inherit it
  // The service's queues, unless the row measures another count.
  const char* queues = std::getenv("QB_BENCH_TUN_QUEUES");
  auto dev = platform::CreateTunDevice(tun, 1420, "QuillBrook bench",
                                       queues ? std::stoul(queues) : wg::DefaultTunQueues());
  if (!dev) Fatal("create tun: " + dev.error().Message());
  using Device = engine::TunPacketDevice<platform::TunDevice>;
  auto started = tunneltransport::wgengine::Start(SystemClockInstance(),
                                                  {.Device = std::make_shared<Device>(std::move(*dev)),
                                                   .Bus = std::make_shared<engine::EventBus>(),
                                                   .Health = std::make_shared<engine::HealthTracker>(),
                                                   .Metrics = std::make_shared<metrics::InMemory>(),
                                                   .ListenPort = static_cast<std::uint16_t>(std::stoi(argv[6]))});
  if (!started) Fatal("start engine: " + started.error().Message());
  engine::Engine& e = **started;
  const wg::Key priv = keyOf(argv[4]), peerKey = keyOf(argv[5]);
  const std::string address = argv[8];
  const netip::Prefix self = netip::ParsePrefix(address.substr(0, address.find('/')) + "/32").value();
  const netip::Prefix peerPrefix = netip::ParsePrefix(argv[9]).value();
  e.SetPeerConfigLookup([peerKey, peerPrefix](const engine::Key& k) -> std::optional<std::vector<netip::Prefix>> {
    if (k == peerKey) return std::vector{peerPrefix};
    return std::nullopt;
  });
  const engine::Node selfNode{.NodeKey = crypto::X25519PublicKeyFromPrivate(priv).value(), .Addresses = {self}};
  e.SetSelfNode(selfNode);
  e.SetPacketFilter({.Rules = {{.Protocols = {1, 6, 17}, .Sources = {peerPrefix}, .Destination = self}}, .LocalNets = {self}});
  e.Connection()->SetNetworkMap({.Self = selfNode,
                                 .Peers = {{.NodeKey = peerKey,
                                            .Addresses = {peerPrefix},
                                            .AllowedIPs = {peerPrefix},
                                            .Endpoints = {netip::ParseAddrPort(argv[7]).value()}}}});
  e.SyncDevicePeer(peerKey);
  if (Error err = e.Reconfig({.PrivateKey = engine::HoldPrivateKey(priv), .Addresses = {self}}, {.LocalAddrs = {self}}, {})) {
    Fatal("configure engine: " + err.Message());
  }
  if (Error err = e.TunnelWrapper()->Start()) Fatal("start packet flow: " + err.Message());
  run("ip addr add " + address + " dev " + tun);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGTERM) break;
    if (sig != SIGUSR1) continue;
    e.Reset();
    e.SyncDevicePeer(peerKey);
    std::printf("reset\n");
    std::fflush(stdout);
  }
  const Error err = e.Stop();
  e.Close();
  return err ? 1 : 0;
}

struct Keys {
  std::string priv_hex, pub_hex, priv_b64, pub_b64;
};

Keys newKeys() {
  auto k = crypto::X25519PrivateKey::Generate().value();
  Keys out;
  out.priv_hex = encoding::HexEncode(k.Bytes());
  out.pub_hex = encoding::HexEncode(k.PublicKey());
  out.priv_b64 = encoding::StdEncoding.Encode(k.Bytes());
  out.pub_b64 = encoding::StdEncoding.Encode(k.PublicKey());
  return out;
}

// A child whose standard output we read line by line until `want`.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& args, const std::string& want) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) Fatal("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Child c{pid, ::fdopen(pipefd[0], "r")};
  char line[256];
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::string(line).rfind(want, 0) == 0) return c;
  }
  Fatal("child " + args[0] + " did not say " + want);
}

void waitLine(Child& c, const std::string& want) {
  char line[256];
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::string(line).rfind(want, 0) == 0) return;
  }
  Fatal("child did not say " + want);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// The round-trip time a ping printed, in seconds.
double pingTime(const std::string& out) {
  std::smatch m;
  static const std::regex re("time=([0-9.]+) ms");
  if (!std::regex_search(out, m, re)) Fatal("no ping time in: " + out);
  return std::stod(m[1]) / 1000;
}

int benchMain(const char* self, const std::string& only) {
  if (::geteuid() != 0) Fatal("tunnel_bench needs root for its network namespaces");
  std::string id = std::to_string(::getpid());
  std::string a = "qbtba" + id, b = "qbtbb" + id;
  // Static, so that Fatal's exit also stops the processes and removes the
  // namespaces.
  static struct Cleanup {
    std::vector<std::string> namespaces;
    std::vector<pid_t> pids;
    ~Cleanup() {
      for (pid_t p : pids) stop(p);
      for (const auto& n : namespaces) std::system(("ip netns del " + n + " 2>/dev/null").c_str());
    }
  } cleanup;
  cleanup.namespaces = {a, b};
  Shell("ip netns add " + a + " && ip netns add " + b);
  Shell("ip -n " + a + " link add va type veth peer name vb netns " + b);
  Shell("ip -n " + a + " addr add 172.30.9.1/24 dev va && ip -n " + b + " addr add 172.30.9.2/24 dev vb");
  for (const auto& [ns, dev] : {std::pair{a, "va"}, std::pair{b, "vb"}}) {
    Shell("ip -n " + ns + " link set lo up && ip -n " + ns + " link set " + dev + " up");
  }

  // One of our engines a side, on the TUN device tun, ports 5100<first> and
  // the next, the tunnel's network 10.<net>.0.0/24.
  Keys ka = newKeys(), kb = newKeys();
  auto engines = [&](const std::string& tun, int first, const std::string& net) {
    const std::string pa = std::to_string(51000 + first), pb = std::to_string(51001 + first);
    Child ea = spawn({self, "--engine", a, tun, ka.priv_hex, kb.pub_hex, pa, "172.30.9.2:" + pb,
                      "10." + net + ".0.1/24", "10." + net + ".0.2/32"},
                     "ready");
    cleanup.pids.push_back(ea.pid);
    Child eb = spawn({self, "--engine", b, tun, kb.priv_hex, ka.pub_hex, pb, "172.30.9.1:" + pa,
                      "10." + net + ".0.2/24", "10." + net + ".0.1/32"},
                     "ready");
    cleanup.pids.push_back(eb.pid);
    return std::pair{ea, eb};
  };
  // Ours: 10.91.0.0/24 on ports 51001/51002.
  auto [oa, ob] = engines("qbt0", 1, "91");
  // Ours with one TUN queue (one pipeline a side), for the rows that weigh
  // the queues: 10.93.0.0/24 on ports 51003/51004.
  ::setenv("QB_BENCH_TUN_QUEUES", "1", 1);
  auto [oc, od] = engines("qbt1", 3, "93");
  ::unsetenv("QB_BENCH_TUN_QUEUES");

  // Theirs: wireguard-go, 10.92.0.0/24 on ports 52001/52002.
  Keys wa = newKeys(), wb = newKeys();
  ScratchDir dir;
  std::vector<pid_t> wgpids;
  // Interface names carry this run's id: wireguard-go's control sockets share
  // /var/run/wireguard across namespaces, so two benches at once would
  // otherwise configure each other's devices.
  const std::string wgA = "wga" + id, wgB = "wgb" + id;
  for (const auto& [ns, dev, me, peer, port, peer_ep, addr, peer_ip] :
       {std::tuple{a, wgA, wa, wb, "52001", "172.30.9.2:52002", "10.92.0.1/24", "10.92.0.2/32"},
        std::tuple{b, wgB, wb, wa, "52002", "172.30.9.1:52001", "10.92.0.2/24", "10.92.0.1/32"}}) {
    std::string out = run("ip netns exec " + ns +
                          " env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 sh -c 'exec wireguard-go -f " + dev +
                          " >/dev/null 2>&1' & echo $!");
    wgpids.push_back(std::stoi(out));
    cleanup.pids.push_back(wgpids.back());
    // On a loaded machine wireguard-go may take seconds to make its device:
    // waited for (bounded), and said when it never came.
    const std::string present = "ip -n " + ns + " link show " + dev + " >/dev/null 2>&1";
    for (int i = 0; i < 1200 && std::system(present.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::system(present.c_str()) != 0) Fatal("wireguard-go made no device " + dev + " in 60 s");
    std::string keyfile = dir.File(ns + ".key");
    Shell("echo " + me.priv_b64 + " >" + keyfile);
    Shell("ip netns exec " + ns + " wg set " + dev + " private-key " + keyfile + " listen-port " + port + " peer " +
          peer.pub_b64 + " allowed-ips " + peer_ip + " endpoint " + peer_ep);
    Shell("ip -n " + ns + " addr add " + addr + " dev " + dev + " && ip -n " + ns + " link set " + dev + " mtu 1420 up");
  }

  // iperf3 servers in b, one per tunnel address, daemonised with pid files.
  for (const auto& [addr, port] :
       {std::pair{"10.91.0.2", "5311"}, std::pair{"10.92.0.2", "5312"}, std::pair{"172.30.9.2", "5313"},
        std::pair{"10.93.0.2", "5314"}}) {
    std::string pidfile = dir.File(std::string("iperf") + port + ".pid");
    Shell("ip netns exec " + b + " iperf3 -s -D -B " + addr + " -p " + port + " -I " + pidfile);
  }
  Shell("ip netns exec " + a + " ping -c 2 -W 3 10.91.0.2 >/dev/null && ip netns exec " + a +
        " ping -c 2 -W 3 10.92.0.2 >/dev/null && ip netns exec " + a + " ping -c 2 -W 3 10.93.0.2 >/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<pid_t> iperfs;
  for (const char* port : {"5311", "5312", "5313", "5314"}) {
    iperfs.push_back(std::stoi(run("cat " + dir.File(std::string("iperf") + port + ".pid"))));
    cleanup.pids.push_back(iperfs.back());
  }

  // The TCP congestion control the namespaces took from the host: with bbr
  // a transfer through a tunnel is held to the in-flight data its smallest
  // round trip allows, which the plain veth pair never is.
  const std::string congestion = [&] {
    std::string cc = run("ip netns exec " + a + " sysctl -n net.ipv4.tcp_congestion_control");
    while (!cc.empty() && (cc.back() == '\n' || cc.back() == ' ')) cc.pop_back();
    return "congestion control " + cc;
  }();
  // A transfer of 1 GiB; CI's one round (which checks the bench still
  // runs, no figure read) moves 64 MiB, a sixteenth of the CPU.
  const bool small = OneRound();
  const std::string transferSize = small ? "64M" : "1G";
  const std::string transferLabel = small ? "64 MiB" : "1 GiB";
  const double transferGiB = small ? 1.0 / 16 : 1.0;
  // -R: the server in b sends, so the tunnel carries the bulk from b to a;
  // -P: that many streams at once, the transfer between them.
  auto iperf = [&](const std::string& addr, const std::string& port, bool reverse, int streams) {
    Shell("ip netns exec " + a + " iperf3 -c " + addr + " -p " + port + " -n " + transferSize + " -Z" +
          (reverse ? " -R" : "") + (streams > 1 ? " -P " + std::to_string(streams) : "") + " >/dev/null");
  };
  // Ours against a peer, in the peer's address and port, the same way.
  auto transfer = [&](const std::string& work, bool reverse, int streams, const std::string& peer,
                      const std::string& addr, const std::string& port, std::vector<pid_t> processes, bool limit) {
    // The veth pair's row moves with the machine's load: more rounds for
    // its median.
    const Row row = Compare({.work = work,
                   .unit = "GiB/s",
                   .rounds = limit ? 7 : 3,
                   .per = transferGiB,
                   .rate = true,
                   .ours = [&] { iperf("10.91.0.2", "5311", reverse, streams); },
                   .ours_processes = {oa.pid, ob.pid, iperfs[0]},
                   .peer = peer,
                   .theirs = [&] { iperf(addr, port, reverse, streams); },
                   .theirs_processes = std::move(processes),
                   .limit = limit});
    Print(row);
    // The rounds' spread, each round's two transfers taken at the same
    // moment of the machine.
    std::fprintf(stderr, "tunnel_bench: %s: %s over ours, paired by round: p10 %.2f p50 %.2f p90 %.2f (%s)\n",
                 work.c_str(), peer.c_str(), Quantile(row.paired, 0.1), Median(row.paired),
                 Quantile(row.paired, 0.9), congestion.c_str());
  };
  const std::string queues = std::to_string(wg::DefaultTunQueues());
  for (int streams : {1, 4}) {
    for (bool reverse : {false, true}) {
      if (!only.empty() && only != "tcp") break;
      const std::string way = std::string(reverse ? "b to a" : "a to b") +
                              (streams > 1 ? ", " + std::to_string(streams) + " streams" : "");
      transfer("TCP through the tunnel, " + way + " (iperf3, " + transferLabel + "; CPU s per GiB)", reverse, streams,
               "wireguard-go", "10.92.0.2", "5312", {wgpids[0], wgpids[1], iperfs[1]}, false);
      // The same transfer over the bare veth pair: what the kernel alone
      // moves between the namespaces, the ceiling of any tunnel.
      transfer("TCP through the tunnel, " + way + ", against the plain veth pair", reverse, streams, "veth pair",
               "172.30.9.2", "5313", {iperfs[2]}, true);
      // Ours with one queue a side: what the queues add, and what they
      // cost per GiB.
      transfer("TCP through the tunnel, " + way + ", " + queues + " TUN queues against one", reverse, streams,
               "one queue", "10.93.0.2", "5314", {oc.pid, od.pid, iperfs[3]}, false);
    }
  }

  // Handshake latency: each round pings both ways, so each side of each
  // tunnel initiates once and answers once, ours and wireguard-go's one after
  // the other (which first alternates), at the same moment of the machine.
  auto resetOurs = [&] {
    ::kill(oa.pid, SIGUSR1);
    ::kill(ob.pid, SIGUSR1);
    waitLine(oa, "reset");
    waitLine(ob, "reset");
  };
  auto resetTheirs = [&] {
    for (const auto& [ns, dev, peer, peer_ip, peer_ep] :
         {std::tuple{a, wgA, wb, "10.92.0.2/32", "172.30.9.2:52002"},
          std::tuple{b, wgB, wa, "10.92.0.1/32", "172.30.9.1:52001"}}) {
      Shell("ip netns exec " + ns + " wg set " + dev + " peer " + peer.pub_b64 + " remove && ip netns exec " + ns +
            " wg set " + dev + " peer " + peer.pub_b64 + " allowed-ips " + peer_ip + " endpoint " + peer_ep);
    }
  };
  auto firstPing = [&](const std::string& from, const std::string& to) {
    return pingTime(run("ip netns exec " + from + " ping -c 1 -W 5 " + to));
  };
  // Game traffic over the veth pair, ours and wireguard-go, the three in turn
  // in each round (which first rotates by round); the medians of the rounds.
  if (only.empty() || only == "game") {
    Child echoA = spawn({self, "--udp-echo", a, "5400"}, "ready");
    cleanup.pids.push_back(echoA.pid);
    Child echoB = spawn({self, "--udp-echo", b, "5400"}, "ready");
    cleanup.pids.push_back(echoB.pid);
    struct Result {
      long sent = 0, received = 0;
      double p50 = 0, p99 = 0, p999 = 0, max = 0, cpu = 0;
    };
    // The tunnel processes' CPU seconds, without this process's own.
    auto tunnelCPU = [](const std::vector<pid_t>& pids) { return CPUSeconds(pids) - CPUSeconds(); };
    auto game = [&](const std::string& from, const std::string& to, long pps, long count,
                    const std::vector<pid_t>& pids) {
      const double cpu0 = pids.empty() ? 0 : tunnelCPU(pids);
      const std::string out = run(std::string(self) + " --udp-send " + from + " " + to + " 5400 " +
                                  std::to_string(pps) + " " + std::to_string(count) + " 200");
      Result r;
      r.cpu = pids.empty() ? 0 : tunnelCPU(pids) - cpu0;
      const auto at = out.find("result ");
      if (at == std::string::npos) Fatal("udp send said: " + out);
      std::istringstream in(out.substr(at + 7));
      in >> r.sent >> r.received >> r.p50 >> r.p99 >> r.p999 >> r.max;
      for (double* v : {&r.p50, &r.p99, &r.p999, &r.max}) *v /= 1e9;
      return r;
    };
    // The machine's wake-up latency at the same rate and moment (see
    // wakeupMain): half the pair's round trip is one wake-up.
    auto wakeups = [&](long pps, long count) {
      const std::string out = run(std::string(self) + " --wakeup " + a + " " + std::to_string(pps) + " " +
                                  std::to_string(count));
      Result r;
      const auto at = out.find("result ");
      if (at == std::string::npos) Fatal("wake-up pair said: " + out);
      std::istringstream in(out.substr(at + 7));
      in >> r.sent >> r.received >> r.p50 >> r.p99 >> r.p999 >> r.max;
      for (double* v : {&r.p50, &r.p99, &r.p999, &r.max}) *v /= 2e9;
      if (r.received != r.sent) Fatal("the wake-up pair lost datagrams: " + out);
      return r;
    };
    // Sessions up on both tunnels before the clock runs.
    game(a, "10.91.0.2", 1000, 50, {});
    game(a, "10.92.0.2", 1000, 50, {});
    const int rounds =
        Rounds(std::getenv("QB_BENCH_GAME_ROUNDS") ? std::atoi(std::getenv("QB_BENCH_GAME_ROUNDS")) : 5);
    // CI's one round sends each rate for a second.
    const long gameSeconds[2] = {OneRound() ? 1L : 4L, OneRound() ? 1L : 3L};
    for (const auto& [pps, seconds] : {std::pair{3000L, gameSeconds[0]}, std::pair{20000L, gameSeconds[1]}}) {
      const long count = pps * seconds;
      std::vector<Result> veth, ours, theirs, wake;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 4; ++k) {
          switch ((r + k) % 4) {
            case 0: veth.push_back(game(a, "172.30.9.2", pps, count, {})); break;
            case 1: ours.push_back(game(a, "10.91.0.2", pps, count, {oa.pid, ob.pid})); break;
            case 2: wake.push_back(wakeups(pps, count)); break;
            default: theirs.push_back(game(a, "10.92.0.2", pps, count, {wgpids[0], wgpids[1]})); break;
          }
        }
      }
      auto median = [](const std::vector<Result>& rs, auto field) {
        std::vector<double> v;
        for (const Result& x : rs) v.push_back(static_cast<double>(x.*field));
        return Median(v);
      };
      // Added over the veth pair, round by round (the same moment of the
      // machine), then the median.
      auto added = [&](const std::vector<Result>& rs, double Result::* field) {
        std::vector<double> v;
        for (std::size_t i = 0; i < rs.size(); ++i) v.push_back((rs[i].*field - veth[i].*field) * 1e6);
        return Median(v);
      };
      const std::string rate = std::to_string(pps / 1000) + "," + (pps % 1000 == 0 ? "000" : "") + " packets/s";
      const std::string head = "game UDP 200 B through the tunnel, " + rate + " each way: ";
      for (const auto& [name, field] : {std::pair{"p50", &Result::p50}, std::pair{"p99", &Result::p99},
                                        std::pair{"p99.9", &Result::p999}}) {
        Print({.work = head + "round trip " + name + " added over the veth pair's",
               .unit = "us",
               .ours = added(ours, field),
               .ours_cpu = median(ours, &Result::cpu),
               .peer = "wireguard-go",
               .theirs = added(theirs, field),
               .theirs_cpu = median(theirs, &Result::cpu)});
      }
      // The limit beside it: four wake-ups of this machine, the same rounds.
      Print({.work = head + "round trip p50 added, against 4 wake-ups (socket pair and TUN device, same rounds)",
             .unit = "us",
             .ours = added(ours, &Result::p50),
             .ours_cpu = median(ours, &Result::cpu),
             .peer = "4 wake-ups",
             .theirs = 4 * median(wake, &Result::p50) * 1e6,
             .limit = true});
      // The round trips that came back, as a fraction of those sent, so that
      // no loss on either side reads as a ratio of 1.
      auto delivered = [&](const std::vector<Result>& rs) {
        std::vector<double> v;
        for (const Result& x : rs) v.push_back(static_cast<double>(x.received) / static_cast<double>(x.sent));
        return Median(v);
      };
      char vethDelivered[32];
      std::snprintf(vethDelivered, sizeof vethDelivered, "%.4f", delivered(veth));
      Print({.work = head + "round trips delivered of " + std::to_string(count) + " (veth pair " + vethDelivered + ")",
             .unit = "of sent",
             .ours = delivered(ours),
             .ours_cpu = median(ours, &Result::cpu),
             .peer = "wireguard-go",
             .theirs = delivered(theirs),
             .theirs_cpu = median(theirs, &Result::cpu),
             .higher_is_better = true});
      // CPU per packet carried one way (a round trip that came back carried
      // two; one lost on its way counts nothing): the peer's over ours is
      // our packets a second at its CPU.
      auto perPacket = [&](const std::vector<Result>& rs) {
        std::vector<double> v;
        for (const Result& x : rs) v.push_back(x.cpu / static_cast<double>(2 * std::max(x.received, 1L)) * 1e6);
        return Median(v);
      };
      Print({.work = head + "tunnel CPU per packet carried",
             .unit = "us",
             .ours = perPacket(ours),
             .ours_cpu = median(ours, &Result::cpu),
             .peer = "wireguard-go",
             .theirs = perPacket(theirs),
             .theirs_cpu = median(theirs, &Result::cpu)});
      for (const auto& [name, rs] : {std::pair{"veth pair", &veth}, std::pair{"ours", &ours},
                                     std::pair{"wireguard-go", &theirs}}) {
        std::fprintf(stderr,
                     "tunnel_bench: game %ld packets/s, %s: round trip us p50 %.1f p99 %.1f p99.9 %.1f max %.1f "
                     "(medians of %d rounds), delivered %.4f, tunnel CPU %.3f s\n",
                     pps, name, median(*rs, &Result::p50) * 1e6, median(*rs, &Result::p99) * 1e6,
                     median(*rs, &Result::p999) * 1e6, median(*rs, &Result::max) * 1e6, rounds, delivered(*rs),
                     median(*rs, &Result::cpu));
      }
      std::fprintf(stderr,
                   "tunnel_bench: game %ld packets/s, one wake-up (half the pair's round trip): us p50 %.1f p99 %.1f "
                   "p99.9 %.1f max %.1f (medians of %d rounds)\n",
                   pps, median(wake, &Result::p50) * 1e6, median(wake, &Result::p99) * 1e6,
                   median(wake, &Result::p999) * 1e6, median(wake, &Result::max) * 1e6, rounds);
    }
    // The first game packet after both sides forgot their session (a
    // handshake on the way), each way, ours and wireguard-go in turn.
    constexpr int kFirstRounds = 11;
    for (int way = 0; way < 2; ++way) {
      const std::string& from = way == 0 ? a : b;
      std::vector<double> o, t;
      for (int r = 0; r < Rounds(kFirstRounds); ++r) {
        auto oursOnce = [&] {
          resetOurs();
          const Result x = game(from, way == 0 ? "10.91.0.2" : "10.91.0.1", 1, 1, {});
          if (x.received != 1) Fatal("the first game packet through ours was lost");
          o.push_back(x.p50);
        };
        auto theirsOnce = [&] {
          resetTheirs();
          const Result x = game(from, way == 0 ? "10.92.0.2" : "10.92.0.1", 1, 1, {});
          if (x.received != 1) Fatal("the first game packet through wireguard-go was lost");
          t.push_back(x.p50);
        };
        if (r % 2 == 0) {
          oursOnce();
          theirsOnce();
        } else {
          theirsOnce();
          oursOnce();
        }
      }
      Print({.work = std::string("first game packet (UDP 200 B) after a session reset, ") +
                     (way == 0 ? "a to b" : "b to a") + " (handshake + round trip)",
             .unit = "s",
             .ours = Median(o),
             .peer = "wireguard-go",
             .theirs = Median(t)});
    }
  }
  if (!only.empty() && only != "ping") return 0;
  constexpr int kPingRounds = 31;
  std::vector<double> ours[2], theirs[2], ratios[2];
  for (int r = 0; r < Rounds(kPingRounds); ++r) {
    for (int way = 0; way < 2; ++way) {
      const std::string& from = way == 0 ? a : b;
      const std::string oursTo = way == 0 ? "10.91.0.2" : "10.91.0.1";
      const std::string theirsTo = way == 0 ? "10.92.0.2" : "10.92.0.1";
      double o = 0, t = 0;
      if ((r + way) % 2 == 0) {
        resetOurs();
        o = firstPing(from, oursTo);
        resetTheirs();
        t = firstPing(from, theirsTo);
      } else {
        resetTheirs();
        t = firstPing(from, theirsTo);
        resetOurs();
        o = firstPing(from, oursTo);
      }
      ours[way].push_back(o);
      theirs[way].push_back(t);
      ratios[way].push_back(t / o);
    }
  }
  for (int way = 0; way < 2; ++way) {
    const std::string dir = way == 0 ? "a to b" : "b to a";
    Print({.work = "first ping after a session reset, " + dir + " (handshake + round trip)",
           .unit = "s",
           .ours = Median(ours[way]),
           .peer = "wireguard-go",
           .theirs = Median(theirs[way])});
    // The spread, and the ratio of the two pings of one round (the same
    // moment of the machine), beside the ratio of the medians.
    std::fprintf(stderr,
                 "tunnel_bench: first ping %s, ms: ours p10 %.3f p50 %.3f p90 %.3f, wireguard-go p10 %.3f p50 %.3f "
                 "p90 %.3f; wireguard-go over ours, paired by round: p10 %.2f p50 %.2f p90 %.2f\n",
                 dir.c_str(), Quantile(ours[way], 0.1) * 1e3, Median(ours[way]) * 1e3, Quantile(ours[way], 0.9) * 1e3,
                 Quantile(theirs[way], 0.1) * 1e3, Median(theirs[way]) * 1e3, Quantile(theirs[way], 0.9) * 1e3,
                 Quantile(ratios[way], 0.1), Median(ratios[way]), Quantile(ratios[way], 0.9));
  }
  return 0;
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine") return qb::bench::engineMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--udp-echo") return qb::bench::udpEchoMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--udp-send") return qb::bench::udpSendMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--wakeup") return qb::bench::wakeupMain(argc, argv);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) qb::bench::Fatal("readlink /proc/self/exe");
  self[n] = 0;
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "tcp" && only != "ping" && only != "game") qb::bench::Fatal("tunnel_bench [tcp|ping|game]");
  return qb::bench::benchMain(self, only);
}
