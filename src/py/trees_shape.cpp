// trees_shape(spec): validates a tree-ensemble spec and returns (T, D, F, O, soft, G).

#include <array>
#include <variant>

#include "base/error.hpp"
#include "kernels/trees/spec.hpp"
#include "py/args.hpp"
#include "py/barrier.hpp"
#include "py/functions.hpp"
#include "py/raise.hpp"
#include "py/sequence.hpp"

namespace corvane::py {

PyObject* trees_shape(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return exception_barrier([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames{"spec"};
    std::array<PyObject*, 1> bound{};
    if (!bind_arguments("trees_shape", args, nargs, kwnames, kNames, bound)) return nullptr;
    // The check runs as the words arrive and ends the reading once its outcome is settled: nothing
    // beyond the six header words is held.
    trees::TreeSpecCheck check;
    if (!read_number_sequence(bound[0], "spec", ItemErrors::wrapped,
                              [&](double word) { return check.push(word); }))
      return nullptr;
    const auto checked = check.result();
    if (auto* e = std::get_if<KernelError>(&checked)) {
      raise_message(PyExc_ValueError, format_message("tree spec: {}", e->message));
      return nullptr;
    }
    const auto& s = std::get<trees::TreeShape>(checked);
    const auto g = trees::tree_parameter_count(s);
    if (!g) {
      // A wrapped parameter count would size the caller's vector wrongly.
      raise_message(PyExc_ValueError, format_message("tree spec: {}", trees::kParameterCountOverflow));
      return nullptr;
    }
    return Py_BuildValue("(KKKKOK)", static_cast<unsigned long long>(s.trees),
                         static_cast<unsigned long long>(s.depth),
                         static_cast<unsigned long long>(s.features),
                         static_cast<unsigned long long>(s.outputs), s.soft ? Py_True : Py_False,
                         static_cast<unsigned long long>(*g));
  });
}

}  // namespace corvane::py
