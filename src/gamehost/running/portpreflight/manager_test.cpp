// The probe packet against an independent HMAC (Python's), and the port
// preflight manager with real listeners on loopback and a scripted firewall.
#include "gamehost/running/portpreflight/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "gamehost/running/portpreflight/probe.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/unused_port.h"

namespace qb::gamehost::portpreflight {
namespace {

using namespace std::chrono_literals;

const std::string kCheck = "01890a5d-ac96-774b-bcce-b302099a8057";

portpreflight::Begin makeBegin(Time deadline, std::uint16_t tcp, std::uint16_t udp, std::string id = kCheck) {
  portpreflight::Begin b;
  b.CheckID = std::move(id);
  b.Deadline = deadline;
  b.AdapterRevision = std::string(64, 'b');
  b.BundleDigest = std::string(64, 'a');
  b.Ports = {{"GAME", "Game", "UDP", udp, udp}, {"QUERY", "Query", "UDP", udp, udp}, {"RCON", "Rcon", "TCP", tcp, tcp}};
  b.Key = encoding::Bytes(32, 'k');
  b.SourceIPv4s = {"8.8.8.8"};
  return b;
}

// Recomputes the MAC with Python and then shows that a packet verifies only for its own direction
// and port, unaltered and at full length.
TEST(ProbePacket, IsTheTableLayoutWithAnHmacAnIndependentImplementationAgreesWith) {
  const portpreflight::Begin begin = makeBegin(Time{} + std::chrono::hours(1), 27016, 27015);
  Challenge challenge{};
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
  auto request = Packet(begin, begin.Ports[2], challenge, false);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->size(), 128u);
  EXPECT_EQ(std::string(request->begin(), request->begin() + 8), "QBPUBPF1");
  EXPECT_EQ((*request)[9], 1);
  EXPECT_EQ((*request)[10], 1);  // TCP
  // High byte first: 27016 is 105 * 256 + 136.
  EXPECT_EQ(((*request)[28] << 8) | (*request)[29], 27016);
  const std::string head = encoding::HexEncode(encoding::ByteView(request->data(), 94));
  // The MAC covers everything but itself: bytes 0 to 93 and 126 to 127, with its own 32 bytes from
  // 94 left out.
  const std::string tail = encoding::HexEncode(encoding::ByteView(request->data() + 126, 2));
  const auto [code, out] = test::RunCommand(
      "python3 -c 'import hmac,hashlib,sys; k=b\"k\"*32; "
      "m=b\"quillbrook/public-port-preflight/request/v1\\x00\"+bytes.fromhex(\"" + head + "\")+bytes.fromhex(\"" +
      tail + "\"); print(hmac.new(k,m,hashlib.sha256).hexdigest(), end=\"\")'");
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(encoding::HexEncode(encoding::ByteView(request->data() + 94, 32)), out);

  auto [got, ok] = Authenticate(*request, begin, begin.Ports[2], false);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, challenge);
  EXPECT_FALSE(Authenticate(*request, begin, begin.Ports[2], true).second);   // the other direction
  EXPECT_FALSE(Authenticate(*request, begin, begin.Ports[0], false).second);  // another port
  encoding::Bytes tampered = *request;
  // A trailing byte that Packet leaves zero. Authenticate rebuilds the whole packet, so a change
  // here fails too.
  tampered[127] = 1;
  EXPECT_FALSE(Authenticate(tampered, begin, begin.Ports[2], false).second);
  EXPECT_FALSE(Authenticate(encoding::ByteView(request->data(), 127), begin, begin.Ports[2], false).second);
}

