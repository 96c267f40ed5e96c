#pragma once
// The module's Python functions. Each lives with the layer it serves; module.cpp lists them in order.

#include "py/python.hpp"

namespace corvane::py {

PyObject* handlers(PyObject* self, PyObject* unused);
PyObject* nn_plan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvane::py
