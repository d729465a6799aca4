/*
 * Checks which request payloads the storage message decoders accept and which bytes the encoders
 * produce. Requests are assembled field by field, so a test can leave out, repeat or mistype a
 * field, and then go to a decoder. One well-formed message is compared by value, and a table of
 * variants runs through expectVerdicts, which also requires every refusal to be
 * ErrMalformedEnvelope. Encoder output is compared with the text of an independent raw protobuf
 * decoder or with literal bytes. The tests share nothing but constants and builder functions that
 * return a fresh payload, so they can run in any order.
 */
#include "desktop/ipc/messages_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

// The four identifiers differ in their first digit, so a decoder that puts one into the wrong
// field fails the comparison. Their third group starts with 4, which makes them version 4 UUIDs.
// SignRequest relies on that when it offers kAccount as a session ID that must be refused.
constexpr std::string_view kAccount = "0190f5b2-7c3d-4a4e-8f00-0123456789ab";
constexpr std::string_view kProfile = "1190f5b2-7c3d-4a4e-8f00-0123456789ab";
constexpr std::string_view kHost = "2190f5b2-7c3d-4a4e-8f00-0123456789ab";
constexpr std::string_view kJob = "3190f5b2-7c3d-4a4e-8f00-0123456789ab";
// The same identifier as kHost with its letters in upper case, so a refusal can come from nothing
// but the letter case.
constexpr std::string_view kUpper = "2190F5B2-7C3D-4A4E-8F00-0123456789AB";
const std::string kHandle(64, 'a');
// Valid hexadecimal in the wrong case for two decoders: repository authorization and storage root
// change refuse it, while the export request takes it.
const std::string kUpperHandle(64, 'A');

using P = ipctest::RawPayload;

// Runs a table of name, payload and expected verdict through one decoder. What decode returns must
// convert to true on success; a plain Error converts the other way round, so decoders returning
// one are wrapped with asResult first. The case name goes into each failure message because the
// whole table shares these few assertions.
template <class Decode>
void expectVerdicts(Decode decode, const std::vector<std::tuple<const char*, P, bool>>& cases) {
  for (const auto& [name, payload, ok] : cases) {
    auto got = decode(payload.b);
    if (ok) {
      EXPECT_TRUE(bool(got)) << name;
    } else {
      // Kept in a variable because error() may be read only after a real failure. A payload that
      // is wrongly accepted is reported by the expectation below and then skips the error
      // comparison.
      bool failed = !bool(got);
      EXPECT_TRUE(failed) << name;
      if constexpr (std::is_same_v<decltype(got), Error>) {
        EXPECT_EQ(got, ErrMalformedEnvelope) << name;
      } else if (failed) {
        EXPECT_EQ(got.error(), ErrMalformedEnvelope) << name;
      }
    }
  }
}

// Error is true when it fails; Result is true when it succeeds. Align both.
auto asResult(Error (*decode)(ByteView)) {
  // The lambda holds its own copy of the function pointer, so it stays valid after asResult has
  // returned. The value true carries no information; it just marks success.
  return [decode](const Bytes& b) -> Result<bool> {
    QB_CHECK(decode(b));
    return true;
  };
}

TEST(LocalGameHostMessages, EmptyRequestsPassWhatIsWellFormed) {
  for (auto decode : {UnmarshalGetLocalGameHostStateRequest, UnmarshalGetForeignBindingSummaryRequest}) {
    // The two size cases sit on either side of the limit. Field 1 costs one tag byte and three
    // length bytes, so a value of 1048576 - 4 bytes gives a payload of exactly 1048576 bytes, and
    // one more byte exceeds it.
    expectVerdicts(asResult(decode), {
                                         {"empty", P{}, true},
                                         {"arbitrary fields", P{}.text(1, "x").varint(2, 9).fixed32(70, 9), true},
                                         {"truncated", P{}.text(1, "xyz").cut(), false},
                                         {"1 MiB", P{}.bytes(1, maximumTolerantPayloadBytes - 4), true},
                                         {"over 1 MiB", P{}.bytes(1, maximumTolerantPayloadBytes - 3), false},
                                     });
  }
}

