// The segmented downloader of official release artifacts: one 1 GiB
// artifact fetched over HTTPS on loopback in its eight ranges, resume
// manifest and whole-file SHA-256 included, against `curl` (one stream),
// `aria2c -x8` (eight connections, checking the same SHA-256) and `curl`
// followed by a SHA-256 check of the file and its flush (the checks ours
// makes, one after the other), all fetching the same file from the same
// server, nginx with a certificate of a CA made by openssl for the run.
// Each figure is the wall time of one whole download; the CPU seconds are
// those of one GiB for each client (the server's not counted). Both clients
// negotiate TLS 1.2 ECDHE-ECDSA-AES256-GCM-SHA384 with this nginx and run
// the same OpenSSL AES-NI GCM assembly.
//
// Where the CPU goes (bench build, perf, a 15-core AMD EPYC guest with
// SHA-NI and VAES, load 10 to 30): ours spends 3.6 to 4.9 CPU s per GiB,
// curl 2.6 to 3.4, curl with the same checks after it about 4.0. Ours:
// SHA-256 about 30 % (0.7 s a pass at the 1.55 GB/s OpenSSL's SHA-NI code
// reaches here), AES-GCM about 15 %, pwrite into the page cache 18 to 22 %
// (a third of it spinning on the inode lock the eight writers of the part
// file share), receive 15 %, reading back for the whole-file hash 4 %, the
// flushes 2 %. curl: the kernel's receive and write about two thirds, TLS
// the rest; it neither hashes nor flushes. So ours does curl's work at
// about curl's cost plus the two hashes, both of which the download must
// make: the per-segment one goes into the resume manifest (a segment is
// claimed there only with its digest), the whole-file one is the check
// before the file is promoted. Only the first segment's bytes feed both
// from one pass (its hash is the start of the whole file's, handed over
// when it completes); every other segment lands before the whole-file
// hash, which runs in file order, reaches it, so its bytes are hashed
// twice and read back once from the page cache. The two hashes come to
// about 1.3 s per GiB, almost half of curl's whole CPU: curl's CPU per GiB
// cannot be reached with the checks the download must make, and with those
// checks made after it (the third row) curl spends about what ours does.
//
// That is every byte hashed once per digest, the least two SHA-256 digests
// allow (a segment's starts from the initial state, the whole file's from
// the state after every byte before that segment): the 0.875 pass more
// than the third row's check, 0.6 s per GiB at the 1.53 GB/s of `openssl
// speed sha256` here, keeps ours above that row's CPU (3.8 to 4.4 CPU s per
// GiB against 3.5 to 3.8, loads 11 to 22).
//
// Where the wall time goes (timestamps at each step of ours, load 11 to
// 22): the eight ranges arrive together in 0.35 to 0.9 s. The flush before
// the manifest claims the first completed segment used to write back all
// that the page cache held of the file after the network was done: 0.6 to
// 1.8 s (this guest's disk writes 1 GiB in 1.8 s, `dd conv=fsync` at load
// 14), the seven flushes after it a few milliseconds to 0.4 s. Each
// request now starts the disk on what it wrote every 8 MiB
// (sync_file_range, a hint: the flushes are the same), so the disk works
// while the rest arrives, and the first flush takes 0.4 to 0.8 s. What is
// then last is the whole-file hash: it cannot pass the first segment until
// that segment completes, about when all do, and has 7/8 of the file left
// (0.35 to 0.56 s after the last flush here). It used to poll the counters
// every 2 ms; it now sleeps until a write can lengthen what it can read.
// So ours takes the first segment's arrival plus 7/8 of a hash pass, or
// the disk's write of the file, whichever is later; curl neither flushes
// nor hashes. 1.5x curl (2.2 to 2.6 s here at load 11 to 22) asks for
// about what the disk alone takes on this guest. Measured in alternating
// runs at load 11 to 22: before, 0.79 and 1.24 of curl (CPU 4.4 and 4.2 s
// a GiB, the third row's 3.8 and 3.5); after, 1.07, 1.50 and 1.17 (CPU
// 4.3, 4.2 and 5.5 at load 14 to 19, the third row's 3.7, 3.2 and 4.6);
// the same build with the writeback hint switched off, 1.02 and 1.05
// against 1.27 and 1.08 with it.
// The eight ranges are the download's segment plan, not a setting of this
// benchmark.
// On a quiet machine (bench/run whole, load about 2): ours 717 MiB/s, 1.43
// s for the GiB, against curl's 669 MiB/s (1.07x) and the checked and
// flushed curl's 289 MiB/s (2.69x); CPU 3.99 s a GiB against 1.53 for
// curl and 3.14 with the checks after it. This disk writes the GiB durably
// in 0.82 s (`dd conv=fsync`), so it is not what is last here: curl gains
// more from the quiet machine than ours does, and ours is the ranges'
// arrival (about 0.8 s) plus 7/8 of a SHA-256 pass (0.57 s at 1.55 GB/s),
// as above. That is the limit with the two digests the download must make:
// the whole file's hash runs in file order and cannot pass the first
// range before it is whole, which is when the eight, arriving side by
// side, are; 1.5x curl (1.0 s here) is less than that sum. Of the 0.85 s
// of CPU a GiB above the third row, 0.6 s is the second digest's pass over
// 7/8 of the bytes, which the resume manifest's per-range digests need.
//
// Tried and left: writes of 1 MiB instead of 64 KiB hold the inode lock
// longer while the other writers spin on it; one writer at a time behind a
// lock of ours ends the spinning but leaves the lock idle while a woken
// writer waits for a CPU; both were slower on a loaded machine. A larger
// libcurl buffer (CURLOPT_BUFFERSIZE, up to 512 KiB) changes nothing over
// TLS: every write callback still carries one TLS record of at most 16 KiB.
// Writing into fresh page-cache pages of this guest costs up to three times
// as much in one round as in another, for ours and curl alike: compare
// medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context/context.h"
#include "base/dialer/dialer.h"
#include "base/time/clock.h"
#include "gamehost/deploy/download/fetcher.h"
#include "gamehost/deploy/download/resources.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;

