#include "tunneltransport/portmapping/port_mapping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace qb::tunneltransport::portmapping {
namespace {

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
      ++requests;
      if (clientPort_ != nullptr) *clientPort_ = ntohs(from.sin_port);
      auto out = answer_(buf);
      if (!out.empty()) sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer_;
  std::atomic<std::uint16_t>* clientPort_;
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

TEST(PortMappingTest, TheHostOfAControlURL) {
  const struct {
    const char* url;
    const char* host;  // "" for none
  } cases[] = {
      {"http://192.168.1.1:5000/ctl/IPConn", "192.168.1.1"},
      {"http://192.168.1.1/ctl", "192.168.1.1"},
      {"http://user@10.0.0.1:80/x", "10.0.0.1"},
      {"http://[fe80::1]:5000/ctl", "fe80::1"},
      {"http://router.lan:5000/ctl", ""},
      {"http://192.168.1.1.evil.test/ctl", ""},
      {"192.168.1.1:5000/ctl", ""},
      {"http://[fe80::1/ctl", ""},
  };
  for (const auto& c : cases) {
    auto host = urlHostAddress(c.url);
    if (*c.host == '\0') {
      EXPECT_FALSE(host) << c.url;
    } else {
      ASSERT_TRUE(host) << c.url;
      EXPECT_EQ(*host, *netip::ParseAddr(c.host)) << c.url;
    }
  }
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

}  // namespace
}  // namespace qb::tunneltransport::portmapping
