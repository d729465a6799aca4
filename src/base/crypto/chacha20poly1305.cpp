/*
 * Seals and opens messages with ChaCha20-Poly1305 and XChaCha20-Poly1305. The one-shot functions
 * check their parameters and pass the matching libsodium function to sodiumSeal or sodiumOpen,
 * which own the buffers and the error mapping. The context works in place on OpenSSL: its start
 * method sets key, nonce and associated data for one message, and SealInPlace or OpenInPlace then
 * runs the data through and deals with the tag. Failed authentication is ErrOpenFailed throughout,
 * apart from bad parameters and library failures.
 */
#include "base/crypto/chacha20poly1305.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

using detail::NonNull;
using detail::Ptr;

// A failure of the library itself, kept apart from a message that does not authenticate.
const Error ErrAeadFailed = Error::New("ChaCha20-Poly1305 failed");

const EVP_CIPHER* cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) detail::Unreachable("EVP_CIPHER_fetch(ChaCha20-Poly1305)");
  return c;
}

// Input is the longer of message and associated data, so one comparison covers both. The errors
// wrap ErrAeadParameter, which callers can test for with Is.
Error checkParameters(ByteView key, ByteView nonce, std::size_t input) {
  if (key.size() != kChaCha20Poly1305KeySize) {
    return Errorf("%w: key of %d bytes, want 32", ErrAeadParameter, key.size());
  }
  if (nonce.size() != kChaCha20Poly1305NonceSize) {
    return Errorf("%w: nonce of %d bytes, want 12", ErrAeadParameter, nonce.size());
  }
  // EVP takes int lengths.
  if (input > INT_MAX - 64) return Errorf("%w: message too long", ErrAeadParameter);
  return {};
}

// libsodium's IETF ChaCha20-Poly1305 and XChaCha20-Poly1305 take the same
// arguments and tag sizes; the checks of key and nonce are the caller's.
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kChaCha20Poly1305TagSize &&
              crypto_aead_xchacha20poly1305_ietf_ABYTES == kChaCha20Poly1305TagSize);
using sodiumSealFn = int (*)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                             const unsigned char*, unsigned long long, const unsigned char*, const unsigned char*,
                             const unsigned char*);
using sodiumOpenFn = int (*)(unsigned char*, unsigned long long*, unsigned char*, const unsigned char*,
                             unsigned long long, const unsigned char*, unsigned long long, const unsigned char*,
                             const unsigned char*);

Result<Bytes> sodiumSeal(sodiumSealFn seal, std::string_view what, ByteView key, ByteView nonce, ByteView plaintext,
                         ByteView aad) {
  detail::SodiumReady();
  // Room for ciphertext and tag together: 14 bytes of plaintext give 30. The null argument in the
  // call below is libsodium's secret nonce, which this construction does not use.
  Bytes out(plaintext.size() + kChaCha20Poly1305TagSize);
  unsigned long long len = 0;
  if (seal(out.data(), &len, NonNull(plaintext.data()), plaintext.size(), NonNull(aad.data()), aad.size(), nullptr,
           nonce.data(), key.data()) != 0 ||
      len != out.size()) {
    return Fail(Errorf("%w: %s", ErrAeadFailed, what));
  }
  return out;
}

Result<SecretBytes> sodiumOpen(sodiumOpenFn open, ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  // Must come before the subtraction below, which is unsigned: 15 - 16 would wrap to a huge size.
  if (sealed.size() < kChaCha20Poly1305TagSize) return Fail(ErrOpenFailed);
  detail::SodiumReady();
  SecretBytes out(sealed.size() - kChaCha20Poly1305TagSize);
  unsigned long long len = 0;
  // A sealed empty message is 16 bytes of tag and leaves out without storage to point to. This
  // byte gives libsodium a valid address instead; with a plaintext of length zero nothing is
  // written to it.
  static std::uint8_t empty_out;
  if (open(out.empty() ? &empty_out : out.data(), &len, nullptr, sealed.data(), sealed.size(), NonNull(aad.data()),
           aad.size(), nonce.data(), key.data()) != 0) {
    return Fail(ErrOpenFailed);
  }
  return out;
}

}  // namespace

// The one-shot calls go through libsodium, which needs no per-process
// set-up, where OpenSSL builds its table of every cipher at the first fetch
// of one: the one-shot calls are what a start makes (the secrets it opens),
// the stream of messages under one key (ChaCha20Poly1305Context, the
// tunnel's) stays on OpenSSL's kept context.
Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  QB_CHECK(checkParameters(key, nonce, std::max(plaintext.size(), aad.size())));
  return sodiumSeal(crypto_aead_chacha20poly1305_ietf_encrypt, "seal", key, nonce, plaintext, aad);
}

Result<SecretBytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  QB_CHECK(checkParameters(key, nonce, std::max(sealed.size(), aad.size())));
  return sodiumOpen(crypto_aead_chacha20poly1305_ietf_decrypt, key, nonce, sealed, aad);
}

