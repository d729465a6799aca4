// Writing JSON with the bytes Go's encoding/json produces, so that digests
// and signatures computed here match the ones Go peers compute: the same
// string escapes (<, >, &, U+2028 and U+2029 as \u escapes; each invalid
// UTF-8 byte as \ufffd), the same shortest float text, and
// json.MarshalIndent(v, "", "  ") for the indented form. The sorted-key
// compact form is the building block of the canonical forms.
//
//   json::Writer w;
//   w.BeginObject();
//   w.Key("game_id"); w.String(id);
//   w.Key("size"); w.Uint(size);
//   w.EndObject();
//   std::string text = QB_TRY(w.Finish());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace qb::json {

// NaN or an infinity, or a year a Go encoder refuses in a time.
inline const Error ErrUnsupportedValue = Error::New("json: unsupported value");
// Number text that is not a JSON number.
inline const Error ErrInvalidNumber = Error::New("json: invalid number literal");
// Raw JSON that is not one valid JSON value.
inline const Error ErrInvalidRaw = Error::New("json: invalid raw JSON");
// A string or key that is not valid UTF-8, in the RFC 8785 style.
inline const Error ErrInvalidString = Error::New("json: string is not valid UTF-8");

enum class StringStyle {
  // Go's encoder: ", \ and the controls escaped (\b \f \n \r \t, others
  // \u00xx), <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 as
  // \u2028 \u2029, each byte of invalid UTF-8 as \ufffd.
  kGo,
  // Go's encoder after SetEscapeHTML(false): as kGo but <, > and & written
  // as they are (U+2028 and U+2029 are still escaped).
  kGoNoHTML,
  // RFC 8785: only ", \ and the controls escaped; everything else as its own
  // UTF-8; invalid UTF-8 refused with ErrInvalidString.
  kRFC8785,
};

struct WriteOptions {
  // Two-space indentation as json.MarshalIndent(v, "", "  ") writes it (no
  // trailing newline; empty arrays and objects stay [] and {}).
  bool indent = false;
  // Object members written in ascending byte order of their keys (stable:
  // a repeated key keeps its members' order). Applies to Write(Value).
  bool sort_keys = false;
  StringStyle strings = StringStyle::kGo;
  // Bytes reserved for the text before the first is written. A text that
  // holds a secret (an enrolment grant) and fits is then made in one block:
  // growing it would free each smaller copy without a wipe.
  std::size_t reserve = 0;
};

// Go's text for a float: the shortest digits that read back as the same
// value (of 32 bits when bits is 32), in plain notation when
// 1e-6 <= |f| < 1e21 and otherwise in exponent notation with the exponent's
// sign and no leading zero (1e+21, 1e-7); negative zero is "-0". NaN and the
// infinities are refused with ErrUnsupportedValue.
Result<std::string> FormatFloat(double f, int bits = 64);

// Appends s as a JSON string in the given style.
Error AppendString(std::string& out, std::string_view s, StringStyle style = StringStyle::kGo);

// A streaming writer. The first error (a NaN, invalid number text, bad raw
// JSON) sticks: later calls do nothing and Finish returns it. The caller
// keeps the structure well-formed (a Key before each object member).
class Writer {
 public:
  explicit Writer(WriteOptions opts = {}) : opts_(opts) {
    if (opts_.reserve > 0) out_.reserve(opts_.reserve);
  }

  // Makes room for a text of about this many bytes at once, for a caller
  // that knows its documents' usual size.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double f);
  void Float(float f);
  // Number text as it stands; refused (ErrInvalidNumber) unless it is a
  // JSON number.
  void NumberText(std::string_view text);
  void String(std::string_view s);
  // One JSON value given as text, as Go writes a json.RawMessage: syntax
  // checked, white space dropped (or re-indented), everything else kept
  // byte for byte except the HTML escapes of kGo.
  void Raw(std::string_view json);
  // A whole document model; objects sorted when opts.sort_keys is set.
  void WriteValue(const Value& v);

  // Records a failure found by a caller (the typed encoder uses it).
  void SetError(Error err);
  const Error& error() const { return err_; }
  const WriteOptions& options() const { return opts_; }

  // The text written, or the first error.
  Result<std::string> Finish();

 private:
  void beforeValue();
  void newline(std::size_t depth);
  void open(char c);
  void close(char c);

  struct Level {
    bool object;
    std::size_t count = 0;
  };

  WriteOptions opts_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error err_;
};

// Writes one document.
Result<std::string> Write(const Value& v, const WriteOptions& opts = {});

// The compact form with object keys in byte order: the building block of
// the canonical forms (which add their own number and key rules on top).
Result<std::string> WriteSorted(const Value& v, StringStyle strings = StringStyle::kGo);

}  // namespace qb::json
