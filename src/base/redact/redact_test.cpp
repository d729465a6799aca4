#include "base/redact/redact.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.h"

namespace qb::redact {
namespace {

TEST(RedactLogText, MasksAuthorizationThenSensitiveValues) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc.def, next", "authorization=[REDACTED], next"},
      {"authorization=xyz;tail", "authorization=[REDACTED];tail"},
      {"password=hunter2 user=bob", "password=[REDACTED] user=bob"},
      {"TOKEN: t0k3n,rest", "TOKEN=[REDACTED],rest"},
      {"ssh-host=10.0.0.1 ssh_host 10.0.0.2", "ssh-host=[REDACTED] ssh_host=[REDACTED]"},
      {"Email=a@b.example", "Email=[REDACTED]"},
      {"nothing to see", "nothing to see"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogText(c.in), c.want) << c.in;
}

TEST(SensitiveLogKey, NamesKeysThatHoldSecrets) {
  for (std::string_view key : {"password", "device_token", "Authorization", "client_secret", "sshHost", "ssh_host",
                               "peer_endpoint", "email", "Cookie", "enrollment_grant", "credential_pair",
                               "private_key"}) {
    EXPECT_TRUE(SensitiveLogKey(key)) << key;
  }
  for (std::string_view key : {"time", "level", "msg", "code", "error", "job_id", "profile_id", "signing_key_id"}) {
    EXPECT_FALSE(SensitiveLogKey(key)) << key;
  }
}

// The service log's own form: one JSON object a line. No secret of a record
// may survive, and every record must stay one JSON object.
TEST(RedactLogRecords, MasksSecretsPerRecordAndKeepsJSON) {
  const std::vector<std::string> secrets = {"hunter2", "s3cr3t-value", "eyJhbGciOi.payload.sig", "4242", "a@b.example",
                                            "nested-key-material", "203.0.113.7:41820", "header-token-9"};
  std::string log =
      R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"device login","password":"hunter2"})" "\n"
      R"({"time":"2026-01-02T03:04:05Z","level":"WARN","msg":"retry","client_secret":"s3cr3t-value","pin_token":4242})" "\n"
      R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"request","headers":{"Authorization":"Bearer eyJhbGciOi.payload.sig"}})" "\n"
      R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"user","email":"a@b.example","keys":{"secret":{"k":"nested-key-material"}}})" "\n"
      R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"peer endpoint 203.0.113.7:41820 chosen"})" "\n"
      R"({"time":"2026-01-02T03:04:05Z","level":"ERROR","msg":"call failed","error":"http: Authorization: header-token-9"})" "\n";
  const std::string clean = R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"started","code":"OK","count":3})";
  log += clean + "\n";
  log += "panic: runtime error password=hunter2\n";

  std::string out = RedactLogRecords(log);
  for (const auto& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;

  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) {
    auto record = json::Parse(all[i]);
    ASSERT_TRUE(record) << all[i];
    EXPECT_TRUE(record->is_object());
    EXPECT_NE(record->Find("msg"), nullptr);
  }
  EXPECT_EQ(all[6], clean);  // nothing to mask: the bytes are kept
  EXPECT_EQ(all[7], "panic: runtime error password=[REDACTED]");
  auto first = json::Parse(all[0]);
  EXPECT_EQ(first->Find("password")->string_value(), "[REDACTED]");
  EXPECT_EQ(first->Find("msg")->string_value(), "device login");
  EXPECT_EQ(out.back(), '\n');
}

// A power cut leaves NUL bytes in a log where its data never reached the
// disk, and the next run's records follow them on the same line. Those
// records are still redacted as records; the NUL bytes are gone, and the
// half record they cut into ends its line.
TEST(RedactLogRecords, NulRunsAreDroppedAndEndTheLineTheyCut) {
  const std::string before = R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"one"})";
  const std::string half = R"({"time":"2026-01-02T03:04:06Z","lev)";
  const std::string after = R"({"time":"2026-01-02T03:04:07Z","level":"INFO","msg":"login","password":"hunter2"})";
  const std::string masked = R"({"time":"2026-01-02T03:04:07Z","level":"INFO","msg":"login","password":"[REDACTED]"})";
  struct Case {
    std::string log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {before + "\n" + std::string(4096, '\0') + after + "\n", before + "\n" + masked + "\n"},
      {before + "\n" + half + std::string(100, '\0') + after + "\n", before + "\n" + half + "\n" + masked + "\n"},
      {std::string(8, '\0') + after, masked},
      {before + "\n" + half + std::string(8, '\0'), before + "\n" + half + "\n"},
      {std::string(8, '\0'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactLogRecords(c.log), c.want);
}

TEST(RedactLogRecords, KeepsLineEndsAndALastLineWithoutNewline) {
  EXPECT_EQ(RedactLogRecords("a\r\nb"), "a\r\nb");
  EXPECT_EQ(RedactLogRecords(""), "");
  EXPECT_EQ(RedactLogRecords("\n\n"), "\n\n");
  EXPECT_EQ(RedactLogRecords(R"({"token":null})"), R"({"token":null})");
}

}  // namespace
}  // namespace qb::redact
