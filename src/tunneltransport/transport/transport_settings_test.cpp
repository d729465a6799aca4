/*
 * Tests the settings reader at three levels: the text alone, files in a temporary data root, and
 * the effect on a port mapper hook. The parse table covers what is accepted and what is refused,
 * while the file tests add size, link and message checks that need a real directory. The hook test
 * is a sequence, in which each step starts from what the steps before it left behind.
 */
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
    // Looked at just for accepted rows; refused ones put false there as a filler.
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
      // Whatever the fault, the error must be recognisable as ErrConfigInvalid.
      EXPECT_TRUE(Is(cfg.error(), ErrConfigInvalid));
    }
  }
}

// A refused file is named with the key and the line and column of the
// fault, for the operator who edited it; it stays CONFIG_INVALID.
TEST(TransportSettingsTest, ARefusedFileNamesTheKeyAndThePlace) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const std::string file = root + "/network-transport.json";
  struct row {
    std::string text;
    std::string message;
  } rows[] = {
      {"{\n  \"schema_version\": 1,\n  \"automatic_port_mapping\": yes\n}\n",
       "settings file " + file + ": CONFIG_INVALID: automatic_port_mapping must be true or false "
       "(key automatic_port_mapping, line 3 column 29)"},
      {"{\n  \"schema_version\": 1,\n  \"colour\": 1\n}",
       "settings file " + file + ": CONFIG_INVALID: colour is not a key of these settings (key colour, line 3 column 13)"},
      {"{\n  \"schema_version\": 1,\n", "settings file " + file + ": CONFIG_INVALID (line 3 column 1)"},
      {"", "settings file " + file + ": the file is empty (line 1 column 1)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // LoadConfig reads the file.
    std::ofstream(file, std::ios::trunc) << r.text;
    auto cfg = LoadConfig(root);
    ASSERT_FALSE(cfg);
    // The message for an empty file does not contain CONFIG_INVALID, but the error must still
    // match it.
    EXPECT_TRUE(Is(cfg.error(), ErrConfigInvalid));
    EXPECT_EQ(cfg.error().Message(), r.message);
  }
}

TEST(TransportSettingsTest, LoadFromTheDataRoot) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const std::string file = root + "/network-transport.json";
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

  // The result is used without a check here, so these lines also rely on LoadConfig not returning
  // an error.
  EXPECT_TRUE(LoadConfig(root + "/absent")->AutomaticPortMapping) << "no root: defaults";
  EXPECT_TRUE(LoadConfig(root)->AutomaticPortMapping) << "no file: defaults";
  write(R"({"schema_version":1,"automatic_port_mapping":false})");
  EXPECT_FALSE(LoadConfig(root)->AutomaticPortMapping);
  // 4096 bytes are read, 4097 refused.
  const std::string body = R"({"schema_version":1})";
  // The body has 20 bytes, so 4076 spaces fill it up to the limit. Spaces after the closing brace
  // are legal, which leaves the size as the one difference between this file and the next.
  write(body + std::string(4096 - body.size(), ' '));
  EXPECT_TRUE(LoadConfig(root));
  write(body + std::string(4097 - body.size(), ' '));
  EXPECT_TRUE(Is(LoadConfig(root).error(), ErrConfigInvalid));
  // A link is refused even to a good file.
  std::ofstream(root + "/real.json") << body;
  // symlink fails when the name exists, so the oversized file has to go first.
  std::remove(file.c_str());
  ASSERT_EQ(symlink((root + "/real.json").c_str(), file.c_str()), 0);
  EXPECT_TRUE(Is(LoadConfig(root).error(), ErrConfigInvalid));
}

// Returns a factory that yields no mapper. The factory itself is not empty, and that sets it apart
// from the nullptr used in the steps below.
engine::PortMapperFactory noMapper() {
  return [](engine::EventBus&, engine::Monitor&, const engine::PublicView*, bool, bool) {
    return std::unique_ptr<engine::PortMapper>();
  };
}

// The registration belongs to the hook it is given: once on it stays on
// (again is fine, off needs a restart), another installer's hook is a
// conflict, and a second hook in the same process starts empty.
TEST(TransportSettingsTest, RegisterPortMapperIntoItsHook) {
  // The steps hold references to these three, so they must be declared before the table and
  // outlive it.
  const Config on{1, true};
  const Config off{1, false};
  const Config later{2, true};
  // The order matters, since all steps share one hook: "on again" passes without a factory because
  // "on installs" came before it.
  struct step {
    const char* what;
    const Config& config;
    bool withFactory;
    Error want;  // empty: success
    bool installedAfter;
  } steps[] = {
      {"a schema other than 1 is refused", later, true, ErrConfigInvalid, false},
      {"off on an empty hook installs nothing", off, true, {}, false},
      {"on without a port mapper is refused", on, false, Error::New("port mapper is required"), false},
      {"on installs", on, true, {}, true},
      {"on again needs no second port mapper", on, false, {}, true},
      {"off after on needs a restart", off, true, ErrPortMapperRestartRequired, true},
  };
  engine::PortMapperHook hook;
  for (const auto& s : steps) {
    const Error err = RegisterPortMapper(s.config, s.withFactory ? noMapper() : nullptr, hook);
    if (s.want) {
      // The text is compared because the error for a missing mapper is created on the spot, with
      // no shared constant to match against.
      EXPECT_EQ(err.Message(), s.want.Message()) << s.what;
    } else {
      EXPECT_FALSE(err) << s.what << ": " << err.Message();
    }
    // Checked after refusals too: a refused call must leave the hook as it was.
    EXPECT_EQ(hook.Installed(), s.installedAfter) << s.what;
  }

  engine::PortMapperHook other;
  EXPECT_FALSE(other.Installed()) << "a second hook shares nothing with the first";
  // Mapping off needs no factory, and an empty hook has nothing to undo.
  EXPECT_FALSE(RegisterPortMapper(off, nullptr, other));
  // Installed under a name other than the settings file's, which makes this hook someone else's.
  ASSERT_TRUE(other.Install("someone else", noMapper()));
  EXPECT_TRUE(Is(RegisterPortMapper(on, noMapper(), other), ErrPortMapperConflict));
  // With mapping off the answer is a restart, not a conflict, whoever installed the mapper.
  EXPECT_TRUE(Is(RegisterPortMapper(off, nullptr, other), ErrPortMapperRestartRequired));
}

}  // namespace
}  // namespace qb::tunneltransport
