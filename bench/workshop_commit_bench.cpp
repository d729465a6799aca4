// Mod content at scale, through the mod manager's own file code:
//   seal:    one Workshop item (QB_BENCH_WORKSHOP_FILES files, default
//            20,000, in 20 folders, QB_BENCH_WORKSHOP_BYTES in all, default
//            2G) copied from the download tool's workspace into the private
//            content store: every file opened by handle, hashed, written
//            privately and flushed, the source proved unchanged, the index
//            written, then the sealed directory confirmed;
//   commit:  the sealed item proved again (every file hashed), then every
//            file created below the install by one journaled commit, the
//            code Apply runs once its plan is verified: the operation begun
//            in a real journal, the steps planned, the before-state frozen,
//            then each step in order (its journal intent, the rename of its
//            file, staged and flushed ahead on the port's flush threads, the
//            read-back, its applied mark), the install made durable and
//            confirmed, the operation recorded SUCCEEDED;
//   mod set: 200 packages of 26 files each committed the same way, then the
//            commit's own failure handling after its steps: every step
//            restored from the journal (the new files removed by their
//            digests), the install made durable again.
// Left out of Apply: verifying the signed plan, the grant and lease checks,
// staging the packages' content (rows of their own elsewhere). Each of our
// runs is a child process with the open-file soft limit at systemd's
// default of 1024; its peak resident memory is in the row's text.
//
// Limits measured in the same rounds: `cp -a` (the copy left in the page
// cache), `cp -a; sync -f` (the same copy on the disk), and for the commit
// and the mod set the journal's floor: as many steps as files, each one
// durable commit of a SQLite file with the journal's settings (WAL,
// synchronous FULL) and a new file flushed and renamed into place, one
// after another, on the same disk.
//
// What limits the commit and the mod set now: the journal's protocol. A
// step names one file, steps are applied strictly in order, one at a time,
// and a file is renamed only once its step's intent is durable, so every
// file costs one durable commit of the journal's log at the disk's flush
// latency, while `cp -a; sync -f` flushes the tree once (the floor row is
// what the code can reach). Within a step, the proofs of its folders and the
// read-back are kept per step (a folder another account can write may change
// between two steps), and the kernel's search for a free inode weighs on
// ours and the floor alike. On a disk loaded by other builds the mod set's
// rollback can outlast the 30 s that settling a failed operation is given;
// the run then ends with "MOD_RECOVERY_REQUIRED" (left to recovery, as
// designed) and the benchmark fails rather than print a figure. The profile
// of a step and the measured runs are in bench/results/ (the account of this
// one in limits-2026-12-31.md).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "harness.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/workshop_content.h"
#include "modmanager/persistence/journal/commit_store.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/recovery.h"

namespace {

using namespace qb;
namespace stdfs = std::filesystem;
namespace executor = modmanager::executor;
namespace managedpaths = modmanager::managedpaths;
namespace ports = modmanager::ports;
namespace domain = modmanager::domain;
namespace wire = modmanager::modwire;
namespace commit = modmanager::commit;
namespace journal = modmanager::journal;

constexpr const char* kApp = "1623730";
constexpr const char* kItem = "3000";
constexpr const char* kManifest = "987654321";
constexpr std::uint32_t kGame = 60001;  // an account of the dynamic system range
constexpr int kPackages = 200;
constexpr int kPackageFiles = 25;

std::uint64_t sizeSetting(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const std::optional<std::uint64_t> n = bench::ByteCount(v);
  if (!n || *n == 0) bench::Fatal(std::string(name) + ": a positive count, with an optional K, M or G");
  return *n;
}

std::string mib(double bytes) { return std::to_string(static_cast<long long>(bytes / (1 << 20) + 0.5)) + " MiB"; }

wire::WorkshopTarget target() {
  return wire::WorkshopTarget{domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), *domain::NewDecimal(1), kApp, kItem,
                              *domain::NewDecimal(0), kManifest};
}