// A complete bind request that the table below varies by appending. That works because this
// decoder lets a later field replace an earlier one, so an appended field 3 becomes the host ID.
// The space before the brace is deliberate: BindRequest expects the bundle back byte for byte, not
// trimmed or reformatted.
P bind() {
  return P{}.text(1, kAccount).text(2, kProfile).text(3, kHost).text(4, R"( {"token":"t"})").bytes(5, 32).varint(6, 4);
}

TEST(LocalGameHostMessages, BindRequest) {
  auto got = UnmarshalBindLocalGameHostRequest(bind().b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccountID, kAccount);
  EXPECT_EQ(got->ProfileID, kProfile);
  EXPECT_EQ(got->HostID, kHost);
  EXPECT_EQ(got->CredentialBundle, R"( {"token":"t"})");
  EXPECT_EQ(got->HostKeyFingerprint, Bytes(32, 7));
  EXPECT_EQ(got->ExpectedUnboundRevision, 4u);
  // A second field 3 wins over the first: the host ID comes back as the profile's identifier, not
  // as kHost.
  EXPECT_EQ(UnmarshalBindLocalGameHostRequest(bind().text(3, kProfile).b)->HostID, kProfile);

  // The quotes, braces, key and colon around the filler take 8 bytes, so the bundle is exactly
  // 65536 bytes long. Adding one space keeps it valid JSON but makes it 65537 bytes, which
  // isolates the length check.
  const std::string big_bundle = "{\"k\":\"" + std::string(maximumGameHostCredentialBundleBytes - 8, 'x') + "\"}";
  // Replacement does not excuse a bad earlier value: "bad" followed by a proper host ID is still
  // refused, because each occurrence is checked as it is read. Field 9 passes with three different
  // wire types since unlisted fields are skipped, whereas a listed field with the wrong wire type,
  // such as a revision sent as text, is refused.
  expectVerdicts(UnmarshalBindLocalGameHostRequest,
                 {
                     {"without revision", P{}.text(1, kAccount).text(2, kProfile).text(3, kHost).text(4, "{}").bytes(5, 32), true},
                     {"field 9 of any kind", bind().varint(9, 1).text(9, "x").fixed32(9, 9), true},
                     {"later field replaces", bind().text(3, kProfile).text(3, kHost), true},
                     {"broken value fails at once", bind().text(3, "bad").text(3, kHost), false},
                     {"upper-case UUID", bind().text(2, kUpper), false},
                     {"missing host", P{}.text(1, kAccount).text(2, kProfile).text(4, "{}").bytes(5, 32), false},
                     {"31-byte fingerprint", bind().bytes(5, 31), false},
                     {"33-byte fingerprint", bind().bytes(5, 33), false},
                     {"bundle array", bind().text(4, "[1]"), false},
                     {"bundle not JSON", bind().text(4, "{nope"), false},
                     {"bundle trailing data", bind().text(4, "{} {}"), false},
                     {"bundle 65536 bytes", bind().text(4, big_bundle), true},
                     {"bundle 65537 bytes", bind().text(4, big_bundle + " "), false},
                     {"bundle invalid UTF-8", bind().text(4, "{\"a\":\"\xff\"}"), false},
                     {"revision as text", bind().text(6, "1"), false},
                     {"account as varint", bind().varint(1, 1), false},
                 });
}

