#include "base/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qb::crypto {
namespace {

// The kernel's generator, which OpenSSL's own seeds itself from: read
// directly it needs no set-up, where OpenSSL's first RAND_bytes instantiates
// its AES-CTR generator (fetching its table of every cipher on the way), 7 %
// of the instructions of a service start. getrandom without flags waits
// until the kernel's pool is initialised and never returns weaker bytes.
class kernelRandom final : public RandomSource {
 public:
  Error Fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("%w: getrandom: %s", ErrRandomSource, std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static kernelRandom source;
  return source;
}

Result<encoding::Bytes> RandomBytes(std::size_t n, RandomSource& rng) {
  encoding::Bytes out(n);
  QB_CHECK(rng.Fill(out));
  return out;
}

}  // namespace qb::crypto
