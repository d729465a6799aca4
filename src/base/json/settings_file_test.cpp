#include "base/json/settings_file.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"

namespace qb::json {
namespace {

struct Port {
  uint16_t number = 0;
};
QB_JSON_FIELDS(Port, field("number", &Port::number));

struct Settings {
  int32_t version = 0;
  std::vector<Port> ports;
};
QB_JSON_FIELDS(Settings, field("version", &Settings::version), field("ports", &Settings::ports));

// Each way a settings document is refused names the file, the key and the
// line and column (from 1) of the fault, as far as the refusal tells them,
// and stays a settings refusal with its cause matchable beneath.
TEST(SettingsFile, ARefusalNamesTheFileTheKeyAndThePlace) {
  struct row {
    const char* name;
    std::string text;
    std::string message;
    Error cause;  // matched beneath, when set
  };
  const std::vector<row> rows = {
      {"wrong type", "{\n  \"version\": \"2\"\n}",
       "settings file /etc/x.json: json: cannot unmarshal string into field version of type int32 "
       "(key version, line 2 column 14)",
       ErrType},
      {"wrong type in a list", "{\"version\": 1,\n \"ports\": [\n  {\"number\": 1},\n  {\"number\": -1}]}",
       "settings file /etc/x.json: json: cannot unmarshal number -1 into field ports.number of type uint16 "
       "(key ports.number, line 4 column 14)",
       ErrType},
      {"unknown key", "{\"version\": 1,\n \"ports\": [{\"number\": 1, \"colour\": \"blue\"}]}",
       "settings file /etc/x.json: json: unknown field \"colour\" (key colour, line 2 column 36)", ErrUnknownField},
      {"cut short", "{\"version\": 1,\n \"ports\": [", "", ErrSyntax},
      {"empty", "  \n", "settings file /etc/x.json: the file is empty (line 2 column 1)", ErrSyntax},
      {"a byte order mark", "\xEF\xBB\xBF{\"version\": 1}",
       "settings file /etc/x.json: invalid character 'ï' looking for beginning of value (line 1 column 1): the file "
       "starts with a UTF-8 byte order mark, which JSON does not allow; save it as UTF-8 without one",
       ErrSyntax},
  };
  DecodeOptions strict = DecodeOptions::Strict();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Settings> decoded = Unmarshal<Settings>(r.text, strict);
    ASSERT_FALSE(decoded);
    const Error refused = SettingsFileRefusal("/etc/x.json", r.text, decoded.error());
    if (!r.message.empty()) EXPECT_EQ(refused.Message(), r.message);
    EXPECT_TRUE(Is(refused, ErrSettingsFileRefused));
    EXPECT_TRUE(Is(refused, r.cause));
  }
  // The reader's own offset: the end of the text, on its second line.
  const std::string cut = "{\"version\": 1,\n \"ports\": [";
  const Error refused = SettingsFileRefusal("/etc/x.json", cut, Unmarshal<Settings>(cut, strict).error());
  EXPECT_NE(refused.Message().find("(line 2 column 12)"), std::string::npos) << refused.Message();

  // A file that cannot be read as the settings at all: its cause and the
  // remedy, still a settings refusal with the cause beneath.
  const Error cause = Error::New("MOD_CAPABILITY_UNAVAILABLE");
  const Error unusable = SettingsFileUnusable("/etc/x.json", cause, "a folder: put the file in its place");
  EXPECT_EQ(unusable.Message(), "settings file /etc/x.json: MOD_CAPABILITY_UNAVAILABLE: a folder: put the file in its place");
  EXPECT_TRUE(Is(unusable, ErrSettingsFileRefused));
  EXPECT_TRUE(Is(unusable, cause));
}

TEST(SettingsFile, ARuleOfTheSettingsIsPlacedAtItsKey) {
  const std::string text = "{\n  \"version\": 7,\n  \"ports\": []\n}";
  const Error refused =
      SettingsFileRefusal("/etc/x.json", text, SettingsKeyRefused("version", "must be 1", ErrSyntax));
  EXPECT_EQ(refused.Message(), "settings file /etc/x.json: version must be 1: json: syntax error (key version, line 2 column 14)");
  EXPECT_TRUE(Is(refused, ErrSyntax));
  EXPECT_TRUE(Is(refused, ErrSettingsFileRefused));
  // A key the text does not hold is named without a place.
  EXPECT_EQ(SettingsFileRefusal("/etc/x.json", text, SettingsKeyRefused("absent", "is required")).Message(),
            "settings file /etc/x.json: absent is required (key absent)");
}

}  // namespace
}  // namespace qb::json
