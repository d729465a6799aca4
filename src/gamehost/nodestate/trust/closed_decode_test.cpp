/*
 * Tests the closed reader from whole documents down to single text values. Two small bound
 * records, one holding the other both directly and in a list, take decodeClosed through parsing,
 * shape matching and binding. The depth test calls readClosed alone, since nested arrays match no
 * record here, and the last tests call the value checks directly. Refusals are mostly tested for
 * ErrInvalid, not for a message.
 */
#include "gamehost/nodestate/trust/closed_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::gamehost::trust {
namespace {

struct Leaf {
  std::string Name;
  std::int64_t Count = 0;
};
QB_JSON_FIELDS(Leaf, field("name", &Leaf::Name), field("count", &Leaf::Count));

struct Doc {
  std::int64_t Revision = 0;
  std::vector<Leaf> Leaves;
  Leaf Main;
};
QB_JSON_FIELDS(Doc, field("revision", &Doc::Revision), field("leaves", &Doc::Leaves), field("main", &Doc::Main));


constexpr std::string_view kValid = R"({"revision":3,"leaves":[{"name":"a","count":1}],"main":{"name":"m","count":2}})";

TEST(DecodeClosed, AcceptsExactlyTheRecordsMembers) {
  Doc d;
  // The added blanks show that white space after the value is allowed, whereas a second value
  // after it is refused in the next test.
  ASSERT_FALSE(decodeClosed(std::string(kValid) + " \n\t", d));
  EXPECT_EQ(d.Revision, 3);
  ASSERT_EQ(d.Leaves.size(), 1u);
  EXPECT_EQ(d.Leaves[0].Name, "a");
  EXPECT_EQ(d.Main.Count, 2);
  Doc empty_list;
  ASSERT_FALSE(decodeClosed(R"({"revision":1,"leaves":[],"main":{"name":"","count":9}})", empty_list));
  EXPECT_TRUE(empty_list.Leaves.empty());
}

TEST(DecodeClosed, RefusesWhatIsNotClosed) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // The filler alone is 65536 characters, so the JSON around it pushes the document over
  // maxWireBytes.
  const std::string big = R"({"revision":1,"leaves":[],"main":{"name":")" + std::string(65536, 'x') + R"(","count":1}})";
  const Case cases[] = {
      {"empty", ""},
      {"too large", big},
      {"invalid UTF-8", R"({"revision":1,"leaves":[],"main":{"name":"\xff","count":1}})"},
      {"second value", std::string(kValid) + " {}"},
      {"duplicate member", R"({"revision":1,"revision":1,"leaves":[],"main":{"name":"","count":1}})"},
      {"null member", R"({"revision":1,"leaves":null,"main":{"name":"","count":1}})"},
      {"null element", R"({"revision":1,"leaves":[null],"main":{"name":"","count":1}})"},
      {"lone high surrogate", R"({"revision":1,"leaves":[],"main":{"name":"\ud800","count":1}})"},
      {"lone low surrogate", R"({"revision":1,"leaves":[],"main":{"name":"\udc00","count":1}})"},
      {"high surrogate then ordinary escape", R"({"revision":1,"leaves":[],"main":{"name":"\ud800\u0041","count":1}})"},
      {"member too many", R"({"revision":1,"leaves":[],"main":{"name":"","count":1},"x":"y"})"},
      {"member too few", R"({"revision":1,"leaves":[]})"},
      {"nested member too many", R"({"revision":1,"leaves":[],"main":{"name":"","count":1,"x":1}})"},
      {"wrong kind", R"({"revision":"1","leaves":[],"main":{"name":"","count":1}})"},
      {"boolean", R"({"revision":1,"leaves":[],"main":{"name":true,"count":1}})"},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    // A mark that no case's wire contains: if it is still 77 after the failure, decodeClosed did
    // not write to its target.
    d.Revision = 77;
    Error err = decodeClosed(c.wire, d);
    EXPECT_TRUE(Is(err, ErrInvalid)) << err.Message();
    EXPECT_EQ(d.Revision, 77);
  }
  // The counterpart to the lone surrogates: 0xd83d and 0xde00 form a pair, 0x10000 + (0x3d << 10)
  // + 0x200 = 0x1f600, so the escapes are accepted and decoded as one character.
  Doc pair;
  EXPECT_FALSE(decodeClosed(R"({"revision":1,"leaves":[],"main":{"name":"\ud83d\ude00","count":1}})", pair));
  EXPECT_EQ(pair.Main.Name, "\U0001F600");
}

