// The port mapping clients against Debian's miniupnpd as the gateway, in a
// namespace of this test: the test process lives in a namespace of its own
// on a LAN with the gateway and one other host, its default route leading
// to the gateway, and miniupnpd maps on its nftables backend. Each client gets a mapping with the gateway's
// declared external address, and the gateway's table holds its rule.
// (That address only appears in the gateway's answers; nothing is sent to
// it.)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/held_process.h"
#include "support/netns.h"
#include "support/python_peer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "base/chan/chan.h"
#include "base/http/http.h"
#include "base/chan/signal.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "tunneltransport/portmapping/port_mapper.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace qb::tunneltransport::portmapping {
namespace {

using namespace std::chrono_literals;
using test::RunCommand;

constexpr std::string_view kExternal = "1.2.3.4";
// What another host of the LAN, running a daemon of its own, names.
constexpr std::string_view kOtherExternal = "6.6.6.6";

class MiniupnpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (::access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed (scripts/install-deps)";
    auto made = test::NetNamespace::Make("qbupnpgw");
    if (!made) GTEST_SKIP() << made.error();
    gw.emplace(std::move(*made));
    auto other = test::NetNamespace::Make("qbupnpot");
    if (!other) GTEST_SKIP() << other.error();
    lanHost.emplace(std::move(*other));
    // The LAN: a bridge in this test's namespace with the gateway and one
    // other host on it; the default route leads to the gateway.
    for (const std::string& cmd : std::vector<std::string>{
             "ip link add qbpmb type bridge mcast_snooping 0 && ip addr add 172.31.80.2/24 dev qbpmb && ip link set qbpmb up",
             "ip link add qbpmc type veth peer name qbpmg netns " + gw->Name() + " && ip link set qbpmc master qbpmb up",
             "ip link add qbpmr type veth peer name qbpms netns " + lanHost->Name() + " && ip link set qbpmr master qbpmb up",
             "ip route add default via 172.31.80.1",
             gw->Ip() + "addr add 172.31.80.1/24 dev qbpmg && " + gw->Ip() + "link set qbpmg up",
             lanHost->Ip() + "addr add 172.31.80.3/24 dev qbpms && " + lanHost->Ip() + "link set qbpms up",
             // Each daemon's outside: a link of its own that leads nowhere.
             gw->Ip() + "link add qbpmx type veth peer name qbpmy && " + gw->Ip() + "addr add 172.31.81.1/24 dev qbpmx && " +
                 gw->Ip() + "link set qbpmx up && " + gw->Ip() + "link set qbpmy up",
             lanHost->Ip() + "link add qbpmx type veth peer name qbpmy && " + lanHost->Ip() +
                 "addr add 172.31.82.1/24 dev qbpmx && " + lanHost->Ip() + "link set qbpmx up && " + lanHost->Ip() +
                 "link set qbpmy up"}) {
      auto [rc, out] = RunCommand(cmd);
      ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    }
    std::ofstream(dir.File("miniupnpd.nft")) << "table inet miniupnpd {\n"
                                               "  chain miniupnpd {\n  }\n"
                                               "  chain prerouting_miniupnpd {\n  }\n"
                                               "  chain postrouting_miniupnpd {\n  }\n"
                                               "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
                                               "    jump miniupnpd\n  }\n"
                                               "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
                                               "    jump prerouting_miniupnpd\n  }\n"
                                               "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
                                               "    jump postrouting_miniupnpd\n  }\n"
                                               "}\n";
    for (const auto* ns : {&*gw, &*lanHost}) {
      auto [rc, out] = RunCommand(ns->Exec() + "nft -f " + dir.File("miniupnpd.nft"));
      ASSERT_EQ(rc, 0) << out;
    }
    daemon = startDaemon(*gw, "qbpmg", kExternal);
  }
  void TearDown() override {
    daemon.Stop();
    otherDaemon.Stop();
    // The LAN's links are of this test's namespace, which outlives the
    // test; a namespace's own go with it, though not at once.
    (void)RunCommand("ip link del qbpmc; ip link del qbpmr; ip link del qbpmb");
    gw.reset();
    lanHost.reset();
  }

