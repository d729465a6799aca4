// Prepare: the request's checks, the material, the current file, the values
// of the four field formats and the splice every renderer ends with.
#include "modmanager/executor/families/activation/activation.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "modmanager/executor/families/activation/internal.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/executor/streams.h"
#include "modmanager/integration/integration.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::families::activation {
namespace {

// The part of a family document that Prepare needs. Left at its defaults it stands for a null
// driver: the empty Name and Format match no supported pair.
struct material {
  std::string Name;
  std::string Format;
  // Empty when the document's file is absent or malformed; Prepare then refuses the request.
  std::optional<ports::ManagedPath> File;
  std::vector<field> Fields;
};

Error capabilityUnavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

// Gives null for a non-object as well as for a missing key, so lookups can be chained into textOf
// and pathOf without a check at each step.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.Find(key) : nullptr;
}

std::optional<std::string> textOf(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string_value();
}

// Needs both parts as strings but does not judge the path itself; for the target file Prepare does
// that with ValidatePath.
std::optional<ports::ManagedPath> pathOf(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto root = textOf(member(*v, "root"));
  auto relative = textOf(member(*v, "relative"));
  if (!root || !relative) return std::nullopt;
  return ports::ManagedPath{ports::RootName(*root), domain::RelativePath(*relative)};
}

// The driver object of a validated family document. A null driver, or one
// without a file, decodes to a material whose pair is refused later.
Result<material> decodeMaterial(std::string_view document) {
  json::ReadOptions opts;
  opts.max_bytes = maxConfigBytes;
  auto parsed = json::Parse(document, opts);
  if (!parsed || !parsed->is_object()) return Fail(invalidInput());
  material m;
  const json::Value* driver = parsed->Find("driver");
  if (driver == nullptr) return Fail(invalidInput());
  // Not an error here: the empty material makes Prepare answer that the capability is unavailable,
  // where a malformed driver is invalid input.
  if (driver->is_null()) return m;
  if (!driver->is_object()) return Fail(invalidInput());
  m.Name = textOf(member(*driver, "driver")).value_or("");
  m.Format = textOf(member(*driver, "format")).value_or("");
  m.File = pathOf(member(*driver, "file"));
  const json::Value* fields = member(*driver, "fields");
  if (fields == nullptr || !fields->is_array()) return Fail(invalidInput());
  for (const json::Value& f : fields->array()) {
    field out;
    // An array element that is no object yields null here and is refused just below, like one
    // lacking either key.
    auto ref = textOf(member(f, "field_ref"));
    auto type = textOf(member(f, "value_type"));
    if (!ref || !type) return Fail(invalidInput());
    out.Ref = *ref;
    out.Type = *type;
    // Both of these are optional and stay empty when absent or of the wrong type. prepareFields
    // ignores them; they matter only to the repeated form, which gets the same list.
    out.FixedValue = textOf(member(f, "fixed_value"));
    out.ManagedDirectory = pathOf(member(f, "managed_directory"));
    m.Fields.push_back(std::move(out));
  }
  return m;
}

// Keeps an absent file apart from an empty one. Prepare puts a skeleton document in place of the
// first only, and records an expected digest for the second only.
struct current {
  std::string bytes;
  bool exists = false;
};

