#pragma once
// Potentials of a weighted graph Laplacian with one node held at zero (the ground), solved densely
// per batch element with a Cholesky factorization, and their vector-Jacobian product.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/batch.hpp"
#include "kernels/fields/index_lists.hpp"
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

// The reduced system drops the ground row and column: node i != g has row i, or i - 1 above g.
struct GroundedSystem {
  const EdgeList* edges = nullptr;
  std::uint64_t nodes = 0;
  std::uint64_t ground = 0;

  std::uint64_t order() const { return nodes - 1; }
  std::uint64_t row(std::uint64_t i) const { return i < ground ? i : i - 1; }
};

// Per-task work space: the matrix (column-major, lower triangle used) and two right-hand sides.
struct LaplacianScratch {
  std::vector<double> matrix, y, z;
  explicit LaplacianScratch(std::uint64_t n) : matrix(n * n), y(n), z(n) {}
};

// Clears the matrix and adds every edge's weight in edge order; zero, negative and NaN weights enter
// unchanged. Only the lower triangle is kept: of the two off-diagonal updates of an edge exactly one
// lands there, and a self-loop applies all four to its diagonal entry.
template <class T>
void assemble_grounded(const GroundedSystem& sys, std::span<const T> weights, std::span<double> a) {
  const std::uint64_t n = sys.order();
  std::fill(a.begin(), a.end(), 0.0);
  const EdgeList& edges = *sys.edges;
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const std::uint64_t s = edges[j].source, t = edges[j].target;
    const double w = static_cast<double>(weights[j]);
    const bool sg = s == sys.ground, tg = t == sys.ground;
    if (sg && tg) continue;
    if (sg) {
      double& d = a[sys.row(t) * (n + 1)];
      d = d + w;
    } else if (tg) {
      double& d = a[sys.row(s) * (n + 1)];
      d = d + w;
    } else {
      const std::uint64_t rs = sys.row(s), rt = sys.row(t);
      double& ds = a[rs * (n + 1)];
      ds = ds + w;
      double& dt = a[rt * (n + 1)];
      dt = dt + w;
      if (rs == rt) {
        ds = ds - w;
        ds = ds - w;
      } else {
        double& off = rs > rt ? a[rt * n + rs] : a[rs * n + rt];
        off = off - w;
      }
    }
  }
}

// Potentials of one batch element into `out` (F values; NaN off the ground when the system is not
// positive definite).
template <class T>
void laplacian_solve_one(const GroundedSystem& sys, std::span<const T> weights, std::span<const T> injections,
                         LaplacianScratch& s, bool parallel, std::span<T> out) {
  const std::uint64_t n = sys.order();
  assemble_grounded(sys, weights, s.matrix);
  const bool ok = cholesky_factor_in_place(s.matrix, n, parallel);
  for (std::uint64_t i = 0; i < sys.nodes; ++i)
    if (i != sys.ground) s.y[sys.row(i)] = static_cast<double>(injections[i]);
  if (ok) cholesky_solve_in_place(s.matrix, n, s.y);
  for (std::uint64_t i = 0; i < sys.nodes; ++i) {
    const double u = i == sys.ground ? 0.0 : ok ? s.y[sys.row(i)] : std::numeric_limits<double>::quiet_NaN();
    out[i] = static_cast<T>(u);
  }
}

// Injection and weight gradients of one batch element: gi = adjoint potentials (0 at the ground),
// gw_j = (adj_s - adj_t) * -(u_s - u_t).
template <class T>
void laplacian_vjp_one(const GroundedSystem& sys, std::span<const T> weights, std::span<const T> injections,
                       std::span<const T> cot, LaplacianScratch& s, bool parallel, std::span<double> gi,
                       std::span<double> gw) {
  const std::uint64_t n = sys.order();
  assemble_grounded(sys, weights, s.matrix);
  const bool ok = cholesky_factor_in_place(s.matrix, n, parallel);
  for (std::uint64_t i = 0; i < sys.nodes; ++i) {
    if (i == sys.ground) continue;
    s.y[sys.row(i)] = static_cast<double>(injections[i]);
    s.z[sys.row(i)] = static_cast<double>(cot[i]);
  }
  if (ok) {
    cholesky_solve_in_place(s.matrix, n, s.y);
    cholesky_solve_in_place(s.matrix, n, s.z);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto potential = [&](std::uint64_t i) { return i == sys.ground ? 0.0 : ok ? s.y[sys.row(i)] : nan; };
  auto adjoint = [&](std::uint64_t i) { return i == sys.ground ? 0.0 : ok ? s.z[sys.row(i)] : nan; };
  for (std::uint64_t i = 0; i < sys.nodes; ++i) gi[i] = adjoint(i);
  const EdgeList& edges = *sys.edges;
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const std::uint64_t a = edges[j].source, b = edges[j].target;
    gw[j] = (adjoint(a) - adjoint(b)) * (-(potential(a) - potential(b)));
  }
}

Status laplacian_fwd(FrameOperands& ops, ElementType type);
Status laplacian_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
