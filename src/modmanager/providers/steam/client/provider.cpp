// The Steam Workshop provider and the pinned connection over a mapping.
#include "modmanager/providers/steam/client/provider.h"

#include <chrono>
#include <map>
#include <set>

#include "base/json/reader.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::providers::steam {

using namespace std::chrono_literals;

namespace {

// Bounds the raw body in upstreamJSON and also the MaxResponseBytes that Provider::New accepts, so
// a configured limit cannot exceed what the decoder takes.
constexpr std::int64_t kMaxAnswerBytes = 2 * 1024 * 1024;
// Larger than the raw limit because quoting adds two bytes per number: [1,2] is 5 bytes and
// becomes ["1","2"], 9 bytes. A body dense with short numbers can pass the raw limit and still be
// refused by this one.
constexpr std::int64_t kMaxCanonicalAnswer = 3 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 50;
constexpr std::size_t kMaxCursor = 512;
constexpr std::size_t kMaxChildren = 500;
constexpr std::size_t kMaxPins = 32;

Error failure(std::string_view kind) { return providers::FailureError(kind); }
Error invalid() { return failure(providers::KindInvalidResponse); }

// "0" or a canonical positive 64-bit decimal.
bool decimalText(std::string_view s) { return s == "0" || modwire::ValidSteamID(s); }

// The Steam result code as an outcome; empty for success.
Error resultCode(const std::string& code) {
  // The comparison is on text because upstreamJSON has already turned the number into a string. A
  // code not listed here, "0" included, ends as KindSourceUnavailable.
  if (code == "1") return {};
  if (code == "9") return failure(providers::KindNotFound);
  if (code == "15" || code == "25") return failure(providers::KindAccessDenied);
  if (code == "84") return failure(providers::KindRateLimited);
  return failure(providers::KindSourceUnavailable);
}

// Typed reads of the members of one answer object (numbers are strings by
// now); a listed member of the wrong type fails the whole answer.
struct members {
  // Held by reference, so the parsed document must outlive this reader.
  const json::Value& v;
  // Sticky: a bad read returns a harmless default and sets this, which lets callers read every
  // member first and test once at the end. A caller that forgets the test would take the defaults
  // for real values.
  bool bad = false;

