#include "py/sequence.hpp"

#include <cstring>
#include <string>

#include "base/error.hpp"
#include "py/args.hpp"
#include "py/raise.hpp"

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
  const Py_ssize_t itemsize = std::strcmp(format, "d") == 0 ? 8 : std::strcmp(format, "f") == 0 ? 4 : 0;
  // The exporter's own item size and length must agree with its format before a byte is copied.
  bool ok = view.ndim == 1 && itemsize != 0 && view.itemsize == itemsize && view.len >= 0 &&
            view.len % itemsize == 0;
  if (ok) {
    const Py_ssize_t n = view.len / itemsize;
    out.resize(static_cast<std::size_t>(n));
    if (n == 0) {
      // nothing to copy (an empty vector's data may be null, which memcpy must not be given)
    } else if (view.itemsize == 8) {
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
  const Py_ssize_t n = PySequence_Size(object);
  if (n < 0) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    argument_type_error(argument,
                        format_message("expected a sequence of numbers, not {}", type_name(object)));
    return false;
  }
  // A length beyond what a vector can hold is refused before anything is allocated; otherwise the
  // storage is reserved up front, as list() does (a failed reservation is a MemoryError).
  if (static_cast<std::size_t>(n) > out.max_size()) {
    PyErr_NoMemory();
    return false;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A new reference per item: an item's own conversion may run code that empties the sequence.
    PyObject* item = PySequence_GetItem(object, i);
    if (!item) {
      if (PyErr_ExceptionMatches(PyExc_IndexError)) {
        PyErr_Clear();
        raise_message(PyExc_ValueError,
                      format_message("argument '{}': the sequence changed size while it was read", argument));
      }
      return false;
    }
    double value = 0.0;
    const bool ok = convert_item(item, argument, i, value);
    Py_DECREF(item);
    if (!ok) return false;
    out.push_back(value);
  }
  return true;
}

}  // namespace corvane::py
