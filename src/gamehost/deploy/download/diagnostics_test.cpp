/*
 * Checks how download errors are classified and what a request's diagnostic record reports,
 * reading records back through Fields and Snapshot. Each test builds its own records, so no state
 * passes between tests. One covers digests and target addresses, one runs a table of errors
 * through the classifier, and the last drives a record through hops and phases. There the order of
 * calls matters, because StartHop and SetPhase each wipe part of what was recorded before.
 */
#include "gamehost/deploy/download/diagnostics.h"

#include <gtest/gtest.h>

#include "base/dialer/errors.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

// Turns typed attributes into text so that a test can compare any of them as a string: hop 1 reads
// "1", a set flag "true". A key that appears twice keeps its last value.
std::map<std::string, std::string> fieldMap(const std::vector<log::Attr>& attrs) {
  std::map<std::string, std::string> out;
  for (const auto& a : attrs) {
    switch (a.value.kind()) {
      case log::Value::Kind::String: out[a.key] = a.value.String(); break;
      case log::Value::Kind::Int64: out[a.key] = std::to_string(a.value.Int64()); break;
      case log::Value::Kind::Uint64: out[a.key] = std::to_string(a.value.Uint64()); break;
      case log::Value::Kind::Bool: out[a.key] = a.value.Bool() ? "true" : "false"; break;
      // A kind not handled above shows up as "?", so it fails a comparison instead of passing for
      // an empty value.
      default: out[a.key] = "?";
    }
  }
  return out;
}

TEST(DownloadDiagnosticsTest, DigestsAreStableAndNameNothing) {
  const std::string d = HTTPDiagnosticDigest("https://cdn.example.com:443");
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(d, HTTPDiagnosticDigest("https://cdn.example.com:443"));
  EXPECT_EQ(d.find("example"), std::string::npos);

  HTTPDownloadDiagnostics mapped, plain;
  // An IPv4-mapped IPv6 address must be reduced to its IPv4 form before it is digested, or one
  // peer would yield two digests and two families.
  mapped.ObserveTarget("[::ffff:93.184.215.7]:443");
  plain.ObserveTarget("93.184.215.7:443");
  auto m = fieldMap(mapped.Fields({}));
  EXPECT_EQ(m["target_ip_digest"], fieldMap(plain.Fields({}))["target_ip_digest"]);
  EXPECT_EQ(m["address_family"], "ipv4");
  EXPECT_EQ(mapped.Snapshot({}).target_scope, "public");
  HTTPDownloadDiagnostics junk;
  junk.ObserveTarget("not-an-address:443");
  EXPECT_EQ(fieldMap(junk.Fields({}))["target_ip_digest"], "");
}

// Several rows wrap or join errors, so the table also pins which kind wins: a slow body joined
// with an invalid response must come out as low_speed.
TEST(DownloadDiagnosticsTest, ClassifiesFailuresInOrder) {
  http::Failure eof;
  eof.curl_code = 18;
  http::Failure refused;
  refused.curl_code = 7;
  refused.os_errno = 111;
  http::Failure timed;
  timed.timeout = true;
  struct Case {
    Error err;
    const char* kind;
    bool timeout;
  } cases[] = {
      {Errorf("stop: %w", ErrCanceled), "canceled", false},
      {Join(dialer::ErrHTTPBodySlow, dialer::ErrHTTPResponseInvalid), "low_speed", false},
      {dialer::ErrHTTPBodyStalled, "no_progress", false},
      {dialer::FilesystemError("write_http_download", Error::New("disk full")), "filesystem_error", false},
      {ErrDeadlineExceeded, "timeout", true},
      {Error::Typed("slow header", timed, http::ErrTimeout), "timeout", true},
      {Errorf("%w: x", dialer::ErrHTTPNameNotFound), "dns_not_found", false},
      {Join(http::ErrCertificate, http::ErrTLS), "certificate_rejected", false},
      {Error::Typed("cut", eof, http::ErrTransport), "unexpected_eof", false},
      {dialer::ErrHTTPNotAllowed, "source_rejected", false},
      {dialer::ErrHTTPDigestMismatch, "identity_mismatch", false},
      {ErrHTTPRetryExhausted, "response_invalid", false},
      {Error::Typed("refused", refused, http::ErrConnect), "network_error", false},
  };
  for (const auto& c : cases) {
    auto d = dialer::HTTPNetworkDiagnosisOf("connection", c.err);
    EXPECT_EQ(d.kind, c.kind) << c.err.Message();
    EXPECT_EQ(d.timeout, c.timeout) << c.err.Message();
    EXPECT_EQ(d.phase, "connection");
  }
  // The OS error number survives the typed wrapper: the 111 set on the failure above comes back
  // unchanged.
  EXPECT_EQ(dialer::HTTPNetworkDiagnosisOf("x", Error::Typed("refused", refused, http::ErrConnect)).os_error_code,
            111u);
  // An endpoint error keeps its own diagnosis.
  auto own = dialer::HTTPNetworkDiagnosisOf(
      "connection", Errorf("dial: %w", dialer::EndpointError({"dns", "no_public_address", false, 0})));
  // The endpoint error's phase beats the "connection" passed in, even though the error sits inside
  // a wrapping message.
  EXPECT_EQ(own.phase, "dns");
  EXPECT_EQ(own.kind, "no_public_address");
  EXPECT_EQ(dialer::HTTPNetworkDiagnosisOf("response_body", {}).kind, "");
}

TEST(DownloadDiagnosticsTest, HopsPhasesAndRecordedFailures) {
  auto [ctx, record] = NewHTTPDownloadDiagnostics(Background());
  ASSERT_EQ(DiagnosticsOf(ctx), record.get());
  EXPECT_EQ(DiagnosticsOf(Background()), nullptr);
  EXPECT_EQ(record->phase(), "request");

  record->StartHop("https://CDN.example.com/a");
  record->ObserveTarget("93.184.215.7:443");
  record->SetPhase("redirect_policy");
  record->Failed(dialer::ErrHTTPNotAllowed);
  auto f = fieldMap(record->Fields(dialer::ErrHTTPNotAllowed));
  EXPECT_EQ(f["network_phase"], "redirect_policy");
  EXPECT_EQ(f["network_error_kind"], "source_rejected");
  EXPECT_EQ(f["http_hop"], "1");
  // The digest covers the normalised origin, not the URL: the host is lower-cased, the path
  // dropped and the default port 443 filled in.
  EXPECT_EQ(f["origin_digest"], HTTPDiagnosticDigest("https://cdn.example.com:443"));

  // A new phase forgets the failure; a new hop also the target.
  record->SetPhase("response_body");
  EXPECT_EQ(fieldMap(record->Fields({}))["network_error_kind"], "");
  record->StartHop("https://mirror.example.com/b");
  auto g = fieldMap(record->Fields({}));
  EXPECT_EQ(g["http_hop"], "2");
  EXPECT_EQ(g["target_ip_digest"], "");
  EXPECT_EQ(g["network_phase"], "source_policy");
  // An unrecorded failure is classified at the current phase.
  auto s = record->Snapshot(dialer::ErrHTTPDigestMismatch);
  EXPECT_EQ(s.failure.kind, "identity_mismatch");
  // The second StartHop set this phase and no SetPhase followed it.
  EXPECT_EQ(s.failure.phase, "source_policy");
}

}  // namespace
}  // namespace qb::gamehost::download
