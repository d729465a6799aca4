/*
 * Checks the player action helpers, first the pure ones on plain values, then the RCON exchanges
 * against a fake server on a real socket. Each server runs a scripted handler that reads the
 * client's packets and sends chosen replies. Tests that record what the handler saw stop the
 * server before looking at it. Every exchange wipes its password buffer, so each call gets a new
 * secret.
 */
#include "base/sync/mutex.h"
#include "gamehost/observe/population/player_action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/crypto/secret.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/gamequery/gamequery_test_servers.h"

namespace qb::gamehost::population {
namespace {

using gamequerytest::FakeRCONServer;
using gamequerytest::ServerConn;

TEST(PlayerAction, PlayerIDsAreOneToThirtyTwoDigits) {
  EXPECT_TRUE(validPlayerID("7"));
  EXPECT_TRUE(validPlayerID(std::string(32, '9')));
  EXPECT_TRUE(validPlayerID("76561198000000001"));
  // The refused IDs are empty, one digit too long, or hold a letter, a space, a line break or a
  // sign. The trailing line break matters because some regex engines let `$` match before it; RE2
  // does not here.
  for (std::string bad : {std::string(), std::string(33, '1'), std::string("7656119800000000a"),
                          std::string("12 34"), std::string("123\n"), std::string("-1")}) {
    EXPECT_FALSE(validPlayerID(bad)) << bad;
  }
}

TEST(PlayerAction, TheTemplateChangesOnlyAtItsPlaceholder) {
  EXPECT_EQ(playerActionCommandText("KickPlayer {player_id}", "76561198000000001"),
            "KickPlayer 76561198000000001");
  // The second brace opens like the placeholder but is not the exact text, so it stays as it is.
  EXPECT_EQ(playerActionCommandText("ban {player_id} \"{player\"", "42"), "ban 42 \"{player\"");
}

TEST(PlayerAction, TheAdminPortIsTheFirstTCPLeaseOfThePurpose) {
  DesiredInstance instance;
  // The first lease has the purpose but the wrong protocol, the second the reverse. Of the two
  // that fit, 27020 comes first and wins over 27021.
  instance.PortLeases = {{"RCON", "UDP", 27015, 0}, {"GAME", "TCP", 7777, 7777},
                         {"RCON", "TCP", 27020, 0}, {"RCON", "TCP", 27021, 0}};
  EXPECT_EQ(playerAdminPort(instance, "RCON"), 27020);
  EXPECT_EQ(playerAdminPort(instance, "QUERY"), 0);
  // A matching lease with port 0 looks the same to the caller as no lease.
  instance.PortLeases = {{"RCON", "TCP", 0, 0}};
  EXPECT_EQ(playerAdminPort(instance, "RCON"), 0);
}

TEST(PlayerAction, OnlyARunningInstanceTakesActions) {
  ActualSnapshot actual;
  actual.Instances = {{"a", 1, ActualRunning, ""}, {"b", 1, ActualStopped, ""}};
  EXPECT_FALSE(requirePlayerActionRunning(actual, "a"));
  EXPECT_TRUE(Is(requirePlayerActionRunning(actual, "b"), ErrPlayerActionNotRunning));
  // Instance c is not in the snapshot at all.
  EXPECT_TRUE(Is(requirePlayerActionRunning(actual, "c"), ErrPlayerActionNotRunning));
}

TEST(PlayerAction, EveryRefusalHasItsStableFailure) {
  struct Case {
    Error cause;
    std::string code;
    ErrorCategory category;
    bool retryable;
  };
  // Categories are written as numbers because the control server shares them; using the constants
  // would hide a changed value. The wrapped first cause shows that matching looks through the
  // error chain. The AUTHENTICATE row carries both a stage error and the authentication error, and
  // must come out as final, not retryable; the CONNECT row has only the stage error and is
  // retryable.
  const Case cases[] = {
      {Wrap(ErrPlayerActionUnavailable, "load: %w"), "PLAYER_ACTION_UNAVAILABLE", 5, false},
      {ErrPlayerActionNotRunning, "INSTANCE_NOT_RUNNING", 3, false},
      {ErrRCONPortUnavailable, "RCON_PORT_UNAVAILABLE", 5, false},
      {ErrRCONCredentialMissing, "RCON_CREDENTIAL_UNAVAILABLE", 5, false},
      {ErrPlayerIDInvalid, "PLAYER_ID_INVALID", 1, false},
      {Error::Typed("game host rcon AUTHENTICATE failed", RCONStageError{"AUTHENTICATE"}, ErrRCONAuthentication),
       "RCON_AUTHENTICATION_FAILED", 1, false},
      {ErrRCONProtocol, "RCON_COMMAND_FAILED", 1, true},
      {ErrDeadlineExceeded, "RCON_COMMAND_FAILED", 1, true},
      {Error::Typed("game host rcon CONNECT failed", RCONStageError{"CONNECT"}, Error::New("connection refused")),
       "RCON_COMMAND_FAILED", 1, true},
      {Error::New("secret could not be opened"), "PLAYER_ACTION_FAILED", 1, false},
  };
  for (const Case& tc : cases) {
    Failure f = playerActionFailure(tc.cause);
    EXPECT_EQ(f.Code, tc.code) << tc.cause.Message();
    EXPECT_EQ(f.Category, tc.category) << tc.code;
    EXPECT_EQ(f.Retryable, tc.retryable) << tc.code;
    // Validate returns an error, so false means that the failure is well formed.
    EXPECT_FALSE(f.Validate()) << tc.code;
  }
}

crypto::SecretBytes secret(std::string_view text) { return crypto::SecretBytes(encoding::AsBytes(text)); }

// Takes the digits after the last colon: "host:27020" gives 27020.
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

TEST(PlayerAction, SendsTheFilledTemplateOverRCON) {
  // The handler writes these under the mutex. They are declared before the server, so they outlive
  // it.
  sync::Mutex mu;
  std::optional<std::string> seen_password, seen_command;
  FakeRCONServer server([&](ServerConn& conn) {
    auto auth = conn.AcceptAuth();
    auto command = conn.Read();
    {
      sync::MutexLock lock(mu);
      if (auth) seen_password = auth->body;
      if (command) seen_command = command->body;
    }
    if (command) conn.Send(command->id, rconServerdataResponseValue, "Kicked");
  });
  auto password = secret("hunter2");
  Error err = sendPlayerAction(Background(), DialTCP, portOf(server.Address()), password.span(),
                               "KickPlayer {player_id}", "76561198000000001", SystemClockInstance());
  // The values are read below without the lock, so the handler must have finished by then.
  server.Stop();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen_password, "hunter2");
  EXPECT_EQ(seen_command, "KickPlayer 76561198000000001");
  // The buffer keeps its size but every byte is zero, so the wipe reached the caller's own memory.
  for (std::size_t i = 0; i < password.size(); ++i) EXPECT_EQ(password.data()[i], 0);
}

TEST(PlayerAction, AWrongPasswordIsFinalAndARefusedConnectionRetryable) {
  FakeRCONServer server([](ServerConn& conn) {
    // In the RCON protocol an authentication response with ID -1 means that the password was
    // refused.
    if (conn.Read()) conn.Send(-1, rconServerdataAuthResponse, "");
  });
  auto password = secret("wrong");
  Error err = sendPlayerAction(Background(), DialTCP, portOf(server.Address()), password.span(),
                               "KickPlayer {player_id}", "1", SystemClockInstance());
  // Read while the server still runs; the port is used again once it is closed.
  int closed_port = portOf(server.Address());
  server.Stop();
  Failure f = playerActionFailure(err);
  EXPECT_EQ(f.Code, "RCON_AUTHENTICATION_FAILED") << err.Message();
  EXPECT_FALSE(f.Retryable);

  // The server is gone: nothing listens on its port any more.
  auto again = secret("hunter2");
  // The first call wiped its buffer, hence the new secret. The refused connection reaches the
  // failure table as a network error, so it may be tried again.
  err = sendPlayerAction(Background(), DialTCP, closed_port, again.span(), "KickPlayer {player_id}", "1", SystemClockInstance());
  f = playerActionFailure(err);
  EXPECT_EQ(f.Code, "RCON_COMMAND_FAILED") << err.Message();
  EXPECT_TRUE(f.Retryable);
}

TEST(PlayerList, ListsThePlayersOrNoneForTheEmptyResponse) {
  const adapter::PlayerListQuery query{"ListPlayers", "ORDINAL_NAME_ID_LINES_V1", "DECIMAL_1_32",
                                       "No Players Connected"};
  // The length is given because the text starts with a NUL byte; without it the string would end
  // up empty.
  const std::string close("\x00\x01\x00\x00", 4);
  struct Case {
    std::string reply;
    std::size_t players;
  };
  // The second case shows that the query's empty-list text counts as a successful answer with no
  // players, not as a row that fails to parse.
  for (const Case& tc : {Case{"0. Alice, 76561198000000001\n1. Bob, 76561198000000002\n", 2},
                         Case{"No Players Connected", 0}}) {
    std::optional<std::string> command;
    FakeRCONServer server([&](ServerConn& conn) {
      if (!conn.AcceptAuth()) return;
      auto list = conn.Read();
      // Takes the client's second packet before any reply goes out.
      if (!list || !conn.Read()) return;
      command = list->body;
      conn.Send(0, rconServerdataResponseValue, tc.reply);
      // The list went out under ID 0; the two closing packets carry the barrier's ID, which marks
      // the end of the list for the reader.
      conn.Send(rconRequestIDListBarrier, rconServerdataResponseValue, "");
      conn.Send(rconRequestIDListBarrier, rconServerdataResponseValue, close);
    });
    auto password = secret("hunter2");
    auto players = queryPlayerList(Background(), DialTCP, portOf(server.Address()), password.span(), query, SystemClockInstance());
    server.Stop();
    ASSERT_TRUE(players) << players.error().Message();
    EXPECT_EQ(players->size(), tc.players);
    EXPECT_EQ(command, "ListPlayers");
  }
}

TEST(PlayerList, ARKCountsTheRowsOfItsList) {
  FakeRCONServer server([](ServerConn& conn) {
    if (!conn.AcceptAuth() || !conn.Read()) return;
    conn.Send(0, 0, "0. alice, 1\n");
    if (!conn.Read()) return;
    conn.Send(0, 0, "1. bob, 2\n");
    // Both rows were already sent one by one and come again here under the barrier's ID. The
    // expected count is 2, so repeated rows must not add up to 4.
    conn.Send(rconRequestIDListBarrier, 0, "0. alice, 1\n1. bob, 2\n");
    // Keeps reading until the client is done, so the server does not drop the connection early.
    while (conn.Read()) {
    }
  });
  auto password = secret("hunter2");
  auto count = queryARKPopulation(Background(), DialTCP, portOf(server.Address()), password.span(), SystemClockInstance());
  server.Stop();
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);
}

}  // namespace
}  // namespace qb::gamehost::population