constexpr std::int64_t kSize = std::int64_t{1} << 30;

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

int main() {
  bench::ScratchDir dir;
  const std::string root = dir.File("www");
  fs::create_directories(root);
  fs::create_directories(dir.File("logs"));
  const std::string artifact = root + "/server.bin";
  bench::Shell("head -c " + std::to_string(kSize) + " /dev/urandom > '" + artifact + "'");
  bench::Shell("sha256sum '" + artifact + "' | cut -c1-64 > '" + dir.File("sha") + "'");
  std::string sha = readAll(dir.File("sha"));
  while (!sha.empty() && sha.back() == '\n') sha.pop_back();

  // The run's CA and the server's certificate for 127.0.0.1.
  const std::string pki = "cd '" + dir.path() + "' && ";
  bench::Shell(pki + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                     "-out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null");
  bench::Shell(pki + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
                     "-out server.csr -subj /CN=127.0.0.1 2>/dev/null");
  bench::Shell(pki + "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
                     "extendedKeyUsage=serverAuth\\n' > ext.cnf && openssl x509 -req -in server.csr -CA ca.pem "
                     "-CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null");
  const std::string caPEM = readAll(dir.File("ca.pem"));

  // nginx serves the file with ranges, in the foreground as our child.
  const int port = freePort();
  std::ofstream(dir.File("nginx.conf"))
      << "daemon off;\nmaster_process on;\nworker_processes 4;\nuser root root;\n"
      << "pid " << dir.File("nginx.pid") << ";\nerror_log " << dir.File("error.log") << ";\n"
      << "events { worker_connections 256; }\n"
      << "http {\n access_log off;\n sendfile on;\n keepalive_requests 1000;\n"
      << " client_body_temp_path " << dir.File("tmp") << ";\n"
      << " server {\n  listen 127.0.0.1:" << port << " ssl;\n"
      << "  ssl_certificate " << dir.File("server.pem") << ";\n  ssl_certificate_key " << dir.File("server.key")
      << ";\n  root " << root << ";\n }\n}\n";
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", dir.File("nginx.conf").c_str(), "-p", dir.path().c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (nginx < 0) bench::Fatal("fork nginx");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/server.bin";
  // Wait until it answers.
  bench::Shell("for i in $(seq 1 100); do curl -s -o /dev/null --cacert '" + dir.File("ca.pem") + "' -r 0-0 '" + url +
               "' && exit 0; sleep 0.1; done; exit 1");

  const std::string out = dir.File("out");
  gamehost::download::HTTPDownloadResources resources(SystemClockInstance());
  std::atomic<int> round{0};
  auto ours = [&] {
    gamehost::download::HTTPFetcher f;
    f.allowlist = *gamehost::download::HTTPAllowlist::New({"https://127.0.0.1:" + std::to_string(port) + "/"});
    f.dialer = std::make_shared<dialer::PinnedDialer>(
        dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true});
    f.resources = &resources;
    f.clock = &SystemClockInstance();
    // A fresh operation each round, so that no round resumes another's.
    f.identity = {.OperationID = "bench-" + std::to_string(round++), .ReleaseID = "rel-1", .SourceID = "src-1",
                  .SourceRevision = 1, .ArtifactID = "server", .SizeBytes = 0, .SHA256 = "", .URLIdentity = ""};
    f.root_ca_pem = caPEM;
    auto got = f.FetchParallelArtifact(Background(), url, out + "/server.bin", out + "/server.bin.manifest", kSize,
                                       sha, [](std::int64_t) {});
    if (!got) bench::Fatal(got.error().Message());
  };
  auto prepare = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };

  bench::Comparison withCurl{.work = "8-segment HTTPS download of 1 GiB (SHA-256 checked)",
                             .unit = "MiB/s", .rounds = 3, .per = 1024, .rate = true};
  withCurl.prepare = prepare;
  withCurl.ours = ours;
  withCurl.peer = "curl (one stream)";
  withCurl.theirs = [&] {
    bench::Shell("curl -s --fail --cacert '" + dir.File("ca.pem") + "' -o '" + out + "/server.bin' '" + url + "'");
  };
  bench::Print(bench::Compare(withCurl));

  bench::Comparison withAria = withCurl;
  withAria.peer = "aria2c -x8 (SHA-256 checked)";
  withAria.theirs = [&] {
    bench::Shell("aria2c -q -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false "
                 "--ca-certificate='" + dir.File("ca.pem") + "' --checksum=sha-256=" + sha + " -d '" + out +
                 "' -o server.bin '" + url + "'");
  };
  bench::Print(bench::Compare(withAria));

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
  bench::Print(bench::Compare(withChecks));

  ::kill(nginx, SIGTERM);
  int status = 0;
  ::waitpid(nginx, &status, 0);
  return 0;
}
