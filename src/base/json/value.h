// The JSON document model: a small tree that keeps object members in document
// order (duplicates included, when the reader was told to allow them) and
// numbers as the exact text they had, so that a document read and written
// again keeps its bytes.
//
//   json::Value doc = QB_TRY(json::Parse(text));
//   if (const json::Value* v = doc.Find("credential_epoch")) {
//     uint64_t epoch = QB_TRY(v->Uint64());
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace qb::json {

// A number held as text that is not a number, or does not fit the type asked.
inline const Error ErrNumberRange = Error::New("json: number out of range");
// A value of another kind than the accessor asked for.
inline const Error ErrWrongKind = Error::New("json: wrong kind of value");

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object": the words a Go
// decoder's type errors use.
std::string_view KindName(Kind k);

struct Member;

class Value {
public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The null value.
  Value();
  // Copies, moves and the factories are defined in value.cpp: each builds
  // the storage variant's special members, which every file including this
  // header otherwise instantiated for itself.
  Value(const Value &);
  Value(Value &&) noexcept;
  Value &operator=(const Value &);
  Value &operator=(Value &&) noexcept;
  // Frees nested containers with a work list rather than by recursion, so
  // that a deep document cannot exhaust the stack.
  ~Value();

  static Value Null();
  static Value Boolean(bool b);
  // The text is kept as given; the writer refuses it if it is not a JSON
  // number.
  static Value Number(std::string text);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value String(std::string s);
  static Value ArrayOf();
  static Value ArrayOf(Array a);
  static Value ObjectOf();
  static Value ObjectOf(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors for a value known to be of that kind (std::bad_variant_access
  // otherwise: check kind() first, these are not for outside input).
  bool bool_value() const { return std::get<1>(v_); }
  const std::string &number_text() const { return std::get<2>(v_).text; }
  const std::string &string_value() const { return std::get<3>(v_); }
  const Array &array() const { return std::get<4>(v_); }
  Array &array() { return std::get<4>(v_); }
  const Object &object() const;
  Object &object();

  // A number's value, refused unless it is a number of that form and range:
  // Int64 and Uint64 take integers only (no fraction or exponent; "-0" is 0
  // for Int64, and Uint64 refuses any sign), as Go's strconv does; Double
  // takes any number and refuses one beyond the double range (an underflow
  // becomes zero or a subnormal, as in Go).
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  Result<double> Double() const;

  // The member with that key (the last one when the key repeats, as a Go
  // decoder's map would hold), or null when this is not an object or has
  // no such member.
  const Value *Find(std::string_view key) const;
  Value *Find(std::string_view key);

  // Appends a member to an object (this must be an object).
  Value &Add(std::string key, Value v);
  // Appends an element to an array (this must be an array).
  Value &Push(Value v);

  // Overwrites every string, key and number text in this value and below
  // (a document that held a secret) and leaves them empty.
  void WipeStrings();

  // Structural equality: object members compared in order, numbers by text.
  friend bool operator==(const Value &a, const Value &b);

  // Where the reader found this value in its input: [begin, end) byte
  // offsets, or kNoSource for a value built in code. The typed decoder
  // uses them to hand a RawJSON field its exact bytes.
  static constexpr std::size_t kNoSource =
      std::numeric_limits<std::size_t>::max();
  std::size_t source_begin() const { return src_begin_; }
  std::size_t source_end() const { return src_end_; }
  void set_source(std::size_t begin, std::size_t end) {
    src_begin_ = begin;
    src_end_ = end;
  }

private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText &, const NumberText &) = default;
  };
  using Storage = std::variant<std::monostate, bool, NumberText, std::string,
                               Array, Object>;
  explicit Value(Storage v);

  Storage v_;
  std::size_t src_begin_ = kNoSource;
  std::size_t src_end_ = kNoSource;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member &, const Member &) = default;
};

// Whether every value in v sits at most max_depth levels down, the top value
// at level 0. Unlike ReadOptions::max_depth, which counts open containers, a
// scalar inside the deepest container counts a level of its own.
bool NestsWithin(const Value &v, std::size_t max_depth);

inline Value::Value() = default;
inline const Value::Object &Value::object() const { return std::get<5>(v_); }
inline Value::Object &Value::object() { return std::get<5>(v_); }

// True when text is one JSON number by the grammar of RFC 8259 (what the
// reader accepts and the writer writes).
bool ValidNumber(std::string_view text);

} // namespace qb::json
