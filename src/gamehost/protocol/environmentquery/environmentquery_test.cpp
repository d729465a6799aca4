/*
 * Checks requests on the way in and responses on the way out without relying on the codec to judge
 * itself. Requests are built field by field, so broken ones can reach UnmarshalRequest, and
 * encoded responses are decoded by protoc and compared as text. The refused cases in both tables
 * differ from a valid record in one point, so a wrong verdict leads straight to the rule
 * concerned.
 */
#include "gamehost/protocol/environmentquery/environmentquery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::environmentquery {
namespace {

using encoding::Bytes;

// The four identifiers differ only in their last two digits. A decoder that swapped two members
// would still yield valid UUIDs, so the comparison of bytes has to catch it, not validation.
const std::string kRequestID = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kReleaseID = "01890a5d-ac96-774b-bcce-b302099a8059";
const std::string kInstanceID = "01890a5d-ac96-774b-bcce-b302099a8058";
const std::string kOperationID = "01890a5d-ac96-774b-bcce-b302099a805a";

Request validRequest() {
  return {.RequestID = kRequestID,
          .Deadline = FromUnixMilli(1704067210000),
          .AdapterRevision = 3,
          .GameReleaseID = kReleaseID,
          .InstanceID = kInstanceID,
          .FailedOperationID = kOperationID};
}

// The payload of a request as the server writes it, without our encoder's
// checks.
Bytes rawRequest(const Request& r) {
  Bytes out;
  wire::AppendStringField(out, 1, r.RequestID);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(r.Deadline)));
  wire::AppendVarintField(out, 3, r.AdapterRevision);
  wire::AppendStringField(out, 4, r.GameReleaseID);
  // Fields 5 and 6 are left out independently, which lets a case send one without the other;
  // MarshalRequest would refuse to write that.
  if (!r.InstanceID.empty()) wire::AppendStringField(out, 5, r.InstanceID);
  if (!r.FailedOperationID.empty()) wire::AppendStringField(out, 6, r.FailedOperationID);
  return out;
}

TEST(EnvironmentRequest, Decoding) {
  struct Case {
    const char* name;
    // A std::function, because the lambdas that edited returns capture state and cannot become
    // plain function pointers.
    std::function<Bytes()> payload;
    bool ok;
  };
  // Wraps an edit of the valid request as a payload maker. The edit is copied into the returned
  // lambda, since it runs only later, in the loop over the cases.
  const auto edited = [](std::function<void(Request&)> edit) {
    return [edit] {
      Request r = validRequest();
      edit(r);
      return rawRequest(r);
    };
  };
  const Case cases[] = {
      {"with an instance", edited([](Request&) {}), true},
      {"without an instance",
       edited([](Request& r) {
         r.InstanceID.clear();
         r.FailedOperationID.clear();
       }),
       true},
      {"instance without failed operation", edited([](Request& r) { r.FailedOperationID.clear(); }), false},
      {"failed operation without instance", edited([](Request& r) { r.InstanceID.clear(); }), false},
      {"instance not UUIDv7", edited([](Request& r) { r.InstanceID = "instance-1"; }), false},
      {"release not UUIDv7", edited([](Request& r) { r.GameReleaseID = "release-1"; }), false},
      {"adapter revision 0", edited([](Request& r) { r.AdapterRevision = 0; }), false},
      {"deadline 0", edited([](Request& r) { r.Deadline = Time{}; }), false},
      {"deadline negative as signed",
       [] {
         Bytes b;
         wire::AppendStringField(b, 1, kRequestID);
         // 2^63 is one above the largest signed 64-bit number, and the decoder refuses it before
         // making a time of it. The other fields are valid, and fields 5 and 6 may both be absent.
         wire::AppendVarintField(b, 2, std::uint64_t{1} << 63);
         wire::AppendVarintField(b, 3, 1);
         wire::AppendStringField(b, 4, kReleaseID);
         return b;
       },
       false},
      {"adapter revision as bytes",
       [] {
         Bytes b;
         wire::AppendStringField(b, 1, kRequestID);
         wire::AppendVarintField(b, 2, 1704067210000);
         // The text would be a fitting revision; only the wire type is wrong.
         wire::AppendStringField(b, 3, "3");
         wire::AppendStringField(b, 4, kReleaseID);
         return b;
       },
       false},
      {"unknown field 7",
       [] {
         Bytes b = rawRequest(validRequest());
         // A whole valid payload stands before it, so field 7 is the sole reason for the refusal.
         wire::AppendVarintField(b, 7, 1);
         return b;
       },
       false},
      {"release twice",
       [] {
         Bytes b = rawRequest(validRequest());
         // The second value equals the first, so the refusal can come only from the repetition and
         // not from what the field holds.
         wire::AppendStringField(b, 4, kReleaseID);
         return b;
       },
       false},
  };
  for (const auto& tc : cases) {
    auto request = UnmarshalRequest(tc.payload());
    EXPECT_EQ(request.has_value(), tc.ok) << tc.name;
    if (!request) {
      EXPECT_TRUE(Is(request.error(), ErrWire)) << tc.name;
    }
  }
  auto request = UnmarshalRequest(rawRequest(validRequest()));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->AdapterRevision, 3u);
  EXPECT_EQ(request->FailedOperationID, kOperationID);
  // Equal bytes mean that no member was lost or swapped and that the encoder writes the fields in
  // rising order, as rawRequest does. MarshalRequest cannot refuse this record, as
  // UnmarshalRequest has already run it on the same values.
  EXPECT_EQ(*MarshalRequest(*request), rawRequest(validRequest()));
}