  // miniupnpd in ns, serving the LAN on lanIf and naming external as its
  // outside address; its files are the test's, named by a count of starts.
  // httpPort 0: one the daemon chooses. Without secure, it maps for any
  // client of the LAN whoever asks; without natpmp, it answers UPnP only.
  test::HeldProcess startDaemon(const test::NetNamespace& ns, const std::string& lanIf, std::string_view external,
                                int httpPort = 0, bool secure = true, bool natpmp = true) {
    const std::string tag = "miniupnpd" + std::to_string(++starts);
    std::ofstream(dir.File(tag + ".conf")) << "ext_ifname=qbpmx\n"
                                              "listening_ip=" << lanIf << "\n"
                                              "ext_ip=" << external << "\n"
                                              "http_port=" << httpPort << "\n"
                                              "enable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
                                              "enable_upnp=yes\n"
                                              "secure_mode=" << (secure ? "yes" : "no") << "\n"
                                              "system_uptime=yes\n"
                                              "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                              "upnp_table_name=miniupnpd\n"
                                              "upnp_nat_table_name=miniupnpd\n"
                                              "upnp_forward_chain=miniupnpd\n"
                                              "upnp_nat_chain=prerouting_miniupnpd\n"
                                              "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                              "allow 1024-65535 172.31.80.0/24 1024-65535\n"
                                              "deny 0-65535 0.0.0.0/0 0-65535\n";
    // The pid file in the test's own folder: miniupnpd refuses to start
    // while the machine-wide one names a running daemon (another run's).
    auto [src, pid] = RunCommand(ns.Exec() + "sh -c '/usr/sbin/miniupnpd -d -f " + dir.File(tag + ".conf") + " -P " +
                                 dir.File(tag + ".pid") + " >" + dir.File(tag + ".log") + " 2>&1 & echo $!'");
    EXPECT_EQ(src, 0) << pid;
    if (src != 0) return {};
    auto held = test::HeldProcess::Open(std::stoi(pid), "miniupnpd");
    const std::string ready = natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
    for (int i = 0; i < 1200 && log(tag).find(ready) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(log(tag).find(ready), std::string::npos) << log(tag);
    return held;
  }
  std::string log(const std::string& tag = "miniupnpd1") { return RunCommand("cat " + dir.File(tag + ".log")).second; }
  std::string rules(const test::NetNamespace& ns) { return RunCommand(ns.Exec() + "nft list table inet miniupnpd").second; }
  std::string rules() { return rules(*gw); }
  // A folder of the test's own for a script's files.
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::create_directories(dir.path() / name);
    return dir.path() / name;
  }

  static std::string skip_;
  test::TempDir dir;
  std::optional<test::NetNamespace> gw, lanHost;
  test::HeldProcess daemon, otherDaemon;
  int starts = 0;
  const netip::AddrPort gateway = *netip::ParseAddrPort("172.31.80.1:5351");
  const netip::Addr self = *netip::ParseAddr("172.31.80.2");
};
std::string MiniupnpdTest::skip_;

TEST_F(MiniupnpdTest, EachClientMapsTheTunnelPortOnTheGateway) {
  struct Case {
    std::string type;
    std::uint16_t port;
    std::function<Result<Mapping>()> request;
  };
  const std::vector<Case> cases = {
      {"natpmp", 41820, [&] { return RequestNATPMPMap(Background(), gateway, 41820, 41820, 600s); }},
      {"pcp", 41821, [&] { return RequestPCPMap(Background(), gateway, self, 41821, 41821, 600s); }},
      {"upnp", 41822, [&] { return RequestUPnPMap(Background(), gateway.addr(), self, 41822, 41822, 600s); }},
  };
  for (const auto& c : cases) {
    auto m = c.request();
    ASSERT_TRUE(m) << c.type << ": " << m.error().Message() << "\n" << log();
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->External.addr().String(), kExternal) << c.type;
    EXPECT_NE(m->External.port(), 0) << c.type;
    EXPECT_EQ(m->InternalPort, c.port) << c.type;
    EXPECT_GT(m->Lifetime, Duration::zero()) << c.type;
    // The gateway forwards the external port to this PC's tunnel port.
    const std::string table = rules();
    EXPECT_NE(table.find("dport " + std::to_string(m->External.port())), std::string::npos) << c.type << "\n" << table;
    EXPECT_NE(table.find("172.31.80.2"), std::string::npos) << c.type << "\n" << table;
  }
}

// The gateway answers no UPnP at first; another host of the LAN runs a
// daemon of its own that names an external address of its choosing. Its
// answer to the search is refused, and it is never asked to map. With the
// gateway's daemon back, its mapping is the one taken, the other host still
// answering every search.
TEST_F(MiniupnpdTest, AnIGDThatIsNotTheGatewayIsRefusedAndTheGatewaysMappingTaken) {
  daemon.Stop();
  otherDaemon = startDaemon(*lanHost, "qbpms", kOtherExternal);
  auto refused = RequestUPnPMap(Background(), gateway.addr(), self, 41823, 41823, 600s);
  ASSERT_FALSE(refused) << refused->External.String();
  EXPECT_TRUE(Is(refused.error(), ErrMappingNoAnswer)) << refused.error().Message();
  EXPECT_EQ(rules(*lanHost).find("41823"), std::string::npos) << rules(*lanHost);
  EXPECT_NE(log("miniupnpd2").find("SSDP M-SEARCH from 172.31.80.2"), std::string::npos)
      << "the other host never saw the search\n" << log("miniupnpd2");

  daemon = startDaemon(*gw, "qbpmg", kExternal);
  for (std::uint16_t port : {41824, 41825}) {
    auto m = RequestUPnPMap(Background(), gateway.addr(), self, port, port, 600s);
    ASSERT_TRUE(m) << m.error().Message() << "\n" << log("miniupnpd3");
    EXPECT_EQ(m->External.addr().String(), kExternal);
    EXPECT_EQ(m->External.port(), port);
    EXPECT_EQ(m->InternalPort, port);
    EXPECT_NE(rules().find("dport " + std::to_string(port)), std::string::npos) << rules();
    EXPECT_EQ(rules(*lanHost).find(std::to_string(port)), std::string::npos) << rules(*lanHost);
  }
}

