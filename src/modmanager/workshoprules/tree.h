// Sealed trees and output paths of Workshop content. A package's file list
// is indexed once into a SealedTree (checked, bounded, sorted, classified,
// searched for programs and given its tree digest) before any rule reads it;
// output paths are compared under the one folding key of the mod manager
// (managedpaths::foldPath), because installs live on volumes that ignore case.
//
//   SealedTree tree = QB_TRY(IndexSealedTree(files, 0, policy_bytes));
//   if (tree.Kind("Mods") == kDirectory) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::workshoprules {

using managedpaths::foldPath;

inline constexpr std::size_t kMaxTreeFiles = 100000;

// What a path of a package tree is: "FILE" or "DIRECTORY".
struct SourceKindValues {
  static constexpr std::array<std::string_view, 2> kValues = {"FILE", "DIRECTORY"};
};
using SourceKind = domain::TextEnum<SourceKindValues>;
inline const SourceKind kFile = "FILE";
inline const SourceKind kDirectory = "DIRECTORY";

struct SealedFile {
  std::string Path;
  std::uint64_t Size = 0;
  domain::Digest SHA256;
  friend bool operator==(const SealedFile&, const SealedFile&) = default;
};

// An indexed file list; immutable, readable from any thread. A
// default-constructed tree is the absent tree: every accessor answers with
// its zero value.
class SealedTree {
 public:
  // Exact path lookup, no folding.
  std::optional<SealedFile> File(std::string_view relative) const;
  // The files ascending by path (bytes).
  const std::vector<SealedFile>& Files() const { return sorted_; }
  std::uint64_t Count() const { return sorted_.size(); }
  std::uint64_t TotalBytes() const { return total_bytes_; }
  const domain::Digest& Digest() const { return digest_; }
  // "FILE", "DIRECTORY" (every ancestor of a file, "." included), or empty.
  SourceKind Kind(std::string_view relative) const;
  // The first program file in ascending order, or empty.
  std::string FirstProgramFile() const { return program_files_.empty() ? std::string() : program_files_.front(); }

 private:
  friend Result<SealedTree> IndexSealedTree(const std::vector<nativeformat::SourceFile>&, std::uint64_t,
                                            std::uint64_t);
  std::unordered_map<std::string, std::size_t> by_path_;  // index into sorted_
  std::vector<SealedFile> sorted_;
  std::unordered_map<std::string, SourceKind> kinds_;
  std::uint64_t total_bytes_ = 0;
  domain::Digest digest_;
  std::vector<std::string> program_files_;
};

// 1 to 100000 files (and at most maxFiles when it is not 0), each a valid
// managed path with a lower-case digest, forming a clean output tree, the
// sizes summing to at most maxBytes when it is not 0. MOD_FILE_CONFLICT for
// every refusal except the output-tree check's own MOD_INVALID_INPUT.
Result<SealedTree> IndexSealedTree(const std::vector<nativeformat::SourceFile>& files, std::uint64_t maxFiles,
                                   std::uint64_t maxBytes);

struct RuleSource {
  std::string Source;  // "." for the whole package
  bool TrailingSlash = false;
};
// A rule target without one leading "./" and one trailing "/"; "." and "./"
// are the package root. MOD_INVALID_INPUT when the rest is no valid path.
Result<RuleSource> NormalizeRuleSource(std::string_view target);

// Whether paths can exist side by side on a case-insensitive volume: none
// equal after folding, no file where a directory is needed, no directory
// written two ways. MOD_INVALID_INPUT above 100000 paths, else
// MOD_FILE_CONFLICT for any invalid path or clash.
Error ValidateOutputTree(const std::vector<std::string>& files, const std::vector<std::string>& directories);

// Whether a equals b or one lies below the other, comparing the texts as
// they are: callers fold both first.
bool PathsOverlap(std::string_view a, std::string_view b);

// The outermost distinct roots, ascending by folded key, in their written
// form (the first spelling of a key wins).
std::vector<std::string> DeduplicateOutputRoots(const std::vector<std::string>& roots);

}  // namespace qb::modmanager::workshoprules
