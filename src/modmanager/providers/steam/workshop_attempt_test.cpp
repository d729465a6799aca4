/*
 * Feeds literal console lines to WorkshopAttempt and compares the outcomes as text. outcomeOf
 * builds a fresh attempt per call, so table rows share no state; the evidence test instead keeps
 * one attempt and varies what surrounds it, and the last test uses an attempt from two threads.
 * App 1623730, item 3000, manifest 77 and a size of 100 are the agreeing values from which the
 * refused cases depart.
 */
#include "modmanager/providers/steam/workshop_attempt.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::providers::steam {
namespace {

// The app's Workshop manifest with item 3000 installed at revision 77 and
// the given size.
std::string acf(std::int64_t size) {
  // Leaves out "needsdownload" and "needsupdate", which the parser accepts as nothing left to do.
  // The mixed-case "WorkshopItemsInstalled" also exercises the key folding its lookups rely on.
  return "\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"1623730\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"3000\"\n\t\t{\n"
         "\t\t\t\"size\"\t\t\"" +
         std::to_string(size) + "\"\n\t\t\t\"manifest\"\t\t\"77\"\n\t\t}\n\t}\n}\n";
}

// The defaults describe an anonymous run that exited with 0 and no error, so with them the lines
// alone decide the result.
std::string outcomeOf(const std::vector<std::string>& lines, bool anonymous = true, int exitCode = 0,
                      const Error& runErr = {}) {
  auto a = NewWorkshopAttempt("1623730", "3000", anonymous);
  EXPECT_TRUE(a);
  for (const std::string& l : lines) (*a)->Observe(l);
  auto o = (*a)->ProcessOutcome(Background(), exitCode, runErr);
  EXPECT_TRUE(o);
  return *o;
}

// Announces 100 bytes, which is what acf(100) declares; the count stands after the quoted path,
// where the byte pattern looks for it.
const std::string kOk = "Success. Downloaded item 3000 to \"/w/steamapps/workshop/content/1623730/3000\" (100 bytes)";

// The expected outcomes are spelled out instead of using the constants, so a change to a
// constant's text fails here too.
TEST(WorkshopAttempt, ClassifiesTheToolOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool anonymous;
    std::string want;
  };
  // Lacks the final "OK", so it only opens the wait for a login; a separate "OK" line has to
  // confirm it.
  const std::string login = "Logging in user 'alice' to Steam Public...";
  // Rows with several lines test the merging and its order. In "foreign item then ours", item 3001
  // records an unknown failure and the success for 3000 then contradicts it. "overlong after
  // recognised" shows that an unknown failure does not displace a timeout. The two "named denied"
  // rows differ in the confirmed login, which turns UNKNOWN_FAILURE into ACCOUNT_CONTENT_DENIED.
  // 65537 is one byte over the line limit, and the length 7 keeps the NUL inside the string.
  const std::vector<Case> cases = {
      {"success", {"Steam Console Client (c) Valve Corporation", kOk}, true, "DOWNLOADED"},
      {"no success line", {"Loading Steam API...OK"}, true, "UNKNOWN_FAILURE"},
      {"foreign item then ours",
       {"Success. Downloaded item 3001 to \"/x\" (5 bytes)", kOk},
       true,
       "EVIDENCE_INVALID"},
      {"two byte counts", {kOk, "Success. Downloaded item 3000 to \"/x\" (200 bytes)"}, true, "EVIDENCE_INVALID"},
      {"count then none", {kOk, "Success. Downloaded item 3000 to \"/x\""}, true, "DOWNLOADED"},
      {"zero bytes", {"Success. Downloaded item 3000 to \"/x\" (0 bytes)"}, true, "EVIDENCE_INVALID"},
      {"timeout any case", {"error! download item 3000 failed (TIMEOUT)"}, true, "STEAM_REQUEST_TIMEOUT"},
      {"timeout full stop", {"ERROR! Download item 3000 failed (Timeout)."}, true, "STEAM_REQUEST_TIMEOUT"},
      {"timeout then disk full",
       {"ERROR! Download item 3000 failed (Timeout).", "ERROR! Download item 3000 failed (Disk full)."},
       true,
       "EVIDENCE_INVALID"},
      {"connection timeout", {"ERROR! Download item 3000 failed (Connection Timeout)"}, true, "STEAM_CONNECT_TIMEOUT"},
      {"no connection", {"ERROR! Download item 3000 failed (No Connection)"}, true, "STEAM_CONNECT_FAILED"},
      {"not enough space", {"ERROR! Download item 3000 failed (Not enough disk space)"}, true, "DOWNLOAD_DISK_FULL"},
      {"write failure", {"ERROR! Download item 3000 failed (Disk write failure)"}, true, "DOWNLOAD_WRITE_FAILED"},
      {"anonymous denied", {"ERROR! Download item 3000 failed (Access Denied)"}, true, "ANONYMOUS_CONTENT_DENIED"},
      {"named denied unconfirmed", {"ERROR! Download item 3000 failed (Access Denied)"}, false, "UNKNOWN_FAILURE"},
      {"named denied confirmed",
       {login, "OK", "ERROR! Download item 3000 failed (No subscription)"},
       false,
       "ACCOUNT_CONTENT_DENIED"},
      {"other reason", {"ERROR! Download item 3000 failed (Failure)"}, true, "UNKNOWN_FAILURE"},
      {"unknown error line", {"ERROR! Something else"}, true, "UNKNOWN_FAILURE"},
      {"guard prompt any case", {"STEAM GUARD CODE: "}, true, "LOGIN_REQUIRED"},
      {"password prompt", {"password:"}, true, "LOGIN_REQUIRED"},
      {"mobile prompt", {"Waiting for confirmation from Steam Mobile App..."}, false, "LOGIN_REQUIRED"},
      {"anonymous ignores account lines",
       {"FAILED (Invalid Password)", "Cached credentials not found.", kOk},
       true,
       "DOWNLOADED"},
      {"named rejection", {login, "FAILED (Invalid Password)"}, false, "LOGIN_REQUIRED"},
      {"named confirmation clears login demand", {"Cached credentials not found.", login, "ok", kOk}, false,
       "DOWNLOADED"},
      {"one-line confirmation", {"password:", "Logging in user 'alice' to Steam Public...OK", kOk}, false,
       "DOWNLOADED"},
      {"anonymous login lines ignored", {"Logging in user 'anonymous' to Steam Public...", "OK", kOk}, true,
       "DOWNLOADED"},
      {"timestamp removed", {"[2024-01-31 12:00:00] " + kOk}, true, "DOWNLOADED"},
      {"overlong line", {std::string(65537, 'a')}, true, "UNKNOWN_FAILURE"},
      {"NUL inside", {std::string("abc\0def", 7)}, true, "UNKNOWN_FAILURE"},
      {"overlong after recognised",
       {"ERROR! Download item 3000 failed (Timeout)", std::string(65537, 'a')},
       true,
       "STEAM_REQUEST_TIMEOUT"},
      {"failure plus success", {"ERROR! Download item 3000 failed (Disk full)", kOk}, true, "EVIDENCE_INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomeOf(c.lines, c.anonymous), c.want) << c.name;

  // A success line is not enough by itself: a non-zero exit code or a run error overrides it. The
  // connect timeout is still recognised inside a wrapping error, and exit code 7 does not replace
  // a contradiction already found in the output.
  EXPECT_EQ(outcomeOf({kOk}, true, 1), "UNKNOWN_FAILURE");
  EXPECT_EQ(outcomeOf({kOk}, true, 0, Error::New("killed")), "UNKNOWN_FAILURE");
  EXPECT_EQ(outcomeOf({kOk}, true, 0, Wrap(ErrWorkshopConnectTimeout, "run: %w")), "STEAM_CONNECT_TIMEOUT");
  EXPECT_EQ(outcomeOf({"ERROR! Download item 3000 failed (Disk full)", kOk}, true, 7), "EVIDENCE_INVALID");
}

TEST(WorkshopAttempt, VerifiesEvidenceAgainstManifestAndCount) {
  auto made = NewWorkshopAttempt("1623730", "3000", true);
  ASSERT_TRUE(made);
  WorkshopAttempt& a = **made;
  // This one line fixes the announced size at 100 for all the checks below. VerifyEvidence changes
  // nothing in the attempt, so the calls do not affect each other.
  a.Observe(kOk);
  const Context ctx = Background();
  auto good = a.VerifyEvidence(ctx, 0, {}, acf(100), 2, 100);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (WorkshopEvidence{"DOWNLOADED", "1623730", "3000", "77", 2, 100}));
  // A refusal still names the app and item, but manifest, files and bytes keep their empty values,
  // so no unproven figure gets out.
  const WorkshopEvidence refused{"EVIDENCE_INVALID", "1623730", "3000", "", 0, 0};
  EXPECT_EQ(*a.VerifyEvidence(ctx, 0, {}, acf(100), 0, 100), refused) << "no files";
  // Manifest and counted bytes agree on 101 here, so only the announced 100 can cause the refusal.
  // The next check turns this round: 100 is announced and declared, but 99 were counted.
  EXPECT_EQ(*a.VerifyEvidence(ctx, 0, {}, acf(101), 2, 101), refused) << "success line said 100";
  EXPECT_EQ(*a.VerifyEvidence(ctx, 0, {}, acf(100), 2, 99), refused) << "one byte off the manifest";
  EXPECT_EQ(*a.VerifyEvidence(ctx, 0, {}, "not a manifest", 2, 100), refused);
  // A failed run is the outcome, nothing more.
  EXPECT_EQ(*a.VerifyEvidence(ctx, 3, {}, acf(100), 2, 100),
            (WorkshopEvidence{"UNKNOWN_FAILURE", "1623730", "3000", "", 0, 0}));
  // An ended context is the only error.
  auto [done, cancel] = WithCancel(ctx);
  // The evidence passed next is the set accepted above, so the cancelled context alone makes the
  // call fail.
  cancel();
  EXPECT_FALSE(a.VerifyEvidence(done, 0, {}, acf(100), 2, 100));

  // Zero, a leading zero, and 4294967296, which is 2^32 and so one more than a 32-bit identifier
  // can hold.
  EXPECT_TRUE(domain::HasCode(NewWorkshopAttempt("0", "3000", true).error(), domain::CodeInvalidInput));
  EXPECT_TRUE(domain::HasCode(NewWorkshopAttempt("1623730", "03000", true).error(), domain::CodeInvalidInput));
  EXPECT_TRUE(domain::HasCode(NewWorkshopAttempt("4294967296", "3000", true).error(), domain::CodeInvalidInput));
  EXPECT_EQ(DownloadFailureReason("STEAM_CONNECT_TIMEOUT"), "STEAM_CONNECT_TIMEOUT");
  EXPECT_EQ(DownloadFailureReason("LOGIN_REQUIRED"), "");
}

TEST(WorkshopAttempt, ObservesWhileAnotherThreadAsks) {
  auto made = NewWorkshopAttempt("1623730", "3000", true);
  ASSERT_TRUE(made);
  WorkshopAttempt& a = **made;
  std::thread reader([&] {
    // This line matches no rule: it ends in "...", but that matters only while a login is pending.
    // The outcome therefore stays empty until the success line arrives.
    for (int i = 0; i < 2000; ++i) a.Observe("Downloading item 3000 ...");
    a.Observe(kOk);
  });
  // The answers are dropped because they depend on timing: UNKNOWN_FAILURE before the success line
  // is seen, DOWNLOADED after it. The loop is there to make both threads contend for the attempt.
  for (int i = 0; i < 2000; ++i) (void)a.ProcessOutcome(Background(), 0, {});
  // Joining first guarantees that the success line has been observed, which makes the last answer
  // certain.
  reader.join();
  EXPECT_EQ(*a.ProcessOutcome(Background(), 0, {}), "DOWNLOADED");
}

}  // namespace
}  // namespace qb::modmanager::providers::steam
