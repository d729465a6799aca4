#include "base/sync/mutex.h"
#include "tunneltransport/portmapping/port_mapping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qb::tunneltransport::portmapping {
namespace {

std::uint16_t get16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t get32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}

// A gateway on loopback that answers each request with what `answer` makes
// of it (nothing for an empty answer). Byte layouts below are the RFCs'.
class fakeGateway {
 public:
  // clientPort, when given, learns the port the requests come from before
  // answer is called.
  explicit fakeGateway(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer,
                       std::atomic<std::uint16_t>* clientPort = nullptr)
      : answer_(std::move(answer)), clientPort_(clientPort) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeGateway() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  netip::AddrPort address() const { return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port_); }
  std::atomic<int> requests{0};
  // From answer: sends datagram where the request came from, as well.
  void SendBack(const std::vector<std::uint8_t>& datagram) {
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::vector<std::uint8_t> buf(1100);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      from_ = from;
      ++requests;
      if (clientPort_ != nullptr) *clientPort_ = ntohs(from.sin_port);
      auto out = answer_(buf);
      if (!out.empty()) sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer_;
  std::atomic<std::uint16_t>* clientPort_;
  sockaddr_in from_{};  // of the serving thread
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(NATPMPTest, RequestLayoutAndMapping) {
  EXPECT_EQ(encodeNATPMPExternalAddressRequest(), (std::vector<std::uint8_t>{0, 0}));
  // version 0, opcode 1 (UDP), reserved, internal port, suggested port, lifetime
  EXPECT_EQ(encodeNATPMPMapRequest(41820, 41820, 7200),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0xa3, 0x5c, 0xa3, 0x5c, 0, 0, 0x1c, 0x20}));
  fakeGateway gw([](const std::vector<std::uint8_t>& req) -> std::vector<std::uint8_t> {
    if (req.size() == 2 && req[1] == 0) return {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5};
    if (req.size() == 12 && req[1] == 1) {
      // mapped to external port 40000 for 3600 s
      return {0, 129, 0, 0, 0, 0, 0, 9, req[4], req[5], 0x9c, 0x40, 0, 0, 0x0e, 0x10};
    }
    return {};
  });
  auto m = RequestNATPMPMap(Background(), gw.address(), 41820, 41820, std::chrono::hours(2));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Type, "natpmp");
  EXPECT_EQ(m->External.String(), "203.0.113.5:40000");
  EXPECT_EQ(m->Lifetime, std::chrono::seconds(3600));
  EXPECT_EQ(m->Epoch, 9u);
}

TEST(PCPTest, MapEchoesTheNonceAndRefusalsAreErrors) {
  const pcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto req = encodePCPMapRequest(*netip::ParseAddr("192.168.1.20"), nonce, 41820, 41820, 7200);
  ASSERT_EQ(req.size(), 60u);  // 24-byte header, 36-byte MAP opcode data
  EXPECT_EQ(req[0], 2);
  EXPECT_EQ(req[1], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(req.begin() + 8, req.begin() + 24),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20}));
  EXPECT_EQ(req[36], 17);

  std::atomic<std::uint8_t> result{0};
  fakeGateway gw([&](const std::vector<std::uint8_t>& r) -> std::vector<std::uint8_t> {
    if (r.size() != 60 || r[0] != 2 || r[1] != 1) return {};
    std::vector<std::uint8_t> out(60, 0);
    out[0] = 2;
    out[1] = 0x81;
    out[3] = result.load();
    out[7] = 0x78;  // lifetime 120
    out[11] = 5;    // epoch
    std::copy(r.begin() + 24, r.begin() + 36, out.begin() + 24);  // nonce
    out[36] = 17;
    out[40] = r[40];
    out[41] = r[41];
    out[42] = 0x9c;
    out[43] = 0x41;  // 40001
    const std::uint8_t ext[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5};
    std::copy(ext, ext + 16, out.begin() + 44);
    return out;
  });
  auto m = RequestPCPMap(Background(), gw.address(), *netip::ParseAddr("127.0.0.1"), 41820, 41820, std::chrono::hours(2));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->External.String(), "203.0.113.5:40001");
  EXPECT_EQ(m->Lifetime, std::chrono::seconds(120));
  result = 2;  // NOT_AUTHORIZED
  auto refused = RequestPCPMap(Background(), gw.address(), *netip::ParseAddr("127.0.0.1"), 41820, 41820, std::chrono::hours(2));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMappingRefused));
}

