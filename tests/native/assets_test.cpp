// The decryption wrapper against RFC 8439's vectors, the container's length limit, and the key
// buffer's wipe: what Python cannot reach.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "assets/aead.hpp"
#include "assets/container.hpp"
#include "assets/key.hpp"

namespace corvane::assets {
namespace {

std::vector<unsigned char> hex(std::string text) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct Vector {
  std::vector<unsigned char> key, nonce, ad, ciphertext, tag, plaintext;
};

// RFC 8439 section 2.8.2.
Vector sunscreen() {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  return {hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
          hex("070000004041424344454647"),
          hex("50515253c0c1c2c3c4c5c6c7"),
          hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
              "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
              "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"),
          hex("1ae10b594f09e26a7e902ecbd0600691"),
          std::vector<unsigned char>(text.begin(), text.end())};
}

// RFC 8439 appendix A.5 (the decryption example); its plaintext begins "Internet-Drafts are draft
// documents valid for a maximum of six months".
Vector internet_draft() {
  return {hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"),
          hex("000000000102030405060708"),
          hex("f33388860000000000004e91"),
          hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43ee"
              "a09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b9481"
              "14ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0"
              "f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523e"
              "af4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa7699"
              "1955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
              "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"),
          hex("eead9d67890cbb22392336fea1851f38"),
          {}};
}

bool open(const Vector& v, std::vector<unsigned char>& out) {
  out.assign(v.ciphertext.size(), 0xAA);
  return aead_open(std::span<const unsigned char, kAeadKeySize>(v.key.data(), kAeadKeySize),
                   std::span<const unsigned char, kAeadNonceSize>(v.nonce.data(), kAeadNonceSize), v.ad,
                   v.ciphertext, std::span<const unsigned char, kAeadTagSize>(v.tag.data(), kAeadTagSize), out);
}

TEST(AeadOpen, Rfc8439Vectors) {
  std::vector<unsigned char> out;
  const Vector a = sunscreen();
  ASSERT_TRUE(open(a, out));
  EXPECT_EQ(out, a.plaintext);

  const Vector b = internet_draft();
  ASSERT_TRUE(open(b, out));
  const std::string start = "Internet-Drafts are draft documents valid for a maximum of six months";
  ASSERT_EQ(out.size(), 265u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(start.size())), start);
}

// Any single changed bit of the key, nonce, associated data, ciphertext or tag fails, and nothing
// of the plaintext is released.
TEST(AeadOpen, EveryBitIsAuthenticated) {
  const Vector base = sunscreen();
  const auto check = [&](auto field) {
    for (std::size_t bit = 0; bit < (base.*field).size() * 8; bit += 7) {
      Vector v = base;
      (v.*field)[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      std::vector<unsigned char> out;
      EXPECT_FALSE(open(v, out));
      EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0));
    }
  };
  check(&Vector::key);
  check(&Vector::nonce);
  check(&Vector::ad);
  check(&Vector::ciphertext);
  check(&Vector::tag);
}

TEST(AeadOpen, MismatchedOutputIsRefused) {
  Vector v = sunscreen();
  std::vector<unsigned char> out(v.ciphertext.size() - 1, 0xAA);
  EXPECT_FALSE(aead_open(std::span<const unsigned char, kAeadKeySize>(v.key.data(), kAeadKeySize),
                         std::span<const unsigned char, kAeadNonceSize>(v.nonce.data(), kAeadNonceSize), v.ad,
                         v.ciphertext, std::span<const unsigned char, kAeadTagSize>(v.tag.data(), kAeadTagSize),
                         out));
}

// A container longer than one nonce can cover is refused from its length alone: the framing
// reads only the header, so a view that claims 2^38 bytes is safe to hand in here.
TEST(AssetContainer, LengthBeyondOneNonceIsAnIntegrityFailure) {
  unsigned char header[kAssetMinSize] = {'T', 'V', 'A', 'Q', 1};
  for (const std::uint64_t text : {kAeadMaxTextSize, kAeadMaxTextSize + 1}) {
    const std::span<const unsigned char> blob(header, static_cast<std::size_t>(text) + kAssetMinSize);
    AssetContainer container;
    const Status status = frame_asset_container("big", blob, container);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->message, "big: integrity check failed (damaged or modified asset)");
  }
  const std::span<const unsigned char> blob(header, static_cast<std::size_t>(kAeadMaxTextSize - 1) + kAssetMinSize);
  AssetContainer container;
  EXPECT_FALSE(frame_asset_container("big", blob, container).has_value());
  EXPECT_EQ(container.ciphertext.size(), kAeadMaxTextSize - 1);
}

// The key's storage holds zeros once the key is gone, whichever way the load ended.
TEST(AssetKey, StorageIsWipedOnDestruction) {
  char path[] = "/tmp/corvane-key-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string key_hex(64, 'c');
  ASSERT_EQ(write(fd, key_hex.data(), key_hex.size()), static_cast<ssize_t>(key_hex.size()));
  close(fd);
  const char* previous = std::getenv(kAssetKeyVariable);
  const std::string saved = previous ? previous : "";
  setenv(kAssetKeyVariable, path, 1);

  alignas(AssetKey) unsigned char storage[sizeof(AssetKey)];
  auto* key = new (storage) AssetKey();
  ASSERT_FALSE(load_asset_key(*key).has_value());
  EXPECT_EQ(key->bytes()[0], 0xCC);
  key->~AssetKey();
  EXPECT_EQ(std::vector<unsigned char>(storage, storage + sizeof storage),
            std::vector<unsigned char>(sizeof storage, 0));

  // A file that turns out malformed halfway through decoding leaves nothing in the key either.
  std::FILE* f = std::fopen(path, "w");
  std::fputs((std::string(63, 'c') + "z").c_str(), f);
  std::fclose(f);
  AssetKey partial;
  EXPECT_TRUE(load_asset_key(partial).has_value());
  EXPECT_EQ(std::vector<unsigned char>(partial.bytes().begin(), partial.bytes().end()),
            std::vector<unsigned char>(kAeadKeySize, 0));

  std::remove(path);
  if (previous) {
    setenv(kAssetKeyVariable, saved.c_str(), 1);
  } else {
    unsetenv(kAssetKeyVariable);
  }
}

}  // namespace
}  // namespace corvane::assets