// Answers the search for a UPnP gateway from the other host of the LAN
// (the script enters its namespace, named by its file) at once, with one
// answer for each location it is given.
constexpr std::string_view kSearchAnswerer = R"(import ctypes, os, socket, sys
netns, lan = sys.argv[1:3]
locations = sys.argv[3:]
fd = os.open(netns, os.O_RDONLY)
if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
    sys.exit("setns: " + os.strerror(ctypes.get_errno()))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.255.255.250") + socket.inet_aton(lan))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    if not data.startswith(b"M-SEARCH "):
        continue
    st = "upnp:rootdevice"
    for line in data.decode("latin-1").split("\r\n"):
        if line.lower().startswith("st:"):
            st = line[3:].strip()
    for location in locations:
        s.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                  "USN: uuid:5e2f1b7a-0c1d-4a3e-9b6f-7d8e9f0a1b2c::%s\r\nEXT:\r\n"
                  "SERVER: Linux/6 UPnP/1.1 MiniUPnPd/2.3\r\nLOCATION: %s\r\n\r\n" % (st, st, location)).encode(), peer)
    print("search from", peer[0], "for", st, "answered", flush=True)
)";

// The other host of the LAN runs an IGD of its own on port 5000, naming an
// external address of its choosing, and answers the search with a location
// whose user information is the gateway's address: read by its last "@" it
// is on the gateway, read as libminiupnpc reads it (the host before the
// first ":") it is the other host. The device is refused: no description
// fetch or control call reaches the other host (its kernel counts every
// connection to that port), nothing is mapped there and its address is not
// published. With the gateway's daemon back, the gateway's mapping is taken
// while the other host still answers every search.
TEST_F(MiniupnpdTest, ALocationWhoseUserInformationNamesTheGatewayIsRefused) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  otherDaemon = startDaemon(*lanHost, "qbpms", kOtherExternal, 5000);
  const std::string witness = "table inet qbwitness {\n"
                              "  chain input {\n    type filter hook input priority -300; policy accept;\n"
                              "    ip saddr 172.31.80.2 tcp dport 5000 tcp flags syn counter\n  }\n}\n";
  std::ofstream(dir.File("witness.nft")) << witness;
  auto [wrc, wout] = RunCommand(lanHost->Exec() + "nft -f " + dir.File("witness.nft"));
  ASSERT_EQ(wrc, 0) << wout;
  // The connections the other host's kernel saw to the IGD's port.
  const auto connections = [&] {
    const std::string chain = RunCommand(lanHost->Exec() + "nft list chain inet qbwitness input").second;
    const auto at = chain.find("counter packets ");
    return at == std::string::npos ? -1 : std::atoi(chain.c_str() + at + 16);
  };
  // The witness counts: a plain fetch of the other host's description is
  // one connection.
  auto [crc, cout] = RunCommand("curl -s -o /dev/null -w '%{http_code}' http://172.31.80.3:5000/rootDesc.xml");
  ASSERT_EQ(cout, "200") << crc << " " << cout << "\n" << log("miniupnpd2");
  const int before = connections();
  ASSERT_GE(before, 1);

  test::PythonPeer answerer(dir.path(), kSearchAnswerer,
                            {"/run/netns/" + lanHost->Name(), "172.31.80.3",
                             "http://172.31.80.3:5000@172.31.80.1/rootDesc.xml"});
  ASSERT_TRUE(answerer.Ready()) << answerer.Log();

  auto refused = RequestUPnPMap(Background(), gateway.addr(), self, 41826, 41826, 600s);
  EXPECT_FALSE(refused) << "published " << refused->External.String();
  if (!refused) EXPECT_TRUE(Is(refused.error(), ErrMappingNoAnswer)) << refused.error().Message();
  EXPECT_NE(answerer.Log().find("search from 172.31.80.2"), std::string::npos)
      << "the search never reached the other host\n" << answerer.Log();
  EXPECT_EQ(connections(), before) << "the other host was asked";
  EXPECT_EQ(rules(*lanHost).find("41826"), std::string::npos) << rules(*lanHost);

  daemon = startDaemon(*gw, "qbpmg", kExternal);
  auto m = RequestUPnPMap(Background(), gateway.addr(), self, 41827, 41827, 600s);
  ASSERT_TRUE(m) << m.error().Message() << "\n" << log("miniupnpd3");
  EXPECT_EQ(m->External.addr().String(), kExternal);
  EXPECT_NE(rules().find("dport 41827"), std::string::npos) << rules();
  EXPECT_EQ(connections(), before) << "the other host was asked";
  EXPECT_EQ(rules(*lanHost).find("41827"), std::string::npos) << rules(*lanHost);
  EXPECT_NE(answerer.Log().find("search from 172.31.80.2"), std::string::npos) << answerer.Log();
}

// A LAN host that answers every M-SEARCH with a flood (the script enters its
// namespace, named by its file): count distinct answers, each naming
// http://<gateway>:5000/d<n>.xml, as fast as it can send them; with count
// "forever" it answers on and on, naming one location over again.
constexpr std::string_view kSearchFlooder = R"(import ctypes, os, socket, sys
netns, lan, gateway, count = sys.argv[1:5]
fd = os.open(netns, os.O_RDONLY)
if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
    sys.exit("setns: " + os.strerror(ctypes.get_errno()))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.255.255.250") + socket.inet_aton(lan))
