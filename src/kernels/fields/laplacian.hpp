#pragma once
// Potentials of a weighted graph Laplacian with one node held at zero (the ground), solved per batch
// element with a Cholesky factorization (dense, or in profile form for a graph whose edges join nearby
// numbers), and their vector-Jacobian product.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/batch.hpp"
#include "kernels/fields/index_lists.hpp"
#include "kernels/fields/laplacian_profile.hpp"
#include "math/cholesky.hpp"

namespace corvane::fields {

// The validated sizes of one call.
struct LaplacianDims {
  std::uint64_t nodes = 0;           // F >= 2
  std::uint64_t edges = 0;           // m >= 1
  std::uint64_t weight_batch = 0;    // Bw
  std::uint64_t injection_batch = 0; // Bi
  std::uint64_t batch = 0;           // B
};

// How the batch elements of one call are factored: densely (the matrix column-major, lower triangle
// used), or in profile form when the profile's work is well below the dense one's. Both give the same
// bits (laplacian_profile.hpp).
struct LaplacianSolver {
  GroundedSystem sys;
  const LaplacianProfile* profile = nullptr;  // null: dense
  bool parallel = false;                      // the dense factorization's updates spread over the pool
};

// Per-task work space: the factor and two right-hand sides (and the profile solve's marks).
struct LaplacianScratch {
  std::vector<double> matrix, y, z;
  std::vector<std::uint64_t> marks;
  explicit LaplacianScratch(const LaplacianSolver& s)
      : matrix(s.profile ? s.profile->size() : s.sys.order() * s.sys.order()),
        y(s.sys.order()),
        z(s.sys.order()),
        marks(s.profile ? 2 * (s.sys.order() + 1) : 0) {}
};

// The dense matrix (column-major, lower triangle used) cleared, then the edges' weights.
template <class T>
void assemble_grounded(const GroundedSystem& sys, std::span<const T> weights, std::span<double> a) {
  const std::uint64_t n = sys.order();
  std::fill(a.begin(), a.end(), 0.0);
  add_edge_weights(sys, weights, [&](std::uint64_t k, std::uint64_t c) -> double& { return a[c * n + k]; });
}

// Assembles and factors one batch element's system; false when it is not positive definite.
template <class T>
bool factor_grounded(const LaplacianSolver& solver, std::span<const T> weights, LaplacianScratch& s) {
  if (solver.profile) {
    assemble_profile(solver.sys, *solver.profile, weights, s.matrix);
    return profile_factor_in_place(*solver.profile, s.matrix);
  }
  assemble_grounded(solver.sys, weights, s.matrix);
  return cholesky_factor_in_place(s.matrix, solver.sys.order(), solver.parallel);
}

inline void solve_grounded(const LaplacianSolver& solver, LaplacianScratch& s, std::span<double> y) {
  if (solver.profile)
    profile_solve_in_place(*solver.profile, s.matrix, y, s.marks);
  else
    cholesky_solve_in_place(s.matrix, solver.sys.order(), y);
}

// Potentials of one batch element into `out` (F values; NaN off the ground when the system is not
// positive definite).
template <class T>
void laplacian_solve_one(const LaplacianSolver& solver, std::span<const T> weights, std::span<const T> injections,
                         LaplacianScratch& s, std::span<T> out) {
  const GroundedSystem& sys = solver.sys;
  const bool ok = factor_grounded(solver, weights, s);
  for (std::uint64_t i = 0; i < sys.nodes; ++i)
    if (i != sys.ground) s.y[sys.row(i)] = static_cast<double>(injections[i]);
  if (ok) solve_grounded(solver, s, s.y);
  for (std::uint64_t i = 0; i < sys.nodes; ++i) {
    const double u = i == sys.ground ? 0.0 : ok ? s.y[sys.row(i)] : std::numeric_limits<double>::quiet_NaN();
    out[i] = static_cast<T>(u);
  }
}

// Injection and weight gradients of one batch element: gi = adjoint potentials (0 at the ground),
// gw_j = (adj_s - adj_t) * -(u_s - u_t).
template <class T>
void laplacian_vjp_one(const LaplacianSolver& solver, std::span<const T> weights, std::span<const T> injections,
                       std::span<const T> cot, LaplacianScratch& s, std::span<double> gi, std::span<double> gw) {
  const GroundedSystem& sys = solver.sys;
  const bool ok = factor_grounded(solver, weights, s);
  for (std::uint64_t i = 0; i < sys.nodes; ++i) {
    if (i == sys.ground) continue;
    s.y[sys.row(i)] = static_cast<double>(injections[i]);
    s.z[sys.row(i)] = static_cast<double>(cot[i]);
  }
  if (ok) {
    solve_grounded(solver, s, s.y);
    solve_grounded(solver, s, s.z);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto potential = [&](std::uint64_t i) { return i == sys.ground ? 0.0 : ok ? s.y[sys.row(i)] : nan; };
  auto adjoint = [&](std::uint64_t i) { return i == sys.ground ? 0.0 : ok ? s.z[sys.row(i)] : nan; };
  for (std::uint64_t i = 0; i < sys.nodes; ++i) gi[i] = adjoint(i);
  const EdgeList& edges = *sys.edges;
  if (!ok) {
    // Every difference off the ground pair is the default NaN; the negated one is the product's first
    // operand, so the product is the negated NaN. Written out: folded at compile time, the same
    // arithmetic on constant NaNs would follow the compiler's NaN rules, not the machine's.
    for (std::size_t j = 0; j < edges.size(); ++j)
      gw[j] = edges[j].source == sys.ground && edges[j].target == sys.ground ? -0.0 : -nan;
    return;
  }
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const std::uint64_t a = edges[j].source, b = edges[j].target;
    gw[j] = (adjoint(a) - adjoint(b)) * (-(potential(a) - potential(b)));
  }
}

Status laplacian_fwd(FrameOperands& ops, ElementType type);
Status laplacian_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