// Counts calls and returns the errors a test sets. The counters are atomic because Remove runs on
// the manager's watcher thread; the plain fields are set while no check is running.
class ScriptedFirewall final : public Firewall {
 public:
  Error Open(const Context&, const portpreflight::Begin&) override {
    ++opened;
    return openError;
  }
  Error Remove(const Context&, std::string_view) override {
    ++removed;
    return failRemove ? Error::New("rule removal failed") : Error();
  }
  std::atomic<int> opened{0}, removed{0};
  bool failRemove = false;
  Error openError;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = newManager({}); }
  std::unique_ptr<Manager> newManager(log::Logger logger) {
    return Manager::New(&firewall_, clock_, {.Logger = std::move(logger), .ListenAddress = "127.0.0.1"});
  }
  // Declared before manager_, and so destroyed after it: the manager's destructor may still use
  // the clock and the firewall to end a check.
  ManualClock clock_{Time{} + std::chrono::hours(24 * 20000)};
  ScriptedFirewall firewall_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, OneCheckAtATimeWithReplaysStaleAndBusyAnswers) {
  const std::uint16_t tcp = ::qb::test::UnusedPort(), udp = ::qb::test::UnusedPort();
  portpreflight::Begin begin = makeBegin(clock_.Now() + 15s, tcp, udp);
  // One millisecond past the accepted limit. This is refused before a lease exists, so the Begin
  // after it finds the manager free.
  EXPECT_EQ(manager_->Begin(Background(), makeBegin(clock_.Now() + 15001ms, tcp, udp)).ReasonCode,
            "PUBLIC_PREFLIGHT_UNAVAILABLE");
  Ready ready = manager_->Begin(Background(), begin);
  ASSERT_TRUE(ready.IsReady) << ready.ReasonCode;
  EXPECT_EQ(ready.LeaseMilliseconds, 15000u);
  ASSERT_EQ(ready.Ports.size(), 3u);
  EXPECT_TRUE(ready.Ports[2].Bound);
  EXPECT_EQ(firewall_.opened, 1);

  // The same Begin again: the running lease; another check: busy; the same
  // check with another source: unavailable.
  clock_.Advance(2s);
  // The deadline is fixed in begin, so 15000 ms less the 2 s passed leaves 13000.
  EXPECT_EQ(manager_->Begin(Background(), begin).LeaseMilliseconds, 13000u);
  EXPECT_EQ(manager_->Begin(Background(), makeBegin(clock_.Now() + 10s, tcp, udp,
                                                    "01890a5d-ac96-774b-bcce-b302099a8058"))
                .ReasonCode,
            "PUBLIC_PREFLIGHT_BUSY");
  portpreflight::Begin changed = begin;
  // Same ID and digest, so the running lease is found, but the encoded messages differ.
  changed.SourceIPv4s = {"1.1.1.1"};
  EXPECT_EQ(manager_->Begin(Background(), changed).ReasonCode, "PUBLIC_PREFLIGHT_UNAVAILABLE");

  // A probe from an address not in the check's sources is not answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(tcp);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Challenge challenge{};
  auto probe = Packet(begin, begin.Ports[2], challenge, false);
  (void)::write(fd, probe->data(), probe->size());
  char buf[8];
  // Zero when the manager's close arrives as an end of stream, -1 when it arrives as a reset
  // because the probe was left unread.
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);

  // Not tied to clock_, so the limit does not hang on the manual time, which stands still while
  // End waits.
  auto [cleanup, cancel] = WithTimeout(Background(), 60s);
  const Closed closed = manager_->End(cleanup, {begin.CheckID, begin.BundleDigest, ""});
  cancel();
  EXPECT_TRUE(closed.ListenersClosed);
  EXPECT_TRUE(closed.TemporaryRulesRemoved);
  EXPECT_EQ(closed.ReasonCode, "");
  EXPECT_EQ(firewall_.removed, 1);
  EXPECT_EQ(manager_->End(Background(), {begin.CheckID, begin.BundleDigest, ""}), closed);
  EXPECT_EQ(manager_->End(Background(), {begin.CheckID, std::string(64, 'c'), ""}).ReasonCode,
            "PUBLIC_PREFLIGHT_CLEANUP_FAILED");
  // The deadline is still 13 s away, so the refusal comes from the remembered check and not from
  // an expired message.
  EXPECT_EQ(manager_->Begin(Background(), begin).ReasonCode, "PUBLIC_PREFLIGHT_STALE");
  // The listeners are gone: the ports can be taken again.
  const int again = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets bind succeed although the probe's connection may linger in TIME_WAIT on this port.
  int one = 1;
  ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(again);
}

