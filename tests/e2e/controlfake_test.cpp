// The game host control server of the roads, on its own: the connections it
// hands to the test are open and the test's until it lets them go, however
// many connections came and went before (a road's node connects again after
// every drop, stop and kill).
#include <latch>
#include <thread>
#include <vector>

#include "base/websocket/websocket.h"
#include "e2e/service_roads.h"

namespace qb::e2e {
namespace {

TEST(GameHostControlFakeTest, HandsOutEachConnectionOpenUntilTheTestReleasesIt) {
  const test::TestCA serverCA{"Control CA"};
  const test::TestCA hostCA{"Host CA"};
  const test::IssuedCert node = hostCA.IssueClient({.common_name = "node"});
  GameHostControlFake fake(serverCA, hostCA, "localhost", {});
  const websocket::DialOptions options{
      .url = "wss://localhost:" + std::to_string(fake.Port()) + std::string(kControlPath),
      .root_ca_pem = serverCA.cert_pem(),
      .client_chain_pem = node.chain_pem,
      .client_key = node.key_pem,
      .subprotocols = {"quillbrook-gamehost-control-v1"}};
  // The connections' threads end as they are released, and new threads take
  // over their memory (the sanitizer's fake stacks), so a later connection's
  // session may sit where a released one sat. Threads started together and
  // joined before each release leave stacks for reuse, as the other servers
  // of a road do, which makes that likely.
  test::WebSocketSession* held = nullptr;
  for (int i = 0; i < 64; ++i) {
    {
      std::latch all(3);
      std::vector<std::jthread> parked;
      for (int k = 0; k < 3; ++k) parked.emplace_back([&all] { all.arrive_and_wait(); });
    }
    if (held) fake.Release(held);
    // Time for the released connection's thread to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto conn = websocket::Dial(Background(), options);
    ASSERT_TRUE(conn) << i << ": " << conn.error().Message();
    held = fake.NextConnection();
    ASSERT_NE(held, nullptr) << i;
    const std::string ping = "frame " + std::to_string(i);
    ASSERT_FALSE((*conn)->Write(Background(), websocket::MessageType::kBinary, ping)) << i;
    auto got = held->Read();
    ASSERT_TRUE(got) << i << ": the connection handed out was no longer open";
    EXPECT_EQ(got->data, ping);
    ASSERT_TRUE(held->Send("pong " + std::to_string(i)));
    auto back = (*conn)->Read(Background());
    ASSERT_TRUE(back) << i << ": " << back.error().Message();
    EXPECT_EQ(back->data, "pong " + std::to_string(i));
    (*conn)->Shutdown();
  }
  fake.Release(held);
}

}  // namespace
}  // namespace qb::e2e