  // An absent member and an explicit null look the same here; only required() tells them apart.
  const json::Value* at(std::string_view key) const {
    const json::Value* m = v.Find(key);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  std::string text(std::string_view key) {
    const json::Value* m = at(key);
    if (m == nullptr) return "";
    if (!m->is_string()) bad = true;
    return m->is_string() ? m->string_value() : "";
  }
  // A number and a string of the same digits are equal by now, so 5 and "5" are both accepted.
  // Forms such as -1, 1.5 or 1e3 arrive as text too and are refused by decimalText.
  std::optional<std::string> decimal(std::string_view key) {
    const json::Value* m = at(key);
    if (m == nullptr) return std::nullopt;
    if (!m->is_string() || !decimalText(m->string_value())) {
      bad = true;
      return std::nullopt;
    }
    return m->string_value();
  }
  // A missing member gives "" without setting bad, while null or a wrong type sets it. The empty
  // text is turned away later, by the ID checks in details and validateWorkshopFile.
  std::string required(std::string_view key) {
    if (at(key) == nullptr && v.Find(key) != nullptr) bad = true;  // null is not a decimal
    return decimal(key).value_or("");
  }
  std::optional<bool> flag(std::string_view key) {
    const json::Value* m = at(key);
    if (m == nullptr) return std::nullopt;
    if (!m->is_bool()) {
      bad = true;
      return std::nullopt;
    }
    return m->bool_value();
  }
  // The result is never null: an absent or mistyped list gives the shared empty array, so callers
  // can loop over it directly.
  const json::Value::Array* list(std::string_view key) {
    static const json::Value::Array none;
    const json::Value* m = at(key);
    if (m == nullptr) return &none;
    if (!m->is_array()) {
      bad = true;
      return &none;
    }
    for (const json::Value& e : m->array()) {
      if (!e.is_object()) bad = true;
    }
    return &m->array();
  }
};

}  // namespace

// One published file as decodeFile read it, with numbers still as text. The optional members keep
// "absent" apart from "0", which validateWorkshopFile depends on; HContentFile and Size repeat
// HContent and FileSize with "" for absent, for the plain comparison in matchesPin.
struct Provider::file {
  std::optional<std::string> Result;
  std::string ID, ConsumerApp, CreatorApp, Creator, Title, HContentFile, Size, Updated;
  std::optional<std::string> HContent, FileSize, Subscriptions, Visibility, FileType, NumChildren;
  std::optional<bool> Banned;
  bool Incompatible = false;
  std::vector<std::string> Children;
};

// What resolve hands to ResolveDownload. Eligible can be false on a successful resolve, so it has
// to be tested before Selected is offered as a download.
struct Provider::resolved {
  json::RawJSON Compatibility;
  bool Eligible = false;
  Pin Selected;
};

namespace {

Result<Provider::file> decodeFile(const json::Value& v);

}  // namespace

// Puts quotes around every number outside a string, then canonicalises, so
// {"id":17446744073709551615} becomes {"id":"17446744073709551615"} and no 64-bit ID is rounded
// through a double. Parsing the body first is what makes the simple scan valid: in well-formed
// JSON, a digit or minus outside a string can only start a number.
Result<std::string> upstreamJSON(std::string_view body) {
  if (body.size() > static_cast<std::size_t>(kMaxAnswerBytes) || !json::Parse(body)) return Fail(invalid());
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      out += c;
      // The character after a backslash is consumed whatever it is. In "a\"b" the middle quote
      // therefore does not end the string, and in "a\\" the second backslash is spent, so the last
      // quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < body.size() && std::string_view("0123456789.eE+-").find(body[end]) != std::string_view::npos) ++end;
      out += '"';
      out.append(body.substr(i, end - i));
      out += '"';
      // The loop's own ++i then lands on the first character after the number. end is at least i +
      // 1, since the character that led here is in the accepted set.
      i = end - 1;
      continue;
    }
    if (c == '"') inString = true;
    out += c;
  }
  auto canonical = signing::CanonicalJSON(out, kMaxCanonicalAnswer);
  if (!canonical) return Fail(invalid());
  return *canonical;
}