// NAT-PMP carries no nonce: anyone who sees the request can answer first.
// Answers from another address, or from the gateway's address on another
// port, are not taken; the gateway's is, though it comes after them.
TEST(NATPMPTest, AnAnswerFromAnotherSourceIsIgnored) {
  auto forger = [](const char* address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    return fd;
  };
  // The forged answers go out first: an external address of the forger's
  // choosing and a port it picked.
  const std::vector<int> forgers = {forger("127.0.0.2", 0), forger("127.0.0.1", 0)};
  std::atomic<std::uint16_t> clientPort{0};
  fakeGateway gw([&](const std::vector<std::uint8_t>& req) -> std::vector<std::uint8_t> {
    std::vector<std::uint8_t> forged;
    if (req.size() == 2 && req[1] == 0) forged = {0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 66};
    if (req.size() == 12 && req[1] == 1) forged = {0, 129, 0, 0, 0, 0, 0, 9, req[4], req[5], 0x11, 0x11, 0, 0, 0x0e, 0x10};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(clientPort.load());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : forgers) sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (req.size() == 2 && req[1] == 0) return {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5};
    if (req.size() == 12 && req[1] == 1) return {0, 129, 0, 0, 0, 0, 0, 9, req[4], req[5], 0x9c, 0x40, 0, 0, 0x0e, 0x10};
    return {};
  }, &clientPort);
  auto m = RequestNATPMPMap(Background(), gw.address(), 41820, 41820, std::chrono::hours(2));
  for (int fd : forgers) close(fd);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->External.String(), "203.0.113.5:40000");
}

// A gateway may name any address as its external one; only a global
// unicast address that is not this node's own is published.
TEST(PortMappingTest, OnlyAGlobalExternalAddressNotTheNodesOwnIsPublished) {
  const std::vector<netip::Addr> own = {*netip::ParseAddr("192.168.1.20"), *netip::ParseAddr("100.64.0.7")};
  const struct {
    const char* external;
    bool published;
  } cases[] = {
      {"203.0.113.5", true},  {"10.1.2.3", true},  // a private address is still global unicast (double NAT)
      {"0.0.0.0", false},     {"127.0.0.1", false}, {"224.0.0.1", false},       {"169.254.1.1", false},
      {"255.255.255.255", false}, {"192.168.1.20", false}, {"100.64.0.7", false}, {"::ffff:192.168.1.20", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publishableExternal(*netip::ParseAddr(c.external), own), c.published) << c.external;
  }
  // This host's own interface addresses count, loopback's among them.
  const auto mine = ownAddresses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), *netip::ParseAddr("127.0.0.1")), mine.end());

  // Through a client: a gateway that names a loopback address maps nothing.
  fakeGateway gw([](const std::vector<std::uint8_t>& req) -> std::vector<std::uint8_t> {
    if (req.size() == 2 && req[1] == 0) return {0, 128, 0, 0, 0, 0, 0, 9, 127, 0, 0, 1};
    if (req.size() == 12 && req[1] == 1) return {0, 129, 0, 0, 0, 0, 0, 9, req[4], req[5], 0x9c, 0x40, 0, 0, 0x0e, 0x10};
    return {};
  });
  auto m = RequestNATPMPMap(Background(), gw.address(), 41820, 41820, std::chrono::hours(2));
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrMappingRefused)) << m.error().Message();
}