// The satisfied dependency stands first and the unsatisfied one second; the cases in Refusals edit
// them by index, so the order matters.
Response validResponse() {
  Response r;
  r.RequestID = kRequestID;
  r.Status = "BLOCKED";
  r.ObservedAt = FromUnixMilli(1704067200000);
  r.FactsSHA256.fill(0xAB);
  r.Dependencies = {{.DependencyID = "vcredist.x64", .Satisfied = true, .ObservedVersion = "14.38"},
                    {.DependencyID = "directx", .Satisfied = false, .ReasonCode = "NOT_INSTALLED"}};
  r.Platform = {"WINDOWS", "10.0.22631", "amd64"};
  RetainedConfiguration retained{.ConfigRevision = 7, .Complete = true};
  retained.ContentSHA256.fill(0x01);
  r.RetainedConfiguration = retained;
  r.ManagedRootDisplayPath = "D:\\QuillBrook";
  return r;
}

TEST(EnvironmentResponse, EncodesEveryField) {
  Response r = validResponse();
  r.FactsSHA256.fill(0x61);  // 'a', so protoc shows it as text
  r.RetainedConfiguration->ContentSHA256.fill(0x62);
  auto encoded = MarshalResponse(r);
  ASSERT_TRUE(encoded);
  // The empty field 4 of the first dependency and the 0 in field 2 of the second show that empty
  // and zero values are written, while the second's absent version leaves no field 3.
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kRequestID + "\"\n2: \"BLOCKED\"\n3: 1704067200000\n4: \"" + std::string(32, 'a') +
                "\"\n5 {\n  1: \"vcredist.x64\"\n  2: 1\n  3: \"14.38\"\n  4: \"\"\n}\n"
                "5 {\n  1: \"directx\"\n  2: 0\n  4: \"NOT_INSTALLED\"\n}\n"
                "6 {\n  1: \"WINDOWS\"\n  2: \"10.0.22631\"\n  3: \"amd64\"\n}\n"
                "7 {\n  1: 7\n  2: 1\n  3: \"" + std::string(32, 'b') + "\"\n}\n8: \"D:\\\\QuillBrook\"\n");

  // No retained configuration, no display path: fields 7 and 8 are left out.
  r.RetainedConfiguration.reset();
  r.ManagedRootDisplayPath.clear();
  // An empty list is valid too and leaves no field 5.
  r.Dependencies.clear();
  encoded = MarshalResponse(r);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kRequestID + "\"\n2: \"BLOCKED\"\n3: 1704067200000\n4: \"" + std::string(32, 'a') +
                "\"\n6 {\n  1: \"WINDOWS\"\n  2: \"10.0.22631\"\n  3: \"amd64\"\n}\n");
}

