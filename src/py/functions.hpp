#pragma once
// The module's Python functions. Each lives with the layer it serves; module.cpp lists them in order.

#include "py/python.hpp"

namespace corvane::py {

PyObject* handlers(PyObject* self, PyObject* unused);

}  // namespace corvane::py
