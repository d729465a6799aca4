/*
 * Out-of-line half of the typed JSON binding: the templates in the header choose a decoder by
 * type, and the plain functions here do the work for the leaves. A decoder checks the value's
 * kind, converts it, and assigns out only once the conversion has succeeded; an empty Error means
 * success. Refusals are built by DecodeContext, which joins the keys pushed on the way down into a
 * path and attaches a DecodeFault with that path and, where known, an offset into the input. On
 * the encoding side, MarshalPass sets up the first write and FinishMarshal either returns its text
 * or reads it back to sort it.
 */
#include "base/json/bind.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "base/encoding/base64.h"
#include "base/encoding/utf8.h"
#include "base/json/internal.h"
#include "base/json/settings_file.h"
#include "base/time/format.h"

namespace qb::json {

// Neither preset sets max_depth, so the nesting limit is whatever ReadOptions defaults to.
DecodeOptions DecodeOptions::Strict() {
  DecodeOptions o;
  o.read.allow_duplicate_keys = false;
  o.read.utf8 = UTF8Mode::kStrict;
  o.refuse_unknown_keys = true;
  o.fold_case = false;
  return o;
}

DecodeOptions DecodeOptions::Lenient() {
  DecodeOptions o;
  o.read.allow_duplicate_keys = true;
  o.read.utf8 = UTF8Mode::kReplace;
  o.refuse_unknown_keys = false;
  o.fold_case = true;
  return o;
}

// Only a view is stored, so the key's characters must outlive the matching PopKey. Record decoding
// pushes the static field table's keys, map decoding the document's own.
void DecodeContext::PushKey(std::string_view key) { path_.push_back(key); }

// Joins the keys with dots, "a" then "b" giving "a.b". List decoding pushes nothing for an index,
// so a bad element is reported under its list's key.
std::string DecodeContext::path() const {
  std::string p;
  for (std::string_view k : path_) {
    if (!p.empty()) p += '.';
    p += k;
  }
  return p;
}

// For callers that describe the value in words: with no Value at hand the fault has no offset,
// which placed can add afterwards.
Error DecodeContext::TypeError(std::string_view what, std::string_view type) const {
  std::string where = path_.empty() ? "value" : "field " + path();
  Error err = Errorf("%w %s into %s of type %s", ErrType, what, where, type);
  return Error::Typed(err.Message(), DecodeFault{path(), Value::kNoSource}, err);
}

Error DecodeContext::TypeError(const Value& in, std::string_view type) const {
  Error err = Errorf("%w %s into %s of type %s", ErrType, KindName(in.kind()),
                     path_.empty() ? std::string("value") : "field " + path(), type);
  return Error::Typed(err.Message(), DecodeFault{path(), in.source_begin()}, err);
}

namespace {

// A refusal of the number in: placed at it in the text.
Error placed(const Error& err, const Value& in) {
  // The key path is taken from the fault TypeError has already attached, since the context is not
  // passed here; the message stays as it was and err remains wrapped, so ErrType can still be
  // found.
  const DecodeFault* fault = As<DecodeFault>(err);
  return Error::Typed(err.Message(), DecodeFault{fault != nullptr ? fault->key : std::string(), in.source_begin()},
                      err);
}

}  // namespace

namespace detail {

Error UnknownField(std::string_view key) {
  Error err = Errorf("%w %s", ErrUnknownField, GoQuote(key));
  return Error::Typed(err.Message(), DecodeFault{std::string(key), Value::kNoSource}, err);
}

bool FoldEqual(std::string_view key, std::string_view name) {
  // Only ASCII letters change, so "ID" matches "id" but "É" does not match "é".
  auto upper = [](char32_t c) -> char32_t { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; };
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    encoding::DecodedRune a = encoding::DecodeRune(key.substr(i));
    encoding::DecodedRune b = encoding::DecodeRune(name.substr(j));
    // Go folds each rune to the smallest member of its case-fold orbit; for
    // the orbits that hold an ASCII letter that is its upper case.
    char32_t fa = a.rune == 0x017F ? U'S' : a.rune == 0x212A ? U'K' : upper(a.rune);
    char32_t fb = b.rune == 0x017F ? U'S' : b.rune == 0x212A ? U'K' : upper(b.rune);
    if (fa != fb) return false;
    // Each side advances by its own rune's length, because a matching pair can differ in bytes:
    // "k" takes one and U+212A three.
    i += a.size;
    j += b.size;
  }
  // Both must be used up, otherwise "id" would match "ids".
  return i == key.size() && j == name.size();
}

std::size_t FindKey(std::span<const std::string_view> keys, std::string_view name, bool fold) {
  // The exact pass covers every key before any folding: with keys "ID" and "id", the name "id"
  // gives 1, although "ID" at 0 matches when folded.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  if (fold) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (FoldEqual(name, keys[i])) return i;
    }
  }
  return keys.size();
}

std::string EncodeBase64(const Bytes& b) { return encoding::StdEncoding.Encode(encoding::ByteView(b)); }

Result<Bytes> DecodeBase64(std::string_view text) {
  // Go's decoder of a []byte field skips line breaks inside the text.
  if (text.find_first_of("\r\n") == std::string_view::npos) return encoding::StdEncoding.Decode(text);
  // "Zm9v\r\nYmFy" is decoded as "Zm9vYmFy"; text without line breaks has already gone to the
  // decoder uncopied.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  return encoding::StdEncoding.Decode(joined);
}

std::string FormatTime(Time t) { return FormatRFC3339Nano(t); }

Result<Time> ParseTime(std::string_view text) { return ParseRFC3339(text); }

