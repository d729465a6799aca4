// Typed JSON: a record declares once which field goes under which key, and
// Marshal and Unmarshal do the rest with a Go encoder's and decoder's rules.
//
//   struct Heartbeat {
//     std::string device_id;
//     uint64_t credential_epoch = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> rooms;
//   };
//   QB_JSON_FIELDS(Heartbeat,
//                  field("device_id", &Heartbeat::device_id),
//                  field("credential_epoch", &Heartbeat::credential_epoch),
//                  field("note", &Heartbeat::note, omitempty),
//                  field("rooms", &Heartbeat::rooms, nullempty));
//
//   std::string body = QB_TRY(json::Marshal(hb));
//   Heartbeat got = QB_TRY(json::Unmarshal<Heartbeat>(body, json::DecodeOptions::Strict()));
//
// QB_JSON_FIELDS stands at namespace scope in the record's own namespace.
// Fields are written in the order declared. Supported field types: bool,
// std::string, the integer types, double, float, std::optional<T>,
// std::vector<T>, std::array<T, N>, std::map<std::string, T>, records with
// their own QB_JSON_FIELDS, json::Value (any JSON), json::RawJSON (a value
// kept as its text), json::Bytes (std::vector<uint8_t>: standard padded
// base64 text), qb::Time (RFC 3339 text with nanoseconds) and qb::Duration
// (a whole number of nanoseconds, as Go writes a time.Duration). As in Go, a
// std::array<uint8_t, N> is an array of numbers, not base64.
//
// A type with its own form declares, in its namespace,
//   void JSONEncode(json::Writer& w, const T& v);
//   Error JSONDecode(const json::Value& in, T& out, json::DecodeContext& ctx);
// and optionally bool JSONEmpty(const T& v) for omitempty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/error/error.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/time/time.h"

namespace qb::json {

// A member whose key no field declares, when unknown keys are refused. The
// message is Go's: json: unknown field "name".
inline const Error ErrUnknownField = Error::New("json: unknown field");
// A value of the wrong kind for its field, or a number that does not fit.
inline const Error ErrType = Error::New("json: cannot unmarshal");

struct DecodeOptions {
  ReadOptions read;
  // A member that matches no field fails the decoding (Go's
  // DisallowUnknownFields); otherwise it is skipped.
  bool refuse_unknown_keys = true;
  // When no field has the key exactly, the first field whose key equals it
  // ignoring letter case takes it, as Go's decoder matches names.
  bool fold_case = false;

