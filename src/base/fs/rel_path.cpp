/*
 * Turns text into a checked relative path and derives further paths from it. Parse and Child run
 * the segment checks; Join, Parent and Segments rely on the text having passed them already and
 * check nothing again. Failures wrap ErrUnsafePath, except in MustParse, which prints the message
 * and aborts.
 */
#include "base/fs/rel_path.h"

#include <cstdio>
#include <cstdlib>

#include "base/fs/fs.h"

namespace qb::fs {

namespace {

// Returns nullptr for an acceptable name, otherwise a literal that callers put into their message.
// A NUL must be refused because a system call would read the name only up to it.
const char* nameProblem(std::string_view name) {
  if (name.empty()) return "empty segment";
  if (name == "." || name == "..") return "dot segment";
  if (name.find('\0') != std::string_view::npos) return "NUL byte";
  if (name.find('/') != std::string_view::npos) return "separator in name";
  return nullptr;
}

}  // namespace

Error ValidateName(std::string_view name) {
  if (const char* problem = nameProblem(name)) {
    return Errorf("invalid file name %q: %s: %w", name, problem, ErrUnsafePath);
  }
  return {};
}

Result<RelPath> RelPath::Parse(std::string_view text) {
  if (text.empty()) return Fail(Errorf("invalid relative path \"\": empty: %w", ErrUnsafePath));
  if (text.front() == '/') {
    return Fail(Errorf("invalid relative path %q: absolute: %w", text, ErrUnsafePath));
  }
  size_t start = 0;
  while (true) {
    size_t end = text.find('/', start);
    // "a/b" gives "a" from offset 0, then "b" from offset 2, where npos as the length takes the
    // rest. "a/" gives an empty last segment and fails.
    std::string_view seg = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (const char* problem = nameProblem(seg)) {
      return Fail(Errorf("invalid relative path %q: %s: %w", text, problem, ErrUnsafePath));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return RelPath(std::string(text));
}

RelPath RelPath::MustParse(std::string_view text) {
  auto p = Parse(text);
  if (!p) {
    std::fprintf(stderr, "RelPath::MustParse: %s\n", p.error().Message().c_str());
    std::abort();
  }
  return *std::move(p);
}

// The views point into text_, so they must not outlive this RelPath or a change to it.
std::vector<std::string_view> RelPath::Segments() const {
  std::vector<std::string_view> out;
  std::string_view rest = text_;
  while (true) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view RelPath::Base() const {
  size_t slash = text_.rfind('/');
  return slash == std::string::npos ? std::string_view(text_)
                                    : std::string_view(text_).substr(slash + 1);
}

std::optional<RelPath> RelPath::Parent() const {
  size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return RelPath(text_.substr(0, slash));
}

RelPath RelPath::Join(const RelPath& more) const { return RelPath(text_ + "/" + more.text_); }

Result<RelPath> RelPath::Child(std::string_view name) const {
  // A name holding a slash is refused, so exactly one segment is added.
  QB_CHECK(ValidateName(name));
  // One allocation: a walk makes a child path for every entry it lists.
  std::string text;
  text.reserve(text_.size() + 1 + name.size());
  text.append(text_).append(1, '/').append(name);
  return RelPath(std::move(text));
}

}  // namespace qb::fs
