/*
 * Checks which stored log lines RebuildExportLine re-encodes and which it refuses, and how
 * canonicalUUID normalises its text. The export cases start from one valid set of envelope
 * members, splice in fields or replace one member, and pass on the resulting line. They keep two
 * outcomes apart: a broken envelope or an overlong line yields no line at all, while a field that
 * breaks its rule is left out and the rest survives.
 */
#include "tunneltransport/netlog/catalogue.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::tunneltransport::netlog {
namespace {

// The members stand without braces so that tests can add others on either side, supplying the
// comma themselves.
const std::string kEnvelope =
    R"("component":"SERVICE","event":"network.candidates_applied","level":"INFO","process_run_id":"0123456789abcdef0123456789abcdef","schema_version":1,"time":"2026-01-02T03:04:05.123456789Z")";

std::string line(const std::string& members) { return "{" + members + "}\n"; }

// In the output "ip" is gone and envelope and event fields are sorted together: "candidate_count"
// comes before "component", and "peer_ref" before "process_run_id".
TEST(RebuildExportLine, KeepsCataloguedFieldsInKeyOrder) {
  auto out = RebuildExportLine(
      line(R"("result":"APPLIED","candidate_count":3,"ip":"203.0.113.7",)" + kEnvelope +
           R"(,"peer_ref":"00112233445566778899aabbccddeeff")"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"candidate_count":3,"component":"SERVICE","event":"network.candidates_applied","level":"INFO",)"
            R"("peer_ref":"00112233445566778899aabbccddeeff","process_run_id":"0123456789abcdef0123456789abcdef",)"
            R"("result":"APPLIED","schema_version":1,"time":"2026-01-02T03:04:05.123456789Z"})"
            "\n");
}

TEST(RebuildExportLine, RefusesLinesOutsideTheEnvelope) {
  // Swaps one member of the valid envelope. When the text to replace is not found,
  // std::string::replace throws on the npos position, so a case cannot pass with an unchanged
  // line.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string members = kEnvelope;
    members.replace(members.find(from), from.size(), to);
    return line(members);
  };
  for (const std::string& bad : {
           replaced(R"("schema_version":1)", R"("schema_version":2)"),
           replaced(R"("schema_version":1)", R"("schema_version":1.0)"),
           replaced(R"("schema_version":1)", R"("schema_version":"1")"),
           replaced(R"("level":"INFO")", R"("level":"WARN")"),
           replaced(R"("component":"SERVICE")", R"("component":"DESKTOP")"),
           replaced(R"("event":"network.candidates_applied")", R"("event":"network.unknown")"),
           replaced(R"("time":"2026-01-02T03:04:05.123456789Z")", R"("time":"yesterday")"),
           replaced(R"("process_run_id":"0123456789abcdef0123456789abcdef")", R"("process_run_id":"")"),
           // Only the writer's form of a run identifier: 32 lower-case hex.
           replaced(R"("process_run_id":"0123456789abcdef0123456789abcdef")",
                    R"("process_run_id":"user@example.test 203.0.113.7 free text up to 64 bytes")"),
           replaced(R"("process_run_id":"0123456789abcdef0123456789abcdef")",
                    R"("process_run_id":"0123456789ABCDEF0123456789ABCDEF")"),
           replaced(R"("process_run_id":"0123456789abcdef0123456789abcdef")",
                    R"("process_run_id":"0123456789abcdef0123456789abcde")"),
           line(kEnvelope) + "{}",
           std::string("{" + kEnvelope + "}{" + kEnvelope + "}\n"),
           std::string("\n"),
           std::string("not json\n"),
       }) {
    EXPECT_FALSE(RebuildExportLine(bad)) << bad;
  }
}

TEST(RebuildExportLine, LeavesOutFieldsThatBreakTheirRule) {
  auto out = RebuildExportLine(line(kEnvelope + R"(,"peer_ref":"00112233445566778899AABBCCDDEEFF","result":"applied",)"
                                                R"("candidate_count":-1,"room_ref":"short")"));
  ASSERT_TRUE(out);
  // Upper-case hex, a lower-case enumeration value, a negative count and a short reference each
  // cost only their own field.
  for (std::string_view gone : {"peer_ref", "result", "candidate_count", "room_ref"}) {
    EXPECT_EQ(out->find(gone), std::string::npos) << gone;
  }
  // 18446744073709551615 is the largest unsigned 64-bit value and must come back digit for digit;
  // one more costs the field but not the line.
  auto big = RebuildExportLine(line(kEnvelope + R"(,"candidate_count":18446744073709551615)"));
  ASSERT_TRUE(big);
  EXPECT_NE(big->find(R"("candidate_count":18446744073709551615)"), std::string::npos);
  EXPECT_FALSE(RebuildExportLine(line(kEnvelope + R"(,"candidate_count":18446744073709551616)"))->contains("candidate_count"));
}

TEST(RebuildExportLine, DropRecordKeepsOnlyNetworkSourceEvents) {
  std::string envelope = kEnvelope;
  // 26 is the length of "network.candidates_applied", so exactly the event name is replaced.
  envelope.replace(envelope.find("network.candidates_applied"), 26, "network.log_dropped");
  auto kept = RebuildExportLine(line(envelope + R"(,"source_event":"network.path_changed","dropped_events":4)"));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find(R"("source_event":"network.path_changed")"), std::string::npos);
  auto other = RebuildExportLine(line(envelope + R"(,"source_event":"secret.thing","dropped_events":4)"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("source_event"), std::string::npos);
}

TEST(RebuildExportLine, RefusesLinesOverTheLimit) {
  // The envelope is valid and "x" would merely be left out, so only the length of the stored line
  // can cause the refusal.
  std::string padded = line(kEnvelope + R"(,"x":")" + std::string(4096, 'a') + "\"");
  EXPECT_FALSE(RebuildExportLine(padded));
}

TEST(CanonicalUUID, AcceptsEitherCaseAndWritesLowerCase) {
  EXPECT_EQ(canonicalUUID("0123ABCD-0123-4567-89ab-CDEF01234567"), "0123abcd-0123-4567-89ab-cdef01234567");
  // The refused forms are 38 characters with braces, 35 characters, and an underscore at position
  // 8.
  EXPECT_FALSE(canonicalUUID("{0123abcd-0123-4567-89ab-cdef01234567}"));
  EXPECT_FALSE(canonicalUUID("0123abcd-0123-4567-89ab-cdef0123456"));
  EXPECT_FALSE(canonicalUUID("0123abcd_0123-4567-89ab-cdef01234567"));
}

}  // namespace
}  // namespace qb::tunneltransport::netlog