// A device's URL is taken only where the address libminiupnpc connects to
// cannot be read otherwise: the library takes the host before the first
// ":" or "/", so user information, a name, a zone or an unusual port is
// refused, and what is taken is handed on rebuilt.
TEST(PortMappingTest, ADevicesURLIsTakenOnlyInTheFormTheLibraryReadsAlike) {
  const struct {
    const char* url;
    const char* at;  // the address and port taken; "" for refused
    const char* path;
  } cases[] = {
      {"http://192.168.1.1:5000/ctl/IPConn", "192.168.1.1:5000", "/ctl/IPConn"},
      {"http://192.168.1.1/rootDesc.xml", "192.168.1.1:80", "/rootDesc.xml"},
      {"http://192.168.1.1:65535/", "192.168.1.1:65535", "/"},
      {"http://192.168.1.1:1/a:5@b?c=%41", "192.168.1.1:1", "/a:5@b?c=%41"},
      {"http://[fe80::1]:5000/ctl", "[fe80::1]:5000", "/ctl"},
      {"http://[2001:db8::7]/d", "[2001:db8::7]:80", "/d"},
      // User information: the library connects to what precedes it.
      {"http://172.31.80.3:5000@172.31.80.1/rootDesc.xml", "", ""},
      {"http://user@10.0.0.1:80/x", "", ""},
      {"http://10.0.0.1@10.0.0.1/x", "", ""},
      {"http://:@10.0.0.1/x", "", ""},
      {"http://10.0.0.1?@10.0.0.2/x", "", ""},
      {"http://10.0.0.1#@10.0.0.2/x", "", ""},
      // Port forms the two could read apart.
      {"http://10.0.0.1:/x", "", ""},
      {"http://10.0.0.1:0/x", "", ""},
      {"http://10.0.0.1:080/x", "", ""},
      {"http://10.0.0.1:65536/x", "", ""},
      {"http://10.0.0.1:99999/x", "", ""},
      {"http://10.0.0.1:+80/x", "", ""},
      {"http://10.0.0.1:80a/x", "", ""},
      {"http://10.0.0.1:80:81/x", "", ""},
      {"http://10.0.0.1:123456/x", "", ""},
      // Hosts that are no address in its canonical text.
      {"http://router.lan:5000/ctl", "", ""},
      {"http://192.168.1.1.evil.test/ctl", "", ""},
      {"http://0x7f.0.0.1/x", "", ""},
      {"http://017.0.0.1/x", "", ""},
      {"http://2130706433/x", "", ""},
      {"http://[fe80::1%25eth0]:5000/ctl", "", ""},
      {"http://[FE80::1]/x", "", ""},
      {"http://[fe80:0::1]/x", "", ""},
      {"http://[192.168.1.1]/x", "", ""},
      {"http://[fe80::1/ctl", "", ""},
      {"http://[fe80::1]x/ctl", "", ""},
      {"http://fe80::1/ctl", "", ""},
      // Anything but plain http with a path of printable ASCII.
      {"192.168.1.1:5000/ctl", "", ""},
      {"HTTP://192.168.1.1/x", "", ""},
      {"https://192.168.1.1/x", "", ""},
      {"http:/192.168.1.1/x", "", ""},
      {"http://192.168.1.1", "", ""},
      {"http://192.168.1.1:5000", "", ""},
      {"http:// 192.168.1.1/x", "", ""},
      {"http://192.168.1.1/a b", "", ""},
      {"http://192.168.1.1/a\r\nHost: x", "", ""},
      {"http://192.168.1.1\t/x", "", ""},
      {"http://192.168.1.1/\xc3\xa9", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto read = readDeviceURL(c.url);
    if (*c.at == '\0') {
      EXPECT_FALSE(read) << c.url << " taken as " << read->String();
      continue;
    }
    ASSERT_TRUE(read) << c.url;
    EXPECT_EQ(read->at.String(), c.at) << c.url;
    EXPECT_EQ(read->path, c.path) << c.url;
    // What the library is handed reads back as the same.
    auto again = readDeviceURL(read->String());
    ASSERT_TRUE(again) << read->String();
    EXPECT_EQ(again->String(), read->String());
  }
  // A NUL, where the library's reading ends, is refused like any control
  // character.
  EXPECT_FALSE(readDeviceURL(std::string_view("http://10.0.0.1/x\0@10.0.0.2/", 28)));
}

// The lease the gateway reports back shortens the one asked for; anything
// but plain digits of a shorter lease leaves the one asked for.
TEST(PortMappingTest, TheLeaseReportedBack) {
  using std::chrono::seconds;
  const struct {
    const char* reported;
    Duration held;
  } cases[] = {
      {"600", seconds(600)},    {"1", seconds(1)},      {"7199", seconds(7199)}, {"7200", seconds(7200)},
      {"7201", seconds(7200)},  {"0", seconds(7200)},   {"", seconds(7200)},     {"-1", seconds(7200)},
      {"+600", seconds(7200)},  {" 600", seconds(7200)}, {"600 ", seconds(7200)}, {"600s", seconds(7200)},
      {"4294967295", seconds(7200)}, {"4294967296", seconds(7200)}, {"99999999999999999999", seconds(7200)},
      {"0x10", seconds(7200)},
  };
  for (const auto& c : cases) EXPECT_EQ(heldLease(c.reported, seconds(7200)), c.held) << '"' << c.reported << '"';

  // A NAT-PMP or PCP gateway's lifetime, as answered: at most the one
  // asked, and 0 maps nothing.
  std::atomic<std::uint32_t> answered{0};
  fakeGateway gw([&](const std::vector<std::uint8_t>& req) -> std::vector<std::uint8_t> {
    const std::uint32_t l = answered.load();
    const std::uint8_t life[4] = {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                  static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
    if (req.size() == 2 && req[1] == 0) return {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5};
    if (req.size() == 12 && req[1] == 1) {
      return {0, 129, 0, 0, 0, 0, 0, 9, req[4], req[5], 0x9c, 0x40, life[0], life[1], life[2], life[3]};
    }
    if (req.size() != 60 || req[0] != 2) return {};
    std::vector<std::uint8_t> out(60, 0);
    out[0] = 2;
    out[1] = 0x81;
    std::copy(life, life + 4, out.begin() + 4);
    std::copy(req.begin() + 24, req.begin() + 44, out.begin() + 24);  // nonce, protocol, ports
    const std::uint8_t ext[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5};
    std::copy(ext, ext + 16, out.begin() + 44);
    return out;
  });
  const auto self = *netip::ParseAddr("127.0.0.1");
  const struct {
    std::uint32_t answered;
    std::optional<Duration> held;  // none: refused
  } leases[] = {
      {0xffffffff, seconds(7200)}, {7201, seconds(7200)}, {7200, seconds(7200)},
      {600, seconds(600)},         {1, seconds(1)},       {0, std::nullopt},
  };
  for (const char* type : {"natpmp", "pcp"}) {
    for (const auto& l : leases) {
      answered = l.answered;
      auto m = std::string_view(type) == "pcp"
                   ? RequestPCPMap(Background(), gw.address(), self, 41820, 41820, seconds(7200))
                   : RequestNATPMPMap(Background(), gw.address(), 41820, 41820, seconds(7200));
      if (!l.held) {
        ASSERT_FALSE(m) << type << " " << l.answered << ": held for " << m->Lifetime.count();
        EXPECT_TRUE(Is(m.error(), ErrMappingRefused)) << m.error().Message();
        continue;
      }
      ASSERT_TRUE(m) << type << " " << l.answered << ": " << m.error().Message();
      EXPECT_EQ(m->Lifetime, *l.held) << type << " " << l.answered;
    }
  }
}

// RFC 6886 section 3.6: the gateway lost its mappings when its seconds
// since its epoch trail, by more than 2 s, what it answered before and 7/8
// of the time passed since.
TEST(PortMappingTest, AnEpochThatWentBack) {
  using std::chrono::seconds;
  const struct {
    std::uint32_t was;
    Duration elapsed;
    std::uint32_t is;
    bool back;
  } cases[] = {
      {1000, seconds(0), 1000, false},   {1000, seconds(60), 1060, false}, {1000, seconds(64), 1054, false},
      {1000, seconds(64), 1053, true},   {1000, seconds(60), 5, true},     {1000, seconds(0), 997, true},
      {1000, seconds(0), 998, false},    {0, seconds(60), 0, true},        {5, seconds(3600), 3155, false},
      {0xfffffff0, seconds(8), 0xfffffff7, false}, {1000, seconds(-60), 998, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epochWentBack(c.was, c.elapsed, c.is), c.back)
        << c.was << " then " << c.is << " after " << c.elapsed.count();
  }
}

// Only an answer of its request's size and opcode counts, and a datagram
// that is none, in any number, takes none of the wait: a gateway that
// answers every request with a burst of near-answers (one byte more or
// less, another opcode, the map answer to the address request) is asked
// on the schedule of a silent one, 250 ms doubling, until the context ends.
TEST(NATPMPTest, OnlyAnAnswerOfItsSizeAndOpcodeCounts) {
  using std::chrono::milliseconds;
  const std::vector<std::vector<std::uint8_t>> near = {
      {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5, 0},                        // a byte too many
      {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113},                              // a byte short
      {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5, 0, 0, 0, 0},               // the size of a map answer
      {0, 129, 0, 0, 0, 0, 0, 9, 0xa3, 0x5c, 0x9c, 0x40, 0, 0, 0x0e, 0x10},  // a map answer
      {0, 130, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5},                           // another opcode
      {1, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5},                           // another version
      {0, 128, 0, 0, 0, 0, 0, 9},                                           // a header alone
  };
  fakeGateway* self = nullptr;
  fakeGateway gw([&](const std::vector<std::uint8_t>&) -> std::vector<std::uint8_t> {
    for (int i = 0; i < 100; ++i) {
      for (const auto& d : near) self->SendBack(d);
    }
    return {};
  });
  self = &gw;
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(2000));
  auto m = RequestNATPMPMap(ctx, gw.address(), 41820, 41820, std::chrono::hours(2));
  cancel();
  ASSERT_FALSE(m) << m->External.String();
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded)) << m.error().Message();
  // Sent at 0, 250, 750 and 1750 ms at the soonest.
  EXPECT_LE(gw.requests.load(), 4);
}

