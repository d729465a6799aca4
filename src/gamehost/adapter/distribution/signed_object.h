// The pattern every signed catalog object follows (source policies, game
// releases, tool packages, SteamCMD bootstrap bindings): the wire is read
// closed into the object's record and validated by the object's rules; the
// same wire gives a SignedObject (its canonical JSON, that text's SHA-256,
// and the bytes the signature covers: the object's context tag with its
// zero byte, then the canonical object without its signature member); and
// the signature must verify with the distribution key its signing_key_id
// names, signed at most five minutes ahead of now. All functions here are
// free of shared state and safe from any thread.
//
//   auto decoded = QB_TRY(distribution::DecodeToolPackage(wire));
//   store(decoded.Signed.Canonical, decoded.Signed.Digest);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time/time.h"
#include "gamehost/adapter/distribution/errors.h"
#include "gamehost/adapter/distribution/validators.h"

namespace qb::gamehost::distribution {

struct SignedObject {
  std::string Canonical;        // canonical JSON of the whole object, signature included
  crypto::Sha256Digest Digest{};  // SHA-256 of Canonical
  std::string SigningInput;     // context tag and zero byte, then the canonical object without signature
};

// A decoded object and what its wire signs; on failure callers use neither.
template <class T>
struct SignedRecord {
  T Record;
  SignedObject Signed;
};

// The distribution keys by key id. Lookups may come from several threads at
// once.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The 32-byte key the id names now, or nothing.
  virtual std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view keyID) const = 0;
};

namespace detail {
// The closed scan of decodeClosedJSON: size, UTF-8, one value at most 24
// levels below the top, no null, no repeated member name, nothing after it.
Result<json::Value> scanClosedTokens(std::string_view wire, std::size_t limit);
json::DecodeOptions closedDecodeOptions();
}  // namespace detail

// Reads wire closed into target: at most limit bytes of valid UTF-8, one
// value with no null and no repeated member name, nested at most 24 levels,
// only members the record declares (matched exactly, else ignoring case),
// each of its field's kind. Omitted members stay zero, for the object's
// rules to judge. Every refusal is ErrInvalid itself.
template <class T>
Error decodeClosedJSON(std::string_view wire, std::size_t limit, T& target) {
  Result<json::Value> value = detail::scanClosedTokens(wire, limit);
  if (!value) return ErrInvalid;
  T out{};
  const json::DecodeOptions opts = detail::closedDecodeOptions();
  json::DecodeContext ctx(opts, wire);
  if (Error err = ctx.Decode(*value, out); err) return ErrInvalid;
  target = std::move(out);
  return {};
}

// One JSON object as a document model (numbers as their text); only white
// space may follow. Repeated names are not looked for: callers hand it text
// that decodeClosedJSON has passed or that the system wrote itself.
Result<json::Value> parseJSONTree(std::string_view wire);

// The canonical forms of wire under contextTag (the tag's text; its zero
// byte is added here).
Result<SignedObject> signedObject(std::string_view wire, std::string_view contextTag);

// Checks signature (standard base64 of 64 bytes) over object.SigningInput
// with the key keyring holds for keyID, and that signingTime (unless zero)
// is at most 300 s after now. Every failure is ErrUntrusted alone.
Error verifySignedObject(Time signingTime, std::string_view keyID, std::string_view signature,
                         const SignedObject& object, const Keyring* keyring, Time now);

// The 64 bytes of a signature: 88 characters of canonical standard base64.
Result<crypto::Ed25519Signature> SignatureBytes(std::string_view signature);

// The common last steps of every object's verification: the decoded object,
// its signing time (the text of signingTime, none for a null member
// pointer), then its signature.
template <class T>
Result<SignedRecord<T>> verifyDecoded(Result<SignedRecord<T>> decoded, std::string T::*signingTime,
                                      const Keyring* keyring, Time now) {
  if (!decoded) return decoded;
  Time at{};
  if (signingTime != nullptr) at = QB_TRY(parseUTCSecond(decoded->Record.*signingTime));
  QB_CHECK(verifySignedObject(at, decoded->Record.SigningKeyID, decoded->Record.Signature, decoded->Signed, keyring,
                              now));
  return decoded;
}

}  // namespace qb::gamehost::distribution