print("ready", flush=True)
def answer(peer, n):
    s.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
              "USN: uuid:%d::upnp:rootdevice\r\nEXT:\r\nLOCATION: http://%s:5000/d%d.xml\r\n\r\n"
              % (n, gateway, n)).encode(), peer)
while True:
    data, peer = s.recvfrom(2048)
    if not data.startswith(b"M-SEARCH "):
        continue
    if count == "forever":
        print("flooding", peer[0], flush=True)
        n = 0
        while True:
            n += 1
            answer(peer, 0)
    for n in range(int(count)):
        answer(peer, n)
    print("flooded", peer[0], count, flush=True)
)";

// The gateway's own UPnP side, played by a script in its namespace: PCP and
// NAT-PMP are refused at once on 172.31.80.1:5351, the search is answered
// from the gateway's address with http://172.31.80.1:5000/rootDesc.xml, and
// that port serves, by mode:
//   dribble: a head of one byte a second, without end;
//   huge:    a description of 1 MiB;
//   relay:   the gateway's miniupnpd, behind it at 172.31.83.1:5001, its
//            answers passed on naming this port; an AddPortMapping is passed
//            to it ("mapped") and its answer held back until the client
//            goes; a DeletePortMapping's answer is passed on ("deleted").
constexpr std::string_view kGatewayStandIn = R"py(import ctypes, os, re, socket, sys, threading, time
netns, mode = sys.argv[1:3]
fd = os.open(netns, os.O_RDONLY)
if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
    sys.exit("setns: " + os.strerror(ctypes.get_errno()))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("172.31.80.1", 5351))
m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
m.bind(("", 1900))
m.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.255.255.250") + socket.inet_aton("172.31.80.1"))
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
a.bind(("172.31.80.1", 0))
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("172.31.80.1", 5000))
t.listen(16)
def refuse():
    while True:
        data, peer = u.recvfrom(2048)
        if len(data) >= 60 and data[0] == 2:
            # PCP: NOT_AUTHORIZED, the request's nonce and mapping echoed.
            u.sendto(bytes([2, 0x81, 0, 2]) + bytes(20) + data[24:60], peer)
        elif len(data) >= 2 and data[0] == 0:
            # NAT-PMP: not authorized, in the size of the answer asked for.
            u.sendto(bytes([0, 128 + data[1], 0, 2]) + bytes(8 if data[1] == 0 else 12), peer)
def search():
    while True:
        data, peer = m.recvfrom(2048)
        if data.startswith(b"M-SEARCH "):
            a.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nEXT:\r\n"
                     b"USN: uuid:3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b::upnp:rootdevice\r\n"
                     b"LOCATION: http://172.31.80.1:5000/rootDesc.xml\r\n\r\n", peer)
def request(c):
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(4096)
        if not more:
            return data
        data += more
    head, body = data.split(b"\r\n\r\n", 1)
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    while length and len(body) < int(length.group(1)):
        more = c.recv(4096)
        if not more:
            break
        body += more
    return head + b"\r\n\r\n" + body
def relayed(req):
    up = socket.create_connection(("172.31.83.1", 5001))
    up.sendall(req)
    resp = b""
    while True:
        more = up.recv(65536)
        if not more:
            break
        resp += more
    up.close()
    head, body = resp.split(b"\r\n\r\n", 1)
    body = body.replace(b"172.31.83.1:5001", b"172.31.80.1:5000")
    head = re.sub(rb"(?i)(\r\ncontent-length:) *\d+", rb"\g<1> " + str(len(body)).encode(), head)
    return head + b"\r\n\r\n" + body
def serve(c):
    try:
        if mode == "dribble":
            for b in b"HTTP/1.1 200 OK\r\n" * 100000:
                c.send(bytes([b]))
                time.sleep(1)
        req = request(c)
        if mode == "huge":
            body = b'<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0">' + b" " * (1 << 20) + b"</root>"
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return
        resp = relayed(req)
        if b"#AddPortMapping" in req:
            print("mapped", resp.split(b"\r\n")[0].decode(), flush=True)
            while c.recv(4096):
                pass
            return
        c.sendall(resp)
        if b"#DeletePortMapping" in req:
            print("deleted", resp.split(b"\r\n")[0].decode(), flush=True)
    except OSError:
        pass
    finally:
        c.close()
threading.Thread(target=refuse, daemon=True).start()
threading.Thread(target=search, daemon=True).start()
print("ready", flush=True)
while True:
    c, peer = t.accept()
    print("connection from", peer[0], flush=True)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

