/*
 * Turns a family document's JSON into a staging layout and decides whether a path is clean and
 * absolute. The outer shape is strict: layoutOf fails with one and the same error when a required
 * key is missing or has the wrong type. The strings inside a mapping are not, as they pass through
 * a helper that has no way to fail.
 */
#include "modmanager/executor/families/material.h"

#include "base/encoding/utf8.h"
#include "base/fs/lexical.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::executor::families {
namespace {

// A missing or non-string value gives the fallback text instead of an error, so a mapping without
// "source" still yields a Mapping.
std::string textOf(const json::Value* v) { return v != nullptr && v->is_string() ? v->string_value() : ""; }

}  // namespace

bool cleanAbsolutePath(std::string_view path) {
  if (path == "/" || !fs::IsCleanAbsolute(path)) return false;
  // Bytes that are not valid UTF-8 are refused before any character is judged.
  auto runes = encoding::DecodeUTF8(path);
  if (!runes) return false;
  for (char32_t r : *runes) {
    if (encoding::IsControl(r)) return false;
  }
  return true;
}

Result<staging::Layout> layoutOf(const json::Value& family) {
  const Error invalid = domain::CodeInvalidInput.AsError();
  if (!family.is_object()) return Fail(invalid);
  const json::Value* mappings = family.Find("mappings");
  const json::Value* extensions = family.Find("allowed_extensions");
  const json::Value* prefix = family.Find("strip_prefix");
  if (mappings == nullptr || !mappings->is_array() || extensions == nullptr || !extensions->is_array() ||
      prefix == nullptr || !(prefix->is_null() || prefix->is_string())) {
    return Fail(invalid);
  }
  staging::Layout layout;
  layout.StripPrefix = domain::RelativePath(textOf(prefix));
  for (const json::Value& m : mappings->array()) {
    // An entry that is no object leaves target null, so the next line refuses it.
    const json::Value* target = m.is_object() ? m.Find("target") : nullptr;
    if (target == nullptr || !target->is_object()) return Fail(invalid);
    layout.Mappings.push_back(staging::Mapping{
        domain::RelativePath(textOf(m.Find("source"))),
        ports::ManagedPath{ports::RootName(textOf(target->Find("root"))),
                           domain::RelativePath(textOf(target->Find("relative")))}});
  }
  for (const json::Value& e : extensions->array()) {
    if (!e.is_string()) return Fail(invalid);
    layout.AllowedExtensions.push_back(e.string_value());
  }
  return layout;
}

}  // namespace qb::modmanager::executor::families