TEST(LocalGameHostMessages, ResetAndUnbindRequests) {
  auto reset = UnmarshalResetLocalGameHostRequest(P{}.text(1, kAccount).text(2, kProfile).text(3, kHost).varint(4, 8).b);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->HostID, kHost);
  EXPECT_EQ(reset->ExpectedBoundRevision, 8u);
  // The revision may be left out, but the profile may not, and a revision that is present must
  // still be a varint.
  expectVerdicts(UnmarshalResetLocalGameHostRequest,
                 {
                     {"no revision", P{}.text(1, kAccount).text(2, kProfile).text(3, kHost), true},
                     {"no profile", P{}.text(1, kAccount).text(3, kHost), false},
                     {"upper case", P{}.text(1, kAccount).text(2, kProfile).text(3, kUpper), false},
                     {"revision as text", P{}.text(1, kAccount).text(2, kProfile).text(3, kHost).text(4, "1"), false},
                 });

  // These compare the decoded flag, not success: an empty request succeeds and yields false. With
  // 1 followed by 0 the later value counts. A flag value of 2 is refused, not read as true.
  EXPECT_EQ(UnmarshalUnbindForeignLocalGameHostRequest({}), false);
  EXPECT_EQ(UnmarshalUnbindForeignLocalGameHostRequest(P{}.varint(1, 1).b), true);
  EXPECT_EQ(UnmarshalUnbindForeignLocalGameHostRequest(P{}.varint(1, 1).varint(1, 0).b), false);
  EXPECT_EQ(UnmarshalUnbindForeignLocalGameHostRequest(P{}.varint(1, 2).b).error(), ErrMalformedEnvelope);
  EXPECT_EQ(UnmarshalUnbindForeignLocalGameHostRequest(P{}.text(1, "1").b).error(), ErrMalformedEnvelope);
}

// A valid request for a strict decoder. Appending a second copy of a text field is itself refused,
// so the cases below that need a different handle or directory write the whole message again.
// Otherwise they would fail for the repetition and prove nothing about the value.
P authorize() { return P{}.text(1, kHandle).text(2, kAccount).text(3, kHost).text(4, "/srv/backups"); }

TEST(RepositoryMessages, AuthorizeReadAndRevokeRequests) {
  auto got = UnmarshalAuthorizeBackupRepositoryRequest(authorize().b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SelectionHandle, kHandle);
  EXPECT_EQ(got->NativeDirectory, "/srv/backups");
  expectVerdicts(UnmarshalAuthorizeBackupRepositoryRequest,
                 {
                     {"field 5 skipped", authorize().varint(5, 1), true},
                     {"upper-case handle", P{}.text(1, kUpperHandle).text(2, kAccount).text(3, kHost).text(4, "/x"), false},
                     {"63-digit handle", P{}.text(1, kHandle.substr(1)).text(2, kAccount).text(3, kHost).text(4, "/x"), false},
                     {"text twice", authorize().text(2, kAccount), false},
                     {"varint field", P{}.text(1, kHandle).text(2, kAccount).text(3, kHost).varint(4, 1), false},
                     {"tab in directory", P{}.text(1, kHandle).text(2, kAccount).text(3, kHost).text(4, "/a\tb"), false},
                     {"empty directory", P{}.text(1, kHandle).text(2, kAccount).text(3, kHost), false},
                     {"4096-byte directory", P{}.text(1, kHandle).text(2, kAccount).text(3, kHost).text(4, std::string(4096, 'd')), true},
                     {"4097-byte directory", P{}.text(1, kHandle).text(2, kAccount).text(3, kHost).text(4, std::string(4097, 'd')), false},
                 });

  EXPECT_EQ(UnmarshalGetBackupRepositoryRequest(P{}.text(1, kHost).text(3, "ignored").b), std::string(kHost));
  // Fields other than the host ID are ignored in value but not in form: a varint in field 2 or a
  // line break in field 4 still refuses the request, while the plain text in field 3 above passes.
  expectVerdicts(UnmarshalGetBackupRepositoryRequest,
                 {
                     {"no host", P{}.text(2, "x"), false},
                     {"host twice", P{}.text(1, kHost).text(1, kHost), false},
                     {"ignored field as varint", P{}.text(1, kHost).varint(2, 1), false},
                     {"ignored field with control", P{}.text(1, kHost).text(4, "\n"), false},
                     {"upper case", P{}.text(1, kUpper), false},
                 });

  // The largest revision accepted, 2^63 - 1. The table below refuses 2^63, which fits the unsigned
  // field but not a signed 64-bit integer, and also refuses 0.
  auto revoke = UnmarshalRevokeBackupRepositoryRequest(P{}.text(1, kHost).varint(2, (1ull << 63) - 1).varint(3, 1).text(4, "x").b);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->ExpectedRevision, (1ull << 63) - 1);
  EXPECT_TRUE(revoke->Confirmed);
  // A missing confirmation decodes successfully as false, so whoever handles the request has to
  // look at Confirmed. The storage root decoder differs here and refuses an unconfirmed request
  // itself.
  expectVerdicts(UnmarshalRevokeBackupRepositoryRequest,
                 {
                     {"unconfirmed", P{}.text(1, kHost).varint(2, 1), true},
                     {"revision 0", P{}.text(1, kHost).varint(2, 0).varint(3, 1), false},
                     {"revision 2^63", P{}.text(1, kHost).varint(2, 1ull << 63).varint(3, 1), false},
                     {"confirmed 2", P{}.text(1, kHost).varint(2, 1).varint(3, 2), false},
                     {"revision as text", P{}.text(1, kHost).text(2, "1"), false},
                 });
}

