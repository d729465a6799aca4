/*
 * Builds command batches as wire bytes and checks which ones the decoder accepts and what it reads
 * from them. The default command is valid; with() edits its fields, command() writes it out and
 * batchOf() wraps the messages in an envelope for UnmarshalCommandBatch. The tables compare
 * acceptance after small changes to such a message, often in pairs on either side of a minor
 * boundary. Two minors matter throughout: the envelope's, given to batchOf(), and the one a
 * command declares in field 10.
 */
#include "gamehost/protocol/control/command_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_test_wire_message.h"
#include "support/function_ref.h"

namespace qb::gamehost {
namespace {

const std::uint64_t kIssued = 1714557600000;

using fixtures::msg;

// A command message in the server's field order. Safety types (2, 3, 13,
// 14, 15) carry priority 100 and no expiry; the others priority 60 and an
// expiry a minute after issue.
struct commandFields {
  std::uint64_t type = 1;
  std::string id = "cmd-1", target = "inst-1", job;
  // A priority of 0 stands for the type's usual one, so this builder cannot send a literal 0. The
  // declared minor equals batchOf()'s default of 31, the highest that envelope admits.
  std::uint64_t desired = 3, priority = 0, declared = 31;
  bool withIssued = true;
  std::uint64_t issued = kIssued;
  // 0 leaves the payload field out. Any other number writes the field even if the message inside
  // is empty, which is how a start carries its empty lifecycle payload.
  std::uint32_t payloadField = 20;
  msg payload;
  // Runs last, on the finished message, so a case can repeat a field or add an unknown one. As a
  // plain function pointer it takes only lambdas without captures.
  void (*extra)(msg&) = nullptr;
};

msg command(const commandFields& f) {
  bool safety = f.type == 2 || f.type == 3 || f.type == 13 || f.type == 14 || f.type == 15;
  msg m;
  // An explicit priority wins over the one chosen by type: 50 is sent as 50, while 0 becomes 100
  // for a stop and 60 for a start.
  m.s(1, f.id).v(2, f.type).s(3, f.target).v(4, f.desired).v(5, 2).v(6, f.priority ? f.priority : safety ? 100 : 60);
  // Leaving out field 7 does not touch field 8, so the case without an issue time still has its
  // expiry and differs from a valid start in one field.
  if (f.withIssued) m.v(7, f.issued);
  if (!safety) m.v(8, f.issued + 60000);
  m.v(9, 1).v(10, f.declared);
  if (!f.job.empty()) m.s(11, f.job);
  if (f.payloadField) m.m(f.payloadField, f.payload);
  if (f.extra) f.extra(m);
  return m;
}

msg with(qb::test::FunctionRef<void(commandFields&)> edit) {
  commandFields f;
  edit(f);
  return command(f);
}

ControlEnvelope batchOf(const std::vector<msg>& commands, std::uint64_t first = 10, std::uint32_t minor = 31,
                        std::string host = "host-1") {
  msg payload;
  // The range is inclusive, so two commands from 10 give a last sequence of 10 + 2 - 1 = 11. The
  // messages carry no sequence of their own; the decoder numbers them by position. An empty list
  // would give 9, a last below the first.
  payload.v(1, first).v(2, first + commands.size() - 1);
  for (const auto& c : commands) payload.m(3, c);
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = minor;
  e.Kind = ControlFrameCommandBatch;
  e.HostID = std::move(host);
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 1;
  e.CredentialEpoch = 7;
  e.SentAt = FromUnixMilli(1);
  e.Payload = payload.b;
  return e;
}

TEST(CommandBatch, DecodesSequencesFromTheEnvelope) {
  auto got = UnmarshalCommandBatch(batchOf({with([](commandFields&) {}), with([](commandFields& f) {
                                             f.id = "cmd-2", f.type = 2, f.desired = 5;
                                           })}));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Commands.size(), 2u);
  EXPECT_EQ(got->FirstSequence, 10u);
  EXPECT_EQ(got->LastSequence, 11u);
  const Command& start = got->Commands[0];
  EXPECT_EQ(start.Sequence, 10u);
  EXPECT_EQ(start.HostID, "host-1");
  EXPECT_EQ(start.CredentialEpoch, 7u);
  EXPECT_EQ(start.Type, CommandType::StartInstance);
  EXPECT_EQ(start.Priority, Priority::ManualAction);
  EXPECT_EQ(start.IssuedAt, FromUnixMilli(kIssued));
  EXPECT_EQ(start.ExpiresAt, FromUnixMilli(kIssued + 60000));
  EXPECT_EQ(start.FenceRevision, 0u);
  EXPECT_EQ(start.Payload, CommandPayload(LifecyclePayload{}));
  const Command& stop = got->Commands[1];
  EXPECT_EQ(stop.Sequence, 11u);
  EXPECT_EQ(stop.Priority, Priority::Safety);
  EXPECT_EQ(stop.FenceRevision, 5u);  // its desired revision
}

TEST(CommandBatch, BatchShape) {
  auto raw = [](qb::test::FunctionRef<void(msg&)> build) {
    msg payload;
    build(payload);
    // The envelope stays valid and only its payload is replaced, so a refusal comes from the bytes
    // that build wrote.
    ControlEnvelope e = batchOf({with([](commandFields&) {})});
    e.Payload = payload.b;
    return e;
  };
  msg one = with([](commandFields&) {});
  struct tc {
    std::string name;
    ControlEnvelope envelope;
    bool ok;
  };
  // The two lists share their first 64 commands and the ids cmd-0 to cmd-64 are distinct, so the
  // count alone separates the accepted batch at MaximumCommandBatchSize from the refused one.
  std::vector<msg> sixtyFour, sixtyFive;
  for (int i = 0; i < 65; ++i) {
    auto c = with([&](commandFields& f) { f.id = "cmd-" + std::to_string(i); });
    if (i < 64) sixtyFour.push_back(c);
    sixtyFive.push_back(c);
  }
  ControlEnvelope otherKind = batchOf({one});
  otherKind.Kind = ControlFrameCommandReceipt;
  ControlEnvelope empty = batchOf({one});
  empty.Payload.clear();
  // The range must agree with the number of commands: 10 to 12 spans three sequences, but only two
  // commands follow. An unknown field is tolerated once and refused when repeated.
  const std::vector<tc> cases = {
      {"10 to 12 with two commands", raw([&](msg& p) { p.v(1, 10).v(2, 12).m(3, one).m(3, one); }), false},
      {"64 commands", batchOf(sixtyFour), true},
      {"65 commands", batchOf(sixtyFive), false},
      {"field 1 twice", raw([&](msg& p) { p.v(1, 10).v(1, 10).v(2, 10).m(3, one); }), false},
      {"unknown field 7 once", raw([&](msg& p) { p.v(1, 10).v(2, 10).m(3, one).v(7, 1); }), true},
      {"unknown field 7 twice", raw([&](msg& p) { p.v(1, 10).v(2, 10).m(3, one).v(7, 1).v(7, 1); }), false},
      {"first sequence 0", raw([&](msg& p) { p.v(1, 0).v(2, 0).m(3, one); }), false},
      {"last below first", raw([&](msg& p) { p.v(1, 10).v(2, 9).m(3, one); }), false},
      {"empty command field", raw([&](msg& p) { p.v(1, 10).v(2, 10).s(3, ""); }), false},
      {"first sequence as bytes", raw([&](msg& p) { p.s(1, "x").v(2, 10).m(3, one); }), false},
      {"another kind", otherKind, false},
      {"empty payload", empty, false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalCommandBatch(c.envelope);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      // Callers can test for one error kind whatever part of the batch was bad, so each refusal
      // here must match it.
      EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << c.name;
    }
  }
}

// The 7 that opens the third group is the UUID version; the version-4 row in the table below has a
// 4 there instead.
const std::string kRelease = "01890a5d-ac96-774b-bcce-b302099a8057";

msg updatePayload() {
  return msg().s(1, "GAME").s(6, kRelease).v(7, 3).s(8, "MANUAL_FORWARD_ONLY").s(9, std::string(32, '\x01'));
}

TEST(CommandBatch, CommandTable) {
  struct tc {
    std::string name;
    msg command;
    std::uint32_t minor;
    bool ok;
  };
  // Both the envelope and the command must reach 18 for an update: envelope 17 fails, envelope 18
  // with 17 declared fails, and 18 with 18 passes. The default payload is the valid one, so rows
  // about minors give only the number.
  auto update = [](std::uint64_t declared, msg payload = updatePayload()) {
    return with([&](commandFields& f) { f.type = 7, f.payloadField = 26, f.payload = payload, f.declared = declared; });
  };
  // The row that sends 256 + 1 = 257 covers narrowing: the low byte of 257 is 1, so a decoder that
  // cut the type to one byte before its range check would see a start. Unknown fields are treated
  // differently by level: one is tolerated in the command, none in the lifecycle payload.
  const std::vector<tc> cases = {
      {"no issue time", with([](commandFields& f) { f.withIssued = false; }), 31, false},
      {"issue time 2^63", with([](commandFields& f) { f.issued = 1ull << 63; }), 31, false},
      {"priority 50", with([](commandFields& f) { f.priority = 50; }), 31, false},
      {"priority 100 on a start", with([](commandFields& f) { f.priority = 100; }), 31, false},
      {"type 0", with([](commandFields& f) { f.type = 0; }), 31, false},
      {"type 28", with([](commandFields& f) { f.type = 28; }), 31, false},
      {"type 256", with([](commandFields& f) { f.type = 256 + 1; }), 31, false},
      {"start with payload in field 21", with([](commandFields& f) { f.payloadField = 21; }), 31, false},
      {"start without payload", with([](commandFields& f) { f.payloadField = 0; }), 31, false},
      {"two payload fields",
       with([](commandFields& f) { f.extra = [](msg& m) { m.s(21, ""); }; }), 31, false},
      {"field 4 twice", with([](commandFields& f) { f.extra = [](msg& m) { m.v(4, 3); }; }), 31, false},
      {"unknown field 50 once", with([](commandFields& f) { f.extra = [](msg& m) { m.v(50, 3); }; }), 31, true},
      {"unknown field 50 twice",
       with([](commandFields& f) { f.extra = [](msg& m) { m.v(50, 3).v(50, 3); }; }), 31, false},
      {"rollback with a payload", with([](commandFields& f) { f.type = 19; }), 31, false},
      {"rollback without", with([](commandFields& f) { f.type = 19, f.payloadField = 0; }), 31, true},
      {"lifecycle with unknown field",
       with([](commandFields& f) { f.payload = msg().v(4, 1); }), 31, false},
      {"force stop without job", with([](commandFields& f) { f.type = 3; }), 31, false},
      {"force stop with job at declared 4",
       with([](commandFields& f) {
         // The declared minor of 4 causes the refusal; the next row is the same force stop with 5
         // declared and passes. The job in field 11 and the one in the payload's field 3 are
         // different values.
         f.type = 3, f.job = "job-1", f.declared = 4, f.payload = msg().v(1, 1).s(3, "job-0");
       }),
       31, false},
      {"force stop with job at declared 5",
       with([](commandFields& f) {
         f.type = 3, f.job = "job-1", f.declared = 5, f.payload = msg().v(1, 1).s(3, "job-0");
       }),
       31, true},
      {"job at declared 4", with([](commandFields& f) { f.job = "job-1", f.declared = 4; }), 31, false},
      {"declared above envelope", with([](commandFields& f) { f.declared = 32; }), 31, false},
      {"ordinary command under minor 2", with([](commandFields& f) { f.declared = 2; }), 2, false},
      {"stop under minor 2", with([](commandFields& f) { f.type = 2, f.declared = 0; }), 2, true},
      {"update at minor 17", update(17), 17, false},
      {"update at minor 18 declared 17", update(17), 18, false},
      {"update at 18 and 18", update(18), 18, true},
      {"update with another policy", update(18, msg().s(1, "GAME").s(8, "AUTO")), 18, false},
      {"update with upper-case release",
       update(18, msg().s(1, "GAME").s(6, "01890A5D-AC96-774B-BCCE-B302099A8057")), 18, false},
      {"update with braced release", update(18, msg().s(1, "GAME").s(6, "{" + kRelease + "}")), 18, false},
      {"update with version-4 release",
       update(18, msg().s(1, "GAME").s(6, "01890a5d-ac96-474b-bcce-b302099a8057")), 18, false},
      {"update with a 31-byte receipt", update(18, msg().s(1, "GAME").s(9, std::string(31, '\x01'))), 18, false},
      {"player action code 6",
       with([](commandFields& f) { f.type = 9, f.payloadField = 27, f.payload = msg().v(1, 6).s(2, "p-1"); }), 31,
       false},
      {"player action kick",
       with([](commandFields& f) { f.type = 9, f.payloadField = 27, f.payload = msg().v(1, 1).s(2, "p-1"); }), 31,
       true},
      {"export with empty export id",
       with([](commandFields& f) {
         f.type = 20, f.payloadField = 29, f.payload = msg().s(1, "BACKUP").s(2, "backup-1").s(3, "");
       }),
       31, false},
      {"export item revision 2^63",
       with([](commandFields& f) {
         // 2^63 is one more than the largest signed 64-bit value, so the revision is refused
         // although it fits an unsigned one.
         f.type = 20, f.payloadField = 29,
         f.payload = msg().s(1, "BACKUP").s(2, "backup-1").s(3, "export-1").v(4, 1ull << 63);
       }),
       31, false},
      {"export item revision 5 declared 16",
       with([](commandFields& f) {
         // An item revision raises what the command must declare: 16 is refused here and 17 passes
         // in the next row, with the envelope at 31 both times.
         f.type = 20, f.payloadField = 29, f.declared = 16,
         f.payload = msg().s(1, "BACKUP").s(2, "backup-1").s(3, "export-1").v(4, 5);
       }),
       31, false},
      {"export item revision 5 declared 17",
       with([](commandFields& f) {
         f.type = 20, f.payloadField = 29, f.declared = 17,
         f.payload = msg().s(1, "BACKUP").s(2, "backup-1").s(3, "export-1").v(4, 5);
       }),
       31, true},
      {"export under minor 13",
       with([](commandFields& f) {
         // Declares 0, because the default of 31 would exceed the envelope's 13 and be refused for
         // that alone.
         f.type = 20, f.payloadField = 29, f.declared = 0,
         f.payload = msg().s(1, "BACKUP").s(2, "backup-1").s(3, "export-1");
       }),
       13, false},
      {"workshop acquisition under 32",
       with([](commandFields& f) { f.type = 27, f.payloadField = 35, f.declared = 32, f.payload = msg().v(1, 1); }),
       32, false},
      {"native recovery under 32",
       with([](commandFields& f) { f.type = 26, f.payloadField = 34, f.declared = 32, f.payload = msg().v(1, 1); }),
       32, true},
      {"mod command declared 31",
       with([](commandFields& f) { f.type = 26, f.payloadField = 34, f.declared = 31, f.payload = msg().v(1, 1); }),
       32, false},
      {"config with a 31-byte content digest",
       with([](commandFields& f) {
         f.type = 5, f.payloadField = 21, f.payload = msg().s(1, "cfg-1").s(7, std::string(31, '\x01'));
       }),
       31, false},
      {"config with an installation target under 17",
       with([](commandFields& f) { f.type = 5, f.payloadField = 21, f.payload = msg().s(1, "cfg-1").s(9, ""); }), 17,
       false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalCommandBatch(batchOf({c.command}, 10, c.minor));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }

  // An issue time of 0 decodes as the Unix epoch, then Validate judges it.
  auto epoch = unmarshalControlCommand(ByteView(with([](commandFields& f) { f.issued = 0; }).b), "host-1", 7, 10, 31);
  EXPECT_FALSE(epoch);
  // The temporary message lives until the end of this declaration, so the view of its bytes stays
  // valid for the whole call.
  auto ok = unmarshalControlCommand(ByteView(with([](commandFields&) {}).b), "host-1", 7, 10, 31);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, 31u);
}

// The intent of a delete-instance command, its identifiers matching the
// command's host and target.
const std::string kHost = "01890a5d-ac96-774b-bcce-b302099a8058";
const std::string kInstance = "01890a5d-ac96-774b-bcce-b302099a8057";

// Scope 0 is a staged deletion, with field 9 and no field 12; 1 is a directory deletion and 2 a
// direct one, which also fills fields 5 and 6. A stop job adds fields 14 and 15 and makes the
// intent one that stops a creation.
msg deleteIntent(std::uint64_t revision, std::uint64_t scope, const std::string& stopJob = "") {
  msg m;
  m.s(1, kInstance).s(2, kHost).s(3, "01890a5d-ac96-774b-bcce-b302099a8059").v(4, revision);
  if (scope == 0) m.s(9, "01890a5d-ac96-774b-bcce-b302099a8060");
  if (scope == 2) m.v(5, 1).v(6, 1);
  if (scope != 0) m.v(12, scope);
  if (!stopJob.empty()) m.s(14, stopJob).s(15, "01890a5d-ac96-774b-bcce-b302099a8061");
  return m;
}

// The revision given here goes into the payload's field 3, while the intent brings its own in its
// field 4. Building them separately lets a case make them disagree, as 9 against 8 does.
msg deleteCommand(std::uint64_t revision, std::uint64_t desired, std::uint64_t declared, msg intentMsg) {
  return with([&](commandFields& f) {
    f.type = 13, f.target = kInstance, f.desired = desired, f.declared = declared, f.payloadField = 24;
    f.payload = msg().s(1, "INSTANCE").s(2, "DELETE").v(3, revision).m(4, intentMsg);
  });
}

TEST(CommandBatch, DeletionFencesAndMinors) {
  auto decode = [](msg command, std::uint32_t minor) {
    return UnmarshalCommandBatch(batchOf({command}, 10, minor, kHost));
  };
  // Desired revision 3 and deletion revision 9 differ on purpose of the check: a fence of 9 shows
  // that a deletion is fenced by its payload's revision, not by its desired revision as a stop is.
  auto got = decode(deleteCommand(9, 3, 31, deleteIntent(9, 0)), 31);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commands[0].FenceRevision, 9u);

