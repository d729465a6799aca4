/*
 * Drives Console mostly on one thread: the send function passed to Query plays the server by
 * calling Write before it returns, so the answer is already waiting when Query starts to listen.
 * The cases cover which lines count as an answer, when a query is refused, and what state a query
 * leaves behind for the next one. Only the Close test needs a second thread, since there the query
 * must really block.
 */
#include "gamehost/running/playercount/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace qb::gamehost::playercount {
namespace {

using namespace std::chrono_literals;

// The dedicated Terraria server's count, as its row has it: its "playing"
// command and answers.
constexpr ConsoleCount kTerraria = adapter::kTerrariaConsoleCount;

// A send function that plays the server: it answers as soon as the command
// is written, which is the moment the console starts listening.
std::function<Error()> answering(Console& console, std::string output) {
  // Holds the console by reference, so it must outlive the function; the output is the function's
  // own copy.
  return [&console, output = std::move(output)] {
    console.Write(output);
    return Error();
  };
}

TEST(PlayerCountConsole, ReadsTheCountLineThatAnswersTheCommand) {
  struct Case {
    std::string output;
    int want;
  };
  // Lines that are no count, such as the names before "3 players connected.", are skipped. "\r\n"
  // ends a line once, as the empty line after "\r" is ignored.
  const std::vector<Case> cases = {
      {"No players connected.\n", 0},
      {"> alice\r\nbob\r\n: carol\r\n> 3 players connected.\r\n", 3},
      {": 1 player connected.\n", 1},
      {"5000 players connected.\n2 players connected.\n", 2},  // 5000 is no count
      {"Server started\n4096 players connected.\n", 4096},
  };
  for (const Case& c : cases) {
    Console console;
    auto count = console.Query(Background(), kTerraria, answering(console, c.output));
    ASSERT_TRUE(count) << c.output << count.error().Message();
    EXPECT_EQ(*count, c.want) << c.output;
  }
}

TEST(PlayerCountConsole, ReadsTheAnswerOfTheGameItIsGiven) {
  const ConsoleCount other{.Command = "list", .EmptyReply = "Nobody here", .TotalPattern = R"(^Online: ([0-9]+)$)"};
  Console console;
  // The first line matches only the other game's pattern and is passed over, so the count comes
  // from "Online: 5".
  EXPECT_EQ(console.Query(Background(), other, answering(console, "3 players connected.\nOnline: 5\n")).value_or(-1), 5);
  EXPECT_EQ(console.Query(Background(), other, answering(console, "No players connected.\nNobody here\n")).value_or(-1), 0);
  // Another game's answer is no answer: the query waits on.
  auto [ctx, cancel] = WithCancel(Background());
  // The line leaves the channel empty, so the cancelled context is the only thing the wait can end
  // on.
  auto unanswered = console.Query(ctx, kTerraria, [&] {
    console.Write("Online: 5\n");
    cancel();
    return Error();
  });
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(Is(unanswered.error(), ErrCanceled));

  // A pattern that cannot say a number sends nothing.
  for (std::string_view pattern : {"(", "^Online$", "^(a)(b)$"}) {
    // In turn: a pattern that does not compile, one with no capturing group, and one with two
    // where exactly one is required.
    Console fresh;
    bool sent = false;
    auto refused = fresh.Query(Background(), {.Command = "list", .EmptyReply = "x", .TotalPattern = pattern}, [&] {
      sent = true;
      return Error();
    });
    ASSERT_FALSE(refused) << pattern;
    EXPECT_TRUE(Is(refused.error(), ErrUnavailable)) << pattern;
    EXPECT_FALSE(sent) << pattern;
  }
}

TEST(PlayerCountConsole, RefusesWhileTheServerIsInTheMiddleOfALine) {
  Console console;
  console.Write("> ");  // a prompt does not count as output in progress
  // The "> " still held in line_ is cleared when the query starts; without that the query would be
  // refused.
  EXPECT_EQ(console.Query(Background(), kTerraria, answering(console, "\n7 players connected.\n")).value_or(-1), 7);

  console.Write("Saving world");
  // Refused before anything is marked pending, so finishing the line below is enough to let the
  // next query through.
  auto busy = console.Query(Background(), kTerraria, [] { return Error(); });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrUnavailable));
  console.Write("... done\n");
  EXPECT_EQ(console.Query(Background(), kTerraria, answering(console, "No players connected.\n")).value_or(-1), 0);
}