TEST(RepositoryMessages, AuthorizationRoundTripsAndIsChecked) {
  const RepositoryAuthorization a{std::string(kJob), "D:/Backups", "AUTHORIZED", 12};
  EXPECT_EQ(UnmarshalRepositoryAuthorization(MarshalRepositoryAuthorization(a)), a);
  const RepositoryAuthorization none{"", "", "NOT_CONFIGURED", 0};
  Bytes none_bytes = MarshalRepositoryAuthorization(none);
  // Empty strings are left out, so fields 1 and 2 are missing, while the revision is written even
  // when it is 0. Reading these bytes back must restore the same value, which shows that an
  // unconfigured repository needs neither an ID nor a revision.
  EXPECT_EQ(test::ProtocDecodeRaw(none_bytes), "3: \"NOT_CONFIGURED\"\n4: 0\n");
  EXPECT_EQ(UnmarshalRepositoryAuthorization(none_bytes), none);

  // The encoder does not validate, which lets it produce the broken records that the decoder has
  // to refuse.
  auto encode = [](std::string id, std::string path, std::string state, std::uint64_t rev) {
    return MarshalRepositoryAuthorization({std::move(id), std::move(path), std::move(state), rev});
  };
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Each row breaks one rule and is otherwise acceptable. State names are case-sensitive, and the
  // ID must be canonical in the UNAVAILABLE state too, not just in the authorized one.
  const std::vector<Case> refused = {
      {"authorized without ID", encode("", "p", "AUTHORIZED", 3)},
      {"authorized revision 0", encode(std::string(kJob), "p", "AUTHORIZED", 0)},
      {"unknown state", encode(std::string(kJob), "p", "authorized", 3)},
      {"641-byte path", encode(std::string(kJob), std::string(641, 'p'), "AUTHORIZED", 3)},
      {"revision 2^53", encode(std::string(kJob), "p", "AUTHORIZED", 1ull << 53)},
      {"ID not canonical", encode(std::string(kUpper), "p", "UNAVAILABLE", 3)},
  };
  for (const Case& c : refused) EXPECT_EQ(UnmarshalRepositoryAuthorization(c.payload).error(), ErrMalformedEnvelope) << c.name;
  // Path length and revision both at their upper limits, 640 bytes and 2^53 - 1. The refused rows
  // above hold the next value of each, 641 and 2^53.
  EXPECT_TRUE(UnmarshalRepositoryAuthorization(encode(std::string(kJob), std::string(640, 'p'), "REAUTHORIZATION_REQUIRED", (1ull << 53) - 1)));
}

P change() { return P{}.text(1, kHandle).text(2, kHost).varint(3, 5).varint(4, 1).text(5, "/srv/games"); }
// The cancel form carries just the host, the confirmation and the job. It shares no field with the
// change form except host and confirmation, so adding a handle, directory or revision mixes the
// two forms without repeating a field.
P cancel() { return P{}.text(2, kHost).varint(4, 1).text(6, kJob); }

