// The signature envelope every signed mod document travels in, the header
// every signed body carries, and the evidence a successful verification
// leaves. The signature covers the tag "QuillBrook.ModSignature.V1", the
// purpose and the key id (each ended by a line feed) followed by the
// canonical body; BodySHA256 covers the body exactly as sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/signing/trust.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::signing {

// The one refusal of every signature check, whatever its cause.
inline const Error ErrUntrusted = Error::New("MOD_SIGNATURE_UNTRUSTED");

// In JSON Body and Signature are padded standard base64 and BodySHA256 an
// array of 32 numbers.
struct Envelope {
  std::string Purpose;
  std::string KeyID;
  json::Bytes Body;
  json::Bytes Signature;
  std::array<std::uint8_t, 32> BodySHA256{};

  // The envelope as a command carries it. Only the four command purposes
  // travel in commands (ErrUntrusted for the material ones); the result of
  // the wire record's structure check comes with it (ErrInvalidValue).
  Result<modwire::SignedAuthorization> WireAuthorization() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};
QB_JSON_FIELDS(Envelope, field("purpose", &Envelope::Purpose), field("key_id", &Envelope::KeyID),
               field("body", &Envelope::Body), field("signature", &Envelope::Signature),
               field("body_sha256", &Envelope::BodySHA256));

struct Header {
  domain::ID ID;  // the signed object; also the object of the trust query
  domain::Decimal Revision;
  Time IssuedAt{};
  Time ExpiresAt{};  // exclusive

  // ErrInvalidValue unless the id and revision are valid, both times pass
  // validTime and IssuedAt lies before ExpiresAt.
  Error validate() const;
  friend bool operator==(const Header&, const Header&) = default;
};
QB_JSON_FIELDS(Header, field("id", &Header::ID), field("revision", &Header::Revision),
               field("issued_at", &Header::IssuedAt), field("expires_at", &Header::ExpiresAt));

struct Evidence {
  ModSignaturePurpose Purpose;
  std::string KeyID;
  signing::Header Header;
  domain::Digest CanonicalSHA256;  // of the canonical body
  domain::Decimal TrustRevision;   // of the key record that verified it

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// A verified record with what proved it.
template <class T>
struct Verified {
  T Record;
  signing::Evidence Evidence;
};

// A time of a signed document or key window: not the zero time, in the
// years 1 to 9999 and a whole number of microseconds (times here are UTC by
// type).
bool validTime(Time t);
// The lower-case hex SHA-256 of encoded.
domain::Digest digest(std::string_view encoded);
// The text the signature covers.
std::string preimage(std::string_view purpose, std::string_view key_id, std::string_view canonical);

namespace detail {
// A present decimal of at least 1: the counters of scopes and bindings.
bool atLeastOne(const domain::Decimal& d);
// The envelope of a command's signed authorization; a body digest that is
// not 32 bytes long is left zero, which no body matches.
Envelope fromWire(const modwire::SignedAuthorization& a);
// The canonical body of e after the checks of purpose, key id, sizes and
// body digest; ErrUntrusted for every refusal.
Result<std::string> body(const Envelope& e, std::string_view expected, std::int64_t maximum);
}  // namespace detail

}  // namespace qb::modmanager::signing