TEST(EnvironmentResponse, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(Response&) = nullptr;
    bool ok;
  };
  // Three limits are tried from both sides: 32 and 33 dependencies, identifiers of 128 and 129
  // bytes, paths of 4096 and 4097 bytes. The passing lengths of the last two are in the final
  // case.
  const Case cases[] = {
      {"valid", [](Response&) {}, true},
      {"status READY", [](Response& r) { r.Status = "READY"; }, true},
      {"status UNAVAILABLE", [](Response& r) { r.Status = "UNAVAILABLE"; }, false},
      {"zero facts digest", [](Response& r) { r.FactsSHA256.fill(0); }, false},
      {"no observation time", [](Response& r) { r.ObservedAt = Time{}; }, false},
      {"request ID not UUIDv7", [](Response& r) { r.RequestID = "req"; }, false},
      {"empty OS family", [](Response& r) { r.Platform.OSFamily.clear(); }, false},
      {"OS release of 65 bytes", [](Response& r) { r.Platform.OSRelease.assign(65, '1'); }, false},
      {"architecture with DEL", [](Response& r) { r.Platform.Architecture = "amd\x7f"; }, false},
      {"32 dependencies",
       [](Response& r) { r.Dependencies.assign(32, {.DependencyID = "d", .Satisfied = true}); }, true},
      {"33 dependencies",
       [](Response& r) { r.Dependencies.assign(33, {.DependencyID = "d", .Satisfied = true}); }, false},
      {"satisfied with a reason code", [](Response& r) { r.Dependencies[0].ReasonCode = "OLD"; }, false},
      {"unsatisfied with an observed version",
       [](Response& r) { r.Dependencies[1].ObservedVersion = "1.0"; }, false},
      {"unsatisfied without a reason code", [](Response& r) { r.Dependencies[1].ReasonCode.clear(); }, false},
      {"satisfied with an empty observed version", [](Response& r) { r.Dependencies[0].ObservedVersion = ""; },
       false},
      {"dependency ID starting with a dot", [](Response& r) { r.Dependencies[0].DependencyID = ".net"; }, false},
      {"dependency ID of 129 bytes", [](Response& r) { r.Dependencies[0].DependencyID.assign(129, 'd'); }, false},
      {"retained revision 0", [](Response& r) { r.RetainedConfiguration->ConfigRevision = 0; }, false},
      {"retained zero digest", [](Response& r) { r.RetainedConfiguration->ContentSHA256.fill(0); }, false},
      {"display path with U+202E", [](Response& r) { r.ManagedRootDisplayPath = "D:\\\xe2\x80\xae" "evil"; },
       false},
      {"display path with a line feed", [](Response& r) { r.ManagedRootDisplayPath = "D:\\a\nb"; }, false},
      {"display path not UTF-8", [](Response& r) { r.ManagedRootDisplayPath = "D:\\\xff"; }, false},
      {"display path of 4097 bytes", [](Response& r) { r.ManagedRootDisplayPath.assign(4097, 'p'); }, false},
      // Every field at its limit stays well under 32768 bytes.
      {"every field at its limit",
       [](Response& r) {
         r.ManagedRootDisplayPath.assign(4096, 'p');
         // Unsatisfied entries make the longest messages: a reason of 128 bytes outweighs a
         // version of at most 64.
         r.Dependencies.assign(32, {.DependencyID = std::string(128, 'd'), .Satisfied = false,
                                    .ReasonCode = std::string(128, 'R')});
       },
       true},
  };
  for (const auto& tc : cases) {
    // A fresh response for each case keeps one edit from reaching the next.
    Response response = validResponse();
    tc.edit(response);
    auto encoded = MarshalResponse(response);
    EXPECT_EQ(encoded.has_value(), tc.ok) << tc.name;
  }
}

}  // namespace
}  // namespace qb::gamehost::environmentquery
