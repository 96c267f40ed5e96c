#pragma once
// The tree-ensemble spec: a 6-word header (version 1, trees T, depth D, features F, outputs O,
// soft-feature flag) followed by one node word per internal node, tree-major. A node word is -1
// (featureless: everything goes right) or the split feature. Parameter sets hold thresholds,
// log-scales, leaf values, the bias and, with soft features, per-node feature logits.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::trees {

using u64 = std::uint64_t;

// The counts of a valid spec and the sizes derived from them (D <= 12 and T < 1e9 keep every
// node count far below 2^64; only the parameter count needs checked arithmetic).
struct TreeShape {
  u64 trees = 0, depth = 0, features = 0, outputs = 0;
  bool soft = false;

  u64 internal() const { return (u64{1} << depth) - 1; }       // internal nodes per tree
  u64 leaves() const { return u64{1} << depth; }               // leaves per tree
  u64 nodes() const { return (u64{2} << depth) - 1; }          // all nodes per tree
  u64 node_words() const { return trees * internal(); }        // N
  // Word offsets of the blocks inside one parameter set.
  u64 logscale_at() const { return node_words(); }
  u64 leaf_at() const { return 2 * node_words(); }
  u64 bias_at() const { return 2 * node_words() + trees * leaves() * outputs; }
  u64 logit_at() const { return bias_at() + outputs; }
};

// Checks a spec word by word as the words arrive and tells as soon as the outcome is settled, so a
// reader of an iterator of unknown length holds six words at most whatever the iterator yields. The
// checks and their order are those of a whole spec: header and version, whole counts, count ranges,
// length, node words. Messages are the bare reasons, without a prefix.
class TreeSpecCheck {
 public:
  // Takes the next word; false once no further word can change the outcome.
  bool push(double word);
  // The outcome for the words pushed so far, read as the whole spec.
  ErrorOr<TreeShape> result() const;

 private:
  double header_[6] = {};
  u64 count_ = 0;
  std::optional<TreeShape> shape_;
  std::string_view failure_;
  bool node_fault_ = false;
};

ErrorOr<TreeShape> check_tree_spec(std::span<const double> words);

// G, the words of one parameter set; nullopt when it does not fit in 64 bits.
std::optional<u64> tree_parameter_count(const TreeShape& shape);

inline constexpr std::string_view kParameterCountOverflow = "parameter count overflows 64-bit arithmetic";

// A spec validated for one call: its words widened to f64, the shape, and the counts of the call.
struct TreeEnsemble {
  std::vector<double> words;
  TreeShape shape;
  u64 params_per_set = 0;  // G
  u64 rows = 0;            // B
  u64 sets = 0;            // E

  // Node word of internal node i of tree t: -1 or a feature index below F.
  std::int64_t node_word(u64 t, u64 i) const {
    return static_cast<std::int64_t>(words[6 + t * shape.internal() + i]);
  }
};

// Validates a spec operand for a call whose data input has `input_length` elements (0 for targets
// without rows) and whose parameter operand has `param_length`; messages carry the "trees: " prefix.
ErrorOr<TreeEnsemble> read_tree_spec(std::vector<double> words, u64 input_length, u64 param_length);

template <class T>
ErrorOr<TreeEnsemble> read_tree_spec(std::span<const T> spec, u64 input_length, u64 param_length) {
  return read_tree_spec(std::vector<double>(spec.begin(), spec.end()), input_length, param_length);
}

}  // namespace corvane::trees