TEST(StorageRootMessages, ChangeAndCancelForms) {
  auto got = UnmarshalChangeGameHostStorageRootRequest(change().b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ExpectedRootRevision, 5u);
  EXPECT_TRUE(got->Confirmed);
  EXPECT_TRUE(got->CancelJobID.empty());
  auto c = UnmarshalChangeGameHostStorageRootRequest(cancel().b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CancelJobID, kJob);

  // The job ID selects the form, and the forms may not be mixed: a change naming a job is refused,
  // as is a cancel with a handle, directory or revision. Both need the confirmation. The revision
  // limit is 2^53 - 1, lower than the 2^63 - 1 of the repository revoke request. Field 7 is
  // skipped without a look at its content, so even a tab passes.
  expectVerdicts(UnmarshalChangeGameHostStorageRootRequest,
                 {
                     {"change naming a cancel job", change().text(6, kJob), false},
                     {"cancel with handle", cancel().text(1, kHandle), false},
                     {"cancel with directory", cancel().text(5, "/x"), false},
                     {"cancel with revision", cancel().varint(3, 1), false},
                     {"cancel unconfirmed", P{}.text(2, kHost).varint(4, 0).text(6, kJob), false},
                     {"change unconfirmed", P{}.text(1, kHandle).text(2, kHost).varint(3, 5).text(5, "/x"), false},
                     {"change revision 2^53", P{}.text(1, kHandle).text(2, kHost).varint(3, 1ull << 53).varint(4, 1).text(5, "/x"), false},
                     {"change revision 2^53-1", P{}.text(1, kHandle).text(2, kHost).varint(3, (1ull << 53) - 1).varint(4, 1).text(5, "/x"), true},
                     {"change without directory", P{}.text(1, kHandle).text(2, kHost).varint(3, 5).varint(4, 1), false},
                     {"upper-case handle", P{}.text(1, kUpperHandle).text(2, kHost).varint(3, 5).varint(4, 1).text(5, "/x"), false},
                     {"host twice", change().text(2, kHost), false},
                     {"field 7 skipped", change().text(7, "\t"), true},
                 });
}

// Field 4 is written as 0 on purpose: it is accepted when absent or 0 and refused when 1. The
// upper-case handle is equally intended, since this request takes either case.
P exportRequest() {
  return P{}
      .text(1, kJob)
      .varint(2, 3)
      .text(3, kUpperHandle)
      .varint(4, 0)
      .text(5, kHost)
      .text(6, kJob)
      .text(7, kProfile)
      .text(8, "/home/player/Exports")
      .text(9, "world.zip");
}

TEST(ExportMessages, ExportRequest) {
  auto got = UnmarshalExportManagedDataItemRequest(exportRequest().b);
  ASSERT_TRUE(got);
  // The handle keeps the case it was sent in; it is not converted to lower case.
  EXPECT_EQ(got->SelectionHandle, kUpperHandle);
  EXPECT_EQ(got->NativeFileName, "world.zip");
  // Builds a valid request lacking field n, so a case can supply its own value for that field
  // without repeating it. Field 4 is never written here, so without(4) is simply the complete
  // request.
  auto without = [](std::uint32_t n) {
    P p;
    if (n != 1) p.text(1, kJob);
    if (n != 2) p.varint(2, 3);
    if (n != 3) p.text(3, kHandle);
    if (n != 5) p.text(5, kHost);
    if (n != 6) p.text(6, kJob);
    if (n != 7) p.text(7, kProfile);
    if (n != 8) p.text(8, "/x");
    if (n != 9) p.text(9, "f");
    return p;
  };
  // The file name must be a single path component: both kinds of slash, a colon and ".." are
  // refused. The directory must be absolute, and drive-letter, UNC and device forms are refused
  // along with relative ones.
  expectVerdicts(UnmarshalExportManagedDataItemRequest,
                 {
                     {"field 4 absent", without(4), true},
                     {"field 4 set to 1", without(4).varint(4, 1), false},
                     {"revision 0", without(2).varint(2, 0), false},
                     {"no item", without(1), false},
                     {"no job", without(6), false},
                     {"handle of 63", without(3).text(3, kHandle.substr(1)), false},
                     {"handle not hex", without(3).text(3, std::string(64, 'g')), false},
                     {"file name a:b", without(9).text(9, "a:b"), false},
                     {"file name ..", without(9).text(9, ".."), false},
                     {"file name with slash", without(9).text(9, "a/b"), false},
                     {"file name with backslash", without(9).text(9, "a\\b"), false},
                     {"no file name", without(9), false},
                     {"relative directory", without(8).text(8, "Exports"), false},
                     {"drive-letter directory", without(8).text(8, "C:\\Exports"), false},
                     {"UNC directory", without(8).text(8, "\\\\server\\share"), false},
                     {"device directory", without(8).text(8, "\\\\?\\C:\\x"), false},
                     {"item twice", exportRequest().text(1, kJob), false},
                 });
}