// Only allocates; the cipher and key are set by the first message.
ChaCha20Poly1305Context::ChaCha20Poly1305Context() : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) detail::Unreachable("EVP_CIPHER_CTX_new");
}

ChaCha20Poly1305Context::~ChaCha20Poly1305Context() {
  EVP_CIPHER_CTX_free(ctx_);
  // key_ is this object's own copy of the key, which freeing OpenSSL's context does not reach.
  Wipe(key_);
}

// Readies ctx_ for one message: sets the nonce, and the key only if key or direction changed, then
// feeds the associated data. It has to succeed before any data goes through.
Error ChaCha20Poly1305Context::start(ByteView key, ByteView nonce, ByteView aad, std::size_t input, bool encrypt) {
  QB_CHECK(checkParameters(key, nonce, std::max(input, aad.size())));
  // After the first init the cipher is left out, so OpenSSL keeps its
  // provider context instead of making a new one for every message.
  const EVP_CIPHER* c = initialised_ ? nullptr : cipher();
  // The key is compared in constant time because it is secret. encrypt_ starts at -1, which equals
  // neither direction, so the zeroed key_ can never pass for a key that was set.
  const bool same = initialised_ && encrypt_ == (encrypt ? 1 : 0) && ConstantTimeEqual(key, key_);
  int outl = 0;
  // A null key tells OpenSSL to keep the one it has. The update with a null output marks its input
  // as associated data, which must go in before the message.
  if (EVP_CipherInit_ex2(ctx_, c, same ? nullptr : key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)) {
    encrypt_ = -1;  // set in full again next time
    return detail::OpenSSLError(ErrAeadFailed, "init");
  }
  initialised_ = true;
  if (!same) {
    // Recorded only after OpenSSL took the key, so key_ and encrypt_ describe what ctx_ really
    // holds.
    std::copy(key.begin(), key.end(), key_.begin());
    encrypt_ = encrypt ? 1 : 0;
  }
  return {};
}

Error ChaCha20Poly1305Context::SealInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                           std::span<std::uint8_t, kChaCha20Poly1305TagSize> tag, ByteView aad) {
  QB_CHECK(start(key, nonce, aad, data.size(), true));
  int len = 0, fin = 0;
  // Empty data skips the update, since a null output pointer would mean associated data. The
  // cipher is a stream, so 102 bytes in give len 102 and fin 0. The tag exists only after the
  // final call, hence its place last in the chain.
  if ((!data.empty() &&
       EVP_EncryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx_, data.data() + len, &fin) != 1 ||
      static_cast<std::size_t>(len + fin) != data.size() ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kChaCha20Poly1305TagSize, tag.data()) != 1) {
    return detail::OpenSSLError(ErrAeadFailed, "seal");
  }
  return {};
}

Error ChaCha20Poly1305Context::OpenInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                           std::span<const std::uint8_t, kChaCha20Poly1305TagSize> tag,
                                           ByteView aad) {
  QB_CHECK(start(key, nonce, aad, data.size(), false));
  int len = 0, fin = 0;
  // Somewhere for the final call to write other than the caller's data; it is expected to write
  // nothing.
  std::uint8_t tail[kChaCha20Poly1305TagSize];
  // The data is decrypted before the tag is checked, so on a refusal the caller's buffer has
  // already been overwritten. The tag must be set before the final call, which does the
  // comparison.
  if ((!data.empty() &&
       EVP_DecryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kChaCha20Poly1305TagSize,
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return detail::OpenSSLError(ErrAeadFailed, "open");
  }
  if (EVP_DecryptFinal_ex(ctx_, tail, &fin) != 1 || fin != 0) {
    // A refused message is an ordinary outcome, and entries left in the thread's OpenSSL error
    // queue could be taken for the cause of a later failure.
    detail::ClearOpenSSLErrors();
    return ErrOpenFailed;
  }
  return {};
}

namespace {

// No limit on the message length here: libsodium takes unsigned long long lengths, not EVP's int.
Error checkX(ByteView key, ByteView nonce) {
  detail::SodiumReady();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return Errorf("%w: key of %d bytes, want 32", ErrAeadParameter, key.size());
  }
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return Errorf("%w: nonce of %d bytes, want 24", ErrAeadParameter, nonce.size());
  }
  return {};
}

}  // namespace

Result<Bytes> XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  QB_CHECK(checkX(key, nonce));
  return sodiumSeal(crypto_aead_xchacha20poly1305_ietf_encrypt, "xchacha20poly1305 seal", key, nonce, plaintext, aad);
}

// Shares sodiumOpen with the 12-byte-nonce form, so input shorter than a tag and a failed tag give
// the same ErrOpenFailed.
Result<SecretBytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  QB_CHECK(checkX(key, nonce));
  return sodiumOpen(crypto_aead_xchacha20poly1305_ietf_decrypt, key, nonce, sealed, aad);
}

}  // namespace qb::crypto
