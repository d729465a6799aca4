// The JSON field renderer: top-level members of the file's object set in
// place, missing ones appended after the last member. The strict reader
// checks the whole file (one value, unique names at every level, depth,
// UTF-8) and tells where each member's value lies, so nothing else is
// touched.
#include <algorithm>

#include "base/json/reader.h"
#include "modmanager/executor/families/activation/internal.h"

namespace qb::modmanager::executor::families::activation {

Result<std::string> renderJSON(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit) {
  json::ReadOptions opts;
  // Containers open at once: the top-level object is the first of 64.
  opts.max_depth = maxActivationDepth;
  opts.max_bytes = maxConfigBytes;
  auto parsed = json::Parse(input, opts);
  if (!parsed || !parsed->is_object() || parsed->source_begin() == json::Value::kNoSource) {
    return Fail(fileConflict());
  }
  std::map<std::string, span> members;
  std::size_t insertAt = parsed->source_begin() + 1;
  for (const json::Member& m : parsed->object()) {
    span s{m.value.source_begin(), m.value.source_end()};
    if (s.start == json::Value::kNoSource || s.end > input.size()) return Fail(fileConflict());
    members[m.key] = s;
    insertAt = std::max(insertAt, s.end);
  }
  std::vector<edit> edits;
  std::string additions;
  bool hasMembers = !members.empty();
  for (const replacement& r : fields) {
    auto found = members.find(r.ref);
    if (found != members.end()) {
      span s = found->second;
      if (input.substr(s.start, s.end - s.start) != r.encoded) edits.push_back(edit{s, r.encoded});
      continue;
    }
    if (hasMembers || !additions.empty()) additions.push_back(',');
    appendJSONString(additions, r.ref);
    additions.push_back(':');
    additions += r.encoded;
  }
  if (!additions.empty()) edits.push_back(edit{span{insertAt, insertAt}, std::move(additions)});
  return applyEdits(input, std::move(edits), limit);
}

}  // namespace qb::modmanager::executor::families::activation
