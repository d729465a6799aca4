#include "tunneltransport/transport/transport_settings.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qb::tunneltransport {
namespace {

TEST(TransportSettingsTest, ParseRules) {
  struct row {
    std::string text;
    bool ok;
    bool mapping;
  } rows[] = {
      {R"({"schema_version":1})", true, true},
      {" { \"schema_version\" : 1 , \"automatic_port_mapping\" : false } \n", true, false},
      {R"({"automatic_port_mapping":true,"schema_version":1})", true, true},
      {R"({"schema_version":1.0})", false, false},
      {R"({"schema_version":01})", false, false},
      {R"({"schema_version":"1"})", false, false},
      {R"({"schema_version":1,"schema_version":1})", false, false},
      {R"({"schema_version":1,"other":1})", false, false},
      {R"({"schema_version":1}{})", false, false},
      {R"({})", false, false},
      {R"({"automatic_port_mapping":0,"schema_version":1})", false, false},
      {R"({"Schema_version":1})", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    auto cfg = parseConfig(r.text);
    EXPECT_EQ(cfg.has_value(), r.ok) << r.text;
    if (cfg) {
      EXPECT_EQ(cfg->AutomaticPortMapping, r.mapping) << r.text;
    } else {
      EXPECT_TRUE(Is(cfg.error(), ErrConfigInvalid));
    }
  }
}

TEST(TransportSettingsTest, LoadFromTheDataRoot) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const std::string file = root + "/network-transport.json";
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

  EXPECT_TRUE(LoadConfig(root + "/absent")->AutomaticPortMapping) << "no root: defaults";
  EXPECT_TRUE(LoadConfig(root)->AutomaticPortMapping) << "no file: defaults";
  write(R"({"schema_version":1,"automatic_port_mapping":false})");
  EXPECT_FALSE(LoadConfig(root)->AutomaticPortMapping);
  // 4096 bytes are read, 4097 refused.
  const std::string body = R"({"schema_version":1})";
  write(body + std::string(4096 - body.size(), ' '));
  EXPECT_TRUE(LoadConfig(root));
  write(body + std::string(4097 - body.size(), ' '));
  EXPECT_TRUE(Is(LoadConfig(root).error(), ErrConfigInvalid));
  // A link is refused even to a good file.
  std::ofstream(root + "/real.json") << body;
  std::remove(file.c_str());
  ASSERT_EQ(symlink((root + "/real.json").c_str(), file.c_str()), 0);
  EXPECT_TRUE(Is(LoadConfig(root).error(), ErrConfigInvalid));
}

}  // namespace
}  // namespace qb::tunneltransport