// Waits (bounded by attempts) until the peer's log holds text.
bool logged(const test::PythonPeer& peer, std::string_view text) {
  for (int i = 0; i < 1200; ++i) {
    if (peer.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs f on a thread of its own; Returned waits for it, at most limit.
class running {
 public:
  explicit running(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          f();
          done_.Close();
        }) {}
  ~running() { thread_.join(); }
  bool Returned(Duration limit) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    chan::Select(sync::SignalCase(done_), DoneCase(ctx));
    cancel();
    return done_.Closed();
  }

 private:
  sync::Signal done_;
  std::thread thread_;
};

// The gateway's own address answers the search with a few thousand
// distinct locations on the gateway: the search holds the first
// kMaxGatewayDevices distinct ones and returns, its wait not yet over; the
// mapping on them ends (nothing serves port 5000 on the gateway).
TEST_F(MiniupnpdTest, AFloodOfDistinctAnswersFromTheGatewayHoldsAFewDevices) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  test::PythonPeer flooder(dir.path(), kSearchFlooder,
                           {"/run/netns/" + gw->Name(), "172.31.80.1", "172.31.80.1", "3000"});
  ASSERT_TRUE(flooder.Ready()) << flooder.Log();
  auto devices = searchUPnPGateway(Background(), gateway.addr(), self, std::chrono::minutes(10));
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->Devices().size(), kMaxGatewayDevices);
  std::set<std::string> distinct;
  for (const deviceURL& d : devices->Devices()) {
    EXPECT_EQ(d.at.addr(), gateway.addr()) << d.String();
    distinct.insert(d.String());
  }
  EXPECT_EQ(distinct.size(), kMaxGatewayDevices);

  std::optional<Result<Mapping>> m;
  running mapping([&] { m = RequestUPnPMap(Background(), gateway.addr(), self, 41828, 41828, 600s); });
  ASSERT_TRUE(mapping.Returned(std::chrono::minutes(2))) << flooder.Log();
  ASSERT_FALSE(*m);
  EXPECT_TRUE(Is(m->error(), ErrMappingNoAnswer)) << m->error().Message();
  EXPECT_TRUE(logged(flooder, "flooded 172.31.80.2 3000")) << flooder.Log();
}

// Another host of the LAN answers every search at once, before the
// gateway's miniupnpd, with four locations on the gateway's address (port
// 1 and the IGD's own port, with paths it does not serve) and four on its
// own: its answers take no device's place, the search holds the gateway's
// own device alone, and the gateway maps. The same with the devices' places
// fewer than the host's answers by any count: a flood of them, named by the
// gateway's address, holds nothing.
TEST_F(MiniupnpdTest, ALANHostsAnswersTakeNoPlaceOfTheGatewaysDevice) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  daemon = startDaemon(*gw, "qbpmg", kExternal, 5000);
  std::vector<std::string> args = {"/run/netns/" + lanHost->Name(), "172.31.80.3"};
  for (const char* location : {"http://172.31.80.1:1/x0.xml", "http://172.31.80.1:1/x1.xml",
                               "http://172.31.80.1:5000/x2.xml", "http://172.31.80.1:5000/x3.xml",
                               "http://172.31.80.3:1/y0.xml", "http://172.31.80.3:1/y1.xml",
                               "http://172.31.80.3:5000/y2.xml", "http://172.31.80.3:5000/y3.xml"}) {
    args.push_back(location);
  }
  test::PythonPeer answerer(dir.path(), kSearchAnswerer, args);
  ASSERT_TRUE(answerer.Ready()) << answerer.Log();

  auto devices = searchUPnPGateway(Background(), gateway.addr(), self);
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->Devices().size(), 1u) << log("miniupnpd2");
  EXPECT_EQ(devices->Devices()[0].String(), "http://172.31.80.1:5000/rootDesc.xml");
  EXPECT_GE(devices->Refused(), 8) << "the other host's answers were not read";
  EXPECT_NE(answerer.Log().find("search from 172.31.80.2"), std::string::npos) << answerer.Log();

  for (std::uint16_t port : {41831, 41832}) {
    auto m = RequestUPnPMap(Background(), gateway.addr(), self, port, port, 600s);
    ASSERT_TRUE(m) << m.error().Message() << "\n" << log("miniupnpd2") << answerer.Log();
    EXPECT_EQ(m->External.addr().String(), kExternal);
    EXPECT_NE(rules().find("dport " + std::to_string(port)), std::string::npos) << rules();
  }
}

// A LAN host that answers the search without end holds it no longer than
// its context: cancelled while the answers pour in, the search returns the
// context's error (its own wait, ten minutes, far off).
TEST_F(MiniupnpdTest, ASearchUnderAnEndlessFloodEndsWithItsContext) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  test::PythonPeer flooder(dir.path(), kSearchFlooder,
                           {"/run/netns/" + lanHost->Name(), "172.31.80.3", "172.31.80.1", "forever"});
  ASSERT_TRUE(flooder.Ready()) << flooder.Log();
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Result<gatewayDevices>> found;
  running search([&, ctx = ctx] { found = searchUPnPGateway(ctx, gateway.addr(), self, std::chrono::minutes(10)); });
  ASSERT_TRUE(logged(flooder, "flooding 172.31.80.2")) << flooder.Log();
  cancel();
  ASSERT_TRUE(search.Returned(kUPnPSearchWait)) << "the search outlived its context's cancel";
  ASSERT_FALSE(*found);
  EXPECT_TRUE(Is(found->error(), ErrCanceled)) << found->error().Message();
}

