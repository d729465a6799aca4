/*
 * Checks the four query kinds from request frame to answer frame, with providers written as
 * lambdas that run on the session's worker threads. Requests are encoded by hand and answers read
 * by field number, so the checks rest on the wire format and not on the session's own codec. A
 * test sets its provider in config_, connects with the capabilities it needs, and then asks.
 * Console, player list and storage root queries are answered even when refused, environment
 * queries are dropped, and a malformed request or an answer for another request ends the session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/sync/mutex.h"
#include "base/wire/fields.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_queries.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/control_session_test_util.h"
#include "support/control/control_server.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace sessiontest;

// The identifiers differ only in their last character, so a mix-up shows in a comparison but not
// in the format.
const std::string kRequestA = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kRequestB = "01890a5d-ac96-774b-bcce-b302099a8059";
const std::string kInstance = "01890a5d-ac96-774b-bcce-b302099a8058";
const std::string kRelease = "01890a5d-ac96-774b-bcce-b302099a805a";

// Returns no frames of its own, so a query answer that the server reads can only have come from
// the query code.
class QueryProcessor final : public ControlFrameProcessor {
 public:
  Result<OutboundControlFrames> Handle(const Context&, const ControlEnvelope&) override {
    return OutboundControlFrames{};
  }
  Result<ControlBytes> Heartbeat(const Context&) override { return ControlBytes{0x08, 0x01}; }
};

// Leaves out field 3, the cursor, which tests append afterwards; the decoder accepts it after
// field 4. Deadlines travel in whole milliseconds, so the smallest step past a limit that a test
// can send is 1 ms.
ControlBytes consoleRequest(const std::string& id, Time deadline) {
  ControlBytes out;
  wire::AppendStringField(out, 1, id);
  wire::AppendStringField(out, 2, kInstance);
  wire::AppendVarintField(out, 4, static_cast<std::uint64_t>(UnixMilli(deadline)));
  return out;
}

// An empty cursor is left out entirely, which asks for the first page. The deadline is field 5
// here, not 4 as in a console request.
ControlBytes playerRequest(const std::string& id, const std::string& cursor, Time deadline) {
  ControlBytes out;
  wire::AppendStringField(out, 1, id);
  wire::AppendStringField(out, 2, kInstance);
  if (!cursor.empty()) wire::AppendStringField(out, 3, cursor);
  wire::AppendBytesField(out, 4, ControlBytes(32, 9));
  wire::AppendVarintField(out, 5, static_cast<std::uint64_t>(UnixMilli(deadline)));
  return out;
}

ControlBytes candidateRequest(const std::string& id, Time deadline) {
  ControlBytes out;
  wire::AppendStringField(out, 1, id);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(deadline)));
  return out;
}

// Fields 3 and 4 are fixed, as no test varies them; the deadline is the only part that decides
// admission.
ControlBytes environmentRequest(const std::string& id, Time deadline) {
  ControlBytes out;
  wire::AppendStringField(out, 1, id);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(deadline)));
  wire::AppendVarintField(out, 3, 1);
  wire::AppendStringField(out, 4, kRelease);
  return out;
}

// Echoes both identifiers, which settle compares with the request. Tests that need a bad answer
// edit a copy of this one, so each has a single thing wrong.
consolequery::Response consoleOK(const consolequery::Request& r) {
  return {r.RequestID, r.InstanceID, "OK",
          {.Lines = {{.ObservedAtUnixMS = UnixMilli(kT0), .Source = "STDOUT", .Text = "hello"}},
           .ObservedAtUnixMS = UnixMilli(kT0),
           .ProcessState = "RUNNING"}};
}

// Always carries the display path, so whether the path reaches the server depends on the storage
// capability alone.
environmentquery::Response environmentReady(const environmentquery::Request& r) {
  environmentquery::Response a;
  a.RequestID = r.RequestID;
  a.Status = "READY";
  a.ObservedAt = kT0;
  a.FactsSHA256.fill(0x61);
  a.Platform = {"WINDOWS", "10", "amd64"};
  a.ManagedRootDisplayPath = "D:\\Root";
  return a;
}

// Returns the text from the first match to the end of its line, or an empty string if there is
// none. The search also looks inside nested messages: for a console answer "3:" gives the status
// only because it is printed before the page, whose lines have a field 3 as well.
std::string field(const std::string& decoded, const std::string& prefix) {
  const auto at = decoded.find(prefix);
  if (at == std::string::npos) return {};
  return decoded.substr(at, decoded.find('\n', at) - at);
}

class QuerySessionTest : public sessiontest::SessionFixture {
 protected:
  // Run has to be joined here and not in the base class, because processor_ belongs to this class
  // and is destroyed before the base destructor runs.
  ~QuerySessionTest() override {
    (void)node_socket_->Close();
    (void)finish();
  }

  // The providers must be in config_ by now: startQueryWorkers looks for them when the welcome
  // arrives and ends the session if a granted one is missing.
  void connect(std::vector<std::string> capabilities) {
    start(&processor_);
    ASSERT_TRUE(server_->Expect(ControlFrameNodeHello));
    WelcomeOptions welcome;
    welcome.EnabledCapabilities = std::move(capabilities);
    ASSERT_FALSE(server_->Welcome(welcome));
  }

  // The server sends a request and reads the node's answer, which must be
  // of the kind; returns its payload as protoc prints it.
  std::string ask(ControlFrameKind request, ControlBytes payload, ControlFrameKind response) {
    EXPECT_FALSE(server_->Send(request, std::move(payload)));
    auto answer = server_->Expect(response);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? test::ProtocDecodeRaw(answer->Payload) : std::string();
  }

  // The session is still running: an acknowledgement-only frame from the
  // server is answered with one; nothing else was sent in between.
  void expectRunning() {
    ASSERT_FALSE(server_->Acknowledge());
    auto ack = server_->Next();
    ASSERT_TRUE(ack) << ack.error().Message() << " / " << ended_.Message();
    EXPECT_EQ(ack->Kind, ControlFrameCumulativeAcknowledgement) << ControlFrameKindName(ack->Kind);
  }

  QueryProcessor processor_;
};

TEST_F(QuerySessionTest, CapabilityWithoutItsProviderFences) {
  for (const char* capability : {"GAME_ENVIRONMENT_QUERY_V1", "INSTANCE_CONSOLE_QUERY_V1", "PLAYER_LIST_QUERY_V1",
                                 "STORAGE_ROOT_QUERY_V1"}) {
    // A session of its own for each capability, since every one of them ends at the welcome.
    sessiontest::CaseSession one(&processor_, config_);
    ASSERT_TRUE(one.started());
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(server.Expect(ControlFrameNodeHello));
    ASSERT_FALSE(server.Welcome({.EnabledCapabilities = {capability}}));
    // No request was sent: the welcome alone ends the session, as the server would otherwise wait
    // for answers that never come.
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrControlFenced)) << capability << ": " << ended.Message();
  }
}

TEST_F(QuerySessionTest, ConsoleAnswersAndRefusesByDeadlineAndBusy) {
  // Holds the provider inside a call for as long as the test needs. The future is shared, so once
  // released it stays ready for later calls.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  config_.ConsoleQuery = [&](const Context& ctx, const consolequery::Request& r) -> Result<consolequery::Response> {
    // A console deadline is passed on as sent; only environment requests are moved to the node's
    // clock.
    EXPECT_EQ(ctx.Deadline(), r.Deadline);
    // The wait is bounded, so a test that fails before releasing it does not hang when the session
    // is joined.
    if (r.Cursor == "hold") (void)released.wait_for(20s);
    if (r.Cursor == "fail") return Fail(Error::New("console capture is gone"));
    ++calls;
    return consoleOK(r);
  };
  connect({"INSTANCE_CONSOLE_QUERY_V1"});

  // Exactly 10 s ahead is served.
  std::string answer = ask(ControlFrameInstanceConsoleRequest, consoleRequest(kRequestA, kT0 + 10s),
                           ControlFrameInstanceConsoleResponse);
  EXPECT_EQ(field(answer, "3:"), "3: \"OK\"");
  EXPECT_NE(answer.find("3: \"hello\""), std::string::npos) << answer;
  // Deadline equal to now, or 10 s and 1 ms ahead: "UNAVAILABLE" at once.
  for (Time deadline : {kT0, kT0 + 10s + 1ms}) {
    answer = ask(ControlFrameInstanceConsoleRequest, consoleRequest(kRequestB, deadline),
                 ControlFrameInstanceConsoleResponse);
    // Comparing the whole text also shows that a refusal carries both identifiers and no page.
    EXPECT_EQ(answer, "1: \"" + kRequestB + "\"\n2: \"" + kInstance + "\"\n3: \"UNAVAILABLE\"\n");
  }
  // Still 1, from the request that was served: the two refusals were answered by the loop without
  // calling the provider.
  EXPECT_EQ(calls.load(), 1);

  // A provider error becomes "UNAVAILABLE" with an empty page.
  ControlBytes failing = consoleRequest(kRequestA, kT0 + 5s);
  wire::AppendStringField(failing, 3, "fail");
  answer = ask(ControlFrameInstanceConsoleRequest, failing, ControlFrameInstanceConsoleResponse);
  EXPECT_EQ(answer, "1: \"" + kRequestA + "\"\n2: \"" + kInstance + "\"\n3: \"UNAVAILABLE\"\n");

  // While one request is with the worker, the next is answered "BUSY" with
  // its own identifiers; after the first answer the next one is served.
  ControlBytes held = consoleRequest(kRequestA, kT0 + 5s);
  wire::AppendStringField(held, 3, "hold");
  // Sent without reading an answer, as none comes until the release. No wait for the provider is
  // needed either: handOver marks the kind busy before the loop reads its next frame, so the
  // request that follows is sure to find it busy.
  ASSERT_FALSE(server_->Send(ControlFrameInstanceConsoleRequest, held));
  answer = ask(ControlFrameInstanceConsoleRequest, consoleRequest(kRequestB, kT0 + 5s),
               ControlFrameInstanceConsoleResponse);
  EXPECT_EQ(answer, "1: \"" + kRequestB + "\"\n2: \"" + kInstance + "\"\n3: \"BUSY\"\n");
  release.set_value();
  auto first = server_->Expect(ControlFrameInstanceConsoleResponse);
  ASSERT_TRUE(first);
  EXPECT_EQ(field(test::ProtocDecodeRaw(first->Payload), "1:"), "1: \"" + kRequestA + "\"");
  // Cannot meet a stale busy flag: the loop clears it right after sending the first answer, before
  // it reads another frame.
  answer = ask(ControlFrameInstanceConsoleRequest, consoleRequest(kRequestB, kT0 + 5s),
               ControlFrameInstanceConsoleResponse);
  EXPECT_EQ(field(answer, "3:"), "3: \"OK\"");
  expectRunning();
}

TEST_F(QuerySessionTest, ConsoleLateAnswerIsUnavailable) {
  config_.ConsoleQuery = [&](const Context& ctx, const consolequery::Request& r) -> Result<consolequery::Response> {
    // Moves the clock to exactly kT0 + 2 s, the deadline itself. That already counts as late, so
    // settle replaces the good answer with a refusal.
    clock_.Advance(2s);  // the deadline passes while the provider works
    EXPECT_TRUE(ctx.Err());
    return consoleOK(r);
  };
  connect({"INSTANCE_CONSOLE_QUERY_V1"});
  std::string answer = ask(ControlFrameInstanceConsoleRequest, consoleRequest(kRequestA, kT0 + 2s),
                           ControlFrameInstanceConsoleResponse);
  EXPECT_EQ(answer, "1: \"" + kRequestA + "\"\n2: \"" + kInstance + "\"\n3: \"UNAVAILABLE\"\n");
  expectRunning();
}

// The first two cases fail the comparison of identifiers in settle, the last two fail to encode.
// Both end the session with the same error, unlike a provider error, which is answered
// "UNAVAILABLE".
TEST_F(QuerySessionTest, ConsoleWorkerErrorsEndTheSession) {
  struct Case {
    const char* name;
    // A plain function pointer: the generic lambdas below capture nothing, so they convert to it.
    void (*edit)(consolequery::Response&) = nullptr;
  };
  const Case cases[] = {
      {"other request ID", [](auto& a) { a.RequestID = kRequestB; }},
      {"other instance ID", [](auto& a) { a.InstanceID = kRequestB; }},
      {"201 lines", [](auto& a) { a.Page.Lines.resize(201, a.Page.Lines[0]); }},
      {"unknown process state", [](auto& a) { a.Page.ProcessState = "SLEEPING"; }},
  };
  for (const auto& tc : cases) {
    // Works on a copy, so the fixture's own config stays without a provider. The lambda refers to
    // tc, which lives until the session is joined at the end of the pass.
    ControlSessionConfig config = config_;
    config.ConsoleQuery = [&](const Context&, const consolequery::Request& r) -> Result<consolequery::Response> {
      auto answer = consoleOK(r);
      tc.edit(answer);
      return answer;
    };
    sessiontest::CaseSession one(&processor_, config);
    ASSERT_TRUE(one.started());
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(server.Expect(ControlFrameNodeHello));
    ASSERT_FALSE(server.Welcome({.EnabledCapabilities = {"INSTANCE_CONSOLE_QUERY_V1"}}));
    ASSERT_FALSE(server.Send(ControlFrameInstanceConsoleRequest, consoleRequest(kRequestA, kT0 + 5s)));
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrInvalidControlFrame)) << tc.name << ": " << ended.Message();
  }
}

TEST_F(QuerySessionTest, MalformedQueryRequestEndsTheSession) {
  config_.ConsoleQuery = [](const Context&, const consolequery::Request& r) {
    return Result<consolequery::Response>(consoleOK(r));
  };
  connect({"INSTANCE_CONSOLE_QUERY_V1"});
  // A valid request whose deadline is then added a second time with the same value. The repetition
  // alone makes the decoding fail, and the provider would have answered "OK".
  ControlBytes twice = consoleRequest(kRequestA, kT0 + 5s);
  wire::AppendVarintField(twice, 4, static_cast<std::uint64_t>(UnixMilli(kT0 + 5s)));
  ASSERT_FALSE(server_->Send(ControlFrameInstanceConsoleRequest, twice));
  EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame));
}

TEST_F(QuerySessionTest, PlayerListPagesThroughCursors) {
  auto pages = playerquery::NewPages(clock_);
  ASSERT_TRUE(pages);
  std::vector<playerquery::Player> players;
  // The IDs run from "100" to "200". With 100 players to a page, the 101st is left alone on the
  // second one.
  for (int i = 0; i < 101; ++i) players.push_back({std::to_string(100 + i), "player" + std::to_string(i)});
  config_.PlayerQuery = [&](const Context&, const playerquery::Request& r) -> Result<playerquery::Response> {
    // First and Next must be given the same binding, or a cursor would not be found again.
    const std::string binding = "host-a/" + r.InstanceID;
    auto page = r.Cursor.empty() ? (*pages)->First(binding, players, clock_.Now())
                                 : (*pages)->Next(binding, r.Cursor, clock_.Now());
    // Answers with a status of its own. Returning the error instead would make settle send
    // "UNAVAILABLE", and the server could not tell an old cursor from a failure.
    if (!page) return playerquery::Response{r.RequestID, r.InstanceID, "CURSOR_EXPIRED", {}};
    return playerquery::Response{r.RequestID, r.InstanceID, "OK", *page};
  };
  connect({"PLAYER_LIST_QUERY_V1"});

  // The top-level fields of a player list answer: its status, entry count
  // and cursor.
  struct Answer {
    std::string status;
    std::vector<std::string> platform_ids;
    std::string cursor;
  };
  // Reads the fields directly, as counting a hundred entries in printed text would be awkward.
  // Field 4 repeats once for each player, and field 2 inside it is the player's ID.
  const auto request = [&](const std::string& id, const std::string& cursor) {
    Answer a;
    EXPECT_FALSE(server_->Send(ControlFramePlayerListRequest, playerRequest(id, cursor, kT0 + 5s)));
    auto frame = server_->Expect(ControlFramePlayerListResponse);
    EXPECT_TRUE(frame);
    if (!frame) return a;
    wire::FieldIterator it(frame->Payload);
    // Next gives nothing at the end of the payload and an error on malformed bytes; both stop the
    // loop.
    while (auto f = it.Next()) {
      if (!*f) break;
      if ((*f)->number == 3) a.status = std::string(*(*f)->Text());
      if ((*f)->number == 5) a.cursor = std::string(*(*f)->Text());
      if ((*f)->number == 4) {
        wire::FieldIterator entry((*f)->bytes);
        while (auto e = entry.Next()) {
          if (!*e) break;
          if ((*e)->number == 2) a.platform_ids.emplace_back(*(*e)->Text());
        }
      }
    }
    return a;
  };
  Answer first = request(kRequestA, "");
  EXPECT_EQ(first.status, "OK");
  EXPECT_EQ(first.platform_ids.size(), 100u);
  ASSERT_EQ(first.cursor.size(), 67u);
  const std::string cursor = first.cursor;

  Answer second = request(kRequestB, cursor);
  EXPECT_EQ(second.status, "OK");
  EXPECT_EQ(second.platform_ids, std::vector<std::string>{"200"});
  EXPECT_EQ(second.cursor, "");
  // Changes the first character to one it surely is not, "y" if it was "x" and "x" otherwise, so
  // the cursor keeps its length but matches no page.
  std::string expired = ask(ControlFramePlayerListRequest, playerRequest(kRequestB, (cursor[0] == 'x' ? "y" : "x") + cursor.substr(1), kT0 + 5s),
                            ControlFramePlayerListResponse);
  EXPECT_EQ(expired, "1: \"" + kRequestB + "\"\n2: \"" + kInstance + "\"\n3: \"CURSOR_EXPIRED\"\n");
  expectRunning();
}

TEST_F(QuerySessionTest, StorageRootCandidatesAnswerAndAnotherIdentifierEnds) {
  config_.StorageRootCandidates = [](const Context&,
                                     const storagerootquery::Request& r) -> Result<storagerootquery::Response> {
    storagerootquery::Candidate c{.CandidateID = "cand-1", .CandidateRevision = 1, .DisplayPathSummary = "E:",
                                  .Filesystem = "NTFS", .Safe = true};
    c.VolumeIdentityDigest.fill(0x61);
    // Answers request B under the identifier of request A, which Echoes rejects.
    if (r.RequestID == kRequestB) return storagerootquery::Response{kRequestA, "OK", {c}, kT0};
    return storagerootquery::Response{r.RequestID, "OK", {c}, kT0};
  };
  connect({"STORAGE_ROOT_QUERY_V1"});
  std::string answer = ask(ControlFrameStorageRootCandidatesRequest, candidateRequest(kRequestA, kT0 + 5s),
                           ControlFrameStorageRootCandidatesResponse);
  EXPECT_EQ(field(answer, "2:"), "2: \"OK\"");
  EXPECT_NE(answer.find("1: \"cand-1\""), std::string::npos) << answer;
  answer = ask(ControlFrameStorageRootCandidatesRequest, candidateRequest(kRequestA, kT0 + 11s),
               ControlFrameStorageRootCandidatesResponse);
  // This kind has no instance, so the status is field 2 and a refusal consists of two fields.
  EXPECT_EQ(answer, "1: \"" + kRequestA + "\"\n2: \"UNAVAILABLE\"\n");
  expectRunning();

  ASSERT_FALSE(server_->Send(ControlFrameStorageRootCandidatesRequest, candidateRequest(kRequestB, kT0 + 5s)));
  EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame));
}

// The provider records each deadline it is given, which shows both the conversion to the node's
// clock and which requests never reached it.
TEST_F(QuerySessionTest, EnvironmentRebasesTheDeadlineDropsWhatItCannotServeAndKeepsThePathHome) {
  sync::Mutex mu;
  std::vector<Time> deadlines;
  config_.EnvironmentQuery = [&](const Context&,
                                 const environmentquery::Request& r) -> Result<environmentquery::Response> {
    sync::MutexLock lock(mu);
    deadlines.push_back(r.Deadline);
    if (r.RequestID == kRequestB) {
      auto answer = environmentReady(r);
      answer.RequestID = kRequestA;
      return answer;
    }
    return environmentReady(r);
  };
  connect({"GAME_ENVIRONMENT_QUERY_V1"});

  // The server's clock runs 200 s ahead; the node still gets the request's
  // full 5 s.
  ControlEnvelope ahead = server_->Frame(ControlFrameGameEnvironmentRequest,
                                         environmentRequest(kRequestA, kT0 + 205s));
  // Overwrites the stamp, so the frame seems to come from a clock 200 s ahead. The time left is
  // 205 - 200 = 5 s, and admitQuery sets the deadline to kT0 + 5 s, which is checked below.
  ahead.SentAt = kT0 + 200s;
  ASSERT_FALSE(server_->SendEnvelope(ahead));
  auto answer = server_->Expect(ControlFrameGameEnvironmentResponse);
  ASSERT_TRUE(answer);
  const std::string decoded = test::ProtocDecodeRaw(answer->Payload);
  EXPECT_EQ(field(decoded, "2:"), "2: \"READY\"");
  // Without "GAME_ENVIRONMENT_STORAGE_V1" the display path stays on the node.
  EXPECT_EQ(decoded.find("8:"), std::string::npos) << decoded;
  {
    sync::MutexLock lock(mu);
    EXPECT_EQ(deadlines, std::vector<Time>{kT0 + 5s});
  }

  // Dropped without an answer: the deadline at the sending time, 10 s and
  // 1 ms after it, and a sending time 301 s from the node's clock.
  struct Drop {
    Time sent;
    Time deadline;
  };
  // The first two fail on the time left, 0 s and 10.001 s. The last two have a valid 1 s left and
  // fail on a skew of 301 s, ahead and behind.
  for (const Drop& d : {Drop{kT0, kT0}, Drop{kT0, kT0 + 10s + 1ms}, Drop{kT0 + 301s, kT0 + 302s},
                        Drop{kT0 - 301s, kT0 - 300s}}) {
    ControlEnvelope frame = server_->Frame(ControlFrameGameEnvironmentRequest, environmentRequest(kRequestA, d.deadline));
    frame.SentAt = d.sent;
    ASSERT_FALSE(server_->SendEnvelope(frame));
    // Frames are handled in order, so the acknowledgement also proves that the dropped request has
    // been dealt with, and the count below is not read too early.
    expectRunning();
  }
  {
    sync::MutexLock lock(mu);
    EXPECT_EQ(deadlines.size(), 1u);
  }

  // An answer in time for another request ends the session.
  ASSERT_FALSE(server_->Send(ControlFrameGameEnvironmentRequest, environmentRequest(kRequestB, kT0 + 10s)));
  // Only an answer in time is compared with its request; a late one would be dropped and the
  // session would go on.
  EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame));
}

TEST_F(QuerySessionTest, EnvironmentSendsThePathWhenStorageIsEnabled) {
  config_.EnvironmentQuery = [](const Context&, const environmentquery::Request& r) {
    return Result<environmentquery::Response>(environmentReady(r));
  };
  connect({"GAME_ENVIRONMENT_QUERY_V1", "GAME_ENVIRONMENT_STORAGE_V1"});
  std::string answer = ask(ControlFrameGameEnvironmentRequest, environmentRequest(kRequestA, kT0 + 10s),
                           ControlFrameGameEnvironmentResponse);
  // Two layers of escaping: protoc prints a backslash as two, and the C++ literal doubles each
  // again. The path sent has just one.
  EXPECT_EQ(field(answer, "8:"), "8: \"D:\\\\Root\"");
  expectRunning();
}

// Calls the settling function directly. With neither payload nor error, nothing is sent and
// handleQueryResult just clears the busy flag, so the server gets no answer and the session goes
// on.
TEST(EnvironmentSettle, FailedLateOrUnencodableAnswersSendNothing) {
  environmentquery::Request request{.RequestID = kRequestA, .Deadline = kT0 + 5s, .AdapterRevision = 1,
                                    .GameReleaseID = kRelease};
  const auto ready = environmentReady(request);
  auto unavailable = ready;
  unavailable.Status = "UNAVAILABLE";
  auto bidi = ready;
  // Used twice below. With storage on, the path makes the encoding fail; with storage off it is
  // cleared before encoding, so the same answer is sent without it.
  bidi.ManagedRootDisplayPath = "D:\\\xe2\x80\xae";
  auto other = ready;
  other.RequestID = kRequestB;
  auto unsatisfied_with_version = ready;
  // An unsatisfied dependency that still names an observed version contradicts itself, and the
  // answer does not encode.
  unsatisfied_with_version.Dependencies = {
      {.DependencyID = "dx", .Satisfied = false, .ObservedVersion = "9", .ReasonCode = "OLD"}};

  struct Case {
    const char* name;
    Result<environmentquery::Response> answer;
    bool expired;
    bool storage;
    bool payload;
    bool err;
  };
  // The last two cases differ only in being late. In time, the foreign identifier is an error;
  // once expired, the identifiers are no longer compared and the answer is dropped.
  const Case cases[] = {
      {"ready", ready, false, true, true, false},
      {"provider error", Fail(Error::New("no release")), false, true, false, false},
      {"late", ready, true, true, false, false},
      {"status UNAVAILABLE", unavailable, false, true, false, false},
      {"satisfied flag and version disagree", unsatisfied_with_version, false, true, false, false},
      {"bidirectional control in the path", bidi, false, true, false, false},
      {"bidirectional path not sent anyway", bidi, false, false, true, false},
      {"another request", other, false, true, false, true},
      {"another request, late", other, true, true, false, false},
  };
  for (const auto& tc : cases) {
    ControlQueryResult result = settleEnvironmentQuery(request, tc.answer, tc.expired, tc.storage);
    EXPECT_EQ(!result.Payload.empty(), tc.payload) << tc.name;
    EXPECT_EQ(Is(result.Err, ErrInvalidControlFrame), tc.err) << tc.name;
  }
}

}  // namespace
}  // namespace qb::gamehost