  struct tc {
    std::string name;
    msg command;
    std::uint32_t minor;
    bool ok;
  };
  // Staged rows declare 0 so that the envelope's minor decides, 3 against 4. Direct and
  // creation-stop rows keep the envelope at 31 so that the declared minor decides: 25 against 26,
  // then 27 against 28 once a stop job is added to the same direct deletion.
  const std::vector<tc> cases = {
      {"staged under minor 3", deleteCommand(9, 3, 0, deleteIntent(9, 0)), 3, false},
      {"staged under minor 4", deleteCommand(9, 3, 0, deleteIntent(9, 0)), 4, true},
      {"direct declared 25", deleteCommand(9, 3, 25, deleteIntent(9, 2)), 31, false},
      {"direct declared 26", deleteCommand(9, 3, 26, deleteIntent(9, 2)), 31, true},
      {"directory under minor 19", deleteCommand(9, 3, 19, deleteIntent(9, 1)), 19, false},
      {"creation stop declared 27", deleteCommand(9, 3, 27, deleteIntent(9, 2, "01890a5d-ac96-774b-bcce-b302099a8062")), 31, false},
      {"creation stop declared 28", deleteCommand(9, 3, 28, deleteIntent(9, 2, "01890a5d-ac96-774b-bcce-b302099a8062")), 31, true},
      {"intent revision differs from the fence", deleteCommand(9, 3, 31, deleteIntent(8, 0)), 31, false},
      {"malformed intent", deleteCommand(9, 3, 31, msg().v(16, 1)), 31, false},
  };
  for (const auto& c : cases) {
    auto r = decode(c.command, c.minor);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
  }
}

TEST(CommandBatch, FenceRevisionOfSafetyCommands) {
  auto got = UnmarshalCommandBatch(batchOf({with([](commandFields& f) { f.type = 2, f.desired = 6; })}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commands[0].FenceRevision, 6u);
}

}  // namespace
}  // namespace qb::gamehost
