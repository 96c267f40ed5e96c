#pragma once
// The module's Python functions. Each lives with the layer it serves; module.cpp lists them in order.

#include "py/python.hpp"

namespace corvane::py {

PyObject* handlers(PyObject* self, PyObject* unused);
PyObject* analyze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* load_asset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* has_asset_key(PyObject* self, PyObject* unused);
PyObject* nn_plan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* trees_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvane::py
