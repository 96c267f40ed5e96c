#include "py/sequence.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "py/args.hpp"
#include "py/raise.hpp"

namespace corvane::py {
namespace {

enum class BufferRead { taken, none, failed };

// Items read between two looks for a pending signal (Ctrl-C): a long or endless sequence stays
// interruptible, also where no Python code of its own runs between items.
constexpr Py_ssize_t kSignalInterval = 4096;

// A 1-D contiguous f64 or f32 buffer (a numpy array, an array.array) is read without one object per
// entry. `none`, with no error set, when the object offers no such buffer; `failed`, with the error set,
// when a signal handler raised.
BufferRead read_float_buffer(PyObject* object, WordSink sink, void* consumer) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return BufferRead::none;
  }
  const char* format = view.format ? view.format : "B";
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  const Py_ssize_t itemsize = std::strcmp(format, "d") == 0 ? 8 : std::strcmp(format, "f") == 0 ? 4 : 0;
  // The exporter's own item size and length must agree with its format before a byte is read.
  const bool ok = view.ndim == 1 && itemsize != 0 && view.itemsize == itemsize && view.len >= 0 &&
                  view.len % itemsize == 0;
  bool interrupted = false;
  if (ok) {
    const Py_ssize_t n = view.len / itemsize;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i % kSignalInterval == kSignalInterval - 1 && PyErr_CheckSignals() != 0) {
        interrupted = true;
        break;
      }
      double w;
      if (itemsize == 8) {
        std::memcpy(&w, static_cast<const char*>(view.buf) + 8 * i, 8);
      } else {
        float f;
        std::memcpy(&f, static_cast<const char*>(view.buf) + 4 * i, 4);
        w = f;
      }
      if (!sink(consumer, w)) break;
    }
  }
  PyBuffer_Release(&view);
  if (interrupted) return BufferRead::failed;
  return ok ? BufferRead::taken : BufferRead::none;
}

bool has_float_conversion(PyObject* item) {
  if (PyFloat_Check(item) || PyLong_Check(item)) return true;
  PyTypeObject* type = Py_TYPE(item);
  return PyType_GetSlot(type, Py_nb_float) != nullptr || PyType_GetSlot(type, Py_nb_index) != nullptr;
}

// Bounds the text of a caller's exception inside our message.
constexpr std::size_t kMaxWrappedBytes = 1000;

// Replaces the pending exception by TypeError "argument '{argument}': {its message}". Exhausted memory
// and exceptions that are not errors (KeyboardInterrupt, SystemExit) stay as they are.
void wrap_pending_error(const char* argument) {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string message;
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (utf8) {
    std::string_view whole(utf8, static_cast<std::size_t>(size));
    if (whole.size() > kMaxWrappedBytes) {
      std::size_t cut = kMaxWrappedBytes;
      while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
      message.assign(whole.substr(0, cut));
      message += "...";
    } else {
      message.assign(whole);
    }
  } else {
    PyErr_Clear();
    message = "conversion failed";
  }
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  argument_type_error(argument, message);
}

}  // namespace

bool read_number_sequence(PyObject* object, const char* argument, ItemErrors items, WordSink sink,
                          void* consumer) {
  if (PyUnicode_Check(object)) {
    argument_type_error(argument, "a str cannot be extracted to a sequence");
    return false;
  }
  if (!PySequence_Check(object)) {
    argument_type_error(argument, format_message("'{}' object cannot be converted to 'Sequence'", type_name(object)));
    return false;
  }
  switch (read_float_buffer(object, sink, consumer)) {
    case BufferRead::taken:
      return true;
    case BufferRead::failed:
      return false;
    case BufferRead::none:
      break;
  }
  PyObject* iterator = PyObject_GetIter(object);
  if (!iterator) {
    wrap_pending_error(argument);
    return false;
  }
  bool ok = true;
  for (Py_ssize_t read = 1;; ++read) {
    if (read % kSignalInterval == 0 && PyErr_CheckSignals() != 0) {
      ok = false;
      break;
    }
    // A strong reference per item: its conversion may run code that changes the sequence.
    PyObject* item = PyIter_Next(iterator);
    if (!item) {
      if (PyErr_Occurred()) {
        wrap_pending_error(argument);
        ok = false;
      }
      break;
    }
    const bool convertible = has_float_conversion(item);
    const double word = PyFloat_AsDouble(item);
    const bool failed = word == -1.0 && PyErr_Occurred();
    Py_DECREF(item);
    if (failed) {
      if (!convertible || items == ItemErrors::wrapped) wrap_pending_error(argument);
      ok = false;
      break;
    }
    if (!sink(consumer, word)) break;
  }
  Py_DECREF(iterator);
  return ok;
}

}  // namespace corvane::py
