#include <cstdint>

#include "ffi/table.hpp"
#include "py/barrier.hpp"
#include "py/functions.hpp"

namespace corvane::py {

PyObject* handlers(PyObject*, PyObject*) {
  return exception_barrier([&]() -> PyObject* {
    const std::vector<KernelEntry> table = kernel_table();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(table.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < table.size(); ++i) {
      PyObject* name = PyUnicode_FromStringAndSize(table[i].name,
                                                   static_cast<Py_ssize_t>(table[i].name_length));
      PyObject* address = name ? PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(
                                     reinterpret_cast<void*>(table[i].handler)))
                               : nullptr;
      PyObject* pair = address ? PyTuple_New(2) : nullptr;
      if (!pair) {
        Py_XDECREF(name);
        Py_XDECREF(address);
        Py_DECREF(list);
        return nullptr;
      }
      PyTuple_SetItem(pair, 0, name);
      PyTuple_SetItem(pair, 1, address);
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
  });
}

}  // namespace corvane::py
