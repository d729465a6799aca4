#include "base/strings/shell_word.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::strings {
namespace {

// Names another account may give its files, each read back by the shells an
// operator pastes into: the word must reach the program as the name, byte
// for byte, with nothing run or expanded on the way.
const std::vector<std::string> kHostileNames = {
    "plain",
    "it's",
    "x'$(touch INJECTED)'",
    "$(touch INJECTED)",
    "`touch INJECTED`",
    "x' ~ '",
    " ~ ",
    "a b\"c",
    "*",
    "-rf",
    "back\\slash",
    "!!",
    "${HOME}",
    "''",
    "",
    "grüße ✓",
};

TEST(ShellWord, EachShellReadsTheNameBackUnchanged) {
  test::TempDir dir;
  for (const auto& shell : {"sh", "bash"}) {
    for (const auto& name : kHostileNames) {
      auto word = ShellWord(name);
      ASSERT_TRUE(word.has_value()) << name;
      std::string script = "cd " + *ShellWord(dir.path().string()) + " && printf '[%s]' " + *word;
      auto [status, out] = test::RunCommand(std::string(shell) + " -c " + *ShellWord(script));
      EXPECT_EQ(status, 0) << shell << " " << name << ": " << out;
      EXPECT_EQ(out, "[" + name + "]") << shell;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("INJECTED"))) << shell;
  }
}

TEST(ShellWord, ARemovalRemovesExactlyTheEntryNamed) {
  test::TempDir dir;
  std::vector<std::string> names;
  for (const auto& name : kHostileNames) {
    if (!name.empty() && name != "-rf") names.push_back(name);
  }
  for (const auto& name : names) std::ofstream(dir.File(name)) << "x";
  std::ofstream(dir.File("keep")) << "x";
  for (const auto& name : names) {
    std::string script = "cd " + *ShellWord(dir.path().string()) + " && rm -- " + *ShellWord(name);
    auto [status, out] = test::RunCommand("bash -c " + *ShellWord(script));
    ASSERT_EQ(status, 0) << name << ": " << out;
    EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path().string())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

TEST(ShellWord, ANameWithAControlCharacterHasNoWordAndIsPrintedEscaped) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"a\nb", "a\\x0ab"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"x\r", "x\\x0d"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ShellWord(c.name).has_value()) << c.escaped;
    EXPECT_EQ(EscapedName(c.name), c.escaped);
  }
  EXPECT_EQ(EscapedName("it's a\\b ✓"), "it's a\\\\b ✓");
}

// A command is made whole or not at all: each hole a word of its name, a
// name no paste carries intact, or a count of names that does not fill the
// holes, leaves no command for the message to print.
TEST(ShellWord, ACommandFillsEachHoleWithOneWordOrIsNotMade) {
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"rm -r -- {}", {"/d/x'$(id)'"}, "rm -r -- '/d/x'\\''$(id)'\\'''"},
      {"cp -- {} {}", {"a b", "~"}, "cp -- 'a b' '~'"},
      {"rm -- {} {}", {"ok", "line\nfeed"}, std::nullopt},
      {"rm -- {} {}", {"one"}, std::nullopt},
      {"rm -- {}", {"one", "two"}, std::nullopt},
      {"true", {}, "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellCommand(c.pattern, c.names), c.command) << c.pattern;
  }
  EXPECT_EQ(ShellCommand("mv -- {} {}", {"a", "b"}), "mv -- 'a' 'b'");
  EXPECT_EQ(CommandInMessage(ShellCommand("rm -- {}", {"a"})), "(rm -- 'a')");
  const std::string none = CommandInMessage(ShellCommand("rm -- {}", {"a\tb"}));
  EXPECT_TRUE(none.starts_with("(no command is given")) << none;
}

}  // namespace
}  // namespace qb::strings
