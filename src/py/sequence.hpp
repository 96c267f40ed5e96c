#pragma once
// Reading a Python argument that holds a sequence of numbers (a network program, a tree spec) as f64.

#include <vector>

#include "py/python.hpp"

namespace corvane::py {

// Fills `out` from a sequence of real numbers: a 1-D f64/f32 buffer is copied directly, any other
// sequence (not a str) item by item with Python's float conversion. On failure sets TypeError
// "argument '{argument}': ..." (or passes an item's own conversion error through) and returns false.
bool read_number_sequence(PyObject* object, const char* argument, std::vector<double>& out);

}  // namespace corvane::py
