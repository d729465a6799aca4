// The Info.json a Palworld Workshop item carries, which anyone who can
// publish an item writes, read by the game's hooks as the item's file: the
// bytes are the file, found at the root of the item's sealed tree beside a
// script and a pak. The first byte chooses whether the tree holds these
// bytes, other bytes under the name, or no tree is given. A manifest read
// from the tree is the file's; one whose tree holds other bytes is refused
// as stale; a package read cleanly gets the two managed control files in
// its own folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modmanager/domain/errors.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/workshopgames/palworld/palworld.h"
#include "modmanager/workshoprules/tree.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb::modmanager;
using workshopgames::palworld::kManagedModsRoot;
using workshopgames::palworld::Spec;

const std::string kHexA(64, 'a');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const std::string_view info(reinterpret_cast<const char*>(data + 1), size - 1);
  const workshoprules::GameSpec spec = Spec();
  const workshoprules::GameHooks& hooks = spec.EffectiveHooks();

  std::optional<workshoprules::SealedTree> tree;
  if (mode != 2) {
    const std::string other = std::string(info) + " ";
    const std::string_view held = mode == 0 ? info : std::string_view(other);
    std::vector<nativeformat::SourceFile> files = {{"Info.json", held.size(), nativeformat::Digest(held)},
                                                   {"Scripts/main.lua", 10, kHexA},
                                                   {"Paks/Item.pak", 100, kHexA}};
    auto indexed = workshoprules::IndexSealedTree(files, 0, 0);
    if (!indexed) qb::test::FuzzFault("the item's tree does not index", indexed.error());
    tree = std::move(*indexed);
  }
  auto manifest = hooks.ParseManifest(info, tree ? &*tree : nullptr);
  if (!manifest) {
    if (mode != 1 && !info.empty() && info.size() <= nativeformat::kMaxInfoBytes) {
      qb::test::FuzzFault("the item's own Info.json was refused rather than reported", manifest.error());
    }
    return 0;
  }
  if (mode == 1 && !info.empty() && info.size() <= nativeformat::kMaxInfoBytes) {
    qb::test::FuzzFault("a tree holding other bytes than the manifest was not refused");
  }
  if (!manifest->Issues.empty()) return 0;
  const workshoprules::ParsedPackage& pkg = manifest->Package;
  if (pkg.RawManifest != info || !nativeformat::ValidPackageName(pkg.PackageName)) {
    qb::test::FuzzFault("the package is not the manifest's");
  }
  if (!tree) return 0;
  auto controls = hooks.BuildControlFiles(pkg, *tree);
  if (!controls) qb::test::FuzzFault("a package read from its tree has no control files", controls.error());
  const std::string folder = std::string(kManagedModsRoot) + "/" + pkg.PackageName + "/";
  for (const workshoprules::ControlFileSpec& c : *controls) {
    if (!c.RelativePath.starts_with(folder)) qb::test::FuzzFault("a control file outside the package's folder");
  }
  return 0;
}
