#pragma once
// ChaCha20-Poly1305 authenticated decryption as RFC 8439 defines it
// (AEAD_CHACHA20_POLY1305), on libsodium's implementation.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::assets {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
// 2^32 - 1 ChaCha20 blocks of 64 bytes: the longest text one nonce can cover.
inline constexpr std::uint64_t kAeadMaxTextSize = 274877906880;

// Verifies `tag` over `ad` and `ciphertext` in constant time and only then
// decrypts into `plaintext`, which must be as long as `ciphertext`. Returns
// false, leaving `plaintext` zero-filled, when the tag differs, the sizes
// disagree, the text is too long for one nonce, or the library cannot start.
bool aead_open(std::span<const unsigned char, kAeadKeySize> key, std::span<const unsigned char, kAeadNonceSize> nonce,
               std::span<const unsigned char> ad, std::span<const unsigned char> ciphertext,
               std::span<const unsigned char, kAeadTagSize> tag, std::span<unsigned char> plaintext);

}  // namespace corvane::assets