// Writes count files of about total bytes in all (sizes spread from 1 byte
// to twice the mean, the last one making up the total exactly), in 20
// folders below dir, plus a top-level "Info.json"; returns each file's
// relative path and SHA-256.
std::vector<std::pair<std::string, std::string>> writeTree(const stdfs::path& dir, std::uint64_t count,
                                                           std::uint64_t total, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<char> data(std::size_t{8} << 20);
  for (char& c : data) c = static_cast<char>(rng());
  std::vector<std::pair<std::string, std::string>> out;
  const std::string info = "{}";
  std::uint64_t left = total - info.size();
  auto write = [&](const std::string& rel, std::uint64_t size) {
    const stdfs::path p = dir / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    crypto::Sha256 h;
    std::size_t offset = rng() % data.size();
    for (std::uint64_t rest = size; rest > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, data.size() - offset));
      f.write(data.data() + offset, static_cast<std::streamsize>(n));
      h.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(data.data() + offset), n));
      rest -= n;
      offset = 0;
    }
    if (!f) bench::Fatal("cannot write " + p.string());
    const crypto::Sha256Digest d = h.Final();
    out.emplace_back(rel, encoding::HexEncode(encoding::ByteView(d)));
  };
  stdfs::create_directories(dir);
  std::ofstream(dir / "Info.json", std::ios::binary) << info;
  out.emplace_back("Info.json", encoding::HexEncode(crypto::Sha256Sum(info)));
  const std::uint64_t mean = std::max<std::uint64_t>(1, left / count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = i + 1 == count ? left : std::min(left, 1 + rng() % (2 * mean));
    if (i + 1 < count && left - size < count - i - 1) size = 1;  // keep a byte for each file still to come
    write("Content/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin", size);
    left -= size;
  }
  return out;
}

// The download tool's workspace holding the item and its install manifest.
void writeWorkspace(const stdfs::path& tool, std::uint64_t count, std::uint64_t total) {
  const stdfs::path item = tool / "steamapps/workshop/content" / kApp / kItem;
  stdfs::create_directories(item);
  (void)writeTree(item, count, total, 7);
  std::ofstream(tool / "steamapps/workshop" / (std::string("appworkshop_") + kApp + ".acf"), std::ios::binary)
      << "\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"" << kApp << "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" << kItem
      << "\"\n\t\t{\n\t\t\t\"size\"\t\t\"" << total << "\"\n\t\t\t\"manifest\"\t\t\"" << kManifest
      << "\"\n\t\t}\n\t}\n}\n";
}

// The four managed roots of an instance below base, each secured as its
// root requires, and the file port over them.
std::shared_ptr<executor::ManagedFiles> openFiles(const Context& ctx, const stdfs::path& base) {
  executor::ManagedFileOptions options;
  for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                           {"TEMPORARY", "temp"}}) {
    const stdfs::path p = base / dir;
    stdfs::create_directories(p);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) bench::Fatal("cannot open " + p.string());
    executor::managedACL acl{::geteuid(), kGame, false, std::nullopt};
    if (Error err = acl.secure(fd, name, true)) bench::Fatal(err.Message());
    struct stat st {};
    if (::fstat(fd, &st) != 0) bench::Fatal("cannot read the status of " + p.string());
    ::close(fd);
    options.Roots[name] = p.string();
    options.RootIdentities[name] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  options.GameUID = kGame;
  auto files = executor::ManagedFiles::Open(ctx, options);
  if (!files) bench::Fatal("open the managed files: " + files.error().Message());
  return *files;
}

// A plain file read from its start.
class fileReader final : public ports::Reader {
 public:
  explicit fileReader(const stdfs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) bench::Fatal("cannot open " + p.string());
  }
  ~fileReader() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return Fail(Error::New(std::strerror(errno)));
    if (n == 0) return Fail(ports::ErrEndOfStream);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// A plain file, closable as a step's content must be.
class fileStream final : public ports::ReadCloser {
 public:
  explicit fileStream(const stdfs::path& p) : reader_(p) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override { return reader_.Read(buffer); }
  Error Close() override { return {}; }

 private:
  fileReader reader_;
};

domain::ID benchID(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "0190a000-0000-7000-8000-%012x", n);
  return domain::ID(buf);
}

