#pragma once
// Reading a Python argument that holds a sequence of numbers (a network program, a tree spec) as f64
// words, handed one at a time to a consumer that says when it has seen enough: what is read is bounded
// by what the consumer needs, never by what the sequence claims or yields.

#include <type_traits>

#include "py/python.hpp"

namespace corvane::py {

// How a failure raised by an item's own float conversion reaches the caller.
enum class ItemErrors {
  pass_through,  // unchanged (an item without any float conversion is still a TypeError of the argument)
  wrapped,       // as TypeError "argument '{argument}': {the conversion's message}"
};

using WordSink = bool (*)(void* consumer, double word);

// Feeds the items of a sequence (not a str) to `sink` in order, each converted as Python's float()
// does for numbers, until the sequence ends or `sink` returns false. A 1-D contiguous f64/f32 buffer is
// read without one object per entry. Pending signals are handled every few thousand items, so Ctrl-C
// ends the reading of a long or endless sequence (the handler's exception is the failure). On failure
// sets a Python error and returns false.
bool read_number_sequence(PyObject* object, const char* argument, ItemErrors items, WordSink sink,
                          void* consumer);

// The same with a callable `take(double) -> bool`.
template <class Take>
bool read_number_sequence(PyObject* object, const char* argument, ItemErrors items, Take&& take) {
  using T = std::remove_reference_t<Take>;
  return read_number_sequence(
      object, argument, items, [](void* c, double w) { return (*static_cast<T*>(c))(w); },
      static_cast<void*>(&take));
}

}  // namespace corvane::py
