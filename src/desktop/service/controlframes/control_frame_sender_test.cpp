#include "desktop/service/controlframes/control_frame_sender.h"

#include <gtest/gtest.h>

#include <future>

#include "support/test_ca.h"
#include "support/websocket_server.h"

namespace qb::desktop::service {
namespace {

using qb::test::TestCA;
using qb::test::WebSocketFrame;
using qb::test::WebSocketServer;
using qb::test::WebSocketSession;

TEST(ControlFrameSender, WritesOneBinaryMessagePerFrame) {
  TestCA ca;
  std::promise<std::vector<WebSocketFrame>> received;
  WebSocketServer server(ca.IssueServer(), ca, [&](WebSocketSession& s) {
    if (!s.Accept("quillbrook-control-v1")) return;
    std::vector<WebSocketFrame> frames;
    for (int i = 0; i < 2; ++i) {
      auto frame = s.Read();
      if (!frame) break;
      frames.push_back(*frame);
    }
    received.set_value(frames);
    s.Read();  // until the client goes
  });
  auto conn = websocket::Dial(Background(), {.url = server.URL("/control/v1/connect"),
                                             .root_ca_pem = ca.cert_pem(),
                                             .subprotocols = {"quillbrook-control-v1"}});
  ASSERT_TRUE(conn) << conn.error().Message();
  ManualClock clock{Time(std::chrono::system_clock::now())};

  const auto hello = desktopControlHelloFrame();
  const auto ack = desktopControlAcknowledgementFrame("evt-1", "room-1");
  ASSERT_FALSE(sendDesktopControlFrame(Background(), **conn, clock, hello));
  ASSERT_FALSE(sendDesktopControlFrame(Background(), **conn, clock, ack));
  auto frames = received.get_future().get();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].text);
  EXPECT_EQ(frames[0].data, encoding::ToString(marshalDesktopControlFrame(hello)));
  EXPECT_FALSE(frames[1].text);
  EXPECT_EQ(frames[1].data, encoding::ToString(marshalDesktopControlFrame(ack)));

  (*conn)->Shutdown();
  const Error err = sendDesktopControlFrame(Background(), **conn, clock, desktopControlHeartbeatFrame());
  EXPECT_TRUE(Is(err, websocket::ErrClosed)) << err.Message();
}

}  // namespace
}  // namespace qb::desktop::service
