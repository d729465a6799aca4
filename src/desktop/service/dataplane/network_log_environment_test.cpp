/*
 * Runs one table of origins against a fixed production origin and compares the word that comes
 * back.
 */
#include "desktop/service/dataplane/network_log_environment.h"

#include <gtest/gtest.h>

namespace qb::desktop::service {
namespace {

TEST(NetworkLogEnvironment, ProductionOnlyForTheProductionHost) {
  constexpr std::string_view production = "https://api.quillbrook.net";
  // The bare host name lacks the scheme separator and "port" is not made of digits, so neither row
  // yields a host; the loopback row does, but a different one.
  for (auto [origin, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"https://api.quillbrook.net", "production"},
           {"https://API.QuillBrook.NET:8443", "production"},
           {"https://api.quillbrook.net/", "production"},
           {"https://staging.quillbrook.net", "testing"},
           {"https://127.0.0.1:4443", "testing"},
           {"api.quillbrook.net", "testing"},
           {"https://api.quillbrook.net:port", "testing"},
           {"", "testing"},
       }) {
    EXPECT_EQ(NetworkLogEnvironment(origin, production), want) << origin;
  }
}

}  // namespace
}  // namespace qb::desktop::service
