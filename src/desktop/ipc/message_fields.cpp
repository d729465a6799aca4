/*
 * Walks the wire fields of a payload in order, checks each against a rule table and passes the
 * listed ones to a consumer. readFields does all the walking; the other readers only fill in a
 * FieldRules with their own limits and strictness and call it. Consumption happens during the
 * walk, so when a later field is refused the consumer has already seen the earlier ones, and
 * whatever it built must be dropped on error.
 */
#include "desktop/ipc/message_fields.h"

#include <array>
#include <set>

#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"
#include "base/wire/fields.h"

namespace qb::desktop::ipc {

// Looks at the length only; any text of that size passes, whatever its characters.
bool hasUUIDTextLength(std::string_view id) { return id.size() == uuidTextBytes; }

bool isCanonicalUUID(std::string_view id) { return uuid::ValidCanonical(id); }

bool isUUIDv7(std::string_view id) { return uuid::ValidCanonicalV7(id); }

bool validFieldText(std::string_view text) {
  // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and fail the
  // test below 0x20, refusing all non-ASCII text. Empty text passes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return encoding::ValidUTF8(text);
}

namespace {

// The index of the rule for number in rules.fields, or -1.
std::ptrdiff_t findRule(const FieldRules& rules, std::uint32_t number) {
  for (std::size_t i = 0; i < rules.fields.size(); ++i) {
    if (rules.fields[i].number == number) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Which listed fields were seen, by rule index: a bit mask for the first 64
// rules (every message here), a set beyond.
class SeenRules {
 public:
  // False when index was seen before; otherwise records it.
  bool Once(std::size_t index) {
    // Shifting a 64-bit value by 64 or more is undefined, so higher indexes go to the set.
    if (index < 64) {
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (mask_ & bit) return false;
      mask_ |= bit;
      return true;
    }
    return rest_.insert(index).second;
  }

 private:
  std::uint64_t mask_ = 0;
  std::set<std::size_t> rest_;
};

bool textPasses(TextCheck check, std::string_view text) {
  switch (check) {
    case TextCheck::None: return true;
    case TextCheck::UTF8: return encoding::ValidUTF8(text);
    case TextCheck::NoControls: return validFieldText(text);
  }
  // Reached only by a value outside the enumeration, which is refused.
  return false;
}

}  // namespace

Error readFields(ByteView payload, const FieldRules& rules, const FieldConsumer& consume) {
  // A maximum of 0 means no size limit.
  if (rules.maximumBytes != 0 && payload.size() > rules.maximumBytes) return ErrMalformedEnvelope;
  wire::FieldIterator it(payload);
  SeenRules seen;
  while (true) {
    auto next = it.Next();
    // A failed result is a broken field, whereas a successful but empty one is the regular end of
    // the payload.
    if (!next) return ErrMalformedEnvelope;
    if (!*next) return {};
    const wire::Field& f = **next;
    const std::ptrdiff_t index = findRule(rules, f.number);
    if (index < 0) {
      switch (rules.unlisted) {
        // Inside the switch, continue moves the enclosing loop on to the next field.
        case UnlistedFields::Skip: continue;
        case UnlistedFields::Refuse: return ErrMalformedEnvelope;
        case UnlistedFields::IgnoreLengthDelimited:
          if (f.type != wire::WireType::Bytes) return ErrMalformedEnvelope;
          continue;
      }
      return ErrMalformedEnvelope;
    }
    const FieldRule* rule = &rules.fields[static_cast<std::size_t>(index)];
    // With repeats allowed the left side is false and nothing is recorded. Otherwise a second
    // occurrence is refused before its type is looked at.
    if (rules.repeated == RepeatedFields::Refuse && !seen.Once(static_cast<std::size_t>(index))) {
      return ErrMalformedEnvelope;
    }
    MessageField field;
    field.number = f.number;
    if (rule->wire == FieldWire::Varint) {
      if (f.type != wire::WireType::Varint) return ErrMalformedEnvelope;
      field.value = f.value;
    } else {
      if (f.type != wire::WireType::Bytes) return ErrMalformedEnvelope;
      field.text = encoding::AsText(f.bytes);
      // The text check applies to Text rules alone; other length-delimited kinds reach the
      // consumer unchecked.
      if (rule->wire == FieldWire::Text && !textPasses(rules.text, field.text)) {
        return ErrMalformedEnvelope;
      }
    }
    QB_CHECK(consume(field));
  }
}

Error storageFields(ByteView payload, std::uint32_t highestField,
                    std::initializer_list<std::uint32_t> varintFields, const FieldConsumer& consume) {
  // The highest field of any storage message is small; the rule table lives
  // on the stack.
  std::array<FieldRule, 32> table{};
  // Keeps the span inside the table: a highest field of 40 becomes 32, and fields 33 to 40 then
  // count as unlisted and are skipped.
  if (highestField > table.size()) highestField = table.size();
  for (std::uint32_t n = 1; n <= highestField; ++n) {
    FieldWire wire = FieldWire::Text;
    for (std::uint32_t v : varintFields) {
      if (v == n) wire = FieldWire::Varint;
    }
    // Field n sits at index n - 1. With a highest field of 4 and varintFields {2}, field 2 is a
    // varint and 1, 3 and 4 are text.
    table[n - 1] = FieldRule{n, wire};
  }
  FieldRules rules;
  rules.maximumBytes = maximumStorageFieldsBytes;
  // Points into the local table, which is fine because readFields finishes before this function
  // returns.
  rules.fields = std::span<const FieldRule>(table.data(), highestField);
  rules.unlisted = UnlistedFields::Skip;
  rules.repeated = RepeatedFields::Refuse;
  rules.text = TextCheck::NoControls;
  return readFields(payload, rules, consume);
}

Error repositoryFields(ByteView payload, std::initializer_list<std::uint32_t> varintFields,
                       const FieldConsumer& consume) {
  return storageFields(payload, 4, varintFields, consume);
}

Error lenientFields(ByteView payload, UnlistedFields unlisted, std::span<const FieldRule> table,
                    const FieldConsumer& consume) {
  FieldRules rules;
  rules.fields = table;
  rules.unlisted = unlisted;
  // Repeats reach the consumer in wire order, so it decides whether the last one wins or all are
  // collected. Text arrives unvalidated, which leaves UTF-8 and control characters to the consumer
  // as well.
  rules.repeated = RepeatedFields::Allow;
  rules.text = TextCheck::None;
  return readFields(payload, rules, consume);
}

}  // namespace qb::desktop::ipc