// The gateway describes its device in 1 MiB: the description is refused
// once the answer passes kGatewayAnswerLimit, unparsed, and nothing is
// mapped.
TEST_F(MiniupnpdTest, ADescriptionLongerThanTheBoundIsRefused) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  test::PythonPeer huge(dir.path(), kGatewayStandIn, {"/run/netns/" + gw->Name(), "huge"});
  ASSERT_TRUE(huge.Ready()) << huge.Log();
  auto m = RequestUPnPMap(Background(), gateway.addr(), self, 41833, 41833, 600s);
  ASSERT_FALSE(m) << m->External.String();
  EXPECT_TRUE(Is(m.error(), ErrMappingNoAnswer)) << m.error().Message();
  EXPECT_TRUE(Is(m.error(), http::ErrBodyTooLarge)) << m.error().Message();
  EXPECT_NE(huge.Log().find("connection from 172.31.80.2"), std::string::npos) << huge.Log();
}

// A port mapper of this PC's tunnel port on its LAN, the gateway and this
// PC as its monitor sees them, counting what it publishes (the last in
// last), with the engine's public view seen (none: nothing seen yet). Its
// worker starts making a mapping at once.
struct lanMapper {
  struct lanMonitor final : engine::Monitor {
    std::function<void()> RegisterChangeCallback(std::function<void()>) override { return [] {}; }
    Result<std::pair<netip::Addr, netip::Addr>> GatewayAndSelfIP() const override {
      return std::pair{*netip::ParseAddr("172.31.80.1"), *netip::ParseAddr("172.31.80.2")};
    }
  };
  explicit lanMapper(std::uint16_t port, std::optional<netip::Addr> seen = std::nullopt,
                     const Clock& clock = SystemClockInstance())
      : mapper(newPortMapper(bus, monitor, &view, false, false, clock)) {
    view.Set(seen);
    subscriber->OnPortMapping([this](const engine::PortMappingResult& r) {
      {
        sync::MutexLock lock(mu);
        last = r;
      }
      ++published;
    });
    mapper->SetLocalPort(port);
    EXPECT_FALSE(mapper->GetCachedMappingOrStartCreatingOne());
  }
  // Waits (bounded by attempts) until count mappings were published.
  bool Published(int count) {
    for (int i = 0; i < 2400 && published.load() < count; ++i) std::this_thread::sleep_for(50ms);
    return published.load() >= count;
  }
  engine::PortMappingResult Last() {
    sync::MutexLock lock(mu);
    return last;
  }

  lanMonitor monitor;
  engine::PublicView view;
  engine::EventBus bus;
  std::atomic<int> published{0};
  sync::Mutex mu;
  engine::PortMappingResult last GUARDED_BY(mu);
  std::shared_ptr<engine::EventBus::Client> subscriber = bus.NewClient("test");
  std::unique_ptr<engine::PortMapper> mapper;
};

// The port mapper's worker is inside a request to the gateway, fetching a
// description that comes a byte a second (PCP and NAT-PMP refused at once,
// the search answered by the gateway): the mapper's close ends it and
// returns within its wait; nothing is published.
TEST_F(MiniupnpdTest, ThePortMappersCloseReturnsWhileARequestStalls) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  std::optional<test::PythonPeer> stalling;
  stalling.emplace(dir.path(), kGatewayStandIn, std::vector<std::string>{"/run/netns/" + gw->Name(), "dribble"});
  ASSERT_TRUE(stalling->Ready()) << stalling->Log();

  lanMapper under(41829);
  auto& mapper = under.mapper;
  ASSERT_TRUE(logged(*stalling, "connection from 172.31.80.2")) << stalling->Log();

  running close([&] { mapper->Close(); });
  // Generous: the wait the mapper states, and as much again for the load.
  const bool returned = close.Returned(2 * kPortMapperCloseWait + 5s);
  // Else the gateway's end lets the request, and so the close, end.
  if (!returned) stalling.reset();
  ASSERT_TRUE(returned) << "the close waited for the request";
  EXPECT_FALSE(mapper->GetCachedMappingOrStartCreatingOne());
  mapper.reset();
  EXPECT_EQ(under.published.load(), 0);
}

// The gateway's miniupnpd maps the port while the mapper's worker waits for
// the AddPortMapping's answer, which the gateway holds back; the mapper is
// closed then. The close ends the request, the worker asks no more of the
// gateway than the deletion of what it made, and the gateway keeps no
// mapping of the port; nothing is published.
TEST_F(MiniupnpdTest, AMappingMadeAsTheMapperClosesIsDeleted) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  // The daemon behind the gateway's address, on a link of the gateway's
  // own; it takes the requests the stand-in passes on for this PC.
  for (const std::string& cmd : {gw->Ip() + "link add qbpmh type veth peer name qbpmi && " + gw->Ip() +
                                 "addr add 172.31.83.1/24 dev qbpmh && " + gw->Ip() + "link set qbpmh up && " + gw->Ip() +
                                 "link set qbpmi up"}) {
    auto [rc, out] = RunCommand(cmd);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }
  daemon = startDaemon(*gw, "qbpmh", kExternal, 5001, /*secure=*/false, /*natpmp=*/false);
  test::PythonPeer relay(dir.path(), kGatewayStandIn, {"/run/netns/" + gw->Name(), "relay"});
  ASSERT_TRUE(relay.Ready()) << relay.Log();

  lanMapper under(41830);
  auto& mapper = under.mapper;
  ASSERT_TRUE(logged(relay, "mapped HTTP/1.1 200")) << relay.Log() << log("miniupnpd2");
  ASSERT_NE(rules().find("dport 41830"), std::string::npos) << "the gateway did not map\n" << rules();

  running close([&] { mapper->Close(); });
  ASSERT_TRUE(close.Returned(2 * kPortMapperCloseWait + 5s)) << "the close waited for the request";
  ASSERT_TRUE(logged(relay, "deleted HTTP/1.1 200")) << relay.Log() << log("miniupnpd2");
  EXPECT_EQ(rules().find("dport 41830"), std::string::npos) << "the mapping stays\n" << rules();
  mapper.reset();
  EXPECT_EQ(under.published.load(), 0);
}