// Builds a version 7 UUID, recognizable by the 7 that opens its third group. The caller supplies
// the twelfth digit of the last group, which must be a lower-case hexadecimal digit for the text
// to be canonical.
std::string v7(char last) { return std::string("0190f5b2-7c3d-7a4e-8f00-0123456789a") + last; }

// The three IDs end in different digits, and the key and transcript have different fill bytes, so
// values landing in each other's fields can be told apart. The expiry is a time in milliseconds
// that falls in the year 2030.
P sign() {
  return P{}
      .text(1, v7('1'))
      .text(2, v7('2'))
      .text(3, v7('3'))
      .varint(4, 1'900'000'000'000)
      .bytes(5, 32, 1)
      .bytes(6, 32, 2)
      .text(7, "LIVE_SAVE");
}

TEST(TransferMessages, SignRequest) {
  auto got = UnmarshalSignTransferEndpointRequest(sign().b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, v7('1'));
  EXPECT_EQ(got->SourceID, v7('2'));
  EXPECT_EQ(got->NodeID, v7('3'));
  EXPECT_EQ(got->SourceKind, "LIVE_SAVE");
  EXPECT_EQ(got->ExpiresAtUnixMS, 1'900'000'000'000);
  EXPECT_EQ(got->EndpointPublicKey, Bytes(32, 1));

  // Same approach as in the export test: a repeated field is refused here as well, so the altered
  // value has to take the place of the omitted one.
  auto without = [](std::uint32_t n) {
    P p;
    if (n != 1) p.text(1, v7('1'));
    if (n != 2) p.text(2, v7('2'));
    if (n != 3) p.text(3, v7('3'));
    if (n != 4) p.varint(4, 1'900'000'000'000);
    if (n != 5) p.bytes(5, 32);
    if (n != 6) p.bytes(6, 32);
    if (n != 7) p.text(7, "CONFIG");
    return p;
  };
  // An empty source kind is not the same as a missing one. Field 7 must be present, but it may be
  // empty, and the decoder then returns the empty text and does not substitute a kind.
  auto empty_kind = UnmarshalSignTransferEndpointRequest(without(7).text(7, "").b);
  ASSERT_TRUE(empty_kind);
  EXPECT_EQ(empty_kind->SourceKind, "");

  // Unlike the other requests tested here, an additional field is not skipped: field 8 refuses the
  // message. An expiry of ~0 arrives as -1 once read as signed. The far expiry is positive but,
  // expressed in nanoseconds, would not fit 64 signed bits, whose range ends in 2262.
  expectVerdicts(UnmarshalSignTransferEndpointRequest,
                 {
                     {"without field 7", without(7), false},
                     {"without expiry", without(4), false},
                     {"with field 8", sign().text(8, "x"), false},
                     {"session twice", without(1).text(1, v7('1')).text(1, v7('1')), false},
                     {"version 4 session", without(1).text(1, std::string(kAccount)), false},
                     {"upper-case node", without(3).text(3, "0190F5B2-7C3D-7A4E-8F00-0123456789A3"), false},
                     {"31-byte key", without(5).bytes(5, 31), false},
                     {"33-byte transcript", without(6).bytes(6, 33), false},
                     {"expiry 0", without(4).varint(4, 0), false},
                     {"expiry negative", without(4).varint(4, ~0ull), false},
                     {"expiry as text", without(4).text(4, "1"), false},
                     {"expiry beyond the year 2262", without(4).varint(4, (1ull << 63) - 1), false},
                     {"unknown source kind", without(7).text(7, "backup"), false},
                     {"key as varint", without(5).varint(5, 1), false},
                     {"over 1024 bytes", without(5).bytes(5, 1024), false},
                 });
}