  // Unknown keys, duplicate keys and invalid UTF-8 refused; names matched
  // exactly; at most 64 levels of nesting.
  static DecodeOptions Strict();
  // Go's json.Unmarshal: unknown keys skipped, a repeated key's last value
  // wins, names matched ignoring case after an exact match fails, invalid
  // UTF-8 replaced with U+FFFD; at most 64 levels of nesting.
  static DecodeOptions Lenient();
};

// A JSON value held as its text (Go's json.RawMessage). Decoding keeps the
// value's exact bytes from the input; encoding checks the text and writes it
// compacted, HTML characters escaped as Go does; an empty text writes null.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// Field options.
struct FieldOption {
  unsigned flag;
};
// Leave the member out when the value is empty: false, 0, "", an empty
// list, map or byte string, an absent optional, a null Value, an empty
// RawJSON (records and times are never empty, as in Go).
inline constexpr FieldOption omitempty{1u};
// Write an empty list, map or byte string as null (a Go nil slice) instead
// of [], {} or "".
inline constexpr FieldOption nullempty{2u};

template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M, class... O>
constexpr FieldSpec<C, M> field(std::string_view key, M C::*member, O... options) {
  static_assert((std::is_same_v<O, FieldOption> && ...), "field options are omitempty and nullempty");
  return FieldSpec<C, M>{key, member, (0u | ... | options.flag)};
}

class DecodeContext;

namespace detail {

template <class T>
concept BoundRecord = requires { qbJsonFields(static_cast<const T*>(nullptr)); };

template <class T>
concept CustomEncode = requires(Writer& w, const T& v) { JSONEncode(w, v); };
template <class T>
concept CustomDecode = requires(const Value& in, T& out, DecodeContext& ctx) {
  { JSONDecode(in, out, ctx) } -> std::same_as<Error>;
};
template <class T>
concept CustomEmpty = requires(const T& v) {
  { JSONEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Cmp, class A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                                   !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                                   !std::is_same_v<T, wchar_t>;

template <class>
inline constexpr bool kUnsupported = false;

// The field descriptions QB_JSON_FIELDS lists, in their order: a plain
// aggregate instead of a std::tuple. Every record's list is built where its
// header is read, in every file that includes the header, and std::tuple's
// constrained constructors took a file that includes a header of many
// records seconds to instantiate; this one is built by aggregate
// initialisation, with nothing to instantiate but its bases.
template <std::size_t I, class S>
struct FieldSlot {
  S spec;
};
template <class Indices, class... S>
struct FieldTable;
template <std::size_t... I, class... S>
struct FieldTable<std::index_sequence<I...>, S...> : FieldSlot<I, S>... {
  static constexpr std::size_t size = sizeof...(S);
};
template <class... S>
constexpr FieldTable<std::index_sequence_for<S...>, S...> MakeFieldTable(S... specs) {
  return {{specs}...};
}
// The I-th field description of a table (its slot's type deduced from the base).
template <std::size_t I, class S>
constexpr const S& FieldAt(const FieldSlot<I, S>& slot) {
  return slot.spec;
}

// The record's field table, evaluated at compile time so that a key given
// twice is a build error.
template <class T>
struct Fields {
  static constexpr auto table = qbJsonFields(static_cast<const T*>(nullptr));
  static constexpr std::size_t size = std::remove_cv_t<decltype(table)>::size;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, size> keysOf(std::index_sequence<I...>) {
    return {FieldAt<I>(table).key...};
  }
  static constexpr std::array<std::string_view, size> keys = keysOf(std::make_index_sequence<size>());

  static constexpr bool unique() {
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (keys[i] == keys[j]) return false;
      }
    }
    return true;
  }
  static_assert(unique(), "QB_JSON_FIELDS declares a key twice");
};

// Go's name matching: equal after folding ASCII letters and the two other
// code points whose case fold reaches ASCII (U+017F long s and U+212A
// Kelvin sign).
bool FoldEqual(std::string_view key, std::string_view name);

std::string EncodeBase64(const Bytes& b);
Result<Bytes> DecodeBase64(std::string_view text);
std::string FormatTime(Time t);
Result<Time> ParseTime(std::string_view text);
Result<float> ParseFloat32(const std::string& text);

// The Go-style type name used in error messages.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (kIsInteger<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else if constexpr (std::is_same_v<T, Time>) return "time.Time";
  else if constexpr (std::is_same_v<T, Duration>)
    return "time.Duration";
  else if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
  else if constexpr (IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return "object";
}

}  // namespace detail

// Handed to a custom decoder and carried down the tree: the options, the
// input text (for RawJSON) and the path of keys for error messages.
class DecodeContext {
 public:
  DecodeContext(const DecodeOptions& opts, std::string_view source) : opts_(opts), source_(source) {}

  const DecodeOptions& options() const { return opts_; }
  // The input the values came from; empty when decoding a Value built in code.
  std::string_view source() const { return source_; }

  // "json: cannot unmarshal <kind> into field a.b of type <type>", wrapping ErrType.
  Error TypeError(const Value& in, std::string_view type) const;
  Error TypeError(std::string_view what, std::string_view type) const;

  // Decodes a nested value into out (what a custom decoder calls for its parts).
  template <class T>
  Error Decode(const Value& in, T& out);

  // Out of line, so that the path vector's growth is compiled once, not in
  // every decoder of a record or map.
  void PushKey(std::string_view key);
  void PopKey() { path_.pop_back(); }

 private:
  std::string path() const;