TEST(PortMappingTest, SilentGatewayEndsWithTheContext) {
  fakeGateway gw([](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>{}; });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, c = cancel] {
    while (gw.requests.load() < 2) std::this_thread::yield();
    c();
  });
  auto m = RequestNATPMPMap(ctx, gw.address(), 41820, 41820, std::chrono::hours(2));
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_FALSE(Is(m.error(), ErrMappingNoAnswer)) << "ended by the context, not by the last wait";
}

// The context ends while a map request is out, unanswered: the gateway may
// have made the mapping, so the client deletes it (PCP: lifetime 0 with the
// request's nonce; NAT-PMP: lifetime 0 and external port 0 for the internal
// port, RFC 6886 section 3.4) before it returns the context's error.
TEST(PortMappingTest, AMappingAskedForAsTheContextEndsIsDeleted) {
  struct {
    sync::Mutex mu;
    std::vector<std::vector<std::uint8_t>> all GUARDED_BY(mu);
  } requests;
  // Answers the deletions and NAT-PMP's external address; a map request
  // for a lifetime stays unanswered.
  fakeGateway gw([&](const std::vector<std::uint8_t>& req) -> std::vector<std::uint8_t> {
    {
      sync::MutexLock lock(requests.mu);
      requests.all.push_back(req);
    }
    if (req.size() == 2) return {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5};
    if (req.size() == 12 && get32(req, 8) == 0) return {0, 129, 0, 0, 0, 0, 0, 9, req[4], req[5], 0, 0, 0, 0, 0, 0};
    if (req.size() == 60 && get32(req, 4) == 0) {
      std::vector<std::uint8_t> out(60, 0);
      out[0] = 2;
      out[1] = 0x81;
      std::copy(req.begin() + 24, req.end(), out.begin() + 24);
      return out;
    }
    return {};
  });
  const auto self = *netip::ParseAddr("127.0.0.1");
  const struct {
    const char* type;
    std::size_t size;  // of its map request
    std::size_t lifetimeAt;
    std::function<Result<Mapping>(const Context&)> request;
  } cases[] = {
      {"pcp", 60, 4,
       [&](const Context& c) { return RequestPCPMap(c, gw.address(), self, 41820, 41820, std::chrono::hours(2)); }},
      {"natpmp", 12, 8,
       [&](const Context& c) { return RequestNATPMPMap(c, gw.address(), 41820, 41820, std::chrono::hours(2)); }},
  };
  for (const auto& c : cases) {
    {
      sync::MutexLock lock(requests.mu);
      requests.all.clear();
    }
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([&, stop = cancel] {
      for (;;) {
        {
          sync::MutexLock lock(requests.mu);
          if (std::any_of(requests.all.begin(), requests.all.end(), [&](const auto& r) { return r.size() == c.size; })) break;
        }
        std::this_thread::yield();
      }
      stop();
    });
    auto m = c.request(ctx);
    canceller.join();
    ASSERT_FALSE(m) << c.type;
    EXPECT_TRUE(Is(m.error(), ErrCanceled)) << c.type << ": " << m.error().Message();
    sync::MutexLock lock(requests.mu);
    std::vector<std::vector<std::uint8_t>> maps;
    for (const auto& r : requests.all) {
      if (r.size() == c.size) maps.push_back(r);
    }
    ASSERT_GE(maps.size(), 2u) << c.type << ": no deletion";
    const auto& asked = maps.front();
    const auto& deletion = maps.back();
    EXPECT_NE(get32(asked, c.lifetimeAt), 0u) << c.type;
    EXPECT_EQ(get32(deletion, c.lifetimeAt), 0u) << c.type;
    EXPECT_EQ(get16(deletion, c.size == 60 ? 40 : 4), 41820) << c.type << ": the internal port";
    if (c.size == 60) {
      EXPECT_TRUE(std::equal(asked.begin() + 24, asked.begin() + 36, deletion.begin() + 24)) << "the nonce";
    } else {
      EXPECT_EQ(get16(deletion, 6), 0) << "NAT-PMP: the external port";
    }
  }
}

