// What the family preparers share of a family material document: the read-
// only file access they are handed (file_reader.h) and the staging layout
// its "strip_prefix", "mappings" and "allowed_extensions" describe.
#pragma once

#include "base/error/error.h"
#include "base/json/value.h"
#include "modmanager/executor/families/file_reader.h"
#include "modmanager/executor/staging/layout.h"

namespace qb::modmanager::executor::families {

// The layout of a family document's first four keys, with no exact files;
// MOD_INVALID_INPUT when they are missing or of the wrong JSON type. The
// layout's own rules are checked when it is staged.
Result<staging::Layout> layoutOf(const json::Value& family);

}  // namespace qb::modmanager::executor::families
