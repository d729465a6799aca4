/*
 * Runs the first-byte read over a socket pair with a hand-driven clock, so that the limit passes
 * without real waiting. It covers a silent client, a byte sent in time and a client that stops
 * writing.
 */
#include "desktop/ipc/first_byte.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/ipc/ipc_test_socket_stream.h"

namespace qb::desktop::ipc {
namespace {

using namespace std::chrono_literals;

TEST(ReadFirstByte, SilentClientIsCutOffAfterTheLimit) {
  ManualClock clock;
  auto [service, client] = ipctest::SocketPair();
  Result<std::uint8_t> got = Fail(Error::New("unset"));
  std::thread reader([&] { got = ReadFirstByte(*service, clock, clientFirstWriteTimeout); });
  // The reader must have set its timer first, or the limit would count from after the advance.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  // 4999 ms stops just short of the 5 s limit; the next millisecond reaches it.
  clock.Advance(4999ms);
  clock.Advance(1ms);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "local socket client did not write within 5s");
  // The connection is gone for the client too.
  std::uint8_t b;
  EXPECT_EQ(client->Read({&b, 1}).error(), ErrEndOfStream);
}

TEST(ReadFirstByte, ByteInTimeAndClientGone) {
  ManualClock clock;
  {
    auto [service, client] = ipctest::SocketPair();
    const Bytes hello = {0x2a, 0x01};
    ASSERT_TRUE(client->Write(hello));
    auto got = ReadFirstByte(*service, clock, clientFirstWriteTimeout);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, 0x2a);
    // The read stopped its timer, so no late callback can close the stream before the next read.
    EXPECT_EQ(clock.PendingTimers(), 0u);
    std::uint8_t rest = 0;
    EXPECT_EQ(*service->Read({&rest, 1}), 1u);  // the rest stays readable
    EXPECT_EQ(rest, 0x01);
  }
  {
    auto [service, client] = ipctest::SocketPair();
    client->CloseWrite();
    auto got = ReadFirstByte(*service, clock, 250ms);
    EXPECT_EQ(got.error(), ErrEndOfStream);  // a rejection, not a time-out
  }
}

}  // namespace
}  // namespace qb::desktop::ipc