// What a search's answer names: the LOCATION of a 200 answer, its header
// name in any case and its value without the blanks around it; nothing for
// another status, a header after the head's end, or no LOCATION at all.
TEST(PortMappingTest, TheLocationAnSSDPAnswerNames) {
  struct Case {
    std::string datagram;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.0.0.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:http://10.0.0.1/d.xml \t\r\n\r\n", "http://10.0.0.1/d.xml"},
      {"HTTP/1.0 200 OK\r\nLocation: http://10.0.0.1/d.xml", "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\nLOCATION: http://10.0.0.1/d.xml\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-LOCATION: http://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = ssdpAnswerLocation(c.datagram);
    EXPECT_EQ(read ? std::optional<std::string>(std::string(*read)) : std::nullopt, c.location) << c.datagram;
  }
}

// A listener on loopback that stands for the gateway's IGD: it reads each
// request's first line, keeps it and closes the connection unanswered.
class countingGateway {
 public:
  countingGateway() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(at.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~countingGateway() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    sync::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char b = 0;
      pollfd r{c, POLLIN, 0};
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && poll(&r, 1, 5000) > 0 &&
             read(c, &b, 1) == 1) {
        head.push_back(b);
      }
      {
        sync::MutexLock lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
  sync::Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

// Any host of the LAN may answer the search, at once and as often as it
// likes, naming locations on the gateway's address: only the answers whose
// source is the gateway's address name its devices, so the LAN host takes
// no place, and the gateway's own device, answering after, is held.
TEST(PortMappingTest, OnlyTheGatewaysOwnAnswersNameItsDevices) {
  const auto gateway = *netip::ParseAddr("192.168.1.1");
  const auto lanHost = *netip::ParseAddr("192.168.1.7");
  const auto answer = [](const std::string& location) {
    return "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
  };
  gatewayDevices devices(gateway);
  int refused = 0;
  for (std::size_t n = 0; n < 100 * kMaxGatewayDevices; ++n) {
    for (const std::string& location : {"http://192.168.1.1:1/x" + std::to_string(n) + ".xml",
                                        "http://192.168.1.1:5000/x" + std::to_string(n) + ".xml",
                                        "http://192.168.1.7:5000/y" + std::to_string(n) + ".xml"}) {
      EXPECT_FALSE(devices.Read(lanHost, answer(location))) << location;
      ++refused;
    }
  }
  EXPECT_TRUE(devices.Devices().empty());
  // From the gateway's address: what is no answer, or names another host,
  // holds nothing either; a repeat is passed over.
  const struct {
    std::string datagram;
    bool held;
    bool refused;
  } fromGateway[] = {
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1:5000/a.xml\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", false, true},
      {answer("http://192.168.1.7:5000/rootDesc.xml"), false, true},
      {answer("http://192.168.1.1:5000/rootDesc.xml"), true, false},
      {answer("http://192.168.1.1:5000/rootDesc.xml"), false, false},
  };
  for (const auto& c : fromGateway) {
    const std::size_t before = devices.Devices().size();
    EXPECT_FALSE(devices.Read(gateway, c.datagram)) << c.datagram;
    EXPECT_EQ(devices.Devices().size(), before + (c.held ? 1 : 0)) << c.datagram;
    if (c.refused) ++refused;
  }
  ASSERT_EQ(devices.Devices().size(), 1u);
  EXPECT_EQ(devices.Devices()[0].String(), "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(devices.Refused(), refused);
}

// The gateway's answers may name as many distinct locations on it as they
// like: the first kMaxGatewayDevices distinct ones are asked for their
// description, in the order they answered and each once, and no other;
// locations off the gateway and repeats are passed over. With the context
// ended, none is asked.
TEST(PortMappingTest, AsManyLocationsAsTheGatewayNamesAskAtMostAFewDevicesEachOnce) {
  countingGateway igd;
  const auto gateway = *netip::ParseAddr("127.0.0.1");
  const auto client = *netip::ParseAddr("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(igd.port());
  std::vector<std::string> locations;
  for (int n = 0; n < 200000; ++n) {
    locations.push_back("http://127.0.0.2:5000/d" + std::to_string(n) + ".xml");  // off the gateway
    locations.push_back(base + "/d" + std::to_string(n / 2) + ".xml");             // each twice
  }
  auto m = mapOnUPnPGateway(Background(), locations, gateway, client, 41820, 41820, std::chrono::hours(2));
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrMappingNoAnswer)) << m.error().Message();
  std::vector<std::string> asked;
  for (std::size_t n = 0; n < kMaxGatewayDevices; ++n) asked.push_back("GET /d" + std::to_string(n) + ".xml HTTP/1.1");
  EXPECT_EQ(igd.requests(), asked);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto ended = mapOnUPnPGateway(ctx, locations, gateway, client, 41820, 41820, std::chrono::hours(2));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled)) << ended.error().Message();
  EXPECT_EQ(igd.requests().size(), kMaxGatewayDevices);
}

}  // namespace
}  // namespace qb::tunneltransport::portmapping
