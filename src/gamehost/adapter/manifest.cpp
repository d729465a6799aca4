/*
 * Reads and writes the manifest's union records, where a discriminator decides which keys an
 * object may carry. Decoding first reads just that discriminator, looks up its key set, checks the
 * object's keys against it, and only then binds the whole object to the matching Fields base.
 * Encoding takes the key set from the same lookup and writes members in that order, so a change to
 * a table affects both directions. An unknown discriminator returns an error when reading and sets
 * one on the writer when writing.
 */
#include "gamehost/adapter/manifest.h"

#include <algorithm>
#include <array>
#include <utility>

#include "gamehost/adapter/game_kinds.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {

namespace {

using Keys = std::vector<std::string>;

// The discriminators of the two unions, read alone from the object before
// its key set is known; other members are skipped here.
struct healthHead {
  std::string kind;
};
QB_JSON_FIELDS(healthHead, field("kind", &healthHead::kind));

// The capability is read together with the primitive because the key set of a DISTRIBUTION step
// depends on both.
struct stepHead {
  std::string primitive;
  PrimitiveCapability required_capability;
};
QB_JSON_FIELDS(stepHead, field("primitive", &stepHead::primitive),
               field("required_capability", &stepHead::required_capability));

// Decodes into a context of its own, so the relaxed option below never reaches ctx, which the
// caller goes on to use for the strict checks.
template <class T>
Error decodeHead(const json::Value& in, T& head, json::DecodeContext& ctx) {
  json::DecodeOptions opts = ctx.options();
  // A head names one or two members of a larger object; if unknown keys were refused here, the
  // remaining members would make the read fail.
  opts.refuse_unknown_keys = false;
  json::DecodeContext alone(opts, ctx.source());
  return alone.Decode(in, head);
}

// Every key of a health profile kind, in the order written.
const Keys* healthKeys(std::string_view kind) {
  // Static, because callers receive pointers into the table and use them after this function has
  // returned.
  static const std::array<std::pair<std::string_view, Keys>, 5> table = {{
      {"TCP_CONNECT", {"health_profile_id", "kind", "port_id", "timeout_milliseconds", "result_fields"}},
      {"PROCESS_ALIVE", {"health_profile_id", "kind", "process_profile_id", "result_fields"}},
      {"UDP_QUERY_PROFILE",
       {"health_profile_id", "kind", "port_id", "query_profile", "timeout_milliseconds", "result_fields"}},
      {gameprotocol::kMinecraftStatus, {"health_profile_id", "kind", "port_id", "timeout_milliseconds", "result_fields"}},
      {gameprotocol::kSourceRconReadiness,
       {"health_profile_id", "kind", "port_id", "credential_field", "timeout_milliseconds", "result_fields"}},
  }};
  for (const auto& [k, keys] : table) {
    if (k == kind) return &keys;
  }
  return nullptr;
}

// The source is read for the sake of MANAGED_PATH, the one kind whose key set argvKeys varies by
// it.
struct argvHead {
  std::string kind;
  std::string source;
};
QB_JSON_FIELDS(argvHead, field("kind", &argvHead::kind), field("source", &argvHead::source));

struct argvShape {
  Keys required;  // in the order written
  Keys optional;  // written when not empty
};

std::optional<argvShape> argvKeys(std::string_view kind, std::string_view source) {
  if (kind == "LITERAL") return argvShape{{"kind", "value"}, {}};
  if (kind == "COMPOSITE") return argvShape{{"kind", "segments"}, {}};
  if (kind == "FIELD_FLAG") return argvShape{{"kind", "field_id", "value"}, {}};
  if (kind == "PORT_VALUE") return argvShape{{"kind", "port_id", "port_value", "prefix", "suffix"}, {}};
  if (kind == "FIELD_VALUE") {
    // With an empty PrecedingLiteral the writer emits the five required keys; with "-x" it emits
    // six, preceding_literal last.
    return argvShape{{"kind", "field_id", "prefix", "suffix", "omit_if_unset"}, {"preceding_literal"}};
  }
  if (kind == "MANAGED_PATH") {
    // Here instance_file_path is required and the dependency and game file keys are not accepted.
    // Any other source, an empty one included, takes the shape on the next line.
    if (source == "INSTANCE_FILE") return argvShape{{"kind", "source", "prefix", "suffix", "instance_file_path"}, {}};
    return argvShape{{"kind", "source", "prefix", "suffix"}, {"dependency_id", "game_file_path"}};
  }
  if (kind == "SYSTEM_VALUE") return argvShape{{"kind", "value", "prefix", "suffix"}, {}};
  return std::nullopt;
}

struct bindingHead {
  std::string kind;
};
QB_JSON_FIELDS(bindingHead, field("kind", &bindingHead::kind));

const Keys* bindingKeys(std::string_view kind) {
  static const std::vector<std::pair<std::string, Keys>> table = {
      {"GAME_FILE", {"kind", "game_file_path"}},
      {"MANAGED_DEPENDENCY", {"kind", "dependency_id"}},
      {"INSTALLATION_ENTRYPOINT", {"kind"}},
  };
  for (const auto& [k, keys] : table) {
    if (k == kind) return &keys;
  }
  return nullptr;
}

struct stopHead {
  std::string mechanism;
};
QB_JSON_FIELDS(stopHead, field("mechanism", &stopHead::mechanism));

// The keys of each mechanism in the order written; STDIN_LINE may also carry
// stdin_encoding_by_platform, written after its line.
const Keys* stopKeys(std::string_view mechanism) {
  // The optional encoding key is not listed here; the StopProfile codec adds it itself, since it
  // is conditional and has to be written between line and timeout_seconds.
  static const std::vector<std::pair<std::string, Keys>> table = {
      {"OS_SIGNAL", {"mechanism", "signal", "timeout_seconds"}},
      {"STDIN_LINE", {"mechanism", "line", "timeout_seconds"}},
      {"SOURCE_RCON", {"mechanism", "port_id", "credential_field", "commands", "timeout_seconds"}},
  };
  for (const auto& [m, keys] : table) {
    if (m == mechanism) return &keys;
  }
  return nullptr;
}

struct stepShape {
  Keys keys;  // the exact key set, in the order written
  // The profile key of the five-key primitives written in byte order;
  // empty for those written in table order.
  std::string_view profileKey;
};

// The key set of a step by its primitive and (for DISTRIBUTION) its
// normalised capability; null for an unknown primitive.
std::optional<stepShape> stepKeys(std::string_view primitive, const PrimitiveCapability& capability) {
  // Each step key set begins with these three common keys; the callers append what is particular
  // to the primitive.
  auto head = [](std::initializer_list<std::string> more) {
    Keys keys = {"step_id", "primitive", "required_capability"};
    keys.insert(keys.end(), more);
    return keys;
  };
  // The shape keeps key as a view, so it must outlive the returned value; the string literals
  // passed below do.
  auto profile = [&](std::string_view key) {
    return stepShape{head({"operation", std::string(key)}), key};
  };
  if (primitive == "MOD") return profile("mod_profile_id");
  if (primitive == "SAVE") return profile("save_profile_id");
  if (primitive == "PROCESS") return profile("process_profile_id");
  if (primitive == "HEALTH_QUERY") return profile("health_profile_id");
  if (primitive == "CONFIG_RENDER") return profile("render_profile_id");
  if (primitive == "ARCHIVE") {
    return stepShape{head({"operation", "distribution_artifact_id", "target_relative_path"}), {}};
  }
  if (primitive == "DISTRIBUTION") {
    // Only this exact token selects installation_profile_id; any other capability leads to
    // distribution_artifact_id.
    if (capability.Token == "DISTRIBUTION_V2") return stepShape{head({"operation", "installation_profile_id"}), {}};
    return stepShape{head({"operation", "distribution_artifact_id"}), {}};
  }
  // This primitive carries action where the others carry operation.
  if (primitive == "PLAYER_ACTION") return stepShape{head({"action", "player_profile_id"}), {}};
  return std::nullopt;
}

// Has to run before the full decode, because the Fields structs bind the members of every variant.
// A TCP_CONNECT profile carrying query_profile, for instance, would bind without complaint, as
// that name is known to HealthProfileFields.
Error checkKeys(const json::Value& in, json::DecodeContext& ctx, const Keys& keys, const Keys& optional = {}) {
  json::RawJSON raw;
  QB_CHECK(ctx.Decode(in, raw));
  return canonicaljson::assertExactKeys(raw.text, keys, optional);
}

// Writes the named members of record, in the order given, each one even
// when empty.
template <class T>
void writeMembers(json::Writer& w, const T& record, const Keys& keys, const Keys& optional = {}) {
  // The record is first turned into a generic value so that members can be picked by key name. A
  // failure here returns before BeginObject, leaving no half-written object.
  Result<json::Value> all = json::ToValue(record);
  if (!all) {
    w.SetError(all.error());
    return;
  }
  w.BeginObject();
  for (const std::string& key : keys) {
    w.Key(key);
    const json::Value* v = all->Find(key);
    // A listed key that the converted record lacks is still written, as null, which keeps the key
    // set whole.
    if (v == nullptr) {
      w.Null();
    } else {
      w.WriteValue(*v);
    }
  }
  for (const std::string& key : optional) {
    const json::Value* v = all->Find(key);
    // Only a missing member or an empty string is left out; an empty map or array named as
    // optional would still be written.
    if (v == nullptr || (v->is_string() && v->string_value().empty())) continue;
    w.Key(key);
    w.WriteValue(*v);
  }
  w.EndObject();
}

}  // namespace

