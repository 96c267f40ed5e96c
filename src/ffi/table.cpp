/*
 * Joins two lists that meet at the target row: a handler function generated at compile time for
 * each row, and the work that the families register by target name. The join runs once, on first
 * use, and is then kept; handlers look their work up in it on each call, and the exported table
 * leaves out rows that have none.
 */
#include "ffi/table.hpp"

#include <utility>

namespace corvane {
namespace {

// Expands to &handler<0>, &handler<1> and so on, so element i serves target row i.
template <std::size_t... Rows>
constexpr std::array<KernelHandler, sizeof...(Rows)> handlers_by_row(std::index_sequence<Rows...>) {
  return {&handler<Rows>...};
}

constexpr auto kHandlers = handlers_by_row(std::make_index_sequence<kTargets.size()>());

std::array<KernelWork, kTargets.size()> gather_work() {
  const std::span<const WorkRow> families[] = {
      univariate_work(),
      nn_work(),
      geometry_work(),
      curves_work(),
      fields_work(),
      stats_work(),
      dynamics_work(),
      trees_work(),
      halfspaces_work(),
      physics_work(),
      multivariate_work(),
      shapley_work(),
  };
  std::array<KernelWork, kTargets.size()> work{};
  for (auto family : families) {
    for (const WorkRow& w : family) {
      std::size_t row = 0;
      while (row < kTargets.size() && kTargets[row].name != w.target) ++row;
      // The range test must come first: an unknown name leaves row at kTargets.size(), where
      // work[row] would be out of bounds. A repeated name finds its slot already filled.
      require(row < kTargets.size() && work[row] == nullptr && w.work != nullptr,
              "kernel table rows must be distinct listed targets");
      work[row] = w.work;
    }
  }
  return work;
}

}  // namespace

const std::array<KernelWork, kTargets.size()>& built_work() {
  // Initialized once, even if several threads make the first call together.
  static const std::array<KernelWork, kTargets.size()> work = gather_work();
  return work;
}

std::vector<KernelEntry> kernel_table() {
  const auto& work = built_work();
  std::vector<KernelEntry> table;
  for (std::size_t row = 0; row < kTargets.size(); ++row) {
    if (work[row] == nullptr) continue;
    const auto name = kTargets[row].name;
    table.push_back({name.data(), name.size(), kHandlers[row]});
  }
  return table;
}

}  // namespace corvane

// A wider instruction-set level of a portable build compiles this file in a namespace of its own; the
// module reaches that level's table through this one C symbol, corvane_kernel_table_<level>.
#if defined(CORVANE_ISA_TAG)
#define CORVANE_LEVEL_TABLE_NAME(tag) corvane_kernel_table_##tag
// The extra macro level lets CORVANE_ISA_TAG expand before ## pastes it; pasting directly would
// use the macro's own name.
#define CORVANE_LEVEL_TABLE(tag) CORVANE_LEVEL_TABLE_NAME(tag)
extern "C" void CORVANE_LEVEL_TABLE(CORVANE_ISA_TAG)(corvane::KernelSink emit, void* sink) {
  for (const corvane::KernelEntry& e : corvane::kernel_table()) emit(sink, e.name, e.name_length, e.handler);
}
#undef CORVANE_LEVEL_TABLE
#undef CORVANE_LEVEL_TABLE_NAME
#endif
