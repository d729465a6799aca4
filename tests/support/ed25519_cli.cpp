/*
 * Each operation runs the openssl tool on files in a temporary folder and takes its exit status as
 * the result. The constructor makes a PEM key, exports it as private and public DER, and keeps the
 * last 32 bytes of each in memory. Signing goes back to the PEM file, which therefore has to last
 * as long as the key object; verifying needs only the raw public key.
 */
#include "support/ed25519_cli.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qb::test {

namespace {

// The DER forms of an Ed25519 key end with the raw key bytes after a fixed
// prefix (RFC 8410).
constexpr std::array<std::uint8_t, 12> kPublicPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// A failed open leaves the stream in its fail state, so the one check covers opening as well as
// writing.
void writeFile(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("write " + path);
}

// A file that cannot be opened reads as empty; callers catch that through their size checks.
std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The paths come from TempDir and hold no shell characters.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

CliEd25519Key::CliEd25519Key() {
  const std::string key = dir_.File("key.pem");
  const std::string priv = dir_.File("key.der");
  const std::string pub = dir_.File("pub.der");
  // The order matters: both exports read the PEM file the first command writes, and the first
  // failure skips the rest.
  if (run("openssl genpkey -algorithm ed25519 -out '" + key + "'") != 0 ||
      run("openssl pkey -in '" + key + "' -outform DER -out '" + priv + "'") != 0 ||
      run("openssl pkey -in '" + key + "' -pubout -outform DER -out '" + pub + "'") != 0) {
    throw std::runtime_error("openssl could not make an Ed25519 key");
  }
  auto privDer = readFile(priv);
  auto pubDer = readFile(pub);
  // The public form is exactly 12 prefix bytes plus 32 key bytes, 44 in all. The private form only
  // has to be long enough for the copy of its last 32 bytes.
  if (privDer.size() < 32 || pubDer.size() != 44) throw std::runtime_error("unexpected Ed25519 DER");
  std::copy(privDer.end() - 32, privDer.end(), seed_.begin());
  std::copy(pubDer.end() - 32, pubDer.end(), public_.begin());
}

std::vector<std::uint8_t> CliEd25519Key::SeedAndPublic() const {
  std::vector<std::uint8_t> out(seed_.begin(), seed_.end());
  out.insert(out.end(), public_.begin(), public_.end());
  return out;
}

std::vector<std::uint8_t> CliEd25519Key::Sign(std::span<const std::uint8_t> message) const {
  // A folder per call keeps the files of two signings apart, even on the shared key.
  TempDir work;
  const std::string in = work.File("message.bin");
  const std::string out = work.File("signature.bin");
  writeFile(in, message);
  if (run("openssl pkeyutl -sign -rawin -inkey '" + dir_.File("key.pem") + "' -in '" + in + "' -out '" + out +
          "'") != 0) {
    throw std::runtime_error("openssl pkeyutl -sign failed");
  }
  auto signature = readFile(out);
  if (signature.size() != 64) throw std::runtime_error("openssl signature is not 64 bytes");
  return signature;
}

const CliEd25519Key& SharedCliEd25519Key() {
  // Initialised once even when several threads arrive together; if the constructor throws, the
  // next call tries again.
  static const CliEd25519Key key;
  return key;
}

// Any non-zero exit gives false, so a malformed signature, or a tool that cannot run, looks the
// same as a mismatch.
bool CliEd25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (publicKey.size() != 32) return false;
  TempDir work;
  std::vector<std::uint8_t> der(kPublicPrefix.begin(), kPublicPrefix.end());
  der.insert(der.end(), publicKey.begin(), publicKey.end());
  writeFile(work.File("pub.der"), der);
  writeFile(work.File("message.bin"), message);
  writeFile(work.File("signature.bin"), signature);
  return run("openssl pkeyutl -verify -pubin -keyform DER -rawin -inkey '" + work.File("pub.der") + "' -in '" +
             work.File("message.bin") + "' -sigfile '" + work.File("signature.bin") + "'") == 0;
}

}  // namespace qb::test