TEST(LocalGameHostMessages, EncodersMatchAnIndependentDecoder) {
  LocalGameHostState s;
  s.InstallationID = "inst";
  s.HostID = std::string(kHost);
  s.BindingState = "BOUND";
  // The values differ from one another so that swapped fields show up in the output, and the byte
  // total exceeds 32 bits so that a narrowing conversion would too.
  s.ManagedDataSummary = ManagedDataSummary{1, 2, 3, 4, 5'000'000'000, 6, 7};
  // The empty entry in the middle must vanish without ending the list, leaving two occurrences of
  // field 8.
  s.NodeCapabilities = {"A_V1", "", "B_V2"};
  s.ResourceVersion = 0;
  // A raw decoder has no schema and prints a length-delimited value as a nested message if it
  // happens to parse as one. Bytes chosen for these tests must not do so, or the expected text
  // changes shape; 0x01 would be a tag for field number 0, which is invalid.
  s.NodeEd25519PublicKey = Bytes{0x01, 0xff};
  s.OS = "linux";
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalLocalGameHostState(s)),
            "1: \"inst\"\n"
            "4: \"2190f5b2-7c3d-4a4e-8f00-0123456789ab\"\n"
            "5: \"BOUND\"\n"
            "7 {\n  1: 1\n  2: 2\n  3: 3\n  4: 4\n  5: 5000000000\n  6: 6\n  7: 7\n}\n"
            "8: \"A_V1\"\n8: \"B_V2\"\n"
            "9: 0\n"
            "10: \"\\001\\377\"\n"
            "14: \"linux\"\n");
  // A present summary of zeros is still written as field 7.
  LocalGameHostState zero;
  zero.ManagedDataSummary = ManagedDataSummary{};
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalLocalGameHostState(zero)),
            "7 {\n  1: 0\n  2: 0\n  3: 0\n  4: 0\n  5: 0\n  6: 0\n  7: 0\n}\n9: 0\n");

  // The empty job ID, job state and stage leave a gap from field 5 to field 9, where the
  // irreversible flag appears as 1. The empty error code is left out as well.
  GameHostStorageRootState root{"D:/Games", "READY", 100, 50, 3, "", "", "", true, ""};
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalGameHostStorageRootState(root)),
            "1: \"D:/Games\"\n2: \"READY\"\n3: 100\n4: 50\n5: 3\n9: 1\n");
  // A size of 0 is still written, whereas the empty error code is not.
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalManagedDataExportResult({"SAVED", 0, "ab", ""})),
            "1: \"SAVED\"\n2: 0\n3: \"ab\"\n");
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalForeignBindingSummary({std::string(kHost), "Den", "a***@b.c"})),
            "1: \"2190f5b2-7c3d-4a4e-8f00-0123456789ab\"\n2: \"Den\"\n3: \"a***@b.c\"\n");
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalSignTransferEndpointResponse({"dev", Bytes{0x00, 0x41}, Bytes{0x42}})),
            "1: \"dev\"\n2: \"\\000A\"\n3: \"B\"\n");
}

TEST(MeasurementGate, IdleGateHasExactlyThreeFields) {
  // 30000 takes three varint bytes: the low seven bits are 0x30, sent as 0xb0, the next seven are
  // 0x6a, sent as 0xea, and the remaining 1 follows. The retry delay is written although it is 0,
  // but the false flag and the empty job ID are left out, so fields 1, 2 and 5 remain.
  EXPECT_EQ(marshalManualMeasurementGate({30'000, 0, false, "", 9}), (Bytes{0x08, 0xb0, 0xea, 0x01, 0x10, 0x00, 0x28, 0x09}));
  EXPECT_EQ(test::ProtocDecodeRaw(marshalManualMeasurementGate({30'000, 1200, true, std::string(kJob), 10})),
            "1: 30000\n2: 1200\n3: 1\n4: \"3190f5b2-7c3d-4a4e-8f00-0123456789ab\"\n5: 10\n");
}

}  // namespace
}  // namespace qb::desktop::ipc