TEST(PlayerCountConsole, TooMuchOutputSpoilsTheAnswer) {
  Console console;
  std::string flood;
  // 3000 lines of 100 bytes are 300000, above the 262144 allowed after a command; the count line
  // that follows still ends the query, but as unavailable.
  for (int i = 0; i < 3000; ++i) flood += std::string(99, 'x') + "\n";
  auto spoiled = console.Query(Background(), kTerraria, answering(console, flood + "2 players connected.\n"));
  ASSERT_FALSE(spoiled);
  EXPECT_TRUE(Is(spoiled.error(), ErrUnavailable));

  // Here the total is small, but one line of 5000 bytes exceeds the 4096 kept, which spoils the
  // answer just the same.
  auto cut = console.Query(Background(), kTerraria, answering(console, std::string(5000, 'y') + "\n1 player connected.\n"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrUnavailable));

  // The next query is judged on its own output.
  EXPECT_EQ(console.Query(Background(), kTerraria, answering(console, "4 players connected.\n")).value_or(-1), 4);
}

TEST(PlayerCountConsole, OneQueryAtATimeAndALateAnswerFreesTheConsole) {
  Console console;
  Result<int> second = 0;
  // The inner query runs while the outer one is pending and is refused at once. It must not
  // disturb the outer one, which still gets its 6.
  auto first = console.Query(Background(), kTerraria, [&] {
    second = console.Query(Background(), kTerraria, [] { return Error(); });
    console.Write("6 players connected.\n");
    return Error();
  });
  EXPECT_EQ(first.value_or(-1), 6);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrUnavailable));

  // A query whose context ended keeps the console pending until its answer.
  auto [ctx, cancel] = WithCancel(Background());
  auto gone = console.Query(ctx, kTerraria, [&] {
    cancel();
    return Error();
  });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrCanceled));
  EXPECT_TRUE(Is(console.Query(Background(), kTerraria, [] { return Error(); }).error(), ErrUnavailable));
  // Nobody receives this count; it only clears the pending state, so the 2 below is not mistaken
  // for the answer to the abandoned query.
  console.Write("1 player connected.\n");
  EXPECT_EQ(console.Query(Background(), kTerraria, answering(console, "2 players connected.\n")).value_or(-1), 2);
}

TEST(PlayerCountConsole, CloseReleasesAWaitingQueryAndASendFailureCloses) {
  Console console;
  std::promise<void> sent;
  auto [ctx, cancel] = WithTimeout(Background(), 30s);  // a safety net only
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return console.Query(ctx, kTerraria, [&] {
      sent.set_value();
      return Error();
    });
  });
  // The promise is set from inside send, when the query is already registered, so Close finds it
  // whether or not it has begun to wait.
  ASSERT_EQ(sent.get_future().wait_for(30s), std::future_status::ready);
  console.Close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto released = waiting.get();
  ASSERT_FALSE(released);
  EXPECT_TRUE(Is(released.error(), ErrUnavailable));
  // Closing is permanent: a later query is refused without calling send.
  EXPECT_TRUE(Is(console.Query(Background(), kTerraria, [] { return Error(); }).error(), ErrUnavailable));
  cancel();

  Console broken;
  const Error pipe = Error::New("broken pipe");
  // The caller gets the send error itself, not ErrUnavailable, while the console is closed behind
  // it.
  auto failed = broken.Query(Background(), kTerraria, [&] { return pipe; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), pipe);
  EXPECT_TRUE(Is(broken.Query(Background(), kTerraria, answering(broken, "1 player connected.\n")).error(), ErrUnavailable));
}

TEST(PlayerCountConsole, PromptsAreRecognised) {
  // The whole trimmed line must be the prompt, so "> x" counts as output.
  for (std::string_view p : {"", "  ", ">", " > ", ":"}) EXPECT_TRUE(isPrompt(p)) << p;
  for (std::string_view p : {">>", "a", "> x"}) EXPECT_FALSE(isPrompt(p)) << p;
}

}  // namespace
}  // namespace qb::gamehost::playercount
