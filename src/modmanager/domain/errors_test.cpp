#include "modmanager/domain/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::modmanager::domain {
namespace {

const ID kCorrelation = "018f3a4e-7b1c-7d2e-9f00-0123456789ab";

TEST(ModErrorTest, TableFixesStatusAndRetryable) {
  struct Case {
    const char* code;
    int status;
    bool retryable;
  };
  for (const Case& c : {Case{"MOD_INVALID_INPUT", 400, false}, Case{"MOD_NOT_FOUND", 404, false},
                        Case{"MOD_PLAN_STALE", 409, false}, Case{"MOD_FILE_CONFLICT", 422, false},
                        Case{"MOD_RATE_LIMITED", 429, true}, Case{"MOD_WRITE_FAILED", 500, false},
                        Case{"MOD_NODE_UNAVAILABLE", 503, true}, Case{"MOD_SOURCE_UNAVAILABLE", 503, true}}) {
    EXPECT_EQ(HTTPStatus(c.code), c.status) << c.code;
    ModError e = NewModError(c.code, kCorrelation).value();
    EXPECT_EQ(e.Retryable, c.retryable) << c.code;
    EXPECT_EQ(e.MessageKey, std::string("mod_management.errors.") + c.code);
    EXPECT_FALSE(e.Validate());
  }
  EXPECT_EQ(HTTPStatus("MOD_INVALID_TRANSITION"), 500);
  EXPECT_FALSE(errorDefinition("MOD_INVALID_TRANSITION"));
}

TEST(ModErrorTest, RefusesUnknownCodesAndInvalidDetails) {
  for (const char* code : {"MOD_INVALID_TRANSITION", "", "mod_not_found"}) {
    auto e = NewModError(code, kCorrelation);
    ASSERT_FALSE(e) << code;
    EXPECT_TRUE(Is(e.error(), ErrInvalidValue));
  }
  EXPECT_FALSE(NewModError("MOD_NOT_FOUND", ""));
  EXPECT_FALSE(NewModError("MOD_NOT_FOUND", "018F3A4E-7B1C-7D2E-9F00-0123456789AB"));
  EXPECT_TRUE(NewModError("MOD_WRITE_FAILED", kCorrelation, {.NativeReasonCode = NativeReasonCode("NATIVE_DEBUG_MODE")}));
  EXPECT_FALSE(NewModError("MOD_WRITE_FAILED", kCorrelation, {.NativeReasonCode = NativeReasonCode("NATIVE_OTHER")}));
  EXPECT_FALSE(NewModError("MOD_PLAN_STALE", kCorrelation, {.ResourceVersion = Decimal()}));
  EXPECT_FALSE(NewModError("MOD_PLAN_STALE", kCorrelation, {.PlanRef = ID("plan")}));
}

TEST(ModErrorTest, MatchesItsCodeButNotTheSentinel) {
  ModError e = NewModError("MOD_INVALID_INPUT", kCorrelation).value();
  Error err = Wrap(e.AsError(), "check plan: %w");
  EXPECT_TRUE(HasCode(err, "MOD_INVALID_INPUT"));
  EXPECT_FALSE(Is(err, ErrInvalidValue));
  ASSERT_NE(As<ModError>(err), nullptr);
  EXPECT_EQ(*As<ModError>(err), e);
  EXPECT_EQ(e.AsError().Message(), "MOD_INVALID_INPUT");
}

TEST(ModErrorTest, JSONFormRoundTrips) {
  ErrorDetails details{.ResourceVersion = ParseDecimal("12").value(), .PlanRef = kCorrelation};
  ModError e = NewModError("MOD_PLAN_STALE", kCorrelation, details).value();
  const std::string text = json::Marshal(e).value();
  EXPECT_EQ(text,
            "{\"code\":\"MOD_PLAN_STALE\",\"message_key\":\"mod_management.errors.MOD_PLAN_STALE\","
            "\"retryable\":false,\"correlation_id\":\"018f3a4e-7b1c-7d2e-9f00-0123456789ab\","
            "\"details\":{\"resource_version\":\"12\",\"plan_ref\":\"018f3a4e-7b1c-7d2e-9f00-0123456789ab\","
            "\"native_reason_code\":null}}");
  ModError back;
  ASSERT_FALSE(DecodeJSON(text, &back));
  EXPECT_EQ(back, e);
}

TEST(ModErrorTest, JSONReadRules) {
  const std::string head =
      "{\"code\":\"MOD_RATE_LIMITED\",\"message_key\":\"mod_management.errors.MOD_RATE_LIMITED\","
      "\"correlation_id\":\"018f3a4e-7b1c-7d2e-9f00-0123456789ab\"";
  ModError e;
  // A missing retryable reads as false, which the code's flag contradicts.
  EXPECT_TRUE(Is(DecodeJSON(head + "}", &e), ErrInvalidValue));
  ASSERT_FALSE(DecodeJSON(head + ",\"retryable\":true}", &e));
  EXPECT_EQ(e.Details, ErrorDetails{});

  const std::string retry = head + ",\"retryable\":true,\"details\":";
  ASSERT_FALSE(DecodeJSON(retry + R"({"resource_version":null,"plan_ref":null,"native_reason_code":null}})", &e));
  EXPECT_EQ(e.Details, ErrorDetails{});
  for (const char* bad : {"{}", "null", R"({"resource_version":null,"plan_ref":null})",
                          R"({"resource_version":null,"plan_ref":null,"native_reason_code":null,"x":1})",
                          R"({"resource_version":7,"plan_ref":null,"native_reason_code":null})",
                          R"({"resource_version":null,"plan_ref":null,"native_reason_code":"NOPE"})",
                          R"({"Resource_version":null,"plan_ref":null,"native_reason_code":null})"}) {
    EXPECT_TRUE(Is(DecodeJSON(retry + bad + "}", &e), ErrInvalidValue)) << bad;
  }
  // A key that does not follow from the code fails Validate.
  const std::string wrong_key =
      "{\"code\":\"MOD_NOT_FOUND\",\"message_key\":\"mod_management.errors.MOD_PLAN_STALE\","
      "\"correlation_id\":\"018f3a4e-7b1c-7d2e-9f00-0123456789ab\"}";
  EXPECT_TRUE(Is(DecodeJSON(wrong_key, &e), ErrInvalidValue));
}

TEST(WorkshopRetryableFailureTest, OnlyTheNineReasons) {
  EXPECT_TRUE(WorkshopRetryableFailure("DOWNLOAD_DISK_FULL"));
  EXPECT_TRUE(WorkshopRetryableFailure("LOCAL_SERVICE_REPORT_FAILED"));
  EXPECT_FALSE(WorkshopRetryableFailure("AUTHORIZATION_EXPIRED"));
  EXPECT_FALSE(WorkshopRetryableFailure(""));
  EXPECT_FALSE(WorkshopRetryableFailure("download_disk_full"));
}

}  // namespace
}  // namespace qb::modmanager::domain