  const DecodeOptions& opts_;
  std::string_view source_;
  std::vector<std::string_view> path_;
};

namespace detail {

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (CustomEmpty<T>) return JSONEmpty(v);
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Duration>)
    return v == Duration::zero();
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsStdArray<T>::value) return std::tuple_size_v<T> == 0;
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>) return v.is_null();
  else if constexpr (std::is_same_v<T, RawJSON>) return v.empty();
  else return false;
}

template <class T>
void EncodeValue(Writer& w, const T& v);

template <class T, std::size_t... I>
void EncodeRecord(Writer& w, const T& v, std::index_sequence<I...>) {
  w.BeginObject();
  (
      [&] {
        const auto& f = FieldAt<I>(Fields<T>::table);
        const auto& m = v.*(f.member);
        if ((f.flags & omitempty.flag) && IsEmpty(m)) return;
        w.Key(f.key);
        if ((f.flags & nullempty.flag) && IsEmpty(m)) {
          w.Null();
        } else {
          EncodeValue(w, m);
        }
      }(),
      ...);
  w.EndObject();
}

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if (w.error()) return;
  if constexpr (CustomEncode<T>) {
    JSONEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(FormatTime(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.String(EncodeBase64(v));
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders its keys by bytes, as Go sorts a map's keys.
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (BoundRecord<T>) {
    EncodeRecord(w, v, std::make_index_sequence<Fields<T>::size>());
  } else {
    static_assert(kUnsupported<T>, "type has no JSON form: declare QB_JSON_FIELDS or JSONEncode/JSONDecode");
  }
}

// The leaves' decoders, compiled once in bind.cpp rather than inlined into
// every record's decoder in every file that decodes one: at -O2 the leaves
// were most of each record decoder's code. A null leaves the value as it was.
Error DecodeLeaf(DecodeContext& ctx, const Value& in, bool& out);
Error DecodeLeaf(DecodeContext& ctx, const Value& in, std::string& out);
Error DecodeLeaf(DecodeContext& ctx, const Value& in, double& out);
Error DecodeLeaf(DecodeContext& ctx, const Value& in, float& out);
Error DecodeLeaf(DecodeContext& ctx, const Value& in, Time& out);
Error DecodeLeaf(DecodeContext& ctx, const Value& in, Duration& out);
// A null empties the byte string, as it does a Go nil slice.
Error DecodeLeaf(DecodeContext& ctx, const Value& in, Bytes& out);
// A null is kept: the value itself, or its text.
Error DecodeLeaf(DecodeContext& ctx, const Value& in, Value& out);
Error DecodeLeaf(DecodeContext& ctx, const Value& in, RawJSON& out);
// An integer of bits bits within [min, max] (in is not null).
Error DecodeSigned(DecodeContext& ctx, const Value& in, int64_t min, int64_t max, int bits, int64_t& out);
Error DecodeUnsigned(DecodeContext& ctx, const Value& in, uint64_t max, int bits, uint64_t& out);

template <class T>
inline constexpr bool kIsLeaf =
    std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
    std::is_same_v<T, float> || std::is_same_v<T, Time> || std::is_same_v<T, Duration> || std::is_same_v<T, Bytes> ||
    std::is_same_v<T, Value> || std::is_same_v<T, RawJSON>;

template <class I>
Error DecodeInteger(DecodeContext& ctx, const Value& in, I& out) {
  if (in.is_null()) return {};
  constexpr int bits = 8 * sizeof(I);
  if constexpr (std::is_signed_v<I>) {
    int64_t v = 0;
    QB_CHECK(DecodeSigned(ctx, in, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), bits, v));
    out = static_cast<I>(v);
  } else {
    uint64_t v = 0;
    QB_CHECK(DecodeUnsigned(ctx, in, std::numeric_limits<I>::max(), bits, v));
    out = static_cast<I>(v);
  }
  return {};
}

// Index of the key that equals name (or, with fold, the first that equals it
// ignoring case when none is equal), or keys.size() when none does. Out of
// line: one loop for every record, not one unrolled over each record's keys.
std::size_t FindKey(std::span<const std::string_view> keys, std::string_view name, bool fold);

// Index of the field that takes key, or size when none does.
template <class T>
std::size_t FindField(std::string_view key, bool fold) {
  return FindKey(Fields<T>::keys, key, fold);
}

// The key is pushed once here rather than in each field's branch, so that
// a record's decoder holds one copy of the path's bookkeeping, not one a field.
template <class T, std::size_t... I>
Error DecodeField(DecodeContext& ctx, std::size_t index, const Value& in, T& out, std::index_sequence<I...>) {
  Error err;
  ctx.PushKey(Fields<T>::keys[index]);
  (void)((index == I ? (err = ctx.Decode(in, out.*(FieldAt<I>(Fields<T>::table).member)), true) : false) || ...);
  ctx.PopKey();
  return err;
}

Error UnknownField(std::string_view key);

template <class T>
Error DecodeValue(DecodeContext& ctx, const Value& in, T& out) {
  if constexpr (CustomDecode<T>) {
    return JSONDecode(in, out, ctx);
  } else if constexpr (kIsLeaf<T>) {
    return DecodeLeaf(ctx, in, out);
  } else if constexpr (kIsInteger<T>) {
    return DecodeInteger(ctx, in, out);
  } else {
    // Null leaves the field as it was, except that it empties what a Go nil
    // stands for: an optional, a list, a map.
    if (in.is_null()) {
      if constexpr (IsOptional<T>::value) {
        out.reset();
      } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
        out.clear();
      }
      return {};
    }
    if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return ctx.Decode(in, *out);
    } else if constexpr (IsVector<T>::value) {
      if (!in.is_array()) return ctx.TypeError(in, TypeName<T>());
      // Each element decodes in place into a new value, not into a local
      // moved in: one element's decoder and no growth path in each list's.
      const Value::Array& a = in.array();
      T result(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        if constexpr (std::is_same_v<typename T::value_type, bool>) {
          // std::vector<bool> hands out no bool&.
          bool elem = false;
          QB_CHECK(ctx.Decode(a[i], elem));
          result[i] = elem;
        } else {
          QB_CHECK(ctx.Decode(a[i], result[i]));
        }
      }
      out = std::move(result);
      return {};
    } else if constexpr (IsStdArray<T>::value) {
      if (!in.is_array()) return ctx.TypeError(in, TypeName<T>());
      const Value::Array& a = in.array();
      // As in Go: extra elements are dropped, missing ones are zero.
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i < a.size()) {
          QB_CHECK(ctx.Decode(a[i], out[i]));
        } else {
          out[i] = typename T::value_type{};
        }
      }
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (!in.is_object()) return ctx.TypeError(in, TypeName<T>());
      for (const Member& m : in.object()) {
        typename T::mapped_type e{};
        ctx.PushKey(m.key);
        Error err = ctx.Decode(m.value, e);
        ctx.PopKey();
        QB_CHECK(err);
        out.insert_or_assign(m.key, std::move(e));
      }
      return {};
    } else if constexpr (BoundRecord<T>) {
      if (!in.is_object()) return ctx.TypeError(in, "object");
      const DecodeOptions& o = ctx.options();
      for (const Member& m : in.object()) {
        std::size_t i = FindField<T>(m.key, o.fold_case);
        if (i == Fields<T>::size) {
          if (o.refuse_unknown_keys) return UnknownField(m.key);
          continue;
        }
        QB_CHECK(DecodeField(ctx, i, m.value, out, std::make_index_sequence<Fields<T>::size>()));
      }
      return {};
    } else {
      static_assert(kUnsupported<T>, "type has no JSON form: declare QB_JSON_FIELDS or JSONEncode/JSONDecode");
    }
  }
}

}  // namespace detail

