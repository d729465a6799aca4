/*
 * Runs the mod channel client against a fake channel server, and checks opening of sealed source
 * credentials on its own. The client tests share a fixture that builds a new fake and client per
 * test; they resolve a mod to an artifact first and then download that artifact, collecting the
 * chunks in a string. Refusals are checked by error identity, and the fake's request log shows
 * what was sent. The credential test needs no server: it seals to a generated host key and opens
 * with the same key pair.
 */
#include "gamehost/mods/modchannel/channel_client.h"

#include <gtest/gtest.h>

#include "base/crypto/hpke.h"
#include "base/encoding/base64.h"
#include "gamehost/nodestate/trust/errors.h"
#include "support/gamehost/mod_channel.h"
#include "support/netns.h"

namespace qb::gamehost::modchannel {
namespace {

using Mode = test::FakeModChannel::Mode;

class ModChannel : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The returned text is kept as the skip reason, and SetUp skips
  // each test unless it is empty.
  static void SetUpTestSuite() { skip_ = new std::string(test::EnterNewNetworkNamespace()); }
  // The fake must exist before the client, which is built from the fake's own options. A failed
  // assertion here keeps the test body from running, so tests may use client_ without checking it.
  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    fake_ = std::make_unique<test::FakeModChannel>(ca_);
    auto http = http::Client::New(fake_->ClientOptions());
    ASSERT_TRUE(http);
    auto client = NewModChannelClient(*http);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }
  Result<ModArtifact> resolveCurseForge(std::string mod, std::string key = std::string(test::FakeModChannel::kAPIKey)) {
    return client_->Resolve(Background(), fake_->CurseForgeSource(), mod,
                            std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
  }
  // Appends to out without clearing it, so callers pass a fresh string. Returning an empty Error
  // from the callback lets the transfer go on; the result is the content's SHA-256 in hex.
  Result<std::string> download(const ModArtifact& a, std::string* out, const trust::ModSource& s) {
    return client_->Download(Background(), s, a, [&](std::string_view chunk) {
      out->append(chunk);
      return Error{};
    });
  }
  static std::string* skip_;
  // Members are destroyed in reverse order: the client goes before the fake it talks to, and the
  // fake before the CA it was built with.
  test::TestCA ca_;
  std::unique_ptr<test::FakeModChannel> fake_;
  std::optional<ModChannelClient> client_;
};
std::string* ModChannel::skip_ = nullptr;

TEST_F(ModChannel, CurseForgePicksTheNewestReleaseAcrossPages) {
  // Five files at two per page make pages of 2, 2 and 1, so the choice has to be made across
  // pages.
  fake_->SetPageSize(2);
  fake_->AddCurseForgeFile("300", {.id = 11, .content = "aaaa", .date = "2024-05-01T10:00:00Z"});
  fake_->AddCurseForgeFile("300", {.id = 12, .content = "bbbbb", .date = "2024-05-01T10:00:00Z"});
  // Files 13 and 14 carry newer dates than 12 but must lose, one for its release type and one for
  // not being available. File 10 is oldest yet listed last, so list order cannot decide either.
  fake_->AddCurseForgeFile("300", {.id = 13, .content = "c", .date = "2024-06-01T10:00:00Z", .releaseType = 2});
  fake_->AddCurseForgeFile("300", {.id = 14, .content = "d", .date = "2024-07-01T10:00:00Z", .available = false});
  fake_->AddCurseForgeFile("300", {.id = 10, .content = "e", .date = "2024-04-01T10:00:00Z"});
  // A local copy, because Resolve writes through the span and the test looks at this buffer
  // afterwards.
  std::string key(test::FakeModChannel::kAPIKey);
  auto got = client_->Resolve(Background(), fake_->CurseForgeSource(), "300",
                              std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->FileID, "12");  // same date as 11, larger id
  EXPECT_EQ(got->SizeBytes, 5);
  EXPECT_EQ(key, std::string(key.size(), '\0'));  // the caller's key is wiped
  // Three pages of two, each request carrying the key.
  EXPECT_EQ(fake_->Requests().size(), 3u);
  // The index counts files, not pages. The client asks for 100 but gets two at a time, so it has
  // to advance by what it received: 0, 2, 4.
  EXPECT_EQ(fake_->Requests()[2].target, "/v1/mods/300/files?index=4&pageSize=100");

  std::string body;
  auto sha = download(*got, &body, fake_->CurseForgeSource());
  ASSERT_TRUE(sha) << sha.error().Message();
  EXPECT_EQ(body, "bbbbb");
  EXPECT_EQ(*sha, "5e846c64f2db12266e6b658a8e5b5b42cc225419b3ee1fca88acbb181ddfdb52");  // sha256sum of the file
}

TEST_F(ModChannel, RefusalsBeforeAnyRequest) {
  trust::ModSource slash = fake_->CurseForgeSource();
  slash.APIEndpoint += "/";
  trust::ModSource steamKey = fake_->SteamSource();
  std::string key = "k";
  std::string tab = "a\tb";
  // One byte more than 16 KiB.
  std::string longKey(16385, 'k');
  struct Case {
    const char* name;
    trust::ModSource source;
    std::string mod;
    std::string* credential;
  };
  // The cases point at their credentials because Resolve needs a writable span over the caller's
  // buffer. Several cases share this one, which is empty and so has nothing to overwrite.
  std::string none;
  Case cases[] = {
      {"leading zero", fake_->CurseForgeSource(), "0300", &none},
      {"21 digits", fake_->CurseForgeSource(), "123456789012345678901", &none},
      {"trailing slash endpoint", slash, "300", &none},
      {"steam with a credential", steamKey, "300", &key},
      {"tab in the key", fake_->CurseForgeSource(), "300", &tab},
      {"16,385-byte key", fake_->CurseForgeSource(), "300", &longKey},
  };
  for (Case& c : cases) {
    auto got = client_->Resolve(Background(), c.source, c.mod,
                                std::span(reinterpret_cast<std::uint8_t*>(c.credential->data()), c.credential->size()));
    EXPECT_TRUE(Is(got.error(), ErrModSourceFailed)) << c.name;
  }
  // The log covers the whole loop, so this single check proves that none of the cases reached the
  // server.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(ModChannel, SteamDetailsAndDownloadDeliveries) {
  std::string content(1000, 'z');
  fake_->AddSteamItem("777", content);
  std::string none;
  // An empty span means no credential.
  auto got = client_->Resolve(Background(), fake_->SteamSource(), "777", std::span<std::uint8_t>());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->FileID, "777");
  // The brackets of publishedfileids[0] are percent-encoded in the form body.
  EXPECT_EQ(fake_->Requests()[0].body, "itemcount=1&publishedfileids%5B0%5D=777");
  EXPECT_TRUE(Is(client_->Resolve(Background(), fake_->SteamSource(), "778", std::span<std::uint8_t>()).error(),
                 ErrModSourceFailed));  // result 9