TEST(DecodeClosed, IntegersHaveOneForm) {
  // The two large numbers lie on either side of the signed 64-bit limit. Both match exactInteger,
  // so only the conversion to 64 bits tells them apart; the other refused texts already fail on
  // their form.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"9223372036854775807", true}, {"0", false},   {"-1", false},
      {"01", false},   {"1.0", false},                {"1e3", false}, {"9223372036854775808", false},
  };
  for (const auto& [text, ok] : cases) {
    std::string wire = std::string(R"({"revision":)") + text + R"(,"leaves":[],"main":{"name":"","count":1}})";
    Doc d;
    EXPECT_EQ(!decodeClosed(wire, d), ok) << text;
  }
}

TEST(DecodeClosed, DepthLimit) {
  auto arrays = [](int n, std::string_view inner = "") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  // With 17 arrays the innermost is at depth 16, the last one allowed, and 18 is one too many. A
  // number inside counts as a level of its own, so it fits in 16 arrays but not in 17.
  EXPECT_TRUE(detail::readClosed(arrays(17)).has_value());
  EXPECT_TRUE(Is(detail::readClosed(arrays(18)).error(), ErrInvalid));
  EXPECT_TRUE(Is(detail::readClosed(arrays(17, "1")).error(), ErrInvalid));
  EXPECT_TRUE(detail::readClosed(arrays(16, "1")).has_value());
}

TEST(ClosedValues, Base64) {
  // The bytes 0 to 31 in order, so the byte at index 31 is 31. 32 bytes are ten groups of three
  // and two left over, hence 44 characters with one padding sign.
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto ok = decodeBase64(key32, 32);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[31], 31);
  EXPECT_TRUE(decodeBase64("", -1).has_value());
  // Each text breaks one rule. The ending "Hh9=" would give the same two bytes, 0x1e 0x1f, as
  // "Hh8=", but sets one of the two unused bits, so accepting it would give one key two spellings.
  // The last entry asks for no length, so only its alphabet can refuse it.
  const std::pair<std::string, std::ptrdiff_t> refused[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", 32},  // line break
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", 32},    // padding left out
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", 32},   // non-zero padding bits
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 32},       // 30 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", 32},   // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 32},   // 33 bytes
      {"AAEC-_8=", -1},                                       // URL alphabet
  };
  for (const auto& [text, size] : refused) {
    auto r = decodeBase64(text, size);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << text;
  }
}

TEST(ClosedValues, TimesAndIdentifiers) {
  auto t = parseTime("2024-02-29T23:59:59Z");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // The last second of a leap day: the next one, 1709251200, begins 1 March 2024.
  EXPECT_EQ(UnixMilli(*t), 1709251199000);
  // Some of these fail on form, such as the offset, the fraction, the lower-case letters and the
  // leading space. Others have the right form but name no real day or time, and year 0 has its own
  // check.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-02-30T00:00:00Z", "2024-01-01T00:00:00+00:00",
                          "2024-01-01T00:00:00.5Z", "0000-01-01T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01t00:00:00z",
                          "2024-01-01T00:00:60Z", " 2024-01-01T00:00:00Z"}) {
    auto r = parseTime(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << bad;
  }
  EXPECT_TRUE(stableID("root-A_1.x"));
  EXPECT_TRUE(stableID(std::string(128, 'a')));
  EXPECT_FALSE(stableID(std::string(129, 'a')));
  EXPECT_FALSE(stableID(""));
  EXPECT_FALSE(stableID("root/1"));
  // The letter lies outside ASCII, so none of its bytes is in the allowed set.
  EXPECT_FALSE(stableID("r\u00e9"));
}

}  // namespace
}  // namespace qb::gamehost::trust
