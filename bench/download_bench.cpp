// The segmented downloader of official release artifacts: one 1 GiB
// artifact fetched over HTTPS on loopback in its eight ranges, resume
// manifest and whole-file SHA-256 included, against `curl` (one stream) and
// `aria2c -x8` (eight connections, checking the same SHA-256) fetching the
// same file from the same server, nginx with a certificate of a CA made by
// openssl for the run. Each figure is the wall time of one whole download;
// the CPU seconds are those of one GiB for each client (the server's not
// counted).
//
// What the profiles showed (release build, perf): the whole-file SHA-256
// ran as a pass of its own on one thread after the last segment, about a
// second per GiB of wall time with nothing else going on; it now follows
// the segments in file order while they download, reading back what each
// has on disk, so only what is left when the last segment lands is hashed
// after it. What remains is not the hash: the kernel's share is over half
// of our CPU (receiving on eight TLS connections, the eight writers of the
// part file taking its inode lock in turn, and the flush of the part file
// after every segment that the resume manifest needs before it may claim
// the segment), then TLS, then SHA-256 twice, once per segment for the
// resume manifest and once over the whole file for the final check, both of
// which the download must make. At about 0.65 CPU s per GiB and pass
// (SHA-NI), the two hashes alone come to about as much CPU per GiB as
// `curl`, which neither hashes nor flushes, spends on the whole download
// (1.1 to 1.3 s): its CPU per GiB cannot be reached with the checks the
// download must make.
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
#include "gamehost/download/fetcher.h"
#include "gamehost/download/resources.h"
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
  gamehost::download::HTTPDownloadResources resources;
  std::atomic<int> round{0};
  auto ours = [&] {
    gamehost::download::HTTPFetcher f;
    f.allowlist = *gamehost::download::HTTPAllowlist::New({"https://127.0.0.1:" + std::to_string(port) + "/"});
    f.dialer = std::make_shared<gamehost::download::PinnedDialer>(
        gamehost::download::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true});
    f.resources = &resources;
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

  ::kill(nginx, SIGTERM);
  int status = 0;
  ::waitpid(nginx, &status, 0);
  return 0;
}
