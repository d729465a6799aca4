// The two checks of a manifest's form that loading runs after strict
// reading and before its digest and signature are looked at: the raw
// document check (validateRawShape) and the whole-manifest rules
// (Manifest::validate, declared with the record). Each answers nothing or the
// first failing rule through invalid (errors.h), and Load returns that error
// unchanged.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"

namespace qb::gamehost::adapter {

// The raw payload: duplicate keys at any depth, JSON null anywhere, missing
// required keys and the protocol minor gates of the top-level keys.
Error validateRawShape(std::string_view payload);
// The same checks of the payload already read as a tree by the strict
// reader (the reading the raw check does itself gives the same tree).
Error validateRawShape(const json::Value& root);

}  // namespace qb::gamehost::adapter
