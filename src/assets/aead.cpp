#include "assets/aead.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/parallel.hpp"

namespace corvane::assets {

static_assert(kAeadKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kAeadTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

// From this length the text is decrypted in chunks on the pool beside the tag computation. A chunk is
// a whole number of 64-byte blocks; the longest text has fewer than 2^32 blocks, so counters fit.
constexpr std::size_t kAeadParallelMin = std::size_t{1} << 18;
constexpr std::size_t kAeadChunk = std::size_t{1} << 18;
static_assert(kAeadChunk % 64 == 0);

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
  if (ciphertext.size() < kAeadParallelMin) {
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, ciphertext.size(), tag.data(),
                                                             ad_bytes, ad.size(), nonce.data(), key.data()) == 0;
  }
  // Long texts: the tag is computed on one thread while the key stream is XORed in chunks on the pool
  // (block counter 1 + offset / 64, as the one-shot decryption runs it). The caller sees the plaintext
  // only on success; a bad tag zero-fills it.
  bool authentic = false;
  const std::size_t size = ciphertext.size();
  const std::size_t chunks = (size + kAeadChunk - 1) / kAeadChunk;
  parallel_pair(
      [&] {
        std::array<unsigned char, 64> block0{};
        crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce.data(), key.data());
        crypto_onetimeauth_poly1305_state state;
        crypto_onetimeauth_poly1305_init(&state, block0.data());
        sodium_memzero(block0.data(), block0.size());
        static constexpr unsigned char zeros[16] = {};
        auto le64 = [](std::uint64_t v) {
          std::array<unsigned char, 8> b{};
          for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
          return b;
        };
        crypto_onetimeauth_poly1305_update(&state, ad_bytes, ad.size());
        crypto_onetimeauth_poly1305_update(&state, zeros, (0x10 - ad.size()) & 0xf);
        crypto_onetimeauth_poly1305_update(&state, in, size);
        crypto_onetimeauth_poly1305_update(&state, zeros, (0x10 - size) & 0xf);
        const auto ad_len = le64(ad.size()), text_len = le64(size);
        crypto_onetimeauth_poly1305_update(&state, ad_len.data(), ad_len.size());
        crypto_onetimeauth_poly1305_update(&state, text_len.data(), text_len.size());
        std::array<unsigned char, kAeadTagSize> computed{};
        crypto_onetimeauth_poly1305_final(&state, computed.data());
        authentic = crypto_verify_16(computed.data(), tag.data()) == 0;
        sodium_memzero(&state, sizeof state);
      },
      [&] {
        parallel_for(chunks, [&](std::size_t c) {
          const std::size_t offset = c * kAeadChunk;
          const std::size_t length = std::min(kAeadChunk, size - offset);
          crypto_stream_chacha20_ietf_xor_ic(out + offset, in + offset, length, nonce.data(),
                                             static_cast<std::uint32_t>(1 + offset / 64), key.data());
        });
      });
  if (!authentic) std::memset(out, 0, size);
  return authentic;
}

}  // namespace corvane::assets
