/*
 * Advances each batch row by one exponential step and pulls output cotangents back to A, dt, x and
 * b. propagate_check_dims turns flat buffer lengths into block counts and one shared batch size;
 * both kernels index by these dims without checking again, so it has to run first. Both widen a
 * row's operands to f64, do the step in scratch owned by the task and narrow to T only when
 * writing results. The VJP fills one record per row before any gradient buffer is written.
 */
#pragma once
// Exact one-step propagation of batches of affine systems x' = A x + b over their own time steps, and
// its VJP; each batch row is one call of the exponential step in math/expm.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/dynamics/item_grads.hpp"
#include "math/expm.hpp"

namespace corvane::dynamics {

struct PropagateDims {
  std::uint64_t n = 0;
  std::uint64_t count_a = 0, count_dt = 0, count_x = 0, count_b = 0;
  std::uint64_t batch = 0;
};

inline ErrorOr<PropagateDims> propagate_check_dims(std::uint64_t len_a, std::uint64_t len_dt,
                                                  std::uint64_t len_x, std::uint64_t len_b, std::uint64_t n) {
  PropagateDims out;
  if (n == 0) return KernelError{"propagate: state dimension must be positive"};
  // Saturating: a block that wraps never divides a real buffer length.
  const std::uint64_t nn = size_product(n, n);
  if (len_a % nn != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", len_a, nn);
  if (len_x % n != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", len_x, n);
  if (len_b % n != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", len_b, n);
  out.n = n;
  out.count_a = len_a / nn;
  out.count_dt = len_dt;
  out.count_x = len_x / n;
  out.count_b = len_b / n;
  std::uint64_t batch = out.count_a;
  // A count of 1 fits any batch, and the first other count fixes it: counts 1, 5, 1, 5 give batch
  // 5, while 2, 5 is refused. An empty operand beside counts of 1 gives batch 0.
  for (std::uint64_t c : {out.count_dt, out.count_x, out.count_b}) {
    if (c == 1 || c == batch) continue;
    if (batch == 1)
      batch = c;
    else
      return kernel_error("incompatible batch counts: {} vs {}", batch, c);
  }
  out.batch = batch;
  // One task's workspace serves both the step and its VJP: (50 n + 56)(n + 1) values.
  if (out.batch > 0) {
    auto work = size_of({50 * n + 56, n + 1});
    // 50 * n + 56 is plain 64-bit arithmetic and could wrap before size_of sees it, so a huge n
    // drops the computed size.
    if (n > (std::uint64_t{1} << 32)) work = std::nullopt;
    if (auto e = check_work_area("propagate", work)) return *e;
  }
  return out;
}

// Must stay equal to the size checked in propagate_check_dims; the product here is unchecked. For
// n = 2 it is 156 * 3 = 468.
inline std::size_t propagate_task_work(std::size_t n) { return (50 * n + 56) * (n + 1); }

template <class T>
struct PropagateInputs {
  std::span<const T> a, dt, x, b;
  PropagateDims dims;
};

// Row r's block of an operand with `count` blocks of `width`, widened to f64.
template <class T>
void copy_row_block(std::span<const T> data, std::uint64_t count, std::size_t width, std::size_t r,
                    std::vector<double>& out) {
  const BatchView<T> view{data, width, count};
  auto src = view.item(r);
  // assign reuses the vector's capacity, so later rows of equal width need no new allocation.
  out.assign(src.begin(), src.end());
}

template <class T>
void propagate_fwd_rows(const PropagateInputs<T>& in, std::span<T> out) {
  const std::size_t n = in.dims.n;
  parallel_for_ranges(in.dims.batch, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> work(propagate_task_work(n), 0.0);
    std::vector<double> a, x, b, dt, row(n);
    for (std::size_t r = begin; r < end; ++r) {
      copy_row_block(in.a, in.dims.count_a, n * n, r, a);
      copy_row_block(in.dt, in.dims.count_dt, 1, r, dt);
      copy_row_block(in.x, in.dims.count_x, n, r, x);
      copy_row_block(in.b, in.dims.count_b, n, r, b);
      propagate_step(a, x, b, dt[0], n, row, work);
      // Row r writes only elements r * n to r * n + n - 1, so parallel ranges never overlap.
      for (std::size_t i = 0; i < n; ++i) out[r * n + i] = static_cast<T>(row[i]);
    }
  });
}

// Record of one row: dA (n^2), ddt (1), dx (n), db (n).
template <class T>
void propagate_vjp(const PropagateInputs<T>& in, std::span<const T> cot, std::span<T> da, std::span<T> ddt,
                   std::span<T> dx, std::span<T> db) {
  const PropagateDims& d = in.dims;
  const std::size_t n = d.n;
  // For n = 3 the width is 16, with dA at 0, ddt at 9, dx at 10 and db at 13.
  const std::size_t width = n * n + 2 * n + 1;
  struct Scratch {
    std::vector<double> work, a, x, b, dt, g;
  };
  auto records = collect_item_records(
      d.batch, width, [&] { return Scratch{std::vector<double>(propagate_task_work(n), 0.0), {}, {}, {}, {}, {}}; },
      [&](std::size_t r, std::span<double> rec, Scratch& s) {
        // The cotangent has one block per batch row, even where the inputs are shared.
        copy_row_block(cot, d.batch, n, r, s.g);
        copy_row_block(in.a, d.count_a, n * n, r, s.a);
        copy_row_block(in.dt, d.count_dt, 1, r, s.dt);
        copy_row_block(in.x, d.count_x, n, r, s.x);
        copy_row_block(in.b, d.count_b, n, r, s.b);
        // The dt cotangent comes back as the return value; the other three are written through the
        // subspans around its slot.
        rec[n * n] = propagate_step_vjp(s.a, s.x, s.b, s.dt[0], n, s.g, rec.subspan(0, n * n),
                                        rec.subspan(n * n + 1, n), rec.subspan(n * n + n + 1, n), s.work);
      });
  // The accessors hold records by reference, so they must not outlive this call.
  auto at = [&](std::size_t offset) {
    return [&records, width, offset](std::size_t r) { return records.data() + r * width + offset; };
  };
  write_item_gradients(da, d.count_a, d.batch, n * n, at(0));
  write_item_gradients(ddt, d.count_dt, d.batch, 1, at(n * n));
  write_item_gradients(dx, d.count_x, d.batch, n, at(n * n + 1));
  write_item_gradients(db, d.count_b, d.batch, n, at(n * n + n + 1));
}

}  // namespace corvane::dynamics