TEST_F(ManagerTest, APortInUseFailsTheListenAndCleansUp) {
  const std::uint16_t udp = ::qb::test::UnusedPort();
  const int game = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(game, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(game, 1);
  socklen_t len = sizeof sa;
  ::getsockname(game, reinterpret_cast<sockaddr*>(&sa), &len);
  // "TCP:..." sorts before "UDP:..." in prepare's map, so the TCP bind fails before a UDP socket
  // is opened.
  Ready ready = manager_->Begin(Background(), makeBegin(clock_.Now() + 10s, ntohs(sa.sin_port), udp));
  ::close(game);
  EXPECT_FALSE(ready.IsReady);
  EXPECT_EQ(ready.ReasonCode, "PUBLIC_PREFLIGHT_LISTEN_FAILED");
  // Remove is called even though Open never was, and its success counts towards this flag.
  EXPECT_TRUE(ready.CleanupComplete);
  EXPECT_FALSE(ready.Ports[0].Bound);
}

// The answer carries a reason code only; the log tells what refused the
// check, as the firewall said it (a host firewall's table and chain).
TEST_F(ManagerTest, ARefusedFirewallIsLoggedInFull) {
  auto capture = std::make_shared<::qb::test::LogCapture>();
  manager_ = newManager(log::Logger(capture));
  // Open runs after the listeners are bound, so this refusal also makes finish stop running tasks
  // and close real sockets.
  firewall_.openError = Error::New(
      "port preflight firewall: traffic the check's rules admit is dropped by another table: "
      "table inet filter chain input: policy drop");
  const std::uint16_t tcp = ::qb::test::UnusedPort(), udp = ::qb::test::UnusedPort();
  const portpreflight::Begin begin = makeBegin(clock_.Now() + 10s, tcp, udp);
  Ready ready = manager_->Begin(Background(), begin);
  EXPECT_FALSE(ready.IsReady);
  EXPECT_EQ(ready.ReasonCode, "PUBLIC_PREFLIGHT_LISTEN_FAILED");
  EXPECT_TRUE(ready.CleanupComplete);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  std::string text;
  for (const auto& [k, v] : records[0].attrs) text += k + "=" + v + "\n";
  EXPECT_NE(text.find("check_id=" + begin.CheckID), std::string::npos) << text;
  EXPECT_NE(text.find("table inet filter chain input: policy drop"), std::string::npos) << text;
}

// With rule removal failing, the manager must refuse other checks until 23 s after the start of
// the failed one, then accept them again.
TEST_F(ManagerTest, AFailedRuleRemovalQuarantinesTheManager) {
  firewall_.failRemove = true;
  const std::uint16_t tcp = ::qb::test::UnusedPort(), udp = ::qb::test::UnusedPort();
  portpreflight::Begin begin = makeBegin(clock_.Now() + 10s, tcp, udp);
  ASSERT_TRUE(manager_->Begin(Background(), begin).IsReady);
  // The lease runs out on its own.
  clock_.Advance(10s);
  Closed closed;
  // The watcher tears down on its own thread in real time. End waits for it or reads the stored
  // result; the sleeps add up to 60 s at most.
  for (int i = 0; i < 6000; ++i) {
    closed = manager_->End(Background(), {begin.CheckID, begin.BundleDigest, ""});
    if (closed.ListenersClosed) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed.ListenersClosed);
  EXPECT_FALSE(closed.TemporaryRulesRemoved);
  EXPECT_EQ(closed.ReasonCode, "PUBLIC_PREFLIGHT_CLEANUP_FAILED");
  firewall_.failRemove = false;
  const portpreflight::Begin next =
      makeBegin(clock_.Now() + 10s, tcp, udp, "01890a5d-ac96-774b-bcce-b302099a8059");
  EXPECT_EQ(manager_->Begin(Background(), next).ReasonCode, "PUBLIC_PREFLIGHT_BUSY");  // until start + 23 s
  // From start + 10 s to start + 24 s, one past the quarantine.
  clock_.Advance(14s);
  // A Begin refused as busy is not remembered, so its ID can be used again; the deadline is new
  // because the earlier one, at start + 20 s, has passed.
  EXPECT_TRUE(manager_->Begin(Background(), makeBegin(clock_.Now() + 10s, tcp, udp,
                                                      "01890a5d-ac96-774b-bcce-b302099a8059"))
                  .IsReady);
}

}  // namespace
}  // namespace qb::gamehost::portpreflight