Error JSONDecode(const json::Value& in, HealthProfile& out, json::DecodeContext& ctx) {
  healthHead head;
  QB_CHECK(decodeHead(in, head, ctx));
  const Keys* keys = healthKeys(head.kind);
  if (keys == nullptr) return Errorf("unknown health profile kind %q", head.kind);
  QB_CHECK(checkKeys(in, ctx, *keys));
  // The cast selects the plain field binding; decoding into out itself would lead back to this
  // function. The other union codecs cast for the same reason.
  return ctx.Decode(in, static_cast<HealthProfileFields&>(out));
}

void JSONEncode(json::Writer& w, const HealthProfile& p) {
  const Keys* keys = healthKeys(p.Kind);
  if (keys == nullptr) {
    w.SetError(Errorf("unknown health profile kind %q", p.Kind));
    return;
  }
  writeMembers(w, static_cast<const HealthProfileFields&>(p), *keys);
}

Error JSONDecode(const json::Value& in, ArgvToken& out, json::DecodeContext& ctx) {
  argvHead head;
  QB_CHECK(decodeHead(in, head, ctx));
  std::optional<argvShape> shape = argvKeys(head.kind, head.source);
  if (!shape) return Errorf("unknown argv token kind %q", head.kind);
  QB_CHECK(checkKeys(in, ctx, shape->required, shape->optional));
  // Segments are ArgvToken values themselves, so decoding a COMPOSITE token comes back through
  // this codec, and each segment has its own kind and keys checked.
  return ctx.Decode(in, static_cast<ArgvTokenFields&>(out));
}

