// The segmented downloader of official release artifacts: one artifact
// (QB_BENCH_DOWNLOAD_BYTES, default 1 GiB, 32 MiB for one round) fetched
// over HTTPS in its eight ranges (cut into pieces handed out in file
// order), resume manifest and whole-file SHA-256 included, all clients
// fetching the same file from nginx with a certificate of a CA made by
// openssl for the run. Each figure is the wall time of one whole download;
// the CPU seconds are the client's (the server's not counted). After each
// row, stderr has ours' time from the last byte of its last request to the
// digest of the last segment to complete (the hash follows the file as it
// arrives) and to the promoted file (then the flush before the manifest
// claims that segment, the rest of the whole-file digest, the final flush,
// the rename and the manifest's removal) and the machine's load.
//
// download_bench [mirror|loopback] runs only those rows.
//
// The mirror rows: nginx in a network namespace, every connection it
// serves capped on its veth (an htb class per client port) at each of
// QB_BENCH_MIRROR_CAPS (MB/s a connection, default 20,100), as a mirror or
// a CDN caps a connection; ours against `curl` (one stream), `aria2c -x8`
// (eight connections, checking the same SHA-256) and, as the limit, eight
// `curl`s at once, one range of the plan each, nothing hashed: what eight
// connections through this shaper carry on this machine at that moment.
// The cap of eight connections is eight times curl's, so 8x is the
// ceiling of the curl row only while the machine carries eight capped
// streams. What limits ours now: at 20 MB/s the cap itself (a request a
// piece, and the last pieces, split among the idle connections, ending
// together). At 100 MB/s the machine: eight TLS streams, the server's TLS
// (nginx in the same machine: a fifth of the run's samples), the shaper's
// softirq and ours' two SHA-256 passes share its cores, and under the
// other engineers' load (20 to 40) every connection, ours and the eight
// curls alike, runs below its cap (ours' requests at a median of 26 to 71
// MB/s) and the eight curls' row is the ceiling that holds. Ours' CPU
// there (perf, a GiB at 100 MB/s a connection): SHA-256 28% (both
// passes), the TLS decryption 11%, the page-cache writes 15% and the eight
// writers' waits for the file's inode lock 4%, the TCP receive copy 7%,
// the hashes' reads of what was just written 7%, the disk writeback the
// requests start 2%. The file system is part of the ceiling: on tmpfs
// the eight curls carried 40% more than on ext4 at the same load. After
// the last byte: the last segment's digest, which the hash following the
// file has nearly ready (within 0.1 s in most rounds even at load 30),
// then the two flushes, whose time is the disk's (under other writers,
// most of the tail).
//
// The loopback rows: the same against `curl` (one stream), `aria2c -x8`
// and `curl` followed by an `openssl sha256` check of the file and its
// flush (the checks ours makes, one after the other). On loopback every
// stream has the whole machine, so one curl stream is near what eight
// reach. Ours' CPU is above the checked curl's, and that is its limit:
// every byte after the first range is hashed twice, once for its range's
// digest (the resume manifest claims a range only with its digest, and a
// resume proves each claimed range by hashing it alone) and once for the
// whole file's (the first range's digest is the whole file's hash where
// that range ends). SHA-256 cannot continue from another range's state,
// so no pass serves both; perf puts the two passes at 28% of ours' CPU
// (the checked curl's one pass is openssl's), the hashes' reads at 7%, the
// inode-lock waits of eight writers at 3%, and the rest (TLS, TCP receive,
// page-cache writes) is curl's too. One read feeding both hashes of a
// byte (the whole file's thread carrying the segment hashes that stand at
// the same byte) halves those reads, but then one thread makes both
// passes: at SHA-NI's 1.6 GB/s a core here, 0.85 GB/s of file, less than
// eight 100 MB/s connections bring, and under load its digest ended later
// after the last byte (0.3 to 0.6 s against 0.2 to 0.3 s): not taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/dialer/dialer.h"
#include "base/log/log.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/deploy/download/fetcher.h"
#include "gamehost/deploy/download/manifest.h"
#include "gamehost/deploy/download/resources.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;

// The mirror's end and the clients' of the shaped veth, in the shared
// address space (RFC 6598), the one reserved block the artifact transport
// admits, inside the benchmark's own namespaces; and the block of 256
// ephemeral ports the clients' namespace uses.
constexpr const char* kMirrorAddr = "100.64.71.2";
constexpr const char* kClientAddr = "100.64.71.1";
constexpr int kPortBlock = 40192;  // a multiple of 256

