#include "desktop/service/ipchandler/ipc_handler.h"

#include <gtest/gtest.h>

#include "desktop/ipc/hello.h"

namespace qb::desktop::service {
namespace {

class failingRandom final : public crypto::RandomSource {
 public:
  Error Fill(std::span<std::uint8_t>) override { return crypto::ErrRandomSource; }
};

ipc::Envelope request(ipc::Operation op) {
  ipc::Envelope e;
  e.Operation = op;
  return e;
}

TEST(IPCHandler, HelloAnswersTheServiceVersionProtocolAndCapabilities) {
  IPCHandler handler;
  ipc::Envelope first = handler.Handle(Background(), "S-1-22-1-1000", request(ipc::OperationHello));
  ASSERT_EQ(first.Status, ipc::StatusOK);
  EXPECT_FALSE(first.Error);
  EXPECT_EQ(first.PayloadField, 21u);
  auto reply = ipc::UnmarshalHelloResponse(first.Payload);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->ServiceVersion, "0.1.2");
  EXPECT_EQ(reply->ProtocolMajor, 1u);
  EXPECT_EQ(reply->ProtocolMinor, 20u);
  EXPECT_EQ(reply->NetworkRevision, 0u);
  EXPECT_EQ(reply->SessionID.size(), 16u);
  EXPECT_EQ(reply->Capabilities,
            (std::vector<std::string>{"multiplexing", "event-sequence", "idempotency-v1",
                                      "diagnostics-v1", "peer-measurement-v1"}));

  ipc::Envelope second = handler.Handle(Background(), "S-1-22-1-1000", request(ipc::OperationHello));
  auto again = ipc::UnmarshalHelloResponse(second.Payload);
  ASSERT_TRUE(again);
  EXPECT_NE(again->SessionID, reply->SessionID) << "each Hello gets a fresh session ID";
}

TEST(IPCHandler, HelloWithoutRandomnessIsAnInternalError) {
  failingRandom random;
  IPCHandler handler(random);
  ipc::Envelope e = handler.Handle(Background(), "S-1-22-1-1000", request(ipc::OperationHello));
  ASSERT_EQ(e.Status, ipc::StatusError);
  ASSERT_TRUE(e.Error);
  EXPECT_EQ(e.Error->Code, "SESSION_ID_UNAVAILABLE");
  EXPECT_EQ(e.Error->Category, ipc::ErrorInternal);
  EXPECT_EQ(e.Error->MessageKey, "error.internal");
  EXPECT_FALSE(e.Error->Retryable);
  EXPECT_EQ(e.PayloadField, 0u);
}

TEST(IPCHandler, EveryOtherOperationIsNotReady) {
  IPCHandler handler;
  for (ipc::Operation op = 2; op <= 46; ++op) {
    if (!ipc::KnownOperation(op)) continue;
    ipc::Envelope e = handler.Handle(Background(), "S-1-22-1-1000", request(op));
    ASSERT_EQ(e.Status, ipc::StatusError) << op;
    ASSERT_TRUE(e.Error) << op;
    EXPECT_EQ(*e.Error, (ipc::IPCError{.Category = ipc::ErrorUnavailable,
                                       .Code = "OPERATION_NOT_READY",
                                       .MessageKey = "error.operation_not_ready",
                                       .Retryable = true}))
        << op;
    EXPECT_EQ(e.PayloadField, 0u);
    EXPECT_TRUE(e.Payload.empty());
  }
}

}  // namespace
}  // namespace qb::desktop::service
