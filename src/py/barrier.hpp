#pragma once
// No C++ exception may cross into the interpreter: a module function's body runs inside this barrier,
// which turns exhausted memory (or a request beyond what a vector can hold) into MemoryError and any
// other escaped exception into RuntimeError.

#include <exception>
#include <new>
#include <stdexcept>

#include "py/python.hpp"
#include "py/raise.hpp"

namespace corvane::py {

template <class F>
PyObject* exception_barrier(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      raise_runtime_error(e.what());
    } catch (...) {
      PyErr_NoMemory();
    }
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace corvane::py
