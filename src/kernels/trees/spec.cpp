/*
 * Turns a flat list of doubles into a validated tree ensemble and derives how many rows and
 * parameter sets a call carries. One word-at-a-time checker holds the rules on the spec itself:
 * the span check feeds it until it refuses a word, and the reader starts from that result, then
 * adds the checks that need the call's lengths. Failures travel as error values, and only the
 * reader prefixes them.
 */
#include "kernels/trees/spec.hpp"

#include <cmath>

#include "base/checked.hpp"

namespace corvane::trees {
namespace {

constexpr std::string_view kHeader = "tree spec header missing or unknown version";
constexpr std::string_view kWhole = "tree spec entries must be non negative integers";
constexpr std::string_view kCounts = "tree ensemble needs trees, depth 1 to 12, features and outputs";
constexpr std::string_view kLength = "tree spec length mismatch";
constexpr std::string_view kNode = "node feature outside the feature range";

// A count word: a whole number in [0, 1e9).
std::optional<u64> count_word(double v) {
  const auto c = exact_int_in(v, 0, 999999999);
  if (!c) return std::nullopt;
  return static_cast<u64>(*c);
}

}  // namespace

bool TreeSpecCheck::push(double word) {
  if (!failure_.empty()) return false;
  if (count_ < 6) {
    header_[count_++] = word;
    // The header is judged only when all six words are in; until then shape_ stays empty, which
    // result() reports as a header failure.
    if (count_ < 6) return true;
    if (header_[0] != 1.0) {
      failure_ = kHeader;
      return false;
    }
    u64 counts[5];
    for (int i = 0; i < 5; ++i) {
      const auto c = count_word(header_[1 + i]);
      if (!c) {
        failure_ = kWhole;
        return false;
      }
      counts[i] = *c;
    }
    const TreeShape s{counts[0], counts[1], counts[2], counts[3], counts[4] != 0};
    // The depth bound must hold before node_words() is used, since that shifts by the depth.
    if (s.features < 1 || s.trees < 1 || s.depth < 1 || s.depth > 12 || s.outputs < 1) {
      failure_ = kCounts;
      return false;
    }
    shape_ = s;
    return true;
  }
  // A word beyond the node words settles the length check, which comes before the node words'.
  if (count_ - 6 == shape_->node_words()) {
    // With 2 trees of depth 2 there are 2 * 3 = 6 node words, so a 13th word in total ends up
    // here.
    failure_ = kLength;
    return false;
  }
  ++count_;
  // A bad node word is only remembered, because a wrong length found later takes precedence. With
  // 3 features, -1, 0, 1 and 2 pass, while 3, 1.5 and NaN are faults.
  if (word != -1.0 && !(word >= 0.0 && std::floor(word) == word && word < static_cast<double>(shape_->features)))
    node_fault_ = true;
  return true;
}

ErrorOr<TreeShape> TreeSpecCheck::result() const {
  if (!failure_.empty()) return KernelError{std::string(failure_)};
  if (!shape_) return KernelError{std::string(kHeader)};
  // The subtraction cannot wrap: shape_ is set only once count_ has reached 6.
  if (count_ - 6 != shape_->node_words()) return KernelError{std::string(kLength)};
  if (node_fault_) return KernelError{std::string(kNode)};
  return *shape_;
}

ErrorOr<TreeShape> check_tree_spec(std::span<const double> words) {
  TreeSpecCheck check;
  for (const double w : words)
    if (!check.push(w)) break;
  return check.result();
}

std::optional<u64> tree_parameter_count(const TreeShape& s) {
  // G = (T 2^D + 1) O + 2N + (soft ? N F : 0)
  auto leaves = checked_mul(s.trees, s.leaves());
  if (!leaves) return std::nullopt;
  // For a checked shape the + 1, which makes room for the bias, cannot wrap; the product with
  // outputs can. Example: T=2, D=2, F=3, O=1 gives (8 + 1) * 1 = 9, plus 2 * 6 = 21, and 39 with
  // soft logits.
  auto leaf_words = checked_mul(*leaves + 1, s.outputs);
  if (!leaf_words) return std::nullopt;
  auto g = checked_add(*leaf_words, 2 * s.node_words());
  if (!g) return std::nullopt;
  if (s.soft) {
    auto logits = checked_mul(s.node_words(), s.features);
    if (!logits) return std::nullopt;
    g = checked_add(*g, *logits);
  }
  return g;
}

ErrorOr<TreeEnsemble> read_tree_spec(std::vector<double> words, u64 input_length, u64 param_length) {
  auto checked = check_tree_spec(words);
  if (auto* e = std::get_if<KernelError>(&checked)) return kernel_error("trees: {}", e->message);
  const TreeShape shape = std::get<TreeShape>(checked);
  // The spec check guarantees at least one feature, so the modulo is defined; a length of 0 passes
  // and yields 0 rows.
  if (input_length % shape.features != 0)
    return kernel_error("trees: input length is not a multiple of {}", shape.features);
  const auto g = tree_parameter_count(shape);
  if (!g) return kernel_error("trees: {}", kParameterCountOverflow);
  // The zero tests come first: they refuse an empty parameter operand, which would pass the
  // modulo, and keep the divisor nonzero.
  if (param_length == 0 || *g == 0 || param_length % *g != 0)
    return kernel_error("trees: parameter length {} is not a multiple of {}", param_length, *g);
  TreeEnsemble e;
  e.words = std::move(words);
  e.shape = shape;
  e.params_per_set = *g;
  e.rows = input_length / shape.features;
  e.sets = param_length / *g;
  return e;
}

}  // namespace corvane::trees
