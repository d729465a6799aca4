// A strict, bounded reader of the KeyValues text format: a root key naming
// a brace-delimited table of quoted keys, each followed by a quoted value
// or a nested table. Steam's manifests (".acf" files) are written in it.
// The dialects its readers accept differ (escapes, comments, key case,
// bounds), so they are options of the one reader:
//
//   keyvalues::Options o{.MaxDepth = 16, .MaxToken = 8192, .Escaping = keyvalues::Escapes::Extended,
//                        .BlockComments = true, .FoldKeys = true};
//   keyvalues::Document doc = QB_TRY(keyvalues::Parse(bytes, o));
//   if (doc.RootKeyRaw != "\"AppWorkshop\"") ...
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::keyvalues {

// One table: a key names either a value or a nested table, never both.
struct Table {
  std::map<std::string, std::string> values;
  std::map<std::string, std::unique_ptr<Table>> tables;
};

enum class Escapes {
  // \" \\ \n \r \t only.
  Basic,
  // Also \a \b \f \v, three octal digits, \x and two hexadecimal digits,
  // \u and four or \U and eight (a code point, written as UTF-8).
  Extended,
};

struct Options {
  std::size_t MaxDepth = 32;   // nested tables, the outermost included
  std::size_t MaxKeys = 0;     // keys in the whole document; 0: no bound
  std::size_t MaxString = 0;   // bytes of a string once unquoted; 0: no bound
  std::size_t MaxToken = 0;    // bytes of a string as written, quotes included; 0: no bound
  Escapes Escaping = Escapes::Basic;
  bool BlockComments = false;  // "/* ... */" besides "// ..." to the end of the line
  bool LineBreaks = true;      // a raw line break may stand inside a string
  bool EmptyKeys = true;       // a key may unquote to nothing
  bool FoldKeys = false;       // keys are lower-cased (ASCII), so two spellings of one key clash
};

struct Document {
  std::string RootKey;     // unquoted
  std::string RootKeyRaw;  // as written, quotes included
  std::unique_ptr<Table> Root;
};

// Every refusal matches ErrSyntax; its message says only what was wrong
// ("string expected", "field \"a\" is duplicated", "nesting exceeds its
// bound", ...). Space, tab, carriage return and line feed separate tokens;
// anything after the root table but those and comments is refused.
inline const Error ErrSyntax = Error::New("keyvalues syntax");
Result<Document> Parse(std::string_view data, const Options& options);

}  // namespace qb::keyvalues
