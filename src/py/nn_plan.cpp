// nn_plan(program): validates a network program and returns its buffer layout.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "kernels/nn/exec/program.hpp"
#include "py/args.hpp"
#include "py/barrier.hpp"
#include "py/functions.hpp"
#include "py/sequence.hpp"

namespace corvane::py {
namespace {

// The order of the values is what Python callers unpack, so a change here must be matched there.
// Returns null with an error set if an allocation fails.
PyObject* layout_tuple(const nn::ProgramPlan& p) {
  const nn::u64 values[9] = {p.final_rows,    p.final_width, p.input_rows,
                             p.input_width,   p.context_rows, p.context_width,
                             p.params,        p.activation,   p.scratch};
  PyObject* tuple = PyTuple_New(9);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < 9; ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(values[i]);
    if (!v) {
      // Releasing the tuple also releases the integers already placed in it.
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SetItem(tuple, i, v);
  }
  return tuple;
}

}  // namespace

PyObject* nn_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return exception_barrier([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames{"program"};
    std::array<PyObject*, 1> bound{};
    if (!bind_arguments("nn_plan", args, nargs, kwnames, kNames, bound)) return nullptr;
    // The entries are held only as far as the planner can read them.
    std::vector<double> program;
    // Asked after each word whether the program read so far needs more. A false answer ends the
    // reading without an error, so even an endless sequence is read only until then.
    nn::ProgramExtent extent;
    if (!read_number_sequence(bound[0], "program", ItemErrors::pass_through, [&](double word) {
          program.push_back(word);
          return extent.wants_more(program);
        }))
      return nullptr;
    // Judges whatever was gathered, including a sequence that ended while more words were still
    // wanted.
    const nn::PlanResult planned = nn::plan_program(program);
    if (!planned) {
      // The planner reports failure as a value, not a Python exception, so it is turned into a
      // ValueError naming the operation at fault.
      PyErr_SetString(PyExc_ValueError,
                      format_message("network program operation {}: {}", planned.error.record,
                                     planned.error.message)
                          .c_str());
      return nullptr;
    }
    return layout_tuple(*planned.plan);
  });
}

}  // namespace corvane::py