  struct Case {
    const char* name;
    test::FakeModChannel::Delivery delivery;
    bool ok;
  };
  // The artifact is resolved once and then downloaded under each delivery. Five redirects pass and
  // six fail, which pins the limit; the size cases miss the 1000 resolved bytes by one in either
  // direction.
  const Case cases[] = {
      {"five redirects", {.redirects = 5}, true},
      {"six redirects", {.redirects = 6}, false},
      {"redirect outside the allow-list", {.redirects = 1, .redirectHost = "elsewhere.example"}, false},
      {"server error", {.mode = Mode::Fail}, false},
      {"one byte longer", {.mode = Mode::Oversized}, false},
      {"one byte shorter", {.mode = Mode::Truncated}, false},
      {"partial range answer", {.mode = Mode::PartialRange}, false},
  };
  for (const Case& c : cases) {
    fake_->SetDelivery("777", c.delivery);
    // Fresh for each case, since download appends. After a refusal its content is not checked, as
    // chunks may have arrived before the error.
    std::string body;
    auto sha = download(*got, &body, fake_->SteamSource());
    EXPECT_EQ(static_cast<bool>(sha), c.ok) << c.name;
    if (sha) {
      EXPECT_EQ(body, content) << c.name;
    } else {
      EXPECT_TRUE(Is(sha.error(), ErrModSourceFailed)) << c.name << ": " << sha.error().Message();
    }
  }
}

// An update time past what Time holds is refused like any other bad
// detail (it overflowed the conversion before). Found by hand beside the
// channel answers fuzz target; the input is among its seeds.
TEST_F(ModChannel, SteamDetailsUpdatedBeyondWhatTimeHoldsAreRefused) {
  // 99999999999 seconds is about 1.0e20 nanoseconds, while a signed 64-bit count ends near
  // 9.22e18.
  fake_->AddSteamItem("779", std::string(64, 'q'), 99999999999);
  auto got = client_->Resolve(Background(), fake_->SteamSource(), "779", std::span<std::uint8_t>());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrModSourceFailed)) << got.error().Message();
  // In nanoseconds this is 9223372036000000000, just under the limit of 9223372036854775807; one
  // second more would pass it.
  fake_->AddSteamItem("780", std::string(64, 'q'), 9223372036);  // 2262-04-11T23:47:16Z, the last second it holds
  auto last = client_->Resolve(Background(), fake_->SteamSource(), "780", std::span<std::uint8_t>());
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->UpdatedAt, Time(std::chrono::seconds(9223372036)));
}

