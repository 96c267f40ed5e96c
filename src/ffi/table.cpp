#include "ffi/table.hpp"

#include <algorithm>

#include "ffi/families.hpp"

namespace corvane {

std::vector<KernelEntry> kernel_table() {
  const std::span<const HandlerRow> families[] = {
      univariate_handlers(),
      nn_handlers(),
      geometry_handlers(),
      curves_handlers(),
      fields_handlers(),
      stats_handlers(),
      dynamics_handlers(),
      trees_handlers(),
      halfspaces_handlers(),
      physics_handlers(),
      multivariate_handlers(),
      shapley_handlers(),
  };
  std::vector<HandlerRow> rows;
  for (auto family : families) rows.insert(rows.end(), family.begin(), family.end());
  std::sort(rows.begin(), rows.end(),
            [](const HandlerRow& a, const HandlerRow& b) { return a.row < b.row; });
  std::vector<KernelEntry> table;
  table.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    require(rows[i].row < kTargets.size() && (i == 0 || rows[i - 1].row != rows[i].row),
            "kernel table rows must be distinct targets");
    const auto name = kTargets[rows[i].row].name;
    table.push_back({name.data(), name.size(), rows[i].handler});
  }
  return table;
}

}  // namespace corvane

// A wider instruction-set level of a portable build compiles this file in a namespace of its own; the
// module reaches that level's table through this one C symbol, corvane_kernel_table_<level>.
#if defined(CORVANE_ISA_TAG)
#define CORVANE_LEVEL_TABLE_NAME(tag) corvane_kernel_table_##tag
#define CORVANE_LEVEL_TABLE(tag) CORVANE_LEVEL_TABLE_NAME(tag)
extern "C" void CORVANE_LEVEL_TABLE(CORVANE_ISA_TAG)(corvane::KernelSink emit, void* sink) {
  for (const corvane::KernelEntry& e : corvane::kernel_table()) emit(sink, e.name, e.name_length, e.handler);
}
#undef CORVANE_LEVEL_TABLE
#undef CORVANE_LEVEL_TABLE_NAME
#endif
