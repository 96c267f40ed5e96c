// Calls every built handler with random operand shapes and values (NaN, infinities, huge and
// subnormal numbers, integer-like codes). Each call must end in success or an error; built with
// the address and undefined-behaviour sanitizers, any out-of-bounds access or overflow ends the run.

#include <cmath>
#include <cstdio>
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

struct Operand {
  std::vector<std::int64_t> dims;
  std::vector<double> f64;
  std::vector<float> f32;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12345);
  const auto table = corvane::kernel_table();
  std::size_t calls = 0, errors = 0;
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
      std::vector<Operand> args, rets;
      for (int i = 0; i < spec.inputs; ++i) args.push_back(make());
      for (int i = 0; i < spec.outputs; ++i) rets.push_back(make());
      const auto type = f32 ? XLA_FFI_DataType_F32 : XLA_FFI_DataType_F64;
      auto buffers = [&](std::vector<Operand>& ops) {
        std::vector<Frame::Buffer> out;
        for (auto& o : ops)
          out.push_back({type, o.dims, f32 ? static_cast<void*>(o.f32.data()) : static_cast<void*>(o.f64.data())});
        return out;
      };
      Frame frame(buffers(args), buffers(rets));
      const std::string message = Frame::message(entry.handler(frame.get()));
      ++calls;
      if (!message.empty()) ++errors;
      if (message.find("internal error") != std::string::npos && std::getenv("FUZZ_VERBOSE"))
        std::fprintf(stderr, "%s: %s\n", name.c_str(), message.c_str());
    }
  }
  std::printf("%zu calls, %zu rejected\n", calls, errors);
  return 0;
}