// The gateway's NAT-PMP and PCP server, played by a script in its namespace
// on 172.31.80.1:5351: PCP refused (NOT_AUTHORIZED, the nonce echoed); in
// mode "natpmp" NAT-PMP answered as RFC 6886 says, naming external and, as
// its seconds since the start of its epoch, the number in the file epoch at
// each answer, each map made for the port and lifetime asked ("map" and
// the port logged, "address" and the epoch); in mode "silent" NAT-PMP
// unanswered.
constexpr std::string_view kNATPMPGateway = R"py(import ctypes, os, socket, struct, sys
netns, mode, epochfile, external = sys.argv[1:5]
fd = os.open(netns, os.O_RDONLY)
if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
    sys.exit("setns: " + os.strerror(ctypes.get_errno()))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("172.31.80.1", 5351))
print("ready", flush=True)
while True:
    data, peer = u.recvfrom(2048)
    if len(data) >= 60 and data[0] == 2:
        u.sendto(bytes([2, 0x81, 0, 2]) + bytes(20) + data[24:60], peer)
        continue
    if mode != "natpmp":
        continue
    epoch = int(open(epochfile).read())
    if data == b"\0\0":
        u.sendto(struct.pack(">BBHI", 0, 128, 0, epoch) + socket.inet_aton(external), peer)
        print("address", epoch, flush=True)
    elif len(data) == 12 and data[:2] == b"\0\1":
        internal, suggested, life = struct.unpack(">HHI", data[4:12])
        u.sendto(struct.pack(">BBHIHHI", 0, 129, 0, epoch, internal, internal, life), peer)
        if life:
            print("map", internal, flush=True)
)py";

// A host of the LAN that sees nothing of this PC's traffic and forges the
// gateway's answers (the script enters its namespace): over and over, to
// every port of this PC's ephemeral range (first to last), from the
// gateway's address and port 5351 by a raw socket, each payload given (hex)
// in turn.
constexpr std::string_view kBlindForger = R"py(import ctypes, os, socket, struct, sys
netns, first, last = sys.argv[1:4]
payloads = [bytes.fromhex(p) for p in sys.argv[4:]]
fd = os.open(netns, os.O_RDONLY)
if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
    sys.exit("setns: " + os.strerror(ctypes.get_errno()))
r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
src, dst = socket.inet_aton("172.31.80.1"), socket.inet_aton("172.31.80.2")
packets = []
for port in range(int(first), int(last) + 1):
    for p in payloads:
        udp = struct.pack(">HHHH", 5351, port, 8 + len(p), 0) + p
        packets.append(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, dst) + udp)
print("ready", flush=True)
sweeps = 0
while True:
    for packet in packets:
        r.sendto(packet, ("172.31.80.2", 0))
    sweeps += 1
    if sweeps in (1, 10, 100):
        print("swept", sweeps, flush=True)
)py";

// This test namespace's ephemeral ports, first and last.
std::pair<std::string, std::string> ephemeralPorts() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  std::string first, last;
  range >> first >> last;
  return {first, last};
}

// NAT-PMP answers as hex: the external address answer naming external, and
// the map answer of internal's mapping for 2^32-1 s; extra bytes are added
// to both.
std::vector<std::string> forgedAnswers(const std::string& external, std::uint16_t internal, int extra = 0) {
  const auto a = netip::ParseAddr(external)->As4();
  std::vector<std::uint8_t> address = {0, 128, 0, 0, 0, 0, 0x30, 0x39, a[0], a[1], a[2], a[3]};
  std::vector<std::uint8_t> map = {0, 129, 0, 0, 0, 0, 0x30, 0x39,
                                   static_cast<std::uint8_t>(internal >> 8), static_cast<std::uint8_t>(internal),
                                   0xbe, 0xef, 0xff, 0xff, 0xff, 0xff};
  address.insert(address.end(), extra, 0);
  map.insert(map.end(), extra, 0);
  std::vector<std::string> hex;
  for (const auto* d : {&address, &map}) {
    std::string h;
    for (std::uint8_t b : *d) {
      const char digits[] = "0123456789abcdef";
      h += digits[b >> 4];
      h += digits[b & 15];
    }
    hex.push_back(h);
  }
  return hex;
}

