#include "gamehost/protocol/control/mod_receipt_replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "base/crypto/sha256.h"
#include "gamehost/protocol/control/control_session_test_util.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

// within waits for a value in real time, at most its limit, so that a broken
// replay fails the test instead of hanging it.
using namespace sessiontest;

ControlBytes bytesOf(std::size_t n, std::uint8_t seed = 1) {
  ControlBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
  return out;
}

modwire::ReceiptACK testACK(std::uint64_t seq) {
  modwire::ReceiptACK ack;
  ack.Binding.CommandID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0f";
  ack.EventSeq = seq;
  ack.Digest = std::string(64, 'b');
  return ack;
}

// The replay with the test standing in for the session loop. Each pass of
// the replay function is reported on passes.
class ModReceiptReplayTest : public ::testing::Test {
 protected:
  ~ModReceiptReplayTest() override {
    if (replay_.stop) replay_.stop();
  }

  void start() { replay_ = startModReceiptReplay(config_, clock_, Background()); }

  // The loop's side of one record: the announcement, then frames until
  // count were taken.
  std::pair<modReceiptRequest, std::vector<OutboundControlFrame>> takeRecord(std::size_t count) {
    auto request = within(replay_.requests);
    EXPECT_TRUE(request);
    std::vector<OutboundControlFrame> frames;
    while (frames.size() < count) {
      auto frame = within(replay_.chunks);
      EXPECT_TRUE(frame);
      if (!frame) break;
      frames.push_back(std::move(*frame));
    }
    return {request.value_or(modReceiptRequest{}), std::move(frames)};
  }

  ManualClock clock_;
  ControlSessionConfig config_;
  ModReceiptReplay replay_;
  chan::Channel<int> passes_{64};
};

TEST_F(ModReceiptReplayTest, ReceiptTravelsInChunksAndItsAcknowledgementReturns) {
  // A transfer of exactly one piece, then one of a piece and one byte: an
  // event of 10 bytes and a body whose length needs a 3-byte varint.
  const ControlBytes event = bytesOf(10);
  const ControlBytes exact = bytesOf(modwire::ChunkPieceBytes - 16);
  const ControlBytes over = bytesOf(modwire::ChunkPieceBytes - 15);
  chan::Channel<modwire::ReceiptACK> answers(4);
  config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    for (const ControlBytes* body : {&exact, &over}) {
      auto ack = deliver(ctx, ByteView(event), ByteView(*body));
      if (!ack) return ack.error();
      (void)answers.TrySend(*ack);
    }
    (void)passes_.TrySend(1);
    return clock_.Sleep(ctx, 1h);  // one pass is enough here
  };
  start();

  auto [first, one] = takeRecord(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Kind, ControlFrameModControlChunk);
  EXPECT_FALSE(one[0].Acknowledged);
  auto transfer = modwire::EncodeReceiptTransfer(ByteView(event), ByteView(exact));
  ASSERT_TRUE(transfer);
  ASSERT_EQ(transfer->size(), modwire::ChunkPieceBytes);
  modwire::ChunkReceiver server;
  auto whole = server.Accept(modwire::ChunkKindReceiptTransfer, ByteView(one[0].Payload));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, *transfer);
  ASSERT_EQ(first.ack.TrySend(testACK(1)), chan::ChanStatus::kOk);
  auto back = within(answers);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, testACK(1));

  auto [second, two] = takeRecord(2);
  ASSERT_EQ(two.size(), 2u);
  ASSERT_FALSE(server.Accept(modwire::ChunkKindReceiptTransfer, ByteView(two[0].Payload)).value());
  const std::string tail = test::ProtocDecodeRaw(two[1].Payload);
  EXPECT_EQ(tail.substr(0, tail.find("4:")), "1: 2\n2: 245761\n3: 245760\n");
  auto whole_two = server.Accept(modwire::ChunkKindReceiptTransfer, ByteView(two[1].Payload));
  ASSERT_TRUE(whole_two && *whole_two);
  ASSERT_EQ(second.ack.TrySend(testACK(2)), chan::ChanStatus::kOk);
  EXPECT_EQ(within(answers), testACK(2));
  EXPECT_TRUE(within(passes_));
  replay_.stop();
}

TEST_F(ModReceiptReplayTest, BadRecordsAreRefusedBeforeAnythingIsAnnounced) {
  const struct {
    const char* name;
    std::size_t event, body;
  } cases[] = {
      {"event over 1 MiB", modwire::MaximumReceiptEventBytes + 1, 1},
      {"empty body", 1, 0},
      {"body over 16 MiB", 1, modwire::MaximumReceiptBodyBytes + 1},
  };
  for (const auto& tc : cases) {
    config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
      auto ack = deliver(ctx, ByteView(bytesOf(tc.event)), ByteView(bytesOf(tc.body)));
      return ack ? Error::New("delivered") : ack.error();
    };
    start();
    auto failure = within(replay_.failures);
    ASSERT_TRUE(failure) << tc.name;
    EXPECT_TRUE(Is(*failure, modwire::ErrInvalidValue)) << tc.name << ": " << failure->Message();
    EXPECT_EQ(replay_.requests.TryRecv().error(), chan::ChanStatus::kWouldBlock) << tc.name;
    replay_.stop();
  }
}