std::int64_t artifactSize() {
  const char* v = std::getenv("QB_BENCH_DOWNLOAD_BYTES");
  if (v == nullptr || *v == '\0') return bench::OneRound() ? std::int64_t{32} << 20 : std::int64_t{1} << 30;
  const std::optional<std::uint64_t> n = bench::ByteCount(v);
  if (!n || *n < (std::uint64_t{1} << 20)) bench::Fatal("QB_BENCH_DOWNLOAD_BYTES: at least 1M, with K, M or G");
  return static_cast<std::int64_t>(*n);
}

// The mirror's per-connection caps in bytes a second, from
// QB_BENCH_MIRROR_CAPS (MB/s, comma-separated; default 20,100).
std::vector<std::int64_t> mirrorCaps() {
  const char* v = std::getenv("QB_BENCH_MIRROR_CAPS");
  const std::string list = v != nullptr && *v != '\0' ? v : "20,100";
  std::vector<std::int64_t> caps;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const int mb = std::atoi(list.substr(start, comma - start).c_str());
    if (mb < 1 || mb > 10000) bench::Fatal("QB_BENCH_MIRROR_CAPS: MB/s from 1 to 10000, separated by commas");
    caps.push_back(std::int64_t{mb} * 1'000'000);
    start = comma + 1;
  }
  return caps;
}

// The records of our downloads, kept for two figures: from the last byte
// of the last range request (its "http_segment_request_finished" record
// follows it at once) to the last "http_segment_completed" record, which
// comes once that segment's digest is taken (the hash that follows the
// file has read its last byte), and to the call's "http_download_completed"
// record, which comes after the flush before the manifest claims that
// segment, the rest of the whole-file digest, the final flush, the
// rename and the removal of the manifest.
class TailHandler : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  Error Handle(const log::Record& r) const override {
    for (const auto& a : r.attrs) {
      if (a.key != "event_name" || a.value.kind() != log::Value::Kind::String) continue;
      sync::MutexLock lock(mu_);
      if (a.value.String() == "http_segment_request_finished") last_byte_ = std::max(last_byte_, r.time);
      if (a.value.String() == "http_segment_completed") last_digest_ = std::max(last_digest_, r.time);
      if (a.value.String() == "http_download_completed" && last_byte_ != Time{}) {
        if (last_digest_ >= last_byte_) {
          digests_.push_back(std::chrono::duration<double>(last_digest_ - last_byte_).count());
        }
        tails_.push_back(std::chrono::duration<double>(r.time - last_byte_).count());
        last_byte_ = last_digest_ = Time{};
      }
    }
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    return std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, this);
  }
  // The figures so far, emptied: "to ... median m ms, max x ms over n".
  std::string Take() const {
    sync::MutexLock lock(mu_);
    std::string text = "to its segment's digest " + summary(digests_) + ", to the promoted file " + summary(tails_);
    digests_.clear();
    tails_.clear();
    return text;
  }

 private:
  static std::string summary(std::vector<double> t) {
    if (t.empty()) return "none";
    std::sort(t.begin(), t.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.1f ms, max %.1f ms over %zu", t[t.size() / 2] * 1e3, t.back() * 1e3,
                  t.size());
    return buf;
  }

  mutable sync::Mutex mu_;
  mutable Time last_byte_ GUARDED_BY(mu_){};
  mutable Time last_digest_ GUARDED_BY(mu_){};
  mutable std::vector<double> digests_ GUARDED_BY(mu_);
  mutable std::vector<double> tails_ GUARDED_BY(mu_);
};

