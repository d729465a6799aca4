#include "desktop/storage/data_root.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/encoding/ascii.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/strings/shell_word.h"
#include "platform/protected_folder.h"
#include "platform/settings.h"
#include "platform/tool_access.h"

#ifndef QB_PRODUCTION_SERVICE_API_ORIGIN
#error "QB_PRODUCTION_SERVICE_API_ORIGIN is set by the build"
#endif

namespace qb::desktop::storage {
namespace {

namespace stdfs = std::filesystem;

// The file a running service locks and writes its pid to, in the data root.
constexpr std::string_view kDataRootLockFileName = "service.lock";

const Error errNotHTTPSOrigin = Error::New("API origin binding requires an HTTPS origin");
// A refusal of the data root's binding, in its own text, that
// ErrEnvironmentRefused matches.
struct environmentRefusal {};
Error refusedBinding(std::string text) {
  return Error::Typed(std::move(text), environmentRefusal{}, ErrEnvironmentRefused);
}

const Error errBindingInvalid = refusedBinding("local environment binding is invalid");
// The refusal names the data root this service runs on (ProgramData may be
// moved by QUILLBROOK_PROGRAMDATA), so the operator archives the right one.
Error otherEnvironment(const std::string& root) {
  return refusedBinding(
      Errorf("本机数据属于另一环境；请先卸载、停止服务并归档 %s 与桌面应用的 QuillBrook 数据后再切换", root).Message());
}
const Error errLegacyUnbound =
    refusedBinding("旧本机数据尚未绑定环境；跨环境首次使用必须先归档原数据，不能直接复用");

// A start's refusal of a data root that is not made where it is looked for.
Error notMade(const std::string& root, std::string_view what) {
  return Errorf("%w: the data root %s %s; a data root that QUILLBROOK_PROGRAMDATA places is made only by its first "
                "step, never by a start: if it is on a disk, that disk is likely not mounted (mount it, then start "
                "the service again); to make a new data root there, run QUILLBROOK_PROGRAMDATA='%s' "
                "quillbrook-service --init-data-root",
                ErrDataRootNotMade, root, what, stdfs::path(root).parent_path().string());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host as a URL may carry it: a name or IPv4 address, or a bracketed IPv6
// literal, optionally followed by ":port" (digits only).
bool validHostPort(std::string_view hp) {
  std::string_view host = hp;
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : hp.substr(1, close - 1)) {
      if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        return false;
      }
    }
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    host = {};
  } else if (std::size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (port.empty()) return false;
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  if (hp.front() == '[') return true;
  if (host.empty()) return false;
  for (char c : host) {
    if (!(isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  return true;
}

Error listNonEmpty(const std::string& dir, bool& non_empty) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Errorf("list %s: %s", dir, ec.message());
  }
  non_empty = it != stdfs::directory_iterator();
  return {};
}

// The binding is on disk before the start goes on: written in place and
// left to the page cache, a power cut soon after the first start left an
// empty file, which reads as another environment, and the service refused
// every start after it. Staged, flushed and renamed without replacing (the
// exclusive creation the file asks), the directory flushed; `replace_torn`
// only for the empty file such a cut left behind.
Error writeBinding(const std::string& root, const std::string& normalized, bool replace_torn) {
  json::Writer w;
  w.BeginObject();
  w.Key("api_origin");
  w.String(normalized);
  w.EndObject();
  std::string text = QB_TRY(w.Finish());
  text.push_back('\n');

  auto opened = fs::Dir::Open(root);
  if (!opened) return Errorf("create environment binding: %w", opened.error());
  fs::Dir& dir = *opened;
  const fs::RelPath name = fs::RelPath::MustParse(kAPIOriginFileName);
  auto staged = dir.CreateAtomic(name, {.mode = 0600, .no_replace = !replace_torn});
  if (!staged) return Errorf("create environment binding: %w", staged.error());
  if (Error write_err = staged->Write(text); write_err) return Join(write_err, staged->Abort());
  if (Error commit_err = staged->Commit(); commit_err) {
    return Errorf("create environment binding: %w", commit_err);
  }
  return {};
}

}  // namespace

std::string_view ProductionServiceAPIOrigin() { return QB_PRODUCTION_SERVICE_API_ORIGIN; }

Result<std::string> DefaultServicePath() {
  auto machine_data = platform::MachineDataDir();
  if (!machine_data) return Fail(Errorf("resolve machine data folder: %w", machine_data.error()));
  return (stdfs::path(*machine_data) / "QuillBrook" / "data" / "service.db").string();
}

std::string DataRootOf(const std::string& database_path) {
  return stdfs::path(database_path).parent_path().parent_path().string();
}

Result<std::string> NormalizeAPIOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (origin.size() < kScheme.size() ||
      encoding::ToLowerASCII(origin.substr(0, kScheme.size())) != kScheme) {
    return Fail(errNotHTTPSOrigin);
  }
  std::string_view rest = origin.substr(kScheme.size());
  if (rest.find_first_of("?#@") != std::string_view::npos) return Fail(errNotHTTPSOrigin);
  std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return Fail(errNotHTTPSOrigin);
  if (!validHostPort(host)) return Fail(errNotHTTPSOrigin);
  return std::string(kScheme) + encoding::ToLowerASCII(host);
}

