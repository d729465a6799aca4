// The tree a Workshop tool run leaves in its workspace, which the tool
// account (and the item's author, through the item's files) shapes as it
// likes: the bytes describe a tree, one entry a line, which the target
// makes in a temporary folder and then scans as the sync and the
// acquisition do, item folder and install manifest. A line is
//   f PATH CONTENT   a file       d PATH         a folder
//   p PATH           a FIFO       h PATH OTHER   a hard link to OTHER
//   l PATH TARGET    a symbolic link
// where a PATH starting "@/" is below the item's folder and one starting
// "$/" below steamapps/workshop. Links are made last, so nothing the target
// writes goes through one. A scan that succeeds visited exactly the
// regular files made below the item, each once, with its size and its
// bytes; a manifest read is the manifest file's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "modmanager/executor/families/workshopscan/scan.h"
#include "modmanager/executor/executor_test_streams.h"
#include "support/fuzz_fault.h"
#include "support/temp_dir.h"

namespace {

using namespace qb;
using namespace qb::modmanager;
using namespace qb::modmanager::executor::workshopscan;
namespace stdfs = std::filesystem;

constexpr std::string_view kItem = "steamapps/workshop/content/1623730/3000";
constexpr std::string_view kWorkshop = "steamapps/workshop";
constexpr std::string_view kManifest = "steamapps/workshop/appworkshop_1623730.acf";
constexpr std::size_t kMaxLines = 64;

struct line {
  char kind = 0;
  std::string path;
  std::string rest;
};

// A relative path of plain components, the shorthands expanded; empty when
// the text is no such path.
std::string expand(std::string_view p) {
  std::string out;
  if (p.starts_with("@/")) {
    out = std::string(kItem) + "/";
    p.remove_prefix(2);
  } else if (p.starts_with("$/")) {
    out = std::string(kWorkshop) + "/";
    p.remove_prefix(2);
  }
  if (p.empty() || p.size() > 200) return {};
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view c = p.substr(start, end - start);
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string_view::npos) return {};
    start = end + 1;
  }
  return out + std::string(p);
}

std::vector<line> readLines(std::string_view text) {
  std::vector<line> out;
  while (!text.empty() && out.size() < kMaxLines) {
    std::size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (l.size() < 3 || l[1] != ' ') continue;
    line parsed{l[0], "", ""};
    std::string_view body = l.substr(2);
    std::size_t space = body.find(' ');
    parsed.path = expand(body.substr(0, space));
    if (space != std::string_view::npos) parsed.rest = std::string(body.substr(space + 1));
    if (!parsed.path.empty()) out.push_back(std::move(parsed));
  }
  return out;
}

const stdfs::path& base() {
  static const test::TempDir dir;
  return dir.path();
}

// The content of a file made below the item, by its path from the item.
using files = std::map<std::string, std::string>;

files make(const stdfs::path& root, const std::vector<line>& lines, std::optional<std::string>& manifest) {
  files made;
  std::error_code ec;
  const std::string item = std::string(kItem) + "/";
  auto forget = [&](const std::string& p) {
    // Whatever stood at the name, and below it, is no longer a file made.
    for (auto it = made.begin(); it != made.end();) {
      const std::string full = item + it->first;
      it = (full == p || full.starts_with(p + "/")) ? made.erase(it) : std::next(it);
    }
    if (p == kManifest) manifest.reset();
  };
  for (const line& l : lines) {
    const stdfs::path at = root / l.path;
    stdfs::create_directories(at.parent_path(), ec);
    if (ec) continue;
    switch (l.kind) {
      case 'f': {
        // Only a new name or a file: a FIFO would block the write.
        const stdfs::file_status st = stdfs::symlink_status(at, ec);
        if (stdfs::exists(st) && !stdfs::is_regular_file(st)) break;
        std::ofstream(at, std::ios::binary | std::ios::trunc) << l.rest;
        if (!stdfs::is_regular_file(at, ec)) break;
        forget(l.path);
        if (l.path.starts_with(item)) made[l.path.substr(item.size())] = l.rest;
        if (l.path == kManifest) manifest = l.rest;
        break;
      }
      case 'd':
        stdfs::create_directories(at, ec);
        break;
      case 'p':
        if (::mkfifo(at.c_str(), 0600) == 0) forget(l.path);
        break;
      default:
        break;
    }
  }
  for (const line& l : lines) {
    if (l.kind != 'h') continue;
    const std::string other = expand(l.rest);
    if (other.empty()) continue;
    if (::link((root / other).c_str(), (root / l.path).c_str()) == 0) forget(l.path), forget(other);
  }
  for (const line& l : lines) {
    if (l.kind != 'l' || l.rest.empty()) continue;
    if (::symlink(l.rest.c_str(), (root / l.path).c_str()) == 0) forget(l.path);
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<line> lines = readLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const stdfs::path root = base() / "tree";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directory(root, ec);
  std::optional<std::string> manifest;
  const files made = make(root, lines, manifest);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) qb::test::FuzzFault("the tree's root does not open");
  const Context ctx = Background();

  files visited;
  Error scanned = scanContent(ctx, fd, kItem, [&](const executor::modarchive::Entry& e, ports::Reader& body) -> Error {
    std::string text = QB_TRY(executor::streamtest::readAll(body));
    if (static_cast<std::int64_t>(text.size()) != e.Size) qb::test::FuzzFault("a file's size is not its bytes'");
    if (!visited.emplace(e.Path.String(), std::move(text)).second) qb::test::FuzzFault("a file visited twice");
    return {};
  });
  if (!scanned && visited != made) qb::test::FuzzFault("the scan did not visit exactly the item's files");

  auto read = readManifest(ctx, fd, "1623730");
  if (read && (!manifest || *read != *manifest)) qb::test::FuzzFault("the manifest read is not the file's bytes");
  ::close(fd);
  stdfs::remove_all(root, ec);
  return 0;
}
