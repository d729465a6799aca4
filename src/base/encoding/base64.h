// Base64 in the four forms the service speaks: the standard and the URL-safe
// alphabet (RFC 4648 sections 4 and 5), each padded or unpadded.
//
//   std::string text = encoding::StdEncoding.Encode(key);
//   QB_TRY(encoding::RawURLEncoding.Decode(token));
//
// Decoding is strict, like Go's Encoding.Strict(): a text is accepted only if
// encoding its result gives the same text back. Wrong or missing padding,
// padding on an unpadded form, non-zero trailing bits, characters outside the
// alphabet and white space (including the CR/LF that Go's decoder skips) are
// all refused, so one byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::encoding {

// Every decoding failure wraps this sentinel; the text names the offset.
inline const Error ErrInvalidBase64 = Error::New("illegal base64 data");

class Base64 {
 public:
  constexpr Base64(bool url, bool padded) : url_(url), padded_(padded) {}

  std::string Encode(ByteView data) const;
  std::string Encode(std::string_view data) const { return Encode(AsBytes(data)); }
  Result<Bytes> Decode(std::string_view text) const;

  // The length of the text Encode writes for n bytes.
  std::size_t EncodedLen(std::size_t n) const;
  // The most bytes a text of n characters decodes to: exact for the
  // unpadded forms, up to two more than the result for the padded ones.
  std::size_t DecodedLen(std::size_t n) const;

  bool url() const { return url_; }
  bool padded() const { return padded_; }

 private:
  bool url_;
  bool padded_;
};

inline constexpr Base64 StdEncoding{false, true};
inline constexpr Base64 RawStdEncoding{false, false};
inline constexpr Base64 URLEncoding{true, true};
inline constexpr Base64 RawURLEncoding{true, false};

}  // namespace qb::encoding
