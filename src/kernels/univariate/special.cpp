// The special-function kernel's work functions, compiled apart from the family's handler list.

#include "kernels/univariate/special.hpp"

namespace corvane::univariate {

Status special_fwd_work(FrameOperands& ops, ElementType type) {
  std::uint32_t kind = 0;
  // Must precede the dispatch: with_special_kind matches only codes 0 to 10 and would return an
  // empty, successful Status for others, leaving the output unwritten.
  if (auto e = read_special_kind(ops, type, kind)) return e;
  return with_special_kind(kind, [&](auto k) {
    constexpr std::uint32_t K = decltype(k)::value;
    return univariate_fwd<detail::SpecialValue<K>, 1>(ops, type, detail::SpecialValue<K>{});
  });
}

Status special_vjp_work(FrameOperands& ops, ElementType type) {
  std::uint32_t kind = 0;
  if (auto e = read_special_kind(ops, type, kind)) return e;
  return with_special_kind(kind, [&](auto k) {
    constexpr std::uint32_t K = decltype(k)::value;
    // One parameter counts a alone: its cotangent goes to output 1, while the kind code at input 2
    // gets none.
    return univariate_vjp<detail::SpecialPartials<K>, 1>(ops, type, detail::SpecialPartials<K>{});
  });
}

}  // namespace corvane::univariate
