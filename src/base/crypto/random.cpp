#include "base/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

class OpenSSLRandom final : public RandomSource {
 public:
  Error Fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
      if (RAND_bytes(out.data() + done, chunk) != 1) {
        return detail::OpenSSLError(ErrRandomSource, "RAND_bytes");
      }
      done += static_cast<std::size_t>(chunk);
    }
    return {};
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static OpenSSLRandom source;
  return source;
}

Result<encoding::Bytes> RandomBytes(std::size_t n, RandomSource& rng) {
  encoding::Bytes out(n);
  QB_CHECK(rng.Fill(out));
  return out;
}

}  // namespace qb::crypto