// The gateway maps by UPnP alone and refuses PCP; a blind host of the LAN
// forges NAT-PMP answers from the gateway's address to every port this PC
// may ask from, naming an address of its choosing for 2^32-1 s. The port
// mapper publishes the forger's address only where the engine's own public
// view (STUN) names it too, and then for no longer than it asked; anywhere
// else, and with answers of another size or opcode, it publishes the
// gateway's UPnP mapping.
TEST_F(MiniupnpdTest, ABlindLANHostsNATPMPAnswersPublishNothingOfItsChoosing) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  daemon = startDaemon(*gw, "qbpmg", kExternal, 0, /*secure=*/true, /*natpmp=*/false);
  test::PythonPeer pcp(folder("pcp"), kNATPMPGateway, {"/run/netns/" + gw->Name(), "silent", "-", "-"});
  ASSERT_TRUE(pcp.Ready()) << pcp.Log();
  const auto [first, last] = ephemeralPorts();
  constexpr std::string_view kForged = "203.0.113.77";
  struct Case {
    const char* what;
    std::optional<std::string> seen;  // the engine's public view
    std::vector<std::vector<std::string>> forged;  // in order, to each port
    std::string type;                 // what is published
    std::string external;
  };
  const std::uint16_t base = 41840;
  const std::vector<Case> cases = {
      {"no public view yet", std::nullopt, {forgedAnswers(std::string(kForged), base)}, "upnp", std::string(kExternal)},
      {"the view names the gateway's address", std::string(kExternal), {forgedAnswers(std::string(kForged), base + 1)},
       "upnp", std::string(kExternal)},
      {"the view names the forged address", std::string(kForged), {forgedAnswers(std::string(kForged), base + 2)},
       "natpmp", std::string(kForged)},
      // Each port gets answers naming the view's address, a byte too long,
      // before the well-formed ones naming another address: the first are
      // not taken.
      {"answers of another size", std::string(kForged),
       {forgedAnswers(std::string(kForged), base + 3, 1), forgedAnswers("203.0.113.78", base + 3)}, "upnp",
       std::string(kExternal)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::uint16_t port = base + i;
    std::vector<std::string> args = {"/run/netns/" + lanHost->Name(), first, last};
    for (const auto& answers : c.forged) args.insert(args.end(), answers.begin(), answers.end());
    test::PythonPeer forger(folder("forger" + std::to_string(i)), kBlindForger, args);
    ASSERT_TRUE(forger.Ready()) << forger.Log();
    ASSERT_TRUE(logged(forger, "swept 1")) << forger.Log();

    const Time before = SystemClockInstance().Now();
    std::optional<netip::Addr> seen;
    if (c.seen) seen = *netip::ParseAddr(*c.seen);
    lanMapper under(port, seen);
    ASSERT_TRUE(under.Published(1)) << forger.Log() << log("miniupnpd2");
    const engine::PortMappingResult r = under.Last();
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.External.addr().String(), c.external);
    EXPECT_LE(r.GoodUntil, SystemClockInstance().Now() + kMappingLifetime) << "published beyond the lifetime asked";
    EXPECT_GT(r.GoodUntil, before);
    const auto cached = under.mapper->GetCachedMappingOrStartCreatingOne();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->addr().String(), c.external);
    if (c.type == "natpmp") {
      // The view moves on to the gateway's address: the forged mapping is
      // no longer offered.
      under.view.Set(*netip::ParseAddr(kExternal));
      EXPECT_FALSE(under.mapper->GetCachedMappingOrStartCreatingOne());
    }
    under.mapper->Close();
  }
}

// The gateway's NAT-PMP server restarts while the mapper holds its mapping:
// its answer to the check a minute later names an epoch far behind the
// first, so the mapper makes the mapping again and publishes it.
TEST_F(MiniupnpdTest, AGatewaysEpochThatWentBackHasItsMappingMadeAgain) {
  if (!test::PythonPeer::Available()) GTEST_SKIP() << "python3 does not run here";
  daemon.Stop();
  const std::string epoch = (dir.path() / "epoch").string();
  std::ofstream(epoch) << "100000";
  constexpr std::string_view kPublic = "203.0.113.9";
  test::PythonPeer natpmp(folder("natpmp"), kNATPMPGateway,
                          {"/run/netns/" + gw->Name(), "natpmp", epoch, std::string(kPublic)});
  ASSERT_TRUE(natpmp.Ready()) << natpmp.Log();

  ManualClock clock;
  lanMapper under(41850, *netip::ParseAddr(kPublic), clock);
  ASSERT_TRUE(under.Published(1)) << natpmp.Log();
  EXPECT_EQ(under.Last().Type, "natpmp");
  EXPECT_EQ(under.Last().External.addr().String(), kPublic);
  ASSERT_TRUE(logged(natpmp, "map 41850")) << natpmp.Log();

  // Restarted: its epoch begins again.
  std::ofstream(epoch, std::ios::trunc) << "3";
  clock.Advance(kGatewayEpochCheck);
  EXPECT_TRUE(under.mapper->GetCachedMappingOrStartCreatingOne()) << "the held mapping is offered meanwhile";
  ASSERT_TRUE(under.Published(2)) << natpmp.Log();
  EXPECT_EQ(under.Last().Type, "natpmp");
  const std::string seen = natpmp.Log();
  EXPECT_NE(seen.find("address 3"), std::string::npos) << seen;
  EXPECT_NE(seen.find("map 41850", seen.find("address 3")), std::string::npos) << "not made again\n" << seen;
  under.mapper->Close();
}

}  // namespace
}  // namespace qb::tunneltransport::portmapping
