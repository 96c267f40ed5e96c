// Feeds the manifest reader mutated manifests and the asset container random blobs and names.
// Every input must end in a summary or a message; built with the address and undefined-behaviour
// sanitizers, any out-of-bounds access, overflow or runaway recursion ends the run.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "assets/container.hpp"
#include "manifest/manifest.hpp"

namespace {

// Each seed steers mutation towards a different shape: a bare version, positional arrays, keyed
// objects, entries of both forms in one list, and escaped text with a surrogate pair. The numbers
// sit at limits, such as 18446744073709551615, which is 2^64 - 1, and 1e308, close to the largest
// double.
const std::vector<std::string> kSeeds = {
    "[1]",
    "{\"version\":1}",
    "[1,[[\"trees\",\"t\",[1,2.5,-3e2]]],[[\"a\",\"b\",7]]]",
    "{\"version\":1,\"surrogates\":[{\"kind\":\"network\",\"name\":\"n\",\"desc\":[0.5,-1,2e-3,1e308,"
    "123456789012345678901234567890]}],\"structures\":[{\"kind\":\"wall\",\"objects\":3},"
    "[\"x\",\"y\",18446744073709551615]]}",
    "{\n \"structures\": [ {\"objects\": 4, \"kind\": \"b\\u00e9\\n\\ud83d\\ude00\"} ],\n \"version\": 1\n}\n",
};

// Bytes that matter to the reader, including NUL, controls and broken UTF-8.
const std::string kAlphabet("{}[]\",:.-+eE0123456789 \n\t\\u\"abtrnulfd\x00\x1f\x7f\xc3\xa9\xff\xed\xa0", 46);

// Whole tokens that one-byte edits would seldom build: a lone high surrogate, a negative zero, and
// numbers such as 1e400 that no double can hold.
const char* const kFragments[] = {"[", "]", "{", "}", "\"\\ud800\"", "-0", "1e400", "1e-99999999999",
                                  "99999999999999999999999.5e3", "\"kind\":\"trees\","};

// Applies one to six edits in turn, each to the result of the one before. The seed comes in by
// value, so kSeeds stays unchanged.
std::string mutate(std::mt19937_64& rng, std::string s) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < edits; ++k) {
    // The range includes the end, so an insertion can append. Erase and overwrite clamp instead:
    // with 3 bytes and a position of 3 they act on byte 2, and on an empty string they do nothing.
    const std::size_t at = rng() % (s.size() + 1);
    const char c = kAlphabet[rng() % kAlphabet.size()];
    switch (rng() % 5) {
      case 0: if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1); break;
      case 1: s.insert(s.begin() + static_cast<long>(at), c); break;
      case 2: if (!s.empty()) s[std::min(at, s.size() - 1)] = c; break;
      // Repeats a slice of the text in place, which can duplicate keys or deepen nesting. The + 1
      // keeps the modulus above zero when the position is the end.
      case 3: s.insert(at, s.substr(at, rng() % (s.size() - at + 1))); break;
      default: s.insert(at, kFragments[rng() % std::size(kFragments)]);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  // Arguments are the round count and the generator seed. With the default seed a run repeats the
  // same inputs, so a failure can be replayed.
  const long rounds = argc > 1 ? std::atol(argv[1]) : 100000;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12345);

  long accepted = 0, rejected = 0;
  for (long it = 0; it < rounds; ++it) {
    const std::string text = mutate(rng, kSeeds[rng() % kSeeds.size()]);
    manifest::ManifestSummary summary;
    const Status status =
        manifest::check_manifest({reinterpret_cast<const unsigned char*>(text.data()), text.size()}, summary);
    // A set status is a rejection. Both outcomes are fine here and are only counted.
    status ? ++rejected : ++accepted;
  }

  long framed = 0;
  for (long it = 0; it < rounds / 10; ++it) {
    std::vector<unsigned char> blob(rng() % 80);
    for (auto& b : blob) b = static_cast<unsigned char>(rng());
    // Gives about half of the longer blobs a valid five-byte start; random bytes would almost
    // never match it, and little beyond the header check would be reached.
    if (blob.size() > 5 && rng() % 2) blob[0] = 'T', blob[1] = 'V', blob[2] = 'A', blob[3] = 'Q', blob[4] = 1;
    std::string name(rng() % 140, 'a');
    for (auto& c : name) c = rng() % 10 == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 26);
    assets::AssetContainer container;
    if (assets::frame_asset_container(name, blob, container)) continue;
    ++framed;
    std::vector<unsigned char> plaintext(container.ciphertext.size());
    const std::array<unsigned char, assets::kAeadKeySize> key{};
    // The buffer has exactly the ciphertext's length, so the open is not refused for a size
    // mismatch. No error here ends the run with exit code 1.
    if (!assets::open_asset_container(name, container, key, plaintext)) return 1;  // a random tag matched
  }
  std::printf("inputs %ld accepted %ld rejected %ld containers %ld\n", rounds, accepted, rejected, framed);
  return 0;
}
