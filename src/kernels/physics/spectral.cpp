#include "kernels/physics/spectral.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/reduce.hpp"
#include "math/trig.hpp"

namespace corvane::physics {
namespace {

struct SpectralDims {
  std::uint64_t d = 0, points = 0, modes = 0, lengths = 0, sigmas = 0, batch = 0;
};

// Sizes of points [P, d], modes [N, d], phases [N], length [Lc] and sigma [Sc]; B pairs l with sigma,
// a count of 1 serving every pair.
ErrorOr<SpectralDims> spectral_check(const FrameOperands& ops) {
  SpectralDims s;
  const BufferView& points = ops.args[0];
  s.d = points.dims.empty() ? 1 : dim_from_end(points, 1, 1);
  const std::uint64_t point_len = length_of(points), mode_len = length_of(ops.args[1]);
  s.modes = length_of(ops.args[2]);
  if (s.d == 0 || s.modes == 0 || mode_len != size_product(s.modes, s.d) || point_len % s.d != 0)
    return KernelError{"spectral_field: points [P, d], modes [N, d] and phases [N] must agree"};
  s.points = point_len / s.d;
  s.lengths = length_of(ops.args[3]);
  s.sigmas = length_of(ops.args[4]);
  if (s.lengths == 0 || s.sigmas == 0) return KernelError{"spectral_field: length and sigma must be non-empty"};
  if (s.lengths == 1)
    s.batch = s.sigmas;
  else if (s.sigmas == 1 || s.sigmas == s.lengths)
    s.batch = s.lengths;
  else
    return kernel_error("incompatible batch counts: {} vs {}", s.lengths, s.sigmas);
  return s;
}

// Read-only view of one call's operands, widened to f64 on every read.
template <class T>
struct SpectralCall {
  SpectralDims dims;
  std::span<const T> points, modes, phases, length, sigma;

  double scale() const { return std::sqrt(2.0 / static_cast<double>(dims.modes)); }
  double length_of_item(std::uint64_t b) const { return static_cast<double>(at(length, dims.lengths == 1 ? 0 : b)); }
  double sigma_of_item(std::uint64_t b) const { return static_cast<double>(at(sigma, dims.sigmas == 1 ? 0 : b)); }

  // Point row p as f64, every index tested.
  void gather_point(std::uint64_t p, std::vector<double>& x) const {
    for (std::uint64_t j = 0; j < dims.d; ++j) x[j] = static_cast<double>(at(points, p * dims.d + j));
  }

  // w_n . x as a running sum over the components.
  double dot(std::uint64_t n, const std::vector<double>& x) const {
    const T* w = modes.data() + n * dims.d;
    double s = 0.0;
    for (std::uint64_t j = 0; j < dims.d; ++j) s = s + static_cast<double>(w[j]) * x[j];
    return s;
  }

  double phase(std::uint64_t n) const { return static_cast<double>(phases[n]); }
};

template <class T>
SpectralCall<T> make_call(const FrameOperands& ops, const SpectralDims& dims) {
  return {dims, input_span<T>(ops, 0), input_span<T>(ops, 1), input_span<T>(ops, 2), input_span<T>(ops, 3),
          input_span<T>(ops, 4)};
}

// Items are (b, p) with b = i / P; each costs N dot products of length d.
std::size_t item_grain(const SpectralDims& s) {
  const std::uint64_t work = s.modes * s.d + 1;
  return work >= 4096 ? 1 : static_cast<std::size_t>(4096 / work);
}

template <class T>
void spectral_forward(const SpectralCall<T>& call, std::span<T> out) {
  const SpectralDims& s = call.dims;
  const double c = call.scale();
  parallel_for_ranges(out.size(), item_grain(s), [&](std::size_t begin, std::size_t end) {
    std::vector<double> x(s.d);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t b = i / s.points, p = i % s.points;
      call.gather_point(p, x);
      const double l = call.length_of_item(b);
      double sum = 0.0;
      for (std::uint64_t n = 0; n < s.modes; ++n) sum = sum + math::cos(call.dot(n, x) / l + call.phase(n));
      out[i] = static_cast<T>((call.sigma_of_item(b) * c) * sum);
    }
  });
}

// Item record: d point partials, then the length and the sigma partial, each times the cotangent.
template <class T>
void spectral_item_record(const SpectralCall<T>& call, std::span<const T> cot, std::uint64_t i,
                          std::vector<double>& x, double* r) {
  const SpectralDims& s = call.dims;
  const std::uint64_t b = i / s.points, p = i % s.points;
  call.gather_point(p, x);
  const double l = call.length_of_item(b), sigma = call.sigma_of_item(b), t = static_cast<double>(cot[i]);
  const double c = call.scale();
  const double g = (sigma * (-t)) * c;
  for (std::uint64_t j = 0; j < s.d + 2; ++j) r[j] = 0.0;
  double cos_sum = 0.0, len = 0.0;
  for (std::uint64_t n = 0; n < s.modes; ++n) {
    const double dot = call.dot(n, x);
    const double arg = dot / l + call.phase(n);
    const double a = math::sin(arg) * g;
    const T* w = call.modes.data() + n * s.d;
    for (std::uint64_t j = 0; j < s.d; ++j) r[j] = r[j] + (static_cast<double>(w[j]) * a) / l;
    cos_sum = cos_sum + math::cos(arg);
    len = len - (dot * a) / (l * l);
  }
  r[s.d] = len;
  r[s.d + 1] = (t * c) * cos_sum;
}

// Mode record n: entries j < d are the frequency partials, entry d the phase partial, each a pairwise
// sum over every item in item order. The d + 1 sums run side by side over one pass of the items:
// each is still its own pairwise sum in item order.
template <class T>
void spectral_mode_record(const SpectralCall<T>& call, std::span<const T> cot, std::uint64_t n,
                          std::vector<double>& x, std::vector<PairwiseSum>& sums, double* r) {
  const SpectralDims& s = call.dims;
  const double c = call.scale();
  const double phi = call.phase(n);
  for (auto& sum : sums) sum = PairwiseSum{};
  const std::uint64_t items = cot.size();
  for (std::uint64_t i = 0; i < items; ++i) {
    const std::uint64_t b = i / s.points, p = i % s.points;
    call.gather_point(p, x);
    const double l = call.length_of_item(b);
    const double a = math::sin(call.dot(n, x) / l + phi) * ((call.sigma_of_item(b) * (-static_cast<double>(cot[i]))) * c);
    for (std::uint64_t j = 0; j < s.d; ++j) sums[j].add((x[j] * a) / l);
    sums[s.d].add(a);
  }
  for (std::uint64_t j = 0; j <= s.d; ++j) r[j] = sums[j].total();
}

// Length or sigma cotangent from record entry k: one operand value per pair (count B) or one shared
// value (count 1, the pairwise sum over pairs of the pairwise sums over points).
template <class T>
void reduce_pair_operand(const std::vector<double>& rec, const SpectralDims& s, std::uint64_t k,
                         std::uint64_t count, std::span<T> out) {
  const std::uint64_t stride = s.d + 2;
  auto over_points = [&](std::uint64_t b) {
    return pairwise_sum_of(s.points, [&](std::size_t p) { return rec[(b * s.points + p) * stride + k]; });
  };
  if (count == 1) {
    out[0] = static_cast<T>(pairwise_sum_of(s.batch, over_points));
    return;
  }
  for (std::uint64_t b = 0; b < s.batch; ++b) out[b] = static_cast<T>(over_points(b));
}

}  // namespace

