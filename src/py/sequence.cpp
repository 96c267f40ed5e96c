#include "py/sequence.hpp"

#include <cstring>
#include <string>

#include "base/error.hpp"
#include "py/args.hpp"

namespace corvane::py {
namespace {

// A 1-D contiguous f64 or f32 buffer (a numpy array, an array.array) is read without one object per
// entry. Returns false, with no error set, when the object offers no such buffer.
bool read_float_buffer(PyObject* object, std::vector<double>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  const char* format = view.format ? view.format : "B";
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  bool ok = view.ndim == 1 && (std::strcmp(format, "d") == 0 || std::strcmp(format, "f") == 0);
  if (ok) {
    const Py_ssize_t n = view.len / view.itemsize;
    out.resize(static_cast<std::size_t>(n));
    if (view.itemsize == 8) {
      std::memcpy(out.data(), view.buf, static_cast<std::size_t>(n) * 8);
    } else {
      const auto* f = static_cast<const float*>(view.buf);
      for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = f[i];
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

bool has_float_conversion(PyObject* item) {
  if (PyFloat_Check(item) || PyLong_Check(item)) return true;
  PyTypeObject* type = Py_TYPE(item);
  return PyType_GetSlot(type, Py_nb_float) != nullptr || PyType_GetSlot(type, Py_nb_index) != nullptr;
}

// Converts one item; an exception raised by the item's own conversion passes through unchanged.
bool convert_item(PyObject* item, const char* argument, Py_ssize_t index, double& out) {
  if (!has_float_conversion(item)) {
    argument_type_error(argument, format_message("item {} must be a real number, not {}", index,
                                                  type_name(item)));
    return false;
  }
  out = PyFloat_AsDouble(item);
  return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace

bool read_number_sequence(PyObject* object, const char* argument, std::vector<double>& out) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    argument_type_error(argument,
                        format_message("expected a sequence of numbers, not {}", type_name(object)));
    return false;
  }
  if (read_float_buffer(object, out)) return true;
  const bool list = PyList_Check(object), tuple = PyTuple_Check(object);
  const Py_ssize_t n = list ? PyList_Size(object) : tuple ? PyTuple_Size(object) : PySequence_Size(object);
  if (n < 0) {
    PyErr_Clear();
    argument_type_error(argument,
                        format_message("expected a sequence of numbers, not {}", type_name(object)));
    return false;
  }
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Lists and tuples lend their items; other sequences hand out new references.
    PyObject* item = list ? PyList_GetItem(object, i) : tuple ? PyTuple_GetItem(object, i)
                                                             : PySequence_GetItem(object, i);
    if (!item) return false;
    const bool ok = convert_item(item, argument, i, out[static_cast<std::size_t>(i)]);
    if (!list && !tuple) Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::py
