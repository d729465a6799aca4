// What the message codecs of the desktop IPC share beyond the envelope: the
// three strengths of identifier checks, the text rule of strict fields, and
// one field reader whose strictness each codec chooses (size cap, which
// numbers it lists, what an unlisted or repeated field does, how texts are
// checked). Stateless; usable from any thread.
//
//   std::string host;
//   std::uint64_t revision = 0;
//   QB_CHECK(storageFields(payload, 4, {2}, [&](const MessageField& f) -> Error {
//     if (f.number == 1) host = std::string(f.text);
//     if (f.number == 2) revision = f.value;
//     return {};
//   }));
//
// Every wire failure of the reader is ErrMalformedEnvelope itself; an error
// the consumer returns comes back unchanged and stops the walk at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

using encoding::ByteView;

// ---- identifier strengths

// The length of an identifier in UUID text form.
inline constexpr std::size_t uuidTextBytes = 36;

// Length only: exactly 36 bytes, whatever they are.
bool hasUUIDTextLength(std::string_view id);
// Canonical lower-case UUID text of any version: 36 bytes, "-" at 8, 13, 18
// and 23, every other byte one of 0-9 and a-f.
bool isCanonicalUUID(std::string_view id);
// Canonical lower-case text of a version-7 UUID with the standard variant.
bool isUUIDv7(std::string_view id);

// ---- texts

// The text rule of strict fields: valid UTF-8 without any character below
// U+0020 and without U+007F.
bool validFieldText(std::string_view text);

// ---- the field reader

// How a listed field travels: a varint, or length-delimited bytes that are
// either a text (checked by FieldRules::text) or taken as they are.
enum class FieldWire : std::uint8_t { Varint, Text, Bytes };

struct FieldRule {
  std::uint32_t number = 0;
  FieldWire wire = FieldWire::Text;
};

// What a field whose number the rules do not list does.
enum class UnlistedFields : std::uint8_t {
  Skip,                   // skipped by its wire type, groups included
  Refuse,                 // the payload is malformed
  IgnoreLengthDelimited,  // read and ignored when length-delimited; any other wire type is malformed
};

// What a second occurrence of a listed field does.
enum class RepeatedFields : std::uint8_t {
  Refuse,  // the payload is malformed
  Allow,   // handed to the consumer again (last wins, or append for lists)
};

// How the bytes of a FieldWire::Text field are checked.
enum class TextCheck : std::uint8_t {
  None,        // raw bytes
  UTF8,        // valid UTF-8
  NoControls,  // validFieldText
};

struct FieldRules {
  // Longer payloads are malformed before anything is read; 0 sets no cap.
  std::size_t maximumBytes = 0;
  std::span<const FieldRule> fields;
  UnlistedFields unlisted = UnlistedFields::Skip;
  RepeatedFields repeated = RepeatedFields::Refuse;
  TextCheck text = TextCheck::NoControls;
};

// One listed field as the consumer sees it: value for a varint, text (a view
// into the payload) for a length-delimited field.
struct MessageField {
  std::uint32_t number = 0;
  std::uint64_t value = 0;
  std::string_view text;

  ByteView bytes() const { return encoding::AsBytes(text); }
};

// Returns nothing to take the field, or the error that refuses it.
using FieldConsumer = std::function<Error(const MessageField&)>;

// Walks the payload's fields in order under the rules and hands each listed
// field to consume. Broken tags and values, field number 0, wire types other
// than the rule's, refused repeats and unlisted fields, texts that fail the
// check and groups nested deeper than 10000 are ErrMalformedEnvelope.
Error readFields(ByteView payload, const FieldRules& rules, const FieldConsumer& consume);

// The strict reader of the storage, repository and game host messages: at
// most 8192 bytes; fields 1 to highestField are listed (those in
// varintFields as varints, the others as texts under validFieldText), each
// at most once; higher numbers are skipped. A consumer's refusal is
// returned as it is.
inline constexpr std::size_t maximumStorageFieldsBytes = 8192;
Error storageFields(ByteView payload, std::uint32_t highestField,
                    std::initializer_list<std::uint32_t> varintFields, const FieldConsumer& consume);
// storageFields with the highest field fixed at 4.
Error repositoryFields(ByteView payload, std::initializer_list<std::uint32_t> varintFields,
                       const FieldConsumer& consume);

// The lenient reader of the identity, room and diagnostics requests: no size
// cap, later fields replace earlier ones (lists append) and texts are raw
// bytes; unlisted says what the request's decoder style does with other
// numbers.
Error lenientFields(ByteView payload, UnlistedFields unlisted, std::span<const FieldRule> table,
                    const FieldConsumer& consume);

}  // namespace qb::desktop::ipc
