// The driver with the real userspace engine against Debian's wireguard-go:
// the driver applies a snapshot whose peer is a wireguard-go device in a
// namespace of this test, learns the peer's endpoint from a control update,
// and both sides reach each other over the overlay by ping and by 1 MiB of
// TCP each way, compared by SHA-256; the driver's measurement sees the peer.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "desktop/service/dataplane/linux_network_driver.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "support/held_process.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/run_mark.h"
#include "tunneltransport/wgengine/wg_engine.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using test::RunCommand;

const std::string kDevice = "10000000-0000-4000-8000-000000000001";
const std::string kRoom = "70000000-0000-4000-8000-000000000001";
const std::string kProfile = "profile-overlay";

// A fatal assertion returns only from this function, so the caller goes on with its next line.
// When this happens in SetUp, GoogleTest still leaves out the test body.
void Must(const std::string& cmd) {
  auto [rc, out] = RunCommand(cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

class OverlayTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. An empty text means that the process is now in
  // its own network namespace; any other text is the reason with which SetUp skips.
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (RunCommand("command -v wireguard-go && command -v wg").first != 0) {
      GTEST_SKIP() << "wireguard-go and wg are not installed (scripts/install-deps)";
    }
    auto peer = test::NetNamespace::Make("qbnetovl");
    if (!peer) GTEST_SKIP() << peer.error();
    ns.emplace(std::move(*peer));
    // One end of the veth pair stays here and the other is created directly in the peer's
    // namespace; this link carries the encrypted packets between the two sides.
    Must("ip link add qbova type veth peer name qbovb netns " + ns->Name());
    Must("ip addr add 172.31.78.1/24 dev qbova && ip link set qbova up");
    Must(ns->Ip() + "addr add 172.31.78.2/24 dev qbovb && " + ns->Ip() + "link set qbovb up");

    auto ours = crypto::X25519PrivateKey::Generate();
    auto theirs = crypto::X25519PrivateKey::Generate();
    ASSERT_TRUE(ours && theirs);
    ourPrivate.assign(ours->Bytes().begin(), ours->Bytes().end());
    const auto ourPublic = *crypto::X25519PublicKeyFromPrivate(ourPrivate);
    const encoding::Bytes theirPrivate(theirs->Bytes().begin(), theirs->Bytes().end());
    const auto theirPublic = *crypto::X25519PublicKeyFromPrivate(theirPrivate);
    // The wg tool reads a private key from a file, in base64. The stream is a temporary, so the
    // file is flushed and closed at the end of this statement, before wg opens it.
    std::ofstream(dir.path() / "their.key") << encoding::StdEncoding.Encode(theirPrivate) << "\n";
    // The variable lets wireguard-go run where the kernel has WireGuard of its own. The daemon
    // stays in the foreground (-f) but is put in the background by the shell, and its output goes
    // to the log, so that the process id is all that the command prints.
    auto [rc, out] = RunCommand(ns->Exec() + "env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 sh -c "
                                "'wireguard-go -f " + wgDevice + " >" + (dir.path() / "wg.log").string() + " 2>&1 & echo $!'");
    ASSERT_EQ(rc, 0) << out;
    // stoi stops at the first character that is no digit, so the newline after the process id does
    // no harm.
    wg = test::HeldProcess::Open(std::stoi(out), "wireguard-go");
    // The daemon creates its device some time after it starts. This polls 1200 times at 50 ms,
    // about a minute; if the device never comes, the loop just ends and the wg command below
    // reports the failure.
    for (int i = 0; i < 1200 && RunCommand(ns->Ip() + "link show " + wgDevice).first != 0; ++i) std::this_thread::sleep_for(50ms);
    // The daemon gets this side's public key, the one overlay address it may use, and the veth
    // address with the engine's default listen port as the endpoint.
    Must(ns->Exec() + "wg set " + wgDevice + " private-key " + (dir.path() / "their.key").string() + " listen-port 51820 peer " +
         encoding::StdEncoding.Encode(ourPublic) + " allowed-ips 100.64.0.2/32 endpoint 172.31.78.1:" +
         std::to_string(tunneltransport::engine::kDefaultListenPort));
    // A /32 address brings no route to the other side with it, so the route to this side's overlay
    // address is added by hand.
    Must(ns->Ip() + "addr add 100.64.0.3/32 dev " + wgDevice + " && " + ns->Ip() + "link set " + wgDevice + " mtu 1280 up && " + ns->Ip() +
         "route add 100.64.0.2/32 dev " + wgDevice);

    snapshot = testutil::validTestSnapshot(1, kDevice, kRoom, clock.Now() - std::chrono::minutes(1));
    // The first peer of the test snapshot becomes the wireguard-go device by taking over its
    // public key; with another key no handshake between the two could succeed.
    snapshot.Peers[0].NetworkPublicKey.assign(theirPublic.begin(), theirPublic.end());
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that skipped or failed, so both members may still be as
    // they were constructed. The daemon goes first, because it runs inside the namespace.
    wg.Stop();
    ns.reset();
  }
  // The state and log of the daemon for a failure message. GoogleTest evaluates the streamed
  // operands only when the expectation fails, so a passing run does not start these commands.
  std::string Diagnosis() {
    return RunCommand(ns->Exec() + "wg show " + wgDevice).second + RunCommand("cat " + (dir.path() / "wg.log").string()).second;
  }

  static std::string skip_;
  // wireguard-go's control socket is /var/run/wireguard/<name>.sock whatever
  // the namespace: a name of this run's own keeps another run's daemon (one
  // left running, or a second copy of this test) from answering for ours.
  const std::string wgDevice = "qbov" + test::RunMark();
  SystemClock clock;
  test::TempDir dir;
  std::optional<test::NetNamespace> ns;
  test::HeldProcess wg;
  encoding::Bytes ourPrivate;
  SignedNetworkSnapshot snapshot;
};
std::string OverlayTest::skip_;

