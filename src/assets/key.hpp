#pragma once
// The asset key: 32 bytes read at call time from the file that the
// environment variable CORVANE_ASSET_KEY_FILE names (the raw bytes, or 64 hex
// digits optionally followed by white space). Nothing of the key is built into
// the module. The key lives only in an `AssetKey` on the caller's stack, which
// wipes it when it goes out of scope, and it never enters a message.

#include <array>
#include <cstddef>

#include "assets/aead.hpp"
#include "base/error.hpp"

namespace corvane::assets {

inline constexpr const char* kAssetKeyVariable = "CORVANE_ASSET_KEY_FILE";

class AssetKey {
 public:
  AssetKey() = default;
  AssetKey(const AssetKey&) = delete;
  AssetKey& operator=(const AssetKey&) = delete;
  ~AssetKey();

  std::span<const unsigned char, kAeadKeySize> bytes() const { return bytes_; }
  std::span<unsigned char, kAeadKeySize> bytes() { return bytes_; }

 private:
  std::array<unsigned char, kAeadKeySize> bytes_{};
};

// Fills `key` from the configured file. The error says why no key is available
// ("asset key not configured (...)", "asset key file is malformed (...)").
Status load_asset_key(AssetKey& key);

}  // namespace corvane::assets