// Reduces text to what would be visible without markup: control characters other than tab and
// newline go, markup characters become spaces, and the ends are trimmed. The limit counts UTF-8
// code points, not bytes.
std::string plainText(std::string_view text, std::size_t limit) {
  std::string mapped;
  for (char c : text) {
    // The unsigned copy keeps UTF-8 bytes of 0x80 and above from comparing as negative, and so as
    // control characters, where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) continue;
    if (std::string_view("!*<>[]_`").find(c) != std::string_view::npos) c = ' ';
    mapped += c;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = mapped.size();
  while (b < e && space(mapped[b])) ++b;
  while (e > b && space(mapped[e - 1])) --e;
  std::string out;
  std::size_t points = 0;
  for (std::size_t i = b; i < e; ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so the cut never falls
    // inside one. With limit 1, a two-byte letter is kept whole and the loop stops at the lead
    // byte of the next.
    const bool continuation = (static_cast<unsigned char>(mapped[i]) & 0xC0) == 0x80;
    if (!continuation && ++points > limit) break;
    out += mapped[i];
  }
  return out;
}

namespace {

// Checks only the types of the members; validateWorkshopFile judges their values. All reads share
// one bad flag, tested once before the file is returned.
Result<Provider::file> decodeFile(const json::Value& v) {
  if (!v.is_object()) return Fail(invalid());
  members m{v};
  Provider::file f;
  f.Result = m.decimal("result");
  f.ID = m.required("publishedfileid");
  f.ConsumerApp = m.required("consumer_appid");
  f.CreatorApp = m.required("creator_appid");
  f.Creator = m.required("creator");
  // The four texts read after the title are discarded, but reading them still makes a member of
  // the wrong type fail the answer.
  f.Title = m.text("title");
  (void)m.text("short_description");
  (void)m.text("file_description");
  (void)m.text("preview_url");
  (void)m.text("metadata");
  f.HContent = m.decimal("hcontent_file");
  f.FileSize = m.decimal("file_size");
  f.Updated = m.required("time_updated");
  f.Subscriptions = m.decimal("subscriptions");
  f.Visibility = m.decimal("visibility");
  f.Banned = m.flag("banned");
  // A missing "incompatible" counts as false, whereas "banned" stays optional because
  // validateWorkshopFile refuses a file that does not state it.
  f.Incompatible = m.flag("incompatible").value_or(false);
  f.FileType = m.decimal("file_type");
  f.NumChildren = m.decimal("num_children");
  for (const json::Value& child : *m.list("children")) {
    members c{child};
    // A child without an ID is kept as "", so the count still agrees with the list and the ID
    // check in validateWorkshopFile refuses it.
    f.Children.push_back(c.required("publishedfileid"));
    // Each child has its own reader, so its flag must be carried over to the file's or the error
    // would be lost.
    if (c.bad) m.bad = true;
  }
  for (const json::Value& tag : *m.list("tags")) {
    members t{tag};
    (void)t.text("tag");
    (void)t.text("display_name");
    if (t.bad) m.bad = true;
  }
  for (const json::Value& tag : *m.list("kvtags")) {
    members t{tag};
    (void)t.text("key");
    (void)t.text("value");
    if (t.bad) m.bad = true;
  }
  if (m.bad) return Fail(invalid());
  f.HContentFile = f.HContent.value_or("");
  f.Size = f.FileSize.value_or("");
  return f;
}

// Whether a decimal text is at most max.
bool atMost(const std::string& text, std::uint64_t max) {
  // Twenty digits can exceed 64 bits, as 99999999999999999999 does, but always fit the 128-bit sum
  // below. The text must already be digits only, which members::decimal ensures for the callers
  // here.
  if (text.empty() || text.size() > 20) return false;
  unsigned __int128 v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= max;
}

// The order decides which failure is reported. Steam's own result code comes first, then missing
// or malformed members (invalid response), then a file of another app or type (not found), then a
// banned or hidden one (access denied), and last the children and numeric ranges.
Error validateWorkshopFile(const Provider::file& f, const std::string& consumer, const std::string& creator) {
  if (!f.Result) return invalid();
  QB_CHECK(resultCode(*f.Result));
  if (!domain::ValidSteamAppID(f.ConsumerApp) || !domain::ValidSteamAppID(f.CreatorApp) ||
      !modwire::ValidSteamID(f.Creator)) {
    return invalid();
  }
  // The title is judged after plainText, so "[*]" turns into three spaces, trims to nothing and is
  // refused like a missing title.
  if (!f.Visibility || !f.Banned || !f.FileType || plainText(f.Title, 200).empty() || !modwire::ValidSteamID(f.Updated)) {
    return invalid();
  }
  if (f.Children.size() > kMaxChildren) return invalid();
  // The count is compared only when the answer gives one: "3" beside two listed children is an
  // invalid response.
  if (f.NumChildren && *f.NumChildren != std::to_string(f.Children.size())) return invalid();
  // An empty creator argument waives the creator comparison; the consumer app must match in every
  // case.
  if (f.ConsumerApp != consumer || (!creator.empty() && f.CreatorApp != creator) || *f.FileType != "0") {
    return failure(providers::KindNotFound);
  }
  if (*f.Banned || *f.Visibility != "0" || f.Incompatible) return failure(providers::KindAccessDenied);
  std::set<std::string> seen;
  for (const std::string& child : f.Children) {
    // An item that lists itself or the same child twice is refused, so resolve never builds a
    // self-reference or a repeated edge from it.
    if (!modwire::ValidSteamID(child) || child == f.ID || !seen.insert(child).second) return invalid();
  }
  // Absent or "0" content passes here, but it cannot equal a pin's HContentFile, which pins()
  // requires to be a valid ID. resolve then reports an index conflict rather than an invalid
  // response.
  if (f.HContent && *f.HContent != "0" && !modwire::ValidSteamID(*f.HContent)) return invalid();
  if (f.FileSize && !atMost(*f.FileSize, 9223372036854775807ULL)) return invalid();
  if (!atMost(f.Updated, 253402300799ULL)) return invalid();
  if (f.Subscriptions && !atMost(*f.Subscriptions, 9007199254740991ULL)) return invalid();
  return {};
}

// True when the live item is still the one that was pinned. Numbers are compared as text, so a pin
// size of 4096 must meet exactly "4096", and an absent size, held as "", never matches. ManifestID
// and SHA256 have no counterpart in file and are not compared.
bool matchesPin(const Provider::file& f, const Pin& pin) {
  auto seconds = pin.UpdatedSeconds();
  return seconds && f.ConsumerApp == pin.ConsumerAppID && f.ID == pin.PublishedFileID &&
         f.HContentFile == pin.HContentFile && f.Size == std::to_string(pin.Size) &&
         f.Updated == std::to_string(*seconds);
}

// Gives a quoted, escaped JSON string for splicing into the documents built by hand below. If
// marshalling fails it gives an empty JSON string, so the document around it stays well formed.
std::string str(std::string_view s) { return json::Marshal(std::string(s)).value_or("\"\""); }

// The six members of a pin's frozen download identity.
std::string downloadIdentity(const providers::Scope& scope, const Pin& pin) {
  // Used both inside the version document and as the frozen identity of a download, so the two
  // carry the same text for the same scope and pin.
  return R"({"source_revision":)" + str(scope.Source.Revision.String()) + R"(,"version_id":)" + str(pin.VersionID()) +
         R"(,"artifact_id":)" + str(pin.PublishedFileID) + R"(,"content_revision":)" + str(pin.ManifestID) +
         R"(,"sha256":)" + str(pin.SHA256.String()) + R"(,"pinning":"REVIEWED_SNAPSHOT"})";
}

Result<providers::Model> model(std::string_view kind, const std::string& doc) {
  auto m = providers::NewModel(kind, doc);
  if (!m) return Fail(invalid());
  return m;
}

// A mapping's packages served for exactly one scope.
class mappedRegistry final : public Registry {
 public:
  mappedRegistry(providers::Scope scope, std::vector<PinnedPackage> packages)
      : scope_(std::move(scope)), packages_(std::move(packages)) {}

  // A scope other than the stored one gets the same CodeNotFound as an unknown item. resolve also
  // looks up children through this, so every child must itself be a package of the mapping.
  Result<domain::PackageIdentity> Identity(const Context& ctx, const providers::Scope& scope,
                                           const std::string& item) const override {
    if (ctx.Err()) return Fail(Cause(ctx));
    if (scope == scope_) {
      for (const PinnedPackage& p : packages_) {
        if (p.Identity.EcosystemID == scope.EcosystemID && p.Identity.PackageID == item) return p.Identity;
      }
    }
    return Fail(domain::CodeNotFound.AsError());
  }
  Result<std::vector<Pin>> Pins(const Context& ctx, const providers::Scope& scope,
                                const domain::PackageIdentity& identity) const override {
    if (ctx.Err()) return Fail(Cause(ctx));
    if (scope == scope_) {
      for (const PinnedPackage& p : packages_) {
        if (p.Identity.EcosystemID == scope.EcosystemID && p.Identity.PackageRef == identity.PackageRef &&
            p.Identity.SamePackage(identity)) {
          return p.Pins;
        }
      }
    }
    return Fail(domain::CodeNotFound.AsError());
  }

 private:
  providers::Scope scope_;
  std::vector<PinnedPackage> packages_;
};

class mappedQualifier final : public Qualifier {
 public:
  explicit mappedQualifier(EligibilityFunc eligibility) : eligibility_(std::move(eligibility)) {}
  Result<Eligibility> Qualify(const Context& ctx, const providers::Scope& scope,
                              const domain::PackageIdentity& identity, const Pin& pin) const override {
    // Calls the function unchecked; ConnectPinned refuses an empty one before this object is
    // built.
    return eligibility_(ctx, scope, identity, pin);
  }

 private:
  EligibilityFunc eligibility_;
};

}  // namespace

// Refuses a configuration whose parts disagree before any HTTP client is made. The registry is
// required, but the qualifier may be null, in which case resolve leaves every version ineligible.
Result<std::unique_ptr<Provider>> Provider::New(const providers::HTTPOptions& options,
                                                std::shared_ptr<const Registry> registry,
                                                std::shared_ptr<const Qualifier> qualifier, const Config& config) {
  const Error bad = domain::ErrInvalidValue;
  if (!registry || config.HTTP.Scope.Validate() || !domain::ValidSteamAppID(config.ConsumerAppID) ||
      !domain::ValidSteamAppID(config.CreatorAppID) || !domain::ValidSteamAppID(config.ServerAppID)) {
    return Fail(bad);
  }
  // Exactly one host, because details builds its URL from Hosts.front().
  if (config.HTTP.Hosts.size() != 1) return Fail(bad);
  if (config.HTTP.MaxResponseBytes > kMaxAnswerBytes || config.HTTP.Timeout > 30s) return Fail(bad);
  // A credential needs a valid reference, a credential host equal to the single API host, and an
  // Authorization in the options. Without a credential, neither of the last two may be set, so the
  // settings are complete or absent.
  if (config.Credential) {
    if (config.Credential->Ref.Validate() || config.HTTP.CredentialHost != config.HTTP.Hosts.front() ||
        !options.Authorization) {
      return Fail(bad);
    }
  } else if (!config.HTTP.CredentialHost.empty() || options.Authorization) {
    return Fail(bad);
  }
  std::unique_ptr<Provider> out(new Provider());
  out->config_ = config;
  out->http_ = QB_TRY(providers::HTTP::New(options, config.HTTP));
  out->registry_ = std::move(registry);
  out->qualifier_ = std::move(qualifier);
  return out;
}

// A provider serves only the scope it was configured with. Cancellation is reported ahead of a
// wrong scope.
Error Provider::check(const Context& ctx, const providers::Scope& scope) const {
  if (ctx.Err()) return Cause(ctx);
  if (scope.Validate() || !(scope == config_.HTTP.Scope)) return domain::ErrInvalidValue;
  return {};
}

Result<domain::PackageIdentity> Provider::identity(const Context& ctx, const providers::Scope& scope,
                                                   const std::string& item) const {
  auto found = registry_->Identity(ctx, scope, item);
  if (!found) return Fail(providers::safeSourceError(ctx, found.error()));
  // The context is tested again after the call, so a registry that answers after cancellation does
  // not have its answer used.
  if (ctx.Err()) return Fail(Cause(ctx));
  // The registry's answer is checked against the question: same source, ecosystem and item. Both
  // the requested package and each of its children pass through here.
  if (!modwire::ValidSteamID(item) || found->Validate() || !(found->SourceID == scope.Source.ID) ||
      found->EcosystemID != scope.EcosystemID || found->PackageID != item) {
    return Fail(invalid());
  }
  return *found;
}

// One bad pin fails the whole list instead of being skipped, so callers can rely on every pin
// returned belonging to this package and app.
Result<std::vector<Pin>> Provider::pins(const Context& ctx, const providers::Scope& scope,
                                        const domain::PackageIdentity& identity) const {
  auto list = registry_->Pins(ctx, scope, identity);
  if (!list) return Fail(providers::safeSourceError(ctx, list.error()));
  if (ctx.Err()) return Fail(Cause(ctx));
  if (list->size() > kMaxPins) return Fail(invalid());
  // Unique version IDs make the first match in resolve the only one. Unique pairs of content
  // handle and update time mean a live file can match just one pin; the same handle may recur with
  // a different time.
  std::set<std::string> versions, handles;
  for (const Pin& pin : *list) {
    auto seconds = pin.UpdatedSeconds();
    if (pin.ConsumerAppID != config_.ConsumerAppID || pin.PublishedFileID != identity.PackageID ||
        !modwire::ValidSteamID(pin.ManifestID) || !modwire::ValidSteamID(pin.HContentFile) || pin.SHA256.Validate() ||
        pin.Size < 1 || !seconds || !versions.insert(pin.VersionID()).second ||
        !handles.insert(pin.HContentFile + ":" + std::to_string(*seconds)).second) {
      return Fail(invalid());
    }
  }
  return *list;
}

// Asks for one item and accepts only an answer about that item. The response's shape, its result
// code, each entry and finally the file's values are checked in turn, and the first failure ends
// the call.
Result<Provider::file> Provider::details(const Context& ctx, const providers::Scope& scope,
                                         const std::string& item) const {
  // Keys in sorted order, compact.
  const std::string input = R"({"appid":)" + str(config_.ConsumerAppID) +
                            R"(,"includechildren":true,"publishedfileids":[)" + str(item) +
                            R"(],"short_description":true,"strip_description_bbcode":true})";
  const std::string url = "https://" + config_.HTTP.Hosts.front() + "/IPublishedFileService/GetDetails/v1/?" +
                          QB_TRY(providers::FormEncode({{"input_json", {input}}}));
  providers::HTTPRequest request{.URL = url, .Accept = "application/json",
                                 .Use = ports::CredentialUse("METADATA"), .Credential = config_.Credential};
  providers::HTTPResponse r = QB_TRY(http_->Do(ctx, scope, request));
  // Only an unencoded body is accepted, since upstreamJSON reads the bytes as JSON text.
  const bool encoding = r.ContentEncoding.empty() || r.ContentEncoding == "identity";
  if (r.ContentType.empty() || r.Status != 200 || http::ParseMediaType(r.ContentType) != "application/json" || !encoding) {
    return Fail(invalid());
  }
  // From here on every number in the document is a string, which the decimal reads below count on.
  std::string canonical = QB_TRY(upstreamJSON(r.Body));
  auto doc = json::Parse(canonical);
  // response, m and listed all point into doc, so doc has to stay alive and unchanged until the
  // files are decoded.
  const json::Value* response = doc && doc->is_object() ? doc->Find("response") : nullptr;
  if (response == nullptr || !response->is_object()) return Fail(invalid());
  members m{*response};
  auto result = m.decimal("result");
  (void)m.decimal("total");
  const std::string cursor = m.text("next_cursor");
  const json::Value* listed = m.at("publishedfiledetails");
  if (listed != nullptr && !listed->is_array()) return Fail(invalid());
  if (m.bad) return Fail(invalid());
  // The top-level result is optional: when absent, each entry's own result decides.
  if (result) QB_CHECK(resultCode(*result));
  std::vector<file> files;
  if (listed != nullptr) {
    if (listed->array().size() > kMaxFiles || cursor.size() > kMaxCursor) return Fail(invalid());
    std::set<std::string> ids;
    for (const json::Value& entry : listed->array()) {
      file f = QB_TRY(decodeFile(entry));
      if (!modwire::ValidSteamID(f.ID) || !ids.insert(f.ID).second || !f.Result) return Fail(invalid());
      files.push_back(std::move(f));
    }
  }
  // Repeats the bound for an answer without a list, which skips the block above.
  if (cursor.size() > kMaxCursor) return Fail(invalid());
  // A missing, null or empty list means the item was not found; more than one file, or another ID,
  // is an invalid response because a single item was asked for.
  if (files.empty()) return Fail(failure(providers::KindNotFound));
  if (files.size() > 1 || files.front().ID != item) return Fail(invalid());
  QB_CHECK(validateWorkshopFile(files.front(), config_.ConsumerAppID, config_.CreatorAppID));
  return std::move(files.front());
}

// Settles everything local before the network: scope, identity, registered package and pin. An
// unknown version therefore costs no request. The live file must then match the pin, and the
// version document must pass its model check.
Result<Provider::resolved> Provider::resolve(const Context& ctx, const providers::Scope& scope,
                                             const domain::PackageIdentity& asked, const std::string& version) const {
  QB_CHECK(check(ctx, scope));
  // The package must be the registered one, exactly.
  if (asked.Validate() || !(asked.SourceID == scope.Source.ID) || asked.EcosystemID != scope.EcosystemID ||
      !modwire::ValidSteamID(asked.PackageID)) {
    return Fail(domain::ErrInvalidValue);
  }
  domain::PackageIdentity registered = QB_TRY(identity(ctx, scope, asked.PackageID));
  // The whole identity must be equal, not just the item ID that found it, so a request with
  // another PackageRef is not found.
  if (!(registered == asked)) return Fail(failure(providers::KindNotFound));
  std::vector<Pin> list = QB_TRY(pins(ctx, scope, asked));
  // Points into list, which must not change until the pin has been copied into out.
  const Pin* selected = nullptr;
  for (const Pin& p : list) {
    if (p.VersionID() == version) {
      selected = &p;
      break;
    }
  }
  if (selected == nullptr) return Fail(failure(providers::KindNotSupported));
  file live = QB_TRY(details(ctx, scope, asked.PackageID));
  if (!matchesPin(live, *selected)) return Fail(failure(providers::KindIndexConflict));

  resolved out;
  out.Selected = *selected;
  // Without a qualifier this default stays and allowed remains false, so resolve can succeed while
  // ResolveDownload still refuses.
  out.Compatibility = json::RawJSON{std::string(kUnknownCompatibility)};
  bool allowed = false;
  if (qualifier_) {
    auto e = qualifier_->Qualify(ctx, scope, asked, *selected);
    if (!e) return Fail(providers::safeSourceError(ctx, e.error()));
    out.Compatibility = e->Compatibility;
    allowed = e->AcquisitionAllowed;
  }
  if (ctx.Err()) return Fail(Cause(ctx));
  std::string edges = "[";
  // Seeded with the package's own reference, so a child that maps back to it, or two children that
  // share a reference, is refused.
  std::set<std::string> refs{asked.PackageRef.String()};
  for (const std::string& child : live.Children) {
    domain::PackageIdentity c = QB_TRY(identity(ctx, scope, child));
    if (!refs.insert(c.PackageRef.String()).second) return Fail(invalid());
    if (edges.size() > 1) edges += ',';
    // The child's exact version is left null and the requirement names the Workshop item: child
    // 123 gives "workshop:123". A child the registry does not know fails the whole resolve.
    edges += R"({"resolved_version_id":null,"package_ref":)" + str(c.PackageRef.String()) +
             R"(,"version_requirement":)" + str("workshop:" + child) + R"(,"required":true})";
  }
  edges += "]";
  // The text is spliced unquoted into the document below, so it must be a JSON object on its own.
  auto compatibility = json::Parse(out.Compatibility.text);
  if (!compatibility || !compatibility->is_object()) return Fail(invalid());
  const json::Value* installability = compatibility->Find("installability");
  // Two separate conditions: the qualifier's permission and an installability of exactly
  // "INSTALLABLE". Either one alone leaves the version ineligible.
  out.Eligible = allowed && installability != nullptr && installability->is_string() &&
                 installability->string_value() == "INSTALLABLE";
  auto identityText = json::Marshal(asked);
  auto published = ParseRFC3339(selected->UpdatedAt);
  if (!identityText || !published) return Fail(invalid());
  // Built only so that model() can check it; the result is discarded and out carries none of the
  // text. An ineligible version has a null download_identity.
  const std::string doc = R"({"publisher_signature":null,"identity":)" + *identityText + R"(,"version_id":)" +
                          str(selected->VersionID()) + R"(,"display_version":)" +
                          str("Manifest " + selected->ManifestID) + R"(,"release_channel":"UNKNOWN","dependency_edges":)" +
                          edges + R"(,"compatibility":)" + out.Compatibility.text + R"(,"download_identity":)" +
                          (out.Eligible ? downloadIdentity(scope, *selected) : std::string("null")) +
                          R"(,"published_at":)" + str(FormatRFC3339Nano(*published)) + R"(,"size_bytes":)" +
                          str(std::to_string(selected->Size)) + "}";
  (void)QB_TRY(model("ModPackageVersion", doc));
  return out;
}

// download is written only after every step that can fail, so a refused call leaves the caller's
// value as it was.
Error Provider::ResolveDownload(const Context& parent, const providers::Scope& scope,
                                const domain::PackageIdentity& identity, const std::string& version,
                                providers::Download& download) const {
  // One deadline covers the registry, the request and the qualifier together, not 30 seconds for
  // each.
  auto [ctx, cancel] = WithTimeout(parent, 30s, http_->clock());
  resolved r = QB_TRY(resolve(ctx, scope, identity, version));
  if (!r.Eligible) return failure(providers::KindNotSupported);
  providers::Model frozen = QB_TRY(model("ModDownloadIdentity", downloadIdentity(scope, r.Selected)));
  download.Package = identity;
  download.Identity = std::move(frozen);
  // A Workshop download is named by its item and has no URL, so one left from an earlier use of
  // the object must be cleared.
  download.URL.clear();
  download.Workshop = providers::WorkshopDownload{.ConsumerAppID = r.Selected.ConsumerAppID,
                                                  .PublishedFileID = r.Selected.PublishedFileID,
                                                  .ContentRevision = r.Selected.ManifestID};
  // Rounding down to microseconds means the expiry is never later than 300 seconds after the
  // clock's reading.
  download.ExpiresAt = std::chrono::floor<std::chrono::microseconds>(http_->clock().Now()) + 300s;
  return {};
}

// Connects only when the source's policy authorises this binding, permits downloads and needs no
// credentials. Refusals by the policy or the mapping share one source-unavailable error, while
// errors from Provider::New are returned as they are.
Result<std::unique_ptr<Provider>> ConnectPinned(const integration::Document& source, const std::string& gameID,
                                                EligibilityFunc qualify, const providers::Scope& scope,
                                                const PinnedMapping& mapping, const providers::HTTPPolicy& policy,
                                                const providers::HTTPOptions& options) {
  const Error unavailable = domain::CodeSourceUnavailable.AsError();
  integration::SourceBinding binding;
  binding.Reference.ID = scope.Source.ID;
  binding.Reference.Revision = scope.Source.Revision;
  binding.ProviderID = "STEAM_WORKSHOP";
  binding.ProviderGameID = gameID;
  auto granted = source.SourcePolicy(binding, scope.EcosystemID);
  if (!granted || !granted->Authorized || granted->NeedsCredentials || !granted->Capabilities.Download) {
    return Fail(unavailable);
  }
  if (mapping.Validate(scope.Source.ID) || !qualify) return Fail(unavailable);
  // With no credential here, Provider::New also requires an empty credential host in the policy
  // and no Authorization in the options.
  Config config{.HTTP = policy, .ConsumerAppID = mapping.ConsumerAppID, .CreatorAppID = mapping.CreatorAppID,
                .ServerAppID = mapping.ServerAppID, .Credential = std::nullopt};
  // The registry answers only scope, while Provider::check admits only policy.Scope. The two must
  // be equal, or every lookup that passes the check ends as not found in the registry.
  return Provider::New(options, std::make_shared<mappedRegistry>(scope, mapping.Packages),
                       std::make_shared<mappedQualifier>(std::move(qualify)), config);
}

}  // namespace qb::modmanager::providers::steam
