// Reading one JSON document (RFC 8259) into a Value, with the limits that
// outside input needs: a byte cap and a nesting cap set by the caller,
// duplicate keys refused, nothing but white space after the value, numbers
// kept as their text, and UTF-8 either checked strictly or repaired the way
// Go's decoder repairs it.
//
//   json::ReadOptions opts;
//   opts.max_bytes = 32768;
//   json::Value v = QB_TRY(json::Parse(body, opts));
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"

namespace qb::json {

// Every reader failure wraps one of these sentinels; the message says what
// and where, in the words of Go's decoder where it has them.
inline const Error ErrSyntax = Error::New("json: syntax error");
inline const Error ErrTrailingData = Error::New("json: data after top-level value");
inline const Error ErrDuplicateKey = Error::New("json: duplicate key");
inline const Error ErrTooDeep = Error::New("json: exceeded max depth");
inline const Error ErrTooLarge = Error::New("json: input exceeds size limit");
// Invalid UTF-8 bytes, or a \u escape of a surrogate that is not one half
// of a pair, in strict mode.
inline const Error ErrInvalidUTF8 = Error::New("json: invalid UTF-8");
inline const Error ErrNullValue = Error::New("json: null value not allowed");

// The payload of every reader error (As<ReadError>): the byte offset in the
// input where the fault was found.
struct ReadError {
  std::size_t offset = 0;
};

enum class UTF8Mode {
  // Invalid bytes in a string and lone surrogate escapes are refused.
  kStrict,
  // Each invalid byte and each lone surrogate escape becomes U+FFFD, as Go's
  // encoding/json decoder does.
  kReplace,
};

struct ReadOptions {
  // Containers open at once: with 64, sixty-four nested arrays are read and
  // sixty-five are refused. The scalar at the top counts zero. Reading and
  // freeing a document take no stack per level; writing it and the typed
  // decoder recurse, so limits in the thousands want a thread with room.
  std::size_t max_depth = 64;
  // Input longer than this is refused before it is looked at.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // When true, a repeated key stays in the object as another member (Find
  // and the typed decoder see the last one, as Go does); when false it is
  // refused.
  bool allow_duplicate_keys = false;
  // When false, a null anywhere in the document is refused.
  bool allow_null = true;
  UTF8Mode utf8 = UTF8Mode::kStrict;
  // The text holds a secret (a session token): each string is made at its
  // full length before it is filled, so that no growth frees a part of it
  // unwiped, and Unmarshal wipes the document's strings once it decoded
  // them. The caller wipes the text and what it decoded.
  bool secret = false;
};

// Reads exactly one JSON value. White space (space, tab, line feed,
// carriage return) may stand around it; anything else after it is refused.
// Each value in the result carries its source offsets in text.
Result<Value> Parse(std::string_view text, const ReadOptions& opts = {});

}  // namespace qb::json
