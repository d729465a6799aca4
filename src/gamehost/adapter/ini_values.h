// INI value records: the text of a configuration field that feeds a
// repeated INI key, one record per line. The user writes these records, so
// each is checked to stay inside its value: no line break, comment, section
// or bare assignment, and balanced delimiters. Messages are plain; callers
// wrap them in their own sentinel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "gamehost/adapter/render_action.h"

namespace qb::gamehost::adapter {

// The records of text, in order. An empty text holds none; a text ending in
// a line feed fails, since its last record would be empty.
Result<std::vector<std::string>> ParseINIValues(std::string_view text);

// One record's check.
Error validateINIValue(std::string_view record);

// Every known value that feeds a repeated INI key of a render profile is a
// text whose records all pass.
Error validateRepeatedConfig(const std::vector<ConfigRenderProfile>& profiles, const ConfigValues& known);

}  // namespace qb::gamehost::adapter
