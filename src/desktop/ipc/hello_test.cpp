/*
 * Exercises the Hello codecs and the capability gate from the outside, through encoded bytes and
 * returned errors. A codec case takes a valid message, alters it or appends raw fields to its
 * encoding, and decodes the result, so the refusal can be traced to that change. Request failures
 * come in two kinds: wire failures equal the sentinel itself, while rule failures wrap it and are
 * told apart by their message. Response failures are compared with the sentinel alone. Limits are
 * mostly tried as a pair, the largest accepted value and the one above it.
 */
#include "desktop/ipc/hello.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"

namespace qb::desktop::ipc {
namespace {

// The baseline that the request cases bend. Its majors 1 to 5 leave room on both sides for the
// range checks, and its strings and capability count stay well below their limits.
HelloRequest goodRequest() {
  return HelloRequest{.UIVersion = "1.4.0",
                      .BuildChannel = "stable",
                      .MinimumProtocolMajor = 1,
                      .MaximumProtocolMajor = 5,
                      .NetworkRevision = 3,
                      .Capabilities = {"multiplexing"}};
}

// As a client might encode it: capabilities written even when empty.
Bytes encode(const HelloRequest& r) {
  // The marshaller gets a copy without capabilities, so the loop below is the only writer of field
  // 6 and no entry appears twice.
  HelloRequest head = r;
  head.Capabilities.clear();
  Bytes out = MarshalHelloRequest(head);
  // An empty string becomes a field 6 of length zero, so the decoder gets to see it and can refuse
  // it.
  for (const std::string& c : r.Capabilities) appendMessage(out, 6, encoding::AsBytes(c));
  return out;
}

TEST(HelloRequest, Rules) {
  const std::string fields = "malformed IPC envelope: invalid Hello fields";
  const std::string capability = "malformed IPC envelope: invalid Hello capability";
  struct Case {
    std::string name;
    void (*change)(HelloRequest&) = nullptr;
    // Empty when the request must decode, otherwise the complete error message, including the
    // sentinel's own text in front.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](HelloRequest&) {}, ""},
      {"version of 128 bytes", [](HelloRequest& r) { r.UIVersion = std::string(128, 'v'); }, ""},
      {"version of 129 bytes", [](HelloRequest& r) { r.UIVersion = std::string(129, 'v'); }, fields},
      {"no version", [](HelloRequest& r) { r.UIVersion.clear(); }, fields},
      {"channel of 33 bytes", [](HelloRequest& r) { r.BuildChannel = std::string(33, 'c'); }, fields},
      {"minimum major 0", [](HelloRequest& r) { r.MinimumProtocolMajor = 0; }, fields},
      {"maximum below minimum", [](HelloRequest& r) { r.MaximumProtocolMajor = 0; }, fields},
      {"32 capabilities", [](HelloRequest& r) { r.Capabilities.assign(32, "c"); }, ""},
      {"33 capabilities", [](HelloRequest& r) { r.Capabilities.assign(33, "c"); }, fields},
      {"32 capabilities, one empty",
       [](HelloRequest& r) {
         // 32 entries pass the count check, so only the empty one at index 5 can cause the
         // refusal.
         r.Capabilities.assign(32, "c");
         r.Capabilities[5] = "";
       },
       capability},
      {"capability of 65 bytes",
       [](HelloRequest& r) { r.Capabilities = {std::string(65, 'c')}; }, capability},
      {"fields before capabilities",
       [](HelloRequest& r) {
         // Breaks a field rule and a capability rule at once; the wanted text shows that the field
         // rules are reported first.
         r.UIVersion.clear();
         r.Capabilities = {""};
       },
       fields},
  };
  for (const Case& c : cases) {
    HelloRequest r = goodRequest();
    c.change(r);
    auto got = UnmarshalHelloRequest(encode(r));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // Compared with the changed request, so the case of 32 equal entries also shows that
      // duplicates are kept and not merged.
      EXPECT_EQ(got->Capabilities, r.Capabilities) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // The message alone would not show that the sentinel is still wrapped, which callers testing
    // with Is depend on.
    EXPECT_TRUE(Is(got.error(), ErrMalformedEnvelope)) << c.name;
  }
}

TEST(HelloRequest, WireTypesAndRanges) {
  Bytes base = MarshalHelloRequest(goodRequest());
  // Each call appends to a fresh copy of base, so one case's extra field never leaks into the
  // next.
  auto with = [&](auto append) {
    Bytes b = base;
    append(b);
    return UnmarshalHelloRequest(b);
  };
  // A later field overwrites, an unknown one of any type is skipped, a known
  // one of the wrong type is malformed.
  auto later = with([](Bytes& b) { appendVarint(b, 4, 7); });
  ASSERT_TRUE(later);
  // The baseline already carries 5 in field 4; the appended 7 wins because it comes last.
  EXPECT_EQ(later->MaximumProtocolMajor, 7u);
  EXPECT_TRUE(with([](Bytes& b) { wire::AppendFixed64Field(b, 9, 1); }));
  // Field 3 expects a varint and gets bytes; the next line does the reverse with field 1. Both
  // compare with the sentinel itself, not with a wrapped rule failure.
  EXPECT_EQ(with([](Bytes& b) { appendMessage(b, 3, Bytes{1}); }).error(), ErrMalformedEnvelope);
  EXPECT_EQ(with([](Bytes& b) { appendVarint(b, 1, 1); }).error(), ErrMalformedEnvelope);

  HelloRequest r = goodRequest();
  EXPECT_TRUE(r.SupportsProtocol(1));
  EXPECT_TRUE(r.SupportsProtocol(5));
  EXPECT_FALSE(r.SupportsProtocol(6));
  // With the range now 2 to 5, major 1 falls below it; before, both ends 1 and 5 were inside.
  r.MinimumProtocolMajor = 2;
  EXPECT_FALSE(r.SupportsProtocol(1));
}

TEST(HelloResponse, Decoding) {
  const HelloResponse good{.ServiceVersion = "0.1.2",
                           .ProtocolMajor = 1,
                           .ProtocolMinor = 20,
                           .SessionID = Bytes(16, 7),
                           .Capabilities = {"multiplexing", "event-sequence"}};
  // Must hold before the refusals below mean anything, since they are derived from this message.
  // The defaulted equality compares all members, including the order of the capabilities.
  ASSERT_EQ(*UnmarshalHelloResponse(MarshalHelloResponse(good)), good);

  struct Case {
    std::string name;
    // A std::function and not a plain pointer, because the cases capture good and from.
    std::function<Bytes()> make;
  };
  auto from = [&](std::function<void(HelloResponse&)> change) {
    HelloResponse r = good;
    change(r);
    return MarshalHelloResponse(r);
  };
  // 2^32 is one more than the uint32_t major can hold. The byte 0x7f is DEL, c2 85 is the UTF-8
  // form of the control U+0085, and ff cannot occur in UTF-8 at all. Unlike in the request, a
  // repeated field 2 is refused here instead of overwriting the first.
  const std::vector<Case> malformed = {
      {"field 2 repeated", [&] { Bytes b = MarshalHelloResponse(good); appendVarint(b, 2, 1); return b; }},
      {"major 2^32", [&] { Bytes b = from([](HelloResponse& r) { r.ProtocolMajor = 0; }); appendVarint(b, 2, 1ull << 32); return b; }},
      {"major 0", [&] { return from([](HelloResponse& r) { r.ProtocolMajor = 0; }); }},
      {"no version", [&] { return from([](HelloResponse& r) { r.ServiceVersion.clear(); }); }},
      {"control character in version", [&] { return from([](HelloResponse& r) { r.ServiceVersion = "0.1\x7f"; }); }},
      {"C1 control in version", [&] { return from([](HelloResponse& r) { r.ServiceVersion = "0.1\xc2\x85"; }); }},
      {"invalid UTF-8 capability", [&] { return from([](HelloResponse& r) { r.Capabilities = {"\xff"}; }); }},
      {"session ID of 15 bytes", [&] { return from([](HelloResponse& r) { r.SessionID.pop_back(); }); }},
      {"no session ID", [&] { return from([](HelloResponse& r) { r.SessionID.clear(); }); }},
      {"161 capabilities", [&] { return from([](HelloResponse& r) { r.Capabilities.assign(161, "c"); }); }},
      {"minor as bytes", [&] { Bytes b = from([](HelloResponse&) {}); appendMessage(b, 3, Bytes{}); return b; }},
  };
  for (const Case& c : malformed) {
    auto got = UnmarshalHelloResponse(c.make());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), ErrMalformedEnvelope) << c.name;
  }
  // The counterpart of the 161 case: 160 entries are still accepted, and equal entries are no
  // obstacle.
  EXPECT_TRUE(UnmarshalHelloResponse(from([](HelloResponse& r) { r.Capabilities.assign(160, "c"); })));
}

TEST(RequireWorkshopAcquisition, Outcomes) {
  const std::string cap(WorkshopAcquisitionCapability);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the gate opened.
  // Minor 18 passes and 17 does not.
  EXPECT_FALSE(RequireWorkshopAcquisition(18, {"x", cap}));
  EXPECT_EQ(RequireWorkshopAcquisition(17, {cap}), ErrIncompatibleProtocol);
  // The capability takes one of the 256 places, so the list is exactly at the limit; one more
  // entry makes 257 and is refused although the capability is still listed once.
  std::vector<std::string> many(256, "x");
  many[0] = cap;
  EXPECT_FALSE(RequireWorkshopAcquisition(20, many));
  many.push_back("x");
  EXPECT_EQ(RequireWorkshopAcquisition(20, many), ErrIncompatibleProtocol);
  EXPECT_EQ(RequireWorkshopAcquisition(20, {cap, cap}), ErrUnsupportedOperation);
  EXPECT_EQ(RequireWorkshopAcquisition(20, {}), ErrUnsupportedOperation);
}

}  // namespace
}  // namespace qb::desktop::ipc
