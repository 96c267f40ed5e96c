#pragma once
// Argument binding for the module's fast-call functions: every parameter required, each positional or
// keyword. The TypeError texts are part of the module's interface.

#include <array>
#include <cstddef>
#include <string>

#include "py/python.hpp"

namespace corvane::py {

// Binds args/kwnames to `out` by position and name. On failure sets TypeError and returns false.
bool bind_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* const* names, std::size_t count, PyObject** out);

template <std::size_t N>
bool bind_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const std::array<const char*, N>& names, std::array<PyObject*, N>& out) {
  return bind_arguments(function, args, nargs, kwnames, names.data(), N, out.data());
}

// TypeError "argument '{name}': {message}" for an argument that failed its conversion.
void argument_type_error(const char* name, const std::string& message);

// The type's name as conversion messages quote it (e.g. "str", "NoneType").
std::string type_name(PyObject* object);

}  // namespace corvane::py