void JSONEncode(json::Writer& w, const ArgvToken& t) {
  std::optional<argvShape> shape = argvKeys(t.Kind, t.Source);
  if (!shape) {
    w.SetError(Errorf("unknown argv token kind %q", t.Kind));
    return;
  }
  writeMembers(w, static_cast<const ArgvTokenFields&>(t), shape->required, shape->optional);
}

Error JSONDecode(const json::Value& in, PrimitiveReference& out, json::DecodeContext& ctx) {
  stepHead head;
  QB_CHECK(decodeHead(in, head, ctx));
  std::optional<stepShape> shape = stepKeys(head.primitive, head.required_capability);
  if (!shape) return Errorf("unknown adapter primitive %q", head.primitive);
  QB_CHECK(checkKeys(in, ctx, shape->keys));
  return ctx.Decode(in, static_cast<PrimitiveReferenceFields&>(out));
}

void JSONEncode(json::Writer& w, const PrimitiveReference& s) {
  std::optional<stepShape> shape = stepKeys(s.Primitive, s.RequiredCapability);
  if (!shape) {
    w.SetError(Errorf("unknown adapter primitive %q", s.Primitive));
    return;
  }
  // An empty profileKey means the keys go out in table order; otherwise the five-key form is
  // written in byte order.
  if (shape->profileKey.empty()) {
    writeMembers(w, static_cast<const PrimitiveReferenceFields&>(s), shape->keys);
    return;
  }
  // The last arm stands for render_profile_id without testing for it. A new profile key added to
  // stepKeys needs its own arm here, or its step would be written with RenderProfileID.
  const std::string& profileID = shape->profileKey == "mod_profile_id"       ? s.ModProfileID
                                 : shape->profileKey == "save_profile_id"    ? s.SaveProfileID
                                 : shape->profileKey == "process_profile_id" ? s.ProcessProfileID
                                 : shape->profileKey == "health_profile_id"  ? s.HealthProfileID
                                                                             : s.RenderProfileID;
  marshalProfilePrimitive(w, s.StepID, s.Primitive, s.RequiredCapability, s.Operation, shape->profileKey, profileID);
}

