#pragma once
// The encrypted asset container, bound to the asset's name:
//
//   offset  size     field
//   0       4        magic "TVAQ"
//   4       1        format version, 1
//   5       12       nonce
//   17      L - 33   ciphertext (may be empty)
//   L - 16  16       Poly1305 tag
//
// sealed with ChaCha20-Poly1305 (RFC 8439) under the asset key, with the
// associated data kAssetAdPrefix followed by the asset name's bytes, so a
// container opens only under the name it was made for. The prefix is not a
// secret: a container writer outside the module needs it.

#include <cstddef>
#include <span>
#include <string_view>

#include "assets/aead.hpp"
#include "assets/key.hpp"
#include "base/error.hpp"

namespace corvane::assets {

inline constexpr std::string_view kAssetMagic = "TVAQ";
inline constexpr unsigned char kAssetFormatVersion = 1;
inline constexpr std::string_view kAssetAdPrefix = "corvane-asset-v1:";
inline constexpr std::size_t kAssetHeaderSize = 17;  // magic, version, nonce
inline constexpr std::size_t kAssetMinSize = kAssetHeaderSize + kAeadTagSize;
inline constexpr std::size_t kAssetMaxNameSize = 128;
static_assert(kAssetAdPrefix.size() == 17);

// The parts of a container whose framing has been checked.
struct AssetContainer {
  std::span<const unsigned char> nonce;       // kAeadNonceSize bytes
  std::span<const unsigned char> ciphertext;  // as long as the plaintext
  std::span<const unsigned char> tag;         // kAeadTagSize bytes
};

// 1 to 128 bytes, each an ASCII letter or digit, '-', '.' or '_'.
bool is_valid_asset_name(std::string_view name);

// Checks, in this order, the name, the length and magic, the format version
// and the length limit of one nonce, and splits the blob.
Status frame_asset_container(std::string_view name, std::span<const unsigned char> blob, AssetContainer& out);

// Verifies the tag over the name-bound associated data and the ciphertext,
// then decrypts into `plaintext` (as long as the ciphertext). Nothing is
// decrypted unless the tag matches.
Status open_asset_container(std::string_view name, const AssetContainer& container,
                            std::span<const unsigned char, kAeadKeySize> key, std::span<unsigned char> plaintext);

// The whole load: frames the container, reads the key (wiped before this
// returns, on every path), asks `allocate(size)` for the plaintext buffer and
// decrypts into it. `allocate` returns nullptr when it cannot supply one; the
// load then fails and the allocator is expected to have said why.
template <class Allocate>
Status decrypt_asset(std::string_view name, std::span<const unsigned char> blob, Allocate&& allocate) {
  AssetContainer container;
  if (auto err = frame_asset_container(name, blob, container)) return err;
  AssetKey key;
  if (auto err = load_asset_key(key)) return kernel_error("{}: {}", name, err->message);
  unsigned char* out = allocate(container.ciphertext.size());
  if (out == nullptr) return kernel_error("{}: cannot allocate {} bytes for the asset", name, container.ciphertext.size());
  return open_asset_container(name, container, key.bytes(), {out, container.ciphertext.size()});
}

}  // namespace corvane::assets
