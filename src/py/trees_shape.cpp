// trees_shape(spec): validates a tree-ensemble spec and returns (T, D, F, O, soft, G).

#include <array>
#include <string>
#include <variant>
#include <vector>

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
    std::vector<double> spec;
    if (!read_number_sequence(bound[0], "spec", spec)) return nullptr;
    const auto checked = trees::check_tree_spec(spec);
    if (auto* reason = std::get_if<std::string_view>(&checked)) {
      raise_message(PyExc_ValueError, format_message("tree spec: {}", *reason));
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