// The machine's load averages, for the figures beside them.
std::string loadText() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string mibText(std::int64_t bytes) {
  if (bytes % (std::int64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string((bytes + (1 << 19)) >> 20) + " MiB";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A free TCP port of loopback, by binding port 0.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    bench::Fatal("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  // download_bench [mirror|loopback]: only those rows.
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2 || (only != "" && only != "mirror" && only != "loopback")) {
    bench::Fatal("usage: download_bench [mirror|loopback]");
  }
  bench::ScratchDir dir;
  const std::string root = dir.File("www");
  fs::create_directories(root);
  fs::create_directories(dir.File("logs"));
  const std::string artifact = root + "/server.bin";
  const std::int64_t size = artifactSize();
  bench::Shell("head -c " + std::to_string(size) + " /dev/urandom > '" + artifact + "'");
  bench::Shell("sha256sum '" + artifact + "' | cut -c1-64 > '" + dir.File("sha") + "'");
  std::string sha = readAll(dir.File("sha"));
  while (!sha.empty() && sha.back() == '\n') sha.pop_back();

  // The run's CA and the server's certificate for 127.0.0.1.
  const std::string pki = "cd '" + dir.path() + "' && ";
  bench::Shell(pki + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                     "-out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null");
  bench::Shell(pki + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
                     "-out server.csr -subj /CN=127.0.0.1 2>/dev/null");
  bench::Shell(pki + "printf 'subjectAltName=IP:127.0.0.1,IP:" + std::string(kMirrorAddr) + "\\nbasicConstraints=CA:FALSE\\n"
                     "extendedKeyUsage=serverAuth\\n' > ext.cnf && openssl x509 -req -in server.csr -CA ca.pem "
                     "-CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null");
  const std::string caPEM = readAll(dir.File("ca.pem"));

  // nginx serves the file with ranges, in the foreground as our child
  // (through `ip netns exec`, which execs it, for the mirror).
  auto startNginx = [&](const std::string& name, const std::string& listen, const std::string& netns) {
    std::ofstream(dir.File(name + ".conf"))
        << "daemon off;\nmaster_process on;\nworker_processes 4;\nuser root root;\n"
        << "pid " << dir.File(name + ".pid") << ";\nerror_log " << dir.File(name + ".error.log") << ";\n"
        << "events { worker_connections 256; }\n"
        << "http {\n access_log off;\n sendfile on;\n keepalive_requests 1000;\n"
        << " client_body_temp_path " << dir.File("tmp") << ";\n"
        << " server {\n  listen " << listen << " ssl;\n"
        << "  ssl_certificate " << dir.File("server.pem") << ";\n  ssl_certificate_key " << dir.File("server.key")
        << ";\n  root " << root << ";\n }\n}\n";
    const std::string conf = dir.File(name + ".conf");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (netns.empty()) {
        ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.path().c_str(), static_cast<char*>(nullptr));
      } else {
        ::execlp("ip", "ip", "netns", "exec", netns.c_str(), "nginx", "-c", conf.c_str(), "-p", dir.path().c_str(),
                 static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    if (pid < 0) bench::Fatal("fork nginx");
    return pid;
  };
  auto stopNginx = [](pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  auto awaitServer = [&](const std::string& u) {
    bench::Shell("for i in $(seq 1 100); do curl -s -o /dev/null --cacert '" + dir.File("ca.pem") + "' -r 0-0 '" +
                 u + "' && exit 0; sleep 0.1; done; exit 1");
  };
  const std::string out = dir.File("out");
  gamehost::download::HTTPDownloadResources resources(SystemClockInstance());
  std::atomic<int> round{0};
  TailHandler tails;
  // After each row of ours: the tails of its rounds and the load.
  auto printRow = [&](const bench::Row& row) {
    bench::Print(row);
    std::fprintf(stderr, "bench: %s against %s: last byte %s; load %s\n", row.work.c_str(),
                 row.peer.c_str(), tails.Take().c_str(), loadText().c_str());
  };
  // Ours against origin; admit: the dialer's address test (only the
  // mirror's address, where a round must not reach anything else).
  auto oursAt = [&](const std::string& from, const std::string& u,
                    std::function<bool(const netip::Addr&)> admit) -> std::function<void()> {
    return [&, from, u, admit] {
      gamehost::download::HTTPFetcher f;
      f.allowlist = *gamehost::download::HTTPAllowlist::New({from});
      f.dialer = std::make_shared<dialer::PinnedDialer>(
          dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true, .admit = admit});
      f.resources = &resources;
      f.clock = &SystemClockInstance();
      // A fresh operation each round, so that no round resumes another's.
      f.identity = {.OperationID = "bench-" + std::to_string(round++), .ReleaseID = "rel-1", .SourceID = "src-1",
                    .SourceRevision = 1, .ArtifactID = "server", .SizeBytes = 0, .SHA256 = "", .URLIdentity = ""};
      f.root_ca_pem = caPEM;
      // QB_BENCH_DOWNLOAD_LOG=1: the download's records on stderr.
      if (const char* v = std::getenv("QB_BENCH_DOWNLOAD_LOG"); v != nullptr && *v == '1') {
        f.logger = log::Logger(
            std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{log::StderrWriter()}));
      } else {
        f.logger = log::Logger(std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, &tails));
      }
      auto got = f.FetchParallelArtifact(Background(), u, out + "/server.bin", out + "/server.bin.manifest", size,
                                         sha, [](std::int64_t) {});
      if (!got) bench::Fatal(got.error().Message());
    };
  };
  auto prepare = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  auto curlOf = [&](const std::string& u) {
    return [&, u] {
      bench::Shell("curl -s --fail --cacert '" + dir.File("ca.pem") + "' -o '" + out + "/server.bin' '" + u + "'");
    };
  };
  auto ariaOf = [&](const std::string& u) {
    return [&, u] {
      bench::Shell("aria2c -q -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true "
                   "--auto-file-renaming=false --ca-certificate='" + dir.File("ca.pem") + "' --checksum=sha-256=" +
                   sha + " -d '" + out + "' -o server.bin '" + u + "'");
    };
  };

  // The ceiling of eight connections: one curl a range of the plan, all
  // at once, each writing its own file, nothing hashed.
  auto eightCurlsOf = [&](const std::string& u) {
    std::string cmd = "pids=;";
    for (const auto& s : gamehost::download::HTTPArtifactPlan(size)) {
      cmd += " curl -s --fail --cacert '" + dir.File("ca.pem") + "' -r " + std::to_string(s.Start) + "-" +
             std::to_string(s.End) + " -o '" + out + "/range" + std::to_string(s.Index) + "' '" + u +
             "' & pids=\"$pids $!\";";
    }
    cmd += " for p in $pids; do wait $p || exit 1; done";
    return [cmd] { bench::Shell(cmd); };
  };

  const std::string sized = mibText(size);
  bench::Comparison withCurl{.work = "8-segment HTTPS download of " + sized + " (SHA-256 checked)",
                             .unit = "MiB/s", .rounds = 3, .per = static_cast<double>(size) / (1 << 20),
                             .rate = true};
  // The mirror's rows run in a child made before any thread of ours
  // exists, so that every thread and process of its downloads is in the
  // clients' namespace; the loopback rows run here after it.
  std::fflush(nullptr);
  const bool withMirror = only != "loopback";
  const pid_t mirrorRows = withMirror ? ::fork() : -1;
  if (withMirror && mirrorRows < 0) bench::Fatal("fork the mirror's rows");
  if (withMirror && mirrorRows == 0) {
    // The mirror: nginx in a namespace of its own, each connection it
    // serves capped on the way out of its veth; the clients (ours, curl,
    // aria2c) in a second namespace at the other end, whose ephemeral ports
    // are held to one block of 256 so that the low byte of a client's port
    // names its connection's class without collisions.
    const std::string id = std::to_string(::getpid());
    const std::string serverNS = "qbdls" + id, clientNS = "qbdlc" + id;
    // Static, so that Fatal's exit also stops the mirror and removes the
    // namespaces; the end of the rows (an _exit) clears them itself.
    static struct Cleanup {
      std::vector<std::string> names;
      pid_t server = -1;
      void Clear() {
        if (server > 0) {
          ::kill(server, SIGTERM);
          int status = 0;
          ::waitpid(server, &status, 0);
          server = -1;
        }
        for (const auto& n : names) std::system(("ip netns del " + n + " 2>/dev/null").c_str());
        names.clear();
      }
      ~Cleanup() { Clear(); }
    } cleanup;
    cleanup.names = {serverNS, clientNS};
    bench::Shell("ip netns add " + serverNS + " && ip netns add " + clientNS);
    bench::Shell("ip -n " + serverNS + " link add vs type veth peer name vc netns " + clientNS);
    bench::Shell("ip -n " + serverNS + " addr add " + kMirrorAddr + "/24 dev vs && ip -n " + clientNS +
                 " addr add " + kClientAddr + "/24 dev vc");
    for (const auto& [ns, dev] : {std::pair{serverNS, "vs"}, std::pair{clientNS, "vc"}}) {
      bench::Shell("ip -n " + ns + " link set lo up && ip -n " + ns + " link set " + dev + " up");
    }
    bench::Shell("ip netns exec " + clientNS + " sysctl -q -w net.ipv4.ip_local_port_range='" +
                 std::to_string(kPortBlock) + " " + std::to_string(kPortBlock + 255) +
                 "' net.ipv4.tcp_tw_reuse=1");
    cleanup.server = startNginx("mirror", std::string(kMirrorAddr) + ":443", serverNS);
    const std::string mirrorOrigin = std::string("https://") + kMirrorAddr + "/";
    const std::string mirrorURL = mirrorOrigin + "server.bin";
    auto admitMirror = [](const netip::Addr& a) { return a.String() == kMirrorAddr; };
    // Every process and thread made from here on is in the clients' namespace.
    {
      const int fd = ::open(("/run/netns/" + clientNS).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) bench::Fatal("setns " + clientNS);
      ::close(fd);
    }
    awaitServer(mirrorURL);
    for (const std::int64_t cap : mirrorCaps()) {
      // An htb class of cap bytes a second per client port, the TCP
      // destination port's low byte hashing a packet to it (IPv4 without
      // options, which is what these ends send).
      std::ofstream batch(dir.File("tc.batch"));
      const std::string dev = "dev vs";
      batch << "qdisc replace " << dev << " root handle 1: htb r2q 1000\n"
            << "filter add " << dev << " parent 1: prio 1 handle 2: protocol ip u32 divisor 256\n"
            << "filter add " << dev << " parent 1: prio 1 protocol ip u32 ht 800:: match ip protocol 6 0xff "
            << "hashkey mask 0x000000ff at 20 link 2:\n";
      for (int b = 0; b < 256; ++b) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", b);
        batch << "class add " << dev << " parent 1: classid 1:" << std::hex << (b + 1) << std::dec << " htb rate "
              << cap * 8 << "bit burst 256k quantum 60000\n"
              << "filter add " << dev << " parent 1: prio 1 protocol ip u32 ht 2:" << hex << ": match u32 0 0 flowid 1:"
              << std::hex << (b + 1) << std::dec << "\n";
      }
      batch.close();
      bench::Shell("ip netns exec " + serverNS + " tc -b '" + dir.File("tc.batch") + "'");
      const std::string capText = std::to_string(cap / 1'000'000) + " MB/s a connection";
      bench::Comparison capped = withCurl;
      capped.prepare = prepare;
      capped.work = "8-segment HTTPS download of " + sized + " from a mirror at " + capText + " (SHA-256 checked)";
      capped.ours = oursAt(mirrorOrigin, mirrorURL, admitMirror);
      capped.peer = "curl (one stream, same cap)";
      capped.theirs = curlOf(mirrorURL);
      printRow(bench::Compare(capped));
      capped.peer = "aria2c -x8 (SHA-256 checked, same cap)";
      capped.theirs = ariaOf(mirrorURL);
      printRow(bench::Compare(capped));
      capped.peer = "8 curl streams at once, a range each (same cap)";
      capped.theirs = eightCurlsOf(mirrorURL);
      capped.limit = true;
      printRow(bench::Compare(capped));
      bench::Shell("ip netns exec " + serverNS + " tc qdisc del dev vs root");
    }
    cleanup.Clear();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int mirrorStatus = 0;
  if (withMirror && (::waitpid(mirrorRows, &mirrorStatus, 0) != mirrorRows || !WIFEXITED(mirrorStatus) ||
                     WEXITSTATUS(mirrorStatus) != 0)) {
    bench::Fatal("the mirror's rows failed");
  }
  if (only == "mirror") return 0;

  const int port = freePort();
  const pid_t nginx = startNginx("nginx", "127.0.0.1:" + std::to_string(port), "");
  const std::string origin = "https://127.0.0.1:" + std::to_string(port) + "/";
  const std::string url = origin + "server.bin";
  awaitServer(url);

  withCurl.prepare = prepare;
  withCurl.ours = oursAt(origin, url, {});
  withCurl.peer = "curl (one stream)";
  withCurl.theirs = curlOf(url);
  printRow(bench::Compare(withCurl));

  bench::Comparison withAria = withCurl;
  withAria.peer = "aria2c -x8 (SHA-256 checked)";
  withAria.theirs = ariaOf(url);
  printRow(bench::Compare(withAria));

  bench::Comparison withChecks = withCurl;
  // The digest through openssl, whose SHA-256 is the code ours runs
  // (coreutils' sha256sum here has no SHA-NI path and takes eight times as
  // long).
  withChecks.peer = "curl, openssl sha256 check, flush";
  withChecks.theirs = [&] {
    const std::string file = "'" + out + "/server.bin'";
    bench::Shell("curl -s --fail --cacert '" + dir.File("ca.pem") + "' -o " + file + " '" + url +
                 "' && test \"$(openssl dgst -sha256 -r " + file + " | cut -c1-64)\" = " + sha + " && sync " + file);
  };
  printRow(bench::Compare(withChecks));
  stopNginx(nginx);

  return 0;
}
