#include "base/netip/netip.h"

#include <gtest/gtest.h>

namespace qb::netip {
namespace {

TEST(NetIPTest, ParseAndClassify) {
  struct Case {
    const char* text;
    bool ok;
    bool is4;
    bool mapped;
    bool global;
  };
  const Case cases[] = {
      {"8.8.8.8", true, true, false, true},
      {"0.0.0.0", true, true, false, false},
      {"127.0.0.1", true, true, false, false},
      {"169.254.3.4", true, true, false, false},
      {"224.0.0.1", true, true, false, false},
      {"255.255.255.255", true, true, false, false},
      {"10.1.2.3", true, true, false, true},  // private, yet global unicast
      {"::ffff:8.8.8.8", true, false, true, true},
      {"2001:db8::1", true, false, false, true},
      {"::1", true, false, false, false},
      {"fe80::1", true, false, false, false},
      {"ff02::1", true, false, false, false},
      {"::", true, false, false, false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {" 1.2.3.4", false},
      {"fe80::1%eth0", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    auto addr = ParseAddr(tc.text);
    ASSERT_EQ(bool(addr), tc.ok) << tc.text;
    if (!addr) {
      EXPECT_TRUE(Is(addr.error(), ErrInvalidAddress));
      continue;
    }
    EXPECT_EQ(addr->Is4(), tc.is4) << tc.text;
    EXPECT_EQ(addr->Is4In6(), tc.mapped) << tc.text;
    EXPECT_EQ(addr->IsGlobalUnicast(), tc.global) << tc.text;
    EXPECT_EQ(addr->String(), tc.text) << tc.text;
  }
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_FALSE(Addr().IsGlobalUnicast());
  EXPECT_EQ(ParseAddr("::ffff:8.8.8.8")->Unmap(), *ParseAddr("8.8.8.8"));
}

TEST(NetIPTest, PrefixContainment) {
  auto cgnat = ParsePrefix("100.64.0.0/10");
  ASSERT_TRUE(cgnat);
  EXPECT_TRUE(cgnat->Contains(*ParseAddr("100.64.1.1")));
  EXPECT_TRUE(cgnat->Contains(*ParseAddr("100.127.255.255")));
  EXPECT_FALSE(cgnat->Contains(*ParseAddr("100.128.0.0")));
  EXPECT_FALSE(cgnat->Contains(*ParseAddr("::ffff:100.64.1.1")));  // another family
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("9.9.9.9")));
  EXPECT_TRUE(ParsePrefix("2001:db8::/32")->Contains(*ParseAddr("2001:db8:ffff::1")));
  EXPECT_FALSE(ParsePrefix("2001:db8::/32")->Contains(*ParseAddr("2001:db9::1")));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "x/8", "::/129", "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

TEST(NetIPTest, AddrPortParseAndFormat) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:DB8:0::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[::]:1", "[::]:1"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:99999999999999999999", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {":80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"1.2.3.4:80 ", nullptr},
      {"1.2.3.4: 80", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"2001:db8::1:80", nullptr},
      {"::1:80", nullptr},
      {"[2001:db8::1:80", nullptr},
      {"[]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"host:80", nullptr},
      {"", nullptr},
  };
  for (const auto& tc : cases) {
    auto ap = ParseAddrPort(tc.text);
    ASSERT_EQ(bool(ap), tc.canonical != nullptr) << tc.text;
    if (!ap) {
      EXPECT_TRUE(Is(ap.error(), ErrInvalidAddrPort)) << tc.text;
      continue;
    }
    EXPECT_EQ(ap->String(), tc.canonical) << tc.text;
    EXPECT_EQ(*ParseAddrPort(ap->String()), *ap) << tc.text;
  }
  EXPECT_EQ(ParseAddrPort("1.2.3.4:80")->addr(), *ParseAddr("1.2.3.4"));
  EXPECT_EQ(ParseAddrPort("1.2.3.4:80")->port(), 80);
  EXPECT_FALSE(AddrPort().IsValid());
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

}  // namespace
}  // namespace qb::netip