Error BindAPIOrigin(const std::string& root, std::string_view origin) {
  const std::string normalized = QB_TRY(NormalizeAPIOrigin(origin));
  const std::string binding = (stdfs::path(root) / kAPIOriginFileName).string();

  std::error_code ec;
  bool torn = false;
  stdfs::file_status st = stdfs::symlink_status(binding, ec);
  if (!ec && st.type() != stdfs::file_type::not_found) {
    if (st.type() != stdfs::file_type::regular) return errBindingInvalid;
    auto text = fs::ReadFile(binding, kMaxBindingBytes);
    if (!text) {
      if (Is(text.error(), fs::ErrTooLarge) || Is(text.error(), fs::ErrNotRegular) ||
          Is(text.error(), fs::ErrIsLink)) {
        return errBindingInvalid;
      }
      return text.error();
    }
    // Empty: what a power cut left of a first start's binding before it was
    // written durably. It names no environment; the start binds as the
    // first one would, the rule for data without a binding included.
    if (!text->empty()) {
      auto doc = json::Parse(*text, {.allow_duplicate_keys = true});
      if (doc) {
        const json::Value* bound = doc->Find("api_origin");
        if (bound && bound->is_string() && bound->string_value() == normalized) return {};
      }
      return otherEnvironment(root);
    }
    torn = true;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("lstat %s: %s", binding, ec.message());
  }

  // No binding yet: a first start, or data from before bindings existed,
  // which is taken to be production data.
  const std::string production = QB_TRY(NormalizeAPIOrigin(ProductionServiceAPIOrigin()));
  for (const char* folder : {"data", "secrets"}) {
    bool non_empty = false;
    QB_CHECK(listNonEmpty((stdfs::path(root) / folder).string(), non_empty));
    if (non_empty && normalized != production) return errLegacyUnbound;
  }
  QB_CHECK(platform::MakeFolders(root, 0700));
  return writeBinding(root, normalized, torn);
}

Error PrepareDataRoot(const std::string& root, DataRootMaking making) {
  const bool mayMake = making == DataRootMaking::Init || root == kPackageDataRoot;
  struct stat before {};
  if (!mayMake && ::lstat(root.c_str(), &before) != 0) {
    if (errno != ENOENT) return Errorf("inspect data root %s: %s", root, std::strerror(errno));
    return notMade(root, "does not exist");
  }
  // Another account that made a folder above the data root first could move
  // the service's data away and put its own in place: every folder from the
  // file system root down is judged before the data root is used by name.
  if (Error err = platform::MakeTrustedFolders(root, 0700, "data root"); err) {
    return Is(err, platform::ErrUntrustedParent) ? err : Errorf("create data root %s: %w", root, err);
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Errorf("inspect data root %s: %s", root, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) {
    return Errorf("data root %s is a symbolic link; the service keeps its data only in a real folder", root);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("data root %s is not a folder", root);
  // Root too: a folder another user owns can be changed under the service
  // (a parent swapped for a link), and the log opened below it refuses it.
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    // Only the folder itself, never with -R: a chown of the whole tree
    // hands the service files the other account's processes still write
    // through the descriptors they hold, where the take-back gives each
    // file a copy of the service's own.
    return Errorf(
        "data root %s belongs to uid %d, but the service runs as uid %d and keeps its data only in a folder of its "
        "own: %w; give back the folder itself %s, not with chown -R (what the other account's processes still hold "
        "open would stay theirs to write), and start the service again, which takes back what the folder holds as "
        "copies of its own",
        strings::EscapedName(root), static_cast<long long>(st.st_uid), static_cast<long long>(self), ErrDataRootForeign,
        strings::CommandInMessage(strings::ShellCommand("chown " + std::to_string(self) + " -- {}", {root})));
  }
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    return Errorf("data root %s is on a read-only file system", root);
  }
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    return Errorf("data root %s is not writable by uid %d: %s", root, static_cast<long long>(self),
                  std::strerror(errno));
  }
  // Last, so that a folder the service could not use anyway says why.
  if (!mayMake) {
    auto opened = fs::Dir::Open(root);
    if (!opened) return Errorf("open data root %s: %w", root, opened.error());
    if (QB_TRY(opened->ReadDir()).empty()) return notMade(root, "is an empty folder");
  }
  return {};
}