// Reads the whole target into memory, bounded by MaxBytes, and reports a missing file as a normal
// result with exists false.
Result<current> readConfig(const Context& ctx, const Request& request) {
  if (request.MaxBytes < 0) return Fail(invalidInput());
  auto limit = domain::NewDecimal(static_cast<std::uint64_t>(request.MaxBytes));
  if (!limit) return Fail(invalidInput());
  auto opened = request.Files->Read(ctx, request.Target, *limit);
  if (!opened) {
    // Cancellation is reported as such, whatever error the port gave for it.
    if (ctx.Err()) return Fail(ctx.Err());
    // Just this form of not-found means absence. Taking other failures for it would render a fresh
    // file over one that exists but could not be read.
    if (isBareCode(opened.error(), domain::CodeNotFound)) return current{};
    return Fail(opened.error());
  }
  if (*opened == nullptr) return Fail(domain::CodeWriteFailed.AsError());
  ports::ReadCloser& stream = **opened;
  // One byte more than allowed tells a full file from an oversized one without reading the rest.
  // With MaxBytes 10 the buffer holds 11: a 10-byte file ends with have at 10, a longer one
  // reaches 11 and is refused below.
  const std::size_t cap = static_cast<std::size_t>(request.MaxBytes) + 1;
  std::string bytes(cap, '\0');
  std::size_t have = 0;
  int empty = 0;
  Error readErr;
  while (have < cap) {
    auto n = stream.Read(std::as_writable_bytes(std::span(bytes.data() + have, cap - have)));
    if (!n) {
      if (!Is(n.error(), ports::ErrEndOfStream)) readErr = n.error();
      break;
    }
    // An empty read is neither data nor the end. Only consecutive ones count, as any progress
    // resets the counter, so a reader that never advances cannot hold the loop forever.
    if (*n == 0) {
      if (++empty >= kMaxEmptyReads) {
        readErr = ErrNoProgress;
        break;
      }
      continue;
    }
    empty = 0;
    have += *n;
  }
  // Closed before either error is looked at, so a failed read does not leave the stream open, and
  // a failure to close also rejects the bytes.
  Error closeErr = stream.Close();
  if (readErr || closeErr) return Fail(Join(readErr, closeErr));
  bytes.resize(have);
  if (have > static_cast<std::size_t>(request.MaxBytes) || !encoding::ValidUTF8(bytes)) {
    return Fail(fileConflict());
  }
  return current{std::move(bytes), true};
}

// Turns the request's values into encoded text ready to splice, one per field and in field order.
// Every field must be valid for its format, unique, owned by "MOD" and given a value.
Result<std::vector<replacement>> prepareFields(const std::vector<field>& fields, const Request& request,
                                               std::string_view format) {
  // With equal counts, and each field below being distinct and found in Values, no value can be
  // left over unnoticed.
  if (fields.size() != request.Values.size()) return Fail(invalidInput());
  const bool ini = format == "INI";
  std::map<std::string, std::string> owners;
  if (ini) {
    for (const auto& [ref, owner] : request.Owners) {
      if (!splitINIRef(ref).valid) return Fail(invalidInput());
      // INI references are compared without ASCII case, so two owners whose references differ only
      // in case fall on one key and are refused rather than one silently winning.
      if (!owners.emplace(asciiLower(ref), owner).second) return Fail(fileConflict());
    }
  } else {
    owners = request.Owners;
  }
  // One budget for all encoded values together, lowered after each field.
  std::int64_t remaining = request.MaxBytes;
  std::set<std::string> seen;
  std::vector<replacement> out;
  for (const field& f : fields) {
    std::string key = f.Ref;
    if (ini) {
      if (!splitINIRef(f.Ref).valid) return Fail(invalidInput());
      key = asciiLower(f.Ref);
    } else if (format == "XML" && !validXMLRef(f.Ref)) {
      return Fail(invalidInput());
    }
    if (!seen.insert(key).second) return Fail(fileConflict());
    auto owner = owners.find(key);
    if (owner == owners.end() || owner->second != "MOD") return Fail(fileConflict());
    // Looked up by the reference as written, not by the folded key, so even for INI the spelling
    // in Values must match the field's.
    auto value = request.Values.find(f.Ref);
    if (value == request.Values.end()) return Fail(invalidInput());
    Value normalized = QB_TRY(normalizeValue(f.Type, value->second, remaining));
    std::string encoded;
    if (format == "LUA_LITERAL") {
      encoded = encodeLuaValue(normalized);
    } else if (format == "XML") {
      encoded = QB_TRY(encodeXMLValue(normalized));
    } else {
      encoded = encodeJSONValue(normalized);
      if (ini) encoded = iniEscape(encoded);
    }
    // Encoding can lengthen a value that normalizeValue let through. With 5 bytes remaining, the
    // 4-byte text ab"c passes there but becomes 7 bytes as a JSON string and is refused here.
    if (static_cast<std::int64_t>(encoded.size()) > remaining) return Fail(fileConflict());
    remaining -= static_cast<std::int64_t>(encoded.size());
    out.push_back(replacement{f.Ref, f.Type, std::move(encoded)});
  }
  return out;
}

}  // namespace