template <class T>
Error DecodeContext::Decode(const Value& in, T& out) {
  return detail::DecodeValue(*this, in, out);
}

// Writes v into an open writer (what a custom encoder calls for its parts).
template <class T>
void Encode(Writer& w, const T& v) {
  detail::EncodeValue(w, v);
}

// The JSON text of v: compact, or indented, or (with sort_keys) in the
// sorted-key form of its text read back as a Value.
namespace detail {
// What Marshal does around the encoding of v, out of line since it is the
// same for every type: the first pass's options (unsorted, compact when it
// will be sorted), and the finished text, sorted when opts asks.
WriteOptions MarshalPass(const WriteOptions& opts);
Result<std::string> FinishMarshal(Writer& w, const WriteOptions& opts);
}  // namespace detail

template <class T>
Result<std::string> Marshal(const T& v, const WriteOptions& opts = {}) {
  Writer w(detail::MarshalPass(opts));
  detail::EncodeValue(w, v);
  return detail::FinishMarshal(w, opts);
}

// v as a document model (its text read back; numbers as their text).
template <class T>
Result<Value> ToValue(const T& v) {
  std::string text = QB_TRY(Marshal(v));
  ReadOptions back;
  back.allow_duplicate_keys = true;
  back.max_depth = std::numeric_limits<std::size_t>::max();
  return Parse(text, back);
}