// The journaled commit of a set of files, through the steps Apply runs once
// its plan is verified and its content staged: the operation begun in a
// real journal (SQLite under base/db), each step planned and its
// before-image saved, the before-state frozen, then every step applied in
// order (its journal intent, the rename of its file staged and flushed
// ahead, the read-back, its applied mark), the roots made durable and
// confirmed, and the operation recorded SUCCEEDED; or, for rollBack, the
// commit's failure handling after its steps, which restores every step
// from the journal and makes the install durable again.
class journaledCommit {
 public:
  journaledCommit(const Context& ctx, const stdfs::path& base, std::shared_ptr<executor::ManagedFiles> files)
      : ctx_(ctx), files_(std::move(files)) {
    stdfs::create_directories(base / "db");
    auto dir = fs::Dir::Open((base / "db").string());
    if (!dir) bench::Fatal("journal: " + dir.error().Message());
    auto j = journal::Journal::Open(ctx, *dir);
    if (!j) bench::Fatal("journal: " + j.error().Message());
    journal_ = std::move(*j);
    binding_ = wire::Binding{.HostID = benchID(1),
                             .InstanceID = benchID(100),
                             .CommandID = benchID(1001),
                             .OperationID = benchID(1),
                             .Attempt = 1,
                             .CommandSequence = 10};
    exec_.Clock = &SystemClockInstance();
    exec_.Reserve = [](const Context&, const domain::ID&, std::uint64_t) -> Result<std::function<void()>> {
      return std::function<void()>([] {});
    };
    lease_.j = &journal_;
    lease_.instance = binding_.InstanceID;
    tx_.executor = &exec_;
    tx_.lease = &lease_;
    tx_.files = files_.get();
    tx_.recovery = files_.get();
    tx_.binding = binding_;
    tx_.before = commit::emptyBaseline(binding_.InstanceID, exec_.Now());
  }

  // A file created at target.
  void add(const ports::ManagedPath& target, const std::string& digest, std::uint64_t size, stdfs::path source) {
    commit::preparedFile f;
    f.target = target;
    f.digest = digest;
    f.size = static_cast<std::int64_t>(size);
    f.open = [source = std::move(source)]() -> Result<std::unique_ptr<ports::ReadCloser>> {
      return std::unique_ptr<ports::ReadCloser>(std::make_unique<fileStream>(source));
    };
    tx_.original[target] = domain::Digest();
    tx_.expected[target] = domain::Digest(digest);
    tx_.addStep(target, domain::Digest(), domain::Digest(digest), 0, std::move(f));
  }

  void commit() {
    check(journal::BeginApply(journal_, ctx_, binding_, digest('a'), digest('b'), 0), "begin");
    for (const char* stage : {"PREPARING", "VALIDATING"}) check(tx_.record(ctx_, stage, std::nullopt), stage);
    check(tx_.prepareSteps(ctx_, 0), "plan the steps");
    journal::BeforeManifest manifest;
    manifest.PlanID = benchID(500);
    for (const auto& [path, d] : tx_.original) manifest.Paths.push_back({path, d.String()});
    check(journal::FreezeBefore(journal_, ctx_, binding_, manifest), "freeze");
    check(tx_.record(ctx_, "COMMITTING", std::nullopt), "COMMITTING");
    check(tx_.applySteps(ctx_), "apply the steps");
  }

  void succeed() {
    check(tx_.confirmFinal(ctx_), "confirm");
    journal::ActualSet after = commit::emptyBaseline(binding_.InstanceID, exec_.Now());
    after.Generation = *domain::NewDecimal(1);
    check(tx_.record(ctx_, "SUCCEEDED", after), "SUCCEEDED");
  }

  void rollBack() {
    auto [receipt, err] = tx_.failed(ctx_, domain::CodeWriteFailed.AsError());
    if (!receipt || receipt->Body.Event.Status.State != "FAILED_ROLLED_BACK") {
      bench::Fatal("roll back: " + err.Message());
    }
  }

 private:
  class lease final : public ports::MutationLease {
   public:
    journal::Journal* j = nullptr;
    domain::ID instance;
    Error ConfirmStopped(const Context&) override { return {}; }
    Error HoldRecoveryGate(const Context& ctx, const domain::ID& operation) override {
      return j->Hold(ctx, instance, operation);
    }
    Error Release() override { return {}; }
  };
  static domain::Digest digest(char c) { return domain::Digest(std::string(64, c)); }
  template <class R>
  static void check(const R& r, const std::string& what) {
    if constexpr (std::is_same_v<R, Error>) {
      if (r) bench::Fatal(what + ": " + r.Message());
    } else {
      if (!r) bench::Fatal(what + ": " + r.error().Message());
    }
  }

  Context ctx_;
  std::shared_ptr<executor::ManagedFiles> files_;
  journal::Journal journal_;
  journal::CommitStore store_{journal_};
  wire::Binding binding_;
  commit::Executor exec_{.Journal = store_};
  lease lease_;
  commit::transaction tx_;
};

void check(const Error& err, const std::string& what) {
  if (err) bench::Fatal(what + ": " + err.Message());
}

