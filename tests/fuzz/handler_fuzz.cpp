// Calls every built handler with random operand shapes and values (NaN, infinities, huge and
// subnormal numbers, integer-like codes), now and then with too few or too many operands or with
// element types mixed across operands. Each call must end in success or an error; built with the
// address and undefined-behaviour sanitizers, any out-of-bounds access or overflow ends the run.
// Every output starts filled with a sentinel NaN that no kernel computes: a call that succeeds and
// leaves a sentinel anywhere has returned memory it never wrote, and fails the run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ffi/table.hpp"
#include "native/frame_harness.hpp"

using corvane::testing::Frame;

namespace {

constexpr double kValues[] = {0.0,  -0.0, 1.0,  -1.0, 0.5,  2.0,   3.0,    4.0,   1e308, -1e308,
                              INFINITY, -INFINITY, NAN, 1e-310, 7.0, 100.0, 4294967296.0, 1e20,
                              0.25, -2.5, 12.0, 64.0, 1.0 / 3.0, 1e-8};

// Quiet NaNs with a payload that arithmetic on the operands never produces.
constexpr std::uint64_t kSentinel64 = 0x7ff8dead5e7e1e1eull;
constexpr std::uint32_t kSentinel32 = 0x7fde5e7eu;

struct Operand {
  std::vector<std::int64_t> dims;
  std::vector<double> f64;
  std::vector<float> f32;
};

// Tree-ensemble targets read a spec first: give them a valid one (small counts, random node words)
// and, mostly, operands of the sizes it implies, so that hostile values reach the kernels.
void tree_operands(const std::string& name, std::mt19937_64& rng, std::vector<Operand>& args,
                   std::vector<Operand>& rets) {
  const std::int64_t T = 1 + rng() % 2, D = 1 + rng() % 3, F = 1 + rng() % 3, O = 1 + rng() % 2;
  const bool soft = rng() % 2;
  const std::int64_t I = (std::int64_t{1} << D) - 1, N = T * I, nodes = 2 * I + 1;
  const std::int64_t G = (T * (I + 1) + 1) * O + 2 * N + (soft ? N * F : 0);
  const std::int64_t B = rng() % 4, E = 1 + rng() % 2;
  const bool exact = rng() % 5 != 0;
  auto fill = [&](Operand& op, std::int64_t n) {
    op.dims = {n + (exact ? 0 : static_cast<std::int64_t>(rng() % 3) - 1)};
    if (op.dims[0] < 0) op.dims[0] = 0;
    op.f64.clear();
    op.f32.clear();
    for (std::int64_t i = 0; i < op.dims[0]; ++i) {
      const double v = rng() % 3 == 0 ? kValues[rng() % std::size(kValues)]
                                      : std::uniform_real_distribution<double>(-2, 2)(rng);
      op.f64.push_back(v);
      op.f32.push_back(static_cast<float>(v));
    }
    op.f64.reserve(1);
    op.f32.reserve(1);
  };
  Operand spec;
  spec.dims = {6 + N};
  const double header[] = {1, double(T), double(D), double(F), double(O), soft ? 1.0 : 0.0};
  for (double h : header) spec.f64.push_back(h);
  for (std::int64_t i = 0; i < N; ++i) spec.f64.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % (F + 1)) - 1));
  for (double v : spec.f64) spec.f32.push_back(static_cast<float>(v));
  const bool monotone = name.find("project") != std::string::npos || name.find("violation") != std::string::npos;
  if (monotone) {
    if (args.size() < 3 || rets.empty()) return;
    fill(args[0], E * G);
    args[1] = spec;
    fill(args[2], F);
    fill(rets[0], name.find("project") != std::string::npos ? E * G : E);
    return;
  }
  if (args.size() < 3 || rets.empty()) return;
  fill(args[0], B * F);
  fill(args[1], E * G);
  args[2] = spec;
  if (name == "corvane_trees_fwd" || name == "corvane_trees_vjp") {
    fill(args[3], 2);
    if (exact) args[3].f64[0] = args[3].f32[0] = 0.5f;
  }
  if (name == "corvane_trees_fwd") fill(rets[0], E * B * O);
  if (name == "corvane_trees_vjp") {
    fill(args[4], E * B * O);
    fill(rets[0], B * F);
    fill(rets[1], E * G);
  }
  if (name == "corvane_trees_leaves") fill(rets[0], B * T);
  if (name == "corvane_trees_cover") fill(rets[0], T * nodes);
  if (name == "corvane_tree_shap") {
    fill(args[3], T * nodes);
    fill(rets[0], B * O * (F + 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12345);
  const auto table = corvane::kernel_table();
  std::size_t calls = 0, errors = 0, failures = 0;
  for (const auto& entry : table) {
    const std::string name(entry.name, entry.name_length);
    std::size_t row = 0;
    while (corvane::kTargets[row].name != name) ++row;
    const auto& spec = corvane::kTargets[row];
    for (int round = 0; round < rounds; ++round) {
      const bool f32 = rng() % 2;
      // Half the frames share one shape across operands (with scalars mixed in), so that calls get
      // past the operand checks into the kernels; the others are shaped at random.
      const bool common = rng() % 2;
      const std::int64_t k = static_cast<std::int64_t>(rng() % 6);
      const std::vector<std::vector<std::int64_t>> common_shapes = {{k}, {k, 2}, {k, 3}, {2, k}, {k, 2, 2}};
      const auto& shape = common_shapes[rng() % common_shapes.size()];
      auto make = [&] {
        Operand op;
        if (common) {
          if (rng() % 3 != 0) op.dims = shape;
        } else {
          const int rank = static_cast<int>(rng() % 4);
          for (int d = 0; d < rank; ++d) {
            const std::int64_t choices[] = {0, 1, 2, 3, 4, 5, 6, 8};
            op.dims.push_back(choices[rng() % 8]);
          }
        }
        std::int64_t n = 1;
        for (auto d : op.dims) n *= d;
        for (std::int64_t i = 0; i < n; ++i) {
          double v = rng() % 4 == 0 ? std::uniform_real_distribution<double>(-3, 3)(rng)
                                    : kValues[rng() % std::size(kValues)];
          op.f64.push_back(v);
          op.f32.push_back(static_cast<float>(v));
        }
        if (op.f64.empty()) {  // keep a valid pointer for empty buffers
          op.f64.reserve(1);
          op.f32.reserve(1);
        }
        return op;
      };
      // One call in 16 has an operand count off by one or two; one in 16 mixes element types.
      int inputs = spec.inputs, outputs = spec.outputs;
      if (rng() % 16 == 0) {
        const int delta = static_cast<int>(rng() % 5) - 2;
        if (rng() % 2) inputs = std::max(0, inputs + delta);
        else outputs = std::max(0, outputs + delta);
      }
      const bool mixed = rng() % 16 == 0;
      std::vector<Operand> args, rets;
      for (int i = 0; i < inputs; ++i) args.push_back(make());
      for (int i = 0; i < outputs; ++i) rets.push_back(make());
      if (name.find("tree") != std::string::npos && inputs == spec.inputs && outputs == spec.outputs &&
          rng() % 4 != 0)
        tree_operands(name, rng, args, rets);
      for (auto& r : rets) {
        for (auto& v : r.f64) std::memcpy(&v, &kSentinel64, sizeof v);
        for (auto& v : r.f32) std::memcpy(&v, &kSentinel32, sizeof v);
      }
      const auto type = f32 ? XLA_FFI_DataType_F32 : XLA_FFI_DataType_F64;
      std::vector<bool> narrow_args, narrow_rets;
      auto buffers = [&](std::vector<Operand>& ops, std::vector<bool>& narrow) {
        std::vector<Frame::Buffer> out;
        for (auto& o : ops) {
          const bool f = mixed ? rng() % 2 == 0 : f32;
          narrow.push_back(f);
          out.push_back({mixed ? (f ? XLA_FFI_DataType_F32 : XLA_FFI_DataType_F64) : type, o.dims,
                         f ? static_cast<void*>(o.f32.data()) : static_cast<void*>(o.f64.data())});
        }
        return out;
      };
      Frame frame(buffers(args, narrow_args), buffers(rets, narrow_rets));
      const std::string message = Frame::message(entry.handler(frame.get()));
      ++calls;
      if (!message.empty()) ++errors;
      if (message.find("internal error") != std::string::npos && std::getenv("FUZZ_VERBOSE"))
        std::fprintf(stderr, "%s: %s\n", name.c_str(), message.c_str());
      if (!message.empty()) continue;
      if (inputs != spec.inputs || outputs != spec.outputs) {
        std::fprintf(stderr, "%s: accepted %d inputs / %d outputs\n", name.c_str(), inputs, outputs);
        ++failures;
      }
      for (std::size_t r = 0; r < rets.size(); ++r) {
        std::size_t stale = 0, first = 0;
        const std::size_t n = narrow_rets[r] ? rets[r].f32.size() : rets[r].f64.size();
        for (std::size_t i = n; i-- > 0;) {
          bool hit;
          if (narrow_rets[r]) {
            std::uint32_t bits;
            std::memcpy(&bits, &rets[r].f32[i], sizeof bits);
            hit = bits == kSentinel32;
          } else {
            std::uint64_t bits;
            std::memcpy(&bits, &rets[r].f64[i], sizeof bits);
            hit = bits == kSentinel64;
          }
          if (hit) ++stale, first = i;
        }
        if (stale != 0) {
          std::string dims;
          for (auto d : rets[r].dims) dims += std::to_string(d) + " ";
          std::fprintf(stderr, "%s: result %zu [%s] accepted with %zu of %zu elements unwritten (first %zu)\n",
                       name.c_str(), r, dims.c_str(), stale, n, first);
          ++failures;
        }
      }
    }
  }
  std::printf("%zu calls, %zu rejected, %zu failures\n", calls, errors, failures);
  return failures == 0 ? 0 : 1;
}