TEST_F(OverlayTest, DriverAndWireguardGoReachEachOtherByPingAndTCP) {
  // The key hook hands the driver the private half of the key whose public half the daemon was
  // given in SetUp.
  auto driver = NewLinuxNetworkDriver({.LoadTunnelKey = [this](const Context&, std::string_view) {
                                         DevicePrivateKey k;
                                         k.Key = crypto::SecretBytes(ourPrivate);
                                         k.Identity.DeviceID = kDevice;
                                         return k;
                                       },
                                       .NewEngine = tunneltransport::wgengine::NewFactory(clock),
                                       .clock = &clock});
  ASSERT_TRUE(driver) << driver.error().Message();
  // Start, HealthCheck, Remove and Close give back an error that tests true when there is one, so
  // success is the false case.
  ASSERT_FALSE((*driver)->Start(Background()));
  auto routes = (*driver)->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  ASSERT_FALSE((*driver)->HealthCheck(Background(), snapshot, *routes));
  // Control hands over where the peer listens.
  auto applied = (*driver)->UpdatePeerEndpoints(
      kProfile, {.RoomID = kRoom,
                 .PeerDeviceID = snapshot.Peers[0].DeviceID,
                 .Candidates = {{*netip::ParseAddrPort("172.31.78.2:51820"), {"LAN"}}}});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);

  // The source address is fixed to this side's overlay address, the only one the daemon accepts
  // from this peer.
  EXPECT_EQ(RunCommand("ping -c 3 -i 0.2 -W 3 -I 100.64.0.2 100.64.0.3").first, 0) << Diagnosis();
  EXPECT_EQ(RunCommand(ns->Exec() + "ping -c 3 -i 0.2 -W 3 100.64.0.2").first, 0) << Diagnosis();
  auto out = test::TransferOverTCP("", ns->Exec(), "100.64.0.3", 1 << 20, dir.path());
  EXPECT_EQ(out.received, out.sent) << "to wireguard-go\n" << Diagnosis();
  // The same transfer with the two command prefixes swapped and this side's overlay address as the
  // target.
  auto back = test::TransferOverTCP(ns->Exec(), "", "100.64.0.2", 1 << 20, dir.path());
  EXPECT_EQ(back.received, back.sent) << "from wireguard-go\n" << Diagnosis();

  // The measurement of that peer: the system echo answers through the
  // tunnel device, so the data plane is available.
  auto measured = (*driver)->MeasurePeers(Background(), snapshot, *routes);
  ASSERT_TRUE(measured) << measured.error().Message();
  ASSERT_FALSE(measured->empty());
  EXPECT_EQ((*measured)[0].DataPlaneState, "AVAILABLE");
  EXPECT_EQ((*measured)[0].SystemStackState, "AVAILABLE");
  EXPECT_EQ((*measured)[0].HandshakeState, "ESTABLISHED");
  // A counter counts as observed only when it grew during the measurement itself; the earlier
  // pings and transfers are already in the first reading.
  EXPECT_TRUE((*measured)[0].RxObserved || (*measured)[0].TxObserved);

  ASSERT_FALSE((*driver)->Remove(Background(), *routes));
  ASSERT_FALSE((*driver)->Close());
}

}  // namespace
}  // namespace qb::desktop::service