// This process's resident memory in bytes now, which a child starts with.
double residentNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs work in a child process under the open-file soft limit of 1024 and
// returns its peak resident memory in bytes (start records what the child
// inherited); a failing child ends the benchmark.
double inChild(const std::function<void()>& work, double* peak, double* start) {
  if (start != nullptr) *start = std::max(*start, residentNow());
  const pid_t pid = ::fork();
  if (pid < 0) bench::Fatal("fork");
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    work();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Fatal("our run failed");
  }
  const double bytes = static_cast<double>(usage.ru_maxrss) * 1024;
  if (peak != nullptr && bytes > *peak) *peak = bytes;
  return bytes;
}

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

// The floor of the mod journal's protocol: count steps, each one durable
// commit of a SQLite file in WAL mode with synchronous FULL (the journal's
// settings) and a new file, flushed, renamed into place, one after another
// (a step is begun only once the step before it is applied). With
// roll_back, each file is then removed and one more commit made, as the
// rollback's marks are. Made below dir, on the disk the rows measure.
void journalFloor(const stdfs::path& dir, std::uint64_t count, bool roll_back) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  stdfs::create_directories(dir / "staged");
  stdfs::create_directories(dir / "placed");
  auto db = sqlite::Connection::Open((dir / "floor.sqlite3").string());
  if (!db) bench::Fatal("floor: " + db.error().Message());
  check(db->Exec("PRAGMA synchronous=FULL"), "floor: synchronous");
  check(db->ExecScript("CREATE TABLE steps(ordinal INTEGER PRIMARY KEY, state TEXT NOT NULL);"), "floor: schema");
  const int staged = ::open((dir / "staged").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int placed = ::open((dir / "placed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (staged < 0 || placed < 0) bench::Fatal("floor: open folders");
  for (std::uint64_t i = 1; i <= count; ++i) {
    const std::string name = std::to_string(i);
    const int fd = ::openat(staged, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) bench::Fatal("floor: stage " + name);
    if (::renameat(staged, name.c_str(), placed, name.c_str()) != 0) bench::Fatal("floor: rename " + name);
    check(db->Exec("INSERT INTO steps(ordinal, state) VALUES(?, 'APPLIED')", static_cast<std::int64_t>(i)),
          "floor: commit");
  }
  if (roll_back) {
    for (std::uint64_t i = 1; i <= count; ++i) {
      if (::unlinkat(placed, std::to_string(i).c_str(), 0) != 0) bench::Fatal("floor: remove");
    }
    check(db->Exec("UPDATE steps SET state = 'RESTORED'"), "floor: restore");
  }
  if (::fsync(placed) != 0) bench::Fatal("floor: flush the folder");
  ::close(staged);
  ::close(placed);
}

// A comparison against several limits in the same rounds: c's own peer
// and the others given, each a name and its run. Ours runs once a round,
// the peers after it or before it in turn; the rows come in that order.
std::vector<bench::Row> againstAll(const bench::Comparison& c,
                                   const std::vector<std::pair<std::string, std::function<void()>>>& others) {
  std::vector<std::pair<std::string, std::function<void()>>> peers{{c.peer, c.theirs}};
  peers.insert(peers.end(), others.begin(), others.end());
  std::vector<double> ours, oursCPU;
  std::vector<std::vector<double>> wall(peers.size()), cpu(peers.size());
  for (int r = 0; r < bench::Rounds(c.rounds); ++r) {
    auto run = [&](const std::function<void()>& fn, std::vector<double>& w, std::vector<double>& u) {
      if (c.prepare) c.prepare();
      const bench::Sample m = bench::Measure(fn);
      w.push_back(m.wall);
      u.push_back(m.cpu);
    };
    if (r % 2 == 0) run(c.ours, ours, oursCPU);
    for (std::size_t p = 0; p < peers.size(); ++p) run(peers[p].second, wall[p], cpu[p]);
    if (r % 2 != 0) run(c.ours, ours, oursCPU);
  }
  std::vector<bench::Row> rows;
  for (std::size_t p = 0; p < peers.size(); ++p) {
    bench::Row out{.work = c.work, .unit = c.unit, .ours = bench::Median(ours), .ours_cpu = bench::Median(oursCPU)};
    out.peer = peers[p].first;
    out.theirs = bench::Median(wall[p]);
    out.theirs_cpu = bench::Median(cpu[p]);
    out.limit = true;
    out.rounds = ours;
    for (std::size_t r = 0; r < ours.size(); ++r) out.paired.push_back(wall[p][r] / ours[r]);
    rows.push_back(std::move(out));
  }
  return rows;
}

// Prints rows with the peak resident memory of ours added to their text.
void printWithPeak(std::vector<bench::Row> rows, double peak, double start) {
  for (bench::Row& row : rows) {
    row.work += "; peak RSS " + mib(peak) + " (" + mib(start) + " inherited)";
    bench::Print(row);
  }
}

}  // namespace

int main() {
  const Context ctx = Background();
  // CI's one round (the bench still runs, no figure read) seals a tenth of
  // the files in a thirty-second of the bytes.
  const std::uint64_t total =
      sizeSetting("QB_BENCH_WORKSHOP_BYTES", bench::OneRound() ? std::uint64_t{64} << 20 : std::uint64_t{2} << 30);
  const std::uint64_t count = sizeSetting("QB_BENCH_WORKSHOP_FILES", bench::OneRound() ? 2000 : 20000);
  if (total < count + 2) bench::Fatal("QB_BENCH_WORKSHOP_BYTES: at least a byte for every file");
  bench::ScratchDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  const stdfs::path tool = base / "tool";
  const stdfs::path item = tool / "steamapps/workshop/content" / kApp / kItem;
  writeWorkspace(tool, count, total);
  const std::string label = std::to_string(count) + " files, " + mib(static_cast<double>(total));

  auto baseDir = fs::Dir::Open(base.string());
  if (!baseDir) bench::Fatal(baseDir.error().Message());
  auto storeMade = executor::ensureModPrivateDirectoryAt(ctx, *baseDir, "store", false);
  if (!storeMade) bench::Fatal(storeMade.error().Message());
  const fs::Dir store = std::move(*storeMade);
  const stdfs::path limitCopy = base / "cp";
  int sealed = 0;
  std::string contentName;  // the newest sealed directory, below store
  std::optional<fs::Dir> content;
  auto freshContent = [&] {
    std::error_code ec;
    if (!contentName.empty()) stdfs::remove_all(base / "store" / contentName, ec);
    stdfs::remove_all(limitCopy, ec);
    contentName = "c" + std::to_string(++sealed);
    auto made = executor::ensureModPrivateDirectoryAt(ctx, store, contentName, false);
    if (!made) bench::Fatal(made.error().Message());
    content = std::move(*made);
  };
  auto seal = [&] {
    auto source = fs::Dir::Open(tool.string());
    if (!source) bench::Fatal(source.error().Message());
    auto index = executor::CopyHeldWorkshopContentAt(ctx, *source, *content, total, executor::kMaxWorkshopFiles,
                                                     target());
    if (!index) bench::Fatal("seal: " + index.error().Message());
    check(executor::SyncWorkshopContentAt(ctx, *content), "confirm");
    if (index->Files.size() != count + 1 || index->TotalBytes != total) bench::Fatal("seal: a different item");
  };

  // Seal.
  double sealPeak = 0, sealStart = 0;
  bench::Comparison s{.work = "seal one Workshop item (" + label + ")", .unit = "s", .rounds = 3};
  s.prepare = freshContent;
  s.ours = [&] { inChild(seal, &sealPeak, &sealStart); };
  s.peer = "cp -a";
  s.theirs = [&] { bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy)); };
  s.limit = true;
  printWithPeak(againstAll(s, {{"cp -a; sync -f",
                                [&] {
                                  bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy) + " && sync -f " +
                                               quoted(limitCopy));
                                }}}),
                sealPeak, sealStart);

  // Commit the sealed item below the install.
  freshContent();
  seal();
  // The record the journal would hold: the index as sealed.
  std::ifstream indexFile(base / "store" / contentName / "index.json", std::ios::binary);
  const std::string indexText((std::istreambuf_iterator<char>(indexFile)), std::istreambuf_iterator<char>());
  auto record = json::Unmarshal<executor::WorkshopContent>(indexText);
  if (!record) bench::Fatal("index: " + record.error().Message());
  const stdfs::path instance = base / "instance";
  const std::string below = "Mods/Workshop/" + std::string(kItem) + "/";
  auto clearInstall = [&] {
    std::error_code ec;
    stdfs::remove_all(instance, ec);
    stdfs::remove_all(limitCopy, ec);
  };
  auto commit = [&] {
    std::shared_ptr<executor::ManagedFiles> files = openFiles(ctx, instance);
    // The sealed item proved again (every file hashed, as the commit's
    // staging reads it), then every file a step of one journaled commit.
    auto read = executor::ReadWorkshopContent(
        ctx, *content, record->SHA256, record->Files.size(), record->TotalBytes,
        [&](const std::string&, std::int64_t, ports::Reader& reader) -> Error {
          std::byte buf[1 << 16];
          for (;;) {
            Result<std::size_t> n = reader.Read(buf);
            if (!n) return Is(n.error(), ports::ErrEndOfStream) ? Error() : n.error();
          }
        },
        target());
    if (!read) bench::Fatal("commit: " + read.error().Message());
    journaledCommit run(ctx, instance, files);
    // The sealed store holds each file under its row number.
    for (std::size_t row = 0; row < record->Files.size(); ++row) {
      const managedpaths::WorkshopFile& f = record->Files[row];
      run.add({ports::RootInstall, domain::RelativePath(below + f.Path)}, f.SHA256, static_cast<std::uint64_t>(f.Size),
              base / "store" / contentName / std::to_string(row));
    }
    run.commit();
    run.succeed();
  };
  double commitPeak = 0, commitStart = 0;
  bench::Comparison c{.work = "commit the sealed item below the install (" + label + ")", .unit = "s", .rounds = 3};
  c.prepare = clearInstall;
  c.ours = [&] { inChild(commit, &commitPeak, &commitStart); };
  c.peer = "cp -a";
  c.theirs = [&] { bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy)); };
  c.limit = true;
  const std::uint64_t steps = record->Files.size();
  const std::string floorName = "journal floor: " + std::to_string(steps) + " durable commits, a rename and a flush each";
  printWithPeak(againstAll(c, {{"cp -a; sync -f",
                                [&] {
                                  bench::Shell("cp -a " + quoted(item) + " " + quoted(limitCopy) + " && sync -f " +
                                               quoted(limitCopy));
                                }},
                               {floorName, [&] { journalFloor(base / "floor", steps, false); }}}),
                commitPeak, commitStart);
  clearInstall();
  {
    std::error_code ec;
    stdfs::remove_all(base / "store" / contentName, ec);
    stdfs::remove_all(tool, ec);
  }

  // A mod set of 200 packages committed and rolled back.
  const stdfs::path set = base / "set";
  const std::uint64_t setBytes = std::max<std::uint64_t>(total / 10, kPackages * (kPackageFiles + 3));
  std::vector<std::vector<std::pair<std::string, std::string>>> packages;
  for (int p = 0; p < kPackages; ++p) {
    packages.push_back(writeTree(set / ("pkg-" + std::to_string(p)), kPackageFiles, setBytes / kPackages,
                                 100 + static_cast<std::uint64_t>(p)));
  }
  auto commitAndRollBack = [&] {
    std::shared_ptr<executor::ManagedFiles> files = openFiles(ctx, instance);
    journaledCommit run(ctx, instance, files);
    for (int p = 0; p < kPackages; ++p) {
      const std::string pkg = "pkg-" + std::to_string(p);
      for (const auto& [rel, digest] : packages[static_cast<std::size_t>(p)]) {
        run.add({ports::RootInstall, domain::RelativePath("mods/" + pkg + "/" + rel)}, digest,
                stdfs::file_size(set / pkg / rel), set / pkg / rel);
      }
    }
    run.commit();
    run.rollBack();
  };
  double setPeak = 0, setStart = 0;
  const std::string setLabel = std::to_string(kPackages) + " packages, " +
                               std::to_string(kPackages * (kPackageFiles + 1)) + " files, " +
                               mib(static_cast<double>(setBytes));
  bench::Comparison m{.work = "commit and roll back a mod set (" + setLabel + ")", .unit = "s", .rounds = 3};
  m.prepare = clearInstall;
  m.ours = [&] { inChild(commitAndRollBack, &setPeak, &setStart); };
  m.peer = "cp -a; rm -r";
  m.theirs = [&] { bench::Shell("cp -a " + quoted(set) + " " + quoted(limitCopy) + " && rm -r " + quoted(limitCopy)); };
  m.limit = true;
  const std::uint64_t setSteps = static_cast<std::uint64_t>(kPackages) * (kPackageFiles + 1);
  printWithPeak(againstAll(m, {{"cp -a; sync -f; rm -r",
                                [&] {
                                  bench::Shell("cp -a " + quoted(set) + " " + quoted(limitCopy) + " && sync -f " +
                                               quoted(limitCopy) + " && rm -r " + quoted(limitCopy));
                                }},
                               {"journal floor: " + std::to_string(setSteps) +
                                    " durable commits, a rename and a flush each, then removed",
                                [&] { journalFloor(base / "floor", setSteps, true); }}}),
                setPeak, setStart);
  return 0;
}
