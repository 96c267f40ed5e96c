/*
 * Lists the native kernels of one instruction-set level as Python (name, address) pairs. The
 * levels compiled into the build are gathered narrowest first, each paired with a flag for whether
 * this processor runs it, and one is picked either by width or by the CORVANE_ISA environment
 * variable. The picked level's table function then emits its entries through a callback into a
 * vector, from which the list is built. Nothing is cached, so the variable is read again on each
 * call.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/table.hpp"
#include "py/barrier.hpp"
#include "py/functions.hpp"
#include "py/raise.hpp"

// The wider instruction-set levels a portable build holds (each a full copy of the kernels).
#if defined(CORVANE_HAS_x86_64_v3)
extern "C" void corvane_kernel_table_x86_64_v3(corvane::KernelSink emit, void* sink);
#endif
#if defined(CORVANE_HAS_x86_64_v4)
extern "C" void corvane_kernel_table_x86_64_v4(corvane::KernelSink emit, void* sink);
#endif

namespace corvane::py {
namespace {

using LevelTable = void (*)(KernelSink emit, void* sink);

struct IsaLevel {
  std::string_view name;
  LevelTable table;  // null: the baseline table of this build
  bool runs;         // the processor has every instruction the level may use
};

void baseline_table(KernelSink emit, void* sink) {
  for (const KernelEntry& e : kernel_table()) emit(sink, e.name, e.name_length, e.handler);
}

// Baseline first, then wider; all of them bit-identical (no contraction anywhere), only faster.
std::vector<IsaLevel> isa_levels() {
  std::vector<IsaLevel> levels{{"baseline", &baseline_table, true}};
#if defined(__x86_64__) && (defined(CORVANE_HAS_x86_64_v3) || defined(CORVANE_HAS_x86_64_v4))
  // Fills in the processor data that the __builtin_cpu_supports calls below read, so it stays
  // ahead of them.
  __builtin_cpu_init();
#endif
#if defined(CORVANE_HAS_x86_64_v3)
  levels.push_back({"x86-64-v3", &corvane_kernel_table_x86_64_v3, __builtin_cpu_supports("x86-64-v3") != 0});
#endif
#if defined(CORVANE_HAS_x86_64_v4)
  levels.push_back({"x86-64-v4", &corvane_kernel_table_x86_64_v4, __builtin_cpu_supports("x86-64-v4") != 0});
#endif
  return levels;
}

// The widest level the processor runs, or the one CORVANE_ISA names (for comparing levels).
const IsaLevel* chosen_level(const std::vector<IsaLevel>& levels) {
  const char* wanted = std::getenv("CORVANE_ISA");
  if (!wanted || !*wanted) {
    // Starting at the baseline, whose flag is set unconditionally, keeps the result non-null.
    // Since the order is narrow to wide, the last runnable level wins: with v3 runnable and v4
    // not, the v3 entry is returned.
    const IsaLevel* best = &levels.front();
    for (const IsaLevel& level : levels)
      if (level.runs) best = &level;
    return best;
  }
  std::string runnable;
  for (const IsaLevel& level : levels) {
    // A level that is built in but not runnable here is refused like an unknown name, because its
    // kernels could hit an illegal instruction.
    if (level.name == wanted && level.runs) return &level;
    if (level.runs) runnable += (runnable.empty() ? "" : ", ") + std::string(level.name);
  }
  raise_runtime_error(format_message("CORVANE_ISA={}: this build runs these levels here: {}",
                                     std::string_view(wanted), runnable));
  return nullptr;
}

}  // namespace

PyObject* handlers(PyObject*, PyObject*) {
  return exception_barrier([&]() -> PyObject* {
    // The chosen level points into this vector, so the vector must outlive its use.
    const std::vector<IsaLevel> levels = isa_levels();
    const IsaLevel* level = chosen_level(levels);
    if (!level) return nullptr;
    std::vector<KernelEntry> table;
    // The lambda captures nothing, so it converts to the plain function pointer a table expects;
    // the vector travels through the sink argument instead.
    level->table(
        [](void* sink, const char* name, std::uint64_t length, KernelHandler handler) {
          static_cast<std::vector<KernelEntry>*>(sink)->push_back({name, length, handler});
        },
        &table);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(table.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < table.size(); ++i) {
      PyObject* name = PyUnicode_FromStringAndSize(table[i].name,
                                                   static_cast<Py_ssize_t>(table[i].name_length));
      PyObject* address = name ? PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(
                                     reinterpret_cast<void*>(table[i].handler)))
                               : nullptr;
      // A failure at any step leaves the later pointers null, so one check covers all three.
      // Dropping the list also frees the pairs already stored, and its unfilled slots are null.
      PyObject* pair = address ? PyTuple_New(2) : nullptr;
      if (!pair) {
        Py_XDECREF(name);
        Py_XDECREF(address);
        Py_DECREF(list);
        return nullptr;
      }
      // PyTuple_SetItem and PyList_SetItem take over the references, so nothing is released after
      // them.
      PyTuple_SetItem(pair, 0, name);
      PyTuple_SetItem(pair, 1, address);
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
  });
}

}  // namespace corvane::py
