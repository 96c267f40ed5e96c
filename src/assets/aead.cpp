#include "assets/aead.hpp"

#include <sodium.h>

#include <cstring>

namespace corvane::assets {

static_assert(kAeadKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kAeadTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

bool aead_open(std::span<const unsigned char, kAeadKeySize> key, std::span<const unsigned char, kAeadNonceSize> nonce,
               std::span<const unsigned char> ad, std::span<const unsigned char> ciphertext,
               std::span<const unsigned char, kAeadTagSize> tag, std::span<unsigned char> plaintext) {
  // The library aborts the process on a text beyond its limit, so that is
  // refused here; sodium_init picks the processor's variant once and is cheap
  // after the first call.
  if (plaintext.size() != ciphertext.size() || ciphertext.size() >= kAeadMaxTextSize || sodium_init() < 0) {
    if (!plaintext.empty()) std::memset(plaintext.data(), 0, plaintext.size());
    return false;
  }
  unsigned char none = 0;  // a valid address for empty texts
  unsigned char* out = plaintext.empty() ? &none : plaintext.data();
  const unsigned char* in = ciphertext.empty() ? &none : ciphertext.data();
  const unsigned char* ad_bytes = ad.empty() ? &none : ad.data();
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, ciphertext.size(), tag.data(), ad_bytes,
                                                           ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace corvane::assets
