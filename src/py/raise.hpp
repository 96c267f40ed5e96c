#pragma once
// Raising a Python exception whose single argument is a message text. Messages may quote caller text
// with NUL bytes, so the text is passed with its length rather than as a C string.

#include <string_view>

#include "py/python.hpp"

namespace corvane::py {

inline void raise_message(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

inline void raise_runtime_error(std::string_view message) { raise_message(PyExc_RuntimeError, message); }

}  // namespace corvane::py
