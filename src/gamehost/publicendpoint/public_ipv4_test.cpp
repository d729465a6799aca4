/*
 * Runs one table of address texts through the text overload of IsPublicIPv4, so parsing and the
 * prefix test are checked together; ParseIPv4 and the array overload are not called directly.
 */
#include "gamehost/publicendpoint/public_ipv4.h"

#include <gtest/gtest.h>

namespace qb::gamehost::publicendpoint {
namespace {

TEST(IsPublicIPv4Test, ReservedPrefixesAndForms) {
  const struct {
    const char* address;
    bool public_;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},          {"100.128.0.1", true},     {"172.32.0.1", true},
      {"198.20.0.1", true},       {"223.255.255.254", true},  {"100.64.1.1", false},     {"192.168.1.1", false},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"203.0.113.5", false},    {"255.255.255.255", false},
      {"0.0.0.0", false},         {"10.0.0.1", false},        {"127.0.0.1", false},      {"169.254.1.1", false},
      {"172.31.255.255", false},  {"192.0.0.8", false},       {"192.0.2.1", false},      {"192.31.196.1", false},
      {"192.52.193.1", false},    {"192.88.99.1", false},     {"192.175.48.1", false},   {"198.51.100.7", false},
      {"224.0.0.1", false},       {"240.0.0.1", false},       {"::ffff:8.8.8.8", false}, {"", false},
      {"8.8.8.08", false},        {"8.8.8", false},           {"8.8.8.8.", false},       {"8.8.8.256", false},
      {"2001:4860::8888", false}, {" 8.8.8.8", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsPublicIPv4(std::string_view(tc.address)), tc.public_) << tc.address;
}

}  // namespace
}  // namespace qb::gamehost::publicendpoint