TEST_F(ModReceiptReplayTest, AcknowledgementWaitEndsAfterThirtySeconds) {
  config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    auto ack = deliver(ctx, ByteView(bytesOf(4)), ByteView(bytesOf(4)));
    return ack ? Error{} : ack.error();
  };
  start();
  auto [request, frames] = takeRecord(1);
  ASSERT_EQ(frames.size(), 1u);
  // The pass ticker and the acknowledgement deadline.
  ASSERT_TRUE(clock_.BlockUntilTimers(2));
  clock_.Advance(29s);
  EXPECT_EQ(replay_.failures.TryRecv().error(), chan::ChanStatus::kWouldBlock);
  clock_.Advance(1s);
  auto failure = within(replay_.failures);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(Is(*failure, ErrDeadlineExceeded)) << failure->Message();
  replay_.stop();
}

TEST_F(ModReceiptReplayTest, WorkshopEventsTravelAsCheckpoints) {
  WorkshopCheckpointEvent event{.CommandID = "cmd-1", .Stage = "DOWNLOADING", .Encoded = {1, 2, 3}};
  std::atomic<int> receipt_passes{0};
  config_.ReplayModReceipts = [&](const Context&, const ModReceiptTransport&) -> Error {
    ++receipt_passes;
    return {};
  };
  chan::Channel<modwire::ReceiptACK> answers(1);
  config_.ReplayWorkshopEvents = [&](const Context& ctx, const WorkshopEventTransport& deliver) -> Error {
    auto ack = deliver(ctx, event, true);
    if (!ack) return ack.error();
    (void)answers.TrySend(*ack);
    return clock_.Sleep(ctx, 1h);
  };
  start();
  auto [request, frames] = takeRecord(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Kind, ControlFrameCommandCheckpoint);
  auto want = MarshalWorkshopCheckpoint(event, true, clock_.Now());
  ASSERT_TRUE(want);
  EXPECT_EQ(frames[0].Payload, *want);
  const std::string text = test::ProtocDecodeRaw(frames[0].Payload);
  EXPECT_NE(text.find("11: \"\\001\\002\\003\"\n12: 2\n"), std::string::npos) << text;
  ASSERT_EQ(request.ack.TrySend(testACK(3)), chan::ChanStatus::kOk);
  EXPECT_EQ(within(answers), testACK(3));
  EXPECT_EQ(receipt_passes.load(), 1);
  replay_.stop();
}

TEST_F(ModReceiptReplayTest, PassesFollowTicksAndSignals) {
  ModReplayNotify receipts(1);
  ModReplayNotify workshop(1);
  config_.ModReceiptsNotify = receipts;
  config_.WorkshopEventsNotify = workshop;  // ignored: no Workshop replay
  config_.ReplayModReceipts = [&](const Context&, const ModReceiptTransport&) -> Error {
    (void)passes_.TrySend(1);
    return {};
  };
  // A signal already waiting starts the second pass at once.
  ASSERT_EQ(receipts.TrySend(std::monostate{}), chan::ChanStatus::kOk);
  start();
  ASSERT_TRUE(within(passes_));
  ASSERT_TRUE(within(passes_));
  // Without signals, one pass per tick.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(within(passes_));
  // The Workshop signal starts nothing and stays unread; the receipt signal
  // starts a pass.
  ASSERT_EQ(workshop.TrySend(std::monostate{}), chan::ChanStatus::kOk);
  ASSERT_EQ(receipts.TrySend(std::monostate{}), chan::ChanStatus::kOk);
  ASSERT_TRUE(within(passes_));
  EXPECT_EQ(workshop.Len(), 1u);
  EXPECT_EQ(passes_.Len(), 0u);
  replay_.stop();
}

TEST_F(ModReceiptReplayTest, StopEndsAWaitingTransportWithoutReporting) {
  std::atomic<bool> returned{false};
  Error seen;
  config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    auto ack = deliver(ctx, ByteView(bytesOf(4)), ByteView(bytesOf(4)));
    seen = ack ? Error{} : ack.error();
    returned = true;
    return seen;
  };
  start();
  auto [request, frames] = takeRecord(1);
  ASSERT_EQ(frames.size(), 1u);
  replay_.stop();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(Is(seen, ErrCanceled)) << seen.Message();
  EXPECT_EQ(replay_.failures.TryRecv().error(), chan::ChanStatus::kWouldBlock);
  replay_.stop();  // a second stop is harmless
}

TEST(ModReceiptDelivery, OneRecordAtATime) {
  controlModLoop mod;
  mod.enabled = true;
  ControlEnvelope ack{.Kind = ControlFrameModReceiptACK, .Payload = {1}};
  // Idle: a frame or an acknowledgement has no record to belong to.
  EXPECT_TRUE(Is(admitModReceiptFrame(mod), ErrInvalidControlFrame));
  EXPECT_TRUE(Is(deliverModReceiptACK(mod, ack), ErrInvalidControlFrame));
  EXPECT_TRUE(ack.Payload.empty());  // refused payloads are wiped

  chan::Channel<modwire::ReceiptACK> answer(1);
  ASSERT_FALSE(acceptModReceiptRequest(mod, modReceiptRequest{.ack = answer}));
  EXPECT_FALSE(admitModReceiptFrame(mod));
  // Outstanding: a second announcement is a breach.
  EXPECT_TRUE(Is(acceptModReceiptRequest(mod, modReceiptRequest{.ack = chan::Channel<modwire::ReceiptACK>(1)}),
                 ErrInvalidControlFrame));
  // An acknowledgement that does not decode ends the session with its error.
  ControlEnvelope bad{.Kind = ControlFrameModReceiptACK, .Payload = {8, 1}};
  EXPECT_TRUE(Is(deliverModReceiptACK(mod, bad), modwire::ErrInvalidValue));
}

}  // namespace
}  // namespace qb::gamehost
