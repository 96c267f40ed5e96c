/*
 * Splits a sealed asset blob into its parts, then authenticates and decrypts it. Framing comes
 * first and fills an AssetContainer with views into the caller's blob, so the blob must outlive
 * the opening step. Opening rebuilds the associated data from the name and passes it with those
 * views to aead_open.
 */
#include "assets/container.hpp"

#include <array>
#include <cstring>

#include "text/quoted.hpp"

namespace corvane::assets {

namespace {

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

KernelError integrity_failure(std::string_view name) {
  return kernel_error("{}: integrity check failed (damaged or modified asset)", name);
}

}  // namespace

bool is_valid_asset_name(std::string_view name) {
  if (name.empty() || name.size() > kAssetMaxNameSize) return false;
  for (const char c : name) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

Status frame_asset_container(std::string_view name, std::span<const unsigned char> blob, AssetContainer& out) {
  if (!is_valid_asset_name(name)) return kernel_error("invalid asset name {}", text::quoted_literal(name));
  // The length test comes first: it keeps memcmp and the version read below inside a short blob.
  if (blob.size() < kAssetMinSize || std::memcmp(blob.data(), kAssetMagic.data(), kAssetMagic.size()) != 0) {
    return kernel_error("{}: not an encrypted corvane asset", name);
  }
  const unsigned version = blob[kAssetMagic.size()];
  if (version != kAssetFormatVersion) return kernel_error("{}: unsupported asset format version {}", name, version);
  // Cannot wrap, since the blob holds at least 33 bytes here. A 100-byte blob has 67 bytes of text
  // at offsets 17 to 83 and its tag at 84 to 99.
  const std::size_t text_size = blob.size() - kAssetMinSize;
  // Past one nonce's reach no tag can be right; refused before any work.
  if (text_size >= kAeadMaxTextSize) return integrity_failure(name);
  out.nonce = blob.subspan(kAssetMagic.size() + 1, kAeadNonceSize);
  out.ciphertext = blob.subspan(kAssetHeaderSize, text_size);
  out.tag = blob.subspan(blob.size() - kAeadTagSize, kAeadTagSize);
  return std::nullopt;
}

Status open_asset_container(std::string_view name, const AssetContainer& container,
                            std::span<const unsigned char, kAeadKeySize> key, std::span<unsigned char> plaintext) {
  // These spans know their lengths only at run time, and first<N>() on a shorter one is undefined.
  // The name check also bounds the copy into the fixed-size ad buffer.
  if (container.nonce.size() != kAeadNonceSize || container.tag.size() != kAeadTagSize ||
      !is_valid_asset_name(name)) {
    return integrity_failure(name);
  }
  std::array<unsigned char, kAssetAdPrefix.size() + kAssetMaxNameSize> ad{};
  std::memcpy(ad.data(), kAssetAdPrefix.data(), kAssetAdPrefix.size());
  std::memcpy(ad.data() + kAssetAdPrefix.size(), name.data(), name.size());
  // Only the filled part of ad goes in, 17 + 5 = 22 bytes for a five-byte name; the zero tail
  // would change the tag.
  const bool opened =
      aead_open(key, container.nonce.first<kAeadNonceSize>(), std::span(ad).first(kAssetAdPrefix.size() + name.size()),
                container.ciphertext, container.tag.first<kAeadTagSize>(), plaintext);
  if (!opened) return integrity_failure(name);
  return std::nullopt;
}

}  // namespace corvane::assets