TEST_F(ModChannel, StalledDownloadEndsWithTheCallersContext) {
  fake_->AddSteamItem("5", std::string(4096, 'q'));
  fake_->SetDelivery("5", {.mode = Mode::Stall});
  auto got = client_->Resolve(Background(), fake_->SteamSource(), "5", std::span<std::uint8_t>());
  ASSERT_TRUE(got);
  auto [ctx, cancel] = WithCancel(Background());
  std::string body;
  auto sha = client_->Download(ctx, fake_->SteamSource(), *got, [&](std::string_view chunk) {
    body.append(chunk);
    // Cancelling from inside the callback ensures the transfer has begun. The callback itself
    // reports no error, so the failure below has to come from the context.
    cancel();  // the caller gives up once bytes flow
    return Error{};
  });
  ASSERT_FALSE(sha);
  EXPECT_TRUE(Is(sha.error(), ErrCanceled)) << sha.error().Message();
}

TEST(ModSourceCredential, SealedForOneSourceAndRevision) {
  auto host = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(host);
  auto pub = host->PublicKey();
  const std::string tag = "quillbrook/gamehosting/mod-source-credential/v1";
  // Takes the source ID and revision apart from any ModSource, so later cases can seal for one
  // pair and open with another.
  auto seal = [&](std::string source, std::int64_t revision, std::string plain) {
    auto aad = ModSourceCredentialAAD(source, revision);
    auto sealed = crypto::HpkeSeal(pub, encoding::AsBytes(tag), *aad, encoding::AsBytes(plain));
    return trust::ModSourceCredential{encoding::StdEncoding.Encode(sealed->enc),
                                      encoding::StdEncoding.Encode(sealed->ciphertext)};
  };
  trust::ModSource source;
  source.SourceID = "curseforge-asa";
  source.ChannelType = "CURSEFORGE_ASA_V1";
  source.Revision = 3;
  source.SealedCredential = seal("curseforge-asa", 3, "api-key");
  auto opened = OpenModSourceCredential(&*host, source);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->text(), "api-key");

  auto aad = ModSourceCredentialAAD("ab", 1);
  ASSERT_TRUE(aad);
  // The tag's 47 bytes, a 4-byte length, the 2-byte ID "ab" and an 8-byte revision. Index 50 is
  // the last of the length bytes 47 to 50, so a big-endian length of 2 shows there.
  EXPECT_EQ(aad->size(), 47u + 4 + 2 + 8);
  EXPECT_EQ((*aad)[50], 2);
  EXPECT_TRUE(Is(ModSourceCredentialAAD("AB", 1).error(), trust::ErrInvalid));

  trust::ModSource other = source;
  // Sealed for revision 2 while the source still says 3, so the associated data differs and
  // authentication fails. The error matches both the general and the specific sentinel.
  other.SealedCredential = seal("curseforge-asa", 2, "api-key");
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, other).error(), trust::ErrUntrusted));
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, other).error(), ErrCredentialAuthentication));
  other.SealedCredential = seal("curseforge-other", 3, "api-key");
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, other).error(), trust::ErrUntrusted));

  trust::ModSource unpadded = source;
  // A 32-byte X25519 value encodes to 44 base64 characters ending in one padding sign; without it
  // the strict decoder refuses.
  unpadded.SealedCredential->Enc.pop_back();
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, unpadded).error(), trust::ErrInvalid));
  trust::ModSource shortEnc = source;
  // One byte short of an X25519 public value.
  shortEnc.SealedCredential->Enc = encoding::StdEncoding.Encode(std::string(31, 'e'));
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, shortEnc).error(), trust::ErrInvalid));
  trust::ModSource shortCT = source;
  // Sixteen bytes is just an AEAD tag, with no plaintext behind it.
  shortCT.SealedCredential->Ciphertext = encoding::StdEncoding.Encode(std::string(16, 'c'));
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, shortCT).error(), trust::ErrInvalid));
  trust::ModSource unprintable = source;
  // This one decrypts correctly; the newline in the plaintext is what gets it refused, hence
  // invalid rather than untrusted.
  unprintable.SealedCredential = seal("curseforge-asa", 3, "key\n");
  EXPECT_TRUE(Is(OpenModSourceCredential(&*host, unprintable).error(), trust::ErrInvalid));
  EXPECT_TRUE(Is(OpenModSourceCredential(nullptr, source).error(), trust::ErrInvalid));
}

}  // namespace
}  // namespace qb::gamehost::modchannel