// The repeated INI pair is not among these; Prepare recognises it separately, so a false here does
// not mean that Prepare refuses it.
bool SupportsDriver(std::string_view driver, std::string_view format) {
  return driver == "STRUCTURED_FILE_V1" &&
         (format == "JSON" || format == "INI" || format == "XML" || format == "LUA_LITERAL");
}

std::unique_ptr<ports::Reader> FileIntent::Open() const { return std::make_unique<textStream>(content_); }

domain::Digest digest(std::string_view bytes) { return domain::Digest(encoding::HexEncode(crypto::Sha256Sum(bytes))); }

// Replaces byte ranges of the input, given in any order with offsets into the original text. All
// edits are checked and the final size is known before any output is built.
Result<std::string> applyEdits(std::string_view input, std::vector<edit> edits, std::int64_t limit) {
  if (edits.empty()) return std::string(input);
  // Stable, so insertions at the same offset keep the order they were given in.
  std::stable_sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.at.start < b.at.start; });
  std::size_t previous = 0;
  std::int64_t size = static_cast<std::int64_t>(input.size());
  for (const edit& e : edits) {
    // Ranges may touch but not overlap: [2,5) then [5,7) passes, [2,5) then [4,6) does not. An
    // insertion at 2 must be listed before a replacement of [2,5), as afterwards it starts below
    // the previous end.
    if (e.at.start < previous || e.at.end < e.at.start || e.at.end > input.size()) return Fail(fileConflict());
    previous = e.at.end;
    // Replacing [2,5) of a 10-byte input with 4 bytes gives 10 + 4 - 3 = 11.
    size += static_cast<std::int64_t>(e.content.size()) - static_cast<std::int64_t>(e.at.end - e.at.start);
  }
  if (size > limit) return Fail(fileConflict());
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  std::size_t at = 0;
  for (const edit& e : edits) {
    out.append(input.substr(at, e.at.start - at));
    out.append(e.content);
    at = e.at.end;
  }
  out.append(input.substr(at));
  return out;
}

// Accepts a value only when the type it holds matches the declared kind; any other pairing, or a
// kind not handled here, falls through to invalid input. The budget is measured on raw text,
// before quoting and escapes.
Result<Value> normalizeValue(std::string_view kind, const Value& value, std::int64_t remaining) {
  if (kind == kBoolean && std::holds_alternative<bool>(value)) return value;
  if (kind == kString && std::holds_alternative<std::string>(value)) {
    const auto& text = std::get<std::string>(value);
    if (!encoding::ValidUTF8(text)) return Fail(invalidInput());
    if (static_cast<std::int64_t>(text.size()) > remaining) return Fail(fileConflict());
    return value;
  }
  if (kind == kStringList && std::holds_alternative<std::vector<std::string>>(value)) {
    const auto& items = std::get<std::vector<std::string>>(value);
    // Counts the list as given, duplicates included.
    if (items.size() > maxListItems) return Fail(invalidInput());
    std::vector<std::string> kept;
    // Views into the caller's items, which stay put during the loop. Views into kept would break
    // when that vector grows and moves its strings.
    std::set<std::string_view> seen;
    std::int64_t budget = remaining;
    for (const std::string& item : items) {
      if (static_cast<std::int64_t>(item.size()) > maxConfigBytes) return Fail(fileConflict());
      if (!encoding::ValidUTF8(item)) return Fail(invalidInput());
      // The first occurrence keeps its place and later ones cost no budget: a, b, a becomes a, b.
      if (!seen.insert(item).second) continue;
      if (static_cast<std::int64_t>(item.size()) > budget) return Fail(fileConflict());
      budget -= static_cast<std::int64_t>(item.size());
      kept.push_back(item);
    }
    return Value(std::move(kept));
  }
  return Fail(invalidInput());
}