Error JSONDecode(const json::Value& in, ExecutableBinding& out, json::DecodeContext& ctx) {
  bindingHead head;
  QB_CHECK(decodeHead(in, head, ctx));
  const Keys* keys = bindingKeys(head.kind);
  if (keys == nullptr) return Errorf("unknown executable binding kind %q", head.kind);
  QB_CHECK(checkKeys(in, ctx, *keys));
  return ctx.Decode(in, static_cast<ExecutableBindingFields&>(out));
}

void JSONEncode(json::Writer& w, const ExecutableBinding& b) {
  const Keys* keys = bindingKeys(b.Kind);
  if (keys == nullptr) {
    w.SetError(Errorf("unknown executable binding kind %q", b.Kind));
    return;
  }
  writeMembers(w, static_cast<const ExecutableBindingFields&>(b), *keys);
}

Error JSONDecode(const json::Value& in, StopProfile& out, json::DecodeContext& ctx) {
  stopHead head;
  QB_CHECK(decodeHead(in, head, ctx));
  // Presence is taken from the input, because after decoding an absent key and an empty object
  // both leave an empty map.
  const json::Value* encodings = in.is_object() ? in.Find("stdin_encoding_by_platform") : nullptr;
  // Checked before the mechanism is looked up, so an explicit null gets this error whatever the
  // mechanism is.
  if (encodings != nullptr && encodings->is_null()) return Errorf("stdin encoding overrides cannot be null");
  const Keys* keys = stopKeys(head.mechanism);
  if (keys == nullptr) return Errorf("unknown stop mechanism %q", head.mechanism);
  QB_CHECK(checkKeys(in, ctx, *keys, head.mechanism == "STDIN_LINE" ? Keys{"stdin_encoding_by_platform"} : Keys{}));
  QB_CHECK(ctx.Decode(in, static_cast<StopProfileFields&>(out)));
  // Set only once the decode has succeeded. For "stdin_encoding_by_platform": {} the map is empty
  // but this flag is true, which lets validation tell the two cases apart.
  out.StdinEncodingGiven = encodings != nullptr;
  return {};
}

void JSONEncode(json::Writer& w, const StopProfile& s) {
  const Keys* keys = stopKeys(s.Mechanism);
  if (keys == nullptr) {
    w.SetError(Errorf("unknown stop mechanism %q", s.Mechanism));
    return;
  }
  // The full order is spelled out because writeMembers puts optional keys last, after
  // timeout_seconds. With an empty map the key is left out, whatever StdinEncodingGiven says.
  if (s.Mechanism == "STDIN_LINE" && !s.StdinEncodingByPlatform.empty()) {
    writeMembers(w, static_cast<const StopProfileFields&>(s),
                 {"mechanism", "line", "stdin_encoding_by_platform", "timeout_seconds"});
    return;
  }
  writeMembers(w, static_cast<const StopProfileFields&>(s), *keys);
}

void marshalProfilePrimitive(json::Writer& w, std::string_view stepID, std::string_view primitive,
                             const PrimitiveCapability& requiredCapability, std::string_view operation,
                             std::string_view profileKey, std::string_view profileID) {
  std::array<std::pair<std::string_view, std::string_view>, 5> members = {{
      {"step_id", stepID},
      {"primitive", primitive},
      {"required_capability", requiredCapability.Token},
      {"operation", operation},
      {profileKey, profileID},
  }};
  // Pairs compare by key first, and the keys differ, so values never affect the order. The
  // position of profileKey varies: mod_profile_id comes first, before operation, while
  // save_profile_id falls between required_capability and step_id.
  std::sort(members.begin(), members.end());
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
}

}  // namespace qb::gamehost::adapter