Result<float> ParseFloat32(const std::string& text) {
  // The grammar check comes first because from_chars also accepts words such as "inf" and "nan",
  // which are not JSON numbers.
  if (!ValidNumber(text)) return Fail(Errorf("%w: %s", ErrNumberRange, text));
  float v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && p == text.data() + text.size()) return v;
  if (ec != std::errc::result_out_of_range) return Fail(Errorf("%w: %s", ErrNumberRange, text));
  // Underflow rounds to zero or a subnormal, as Go's ParseFloat(s, 32) does;
  // only overflow is refused.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // from_chars reports overflow and underflow alike and leaves v unset, so strtof_l tells them
  // apart: 1e39 becomes infinity and is refused, 1e-50 becomes 0 and is returned. The fixed C
  // locale keeps "." as the decimal point whatever locale the process has set.
  float f = strtof_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(f)) return Fail(Errorf("%w: %s does not fit float32", ErrNumberRange, text));
  return f;
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, bool& out) {
  if (in.is_null()) return {};
  if (!in.is_bool()) return ctx.TypeError(in, "bool");
  out = in.bool_value();
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, std::string& out) {
  if (in.is_null()) return {};
  if (!in.is_string()) return ctx.TypeError(in, "string");
  out = in.string_value();
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, double& out) {
  if (in.is_null()) return {};
  if (!in.is_number()) return ctx.TypeError(in, "float64");
  Result<double> v = in.Double();
  if (!v) return placed(ctx.TypeError("number " + in.number_text(), "float64"), in);
  out = *v;
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, float& out) {
  if (in.is_null()) return {};
  if (!in.is_number()) return ctx.TypeError(in, "float32");
  Result<float> v = ParseFloat32(in.number_text());
  if (!v) return placed(ctx.TypeError("number " + in.number_text(), "float32"), in);
  out = *v;
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, Time& out) {
  if (in.is_null()) return {};
  if (!in.is_string()) return ctx.TypeError(in, "time.Time");
  Result<Time> t = ParseTime(in.string_value());
  // Both errors are wrapped, so a caller can match ErrType or the parser's own error.
  if (!t) return Wrap(ctx.TypeError(in, "time.Time"), "%w: %w", t.error());
  out = *t;
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, Duration& out) {
  if (in.is_null()) return {};
  if (!in.is_number()) return ctx.TypeError(in, "time.Duration");
  Result<int64_t> v = in.Int64();
  if (!v) return placed(ctx.TypeError("number " + in.number_text(), "time.Duration"), in);
  out = Duration(*v);
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, Bytes& out) {
  if (in.is_null()) {
    out.clear();
    return {};
  }
  if (!in.is_string()) return ctx.TypeError(in, "[]uint8");
  Result<Bytes> b = DecodeBase64(in.string_value());
  if (!b) return Wrap(ctx.TypeError(in, "[]uint8"), "%w: %w", b.error());
  out = std::move(*b);
  return {};
}

Error DecodeLeaf(DecodeContext&, const Value& in, Value& out) {
  out = in;
  return {};
}

Error DecodeLeaf(DecodeContext& ctx, const Value& in, RawJSON& out) {
  // Offsets mean something only against the text in ctx. When a Value is decoded without its text,
  // source() is empty, the end lies past it, and the value is written out afresh below.
  if (in.source_begin() != Value::kNoSource && in.source_end() <= ctx.source().size()) {
    out.text = std::string(ctx.source().substr(in.source_begin(), in.source_end() - in.source_begin()));
    return {};
  }
  Result<std::string> text = Write(in);
  if (!text) return text.error();
  out.text = std::move(*text);
  return {};
}

Error DecodeSigned(DecodeContext& ctx, const Value& in, int64_t min, int64_t max, int bits, int64_t& out) {
  if (!in.is_number()) return ctx.TypeError(in, "int" + std::to_string(bits));
  Result<int64_t> v = in.Int64();
  // Int64 only proves the number fits 64 bits; min and max narrow it to the field. For an int8
  // field, 200 passes the first test, exceeds 127, and is refused as "number 200" into type int8.
  if (!v || *v < min || *v > max) {
    return placed(ctx.TypeError("number " + in.number_text(), "int" + std::to_string(bits)), in);
  }
  out = *v;
  return {};
}

Error DecodeUnsigned(DecodeContext& ctx, const Value& in, uint64_t max, int bits, uint64_t& out) {
  if (!in.is_number()) return ctx.TypeError(in, "uint" + std::to_string(bits));
  Result<uint64_t> v = in.Uint64();
  if (!v || *v > max) return placed(ctx.TypeError("number " + in.number_text(), "uint" + std::to_string(bits)), in);
  out = *v;
  return {};
}

WriteOptions MarshalPass(const WriteOptions& opts) {
  WriteOptions first = opts;
  first.sort_keys = false;
  // Indentation would be lost when the text is parsed for sorting, so it is left to the final
  // Write.
  if (opts.sort_keys) first.indent = false;
  return first;
}

Result<std::string> FinishMarshal(Writer& w, const WriteOptions& opts) {
  Result<std::string> text = w.Finish();
  // Without sorting, the first pass already used the caller's layout and its text is the result.
  if (!text || !opts.sort_keys) return text;
  ReadOptions back;
  // The read back must not refuse what the writer has just produced, so repeated keys and any
  // depth are let through.
  back.allow_duplicate_keys = true;
  back.max_depth = std::numeric_limits<std::size_t>::max();
  Value doc = QB_TRY(Parse(*text, back));
  return Write(doc, opts);
}

}  // namespace detail

}  // namespace qb::json