Result<bool> InitDataRoot(const std::string& root, std::string_view origin) {
  QB_CHECK(PrepareDataRoot(root, DataRootMaking::Init));
  DataRootLock lock = QB_TRY(LockDataRoot(root));
  // The lock file is the only entry a start that found nothing else made.
  auto opened = fs::Dir::Open(root);
  Result<std::vector<fs::DirEntry>> entries =
      opened ? opened->ReadDir() : Result<std::vector<fs::DirEntry>>(Fail(opened.error()));
  if (!entries) return Fail(Join(Errorf("open data root %s: %w", root, entries.error()), lock.Close()));
  const bool made = std::all_of(entries->begin(), entries->end(),
                                [](const fs::DirEntry& e) { return e.name == kDataRootLockFileName; });
  Error err = made ? BindAPIOrigin(root, origin) : Error{};
  QB_CHECK(Join(err, lock.Close()));
  return made;
}

Error CloseLeftPassages(const fs::Dir& root) {
  QB_CHECK(platform::ClosePassagesAt(root.fd(), root.name()));
  for (std::string_view folder :
       {"temp", "temp/diagnostics", "gamehost", "gamehost/state", "gamehost/state/modmanager"}) {
    const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(folder));
    // A folder that is missing, or that is no plain folder (a link in its
    // place), is left to the part of the start that opens it, which makes
    // or refuses it: nothing is done through a link here.
    Result<fs::Dir> dir = root.OpenDir(rel);
    if (!dir) continue;
    QB_CHECK(platform::ClosePassagesAt(dir->fd(), root.name() + "/" + rel.str()));
  }
  return {};
}

Result<std::vector<platform::TakenBack>> TakeBackDataRoot(const fs::Dir& root, const std::vector<DataRootFolder>& layout) {
  // One run for the whole layout: the copies of every folder are judged
  // together, against the room of the file systems they are made on.
  platform::TakeBackRun run;
  for (const DataRootFolder& f : layout) {
    Result<fs::Dir> dir = f.path.empty() ? root.Clone() : root.OpenDir(QB_TRY(fs::RelPath::Parse(f.path)));
    if (!dir) continue;
    QB_CHECK(run.Add(*dir, f.recursive, f.rule));
  }
  return run.Finish();
}

Error DataRootLock::Close() { return Join(file.Close(), folder.Close()); }

Result<DataRootLock> LockDataRoot(const std::string& root) {
  DataRootLock lock;
  Result<platform::FileLock> folder = platform::LockFolder(root);
  if (!folder && Is(folder.error(), platform::ErrFileLocked)) {
    if (const platform::LockHolder* holder = As<platform::LockHolder>(folder.error())) {
      return Fail(Errorf("%w: process %d holds %s", ErrDataRootInUse, holder->pid, root));
    }
    return Fail(Errorf("%w: another process holds %s", ErrDataRootInUse, root));
  }
  if (!folder) return Fail(Errorf("lock data root %s: %w", root, folder.error()));
  lock.folder = std::move(*folder);

  const std::string path = (stdfs::path(root) / "service.lock").string();
  Result<platform::FileLock> file = platform::LockFileAt(lock.folder.fd(), "service.lock", path);
  if (!file && Is(file.error(), platform::ErrFileLocked)) {
    return Fail(Errorf("%w (%s is locked by the running service)", ErrDataRootInUse, path));
  }
  if (!file) return Fail(Errorf("lock data root %s: %w", root, file.error()));
  lock.file = std::move(*file);
  // The pid for the operator (and for `fuser`-less systems): one line, the
  // file's whole content. A failure to write it keeps the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.file.fd(), 0) == 0) (void)!::pwrite(lock.file.fd(), pid.data(), pid.size(), 0);
  return lock;
}

}  // namespace qb::desktop::storage