// Decodes a document model into out; fields the document does not name keep
// their values.
template <class T>
Error Decode(const Value& in, T& out, const DecodeOptions& opts = DecodeOptions::Strict()) {
  DecodeContext ctx(opts, {});
  return detail::DecodeValue(ctx, in, out);
}

// Reads one document into a new T. Nothing is returned on failure.
template <class T>
Result<T> Unmarshal(std::string_view text, const DecodeOptions& opts = DecodeOptions::Strict()) {
  Value doc = QB_TRY(Parse(text, opts.read));
  T out{};
  DecodeContext ctx(opts, text);
  Error err = detail::DecodeValue(ctx, doc, out);
  if (opts.read.secret) doc.WipeStrings();
  QB_CHECK(err);
  return out;
}

namespace detail {

// Members the writer writes as they are and the reader reads back as they
// were written: bool, the integers, and strings when valid UTF-8 (the writer
// replaces invalid bytes).
template <class M>
inline constexpr bool kReadsBackAsWritten =
    (std::is_same_v<M, bool> || kIsInteger<M> || std::is_same_v<M, std::string>) && !CustomEncode<M> &&
    !CustomDecode<M>;

template <class T, std::size_t... I>
constexpr bool FlatRecord(std::index_sequence<I...>) {
  return (kReadsBackAsWritten<std::remove_cvref_t<decltype(std::declval<const T&>().*
                                                             (FieldAt<I>(Fields<T>::table).member))>> &&
          ...);
}

template <class T, std::size_t... I>
bool RecordReadsBack(const T& v, std::index_sequence<I...>) {
  [[maybe_unused]] static const T fresh{};
  return (
      [&] {
        const auto& f = FieldAt<I>(Fields<T>::table);
        const auto& m = v.*(f.member);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
          if (!encoding::ValidUTF8(m)) return false;
        }
        // Left out, or written as null: the reader leaves a new record's value.
        if ((f.flags & (omitempty.flag | nullempty.flag)) && IsEmpty(m)) return fresh.*(f.member) == m;
        return true;
      }() &&
      ...);
}

}  // namespace detail

// Whether Unmarshal<T>(Marshal(v)) gives v back exactly, answered without
// writing or reading the text: for a record with no form of its own whose
// fields are all bool, integers or strings, when its strings are valid UTF-8
// and each member left out as empty holds what a new T holds. False means
// not known, so that the caller reads the text back.
template <class T>
bool ReadsBackExactly(const T& v) {
  if constexpr (detail::BoundRecord<T> && !detail::CustomEncode<T> && !detail::CustomDecode<T>) {
    constexpr auto indices = std::make_index_sequence<detail::Fields<T>::size>();
    if constexpr (detail::FlatRecord<T>(indices)) {
      return detail::RecordReadsBack(v, indices);
    } else {
      return false;
    }
  } else {
    return false;
  }
}

}  // namespace qb::json

// Declares the JSON keys of a record's fields; see the top of this file.
#define QB_JSON_FIELDS(Type, ...)                                \
  [[maybe_unused]] constexpr auto qbJsonFields(const Type*) {    \
    using ::qb::json::field;                                     \
    using ::qb::json::nullempty;                                 \
    using ::qb::json::omitempty;                                 \
    return ::qb::json::detail::MakeFieldTable(__VA_ARGS__);      \
  }