// Expects valid UTF-8, which normalizeValue has checked; multi-byte characters are copied through
// unchanged apart from the two separators below.
void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // Each continue here belongs to the for loop, so an escaped character skips the plain copy
      // at the end of the body.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string encodeJSONValue(const Value& value) {
  std::string out;
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* s = std::get_if<std::string>(&value)) {
    appendJSONString(out, *s);
    return out;
  }
  out.push_back('[');
  bool first = true;
  for (const std::string& item : std::get<std::vector<std::string>>(value)) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, item);
  }
  out.push_back(']');
  return out;
}

// Works out the new content of the target without writing it. The result is an intent holding the
// content and its digests, an empty optional when the file already reads that way, or an error.
Result<std::optional<FileIntent>> Prepare(const Context& ctx, const Request& request) {
  if (ctx.Err()) return Fail(ctx.Err());
  if (request.Files == nullptr || request.MaxBytes < 1 || request.MaxBytes > maxConfigBytes) {
    return Fail(invalidInput());
  }
  auto document = integration::Validate("family", request.Family);
  if (!document) return Fail(invalidInput());
  material m = QB_TRY(decodeMaterial(document->JSON()));
  const bool repeated = m.Name == "INI_REPEAT_V1" && m.Format == "INI_REPEAT_V1";
  // Comes before the path check, so an unsupported driver is reported as such even when its file
  // is missing too.
  if (!repeated && !SupportsDriver(m.Name, m.Format)) return Fail(capabilityUnavailable());
  // The request must name the very file the family document names, so a caller cannot steer the
  // edit to another one.
  if (!m.File || *m.File != request.Target || managedpaths::ValidatePath(*m.File)) return Fail(invalidInput());

  std::vector<replacement> fields;
  std::string workshopDirectory;
  if (repeated) {
    fields = QB_TRY(prepareRepeatedFields(ctx, m.Fields, request, &workshopDirectory));
  } else {
    fields = QB_TRY(prepareFields(m.Fields, request, m.Format));
  }
  current file = QB_TRY(readConfig(ctx, request));

  Result<std::string> rendered = std::string();
  // An absent INI file is rendered from empty text, while the other formats below need a minimal
  // document to splice into. A file that exists but is empty gets no such skeleton and goes to the
  // renderer as it is.
  if (m.Format == "INI") {
    rendered = renderINI(file.bytes, fields, request.MaxBytes);
  } else if (m.Format == "XML") {
    rendered = renderXML(file.exists ? std::string_view(file.bytes) : "<mods></mods>", fields, request.MaxBytes);
  } else if (m.Format == "JSON") {
    rendered = renderJSON(file.exists ? std::string_view(file.bytes) : "{}", fields, request.MaxBytes);
  } else if (m.Format == "LUA_LITERAL") {
    rendered = renderLua(file.exists ? std::string_view(file.bytes) : "return {}\n", fields, request.MaxBytes);
  } else {
    for (const replacement& r : fields) {
      // Only managed directories are checked against the current file, and before rendering, so a
      // refusal there yields no intent.
      if (r.kind != kManagedDirectory) continue;
      if (Error err = ValidateWorkshopDirectory(file.bytes, r.encoded)) return Fail(err);
    }
    rendered = renderRepeatedINI(file.bytes, fields, request.MaxBytes, request.ManagedPackageNames);
  }
  if (ctx.Err()) return Fail(ctx.Err());
  if (!rendered) return Fail(rendered.error());
  // Requires the file to exist: an absent file still gets an intent even if its rendering is
  // empty.
  if (file.exists && *rendered == file.bytes) return std::optional<FileIntent>();

  FileIntent intent;
  intent.Target = *m.File;
  // Digest and size are taken before the content is moved out of rendered at the end.
  intent.SHA256 = digest(*rendered);
  intent.Size = static_cast<std::int64_t>(rendered->size());
  // Left unset for an absent file, which lets whoever applies the intent tell a creation from a
  // replacement of the exact bytes read here.
  if (file.exists) intent.ExpectedSHA256 = digest(file.bytes);
  intent.content_ = std::move(*rendered);
  return std::optional<FileIntent>(std::move(intent));
}

}  // namespace qb::modmanager::executor::families::activation