Status spectral_fwd(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(dims, spectral_check(ops));
  if (length_of(ops.rets[0]) != size_product(dims.batch, dims.points))
    return KernelError{"spectral_field: output length mismatch"};
  return with_element_type(type, [&]<class T>(T) -> Status {
    spectral_forward(make_call<T>(ops, dims), output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status spectral_vjp(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(s, spectral_check(ops));
  const std::uint64_t items = size_product(s.batch, s.points);
  bool lengths_match = length_of(ops.args[5]) == items;
  for (std::size_t k = 0; k < 5; ++k) lengths_match = lengths_match && length_of(ops.rets[k]) == length_of(ops.args[k]);
  if (!lengths_match) return KernelError{"spectral_field: cotangent or gradient length mismatch"};
  return with_element_type(type, [&]<class T>(T) -> Status {
    const SpectralCall<T> call = make_call<T>(ops, s);
    const std::span<const T> cot = input_span<T>(ops, 5);
    const std::uint64_t stride = s.d + 2;
    const auto record_len = checked_mul(items, stride);
    if (!record_len) fault("spectral item records overflow the address range");
    std::vector<double> rec(*record_len);
    parallel_for_ranges(items, item_grain(s), [&](std::size_t begin, std::size_t end) {
      std::vector<double> x(s.d);
      for (std::size_t i = begin; i < end; ++i) spectral_item_record(call, cot, i, x, rec.data() + i * stride);
    });

    const std::span<T> d_points = output_span<T>(ops, 0);
    for (std::uint64_t p = 0; p < s.points; ++p)
      for (std::uint64_t j = 0; j < s.d; ++j)
        d_points[p * s.d + j] = static_cast<T>(
            pairwise_sum_of(s.batch, [&](std::size_t b) { return rec[(b * s.points + p) * stride + j]; }));
    reduce_pair_operand(rec, s, s.d, s.lengths, output_span<T>(ops, 3));
    reduce_pair_operand(rec, s, s.d + 1, s.sigmas, output_span<T>(ops, 4));

    std::vector<double> mode_rec(s.modes * (s.d + 1));
    const std::size_t mode_grain = items * s.d >= 4096 ? 1 : 4096 / (items * s.d + 1);
    parallel_for_ranges(s.modes, mode_grain, [&](std::size_t begin, std::size_t end) {
      std::vector<double> x(s.d);
      std::vector<PairwiseSum> sums(s.d + 1);
      for (std::size_t n = begin; n < end; ++n)
        spectral_mode_record(call, cot, n, x, sums, mode_rec.data() + n * (s.d + 1));
    });
    const std::span<T> d_modes = output_span<T>(ops, 1), d_phases = output_span<T>(ops, 2);
    for (std::uint64_t n = 0; n < s.modes; ++n) {
      for (std::uint64_t j = 0; j < s.d; ++j) d_modes[n * s.d + j] = static_cast<T>(mode_rec[n * (s.d + 1) + j]);
      d_phases[n] = static_cast<T>(mode_rec[n * (s.d + 1) + s.d]);
    }
    return std::nullopt;
  });
}

}  // namespace corvane::physics
